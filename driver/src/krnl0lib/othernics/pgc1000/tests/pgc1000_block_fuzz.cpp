// libFuzzer entry: a block as the PGC1000 card could leave it (first and
// last packet buffers, the byte counts of its descriptor, probing or not)
// through the stream link's decode. Input: a flag byte, two 16-bit counts,
// then the bytes of the first packet buffer and of the last.
#include "krnl0lib/camera/gevplc2pgc1000packet.h"

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <vector>

using namespace QXC;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  constexpr uint32_t kCapacity = 4096;
  if (size < 5) return 0;
  const bool probing = (data[0] & 1) != 0;
  const uint32_t firstLength = uint32_t(data[1] | data[2] << 8);
  const uint32_t lastLength = uint32_t(data[3] | data[4] << 8);
  const size_t rest = size - 5, half = rest / 2;
  // Exactly the buffers' size: a read past them is caught.
  std::vector<uint8_t> first(kCapacity, 0), last(kCapacity, 0);
  std::memcpy(first.data(), data + 5, half < kCapacity ? half : kCapacity);
  std::memcpy(last.data(), data + 5 + half, rest - half < kCapacity ? rest - half : kCapacity);
  const GevPlc2Pgc1000Packet d(first.data(), firstLength, last.data(), lastLength, kCapacity, probing);
  if (d.valid) {
    if (d.leaderPayload < first.data() || d.leaderPayload + d.leaderPayloadLength > first.data() + kCapacity) abort();
    if (d.trailerPayload < last.data() || d.trailerPayload + d.trailerPayloadLength > last.data() + kCapacity) abort();
    volatile uint8_t sink = 0;
    for (uint32_t i = 0; i < d.leaderPayloadLength; ++i) sink ^= d.leaderPayload[i];
    for (uint32_t i = 0; i < d.trailerPayloadLength; ++i) sink ^= d.trailerPayload[i];
    (void)sink;
  }
  return 0;
}
