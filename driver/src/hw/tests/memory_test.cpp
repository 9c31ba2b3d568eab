// The central free, the memory-area registry, the Windows-backed allocators,
// and the bootstrap, activation and teardown of driver memory.
#include "cpl/exception.h"
#include "cpl/vsnprinter.h"
#include "hw/heap.h"
#include "hw/memory_pools.h"
#include "hw/pager.h"
#include "hw/tests/memory_fixture.h"
#include "klock.h"
#include "machine/cpu.h"
#include "nt/registry.h"
#include "nt/seh.h"

#include <gtest/gtest.h>

#include <cstdarg>
#include <string>
#include <thread>

namespace QXC {
namespace {

// Builds the expected text with _vsnprintf, so that a %p in it is spelled the way that formatter
// spells pointers and not the way the host's streams do.
std::string formatted(const char* format, ...) {
  char text[256];
  va_list args;
  va_start(args, format);
  _vsnprintf(text, sizeof text, format, args);
  va_end(args);
  return text;
}

// Compares header addresses and never reads through h, so a test may still ask about a header
// whose block has already been freed.
bool areaListHolds(const Bucket* h) {
  for (Bucket* b : *_areaList) {
    if (b == h) return true;
  }
  return false;
}

// Tests compare this count with an earlier one instead of a fixed number, because the bootstrap
// registers areas of its own.
int areaCount() { return _areaList->count; }

// ---- central free ------------------------------------------------------------------

class CentralFreeTest : public MemoryFixture {};

// Freeing null must return without a report, so the report count is compared before and after the
// call.
TEST_F(CentralFreeTest, NullDoesNothing) {
  int reports = ReportedErrors::count();
  Memory::free(root_, nullptr);
  EXPECT_EQ(ReportedErrors::count(), reports);
}

// Takes the heap's used total and the head of the matching bin after the first free; the second
// free must leave both alone. Bins are indexed by granule count: 100 + 20 bytes round up to 4
// granules. The report must not turn into a system stop.
TEST_F(CentralFreeTest, DoubleFreeIsReportedAndChangesNothing) {
  void* keep = Memory::_operatorNew(100);
  void* p = Memory::_operatorNew(100);
  Memory::free(root_, p);
  VeloraHeap* heap = root_->rootHeap;
  uint64_t used = heap->used;
  Bucket* bin = heap->bins[_granulesFor(100)];
  Memory::free(root_, p);
  ReportedError e = ReportedErrors::recent(0);
  EXPECT_EQ(e.code, 0x10080000);
  EXPECT_EQ(std::string(e.message), formatted("Memory allready freed (%p)", p));
  EXPECT_EQ(heap->used, used);
  EXPECT_EQ(heap->bins[_granulesFor(100)], bin);
  EXPECT_EQ(ReportedErrors::stopCount(), 0);
  Memory::free(root_, keep);
}

TEST_F(CentralFreeTest, AreaRecordsAreNotFreeable) {
  for (uint32_t kind : {uint32_t(kBucketLocked), uint32_t(kBucketMapped)}) {
    SCOPED_TRACE(kind);
    // An area record's user part, as a caller that confuses it with a block
    // would pass it: the header in front says locked or mapped.
    alignas(8) unsigned char storage[64] = {};
    auto* h = reinterpret_cast<Bucket*>(storage);
    // The in-use bit stays clear and the count is 4 granules. The word is compared again after the
    // call, because a refused free may not alter the header.
    h->sizeWord = kind << Bucket::kKindShift | 4;
    Memory::free(root_, h->user());
    ReportedError e = ReportedErrors::recent(0);
    EXPECT_EQ(e.code, 0x10080000);
    EXPECT_EQ(std::string(e.message), formatted("Memory non Freeable memory (%p)", h->user()));
    EXPECT_EQ(+h->sizeWord, kind << Bucket::kKindShift | 4);
  }
}

// ---- region source and area registry ---------------------------------------------

class RegionSourceTest : public MemoryFixture {};

// The allocation hook is a plain function pointer without a context argument, so the routine finds
// the test's vector through this global. It points at a local of the test and must be set before
// the hook is installed.
std::vector<uint64_t>* requestedSizes = nullptr;
void* refusingRoutine(int32_t, uint64_t size, uint32_t, bool) {
  requestedSizes->push_back(size);
  return nullptr;
}

// With every attempt refused, 8192 is tried, then 4096, and then the search ends with a report.
// The routine sees block sizes, header included: 8192 becomes 257 granules or 8224 bytes, and 4096
// becomes 129 granules or 4128 bytes.
TEST_F(RegionSourceTest, SmallerSizesAreTriedIn4KStepsThenItGivesUp) {
  std::vector<uint64_t> sizes;
  requestedSizes = &sizes;
  SysAllocRoutine saved = _sysAllocRoutine;
  _sysAllocRoutine = &refusingRoutine;
  uint64_t size = 8192;
  void* p = allocateBiggestBlock(0, size);
  // The hook is global, so the saved routine goes back before anything else can ask for a region.
  _sysAllocRoutine = saved;
  EXPECT_EQ(p, nullptr);
  EXPECT_EQ(sizes, (std::vector<uint64_t>{_blockBytesFor(8192), _blockBytesFor(4096)}));
  ReportedError e = ReportedErrors::recent(0);
  EXPECT_EQ(e.code, 0x10080000);
  EXPECT_STREQ(e.message, "allocateBiggestBlock; failed to allocate block");
}

// A region may be requested only with interrupts enabled and from the Windows, dispatch or task
// level. The task level appears both ways to show that disabled interrupts alone are enough to
// stop the system.
TEST_F(RegionSourceTest, AboveDispatchLevelTheSystemStops) {
  struct Case {
    uint8_t level;
    bool interrupts;
    bool allowed;
  };
  const Case cases[] = {
      {kLevelWindows, true, true},      {kLevelDispatch, true, true},   {kLevelTask, true, true},
      {kLevelWindows, false, false},    {kLevelTask, false, false},     {kLevelAboveDispatch, true, false},
      {kLevelDispatcher, true, false},  {kLevelIpi, true, false},
  };
  // A task's system pages are made by its process's action thread.
  Process process;
  for (const Case& c : cases) {
    // Packs both inputs into one number for the failure message: task level 5 with interrupts
    // enabled shows as 51, without them as 50.
    SCOPED_TRACE(int(c.level) * 10 + c.interrupts);
    ReportedErrors::clear();
    uint64_t size = 4096;
    void* p = nullptr;
    bool stopped = false;
    onDedicated(c.level, &process, [&] {
      // Set explicitly for each case, since the same processor runs them one after another and
      // would otherwise keep the previous setting.
      if (c.interrupts) {
        machine::enableInterrupts();
      } else {
        machine::disableInterrupts();
      }
      // Caught inside the work, so that onDedicated still goes on to clear the per-CPU slot, which
      // points at a context on its own stack.
      try {
        p = allocateBiggestBlock(0, size);
      } catch (const BugCheckStop& stop) {
        stopped = true;
        EXPECT_EQ(stop.code, 0u);
      }
    });
    EXPECT_EQ(stopped, !c.allowed);
    if (c.allowed) {
      ASSERT_NE(p, nullptr);
      // The region source does not return the pointer that the central free expects; taking off
      // kBucketSkew gives the user pointer of the region's header.
      Memory::free(root_, static_cast<char*>(p) - kBucketSkew);
    } else {
      // The stop's own report follows the one that explains it.
      EXPECT_STREQ(ReportedErrors::recent(1).message, "allocateBiggestBlock; cannot allocate above DPC level");
    }
  }
}

// Uses no fixture because the static table is in use only while no memory root exists. In a full
// run other tests boot and tear down a root first, so this also needs teardown to bring static
// mode back to 1.
TEST(StaticAreaTable, The101stRegistrationIsNotRecorded) {
  ASSERT_EQ(_staticMode, 1) << "before any bootstrap";
  Bucket headers[101] = {};
  for (Bucket& h : headers) Memory::_addArea(&h, false);
  for (int i = 0; i < kStaticAreas; ++i) EXPECT_EQ(_staticAreas[i], &headers[i]);
  // The last header was never recorded, so removing it must find nothing and leave the other slots
  // correct.
  for (Bucket& h : headers) Memory::_removeArea(&h);
  for (Bucket* slot : _staticAreas) EXPECT_EQ(slot, nullptr);
}

// The root's block is allocated before the root object is constructed, and so before the area list
// takes over. Its record must nevertheless end up in the list.
TEST_F(RegionSourceTest, TheRootsOwnStorageIsRegisteredAfterTheBootstrap) {
  EXPECT_EQ(_staticMode, 0);
  EXPECT_TRUE(areaListHolds(Bucket::of(root_)));
  for (Bucket* slot : _staticAreas) EXPECT_EQ(slot, nullptr) << "the static table was emptied";
}

// Two records share one address and differ in length. Length zero matches on kind and address
// alone and takes the earlier one, while a non-zero length selects the record of that size.
TEST_F(RegionSourceTest, ReleaseAreaWithLengthZeroTakesTheFirstRecordOfThatAddress) {
  char target[64];
  Memory::addArea(kBucketLocked, target, 8192);
  Memory::addArea(kBucketLocked, target, 4096);
  int before = areaCount();
  Memory::releaseArea(kBucketMapped, target, 0);
  EXPECT_EQ(areaCount(), before) << "another kind is not touched";
  Memory::releaseArea(kBucketLocked, target, 0);
  ASSERT_EQ(areaCount(), before - 1);
  bool remaining4K = false;
  for (Bucket* b : *_areaList) {
    // An area record counts the range itself, without a header: 4096 / 32 = 128 granules, where a
    // heap block for 4096 bytes would have 129.
    if (b->link == reinterpret_cast<uint64_t>(target)) remaining4K = b->granules() == 4096 / 32;
  }
  EXPECT_TRUE(remaining4K) << "the 8 KB record, registered first, went";
  Memory::releaseArea(kBucketLocked, target, 4096);
  EXPECT_EQ(areaCount(), before - 2);
}

// ---- Windows-backed allocators ---------------------------------------------------------

class SystemMemoryTest : public MemoryFixture {};

// Runs both allocators through the same checks of header, registration and release. The sizes
// include the page edge: 4076 bytes and the header fill 4096 exactly, and 4077 spills into another
// granule.
TEST_F(SystemMemoryTest, SystemAndContiguousBlocksCarryTheirHeaderAndArea) {
  struct Case {
    const char* name;
    void* (*alloc)(uint64_t);
    uint32_t kind;
  };
  const Case cases[] = {
      {"system pages", [](uint64_t n) { return Memory::_allocSys(0, n, kTagSystem, true); }, kBucketSystem},
      {"contiguous", [](uint64_t n) { return Memory::allocContiguous(n, 0xFFFFFFFF); }, kBucketContiguous},
  };
  for (const Case& c : cases) {
    for (uint64_t size : {uint64_t(1), uint64_t(4076), uint64_t(4077), uint64_t(100000)}) {
      SCOPED_TRACE(std::string(c.name) + " " + std::to_string(size));
      auto* p = static_cast<uint8_t*>(c.alloc(size));
      ASSERT_NE(p, nullptr);
      // The user pointer, not the header, is aligned to 32 bytes; the 20-byte header therefore
      // starts 12 bytes past such a boundary.
      EXPECT_EQ(reinterpret_cast<uintptr_t>(p) % 32, 0u);
      Bucket* h = Bucket::of(p);
      EXPECT_EQ(h->kind(), c.kind);
      EXPECT_EQ(h->granules(), _granulesFor(size));
      EXPECT_EQ(static_cast<Heap*>(h->owner), nullptr);
      EXPECT_TRUE(areaListHolds(h));
      std::memset(p, 0xA5, size);  // the whole request is usable
      if (c.kind == kBucketContiguous) {
        PHYSICAL_ADDRESS first = MmGetPhysicalAddress(p);
        // Compares the physical addresses of the first and last byte. For 100000 bytes they lie
        // many pages apart, so scattered pages would normally show as a wrong distance.
        EXPECT_EQ(MmGetPhysicalAddress(p + size - 1).QuadPart, first.QuadPart + LONGLONG(size) - 1);
        EXPECT_LE(uint64_t(first.QuadPart), 0xFFFFFFFFu);
      }
      Memory::free(root_, p);
      EXPECT_FALSE(areaListHolds(h));
    }
  }
}

// The action counter shows where the work was done: one action after the allocation and a second
// after the free, since a task hands both to its process's action thread. The thread belongs to
// process, which must therefore outlive both calls.
TEST_F(SystemMemoryTest, SystemPagesFromARealTimeTaskAreMadeOnTheActionThread) {
  Process process;
  void* p = nullptr;
  onDedicated(kLevelTask, &process, [&] { p = Memory::_allocSys(0, 5000, kTagSystem, true); });
  ASSERT_NE(p, nullptr);
  EXPECT_EQ(process.apcThread->actionsRun(), 1u);
  EXPECT_EQ(Bucket::of(p)->kind(), uint32_t(kBucketSystem));
  EXPECT_TRUE(areaListHolds(Bucket::of(p)));
  onDedicated(kLevelTask, &process, [&] { Memory::free(root_, p); });
  EXPECT_EQ(process.apcThread->actionsRun(), 2u);
  EXPECT_FALSE(areaListHolds(Bucket::of(p)));
}

// The physical address starts 0x10 bytes into a page, and the returned pointer must keep that
// offset although mappings are made in whole pages.
TEST_F(SystemMemoryTest, MappedPhysicalMemoryKeepsThePageOffset) {
  uint64_t physical = machine_->memory().allocate(8192).value();
  void* mapping = Memory::mapPhysical(physical + 0x10, 0x100);
  ASSERT_NE(mapping, nullptr);
  EXPECT_EQ(reinterpret_cast<uintptr_t>(mapping) & 0xFFF, 0x10u);
  // Releasing the area drops the record and leaves the mapping in place, so the unmapping is a
  // separate step. The physical pages go last, once nothing maps them.
  Memory::releaseArea(kBucketMapped, mapping, 0x100);
  MmUnmapIoSpace(mapping, 0x100);
  machine_->memory().free(physical, 8192);
}

TEST_F(SystemMemoryTest, LockedMemoryIsRegisteredAndAFailedLockIsReported) {
  void* buffer = ExAllocatePoolWithTag(NonPagedPool, 6000, kTagSystem);
  MDL* mdl = IoAllocateMdl(buffer, 6000, FALSE, FALSE, nullptr);
  void* system = nullptr;
  EXPECT_EQ(Memory::lockMemory(&system, mdl, false), 0);
  ASSERT_NE(system, nullptr);
  bool found = false;
  for (Bucket* b : *_areaList) found |= b->kind() == kBucketLocked && b->link == reinterpret_cast<uint64_t>(system);
  EXPECT_TRUE(found);
  // Undoes the set-up in reverse: the record, the system mapping, the page lock, the MDL and
  // finally the buffer. The fixture's footprint check would notice a mapping or pool block left
  // over.
  Memory::releaseArea(kBucketLocked, system, 0);
  MmUnmapLockedPages(system, mdl);
  MmUnlockPages(mdl);
  IoFreeMdl(mdl);
  ExFreePool(buffer);

  // This address is backed by no memory, so the lock fails. There is then nothing to unmap or
  // unlock, and only the MDL is freed.
  MDL* bad = IoAllocateMdl(reinterpret_cast<void*>(0x1000), 4096, FALSE, FALSE, nullptr);
  EXPECT_EQ(Memory::lockMemory(&system, bad, true), 0x100C3000);
  EXPECT_STREQ(ReportedErrors::recent(0).message, "Failed to lock memory.");
  IoFreeMdl(bad);
}

// A DMA adapter of the test's own: common buffers from contiguous memory, an
// operations table whose size the test chooses, and a switch that reports a
// logical address off by one page.
struct TestAdapter {
  // Must stay the first member: the callbacks receive a DMA_ADAPTER pointer and of() casts it
  // straight back to the TestAdapter. The assertion below the structure guards this.
  DMA_ADAPTER adapter{};
  DMA_OPERATIONS ops{};
  bool misreport = false;
  int allocations = 0;
  int frees = 0;

