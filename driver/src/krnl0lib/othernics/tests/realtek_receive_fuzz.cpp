// The Realtek receive write-backs under libFuzzer: an RTL8139 ring of the
// input's bytes read at the input's offset, and an RTL8168 descriptor word
// against the input's buffer size; what the checks pass is copied out of
// memory of exactly the size the drivers have, so a length they let through
// too long is an out-of-bounds read or write.
#include "krnl0lib/othernics/realtekreceive.h"
#include "krnl0lib/othernics/rtl8139/rtl8139regs.h"

#include <cstdint>
#include <cstring>
#include <vector>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace QXC;
  if (size < 10) return 0;
  const uint32_t offset = uint32_t(data[0] | data[1] << 8);
  uint32_t word0, bufferSize;
  std::memcpy(&word0, data + 2, 4);
  std::memcpy(&bufferSize, data + 6, 4);
  std::vector<uint8_t> ring(rtl8139::kRingMemoryBytes - rtl8139::kRingAlignment, 0);
  std::memcpy(ring.data(), data + 10, size - 10 < ring.size() ? size - 10 : ring.size());
  const Rtl8139Frame frame = _rtl8139FrameAt(ring.data(), offset);
  if (frame.kind == Rtl8139Frame::kGood) {
    std::vector<uint8_t> buffer(1536);
    std::memcpy(buffer.data(), ring.data() + (offset & rtl8139::kRingOffsetMask) + rtl8139::kRxHeaderBytes,
                frame.length);
  }
  // The chips' buffer sizes: 1536 and the jumbo sizes.
  const uint32_t sizes[] = {1536, 4096, 6144, 7168, 9216};
  const uint32_t posted = sizes[bufferSize % 5];
  uint32_t length = 0;
  if (_rtl81xxReceivedLength(word0, posted, &length)) {
    std::vector<uint8_t> buffer(posted), out(posted);
    std::memcpy(out.data(), buffer.data(), length + 4);
  }
  return 0;
}
