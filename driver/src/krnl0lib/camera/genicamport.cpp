#include "krnl0lib/camera/genicamport.h"

#include "cpl/errorreport.h"
#include "krnl0lib/camera/cameraerror.h"
#include "krnl0lib/camera/gevcontrolchannel.h"
#include "krnl0lib/camera/gevdevice.h"

#include <cstring>

namespace QXC {
namespace {

constexpr const char* kSource = "src/krnl0lib/camera/genicamport";

// The node map never asks for more than a register's length; a length that
// does not fit the port's count is refused rather than cut.
bool fitsPort(int64_t length) { return length >= 0 && length <= INT32_MAX; }

bool isRegisterWord(uint64_t address, int64_t length) { return length == 4 && address % 4 == 0; }

}  // namespace

QXError GenicamPort::read(void* buffer, uint64_t address, int64_t length) {
  if (!fitsPort(length)) return QXERROR_OUT_OF_RANGE;
  return device->getPort()->readMem(address, buffer, int32_t(length));
}

QXError GenicamPort::write(const void* buffer, uint64_t address, int64_t length) {
  if (!fitsPort(length)) return QXERROR_OUT_OF_RANGE;
  return device->getPort()->writeMem(address, buffer, int32_t(length), false);
}

QXError GenicamLegacyPort::read(void* buffer, uint64_t address, int64_t length) {
  if (!isRegisterWord(address, length)) return GenicamPort(device).read(buffer, address, length);
  if (address >> 32) {
    return _reportError(CAMERA_BAD_ALIGNMENT, "Cannot read camera register, address out of range.", kSource, __LINE__);
  }
  uint32_t value = 0;
  const int32_t result = static_cast<GevDevice*>(device)->controlChannel->readReg(uint32_t(address), &value);
  if (result != 0) return result;
  // The node map sees the register as it travels: network byte order.
  value = __builtin_bswap32(value);
  std::memcpy(buffer, &value, 4);
  return 0;
}

QXError GenicamLegacyPort::write(const void* buffer, uint64_t address, int64_t length) {
  if (!isRegisterWord(address, length)) return GenicamPort(device).write(buffer, address, length);
  if (address >> 32) {
    return _reportError(CAMERA_BAD_ALIGNMENT, "Cannot write camera register, address of out range.", kSource,
                        __LINE__);
  }
  uint32_t value = 0;
  std::memcpy(&value, buffer, 4);
  return static_cast<GevDevice*>(device)->controlChannel->writeReg(uint32_t(address), __builtin_bswap32(value), false);
}

}  // namespace QXC