  static TestAdapter* of(DMA_ADAPTER* a) { return reinterpret_cast<TestAdapter*>(a); }
  static PVOID allocate(DMA_ADAPTER* a, ULONG length, PHYSICAL_ADDRESS* logical, BOOLEAN) {
    PHYSICAL_ADDRESS highest{};
    // All bits set, meaning no upper limit on the physical address.
    highest.QuadPart = -1;
    void* p = MmAllocateContiguousMemory(length, highest);
    if (p == nullptr) return nullptr;
    *logical = MmGetPhysicalAddress(p);
    // The buffer is real but the logical address is one page too high, so the caller has to notice
    // the mismatch and give the buffer back.
    if (of(a)->misreport) logical->QuadPart += 4096;
    ++of(a)->allocations;
    return p;
  }
  static PVOID allocateEx(DMA_ADAPTER* a, PHYSICAL_ADDRESS*, ULONG length, PHYSICAL_ADDRESS* logical, BOOLEAN c,
                          ULONG) {
    // The maximum address and the last argument are dropped, so both entry points share one
    // allocation counter.
    return allocate(a, length, logical, c);
  }
  static void release(DMA_ADAPTER* a, ULONG, PHYSICAL_ADDRESS, PVOID p, BOOLEAN) {
    MmFreeContiguousMemory(p);
    ++of(a)->frees;
  }

