// Pool, MDLs, mappings into applications, the physical-memory section,
// contiguous and DMA memory, user-memory copies.
#include "nt/bugcheck.h"
#include "nt/machine_link.h"
#include "nt/mm.h"
#include "nt/object.h"
#include "nt/process.h"
#include "nt/seh.h"
#include "nt/system.h"

#include "machine/machine.h"

#include <gtest/gtest.h>

#include <cstring>
#include <functional>
#include <sys/mman.h>

namespace {

constexpr ULONG testTag = 0x74736554;  // "Test"

// Each test gets its own machine, Windows instance and application process. The counters saved in
// SetUp are the baseline that expectNothingAllocated compares against, so a test that calls it
// must first give back what it took.
class Memory : public ::testing::Test {
 protected:
  // The process is created before the counters are read, so whatever it occupies itself belongs to
  // the baseline and is not reported as a leak.
  void SetUp() override {
    app_ = windows_.processes().createProcess("app.exe", nt::Token{false, false}, false);
    freeBefore_ = machine_.memory().freeBytes();
    poolBefore_ = windows_.memory().usage().poolBlocks;
  }
  // Exit ends the process, and the dereference then drops the reference that createProcess handed
  // out. A test may already have ended app_ itself, so exitProcess runs twice on the same process
  // there.
  void TearDown() override {
    windows_.processes().exitProcess(app_, STATUS_SUCCESS);
    windows_.objects().dereference(app_);
  }
  // Pool blocks and free machine memory are compared with the baseline, while the other counters
  // must be back at zero. The usage description is printed when the pool count differs.
  void expectNothingAllocated() {
    nt::MemoryUsage usage = windows_.memory().usage();
    EXPECT_EQ(usage.poolBlocks, poolBefore_) << windows_.memory().describeUsage();
    EXPECT_EQ(usage.contiguousBlocks, 0u);
    EXPECT_EQ(usage.mdlPageSets, 0u);
    EXPECT_EQ(usage.systemMappings, 0u);
    EXPECT_EQ(usage.userViews, 0u);
    EXPECT_EQ(usage.dmaAdapters, 0u);
    EXPECT_EQ(machine_.memory().freeBytes(), freeBefore_);
  }
  // QuadPart is signed, so address(-1) sets all 64 bits. The tests pass that as the highest
  // acceptable address to mean no upper limit.
  static PHYSICAL_ADDRESS address(int64_t value) {
    PHYSICAL_ADDRESS a;
    a.QuadPart = value;
    return a;
  }

