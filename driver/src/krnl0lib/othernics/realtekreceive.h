// What the Realtek controllers write back for a received frame, checked
// before the driver uses it: the RTL8139's frame header in its receive ring
// and the RTL8168's receive descriptor word.
#pragma once

#include <cstdint>

namespace QXC {

struct Rtl8139Frame {
  enum Kind : uint8_t { kPending, kBad, kGood } kind;
  uint32_t length;  // of the frame without its CRC, when good
};
// The header at offset (0..0x7FFF) of the ring: a frame the controller is
// still writing, a bad header, or a good frame of 8 to 1522 bytes with its
// CRC. The ring memory holds the longest frame past the ring's end.
Rtl8139Frame _rtl8139FrameAt(const uint8_t* ring, uint32_t offset);

// A completed receive descriptor's frame: true with its length without the
// CRC when it is in one buffer, without errors, and fits bufferSize.
bool _rtl81xxReceivedLength(uint32_t word0, uint32_t bufferSize, uint32_t* length);

}  // namespace QXC
