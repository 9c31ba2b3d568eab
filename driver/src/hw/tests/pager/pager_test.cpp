// The pagers: 4-level x86-64 tables in the machine's physical memory, checked
// by a walk of our own over the physical pages, not through the pager.
#include "hw/memory.h"
#include "hw/memory_pools.h"
#include "hw/pager.h"
#include "hw/tests/memory_fixture.h"
#include "nt/seh.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace QXC {
namespace {

// The entries that a processor would read for a virtual address, level by
// level, starting at CR3 = root.
struct Walk {
  // An entry is stored before its present bit is tested, so leaf() also shows what unmapping left
  // in a last-level entry that is no longer present. When the walk ends at an upper level, leaf()
  // stays 0 from this initializer.
  uint64_t entries[4] = {};
  int levels = 0;  // levels whose entry is present

  Walk(const machine::PhysicalMemory& memory, uint64_t root, uint64_t address) {
    uint64_t table = root;
    // Each level takes nine bits of the address, from bits 39-47 down to bits 12-20. For 0x200123
    // the shifts 39, 30, 21 and 12 give the indices 0, 0, 1 and 0.
    for (int shift = 39, level = 0; level < 4; shift -= 9, ++level) {
      auto* page = static_cast<const uint64_t*>(memory.toKernel(table));
      // A table address that toKernel cannot resolve ends the walk below four levels, so the
      // address counts as unmapped instead of crashing the test.
      if (page == nullptr) return;
      entries[level] = page[(address >> shift) & 511];
      if ((entries[level] & 1) == 0) return;
      ++levels;
      // Bits 12-51 hold the physical address of the next table. The flags below and the attribute
      // bits above must be masked off before it is used as an address.
      table = entries[level] & 0x000FFFFFFFFFF000ull;
    }
  }
  uint64_t leaf() const { return entries[3]; }
  bool mapped() const { return levels == 4; }
  uint64_t frame() const { return leaf() & 0x000FFFFFFFFFF000ull; }
  // The pager keeps its mapping count in bits 9-11 of the last-level entry, which the processor
  // ignores. Three bits hold 0 to 7.
  int count() const { return int((leaf() >> 9) & 7); }
};

class PagerTest : public MemoryFixture {
 protected:
  // The object is built in place in a block of the driver's own allocator. The tests end it with
  // delete, which gives back this block as well as the tables.
  Amd64Pager* newPager() {
    void* storage = Memory::_allocSysPool(sizeof(Amd64Pager));
    return new (storage) Amd64Pager();
  }
  // Reads pager->root but no other pager state, so an error in the pager's own lookup cannot hide
  // a wrong entry.
  Walk walk(const Pager* pager, uint64_t address) { return Walk(machine_->memory(), pager->root, address); }
  uint64_t physicalOf(const void* address) {
    return uint64_t(MmGetPhysicalAddress(const_cast<void*>(address)).QuadPart);
  }
};

TEST_F(PagerTest, TopLevelTableIsAZeroedPageOfAContiguousBlockBelow4G) {
  void* storage = Memory::_allocSysPool(sizeof(Amd64Pager));
  // Counted after the pager's own block was allocated. The constructor must therefore add one
  // area, and delete must end one below this number because both blocks go.
  int areas = _areaList->count;
  auto* pager = new (storage) Amd64Pager();
  EXPECT_EQ(pager->mode(), 2u);
  EXPECT_NE(pager->root, 0u);
  EXPECT_EQ(pager->root % 4096, 0u);
  // The root has to fit the 32 bits that are loaded into CR3 before the switch to long mode.
  EXPECT_LT(pager->root, 1ull << 32);
  auto* top = static_cast<const uint64_t*>(machine_->memory().toKernel(pager->root));
  ASSERT_NE(top, nullptr) << std::hex << pager->root;
  for (int i = 0; i < 512; ++i) ASSERT_EQ(top[i], 0u) << "entry " << i;
  // The block is a contiguous area of 257 granules (8224 bytes).
  ASSERT_EQ(_areaList->count, areas + 1);
  Bucket* block = nullptr;
  // Leaves the last list element in block, which is the new area because areas are appended at the
  // end.
  for (Bucket* b : *_areaList) block = b;
  EXPECT_EQ(block->kind(), uint32_t(kBucketContiguous));
  // At 32 bytes a granule this is 8192 bytes and one granule more. Any 8192-byte stretch contains
  // a whole page aligned to 4096, wherever it starts.
  EXPECT_EQ(block->granules(), 257u);
  EXPECT_EQ(pager->tableCount(), 0);
  delete pager;
  EXPECT_EQ(_areaList->count, areas - 1) << "the top-level block and the pager's own block are gone";
}

TEST_F(PagerTest, OnePageEntersFourLevelsWithFrameCountAndCacheBits) {
  struct Case {
    const char* what;
    uint64_t address;
    uint64_t physical;
    bool cacheable;
  };
  // The first three addresses share top index 0, while the others have 495, 511 and 254, so each
  // of those needs three tables of its own. The last physical address sets every frame bit from 12
  // to 51, which would expose a mask that is too narrow.
  const Case cases[] = {
      {"low page", 0x7000, 0x123000, true},
      {"page offset is ignored", 0x200000 + 0x123, 0x456789, true},
      {"last page of the first 4 GB", 0xFFFFF000, 0x10000000, false},
      {"canonical kernel address", 0xFFFFF78000000000ull, 0x2000, true},
      {"top of the kernel half", 0xFFFFFFFFFFFFF000ull, 0x3000, false},
      {"frame above 4 GB", 0x00007F0000001000ull, 0x000FFFFFFFFFF000ull, true},
  };
  Amd64Pager* pager = newPager();
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    pager->mapPage(c.address, c.physical, c.cacheable);
    Walk w = walk(pager, c.address);
    ASSERT_TRUE(w.mapped());
    for (int level = 0; level < 3; ++level) {
      // Comparing all twelve low bits also proves that neither a count nor cache bits get into the
      // upper levels.
      EXPECT_EQ(w.entries[level] & 0xFFF, 0x3u) << "upper level " << level << ": present and writable only";
    }
    EXPECT_EQ(w.frame(), c.physical & ~0xFFFull);
    EXPECT_EQ(w.count(), 1);
    EXPECT_EQ(w.leaf() & 0x3, 0x3u);
    // Bits 3 and 4 are write-through and cache-disable. Both are set for an uncacheable page and
    // both are clear otherwise.
    EXPECT_EQ(w.leaf() & 0x18, c.cacheable ? 0u : 0x18u);
    // Translation must keep the offset of the address asked for, not the one given when mapping.
    // In the second case 0x2005A8 must give 0x4565A8, although the page was mapped with 0x200123
    // and 0x456789.
    uint64_t offset = 0x5A8;
    EXPECT_EQ(pager->translate((c.address & ~0xFFFull) | offset), (c.physical & ~0xFFFull) | offset);
  }
  // Pages sharing upper tables make no new ones: the second page shares all
  // but the last-level table with the first, the third the top two levels.
  EXPECT_EQ(pager->tableCount(), 3 + 1 + 2 + 3 + 3 + 3);
  delete pager;
}