  // Members are constructed in this order and destroyed in reverse, so the machine exists before
  // windows_ and outlives it.
  machine::Machine machine_{machine::MachineConfig::standard(2, 1)};
  nt::Windows windows_;
  EPROCESS* app_ = nullptr;
  uint64_t freeBefore_ = 0;
  size_t poolBefore_ = 0;
};

TEST_F(Memory, MdlMappedIntoAnApplicationShowsTheKernelsWritesAtAnotherAddress) {
  // The full-allocation flag makes the call fail instead of returning an MDL with fewer pages. The
  // code below touches all three pages, so a partial set would not do.
  MDL* mdl = MmAllocatePagesForMdlEx(address(0), address(-1), address(0), 3 * PAGE_SIZE, MmCached,
                                     MM_ALLOCATE_FULLY_REQUIRED);
  ASSERT_NE(mdl, nullptr);
  auto* kernel = static_cast<uint8_t*>(MmGetSystemAddressForMdlSafe(mdl, NormalPagePriority));
  ASSERT_NE(kernel, nullptr);
  uint8_t* user;
  {
    // A UserMode mapping lands in the current process, and this scope makes app_ current for the
    // call.
    nt::ProcessScope scope(app_);
    user = static_cast<uint8_t*>(MmMapLockedPagesSpecifyCache(mdl, UserMode, MmCached, nullptr, FALSE,
                                                               NormalPagePriority));
  }
  ASSERT_NE(user, nullptr);
  EXPECT_NE(user, kernel);
  // The byte pattern repeats every 256 bytes and so looks the same in each page. The physical
  // address checks further down are what tell one page from another.
  for (size_t i = 0; i < 3 * PAGE_SIZE; ++i) kernel[i] = static_cast<uint8_t>(i * 7 + 1);
  EXPECT_EQ(std::memcmp(user, kernel, 3 * PAGE_SIZE), 0);
  user[PAGE_SIZE + 5] = 0xA5;
  EXPECT_EQ(kernel[PAGE_SIZE + 5], 0xA5);
  // Offset 5000 is byte 904 of the second page, so the translation has to pick the right page and
  // also keep the offset within it.
  EXPECT_EQ(MmGetPhysicalAddress(user + 5000).QuadPart, MmGetPhysicalAddress(kernel + 5000).QuadPart);
  // The PFN array holds page numbers in mapping order, so entry 2 times PAGE_SIZE must be the
  // physical start of the third page.
  EXPECT_EQ(static_cast<ULONG_PTR>(MmGetPhysicalAddress(kernel + 2 * PAGE_SIZE).QuadPart),
            MmGetMdlPfnArray(mdl)[2] * PAGE_SIZE);
  EXPECT_EQ(app_->views.size(), 1u);
  {
    nt::ProcessScope scope(app_);
    // A user view has to be unmapped while its own process is current, hence the second scope.
    MmUnmapLockedPages(user, mdl);
  }
  EXPECT_TRUE(app_->views.empty());
  MmUnmapLockedPages(kernel, mdl);
  // This returns the pages but not the MDL structure, which is a separate pool allocation and
  // needs the ExFreePool after it. Both mappings are gone by now, so nothing still points at the
  // pages.
  MmFreePagesFromMdl(mdl);
  ExFreePool(mdl);
  expectNothingAllocated();
}

TEST_F(Memory, PoolBlockDescribedByAnMdlAndMappedIntoTheApplication) {
  auto* block = static_cast<uint8_t*>(ExAllocatePoolWithTag(NonPagedPool, 10000, testTag));
  ASSERT_NE(block, nullptr);
  // The MDL covers bytes 16 to 9015 of the 10000-byte block. Starting inside the block shows that
  // mappings keep the byte offset instead of snapping to a page start.
  MDL* mdl = IoAllocateMdl(block + 16, 9000, FALSE, FALSE, nullptr);
  ASSERT_NE(mdl, nullptr);
  // Nonpaged pool is already resident and mapped, so this only fills in the page numbers and
  // records the existing address. The system address is therefore block + 16 itself, with no new
  // mapping to undo later.
  MmBuildMdlForNonPagedPool(mdl);
  EXPECT_EQ(MmGetSystemAddressForMdlSafe(mdl, NormalPagePriority), block + 16);
  uint8_t* view;
  {
    nt::ProcessScope scope(app_);
    view = static_cast<uint8_t*>(MmMapLockedPagesSpecifyCache(mdl, UserMode, MmCached, nullptr, FALSE,
                                                               NormalPagePriority));
  }
  std::strcpy(reinterpret_cast<char*>(block + 16), "written by the kernel");
  EXPECT_STREQ(reinterpret_cast<char*>(view), "written by the kernel");
  // Process exit takes the view with it.
  windows_.processes().exitProcess(app_, STATUS_SUCCESS);
  EXPECT_TRUE(app_->views.empty());
  // The MDL describes the block, so it goes first. The view was never unmapped explicitly, and the
  // final check proves that process exit released it.
  IoFreeMdl(mdl);
  ExFreePoolWithTag(block, testTag);
  expectNothingAllocated();
}

TEST_F(Memory, PhysicalMemorySectionViewKeepsThePageOffset) {
  // The address lies 0x10 bytes into its page, so a mapping that lost the offset would show the
  // wrong bytes.
  const uint64_t physical = 0x01230010;
  auto* kernel = static_cast<uint8_t*>(MmGetVirtualForPhysical(address(physical)));
  ASSERT_NE(kernel, nullptr);
  // Fifteen bytes are the 14 characters and the terminator that the string comparison below relies
  // on.
  std::memcpy(kernel, "physical bytes", 15);
  HANDLE section;
  WCHAR name[] = u"\\Device\\PhysicalMemory";
  // Length counts bytes without the terminating NUL, MaximumLength counts them with it.
  UNICODE_STRING counted{sizeof(name) - 2, sizeof(name), name};
  OBJECT_ATTRIBUTES attributes;
  InitializeObjectAttributes(&attributes, &counted, OBJ_CASE_INSENSITIVE | OBJ_KERNEL_HANDLE, nullptr, nullptr);
  ASSERT_EQ(ZwOpenSection(&section, SECTION_ALL_ACCESS, &attributes), STATUS_SUCCESS);
  nt::ProcessScope scope(app_);
  PVOID base = nullptr;
  LARGE_INTEGER offset;
  offset.QuadPart = physical;
  // The view has to cover the 0x100 wanted bytes plus the 0x10 in front of them, so 0x110 bytes
  // are asked for.
  SIZE_T size = 0x100 + (physical & 0xFFF);
  ASSERT_EQ(ZwMapViewOfSection(section, NtCurrentProcess(), &base, 0, 0x100, &offset, &size, ViewShare, 0,
                               PAGE_READWRITE | PAGE_NOCACHE),
            STATUS_SUCCESS);
  EXPECT_EQ(offset.QuadPart % kAllocationGranularity, 0);
  // The call rounds offset down to the allocation granularity and writes it back. The wanted byte
  // therefore sits at base plus the difference, here 0x01230010 - 0x01230000 = 0x10.
  auto* app = static_cast<uint8_t*>(base) + (physical - static_cast<uint64_t>(offset.QuadPart));
  EXPECT_EQ(reinterpret_cast<uintptr_t>(app) & 0xFFF, 0x010u);
  EXPECT_STREQ(reinterpret_cast<char*>(app), "physical bytes");
  EXPECT_NE(app, kernel);
  // A mapped view does not depend on the section handle, so closing it here must leave the view in
  // place for the unmap that follows.
  ZwClose(section);
  // Any address inside the view names it.
  EXPECT_EQ(ZwUnmapViewOfSection(NtCurrentProcess(), app + 0x40), STATUS_SUCCESS);
  // The first unmap removed the whole view, so the same address no longer names one.
  EXPECT_EQ(ZwUnmapViewOfSection(NtCurrentProcess(), app), STATUS_NOT_MAPPED_VIEW);
  PVOID outside = nullptr;
  // The memory size is the first physical address past the end, so a view starting there has
  // nothing behind it and must be refused.
  offset.QuadPart = static_cast<LONGLONG>(machine_.memory().size());
  size = PAGE_SIZE;
  EXPECT_EQ(ZwOpenSection(&section, SECTION_ALL_ACCESS, &attributes), STATUS_SUCCESS);
  EXPECT_NE(ZwMapViewOfSection(section, NtCurrentProcess(), &outside, 0, 0, &offset, &size, ViewShare, 0,
                               PAGE_READWRITE),
            STATUS_SUCCESS);
  ZwClose(section);
}

TEST_F(Memory, ContiguousAndCommonBuffersRespectTheirAddressLimits) {
  struct Case {
    SIZE_T size;
    uint64_t highest;
    bool fits;
  };
  // Highest addresses are inclusive. Five pages plus one byte forces a sixth page, and the last
  // two rows must fail: one page below 0x1000, and 512 MB even with no limit at all.
  const Case cases[] = {
      {PAGE_SIZE, 0xFFFFFFFF, true},
      {5 * PAGE_SIZE + 1, 0x00FFFFFF, true},
      {64 * PAGE_SIZE, 0x01FFFFFF, true},
      {PAGE_SIZE, 0xFFF, false},
      {512ull << 20, UINT64_MAX, false},
  };
  for (const auto& c : cases) {
    auto* block = static_cast<uint8_t*>(MmAllocateContiguousMemory(c.size, address(static_cast<int64_t>(c.highest))));
    EXPECT_EQ(block != nullptr, c.fits) << c.size << " below " << c.highest;
    if (block == nullptr) continue;
    uint64_t first = static_cast<uint64_t>(MmGetPhysicalAddress(block).QuadPart);
    EXPECT_LE(first + c.size - 1, c.highest);
    // Checking each page start against the first one proves the block is physically contiguous.
    // For 5 * PAGE_SIZE + 1 bytes the loop visits six offsets, the last one in the page holding
    // the extra byte.
    for (SIZE_T offset = 0; offset < c.size; offset += PAGE_SIZE) {
      EXPECT_EQ(static_cast<uint64_t>(MmGetPhysicalAddress(block + offset).QuadPart), first + offset);
    }
    MmFreeContiguousMemory(block);
  }

  DEVICE_DESCRIPTION description{};
  description.Version = 2;
  description.Master = TRUE;
  description.Dma32BitAddresses = TRUE;
  description.MaximumLength = 0x10000;
  ULONG registers = 0;
  DMA_ADAPTER* adapter = IoGetDmaAdapter(nullptr, &description, &registers);
  ASSERT_NE(adapter, nullptr);
  EXPECT_GE(adapter->DmaOperations->Size, 0xA0u);
  PHYSICAL_ADDRESS logical{}, limit = address(0x00FFFFFF);
  PVOID buffer = adapter->DmaOperations->AllocateCommonBufferEx(adapter, &limit, 3 * PAGE_SIZE, &logical, TRUE, 0);
  ASSERT_NE(buffer, nullptr);
  // The limit applies to the last byte of the buffer, not to its start.
  EXPECT_LE(logical.QuadPart + 3 * PAGE_SIZE - 1, 0x00FFFFFF);
  EXPECT_EQ(logical.QuadPart, MmGetPhysicalAddress(buffer).QuadPart);
  // The buffer goes back through the adapter's own function table, so it has to be freed before
  // the adapter is released.
  adapter->DmaOperations->FreeCommonBuffer(adapter, 3 * PAGE_SIZE, logical, buffer, TRUE);
  adapter->DmaOperations->PutDmaAdapter(adapter);
  expectNothingAllocated();
}

TEST_F(Memory, PoolMisuseStopsTheSystem) {
  struct Case {
    const char* what;
    // Receives a live pool block and is expected to end in a thrown nt::BugCheck.
    std::function<void(void*)> misuse;
    ULONG_PTR firstParameter;
  };
  const Case cases[] = {
      {"wrong tag", [](void* block) { ExFreePoolWithTag(block, 0x656E6F4E); }, 0x0A},
      {"double free",
       [](void* block) {
         ExFreePoolWithTag(block, testTag);
         ExFreePoolWithTag(block, testTag);
       },
       7},
  };
  for (const auto& c : cases) {
    void* block = ExAllocatePoolWithTag(PagedPool, 100, testTag);
    ASSERT_NE(block, nullptr);
    try {
      c.misuse(block);
      // Reached only if the misuse returned normally, which means the pool accepted it.
      ADD_FAILURE() << c.what << " went through";
    } catch (const nt::BugCheck& stop) {
      EXPECT_EQ(stop.code, BAD_POOL_CALLER) << c.what;
      EXPECT_EQ(stop.parameters[0], c.firstParameter) << c.what;
    }
    // The wrong-tag case leaves the block allocated, while the double free has already released
    // it. Asking first lets one cleanup serve both without causing another stop.
    if (windows_.memory().isPoolBlock(block)) ExFreePoolWithTag(block, testTag);
    // The stop state outlives the exception, so both parts of it are reset before the next case
    // uses the pool.
    nt::clearBugCheck();
    nt::resetMachineStop();
  }
  auto* zeroed = static_cast<uint8_t*>(ExAllocatePool2(POOL_FLAG_NON_PAGED, 300, testTag));
  ASSERT_NE(zeroed, nullptr);
  for (int i = 0; i < 300; ++i) ASSERT_EQ(zeroed[i], 0);
  // A count of exactly one for this tag also shows that neither misuse case left a block behind.
  EXPECT_EQ(windows_.memory().usage().poolBlocksByTag[testTag], 1u);
  ExFreePool(zeroed);
  expectNothingAllocated();
}

// Executable pool holds code that runs natively: zeroed host pages that allow
// execution, kept out of the pool's accounting, given back by either free.
TEST_F(Memory, ExecutablePoolRunsCodeAndStaysOutOfThePool) {
  const size_t blocks = windows_.memory().usage().poolBlocks;
  // The unary plus turns each lambda into a plain function pointer. Without it the two would have
  // different types and could not share one braced list.
  for (auto free : {+[](void* block) { ExFreePoolWithTag(block, testTag); }, +[](void* block) { ExFreePool(block); }}) {
    auto* code = static_cast<uint8_t*>(ExAllocatePool2(POOL_FLAG_NON_PAGED_EXECUTE, 5000, testTag));
    ASSERT_NE(code, nullptr);
    for (int i = 0; i < 5000; ++i) ASSERT_EQ(code[i], 0);
    // The immediate 7 is stored low byte first, and an int result is returned in eax. The code
    // uses no stack or absolute address, so it runs wherever it is copied.
    const uint8_t returnsSeven[] = {0xB8, 0x07, 0x00, 0x00, 0x00, 0xC3};  // mov eax, 7; ret
    // Offset 4096 lies one page into the 5000-byte block, so execution must be allowed beyond the
    // first page.
    std::memcpy(code + 4096, returnsSeven, sizeof returnsSeven);
    EXPECT_EQ(reinterpret_cast<int (*)()>(code + 4096)(), 7);
    EXPECT_EQ(windows_.memory().usage().poolBlocks, blocks);
    free(code);
  }
  EXPECT_EQ(ExAllocatePool2(POOL_FLAG_NON_PAGED_EXECUTE, 64, 0), nullptr) << "a tag is required";
  expectNothingAllocated();
}

TEST_F(Memory, UserMemoryIsReachedOnlyThroughCheckedCopies) {
  // PROT_NONE reserves a real address that faults on any access, which gives a bad pointer that
  // nothing else in the host process can occupy.
  void* guard = mmap(nullptr, PAGE_SIZE, PROT_NONE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
  ASSERT_NE(guard, MAP_FAILED);
  char good[32] = "user text";
  struct Case {
    const char* what;
    void* pointer;
    size_t length;
    NTSTATUS status;
  };
  // The wrapping range starts at 0x7FFFFFFEF000 and ends at 0x80000000F000, so its start looks
  // like a user address but its end does not. With length 0 the null pointer is not touched and
  // the copy succeeds.
  const Case cases[] = {
      {"readable buffer", good, sizeof(good), STATUS_SUCCESS},
      {"null page", reinterpret_cast<void*>(0x10), 8, STATUS_ACCESS_VIOLATION},
      {"unmapped page", guard, 8, STATUS_ACCESS_VIOLATION},
      {"kernel range", reinterpret_cast<void*>(0xFFFF800000001000ull), 8, STATUS_ACCESS_VIOLATION},
      {"wraps around", reinterpret_cast<void*>(0x7FFFFFFEF000ull), 0x20000, STATUS_ACCESS_VIOLATION},
      {"nothing to copy", nullptr, 0, STATUS_SUCCESS},
  };
  nt::ProcessScope scope(app_);
  for (const auto& c : cases) {
    char copy[32] = {};
    // Sized per case because the wrapping range is 0x20000 bytes long, and a check that failed to
    // stop it must not overrun a small local array.
    std::vector<char> big(c.length);
    EXPECT_EQ(nt::copyFromUser(big.data(), c.pointer, c.length), c.status) << c.what;
    // Writes back the bytes just read, so the readable buffer still holds its text for the check
    // after the loop.
    EXPECT_EQ(nt::copyToUser(c.pointer, big.data(), c.length), c.status) << c.what;
    (void)copy;
  }
  char in[10] = {};
  ASSERT_EQ(nt::copyFromUser(in, good, 10), STATUS_SUCCESS);
  EXPECT_STREQ(in, "user text");
  // The probes report failure by raising an exception, which SehGuard turns into a status that can
  // be compared.
  EXPECT_EQ(SehGuard([&] { ProbeForRead(good + 1, 4, 4); }), STATUS_DATATYPE_MISALIGNMENT);
  // Alignment 1 rules out a misalignment status, so the address alone decides the result.
  EXPECT_EQ(SehGuard([&] { ProbeForWrite(reinterpret_cast<void*>(0x20), 4, 1); }), STATUS_ACCESS_VIOLATION);
  EXPECT_EQ(SehGuard([&] { ProbeForRead(good, sizeof(good), 1); }), STATUS_SUCCESS);
  munmap(guard, PAGE_SIZE);
}

// One host process holds applications and kernel: a caller in user mode is
// refused every address the kernel owns, as Windows refuses the addresses
// above the user range; kernel-mode callers (the driver on its own behalf)
// keep reaching them.
TEST_F(Memory, UserModeCallersCannotNameWhatTheKernelOwns) {
  // A second process is needed to own a view that is valid user memory, but not for app_.
  EPROCESS* other = windows_.processes().createProcess("other.exe", nt::Token{false, false}, false);
  auto* pool = static_cast<uint8_t*>(ExAllocatePool2(POOL_FLAG_NON_PAGED, 64, testTag));
  auto* code = static_cast<uint8_t*>(ExAllocatePool2(POOL_FLAG_NON_PAGED_EXECUTE, 64, testTag));
  // Both user views are made from this MDL, so they alias the pool block: the same bytes are
  // allowed through one address and refused through another.
  MDL* mdl = IoAllocateMdl(pool, 64, FALSE, FALSE, nullptr);
  MmBuildMdlForNonPagedPool(mdl);
  MDL* pages = MmAllocatePagesForMdl(address(0), address(-1), address(0), PAGE_SIZE);
  ASSERT_NE(pages, nullptr);
  auto* system = static_cast<uint8_t*>(MmMapLockedPagesSpecifyCache(pages, KernelMode, MmCached, nullptr, 0, 0));
  uint8_t* ownView = nullptr;
  uint8_t* otherView = nullptr;
  {
    nt::ProcessScope scope(app_);
    ownView = static_cast<uint8_t*>(MmMapLockedPagesSpecifyCache(mdl, UserMode, MmCached, nullptr, 0, 0));
  }
  {
    nt::ProcessScope scope(other);
    otherView = static_cast<uint8_t*>(MmMapLockedPagesSpecifyCache(mdl, UserMode, MmCached, nullptr, 0, 0));
  }
  ASSERT_TRUE(pool && code && system && ownView && otherView);
  uint8_t app[16] = {};
  struct Case {
    const char* what;
    void* pointer;
    // Expected for a user-mode caller in both copy directions and for the probe.
    NTSTATUS fromUser;
  };
  // The range from pool - 1 has one byte before the block and 15 inside it, so a check of the
  // start address alone would let it through.
  const Case cases[] = {
      {"application memory", app, STATUS_SUCCESS},
      {"a view in the caller's own process", ownView, STATUS_SUCCESS},
      {"a pool block", pool, STATUS_ACCESS_VIOLATION},
      {"a range that runs into a pool block", pool - 1, STATUS_ACCESS_VIOLATION},
      {"native code pages", code, STATUS_ACCESS_VIOLATION},
      {"a system-space mapping", system, STATUS_ACCESS_VIOLATION},
      {"a view of another process", otherView, STATUS_ACCESS_VIOLATION},
  };
  std::memset(pool, 0x5A, 64);
  nt::ProcessScope scope(app_);
  for (const Case& c : cases) {
    uint8_t copy[16] = {};
    EXPECT_EQ(nt::copyFromUser(copy, c.pointer, sizeof copy), c.fromUser) << c.what;
    EXPECT_EQ(nt::copyToUser(c.pointer, copy, sizeof copy), c.fromUser) << c.what;
    EXPECT_EQ(SehGuard([&] { ProbeForRead(c.pointer, sizeof copy, 1); }), c.fromUser) << c.what;
    // Lasts until the end of the loop body, so the user-mode checks come before it and the next
    // case starts in user mode again.
    nt::KernelModeCall kernel;
    EXPECT_EQ(nt::copyFromUser(copy, c.pointer, sizeof copy), STATUS_SUCCESS) << c.what << " (kernel caller)";
  }
  // Past what a copy through the caller's own view may write, nothing changed.
  for (int i = 16; i < 64; ++i) ASSERT_EQ(pool[i], 0x5A) << i;
  {
    // The view belongs to other, so that process is made current. When this inner scope ends app_
    // is current again, as unmapping ownView requires.
    nt::ProcessScope in(other);
    MmUnmapLockedPages(otherView, mdl);
  }
  MmUnmapLockedPages(ownView, mdl);
  IoFreeMdl(mdl);
  MmUnmapLockedPages(system, pages);
  MmFreePagesFromMdl(pages);
  ExFreePool(pages);
  ExFreePoolWithTag(code, testTag);
  ExFreePoolWithTag(pool, testTag);
  windows_.processes().exitProcess(other, STATUS_SUCCESS);
  windows_.objects().dereference(other);
}

TEST_F(Memory, ApplicationMemoryFromTheKernelCanBeLockedAndHostMemoryCannot) {
  nt::ProcessScope scope(app_);
  PVOID base = nullptr;
  // One byte over three pages makes 12289 bytes, which the call rounds up to four pages and writes
  // back into size.
  SIZE_T size = 3 * PAGE_SIZE + 1;
  ASSERT_EQ(ZwAllocateVirtualMemory(NtCurrentProcess(), &base, 0, &size, MEM_COMMIT | MEM_RESERVE, PAGE_READWRITE),
            STATUS_SUCCESS);
  EXPECT_EQ(size, 4u * PAGE_SIZE);
  auto* bytes = static_cast<uint8_t*>(base);
  bytes[PAGE_SIZE * 3] = 42;
  // The range starts 100 bytes in and ends at offset 12388, so it reaches into the fourth page.
  // The byte written at offset 12288 is therefore at index 12188 of the system mapping.
  MDL* mdl = IoAllocateMdl(bytes + 100, 3 * PAGE_SIZE, FALSE, FALSE, nullptr);
  ASSERT_EQ(SehGuard([&] { MmProbeAndLockPages(mdl, UserMode, IoWriteAccess); }), STATUS_SUCCESS);
  auto* system = static_cast<uint8_t*>(MmGetSystemAddressForMdlSafe(mdl, NormalPagePriority));
  ASSERT_NE(system, nullptr);
  EXPECT_EQ(system[3 * PAGE_SIZE - 100], 42);
  // Unlocking also drops the system mapping made for the locked pages, so no separate unmap is
  // needed.
  MmUnlockPages(mdl);
  IoFreeMdl(mdl);

  // Heap memory of the host process is readable to the test itself but was never allocated in
  // app_, so a UserMode lock must refuse it.
  std::vector<uint8_t> host(3 * PAGE_SIZE);
  mdl = IoAllocateMdl(host.data(), 3 * PAGE_SIZE, FALSE, FALSE, nullptr);
  EXPECT_EQ(SehGuard([&] { MmProbeAndLockPages(mdl, UserMode, IoReadAccess); }), STATUS_ACCESS_VIOLATION);
  // The lock failed, so there are no pages to unlock and only the MDL is freed.
  IoFreeMdl(mdl);
  // base and size still hold the region as allocation reported it, so the whole of it is released.
  // The repeat must fail because nothing is left there.
  EXPECT_EQ(ZwFreeVirtualMemory(NtCurrentProcess(), &base, &size, MEM_RELEASE), STATUS_SUCCESS);
  EXPECT_NE(ZwFreeVirtualMemory(NtCurrentProcess(), &base, &size, MEM_RELEASE), STATUS_SUCCESS);
  expectNothingAllocated();
}

}  // namespace
