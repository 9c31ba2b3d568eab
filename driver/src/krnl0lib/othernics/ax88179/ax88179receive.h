// Taking frames out of an AX88179 bulk-in transfer: frames from offset 0,
// each padded to 8 bytes, one header word per frame before a trailer word
// that counts them. The transfer comes from the device, so every count,
// length and offset is checked against the transfer before use.
#pragma once

#include <cstdint>

namespace QXC {

// Where the receive path stands in the current transfer.
struct Ax88179RxCursor {
  uint32_t frameIndex = 0;
  uint32_t dataOffset = 0;
};

enum class Ax88179RxFrame {
  kUnusable,  // the transfer holds no frame that can be read (too short, too long, counts out of bounds)
  kGood,      // offset and length name a frame inside the transfer
  kRejected,  // error flags, or a length that the transfer or the buffer cannot hold
};

// The frame at the cursor; the cursor moves to the next frame (past a
// rejected one too, when its length is inside the transfer). last tells
// that no frame follows in this transfer.
Ax88179RxFrame _ax88179TakeFrame(const uint8_t* transfer, uint32_t length, uint32_t capacity,
                                 Ax88179RxCursor* cursor, uint32_t* frameOffset, uint32_t* frameLength, bool* last);

}  // namespace QXC