TEST_F(PagerTest, MappingCountsLetAreasSharePages) {
  struct Case {
    const char* what;
    int maps;
    int unmaps;
    bool present;
    int count;
  };
  // The count stops at 7, and an entry that reached 7 is sticky: the true number of users is then
  // unknown, so unmapping leaves it alone. Six maps and six unmaps thus remove the page, but seven
  // and seven keep it. Extra unmaps of a removed page stay at 0.
  const Case cases[] = {
      {"mapped twice, unmapped once", 2, 1, true, 1},
      {"mapped twice, unmapped twice", 2, 2, false, 0},
      {"mapped six times, unmapped six times", 6, 6, false, 0},
      {"mapped seven times stays", 7, 7, true, 7},
      {"mapped eight times stays at seven", 8, 20, true, 7},
      {"unmapped more often than mapped", 1, 3, false, 0},
  };
  Amd64Pager* pager = newPager();
  uint64_t address = 0x40000000;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // Each case gets a fresh page, since the sticky ones stay mapped for the rest of the test.
    address += 0x1000;
    for (int i = 0; i < c.maps; ++i) pager->mapPage(address, 0x5000, false);
    for (int i = 0; i < c.unmaps; ++i) pager->unmapPage(address);
    Walk w = walk(pager, address);
    EXPECT_EQ(w.mapped(), c.present);
    EXPECT_EQ(w.count(), c.count);
    EXPECT_EQ(pager->mappingCount(reinterpret_cast<void*>(address)), c.count);
    if (c.present) {
      EXPECT_EQ(w.frame(), 0x5000u);
      EXPECT_EQ(pager->translate(address), 0x5000u);
    } else {
      // The last unmap clears the present bit, the frame and the count. Writable (0x2) and the two
      // cache bits (0x18) remain, so an entry of 0x1A is unmapped though it is not zero.
      EXPECT_EQ(w.leaf(), 0x2u | 0x18u) << "only the attribute bits stay";
      EXPECT_EQ(pager->translate(address), kNotMapped);
    }
  }
  delete pager;
}

