// Shared memory between applications and the kernel: blocks created through
// the call blocks of the interface library and the QX_ functions, seen by the
// kernel and by each application at its own address, shared by name across
// processes, and gone with their last handle.
#include "krnl0lib/dataservices/sharedmemsvc.h"

#include "client_fixture.h"
#include "kernel/handle.h"
#include "krnl0lib/frame/debuglog.h"
#include "krnl0lib/frame/debugmonitor.h"
#include "krnl0lib/frame/debugservice.h"
#include "krnl0lib/frame/tests/log/ringreader.h"
#include "nt/mm.h"
#include "nt/process.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>

namespace orvane_test {
namespace {

using QXC::QXF_ALTERNATIVE;
using QXC::QXF_NO_CHECK;
using QXC::QXF_USER_EXEC;

constexpr ULONG kTestPoolTag = 0x74736554;  // "Test" in memory
constexpr int32_t kClassicFree = int32_t(0x80000000u | 28);
constexpr int32_t kClassicLockBuffer = int32_t(0x80000000u | 101);

struct Block {
  int32_t code = -1;
  uint32_t handle = 0;
  uint64_t app = 0;
  uint64_t sys = 0;
  uint8_t* appBytes() const { return reinterpret_cast<uint8_t*>(uintptr_t(app)); }
  uint8_t* sysBytes() const { return reinterpret_cast<uint8_t*>(uintptr_t(sys)); }
};

class SharedMem : public ClientFixture {
 protected:
  void SetUp() override {
    ClientFixture::SetUp();
    open(*a_);
    open(*b_);
  }

