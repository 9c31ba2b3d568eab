// The registered kernel ranges as the user-copy helpers see them: a span
// meets a range when they share a byte, wherever the range sits among many.
#include "machine/kernel_ranges.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <vector>

namespace {

// Addresses of a block that nothing else registers: the ranges are set up
// inside it, at offsets from its base.
struct KernelRanges : ::testing::Test {
  alignas(4096) static inline uint8_t block[1 << 20];
  std::vector<const void*> added;

  const uint8_t* at(size_t offset) { return block + offset; }
  uintptr_t address(size_t offset) { return reinterpret_cast<uintptr_t>(block) + offset; }
  void add(size_t offset, size_t size) {
    machine::addKernelRange(at(offset), size);
    added.push_back(at(offset));
  }
  void TearDown() override {
    for (const void* base : added) machine::removeKernelRange(base);
  }
};

TEST_F(KernelRanges, ASpanMeetsARangeWhenTheyShareAByte) {
  // Many small ranges below, one large one, many small ones above: the
  // lookup must find the large one from any of its bytes.
  for (size_t i = 0; i < 200; ++i) add(i * 64, 16);
  add(0x20000, 0x40000);
  for (size_t i = 0; i < 200; ++i) add(0x80000 + i * 64, 16);
  struct Case {
    size_t offset;
    size_t length;
    bool meets;
  } cases[] = {
      {0, 1, true},                 // first byte of the first range
      {15, 1, true},                // its last byte
      {16, 48, false},              // the gap up to the next range
      {16, 49, true},               // one byte into the next
      {200 * 64, 0x20000 - 200 * 64, false},  // above the small ones, up to the large one
      {0x1FFFF, 1, false},          // just below the large one
      {0x1FFFF, 2, true},           // reaching into it
      {0x20000, 1, true},           // its first byte
      {0x3FFF0, 4, true},           // deep inside it, far from its base
      {0x5FFFF, 1, true},           // its last byte
      {0x60000, 0x20000, false},    // between it and the upper small ones
      {0x10000, 0x60000, true},     // covering it whole
      {0x80000 + 199 * 64 + 16, 4096, false},  // above every range
      {0x5FFFF, 0, true},           // an empty span counts as its first byte
      {0x60000, 0, false},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(machine::overlapsKernelRange(address(c.offset), c.length), c.meets)
        << "offset " << c.offset << " length " << c.length;
  }
}

TEST_F(KernelRanges, ARemovedRangeNoLongerMeetsAndAReAddedOneTakesItsNewSize) {
  add(0x1000, 0x8000);
  add(0x20000, 0x100);
  EXPECT_TRUE(machine::overlapsKernelRange(address(0x8000), 8));
  machine::addKernelRange(at(0x1000), 0x100);  // the same base: the new size
  EXPECT_FALSE(machine::overlapsKernelRange(address(0x8000), 8));
  EXPECT_TRUE(machine::overlapsKernelRange(address(0x10FF), 1));
  machine::removeKernelRange(at(0x1000));
  EXPECT_FALSE(machine::overlapsKernelRange(address(0x1000), 1));
  EXPECT_TRUE(machine::overlapsKernelRange(address(0x20000), 1));
}

TEST_F(KernelRanges, ASpanThatWrapsTheAddressSpaceMeetsWhatLiesAboveItsStart) {
  add(0x4000, 0x10);
  EXPECT_TRUE(machine::overlapsKernelRange(address(0x3000), SIZE_MAX));
  EXPECT_TRUE(machine::overlapsKernelRange(address(0x400F), SIZE_MAX));
}

}  // namespace
