// libFuzzer entry: a configuration descriptor as a device hands it over,
// parsed into its tree and walked as discovery and open walk it. The input
// is the whole descriptor; wTotalLength is made to match it, as the
// controller reads exactly that many bytes.
#include "krnl0lib/camera/usbconfiguration.h"

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <vector>

using namespace QXC;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 4 || size > 0xFFFF) return 0;
  std::vector<uint8_t> bytes(data, data + size);
  bytes[2] = uint8_t(size);
  bytes[3] = uint8_t(size >> 8);
  // A copy of exactly the descriptor's size: a read past it is reported.
  auto* exact = new uint8_t[size];
  std::copy(bytes.begin(), bytes.end(), exact);
  {
    UsbConfiguration tree(exact, uint32_t(size));
    unsigned sum = 0;
    for (const _Ptr<UsbInterfaceAssociation>& a : tree.associations) {
      sum += a->firstInterface() + a->interfaceCount() + a->isU3V();
    }
    for (auto i = tree.interfaces.begin(); i != tree.interfaces.end(); i.increment()) {
      UsbInterface* in = i->value.get();
      sum += in->interfaceClass() + in->interfaceSubclass() + in->interfaceProtocol();
      for (const uint8_t* d : in->others) sum += d[0] + d[1];
      for (const _Ptr<UsbEndpoint>& e : in->inEndpoints) sum += e->address() + e->maxPacketSize();
      for (const _Ptr<UsbEndpoint>& e : in->outEndpoints) sum += e->address() + e->maxPacketSize();
    }
    for (const uint8_t* d : tree.descriptors) {
      if (d < exact || d + d[0] > exact + size) abort();
    }
    if (sum == 0xFFFFFFFFu) abort();
  }
  delete[] exact;
  return 0;
}
