// The thread service's classic entries on threads of two simulated
// processes: identities, the priority clamp, and identities of threads the
// caller does not own.
#include "krnl0lib/realtime/threadsvc.h"

#include "machine/cpu.h"
#include "machine/machine.h"
#include "nt/process.h"
#include "nt/system.h"
#include "nt/systime.h"
#include "win32/process.h"

#include <gtest/gtest.h>

#include <atomic>
#include <memory>
#include <thread>

namespace QXC {
namespace {

// Calls the thread service's entries the way a classic call does, with a hand-built call block:
// the address of the identity or of the result goes into word 1, and a plain value into word 2.
// The fixture makes two processes, and a test enters one of them through a ProcessThread before it
// calls an entry. Results are checked against the kernel's own view of the thread's priority, not
// just against what the service returns.
int classic(int (*entry)(QXCallBlock*), const void* word1, uint64_t word2 = 0) {
  QXCallBlock block{};
  block.words[1] = reinterpret_cast<uint64_t>(word1);
  block.words[2] = word2;
  return entry(&block);
}

class ThreadSvcTest : public ::testing::Test {
 protected:
  void SetUp() override {
    attachment_ = std::make_unique<machine::ThreadAttachment>(0);
    a_ = win32::Process::create("a.exe", true);
    b_ = win32::Process::create("b.exe", true);
  }
  void TearDown() override {
    // The processes go while the thread is still attached to its simulated CPU, as it was when
    // they were made.
    a_.reset();
    b_.reset();
    attachment_.reset();
  }

  machine::Machine machine_{machine::MachineConfig::standard(1, 0)};
  nt::Windows windows_;
  std::unique_ptr<machine::ThreadAttachment> attachment_;
  std::unique_ptr<win32::Process> a_, b_;
};

TEST_F(ThreadSvcTest, PriorityIsClampedToOneThroughThirtyOne) {
  win32::ProcessThread in(*a_);
  struct Case {
    int32_t asked;
    uint32_t set;
  };
  // -3 travels in the 64-bit word as 0xFFFFFFFD. It must be read back as a signed 32-bit value to
  // give 1; read as unsigned it would be clamped to 31.
  const Case cases[] = {{0, 1}, {40, 31}, {15, 15}, {1, 1}, {31, 31}, {-3, 1}, {30, 30}};
  // Identity 0 stands for the calling thread.
  const uint64_t self = 0;
  for (const Case& c : cases) {
    ASSERT_EQ(classic(&ThreadSvc::_setPriorityEntry, &self, uint32_t(c.asked)), 0) << c.asked;
    uint32_t priority = 0;
    ASSERT_EQ(classic(&ThreadSvc::_queryPriorityEntry, &priority), 0);
    EXPECT_EQ(priority, c.set) << c.asked;
    EXPECT_EQ(uint32_t(KeQueryPriorityThread(KeGetCurrentThread())), c.set) << c.asked;
  }
}

TEST_F(ThreadSvcTest, IdentitiesMustNameAThreadOfTheCallingProcess) {
  // A second thread of process a and a thread of process b hand out their
  // identities and wait.
  std::atomic<uint64_t> sibling{0}, stranger{0};
  std::atomic<bool> done{false};
  PKTHREAD siblingThread = nullptr, strangerThread = nullptr;
  // identity and thread are references to the test's variables, so capturing them by reference
  // stays valid after lend() has returned.
  auto lend = [&](win32::Process& process, std::atomic<uint64_t>& identity, PKTHREAD& thread) {
    return std::thread([&, &process = process] {
      machine::ThreadAttachment attached(0);
      win32::ProcessThread in(process);
      thread = KeGetCurrentThread();
      uint64_t value = 0;
      EXPECT_EQ(classic(&ThreadSvc::_currentThreadEntry, &value), 0);
      // Stored last: a non-zero identity tells the test that the thread pointer is set as well.
      identity = value;
      while (!done.load()) std::this_thread::yield();
    });
  };
  std::thread t1 = lend(*a_, sibling, siblingThread);
  std::thread t2 = lend(*b_, stranger, strangerThread);
  while (sibling.load() == 0 || stranger.load() == 0) std::this_thread::yield();
  {
    win32::ProcessThread in(*a_);
    uint64_t own = 0;
    ASSERT_EQ(classic(&ThreadSvc::_currentThreadEntry, &own), 0);
    EXPECT_NE(own, 0u);
    EXPECT_NE(own, sibling.load());
    struct Case {
      const char* name;
      uint64_t identity;
      int32_t result;
      PKTHREAD changed;  // the thread whose priority becomes 12, or null
    };
    const Case cases[] = {
        {"own identity", own, 0, KeGetCurrentThread()},
        {"thread of the same process", sibling.load(), 0, siblingThread},
        {"thread of another process", stranger.load(), qxErrorCode(QXERROR_INVALID_HANDLE, 2), nullptr},
        {"no such thread", 0x7FFFFFF0, qxErrorCode(QXERROR_INVALID_HANDLE, 2), nullptr},
    };
    for (const Case& c : cases) {
      // All three threads start each case at 8, so a 12 found afterwards comes from this case's
      // call and shows which thread it reached.
      KeSetPriorityThread(KeGetCurrentThread(), 8);
      KeSetPriorityThread(siblingThread, 8);
      KeSetPriorityThread(strangerThread, 8);
      EXPECT_EQ(classic(&ThreadSvc::_setPriorityEntry, &c.identity, 12), c.result) << c.name;
      for (PKTHREAD thread : {KeGetCurrentThread(), siblingThread, strangerThread}) {
        EXPECT_EQ(KeQueryPriorityThread(thread), thread == c.changed ? 12 : 8) << c.name;
      }
    }
    // A null address for the identity gives an error code instead of a fault.
    EXPECT_EQ(classic(&ThreadSvc::_setPriorityEntry, nullptr, 12), QXERROR_INVALID_ADDRESS);
  }
  // The lent threads spin until this is set, and their identities had to stay alive for the cases
  // above. Joining first would hang.
  done = true;
  t1.join();
  t2.join();
}

}  // namespace
}  // namespace QXC