TEST_F(PagerTest, UnmappingWhatWasNeverMappedChangesNothing) {
  Amd64Pager* pager = newPager();
  pager->mapPage(0x1000, 0x9000, true);
  int tables = pager->tableCount();
  // A neighbour in the same last-level table, and an address whose upper
  // tables do not exist.
  pager->unmapPage(0x2000);
  // Its top-level index is 36, while the one mapped page lies under index 0, so the lookup has to
  // stop at the root.
  pager->unmapPage(0x0000123400000000ull);
  pager->unmap(reinterpret_cast<void*>(0x8000), 0x4000);
  // Taking one from a count of 0 in three bits would give 7, and the page could then not be
  // removed by any later unmap.
  EXPECT_EQ(walk(pager, 0x2000).leaf(), 0u) << "the count must not wrap into the sticky value";
  EXPECT_EQ(pager->tableCount(), tables) << "unmapping makes no tables";
  pager->mapPage(0x2000, 0xA000, true);
  pager->unmapPage(0x2000);
  EXPECT_FALSE(walk(pager, 0x2000).mapped()) << "one map and one unmap remove the page";
  EXPECT_TRUE(walk(pager, 0x1000).mapped());
  delete pager;
}

TEST_F(PagerTest, TranslationOfWhatIsNotMappedIsAllOnes) {
  Amd64Pager* pager = newPager();
  EXPECT_EQ(pager->translate(0x1000), kNotMapped) << "no table at all";
  pager->mapPage(0x1000, 0x7000, true);
  // Each address leaves the mapped path at a chosen level: the last-level entry, then index 1 of
  // the third, the second and the top-level table, and finally top index 256 in the upper half.
  const uint64_t addresses[] = {0x2000, 0x200000, 0x40000000, 0x8000000000ull, 0xFFFF800000000000ull};
  for (uint64_t address : addresses) EXPECT_EQ(pager->translate(address), kNotMapped) << std::hex << address;
  EXPECT_EQ(pager->translate(0x1FFF), 0x7FFFu);
  delete pager;
}

TEST_F(PagerTest, RangeMapsEveryTouchedPageAtItsOwnAddressAndPhysicalPage) {
  Amd64Pager* pager = newPager();
  // Driver memory that is not in any pager yet: a system block of scattered
  // pages, so that each page's frame is its own.
  void* block = Memory::_allocSys(0, 5 * 4096, kTagSystem, false);
  // Rounding up costs less than one page, so at least four whole pages of the five remain. The
  // largest case uses pages 1 to 3 of them.
  auto* bytes = reinterpret_cast<uint8_t*>((reinterpret_cast<uintptr_t>(block) + 0xFFF) & ~uintptr_t(0xFFF));
  struct Case {
    const char* what;
    uint64_t offset;
    uint64_t length;
    int pages;
  };
  // The page count follows from the first and last byte touched, not from the length alone: 0x20
  // bytes at 0xFF0 end at 0x100F and so touch two pages. Length 0 maps nothing, even with an
  // offset inside a page.
  const Case cases[] = {
      {"nothing", 0x100, 0, 0},
      {"one byte", 0x100, 1, 1},
      {"across one page boundary", 0xFF0, 0x20, 2},
      {"three whole pages", 0x1000, 0x3000, 3},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    uint8_t* start = bytes + c.offset;
    pager->map(start, c.length, true);
    uint64_t first = reinterpret_cast<uint64_t>(start) & ~0xFFFull;
    int mapped = 0;
    // The window reaches one page before the range and beyond its end, so a page mapped too many
    // on either side raises the count.
    for (uint64_t page = first - 0x1000; page <= first + 4 * 0x1000; page += 0x1000) {
      Walk w = walk(pager, page);
      if (!w.mapped()) continue;
      ++mapped;
      EXPECT_EQ(w.frame(), physicalOf(reinterpret_cast<void*>(page)) & ~0xFFFull) << std::hex << page;
    }
    EXPECT_EQ(mapped, c.pages);
    // Unmapping must take the same start and length as mapping. It leaves the window empty, so the
    // next case does not count pages of this one.
    pager->unmap(start, c.length);
    for (uint64_t page = first - 0x1000; page <= first + 4 * 0x1000; page += 0x1000) {
      EXPECT_FALSE(walk(pager, page).mapped()) << std::hex << page;
    }
  }
  Memory::free(root_, block);
  delete pager;
}

