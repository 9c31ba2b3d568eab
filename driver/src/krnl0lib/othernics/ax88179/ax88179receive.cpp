/*
 * Hands out the frames of one bulk-in transfer, one per call, with the caller's cursor as the only
 * state kept between calls. The trailer word gives the frame count, the count places the header
 * table, and the word at the cursor's index gives length and error bits. Each transfer needs a
 * fresh cursor, because the data offset is the sum of the padded lengths before it.
 */
#include "krnl0lib/othernics/ax88179/ax88179receive.h"

#include "krnl0lib/othernics/ax88179/ax88179regs.h"

#include <cstring>

namespace QXC {

using namespace ax88179;

namespace {
uint32_t le32(const uint8_t* p) {
  uint32_t v;
  std::memcpy(&v, p, 4);
  return v;
}
}  // namespace

Ax88179RxFrame _ax88179TakeFrame(const uint8_t* transfer, uint32_t length, uint32_t capacity,
                                 Ax88179RxCursor* cursor, uint32_t* frameOffset, uint32_t* frameLength, bool* last) {
  *frameOffset = 0;
  *frameLength = 0;
  *last = true;
  if (transfer == nullptr || length < 4 || length > kRxMaxTransfer) return Ax88179RxFrame::kUnusable;
  const uint32_t count = le32(transfer + length - 4) & kRxTrailerCountMask;
  // An even count leaves one unused word after its headers: counts 2 and 3 both give 3 entries, 16
  // bytes with the trailer.
  const uint32_t entries = count | 1;
  // The header table and the trailer lie inside the transfer, behind the frames.
  if (count == 0 || uint64_t(entries) * 4 + 4 > length) return Ax88179RxFrame::kUnusable;
  const uint32_t index = cursor->frameIndex;
  if (index >= count) return Ax88179RxFrame::kUnusable;
  const uint32_t framesEnd = length - 4 - 4 * entries;
  const uint32_t header = le32(transfer + framesEnd + 4 * index);
  cursor->frameIndex = index + 1;
  *last = cursor->frameIndex == count;
  const uint32_t headerLength = (header >> kRxHeaderLengthShift) & kRxHeaderLengthMask;
  const uint32_t offset = cursor->dataOffset;
  const uint64_t end = uint64_t(offset) + (headerLength >= kRxHeaderExtra ? headerLength - kRxHeaderExtra : 0);
  // Moves on before the checks below, so a rejected frame is stepped over; a header length of 61
  // advances 64.
  cursor->dataOffset = uint32_t(offset + ((headerLength + 7) & ~7u));
  if ((header & kRxHeaderErrors) != 0 || headerLength < kRxHeaderExtra || headerLength > kRxMaxHeaderLength ||
      end > framesEnd || headerLength - kRxHeaderExtra > capacity)
    return Ax88179RxFrame::kRejected;
  *frameOffset = offset;
  *frameLength = headerLength - kRxHeaderExtra;
  return Ax88179RxFrame::kGood;
}

}  // namespace QXC
