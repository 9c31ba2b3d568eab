/*
 * Checks an allocator of simulated physical memory: which addresses it hands out, how its bytes
 * are reached through host pointers, and what it refuses. Each test builds its own memory, but
 * inside a test the steps depend on one another, because ranges taken early decide the addresses
 * expected later. Exact addresses can be expected because free space is handed out from the top of
 * the allowed range down. Refused requests show up as an empty result, false or a null pointer,
 * while a double free aborts the process.
 */
#include "machine/physical_memory.h"

#include <gtest/gtest.h>

#include <cstring>
#include <set>

namespace machine {
namespace {

constexpr uint64_t kMiB = 1ull << 20;
constexpr uint64_t kGiB = 1ull << 30;

// Nothing is freed between the cases, so they share one memory and the seen set catches a page
// given to two of them.
TEST(PhysicalMemory, ContiguousAllocationsHonourLimitsAndTranslateBothWays) {
  PhysicalMemory memory(6 * kGiB);  // sparse: only touched pages cost
  struct Case {
    const char* name;
    uint64_t size;
    AllocationLimits limits;
  };
  const Case cases[] = {
      {"below 4 GiB", 3 * kMiB, {0, 0xFFFFFFFF, kPageSize, 0}},
      {"below 1 MiB", 0x2000, {0, 0xFFFFF, kPageSize, 0}},
      {"64 KiB aligned below 16 MiB", 200 * 1024, {0, 16 * kMiB - 1, 64 * 1024, 0}},
      {"not crossing 64 KiB", 48 * 1024, {0, 0xFFFFFFFF, kPageSize, 64 * 1024}},
      {"above 4 GiB", 8 * kMiB, {4 * kGiB, UINT64_MAX, kPageSize, 0}},
      {"anywhere", 5 * kPageSize + 1, {}},
  };
  std::set<uint64_t> seen;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto address = memory.allocate(c.size, c.limits);
    ASSERT_TRUE(address.has_value());
    // Sizes round up to whole pages: 5 pages plus 1 byte takes 6, and the checks below cover that
    // full length.
    const uint64_t length = (c.size + kPageSize - 1) / kPageSize * kPageSize;
    EXPECT_GE(*address, c.limits.lowest);
    EXPECT_LE(*address + length - 1, c.limits.highest);
    EXPECT_EQ(*address % std::max(c.limits.alignment, kPageSize), 0u);
    if (c.limits.boundary) {
      // First and last byte must fall in the same block. With 64 KiB blocks, 48 KiB at 0x4000 ends
      // at 0xFFFF and passes; at 0x8000 it would end at 0x13FFF, in block 1.
      EXPECT_EQ(*address / c.limits.boundary, (*address + length - 1) / c.limits.boundary);
    }
    for (uint64_t page = *address; page < *address + length; page += kPageSize) {
      EXPECT_TRUE(memory.isAllocated(page));
      EXPECT_TRUE(seen.insert(page).second) << "page handed out twice";
    }
    // Translation: every byte of the range maps to the kernel view and back.
    auto* kernel = static_cast<uint8_t*>(memory.toKernel(*address));
    ASSERT_NE(kernel, nullptr);
    EXPECT_EQ(kernel, memory.kernelBase() + *address);
    EXPECT_EQ(memory.toPhysical(kernel + length - 1), *address + length - 1);
    std::memset(kernel, 0x5A, length);
  }
  EXPECT_EQ(memory.toKernel(memory.size()), nullptr);
  int onStack = 0;
  EXPECT_FALSE(memory.toPhysical(&onStack).has_value());
}

TEST(PhysicalMemory, LowAreasStartReservedAndExhaustionFails) {
  PhysicalMemory memory(2 * kMiB);
  EXPECT_TRUE(memory.isAllocated(0));
  EXPECT_TRUE(memory.isAllocated(0x9F000));
  EXPECT_TRUE(memory.isAllocated(0xFF000));
  EXPECT_FALSE(memory.isAllocated(0x1000));
  EXPECT_FALSE(memory.isAllocated(0x100000));
  // Below 1 MiB: 0x1000..0x9EFFF is free, 0x9F000.. is the BIOS area.
  EXPECT_FALSE(memory.allocate(0x9F000, {0, 0xFFFFF}).has_value());
  // Takes the whole free stretch, 0x9F000 - 0x1000 = 0x9E000 bytes, so one address is possible and
  // the next one-page request below 1 MiB must fail.
  auto low = memory.allocate(0x9E000, {0, 0xFFFFF});
  ASSERT_TRUE(low.has_value());
  EXPECT_EQ(*low, 0x1000u);
  EXPECT_FALSE(memory.allocate(kPageSize, {0, 0xFFFFF}).has_value());
  memory.free(*low, 0x9E000);
  EXPECT_EQ(memory.allocate(kPageSize, {0, 0xFFFFF}), 0x9E000u) << "top-down inside the limit";
  EXPECT_FALSE(memory.allocate(4 * kMiB).has_value());
  EXPECT_FALSE(memory.allocate(0).has_value());
  EXPECT_FALSE(memory.allocate(kPageSize, {0, UINT64_MAX, 3 * kPageSize}).has_value())
      << "alignment must be a power of two";
}

TEST(PhysicalMemory, ScatteredPagesAndReserve) {
  PhysicalMemory memory(4 * kMiB);
  const uint64_t before = memory.freeBytes();
  // Fragment the top: every other page taken.
  std::vector<uint64_t> holes;
  // Starting at an even page leaves the very top page free, and no two free pages in the last MiB
  // touch. Despite its name, holes lists the reserved pages.
  for (uint64_t page = 3 * kMiB; page < 4 * kMiB; page += 2 * kPageSize) {
    ASSERT_TRUE(memory.reserve(page, kPageSize));
    holes.push_back(page);
  }
  EXPECT_FALSE(memory.reserve(3 * kMiB, kPageSize)) << "reserve of a used page";
  EXPECT_FALSE(memory.reserve(4 * kMiB, kPageSize)) << "reserve outside memory";
  auto ranges = memory.allocatePages(10, 4 * kMiB - 1);
  ASSERT_EQ(ranges.size(), 10u) << "no two free pages are adjacent at the top";
  uint64_t total = 0;
  for (const auto& range : ranges) {
    EXPECT_TRUE(memory.isAllocated(range.address));
    total += range.size;
  }
  EXPECT_EQ(total, 10 * kPageSize);
  // The space just below 2 MiB is still untouched, so the four highest pages there, 0x1FC000 up to
  // 0x200000, form one range.
  auto merged = memory.allocatePages(4, 2 * kMiB - 1);
  ASSERT_EQ(merged.size(), 1u) << "adjacent pages come back as one range";
  EXPECT_EQ(merged[0], (PhysicalRange{2 * kMiB - 4 * kPageSize, 4 * kPageSize}));
  // A request that cannot be met in full must keep nothing; the freeBytes comparison at the end
  // would expose pages lost here.
  EXPECT_TRUE(memory.allocatePages(1000000).empty());
  for (const auto& range : ranges) {
    memory.free(range.address, range.size);
  }
  memory.free(merged[0].address, merged[0].size);
  for (uint64_t page : holes) {
    memory.free(page, kPageSize);
  }
  EXPECT_EQ(memory.freeBytes(), before);
}

TEST(PhysicalMemory, TwoViewsSeeEachOthersWrites) {
  PhysicalMemory memory(8 * kMiB);
  auto physical = memory.allocate(3 * kPageSize);
  ASSERT_TRUE(physical.has_value());
  auto* kernel = static_cast<uint8_t*>(memory.toKernel(*physical));
  auto* view = static_cast<uint8_t*>(memory.createView(*physical, 3 * kPageSize));
  ASSERT_NE(view, nullptr);
  ASSERT_NE(view, kernel);
  // Overlaps the middle page of the first view, so one write there must appear through three
  // pointers.
  auto* second = static_cast<uint8_t*>(memory.createView(*physical + kPageSize, kPageSize));
  ASSERT_NE(second, nullptr);

  std::strcpy(reinterpret_cast<char*>(kernel + 10), "from the kernel");
  EXPECT_STREQ(reinterpret_cast<char*>(view + 10), "from the kernel");
  std::strcpy(reinterpret_cast<char*>(view + kPageSize + 20), "from the view");
  EXPECT_STREQ(reinterpret_cast<char*>(kernel + kPageSize + 20), "from the view");
  EXPECT_STREQ(reinterpret_cast<char*>(second + 20), "from the view");

  EXPECT_EQ(memory.toPhysical(view + 2 * kPageSize + 7), *physical + 2 * kPageSize + 7);
  EXPECT_EQ(memory.toPhysical(second + 5), *physical + kPageSize + 5);
  EXPECT_FALSE(memory.toPhysical(view + 3 * kPageSize).has_value());

  EXPECT_TRUE(memory.destroyView(view));
  EXPECT_FALSE(memory.destroyView(view));
  EXPECT_FALSE(memory.toPhysical(view).has_value());
  EXPECT_TRUE(memory.destroyView(second));

  EXPECT_EQ(memory.createView(*physical + 1, kPageSize), nullptr) << "unaligned";
  EXPECT_EQ(memory.createView(8 * kMiB - kPageSize, 2 * kPageSize), nullptr) << "past the end";
}

TEST(PhysicalMemory, ViewAtAChosenAddress) {
  PhysicalMemory memory(4 * kMiB);
  auto physical = memory.allocate(kPageSize);
  ASSERT_TRUE(physical.has_value());
  // Find a free address by mapping and releasing a view.
  void* probe = memory.createView(*physical, kPageSize);
  ASSERT_NE(probe, nullptr);
  ASSERT_TRUE(memory.destroyView(probe));
  void* view = memory.createView(*physical, kPageSize, probe);
  ASSERT_EQ(view, probe);
  // An occupied address must be refused, not mapped over.
  EXPECT_EQ(memory.createView(*physical, kPageSize, probe), nullptr) << "address in use";
  EXPECT_TRUE(memory.destroyView(view));
}

using PhysicalMemoryDeathTest = ::testing::Test;

// GoogleTest runs suites whose names end in DeathTest before the others, so that threads left by
// other tests do not disturb the child process of EXPECT_DEATH. The second free happens in that
// child, and the pattern is matched against its error output.
TEST_F(PhysicalMemoryDeathTest, DoubleFreeAborts) {
  PhysicalMemory memory(2 * kMiB);
  auto physical = memory.allocate(kPageSize);
  ASSERT_TRUE(physical.has_value());
  memory.free(*physical, kPageSize);
  EXPECT_DEATH(memory.free(*physical, kPageSize), "double free");
}

}  // namespace
}  // namespace machine