TEST_F(PagerTest, LowerTablesAreUnmappedSystemBlocksEnteredIntoTheCurrentPager) {
  ASSERT_EQ(Memory::_enablePaging(), 0);
  // Enabling paging replaces the current pager by a 4-level one; the cast gives access to its
  // table list.
  auto* kernel = dynamic_cast<Amd64Pager*>(_currentPager);
  ASSERT_NE(kernel, nullptr);

  // Every table page of the real-time address space lies in it.
  for (auto& item : kernel->tables) {
    // In the table list the key is the physical address of a table page. The value holds the
    // page's virtual address first and then the block it was cut from.
    uint64_t virtualAddress = reinterpret_cast<uint64_t>(item.value.first);
    EXPECT_EQ(virtualAddress % 4096, 0u);
    EXPECT_EQ(kernel->translate(virtualAddress), item.key.value);
    EXPECT_EQ(physicalOf(item.value.first), item.key.value);
    Bucket* h = Bucket::of(item.value.second);
    EXPECT_EQ(h->kind(), uint32_t(kBucketSystem));
    // A system block need not start on a page boundary, so 8192 bytes are taken to be sure of one
    // aligned page inside.
    EXPECT_EQ(h->granules(), _granulesFor(8192));
  }
  // So does the top-level table, a contiguous area.
  EXPECT_EQ(kernel->translate(reinterpret_cast<uint64_t>(machine_->memory().toKernel(kernel->root))), kernel->root);

  // A second pager, as the boot of a dedicated core builds one: its tables
  // enter the real-time address space while it lives and leave it with it.
  Amd64Pager* boot = newPager();
  // Top-level indices 0 and 496 share no lower table, so the two pages need three tables each, six
  // in all.
  boot->mapPage(0x9000, 0x9000, true);
  boot->mapPage(0xFFFFF80000100000ull, 0x200000, true);
  std::vector<uint64_t> bootTables;
  // The addresses are copied out because the table list goes away with the pager, and they are
  // needed after the delete.
  for (auto& item : boot->tables) bootTables.push_back(reinterpret_cast<uint64_t>(item.value.first));
  ASSERT_EQ(bootTables.size(), 6u);
  for (uint64_t table : bootTables) {
    EXPECT_EQ(kernel->translate(table), physicalOf(reinterpret_cast<void*>(table))) << std::hex << table;
  }
  delete boot;
  for (uint64_t table : bootTables) EXPECT_EQ(kernel->mappingCount(reinterpret_cast<void*>(table)), 0);
  Memory::_disablePaging();
  // Mode 0 is the dummy pager's mode, so translation is back with Windows.
  EXPECT_EQ(_currentPager->mode(), 0u);
}

