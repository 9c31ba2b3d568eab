/*
 * Converts between Ethernet frames and length-prefixed records that may be cut anywhere by
 * transfer boundaries. The reader keeps its progress in its members, so a caller passes one
 * transfer after another, takes the frame once complete() holds, and calls reset() before reading
 * on. The writer keeps no state of its own: *handed, held by the caller, says where the record
 * continues. Both sides count the trailer in the header's length but not the header itself.
 */
#include "krnl0lib/network/usbnetrecords.h"

#include <algorithm>
#include <cstring>

namespace QXC {

// The result speaks of the transfer, not of the record. False means bytes are left, which happens
// when a record ends before the transfer does; the caller must then take that record and reset, as
// a full record accepts no more bytes.
bool UsbNetRecordReader::read(const uint8_t* transfer, int32_t length, int32_t* position, uint8_t* frame,
                              int32_t capacity) {
  int32_t at = *position;
  if (transfer == nullptr) return true;
  if (open_ == 0) {
    if (at >= length) return true;
    // A header cut by the end of a transfer goes on in the next one.
    if (headerHeld_ == 0 && length - at < kUsbNetHeaderBytes) {
      highByte_ = transfer[at];
      headerHeld_ = 1;
      *position = length;
      return true;
    }
    uint16_t header;
    if (headerHeld_ != 0) {
      // The held byte is the high one: 0x00 held and 0x40 first in this transfer give 0x0040, a
      // count of 64 for a 60-byte frame and its trailer.
      header = uint16_t(highByte_ << 8 | transfer[at]);
      at += 1;
      headerHeld_ = 0;
    } else {
      header = uint16_t(transfer[at] << 8 | transfer[at + 1]);
      at += kUsbNetHeaderBytes;
    }
    // A command ends the whole transfer; nothing of it is a frame.
    if ((header & kUsbNetCommandBit) != 0) {
      *position = length;
      return true;
    }
    length_ = header & kUsbNetLengthMask;
    copied_ = 0;
    open_ = 1;
    // With a capacity of 1514, a count of 1518 still fits and 1519 does not. Such a record is
    // still counted through to its end, so the next header is found at the right place.
    tooLong_ = length_ - kUsbNetTrailerBytes > capacity ? 1 : 0;
  }
  const int32_t n = std::min(length_ - copied_, length - at);
  if (n > 0 && tooLong_ == 0) {
    // A frame that fills the buffer leaves no room for the trailer: copied_ then passes capacity
    // and room drops to zero or below, so nothing is written beyond the buffer.
    const int32_t room = capacity - copied_;
    if (room > 0) std::memcpy(frame + copied_, transfer + at, size_t(std::min(n, room)));
  }
  copied_ += std::max(n, 0);
  at += std::max(n, 0);
  *position = at;
  return at >= length;
}

int32_t UsbNetRecordReader::frameLength() const {
  const int32_t frame = length_ - kUsbNetTrailerBytes;
  return tooLong_ != 0 || frame <= 0 ? 0 : frame;
}

void UsbNetRecordReader::reset() {
  headerHeld_ = 0;
  length_ = 0;
  copied_ = 0;
  open_ = 0;
  tooLong_ = 0;
}

int32_t usbNetWriteRecord(const uint8_t* frame, int32_t frameLength, int32_t* handed, uint8_t* buffer, int32_t size) {
  // The count has 14 bits, so it holds a frame of up to 16379 bytes with its trailer (16383).
  const uint32_t counted = uint32_t(frameLength + kUsbNetTrailerBytes) & kUsbNetLengthMask;
  const uint8_t header[kUsbNetHeaderBytes] = {uint8_t(counted >> 8), uint8_t(counted)};
  // The record as one stream of bytes, cut wherever the transfer ends.
  const struct {
    const uint8_t* bytes;
    int32_t length;
  } parts[3] = {{header, kUsbNetHeaderBytes}, {frame, frameLength}, {kUsbNetTrailer, kUsbNetTrailerBytes}};
  int32_t written = 0;
  int32_t start = 0;
  for (const auto& part : parts) {
    // from is how much of this part earlier calls wrote. A 60-byte frame into 40-byte buffers: the
    // first call writes 2 + 38 bytes; the second skips the header, resumes the frame at 38 and
    // writes 22 + 4, which makes *handed 66, the whole record.
    const int32_t from = std::max(*handed - start, 0);
    if (from < part.length && written < size) {
      const int32_t n = std::min(part.length - from, size - written);
      std::memcpy(buffer + written, part.bytes + from, size_t(n));
      written += n;
      *handed += n;
    }
    start += part.length;
  }
  return written;
}

}  // namespace QXC
