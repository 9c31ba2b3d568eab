// The window heap of an RPC connection on an exact 8192-byte block: blocks
// carved from the end of the first fitting free block, merges on free, and
// headers rewritten by the application, after which no allocation or free
// reads or writes outside the window (under AddressSanitizer the block's
// edges are guarded).
#include "krnl0lib/dataservices/rpcconnection.h"

#include <gtest/gtest.h>

#include <cstring>
#include <memory>
#include <vector>

namespace QXC {
namespace {

class Window {
 public:
  Window() : memory_(std::make_unique<uint32_t[]>(kRpcWindowSize / 4)) {
    c.windowKernel = uint64_t(uintptr_t(memory_.get()));
    // Without an application address no request is sent: large blocks stay
    // kernel blocks of the map.
    c.windowApp = 0;
    uint16_t* first = c._header(0);
    first[0] = uint16_t(kRpcWindowSize / 4 * 2);
    first[1] = 1;
  }
  uint8_t* base() { return reinterpret_cast<uint8_t*>(memory_.get()); }
  uint16_t word(uint32_t unit, int i) { return c._header(unit)[i]; }
  bool inside(void* p) { return p >= base() && p < base() + kRpcWindowSize; }
  RpcConnection c;

 private:
  std::unique_ptr<uint32_t[]> memory_;
};

TEST(RpcWindow, BlocksComeFromTheEndAndMergeBack) {
  Window w;
  void* a = w.c.alloc(1, nullptr);
  void* b = w.c.alloc(1, nullptr);
  EXPECT_EQ(a, w.base() + kRpcWindowSize - 8 + 4) << "2 units at the end";
  EXPECT_EQ(b, w.base() + kRpcWindowSize - 16 + 4) << "the 8 bytes before";
  EXPECT_EQ(w.c.toRemote(static_cast<uint8_t*>(a) + 2), uint64_t(kRpcWindowSize - 8 + 4 + 2))
      << "inside the window, not a block start, still translated";
  // 2044 free units left: 1023 from their end, then the 1021 before them whole.
  void* end = w.c.alloc(1022 * 4, nullptr);
  EXPECT_EQ(end, w.base() + (1021) * 4 + 4);
  void* whole = w.c.alloc(1020 * 4, nullptr);
  EXPECT_EQ(whole, w.base() + 4) << "exactly the free block's size takes it whole";
  EXPECT_FALSE(w.inside(w.c.alloc(4, nullptr))) << "a full window sends the block away";
  w.c.free(b);
  w.c.free(whole);
  w.c.free(a);
  w.c.free(end);
  // Whatever is left was allocated last; free it through a fresh walk.
  for (int round = 0; round < 3; ++round) {
    for (uint32_t unit = 0; unit < 2048;) {
      const uint16_t size = uint16_t(w.word(unit, 0) >> 1);
      if (size == 0) break;
      if ((w.word(unit, 0) & 1) != 0) w.c.free(w.base() + unit * 4 + 4);
      unit += size;
    }
  }
  EXPECT_EQ(w.word(0, 0), 2048 * 2) << "one free block of 2048 units";
  EXPECT_EQ(w.word(0, 1), 1);
  // 4096 bytes or more never come from the window.
  void* large = w.c.alloc(4096, nullptr);
  EXPECT_FALSE(w.inside(large));
  w.c.free(large);
}

struct Scribble {
  const char* what;
  uint32_t unit;
  int word;
  uint16_t value;
};

TEST(RpcWindow, HeadersRewrittenByTheApplicationKeepTheHeapInside) {
  const Scribble scribbles[] = {
      {"first block claims the whole window twice", 0, 0, 0xFFFE},
      {"first block of size 0", 0, 0, 0},
      {"last flag cleared", 0, 1, 0},
      {"a used block grown past the end", 2047 - 1, 0, 0x7FFF},
      {"a block shrunk to 1 unit", 2046, 0, 1 * 2 + 1},
      {"predecessor size forged", 2046, 1, 0xFFFE},
  };
  for (const Scribble& s : scribbles) {
    SCOPED_TRACE(s.what);
    Window w;
    void* kept = w.c.alloc(4, nullptr);  // units 2046..2047
    ASSERT_TRUE(w.inside(kept));
    w.c._header(s.unit)[s.word] = s.value;
    std::vector<void*> blocks;
    for (int i = 0; i < 40; ++i) {
      void* p = w.c.alloc(100 + i * 50, nullptr);
      if (p == nullptr) continue;
      if (w.inside(p)) {
        EXPECT_LE(static_cast<uint8_t*>(p) + 100 + i * 50, w.base() + kRpcWindowSize);
      }
      blocks.push_back(p);
    }
    for (void* p : blocks) w.c.free(p);
    w.c.free(kept);
    w.c.free(w.base() + kRpcWindowSize - 1);
    w.c.free(w.base());
  }
}

}  // namespace
}  // namespace QXC
