// A discovery area as TalpaLib fills it: the count byte and the records.
#include "talpadevice.h"

#include <cstddef>
#include <cstdint>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const gevbench::DeviceList devices = gevbench::parseDiscoveryResult(data, size);
  for (const auto& d : devices) {
    auto* s = static_cast<gevbench::SDevice*>(d.get());
    (void)s->text(talpa::kRecordAdapterName, talpa::kRecordAdapterNameBytes);
    (void)s->ip();
  }
  return 0;
}
