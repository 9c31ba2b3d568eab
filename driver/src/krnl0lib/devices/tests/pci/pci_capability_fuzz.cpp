// libFuzzer entry: a function's configuration space through the capability
// scan. The input is the start of the 256 bytes (the rest zero, the status
// register's list bit set); every capability the scan takes must lie whole
// inside the space, as MSI and MSI-X programming read and write its record.
#include "krnl0lib/devices/pcicapabilities.h"

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>

using namespace QXC;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  uint8_t configuration[kPciConfigurationSize] = {};
  std::memcpy(configuration, data, size < sizeof configuration ? size : sizeof configuration);
  configuration[0x06] |= 0x10;
  PciCapabilityPositions found;
  _scanPciCapabilities(configuration, &found);
  const uint32_t positions[] = {found.powerManagement, found.msi, found.msix, found.pciExpress};
  for (uint32_t at : positions) {
    if (at != 0 && (at < 0x40 || at > 0xFB)) abort();
  }
  if (found.msi != 0) {
    const uint16_t control = uint16_t(configuration[found.msi + 2] | configuration[found.msi + 3] << 8);
    if (found.msi + _pciMsiRecordLength(control) > kPciConfigurationSize) abort();
  }
  if (found.msix != 0 && found.msix + kPciMsiXRecordLength > kPciConfigurationSize) abort();
  return 0;
}
