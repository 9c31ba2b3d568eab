// The frame records on the bulk pipes of the virtual USB network device: a
// 2-byte header, high byte first (bit 15 marks a command, bit 14 is 0, bits
// 13..0 count what follows), the Ethernet frame, a 4-byte trailer counted in
// the length. Records are read out of and written into transfers of any
// size: one may span several transfers.
#pragma once

#include <cstdint>

namespace QXC {

constexpr uint16_t kUsbNetCommandBit = 0x8000;
constexpr uint16_t kUsbNetLengthMask = 0x3FFF;
constexpr int32_t kUsbNetHeaderBytes = 2;
constexpr int32_t kUsbNetTrailerBytes = 4;
// What the device writes after each frame it hands over.
inline constexpr uint8_t kUsbNetTrailer[4] = {0xDE, 0xAD, 0xBE, 0xEF};

// Takes records apart, transfer by transfer, into one frame buffer.
class UsbNetRecordReader {
 public:
  // Reads at most one record's bytes from transfer[*position, length) into
  // frame (capacity bytes): the header first when no record is open. True
  // when the transfer is used up: its end was reached or a command ended
  // it. A header cut by the transfer's end is completed from the next one.
  // A record's bytes beyond the frame buffer are skipped, the trailer where
  // it does not fit.
  bool read(const uint8_t* transfer, int32_t length, int32_t* position, uint8_t* frame, int32_t capacity);
  // The open record has been read whole.
  bool complete() const { return open_ != 0 && copied_ == length_; }
  // The frame of the complete record: its length, 0 when the record holds no
  // frame or one larger than the buffer.
  int32_t frameLength() const;
  // Forgets the record (after its frame was taken).
  void reset();

  int32_t recordLength() const { return length_; }
  int32_t recordCopied() const { return copied_; }

 private:
  int32_t length_ = 0;
  int32_t copied_ = 0;
  uint8_t open_ = 0;
  uint8_t tooLong_ = 0;
  uint8_t headerHeld_ = 0;
  uint8_t highByte_ = 0;
};

// The bytes of one record for a frame of frameLength bytes: header, frame,
// trailer. *handed counts the record's bytes written so far (0 at first);
// each call writes the next piece that fits buffer (size bytes) and returns
// its length. The record has been handed over whole once *handed equals
// usbNetRecordBytes(frameLength).
int32_t usbNetWriteRecord(const uint8_t* frame, int32_t frameLength, int32_t* handed, uint8_t* buffer, int32_t size);
constexpr int32_t usbNetRecordBytes(int32_t frameLength) {
  return kUsbNetHeaderBytes + frameLength + kUsbNetTrailerBytes;
}

}  // namespace QXC
