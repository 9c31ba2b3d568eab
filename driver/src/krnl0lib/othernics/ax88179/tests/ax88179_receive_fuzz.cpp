// The AX88179 bulk-in parser under libFuzzer: the input is one transfer,
// held in memory of exactly its size; every frame the parser lets through is
// copied into a buffer of the packet's size, so a count, header or length it
// lets leave the transfer or the buffer is an out-of-bounds access.
#include "krnl0lib/othernics/ax88179/ax88179receive.h"

#include <cstdint>
#include <cstring>
#include <vector>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace QXC;
  if (size < 1) return 0;
  // The first byte picks the packet's buffer: the plain or the jumbo size.
  const uint32_t capacity = (data[0] & 1) != 0 ? 4096 : 2048;
  std::vector<uint8_t> transfer(data + 1, data + size);
  std::vector<uint8_t> buffer(capacity);
  Ax88179RxCursor cursor;
  for (int guard = 0; guard < 70000; ++guard) {
    uint32_t offset = 0, length = 0;
    bool last = true;
    const Ax88179RxFrame kind = _ax88179TakeFrame(transfer.empty() ? nullptr : transfer.data(),
                                                  uint32_t(transfer.size()), capacity, &cursor, &offset, &length, &last);
    if (kind == Ax88179RxFrame::kGood) std::memcpy(buffer.data(), transfer.data() + offset, length);
    if (kind == Ax88179RxFrame::kUnusable || last) break;
  }
  return 0;
}
