// Memory mapped into applications: views of physical memory and of driver
// blocks in two simulated processes, seen at other addresses than the
// driver's, and gone again when unmapped; the system-information record and
// driver objects by name.
#include "kksyslib/sysmemory.h"

#include "cpl/errorreport.h"
#include "hw/memory_pools.h"
#include "hw/pager.h"
#include "hw/tests/memory_fixture.h"
#include "krnl0lib/frame/process.h"
#include "nt/io.h"
#include "nt/object.h"
#include "nt/process.h"
#include "nt/system.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>

namespace QXC {
namespace {

// Checks the mapping functions against two simulated applications, so that a view can be shown to
// exist in one process and be absent from the other. The tests enter a process with
// nt::ProcessScope, map, and compare what the application address and the driver's address show.
// They then unmap and look at the process's own list of views. Failures are judged by the folded
// error code together with the latest reported error. The cached system-information record is
// shared state and is released after each test, before the simulated Windows goes away.
class AppMemoryTest : public MemoryFixture {
 protected:
  machine::MachineConfig machineConfig() override {
    // The first argument gives the two Windows processors that the system-information test expects
    // to count.
    machine::MachineConfig config = machine::MachineConfig::standard(2, 1);
    // 512 MB ends at 0x20000000, the address that the failure test uses as the first one outside
    // memory.
    config.memorySize = 512ull << 20;
    config.cpuid.family = 6;
    config.cpuid.model = 0x5E;
    config.cpuid.stepping = 3;
    return config;
  }
  void SetUp() override {
    MemoryFixture::SetUp();
    appA_ = windows_->processes().createProcess("a.exe", nt::Token{true, false}, false);
    appB_ = windows_->processes().createProcess("b.exe", nt::Token{true, false}, false);
  }
  void TearDown() override {
    // The record is a global that would otherwise carry over into the next test and its new
    // machine.
    _releaseSystemInfo();
    for (EPROCESS* app : {appA_, appB_}) {
      // The process exits first; the dereference then drops the reference the fixture held on its
      // object.
      windows_->processes().exitProcess(app, 0);
      ObDereferenceObject(app);
    }
    MemoryFixture::TearDown();
  }

  // Whether address is mapped in process: the platform knows every view.
  static bool viewed(EPROCESS* process, const void* address) {
    // The list of views belongs to the platform and is guarded by the process's own lock.
    std::lock_guard guard(process->viewLock);
    for (auto& [base, view] : process->views) {
      // Half-open range: the byte at base + size is no longer part of the view.
      if (reinterpret_cast<uintptr_t>(address) >= base && reinterpret_cast<uintptr_t>(address) < base + view.size) {
        return true;
      }
    }
    return false;
  }

  // The driver's own address for a physical byte, used as the reference that application views are
  // compared with.
  uint8_t* kernelView(uint64_t physical) { return static_cast<uint8_t*>(machine_->memory().toKernel(physical)); }