TEST_F(PagerTest, AddressTests) {
  struct Case {
    uint64_t address;
    bool low;
    bool kernel;
  };
  // Low means below 4 GB. The kernel column accepts null, the whole of top-level indices 496, 497
  // and 499, and the first 2 GB under index 501. Bits 48-63 count too: index 496 without the sign
  // extension is refused.
  const Case cases[] = {
      {0, true, true},
      {0x1000, true, false},
      {0xFFFFFFFF, true, false},
      {0x100000000ull, false, false},     // bits 30-38 = 4
      {0x7FFFFFFFFFull, false, false},    // bits 30-38 = 511
      {0x8000000000ull, false, false},    // top index 1
      {0x0001000000000000ull, false, false},
      {0xFFFFF80000000000ull, false, true},  // index 496
      {0xFFFFF88000000000ull, false, true},  // 497
      {0xFFFFF90000000000ull, false, false}, // 498
      {0xFFFFF98000000000ull, false, true},  // 499
      {0xFFFFFA8000000000ull, false, true},  // 501, bits 30-38 = 0
      {0xFFFFFA8040000000ull, false, true},  // 501, 1
      {0xFFFFFA8080000000ull, false, false}, // 501, 2
      {0x0000F80000000000ull, false, false}, // index 496 but not canonical kernel
      {0xFFFF800000000000ull, false, false},
  };
  Amd64Pager* pager = newPager();
  // The dummy pager has no tables of its own to limit it and accepts every address, including
  // those the 4-level pager refuses.
  DummyPager dummy;
  for (const Case& c : cases) {
    EXPECT_EQ(pager->isReachableFromLowMemory(c.address), c.low) << std::hex << c.address;
    EXPECT_EQ(pager->isAllowedKernelAddress(c.address), c.kernel) << std::hex << c.address;
    EXPECT_TRUE(dummy.isReachableFromLowMemory(c.address));
    EXPECT_TRUE(dummy.isAllowedKernelAddress(c.address));
  }
  EXPECT_EQ(pager->mapForAddressSpace(0x1000, 0x1000, 0x1000, true, true), 0u);
  delete pager;
}

TEST_F(PagerTest, DummyPagerTranslatesAsWindowsDoes) {
  DummyPager dummy;
  void* block = Memory::_allocSys(0, 100, kTagSystem, false);
  EXPECT_EQ(dummy.mode(), 0u);
  EXPECT_EQ(dummy.translate(reinterpret_cast<uint64_t>(block)), physicalOf(block));
  // Without this the comparison above would also pass if both sides were 0.
  EXPECT_NE(physicalOf(block), 0u);
  Memory::free(root_, block);
}

TEST_F(PagerTest, NoContiguousMemoryBelow4GIsAMemoryError) {
  // Allocated before the memory is used up, so that the failure comes from the constructor's
  // top-level block and not from this one.
  void* storage = Memory::_allocSysPool(sizeof(Amd64Pager));
  // Every other free page taken back: no two pages in a row are left.
  auto& memory = machine_->memory();
  std::vector<machine::PhysicalRange> taken = memory.allocatePages(memory.freeBytes() / 4096);
  // Pages at even positions of a range are given back and those at odd positions stay taken. In a
  // range at 0x10000, for example, 0x10000 and 0x12000 become free while 0x11000 stays in use.
  auto isHole = [](const machine::PhysicalRange& range, uint64_t page) { return (page - range.address) % 8192 == 0; };
  for (auto& range : taken) {
    for (uint64_t page = range.address; page < range.address + range.size; page += 4096) {
      if (isHole(range, page)) memory.free(page, 4096);
    }
  }
  // The constructor raises a structured exception, and SehGuard turns it into a status that the
  // test can compare.
  NTSTATUS raised = SehGuard([&] { new (storage) Amd64Pager(); });
  EXPECT_EQ(raised, 0x101A0000);
  ReportedError e = ReportedErrors::recent(0);
  EXPECT_STREQ(e.message, "Exception occurred: Could not allocate contiguous memory.");
  EXPECT_STREQ(e.sourceFile, "hw\\memory");
  EXPECT_EQ(e.line, 98);
  for (auto& range : taken) {
    for (uint64_t page = range.address; page < range.address + range.size; page += 4096) {
      if (!isHole(range, page)) memory.free(page, 4096);
    }
  }
  // The constructor did not finish, so there is no pager to delete, just the raw block to free.
  Memory::free(root_, storage);
}

}  // namespace
}  // namespace QXC
