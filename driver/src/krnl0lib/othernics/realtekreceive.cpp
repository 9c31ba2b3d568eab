/*
 * Interprets receive results of two Realtek controller families, one from a header in a byte ring
 * and one from a descriptor word, and takes the CRC off the reported length.
 */
#include "krnl0lib/othernics/realtekreceive.h"

#include "krnl0lib/othernics/rtl8139/rtl8139regs.h"
#include "krnl0lib/othernics/rtl81xx/rtl81xxregs.h"

namespace QXC {

Rtl8139Frame _rtl8139FrameAt(const uint8_t* ring, uint32_t offset) {
  using namespace rtl8139;
  const uint8_t* header = ring + (offset & kRingOffsetMask);
  const uint16_t status = uint16_t(header[0] | header[1] << 8);
  const uint32_t length = uint32_t(header[2] | header[3] << 8);
  // Tested before length range and status, so a pending frame is not reported as bad.
  if (length == kRxLengthPending) return {Rtl8139Frame::kPending, 0};
  if (length < kMinRxLength || length > kMaxRxLength || (status & kRxStatusOk) == 0) return {Rtl8139Frame::kBad, 0};
  return {Rtl8139Frame::kGood, length - kCrcBytes};
}

bool _rtl81xxReceivedLength(uint32_t word0, uint32_t bufferSize, uint32_t* length) {
  using namespace rtl81xx;
  const uint32_t withCrc = word0 & kRxLengthMask;
  if ((word0 & kBothSegments) != kBothSegments || (word0 & kRxErrors) != 0) return false;
  // The lower bound keeps the unsigned subtraction below from wrapping. On false, *length is left
  // unwritten.
  if (withCrc < kCrcBytes || withCrc > bufferSize) return false;
  *length = withCrc - kCrcBytes;
  return true;
}

}  // namespace QXC
