// The Internet checksum against the plain sum of big-endian 16-bit words:
// every length, start offset and carried-in sum, and the data whose sums
// are zero or fold to 0xFFFF (where a sum of another form could give the
// other representation of zero).
#include "krnl0lib/network/ip.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <random>
#include <vector>

namespace QXC {
namespace {

uint16_t plainChecksum(const uint8_t* data, size_t length, uint32_t carried) {
  uint64_t sum = carried;
  for (size_t i = 0; i < length; i += 2) sum += uint32_t(data[i] << 8 | (i + 1 < length ? data[i + 1] : 0));
  while (sum >> 16) sum = (sum & 0xFFFF) + (sum >> 16);
  return uint16_t(~sum);
}

TEST(InternetChecksum, MatchesThePlainWordSumForEveryLengthOffsetAndCarriedSum) {
  std::mt19937 random(53);
  std::vector<uint8_t> bytes(1600);
  for (uint8_t& b : bytes) b = uint8_t(random());
  struct Fill {
    const char* what;
    int value;  // -1: the random bytes
  };
  for (const Fill& fill : {Fill{"random", -1}, Fill{"zeros", 0x00}, Fill{"ones", 0xFF}}) {
    std::vector<uint8_t> data = bytes;
    if (fill.value >= 0) std::fill(data.begin(), data.end(), uint8_t(fill.value));
    for (size_t offset = 0; offset < 8; ++offset) {
      for (size_t length : {size_t(0), size_t(1), size_t(2), size_t(3), size_t(7), size_t(8), size_t(9), size_t(15),
                            size_t(16), size_t(17), size_t(20), size_t(40), size_t(63), size_t(1460), size_t(1500),
                            size_t(1591)}) {
        for (uint32_t carried : {0u, 1u, 0xFFFFu, 0x2FFFDu}) {
          EXPECT_EQ(_internetChecksum(_internetSum(data.data() + offset, length, carried)),
                    plainChecksum(data.data() + offset, length, carried))
              << fill.what << " offset " << offset << " length " << length << " carried " << carried;
        }
      }
    }
  }
}

// Words that add up to a multiple of 0xFFFF: the sum is not zero, so the
// checksum is 0x0000, never 0xFFFF (the form kept for a sum that is zero).
TEST(InternetChecksum, ANonZeroSumThatFoldsToAllOnesGivesZeroAndAZeroSumAllOnes) {
  const uint8_t allOnes[] = {0x12, 0x34, 0xED, 0xCB, 0x00, 0x00, 0x00, 0x00, 0xFF, 0xFF};
  EXPECT_EQ(_internetChecksum(_internetSum(allOnes, sizeof allOnes)), 0x0000);
  const uint8_t zeros[12] = {};
  EXPECT_EQ(_internetChecksum(_internetSum(zeros, sizeof zeros)), 0xFFFF);
}

}  // namespace
}  // namespace QXC
