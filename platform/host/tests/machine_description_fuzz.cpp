// The machine description parser on hostile text: it answers a description
// within its limits or an error naming a line, never reads past the text.
#include "host/machine_description.h"

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string error;
  auto d = host::parseMachineDescription(std::string_view(reinterpret_cast<const char*>(data), size), &error);
  if (d) {
    if (d->windowsCpus < 1 || d->windowsCpus > host::kMaxCpus || d->dedicatedCpus > host::kMaxCpus) std::abort();
    if (d->i210Wires.size() > host::kMaxAdapters || d->cameras.size() > host::kMaxCameras) std::abort();
    for (const auto& b : d->bridges) {
      if (b.interface.empty() || b.interface.size() > host::kMaxInterfaceName) std::abort();
    }
  } else if (error.empty()) {
    std::abort();
  }
  return 0;
}