  EPROCESS* appA_ = nullptr;
  EPROCESS* appB_ = nullptr;
};

PHYSICAL_ADDRESS physicalAddress(uint64_t value) {
  PHYSICAL_ADDRESS p{};
  p.QuadPart = LONGLONG(value);
  return p;
}

TEST_F(AppMemoryTest, PhysicalRangeAppearsInTheApplicationAtItsPageOffset) {
  struct Case {
    uint64_t physical;
    uint32_t size;
  };
  const Case cases[] = {
      {0x10000010, 0x100},   // an application address ending in 0x010
      {0x0123F678, 0x2000},  // not on the allocation granularity, across pages
      {0x00200000, 0x1000},
      {0x1FFFEF00, 0x100},   // the last page but one
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << std::hex << c.physical);
    uint8_t* kernel = kernelView(c.physical);
    // Since 7 is odd, the pattern repeats only every 256 bytes, so a view shifted by less than
    // that fails the comparison.
    for (uint32_t i = 0; i < c.size; ++i) kernel[i] = uint8_t(i * 7 + 1);
    void* inA = nullptr;
    void* inB = nullptr;
    {
      // The mapping goes to the current process, so the scope decides which application receives
      // it.
      nt::ProcessScope scope(appA_);
      ASSERT_EQ(_mapIntoApp(physicalAddress(c.physical), c.size, &inA, true), 0);
    }
    {
      nt::ProcessScope scope(appB_);
      // The same range is mapped uncached for the second application, so both values of the flag
      // are exercised on each case.
      ASSERT_EQ(_mapIntoApp(physicalAddress(c.physical), c.size, &inB, false), 0);
    }
    EXPECT_EQ(reinterpret_cast<uintptr_t>(inA) & 0xFFF, c.physical & 0xFFF);
    EXPECT_NE(inA, static_cast<void*>(kernel));
    EXPECT_NE(inA, inB);
    EXPECT_TRUE(viewed(appA_, inA));
    EXPECT_FALSE(viewed(appB_, inA));
    // The last byte matters when the range crosses pages: 0x678 + 0x2000 touches three pages, and
    // a size rounded without the offset would miss the third.
    EXPECT_TRUE(viewed(appB_, static_cast<uint8_t*>(inB) + c.size - 1));
    EXPECT_EQ(std::memcmp(inA, kernel, c.size), 0);
    // Writes of the application reach the driver and the other view.
    static_cast<uint8_t*>(inA)[c.size - 1] = 0xA5;
    EXPECT_EQ(kernel[c.size - 1], 0xA5);
    EXPECT_EQ(static_cast<uint8_t*>(inB)[c.size - 1], 0xA5);
    {
      nt::ProcessScope scope(appA_);
      EXPECT_EQ(_unmapFromApp(inA), 0);
    }
    EXPECT_FALSE(viewed(appA_, inA));
    EXPECT_TRUE(viewed(appB_, inB)) << "the other application keeps its view";
    nt::ProcessScope scope(appB_);
    EXPECT_EQ(_unmapFromApp(inB), 0);
    EXPECT_FALSE(viewed(appB_, inB));
  }
}

TEST_F(AppMemoryTest, MappingFailuresAreReported) {
  nt::ProcessScope scope(appA_);
  void* view = nullptr;
  // Outside the machine's 512 MB: Windows refuses the view size
  // (STATUS_INVALID_VIEW_SIZE 0xC000001F under 0x12003000).
  EXPECT_EQ(uint32_t(_mapIntoApp(physicalAddress(0x20000000), 0x1000, &view, true)), 0xD200301Fu);
  // Index 0 is the most recent report, the one made by the call above.
  ReportedError e = ReportedErrors::recent(0);
  EXPECT_STREQ(e.message, "Cannot map view.");
  EXPECT_STREQ(e.sourceFile, "kksyslib\\sysmemory");
  EXPECT_EQ(e.line, 64);
  EXPECT_EQ(view, nullptr);
  // The process is looked up by its id and must hold no view after the failed call.
  EXPECT_TRUE(windows_->processes().lookupProcess(appA_->UniqueProcessId)->views.empty());
}

TEST_F(AppMemoryTest, UnmappingAKernelAddressIsRefusedAndUnmapsNothing) {
  nt::ProcessScope scope(appA_);
  void* view = nullptr;
  // A valid view serves as witness: it must survive each refused call below and still be removable
  // at the end.
  ASSERT_EQ(_mapIntoApp(physicalAddress(0x300000), 0x1000, &view, true), 0);
  struct Case {
    uint64_t address;
    uint32_t code;
    const char* message;
    int line;
  };
  const Case cases[] = {
      {0xFFFFF80000001000ull, 0x10061000, "Invalid application address.", 89},
      {0x00007FFFFFFF0000ull, 0x10061000, "Invalid application address.", 89},  // just above the highest
      // A user address that is no view: STATUS_NOT_MAPPED_VIEW 0xC0000019 under 0x10210000.
      {0x10000, 0xD0210019, "Failed to unmap application memory.", 96},
  };
  // The first two addresses stop at the range check. The third passes it and is refused by
  // Windows, which gives the folded status.
  for (const Case& c : cases) {
    EXPECT_EQ(uint32_t(_unmapFromApp(reinterpret_cast<void*>(c.address))), c.code) << std::hex << c.address;
    EXPECT_STREQ(ReportedErrors::recent(0).message, c.message);
    EXPECT_EQ(ReportedErrors::recent(0).line, c.line);
    EXPECT_TRUE(viewed(appA_, view));
  }
  EXPECT_EQ(_unmapFromApp(view), 0);
}

TEST_F(AppMemoryTest, MappedBlockIsOneMemorySeenByDriverAndApplication) {
  // A baseline, because other areas may already exist; the test compares differences only.
  int areas = _areaList->count;
  void* application = nullptr;
  void* system = nullptr;
  {
    nt::ProcessScope scope(appA_);
    // 10000 bytes cover more than two pages, so the views must agree beyond the first page.
    ASSERT_TRUE(_allocMappedMem(&application, &system, 10000));
  }
  EXPECT_NE(application, system);
  EXPECT_EQ(_areaList->count, areas + 1) << "one system area";
  EXPECT_TRUE(viewed(appA_, application));
  EXPECT_TRUE(viewed(appA_, static_cast<uint8_t*>(application) + 9999));
  EXPECT_FALSE(viewed(appB_, application));
  // The header in front of the system address names the block and its MDL.
  void* const* header = reinterpret_cast<void* const*>(static_cast<uint8_t*>(system) - kMappedBlockHeader);
  auto* mdl = static_cast<MDL*>(header[1]);
  EXPECT_EQ(header[0], MmGetMdlVirtualAddress(mdl)) << "the MDL describes the whole block";
  // A lower bound only: the block also has the 16-byte prefix, which makes 10032 bytes in all.
  EXPECT_GE(mdl->ByteCount, 10000u + kMappedBlockHeader);

  auto* s = static_cast<uint8_t*>(system);
  auto* a = static_cast<uint8_t*>(application);
  // Steps of 997 are shorter than a page, so each page is sampled. The low byte of the index is
  // stored, for example 0xE5 at 997.
  for (uint32_t i = 0; i < 10000; i += 997) s[i] = uint8_t(i);
  for (uint32_t i = 0; i < 10000; i += 997) EXPECT_EQ(a[i], uint8_t(i)) << i;
  a[9999] = 0x5A;
  EXPECT_EQ(s[9999], 0x5A);

  // Freed from another process: the view goes from the process that got it.
  {
    nt::ProcessScope scope(appB_);
    _freeMappedMem(system);
  }
  EXPECT_FALSE(viewed(appA_, application));
  EXPECT_EQ(_areaList->count, areas);
}

TEST_F(AppMemoryTest, MappedBlockIsInTheRealTimeAddressSpace) {
  // Real-time paging is switched on before the block exists, so that the allocation itself has to
  // enter it there.
  ASSERT_EQ(Memory::_enablePaging(), 0);
  void* application = nullptr;
  void* system = nullptr;
  {
    nt::ProcessScope scope(appA_);
    ASSERT_TRUE(_allocMappedMem(&application, &system, 64));
  }
  uint64_t physical = uint64_t(MmGetPhysicalAddress(system).QuadPart);
  EXPECT_EQ(_currentPager->translate(reinterpret_cast<uint64_t>(system)), physical);
  EXPECT_EQ(_currentPager->translate(reinterpret_cast<uint64_t>(application)), kNotMapped)
      << "the application view is not driver memory";
  nt::ProcessScope scope(appA_);
  _freeMappedMem(system);
  // Checked while paging is still on, since the pager is what has to have dropped the block.
  EXPECT_EQ(_currentPager->translate(reinterpret_cast<uint64_t>(system)), kNotMapped);
  Memory::_disablePaging();
}

TEST_F(AppMemoryTest, MappedBlockRefusesEmptyRequestsWithoutAllocating) {
  struct Case {
    const char* what;
    bool application;
    bool system;
    uint32_t size;
  };
  const Case cases[] = {
      {"size 0", true, true, 0},
      {"no application out pointer", false, true, 16},
      {"no system out pointer", true, false, 16},
  };
  nt::ProcessScope scope(appA_);
  // Memory and reports are both recorded first, because a refusal must leave neither an allocation
  // nor an error report.
  MemoryFootprint before = MemoryFootprint::now();
  int reports = ReportedErrors::count();
  for (const Case& c : cases) {
    void* application = nullptr;
    void* system = nullptr;
    EXPECT_FALSE(_allocMappedMem(c.application ? &application : nullptr, c.system ? &system : nullptr, c.size))
        << c.what;
  }
  EXPECT_EQ(MemoryFootprint::now(), before);
  EXPECT_EQ(ReportedErrors::count(), reports);
  EXPECT_TRUE(appA_->views.empty());
  // A null address must simply return; nothing was allocated that could be freed.
  _freeMappedMem(nullptr);
}

TEST_F(AppMemoryTest, MappedBlockWithoutMemoryIsReported) {
  nt::ProcessScope scope(appA_);
  void* application = nullptr;
  void* system = nullptr;
  // Adding the 32 bytes of overhead would wrap to 0x10, so the request has to fail before anything
  // is allocated.
  EXPECT_FALSE(_allocMappedMem(&application, &system, 0xFFFFFFF0u));
  // The mapping-memory error with subcode 1, which stands for the block itself.
  EXPECT_EQ(uint32_t(ReportedErrors::recent(0).code), 0x12031000u);
  EXPECT_STREQ(ReportedErrors::recent(0).message, "Failed to allocate memory");
  EXPECT_EQ(system, nullptr);
  EXPECT_TRUE(appA_->views.empty());
}

TEST_F(AppMemoryTest, RealTimeTaskMapsThroughItsProcesssActionThread) {
  // Ties the real-time task to application A; the action thread is found through this record.
  Process* record = new Process(appA_);
  void* view = nullptr;
  void* application = nullptr;
  void* system = nullptr;
  // -1 is neither success nor an expected code, so a call that never ran cannot pass.
  int32_t mapped = -1;
  int32_t unmapped = -1;
  bool allocated = false;
  // The task runs on a dedicated processor outside any process; the action
  // thread works in the address space of the task's process.
  onDedicated(kLevelTask, record, [&] {
    mapped = _mapIntoApp(physicalAddress(0x400020), 0x40, &view, true);
    allocated = _allocMappedMem(&application, &system, 100);
  });
  ASSERT_EQ(mapped, 0);
  ASSERT_TRUE(allocated);
  EXPECT_TRUE(viewed(appA_, view));
  EXPECT_TRUE(viewed(appA_, application));
  EXPECT_EQ(reinterpret_cast<uintptr_t>(view) & 0xFFF, 0x020u);
  // Unmapping goes through the same task context, since a view of physical memory can be removed
  // only in the process that has it.
  onDedicated(kLevelTask, record, [&] {
    unmapped = _unmapFromApp(view);
    _freeMappedMem(system);
  });
  EXPECT_EQ(unmapped, 0);
  EXPECT_FALSE(viewed(appA_, view));
  EXPECT_FALSE(viewed(appA_, application));
  // Deleted only after the last call that needs its action thread.
  delete record;

  // A task without a process has no action thread to run the call.
  onDedicated(kLevelTask, nullptr, [&] { mapped = _mapIntoApp(physicalAddress(0x400000), 0x40, &view, true); });
  EXPECT_EQ(uint32_t(mapped), 0x103C0000u);
}

TEST_F(AppMemoryTest, SystemInformationIsBuiltOnceFromWindowsAndTheProcessor) {
  const SystemInfo* info = _getSystemInfo();
  ASSERT_NE(info, nullptr);
  EXPECT_EQ(info->pageSize, 4096u);
  EXPECT_EQ(info->lowestApplicationAddress, 0x10000u);
  EXPECT_EQ(info->highestApplicationAddress, 0x7FFFFFFEFFFFull);
  EXPECT_EQ(info->activeProcessorCount, 2u) << "the two Windows processors of the machine";
  EXPECT_EQ(info->activeProcessorMask, 0x3u);
  // Family 6, model 0x5E (extended model 5), stepping 3.
  EXPECT_EQ(info->processorSignature, 0x000506E3u);
  // The same pointer proves that the second call returned the cached record and built no new one.
  EXPECT_EQ(_getSystemInfo(), info);
  _releaseSystemInfo();
  // The contents are checked and not the address, because the allocator may hand out the freed
  // address again.
  const SystemInfo* again = _getSystemInfo();
  ASSERT_NE(again, nullptr);
  EXPECT_EQ(again->activeProcessorCount, 2u);
}

// Only has to succeed, so that loading the driver leaves a driver object to look up.
NTSTATUS testDriverEntry(DRIVER_OBJECT*, UNICODE_STRING*) { return STATUS_SUCCESS; }

TEST_F(AppMemoryTest, DriverObjectsAreFoundByName) {
  windows_->io().registerDriver(u"Lookup", &testDriverEntry);
  ASSERT_EQ(windows_->io().loadDriver(u"Lookup"), STATUS_SUCCESS);
  DRIVER_OBJECT* found = nullptr;
  EXPECT_EQ(_referenceDriverByName("\\Driver\\lookup", &found), 0) << "names compare without case";
  EXPECT_EQ(found, windows_->io().driver(u"Lookup"));
  // The lookup returned a reference, which is given back before the driver is unloaded.
  ObDereferenceObject(found);
  DRIVER_OBJECT* missing = nullptr;
  // STATUS_OBJECT_NAME_NOT_FOUND 0xC0000034 under 0x10211000.
  EXPECT_EQ(uint32_t(_referenceDriverByName("\\Driver\\Absent", &missing)), 0xD0211034u);
  // A failed lookup must leave the out pointer as it was.
  EXPECT_EQ(missing, nullptr);
  EXPECT_EQ(windows_->io().unloadDriver(u"Lookup"), STATUS_SUCCESS);
}

}  // namespace
}  // namespace QXC
