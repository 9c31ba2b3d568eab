// The wire between two serial ends: one character frame at a time, handed
// over at the moment its stop bit ends. A frame carries what the sender put
// on the line (its rate and format, the data bits and the parity bit it
// sent), so the receiving end judges framing and parity by its own setting.
#pragma once

#include <cstdint>

namespace uart {

struct SerialFrame {
  uint32_t baud = 0;       // the sender's bit rate
  uint8_t dataBits = 8;    // 5 to 8
  uint8_t stopBits = 1;    // 1 or 2
  bool hasParity = false;  // a parity bit follows the data bits
  bool parityBit = false;  // its level
  uint8_t data = 0;        // the data bits, low bit first on the wire
  bool breakCondition = false;  // the line held at space for a whole frame
};

// Bit 0 DTR, bit 1 RTS: the control outputs a far end sees (null modem:
// DTR drives DSR and DCD, RTS drives CTS).
enum : uint8_t { kLineDtr = 1, kLineRts = 2 };

class SerialEndpoint {
 public:
  virtual ~SerialEndpoint() = default;
  // Called on the thread that moves the clock, without the sender's lock.
  virtual void receiveFrame(const SerialFrame& frame) = 0;
  // The other end's control outputs changed.
  virtual void controlLines(uint8_t lines) { (void)lines; }
};

// The level of even parity over the data bits (true for an odd number of
// ones), which the formats below build on.
inline bool oddOnes(uint8_t data, uint8_t bits) {
  bool odd = false;
  for (uint8_t i = 0; i < bits; ++i) odd ^= (data >> i & 1) != 0;
  return odd;
}

// The parity bit of a format letter: 'o' odd, 'e' even, 'm' mark, 's' space.
inline bool parityBitOf(char parity, uint8_t data, uint8_t bits) {
  switch (parity) {
    case 'o': return !oddOnes(data, bits);
    case 'e': return oddOnes(data, bits);
    case 'm': return true;
    default: return false;
  }
}

// Bits of one frame: start, data, parity, stop.
inline uint32_t frameBits(uint8_t dataBits, bool parity, uint8_t stopBits) {
  return 1u + dataBits + (parity ? 1u : 0u) + stopBits;
}

}  // namespace uart
