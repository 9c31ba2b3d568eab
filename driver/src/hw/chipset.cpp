/*
 * Identifies the platform controller hub by its LPC bridge's PCI ids; an absent or unknown bridge
 * is logged and leaves chipsetId at 0.
 */
#include "hw/chipset.h"

#include "hw/sysioport.h"
#include "hw/debuglog.h"
#include "qxapitable.h"

namespace QXC {

const ChipsetRow _chipsets[1] = {
    {0xA145, 2, "Intel 100 Series/C230 Series PCH Z170"},
};

namespace {

constexpr int32_t kLpcSlot = 31;  // device 31, function 0

uint16_t _word(const QXBusData& data, uint32_t offset) {
  // Little-endian: bytes 0x86, 0x80 give 0x8086.
  return uint16_t(data.bytes[offset] | data.bytes[offset + 1] << 8);
}

}  // namespace

int32_t Chipset::prepare() {
  QXBusData data{};
  const int read = QX_getBusData(&data, 0, kLpcSlot, kBusDataPciConfiguration | QX_FLAG_QUIET);
  // The zeroed buffer keeps this defined even when the read failed; the result is tested
  // afterwards.
  const uint16_t vendor = _word(data, 0x00);
  if (read != 0 || vendor != kPciVendorIntel) {
    _log("Chipset: unknown;");
    return 0;
  }
  const uint16_t device = _word(data, 0x02);
  _log("Chipset: Intel: LPC: VEN_%04X&DEV_%04X&SUBSYS_%04X%04X", vendor, device, _word(data, 0x2C),
       _word(data, 0x2E));
  for (const ChipsetRow& row : _chipsets) {
    if (row.deviceId == device) {
      chipsetId = row.chipsetId;
      _log("Chipset: [%d] %s", row.chipsetId, row.name);
      return 0;
    }
  }
  _log("Chipset: not supported;");
  return 0;
}

}  // namespace QXC