  // The operation pointers are filled in whatever opsSize says. Size alone tells a caller how far
  // the table reaches, which lets a test hide an operation by giving a smaller value.
  explicit TestAdapter(ULONG opsSize) {
    adapter.DmaOperations = &ops;
    ops.Size = opsSize;
    ops.AllocateCommonBuffer = &allocate;
    ops.FreeCommonBuffer = &release;
    ops.AllocateCommonBufferEx = &allocateEx;
  }
};
static_assert(offsetof(TestAdapter, adapter) == 0);

// A freed device buffer stays with its adapter for the next request of the same size. Four
// requests therefore cost three Windows allocations: a, b and the 5000-byte one, while the fourth
// gets a again.
TEST_F(SystemMemoryTest, DeviceBuffersAreCachedPerAdapterAndSize) {
  TestAdapter windowsAdapter(sizeof(DMA_OPERATIONS));
  DmaAdapter adapter;
  adapter.windowsAdapter = &windowsAdapter.adapter;
  void* a = Memory::allocDevice(root_, &adapter, 1000);
  void* b = Memory::allocDevice(root_, &adapter, 1000);
  ASSERT_NE(a, nullptr);
  ASSERT_NE(b, nullptr);
  EXPECT_NE(a, b) << "two requests without a free get two buffers";
  // Kind 5 with the in-use bit set and the last bit clear. For 1000 bytes the count is 32
  // granules, so the word is 0xB0000020.
  EXPECT_EQ(+Bucket::of(a)->sizeWord, 0xB0000000u | _granulesFor(1000));
  EXPECT_EQ(+Bucket::of(a)->link, reinterpret_cast<uint64_t>(&adapter));
  Memory::free(root_, a);
  EXPECT_FALSE(Bucket::of(a)->inUse());
  EXPECT_TRUE(logged("Memory: DeviceAlloc; free bucket: pDmaAdapter="));
  void* other = Memory::allocDevice(root_, &adapter, 5000);
  EXPECT_NE(other, a) << "another size never reuses the cached buffer";
  void* again = Memory::allocDevice(root_, &adapter, 1000);
  EXPECT_EQ(again, a) << "same adapter and size: the cached buffer";
  EXPECT_TRUE(logged("Memory: DeviceAlloc; found bucket: pDmaAdapter="));
  EXPECT_EQ(windowsAdapter.allocations, 3);
  // The teardown returns the cached buffers to their adapter.
  Memory::free(root_, again);
  Memory::free(root_, b);
  Memory::free(root_, other);
  // The teardown runs here and not in the fixture because the cached buffers go back through
  // windowsAdapter, a local of this test. The log goes first, as its sink lives in driver memory,
  // and the null root_ makes the fixture skip its own teardown.
  _dropLog();
  _teardownMemory(root_);
  root_ = nullptr;
  EXPECT_EQ(windowsAdapter.frees, 3);
  EXPECT_EQ(MemoryFootprint::now(), before_);
}

// Fails once before a buffer exists and once after. A table size of 0x10 ends just before
// AllocateCommonBuffer on 64-bit Windows, so nothing is allocated; in the misreport case the
// buffer must be freed again, which keeps the two counters equal.
TEST_F(SystemMemoryTest, DeviceAllocationFailuresLeaveNothingBehind) {
  struct Case {
    const char* name;
    ULONG opsSize;
    bool misreport;
    const char* report;
  };
  const Case cases[] = {
      {"no common-buffer operation", 0x10, false, "AllocateCommonBuffer not available"},
      {"buffer not where the adapter says", sizeof(DMA_OPERATIONS), true, "DMA memory not contiguous"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TestAdapter windowsAdapter(c.opsSize);
    windowsAdapter.misreport = c.misreport;
    DmaAdapter adapter;
    adapter.windowsAdapter = &windowsAdapter.adapter;
    int areas = areaCount();
    EXPECT_EQ(Memory::allocDevice(root_, &adapter, 3000), nullptr);
    EXPECT_STREQ(ReportedErrors::recent(0).message, c.report);
    EXPECT_EQ(areaCount(), areas);
    EXPECT_EQ(windowsAdapter.allocations, windowsAdapter.frees);
  }
  // An adapter that was never given a Windows adapter must also yield null.
  DmaAdapter none;
  EXPECT_EQ(Memory::allocDevice(root_, &none, 3000), nullptr);
}

// Covers the allocators that raise an exception where others return null. Their ordinary results
// go back through ExFreePool, not through the central free.
TEST_F(SystemMemoryTest, PoolAllocatorsRaiseWhenWindowsHasNoMemory) {
  void* p = Memory::allocPool(100);
  ASSERT_NE(p, nullptr);
  ExFreePool(p);
  auto* requirements = static_cast<uint8_t*>(Memory::_allocResourceRequirements());
  for (int i = 0; i < 72; ++i) EXPECT_EQ(requirements[i], 0);
  ExFreePool(requirements);
  // A request of 1 << 40 bytes, one terabyte, cannot be met by the simulated machine. SehGuard
  // turns the raised exception into a status that can be compared.
  NTSTATUS raised = SehGuard([] { Memory::allocPoolWithTag(size_t(1) << 40, NonPagedPool, kTagSystem); });
  EXPECT_EQ(raised, 0x101A0000);
  EXPECT_STREQ(ReportedErrors::recent(0).message, "Exception occurred: Could not allocate pool memory.");
  EXPECT_EQ(ReportedErrors::recent(0).line, 91);
  raised = SehGuard([] { Memory::_allocSysPool(uint64_t(1) << 40); });
  EXPECT_EQ(raised, 0x101A0000);
  EXPECT_STREQ(ReportedErrors::recent(0).message, "Exception occurred: Could not allocate system memory.");
  EXPECT_EQ(ReportedErrors::recent(0).line, 57);
}

// ---- activation, NUMA and teardown -------------------------------------------------

class ActivationTest : public MemoryFixture {
 protected:
  // Four processors on two nodes: i / 2 puts processors 0 and 1 on node 0, and 2 and 3 on node 1.
  // Node 0 owns the lower 256 MB and node 1 the upper 256 MB, so a physical address tells which
  // node it came from.
  machine::MachineConfig machineConfig() override {
    machine::MachineConfig config = machine::MachineConfig::standard(4, 0);
    config.memorySize = 512ull << 20;
    for (int i = 0; i < 4; ++i) config.cpus[i].numaNode = i / 2;
    config.numaNodes = {{0, 0, 256ull << 20}, {1, 256ull << 20, 256ull << 20}};
    return config;
  }
};

TEST_F(ActivationTest, BucketSizeComesFromTheMachinesPageCount) {
  // 512 MB in 4 KB pages makes 0x20000 pages, the last count that still gets 8 MB buckets.
  EXPECT_EQ(_physicalPageCount(), (512ull << 20) / 4096);
  EXPECT_EQ(Memory::_bucketSize, 0x800000u);
  EXPECT_EQ(root_->rootHeap->minimumRegionSize, Memory::_bucketSize);
}

// Looks up every system and contiguous area in the pager after activation. The repeated activation
// must keep the same pager object and change counter, which shows that nothing was mapped twice.
TEST_F(ActivationTest, ActivationMapsEveryAreaAndASecondOneChangesNothing) {
  EXPECT_EQ(_currentPager->mode(), 0u);
  ASSERT_EQ(root_->doActivation(true), 0);
  auto* pager = dynamic_cast<Amd64Pager*>(_currentPager);
  ASSERT_NE(pager, nullptr);
  for (Bucket* b : *_areaList) {
    if (b->kind() == kBucketSystem || b->kind() == kBucketContiguous) {
      EXPECT_GT(pager->mappingCount(b), 0) << "area " << b;
    }
  }
  EXPECT_GT(pager->mappingCount(_systemStatus), 0) << "the machine-wide status record";
  int32_t changes = pager->changeCounter;
  EXPECT_EQ(root_->doActivation(true), 0);
  EXPECT_EQ(_currentPager, pager);
  EXPECT_EQ(pager->changeCounter, changes);

  // Areas registered while paging is on enter the pager at once.
  void* p = Memory::_allocSys(0, 3000, kTagSystem, true);
  EXPECT_GT(pager->mappingCount(Bucket::of(p)), 0);
  Memory::free(root_, p);

  EXPECT_EQ(root_->doActivation(false), 0);
  EXPECT_EQ(_currentPager->mode(), 0u);
}

TEST_F(ActivationTest, PagingTwiceAndFiveLevelPagingAreRefused) {
  ASSERT_EQ(root_->doActivation(true), 0);
  // Calls the paging step directly, because a second doActivation returns 0 without reaching this
  // error.
  EXPECT_EQ(Memory::_enablePaging(), int32_t(0x1008B00E));
  EXPECT_STREQ(ReportedErrors::recent(0).message, "Paging already enabled");
  EXPECT_EQ(ReportedErrors::recent(0).line, 754);
  ASSERT_EQ(root_->doActivation(false), 0);

  machine::Cpu* cpu = machine::currentCpu();
  uint64_t cr4 = cpu->cr4();
  // Bit 12 of CR4 selects five-level paging. A processor profile without it rejects the write, and
  // the test is skipped with CR4 unchanged.
  if (!cpu->setCr4(cr4 | (1u << 12))) GTEST_SKIP() << "the processor profile has no 5-level paging";
  EXPECT_EQ(root_->doActivation(true), int32_t(0x1008B057));
  EXPECT_EQ(root_->activated, 0);
  // The cause is reported first and the failed activation after it, so the older entry, recent(1),
  // holds the reason.
  EXPECT_STREQ(ReportedErrors::recent(1).message, "LA57 not supported");
  EXPECT_STREQ(ReportedErrors::recent(0).message, "Failed to enable paging");
  EXPECT_EQ(ReportedErrors::recent(0).line, 204);
  cpu->setCr4(cr4);
}

// The processor inventory must exist before activation, because that is where the node of the
// calling processor is found. Until activation the root heap serves every request; afterwards it
// stays in use as the heap of node 0, and node 1 gets a second one.
TEST_F(ActivationTest, AllocationsOnNode1ComeFromNodeHeap1) {
  activateCpus();
  void* before = Memory::_operatorNew(100);
  EXPECT_EQ(static_cast<Heap*>(Bucket::of(before)->owner), root_->rootHeap) << "before NUMA set-up: the root heap";
  ASSERT_EQ(root_->doActivation(true), 0);
  ASSERT_TRUE(root_->numaHeapsActive);
  ASSERT_EQ(root_->nodeHeaps->count, 2);
  EXPECT_EQ(root_->nodeHeaps->data[0], root_->rootHeap);
  EXPECT_TRUE(logged("NUMA active: nodeCount=2"));

  void* onNode0 = Memory::_operatorNew(100);
  EXPECT_EQ(static_cast<Heap*>(Bucket::of(onNode0)->owner), root_->nodeHeaps->data[0]);
  machine::attachCurrentThread(2);  // a processor of node 1
  void* onNode1 = Memory::_operatorNew(100);
  VeloraHeap* heap1 = root_->nodeHeaps->data[1];
  EXPECT_EQ(static_cast<Heap*>(Bucket::of(onNode1)->owner), heap1);
  EXPECT_EQ(heap1->node, 1);
  PHYSICAL_ADDRESS physical = MmGetPhysicalAddress(onNode1);
  EXPECT_GE(uint64_t(physical.QuadPart), 256ull << 20) << "node 1's memory";
  // Each block goes back to the heap named in its header. The thread returns to processor 0 before
  // the blocks of the root heap are freed.
  Memory::free(root_, onNode1);
  machine::attachCurrentThread(0);
  Memory::free(root_, onNode0);
  Memory::free(root_, before);
}

TEST_F(ActivationTest, DisableNumaKeepsEverythingOnTheRootHeap) {
  activateCpus();
  // Has to be set before activation, which is when the value takes effect.
  windows_->registry().setDword(u"\\Registry\\Machine\\SOFTWARE\\Velora\\Drivers\\OrvaneDrv", u"DisableNuma", 1);
  ASSERT_EQ(root_->doActivation(true), 0);
  EXPECT_FALSE(root_->numaHeapsActive);
  EXPECT_TRUE(logged("Memory::doActivation; DisableNuma"));
  // Processor 2 belongs to node 1, so with NUMA in use this block would come from the other heap.
  machine::attachCurrentThread(2);
  void* p = Memory::_operatorNew(100);
  EXPECT_EQ(static_cast<Heap*>(Bucket::of(p)->owner), root_->rootHeap);
  Memory::free(root_, p);
  machine::attachCurrentThread(0);
}

class SingleNodeTest : public MemoryFixture {};

// Runs on the fixture's default machine. With one node, no node heap array is created and the log
// stays silent about NUMA.
TEST_F(SingleNodeTest, NumaSetUpDoesNothingOnOneNode) {
  activateCpus();
  ASSERT_EQ(root_->doActivation(true), 0);
  EXPECT_FALSE(root_->numaHeapsActive);
  EXPECT_EQ(root_->nodeHeaps, nullptr);
  EXPECT_FALSE(logged("NUMA"));
}

// The whole life of driver memory on a two-node machine, with the footprint
// on the simulated Windows checked at the end (the fixture) and the host
// heap checked by LeakSanitizer in the sanitizer build.
TEST_F(ActivationTest, BootActivateAllocateTeardownLeavesNothingBehind) {
  activateCpus();
  ASSERT_EQ(root_->doActivation(true), 0);
  machine::attachCurrentThread(3);
  std::vector<void*> blocks;
  // The sizes run from 16 bytes in steps of 37 and wrap at 9000: 16, 53, 90 and so on up to 9007,
  // then 44 again at i = 244. This spreads the blocks over many bins.
  for (int i = 0; i < 2000; ++i) blocks.push_back(Memory::_operatorNew(size_t(16 + (i * 37) % 9000)));
  void* large = Memory::_operatorNew(40ull << 20);  // bigger than a region
  // Frees every second block, which leaves holes between blocks still in use when teardown begins.
  for (size_t i = 0; i < blocks.size(); i += 2) Memory::free(root_, blocks[i]);
  void* contiguous = Memory::allocContiguous(20000, 0xFFFFFFFF);
  ASSERT_NE(contiguous, nullptr);
  machine::attachCurrentThread(0);
  (void)large;
  // The hardware goes before memory is deactivated, as at driver unload.
  _dropCpus();
  // Blocks still in use at the end go with their regions.
  EXPECT_EQ(root_->doActivation(false), 0);
  // The log sink was allocated from driver memory, so it has to be deleted while the root still
  // exists.
  _dropLog();
  _teardownMemory(root_);
  root_ = nullptr;
  EXPECT_EQ(MemoryFootprint::now(), before_);
  for (Bucket* slot : _staticAreas) EXPECT_EQ(slot, nullptr);
}

// Registers 300 separate system blocks, far more than the 100 slots of the static table, so
// teardown cannot count on that table to carry them all.
TEST_F(ActivationTest, ManyAreasAtTeardownAreAllReturned) {
  std::vector<void*> blocks;
  for (int i = 0; i < 300; ++i) blocks.push_back(Memory::_allocSys(0, 100, kTagSystem, true));
  _dropLog();
  _teardownMemory(root_);
  root_ = nullptr;
  EXPECT_EQ(MemoryFootprint::now(), before_);
}

// Records of mapped and locked ranges are heap blocks: one whose owner never
// released it goes before the heaps do, not read from their freed regions.
TEST_F(ActivationTest, AreaRecordsLeftAtTeardownGoBeforeTheHeaps) {
  uint64_t physical = machine_->memory().allocate(8192).value();
  void* mapping = Memory::mapPhysical(physical + 0x10, 0x100);
  ASSERT_NE(mapping, nullptr);
  static char locked[4096];
  // Adds a record without locking anything; the record itself is what teardown has to remove.
  Memory::addArea(kBucketLocked, locked, sizeof locked);
  _dropLog();
  // Clears earlier reports, so that the count checked below belongs to the teardown alone.
  ReportedErrors::clear();
  _teardownMemory(root_);
  root_ = nullptr;
  EXPECT_EQ(ReportedErrors::count(), 0) << ReportedErrors::recent(0).message;
  for (Bucket* slot : _staticAreas) EXPECT_EQ(slot, nullptr);
  // Teardown removed the record but not the mapping. The mapping and the physical pages were both
  // made after before_ was taken, so they must go before the footprints are compared.
  MmUnmapIoSpace(mapping, 0x100);
  machine_->memory().free(physical, 8192);
  EXPECT_EQ(MemoryFootprint::now(), before_);
}

}  // namespace
}  // namespace QXC
