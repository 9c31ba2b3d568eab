/*
 * Reads one slot's PCI configuration space into a kernel copy and passes it on to the caller's
 * buffer, which is written only through nt::copyToUser. Each refusal returns an error code, and
 * the quiet flag decides whether it is also reported.
 */
#include "hw/sysioport.h"

#include "cpl/errorreport.h"
#include "hw/debuglog.h"
#include "nt/hal_bus.h"
#include "nt/mm.h"
#include "qxapitable.h"
#include "qxerror.h"

namespace QXC {

namespace {
constexpr const char* kSource = "kksyslib\\sysioport";
constexpr uint32_t kConfigurationSize = 256;
}  // namespace

int QX_getBusData(QXBusData* pBusData, int32_t busNumber, int32_t slotNumber, int32_t flags) {
  const bool quiet = (flags & QX_FLAG_QUIET) != 0;
  if (!quiet) {
    if (_tracingOn != 0)
      _logApi(kMsgIdApi, "QX_getBusData(pBusData=%p, busNumber=%d, slotNumber=%d, flags=%08X)",
              static_cast<void*>(pBusData), int(busNumber), int(slotNumber), unsigned(flags));
    if (pBusData == nullptr)
      return _reportError(qxErrorCode(QXERROR_BAD_PARAMETER, 1),
                          "Bad value for 1st parameter 'pBusData' (pBusData == null)", kSource, __LINE__);
  }
  auto failed = [&](int32_t code, int line) {
    return quiet ? code : _reportError(code, "QX_getBusData returned an error", kSource, line);
  };
  if (pBusData == nullptr) return failed(QXERROR_INVALID_ADDRESS, __LINE__);
  if ((flags & ~QX_FLAG_QUIET) != kBusDataPciConfiguration)
    return failed(qxErrorCode(QXERROR_BAD_PARAMETER, 4), __LINE__);
  const uint16_t none = 0xFFFF;
  // Written before the HAL is asked: a bad address fails early, and after a failed read the caller
  // finds vendor id 0xFFFF, which PCI uses for an absent function.
  if (nt::copyToUser(pBusData, &none, sizeof none) != 0) return failed(QXERROR_INVALID_ADDRESS, __LINE__);
  // The HAL fills a kernel copy; only what it read reaches the caller.
  uint8_t copy[kConfigurationSize];
  const ULONG read = HalGetBusData(PCIConfiguration, ULONG(busNumber), ULONG(slotNumber), copy, kConfigurationSize);
  if (read == 0) return failed(QXERROR_NO_BUS, __LINE__);
  if (read == 2) return failed(QXERROR_NO_DEVICE, __LINE__);
  // A short read, say 64 bytes, is reported but still succeeds: those 64 bytes are copied and the
  // rest of the caller's buffer stays as it was.
  if (read != kConfigurationSize && !quiet)
    _reportError(int32_t(read) | QXERROR_FAILED, "Unable to get PCI bus data", kSource, __LINE__);
  if (nt::copyToUser(pBusData, copy, read) != 0) return failed(QXERROR_INVALID_ADDRESS, __LINE__);
  return 0;
}

}  // namespace QXC
