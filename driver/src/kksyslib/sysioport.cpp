/*
 * Reads a PCI device's configuration space through the HAL into a kernel buffer and copies it to
 * the caller, turning each failure into an error code that is also reported unless the quiet flag
 * is set.
 */
#include "kksyslib/sysioport.h"

#include "cpl/errorreport.h"
#include "krnl0lib/frame/debuglog.h"
#include "nt/hal_bus.h"
#include "nt/mm.h"
#include "qxapitable.h"

namespace QXC {

namespace {
constexpr const char* kSource = "kksyslib\\sysioport";
constexpr int32_t kBadFlags = 0x10064000;
constexpr int32_t kNoBus = 0x14010000;
constexpr int32_t kNoDevice = 0x14020000;
constexpr int32_t kPartialRead = 0x10210000;
constexpr int32_t kBadPointer = 0x10090000;
constexpr uint32_t kConfigurationSize = 256;
}  // namespace

int QX_getBusData(QXBusData* pBusData, int32_t busNumber, int32_t slotNumber, int32_t flags) {
  const bool quiet = (flags & QX_FLAG_QUIET) != 0;
  if (!quiet) {
    if (_tracingOn != 0)
      _logApi(kMsgIdApi, "QX_getBusData(pBusData=%p, busNumber=%d, slotNumber=%d, flags=%08X)",
              static_cast<void*>(pBusData), int(busNumber), int(slotNumber), unsigned(flags));
    if (pBusData == nullptr)
      return _reportError(0x10061000, "Bad value for 1st parameter 'pBusData' (pBusData == null)", kSource, __LINE__);
  }
  auto failed = [&](int32_t code, int line) {
    return quiet ? code : _reportError(code, "QX_getBusData returned an error", kSource, line);
  };
  if (pBusData == nullptr) return failed(kBadPointer, __LINE__);
  if ((flags & ~QX_FLAG_QUIET) != kBusDataPciConfiguration) return failed(kBadFlags, __LINE__);
  const uint16_t none = 0xFFFF;
  // Presets the vendor ID to 0xFFFF, PCI's mark for an absent device, so a failed read leaves that
  // value; it also tests the pointer before the HAL is asked.
  if (nt::copyToUser(pBusData, &none, sizeof none) != 0) return failed(kBadPointer, __LINE__);
  // The HAL fills a kernel copy; only what it read reaches the caller.
  uint8_t copy[kConfigurationSize];
  const ULONG read = HalGetBusData(PCIConfiguration, ULONG(busNumber), ULONG(slotNumber), copy, kConfigurationSize);
  if (read == 0) return failed(kNoBus, __LINE__);
  // The HAL returns 2 when the bus exists but the slot is empty, and 0 when there is no such bus.
  if (read == 2) return failed(kNoDevice, __LINE__);
  // A short read is reported but not fatal: 64 bytes give code 0x10210040, those 64 are copied,
  // and the result is still 0.
  if (read != kConfigurationSize && !quiet)
    _reportError(int32_t(read) | kPartialRead, "Unable to get PCI bus data", kSource, __LINE__);
  if (nt::copyToUser(pBusData, copy, read) != 0) return failed(kBadPointer, __LINE__);
  return 0;
}

}  // namespace QXC
