// The fixed-item ring: counts at the edges (full, empty, asking with 0),
// partial transfers and the wrap at the end of the data area.
#include "krnl0lib/dataservices/pipering.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <vector>

namespace QXC {
namespace {

// A ring of 4 items of 8 bytes with its own buffer.
class Ring4 {
 public:
  Ring4() : ring(8, 4, true) {}
  ~Ring4() { ring._freeBuffer(); }
  PipeRing ring;
};

std::vector<uint64_t> items(std::initializer_list<uint64_t> values) { return values; }

TEST(PipeRing, CountsAtTheEdges) {
  struct Case {
    const char* name;
    int32_t preload;   // items put first
    int32_t taken;     // items taken after that
    int32_t putAsk;    // n of the put under test
    int32_t expectPut;
    int32_t getAsk;    // n of the get afterwards (on a fresh copy of the state)
    int32_t expectGet;
  };
  const Case cases[] = {
      {"empty ring: put 0 answers the free items", 0, 0, 0, 4, 0, 0},
      {"empty ring answers 0 to get", 0, 0, 1, 1, 1, 1},
      {"full ring answers 0 even to put 0", 4, 0, 0, 0, 0, 4},
      {"full ring answers 0 to put 1", 4, 0, 1, 0, 2, 2},
      {"put of more than free moves what fits", 3, 0, 5, 1, 9, 4},
      {"get of more than stored moves what is there", 2, 0, 0, 2, 7, 2},
  };
  for (const Case& c : cases) {
    Ring4 r;
    std::vector<uint64_t> source{1, 2, 3, 4, 5, 6, 7, 8};
    if (c.preload) {
      ASSERT_EQ(r.ring.put(source.data(), c.preload), c.preload) << c.name;
    }
    if (c.taken) {
      ASSERT_EQ(r.ring.get(nullptr, c.taken), c.taken) << c.name;
    }
    EXPECT_EQ(r.ring.put(source.data(), c.putAsk), c.expectPut) << c.name;
    std::vector<uint64_t> out(8, 0);
    EXPECT_EQ(r.ring.get(out.data(), c.getAsk), c.expectGet) << c.name;
  }
  Ring4 empty;
  uint64_t sink = 0;
  EXPECT_EQ(empty.ring.get(&sink, 1), 0);
  EXPECT_EQ(empty.ring.get(&sink, 0), 0);
}

TEST(PipeRing, TransferThatReachesTheEndContinuesAtTheStart) {
  Ring4 r;
  const auto first = items({10, 11, 12});
  ASSERT_EQ(r.ring.put(first.data(), 3), 3);
  uint64_t out[4] = {};
  ASSERT_EQ(r.ring.get(out, 3), 3);
  // Both positions now stand at the last item: three items wrap.
  const auto second = items({20, 21, 22});
  ASSERT_EQ(r.ring.put(second.data(), 3), 3);
  EXPECT_EQ(r.ring.writePosition, 16);
  ASSERT_EQ(r.ring.get(out, 4), 3);
  EXPECT_EQ(std::vector<uint64_t>(out, out + 3), second);
  EXPECT_EQ(r.ring.readPosition, 16);
  EXPECT_EQ(r.ring.count(), 0);
}

TEST(PipeRing, FlushDropsWhatIsStoredAndMovesTheReader) {
  Ring4 r;
  const auto values = items({1, 2, 3});
  ASSERT_EQ(r.ring.put(values.data(), 3), 3);
  r.ring.flush();
  EXPECT_EQ(r.ring.count(), 0);
  EXPECT_EQ(r.ring.readPosition, r.ring.writePosition);
  EXPECT_EQ(r.ring.put(values.data(), 0), 4);
}

TEST(PipeRing, KeepsFortyByteRecordsIntact) {
  PipeRing ring(40, 3, true);
  uint8_t record[40];
  for (int i = 0; i < 40; ++i) record[i] = uint8_t(i * 3 + 1);
  for (int round = 0; round < 5; ++round) {
    ASSERT_EQ(ring.put(record, 1), 1);
    uint8_t out[40] = {};
    ASSERT_EQ(ring.get(out, 1), 1);
    EXPECT_EQ(std::vector<uint8_t>(out, out + 40), std::vector<uint8_t>(record, record + 40)) << round;
  }
  ring._freeBuffer();
}

}  // namespace
}  // namespace QXC