  // Dispatch code 900 in process p: a mapped block for the application.
  static Block createMapped(win32::Process& p, const char* name, uint32_t size, uint32_t flags = 0) {
    win32::ProcessThread in(p);
    Block b;
    const uint64_t words[] = {uint64_t(uintptr_t(&b.handle)), uint64_t(uintptr_t(&b.app)), uint64_t(uintptr_t(&b.sys)),
                              uint64_t(uintptr_t(name)), size, flags};
    b.code = QX_callDriver(900, words, 6);
    return b;
  }
  static int32_t freeHandle(win32::Process& p, uint32_t handle) {
    win32::ProcessThread in(p);
    const uint64_t words[] = {handle};
    return QX_callDriver(kClassicFree, words, 1);
  }
  // Memory of the calling application's own address space.
  static uint8_t* appMemory(SIZE_T size) {
    PVOID base = nullptr;
    EXPECT_EQ(ZwAllocateVirtualMemory(NtCurrentProcess(), &base, 0, &size, MEM_RESERVE | MEM_COMMIT, PAGE_READWRITE), 0);
    return static_cast<uint8_t*>(base);
  }
  static bool viewed(win32::Process& p, uint64_t address) {
    EPROCESS* process = p.kernel();
    std::lock_guard guard(process->viewLock);
    for (auto& [base, view] : process->views) {
      if (address >= base && address < base + view.size) return true;
    }
    return false;
  }
};

TEST_F(SharedMem, AMappedBlockIsZeroedAndSeenByKernelAndApplicationAtTheirOwnAddresses) {
  const Block b = createMapped(*a_, "", 10000);
  ASSERT_EQ(b.code, 0);
  ASSERT_NE(b.handle, 0u);
  ASSERT_NE(b.app, 0u);
  ASSERT_NE(b.sys, 0u);
  EXPECT_NE(b.app, b.sys);
  EXPECT_TRUE(viewed(*a_, b.app));
  EXPECT_FALSE(viewed(*b_, b.app));
  for (uint32_t i = 0; i < 10000; ++i) ASSERT_EQ(b.sysBytes()[i], 0) << i;
  b.sysBytes()[9999] = 0x5A;
  EXPECT_EQ(b.appBytes()[9999], 0x5A);
  b.appBytes()[0] = 0xA5;
  EXPECT_EQ(b.sysBytes()[0], 0xA5);

  EXPECT_EQ(freeHandle(*a_, b.handle), 0);
  EXPECT_FALSE(viewed(*a_, b.app));
  EXPECT_EQ(freeHandle(*a_, b.handle), 0x10110000) << "the handle is gone";
}

TEST_F(SharedMem, ANamedBlockIsSharedAcrossProcessesAndLivesWhileAHandleRefersToIt) {
  const Block inA = createMapped(*a_, "frames", 4096);
  const Block inB = createMapped(*b_, "frames", 4096);
  ASSERT_EQ(inA.code, 0);
  ASSERT_EQ(inB.code, 0);
  EXPECT_EQ(inA.sys, inB.sys) << "one block";
  EXPECT_NE(inA.handle, inB.handle);
  EXPECT_TRUE(viewed(*a_, inA.app));
  EXPECT_TRUE(viewed(*b_, inB.app));
  inA.appBytes()[100] = 0x77;
  EXPECT_EQ(inB.appBytes()[100], 0x77);

  // The first handle takes only its own view with it.
  EXPECT_EQ(freeHandle(*a_, inA.handle), 0);
  EXPECT_FALSE(viewed(*a_, inA.app));
  EXPECT_TRUE(viewed(*b_, inB.app));
  EXPECT_EQ(inB.appBytes()[100], 0x77);
  inB.appBytes()[101] = 0x78;
  EXPECT_EQ(inB.sysBytes()[101], 0x78);

  // With the last handle the block goes; the name then makes a new, zeroed one.
  EXPECT_EQ(freeHandle(*b_, inB.handle), 0);
  EXPECT_FALSE(viewed(*b_, inB.app));
  const Block again = createMapped(*a_, "frames", 4096);
  ASSERT_EQ(again.code, 0);
  EXPECT_EQ(again.sysBytes()[100], 0);
  EXPECT_EQ(again.sysBytes()[101], 0);
  EXPECT_EQ(freeHandle(*a_, again.handle), 0);
}

// A second creator that asks for more than the block has gets a handle of
// the block's size: the pipes and the trace channel bound their accesses by
// a handle's size.
TEST_F(SharedMem, AHandleToANamedBlockIsNeverLargerThanTheBlock) {
  const Block inA = createMapped(*a_, "sized", 4096);
  const Block inB = createMapped(*b_, "sized", 65536);
  ASSERT_EQ(inA.code, 0);
  ASSERT_EQ(inB.code, 0);
  EXPECT_EQ(inA.sys, inB.sys);
  {
    win32::ProcessThread in(*b_);
    QXC::_Held<QXC::KrnlSharedMem> object = QXC::_sharedMemOf(int32_t(inB.handle));
    ASSERT_NE(object, nullptr);
    EXPECT_EQ(object->getSize(), 4096u);
  }
  EXPECT_EQ(freeHandle(*b_, inB.handle), 0);
  EXPECT_EQ(freeHandle(*a_, inA.handle), 0);
}

TEST_F(SharedMem, ProcessEndRemovesItsViewButNotTheOtherProcesssBlock) {
  std::unique_ptr<win32::Process> leaving = win32::Process::create("c.exe", true);
  open(*leaving);
  const Block inC = createMapped(*leaving, "shared", 8192);
  const Block inB = createMapped(*b_, "shared", 8192);
  ASSERT_EQ(inC.code, 0);
  ASSERT_EQ(inB.code, 0);
  inC.appBytes()[8191] = 0x11;
  {
    win32::ProcessThread in(*leaving);
    QX_closeDriver();
  }
  leaving.reset();
  EXPECT_EQ(inB.appBytes()[8191], 0x11);
  inB.appBytes()[0] = 0x22;
  EXPECT_EQ(inB.sysBytes()[0], 0x22);
  EXPECT_EQ(freeHandle(*b_, inB.handle), 0);
  EXPECT_FALSE(viewed(*b_, inB.app));
}

TEST_F(SharedMem, TheCreationFunctionsOfTheKernelSide) {
  win32::ProcessThread in(*a_);
  int32_t first = 0, second = 0;
  ASSERT_EQ(QXC::QX_createMappedSharedMem(&first, "twice", 256, 0), 0);
  ASSERT_NE(first, 0);
  // The name is taken in this process: the existing handle comes back.
  EXPECT_EQ(QXC::QX_createMappedSharedMem(&second, "twice", 256, 0), 0x10190000);
  EXPECT_EQ(second, first);

  void* sys = nullptr;
  void* app = nullptr;
  ASSERT_EQ(QXC::QX_getSharedMemEx(first, &sys, 0), 0);
  ASSERT_EQ(QXC::QX_getSharedMemEx(first, &app, QXF_USER_EXEC), 0);
  EXPECT_NE(sys, nullptr);
  EXPECT_NE(app, nullptr);
  EXPECT_NE(sys, app);
  void* byName = nullptr;
  ASSERT_EQ(QXC::QX_getSharedMem(&byName, "twice"), 0);
  EXPECT_EQ(byName, sys);

  // The handle's use count: freeing terminates it.
  EXPECT_EQ(QXC::QX_freeSharedMemEx(first, 0), 0);
  EXPECT_EQ(QXC::QX_getSharedMemEx(first, &sys, 0), 0x10110000);
}

TEST_F(SharedMem, ArgumentChecks) {
  win32::ProcessThread in(*a_);
  int32_t handle = 0;
  ASSERT_EQ(QXC::QX_createMappedSharedMem(&handle, "", 64, 0), 0);
  int32_t other = 0;
  ASSERT_EQ(QX_allocHandle(&other, reinterpret_cast<void*>(1), 0), 0);  // a handle of another type
  void* p = nullptr;
  uint8_t buffer[16] = {};
  struct Case {
    int32_t result;
    int32_t code;
    const char* message;  // null: nothing reported
  };
  QXC::ReportedErrors::clear();
  const Case cases[] = {
      {QXC::QX_createMappedSharedMem(nullptr, "x", 64, 0), 0x10061000,
       "Bad value for 1st parameter 'phHandle' (phHandle == null)"},
      {QXC::QX_createLockedSharedMem(nullptr, "x", 64, 0), 0x10061000,
       "Bad value for 1st parameter 'phHandle' (phHandle == null)"},
      {QXC::QX_createSharedMemEx(nullptr, "x", 64, int32_t(QXF_NO_CHECK)), 0x10061000, "Wrong parameter 'phHandle'"},
      {QXC::QX_getSharedMemEx(0, &p, 0), 0x10061000, nullptr},
      {QXC::QX_getSharedMemEx(handle, nullptr, 0), 0x10062000, nullptr},
      {QXC::QX_getSharedMemEx(other, &p, 0), 0x10110000, nullptr},
      {QXC::QX_getSharedMem(nullptr, "x"), 0x10061000, nullptr},
      {QXC::QX_getSharedMem(&p, ""), 0x10062000, nullptr},
      {QXC::QX_getSharedMem(&p, "nobody"), 0x10062000, nullptr},
      {QXC::QX_readMem(nullptr, buffer, 4, 0), 0x10061000, "Bad value for 1st parameter 'pBuffer' (pBuffer == null)"},
      {QXC::QX_readMem(buffer, nullptr, 4, 0), 0x10062000, "Bad value for 2nd parameter 'pAppPtr' (pAppPtr == null)"},
      {QXC::QX_readMem(buffer, buffer, 0, 0), 0x10063000, "Bad value for 3rd parameter 'size' (size <= 0)"},
      {QXC::QX_writeMem(buffer, buffer, -1, 0), 0x10063000, "Bad value for 3rd parameter 'size' (size <= 0)"},
  };
  for (size_t i = 0; i < std::size(cases); ++i) {
    EXPECT_EQ(cases[i].result, cases[i].code) << i;
    if (cases[i].message != nullptr) {
      EXPECT_TRUE(reported(cases[i].code, cases[i].message)) << i;
    }
  }
  EXPECT_TRUE(reported(0x110F0000, "Name does not refer to an object."));
  // A locked block needs a buffer: a new name with the alternative flag fails.
  int32_t locked = -1;
  EXPECT_EQ(QXC::QX_createSharedMemEx(&locked, "new", 64, int32_t(QXF_ALTERNATIVE)), 0x10290000);
  EXPECT_EQ(locked, 0);
}

TEST_F(SharedMem, ReadAndWriteCopyAtTheOffset) {
  win32::ProcessThread in(*a_);
  uint8_t app[32] = {};
  const uint8_t data[4] = {1, 2, 3, 4};
  ASSERT_EQ(QXC::QX_writeMem(const_cast<uint8_t*>(data), app, 4, 10), 0);
  EXPECT_EQ(std::memcmp(app + 10, data, 4), 0);
  uint8_t back[4] = {};
  ASSERT_EQ(QXC::QX_readMem(back, app, 4, 10), 0);
  EXPECT_EQ(std::memcmp(back, data, 4), 0);
}

TEST_F(SharedMem, ALockedBlockIsTheApplicationsOwnBufferInSystemSpace) {
  win32::ProcessThread in(*a_);
  constexpr uint32_t kSize = 8192;
  uint8_t* buffer = appMemory(kSize);
  ASSERT_NE(buffer, nullptr);
  uint32_t handle = 0;
  uint64_t sys = 0;
  const uint64_t words[] = {uint64_t(uintptr_t(&handle)), uint64_t(uintptr_t(buffer)), uint64_t(uintptr_t(&sys)),
                            uint64_t(uintptr_t("")), kSize, 0};
  ASSERT_EQ(QX_callDriver(456, words, 6), 0);
  ASSERT_NE(handle, 0u);
  ASSERT_NE(sys, 0u);
  buffer[4097] = 0x42;
  EXPECT_EQ(reinterpret_cast<uint8_t*>(uintptr_t(sys))[4097], 0x42);
  void* app = nullptr;
  ASSERT_EQ(QXC::QX_getSharedMemEx(int32_t(handle), &app, QXF_USER_EXEC), 0);
  EXPECT_EQ(app, static_cast<void*>(buffer));
  const uint64_t free[] = {handle};
  EXPECT_EQ(QX_callDriver(kClassicFree, free, 1), 0);
}

TEST_F(SharedMem, TheChannelBufferLockGivesAHandleEitherWay) {
  win32::ProcessThread in(*a_);
  uint8_t* buffer = appMemory(4096);
  ASSERT_NE(buffer, nullptr);
  uint64_t words[] = {0, uint64_t(uintptr_t(buffer)), 4096};
  ASSERT_EQ(QX_callDriver(kClassicLockBuffer, words, 3), 0);
  // The library reads word 1 back from the block the driver returned; the
  // object is there under the calling process.
  QXC::Process* record = recordOf(*a_);
  ASSERT_NE(record, nullptr);
  const auto* list = QXC::SharedMemSvc::instance()->published();
  ASSERT_EQ(list->count, 1);
  QXC::KrnlLockedSharedMem* object = *list->begin();
  EXPECT_EQ(object->getAppAddress(), uint64_t(uintptr_t(buffer)));
  buffer[7] = 9;
  EXPECT_EQ(reinterpret_cast<uint8_t*>(uintptr_t(object->getSysAddress()))[7], 9);
}


// ---- the trace channel and kernel memory copies over shared blocks ----------------------

// The tracer's four blocks, created by the client as the tracer would.
struct Channel {
  int32_t pipe = 0, shared = 0, buffer = 0, mask = 0;
};

Channel createChannel(int32_t pipeSize) {
  Channel c;
  EXPECT_EQ(QXC::QX_createMappedSharedMem(&c.pipe, "", pipeSize, 0), 0);
  EXPECT_EQ(QXC::QX_createMappedSharedMem(&c.shared, "", sizeof(QXC::LogSharedData), 0), 0);
  EXPECT_EQ(QXC::QX_createMappedSharedMem(&c.buffer, "", sizeof(QXC::DebugBuffer), 0), 0);
  EXPECT_EQ(QXC::QX_createMappedSharedMem(&c.mask, "", sizeof(QXC::LogSharedMask), 0), 0);
  return c;
}

void* systemAddressOf(int32_t handle) {
  void* address = nullptr;
  EXPECT_EQ(QXC::QX_getSharedMemEx(handle, &address, 0), 0);
  return address;
}

TEST_F(SharedMem, TheTraceChannelOpensOverSharedBlocksAndCloses) {
  win32::ProcessThread in(*a_);
  constexpr int32_t kPipe = 0x8000;
  const Channel c = createChannel(kPipe);
  void* pipe = systemAddressOf(c.pipe);
  ASSERT_NE(pipe, nullptr);
  QXC::_ringInit(pipe, kPipe);
  // The tracer switches tracing on, then connects.
  ASSERT_EQ(QXC::DebugSvc::instance()->setConfig(2, nullptr), 0);
  ASSERT_EQ(QXC::QX_openTraceChannel(c.pipe, c.shared, c.buffer, c.mask), 0);
  // The blocks go with the test: the log must not write into them after it.
  struct Close {
    ~Close() { QXC::QX_openTraceChannel(0, 0, 0, 0); }
  } close;
  EXPECT_EQ(QXC::_tracingOn, 1);
  const ringreader::Ring ring = ringreader::read(pipe);
  ASSERT_FALSE(ring.entries.empty());
  const std::vector<uint8_t>& opened = ring.entries.back();
  // The record's text need not end in a zero inside the entry: read no further than the entry.
  const size_t textAt = sizeof(QXC::LogRecordHeader) + 4;
  ASSERT_GT(opened.size(), textAt);
  const char* textStart = reinterpret_cast<const char*>(opened.data()) + textAt;
  const std::string text(textStart, strnlen(textStart, opened.size() - textAt));
  EXPECT_EQ(text.rfind("TraceChannel opened: ", 0), 0u) << text;
  // Keyed messages land in the shared debug buffer.
  EXPECT_EQ(QXC::QX_dbgMessage("key", 3, "kept"), 0);
  const auto* buffer = static_cast<const QXC::DebugBuffer*>(systemAddressOf(c.buffer));
  int used = 0;
  for (const QXC::DebugMessageEntry& entry : buffer->entries) used += entry.hits != 0 ? 1 : 0;
  EXPECT_EQ(used, 1);

  // The quiet bit of the first handle is ignored; 0 closes the channel.
  EXPECT_EQ(QXC::QX_openTraceChannel(0x40000000, 0, 0, 0), 0);
  EXPECT_EQ(QXC::_tracingOn, 0);
  EXPECT_EQ(QXC::QX_dbgMessage("key", 3, "closed"), 0x100A0000);
}

// The channel's blocks belong to the tracer's process: when one of them is
// freed, or the process ends, the channel closes before the memory goes, so
// later log records and keyed messages never land in freed blocks.
TEST_F(SharedMem, TheTraceChannelClosesWhenItsBlocksOrItsProcessGo) {
  enum class Ending { kPipeFreed, kSharedDataFreed, kDebugBufferFreed, kMaskFreed, kProcessEnds };
  const Ending endings[] = {Ending::kPipeFreed, Ending::kSharedDataFreed, Ending::kDebugBufferFreed, Ending::kMaskFreed,
                            Ending::kProcessEnds};
  for (const Ending ending : endings) {
    SCOPED_TRACE(int(ending));
    std::unique_ptr<win32::Process> tracer = win32::Process::create("tracer.exe", true);
    open(*tracer);
    constexpr int32_t kPipe = 0x8000;
    Channel c;
    {
      win32::ProcessThread in(*tracer);
      c = createChannel(kPipe);
      QXC::_ringInit(systemAddressOf(c.pipe), kPipe);
      ASSERT_EQ(QXC::QX_openTraceChannel(c.pipe, c.shared, c.buffer, c.mask), 0);
      ASSERT_EQ(QXC::_tracingOn, 1);
    }
    switch (ending) {
      case Ending::kPipeFreed: EXPECT_EQ(freeHandle(*tracer, uint32_t(c.pipe)), 0); break;
      case Ending::kSharedDataFreed: EXPECT_EQ(freeHandle(*tracer, uint32_t(c.shared)), 0); break;
      case Ending::kDebugBufferFreed: EXPECT_EQ(freeHandle(*tracer, uint32_t(c.buffer)), 0); break;
      case Ending::kMaskFreed: EXPECT_EQ(freeHandle(*tracer, uint32_t(c.mask)), 0); break;
      case Ending::kProcessEnds: {
        {
          win32::ProcessThread in(*tracer);
          QX_closeDriver();
        }
        tracer.reset();
        break;
      }
    }
    EXPECT_EQ(QXC::_tracingOn, 0);
    // Records written now go to the driver's own sinks (under the address
    // sanitizer a write into a freed block stops the test here).
    QXC::_logId(QXC::kMsgIdGeneral, "after the tracer: %d", 1);
    {
      win32::ProcessThread in(*a_);
      EXPECT_EQ(QXC::QX_dbgMessage("key", 3, "after"), 0x100A0000);
    }
    if (tracer != nullptr) {
      win32::ProcessThread in(*tracer);
      QX_closeDriver();
    }
  }
}

TEST_F(SharedMem, TheTraceChannelRefusesHandlesThatAreNotLargeEnoughSharedBlocks) {
  win32::ProcessThread in(*a_);
  const Channel c = createChannel(0x8000);
  int32_t user = 0;
  ASSERT_EQ(QX_allocHandle(&user, reinterpret_cast<void*>(1), 0), 0);
  int32_t tiny = 0;
  ASSERT_EQ(QXC::QX_createMappedSharedMem(&tiny, "", 16, 0), 0);
  struct Case {
    Channel channel;
    int32_t code;
    const char* message;
  };
  const Case cases[] = {
      {{user, c.shared, c.buffer, c.mask}, 0x10111000, "Invalid handle for 1st parameter 'hSysMsg'"},
      {{c.pipe, user, c.buffer, c.mask}, 0x10112000, "Invalid handle for 2nd parameter 'hSysLogSharedData'"},
      {{c.pipe, c.shared, tiny, c.mask}, 0x10113000, "Invalid handle for 3rd parameter 'hDebugBuffer'"},
      {{c.pipe, c.shared, c.buffer, 0x7FFF}, 0x10114000, "Invalid handle for 4th parameter 'hSysLogSharedMask'"},
  };
  for (size_t i = 0; i < std::size(cases); ++i) {
    QXC::ReportedErrors::clear();
    const Channel& k = cases[i].channel;
    EXPECT_EQ(QXC::QX_openTraceChannel(k.pipe, k.shared, k.buffer, k.mask), cases[i].code) << i;
    EXPECT_TRUE(reported(cases[i].code, cases[i].message)) << i;
    EXPECT_EQ(QXC::_tracingOn, 0) << i;
  }
}

TEST_F(SharedMem, KernelMemoryIsCopiedIntoASharedBlockWithinItsBounds) {
  win32::ProcessThread in(*a_);
  int32_t handle = 0;
  ASSERT_EQ(QXC::QX_createMappedSharedMem(&handle, "", 64, 0), 0);
  auto* kernel = static_cast<uint8_t*>(ExAllocatePoolWithTag(NonPagedPoolNx, 4096, kTestPoolTag));
  ASSERT_NE(kernel, nullptr);
  for (int i = 0; i < 64; ++i) kernel[i] = uint8_t(i + 1);
  ASSERT_EQ(QXC::QX_getKernelMemory(handle, kernel, 64, 0), 0);
  EXPECT_EQ(std::memcmp(systemAddressOf(handle), kernel, 64), 0);

  int32_t user = 0;
  ASSERT_EQ(QX_allocHandle(&user, reinterpret_cast<void*>(1), 0), 0);
  QXC::ReportedErrors::clear();
  EXPECT_EQ(QXC::QX_getKernelMemory(0, kernel, 8, 0), 0x10061000);
  EXPECT_EQ(QXC::QX_getKernelMemory(handle, nullptr, 8, 0), 0x10062000);
  EXPECT_EQ(QXC::QX_getKernelMemory(user, kernel, 8, 0), 0x10111000);
  EXPECT_TRUE(reported(0x10111000, "Invalid handle for 1st parameter 'hSharedMemory'"));
  EXPECT_EQ(QXC::QX_getKernelMemory(handle, kernel, 65, 0), 0x10063000) << "never past the block";
  EXPECT_EQ(QXC::QX_getKernelMemory(handle, reinterpret_cast<void*>(0x1000), 8, 0), 0x10050000)
      << "an address without memory behind it";
  ExFreePoolWithTag(kernel, kTestPoolTag);
}

}  // namespace
}  // namespace orvane_test
