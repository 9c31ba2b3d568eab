// Callbacks on the loaded driver: the argument checks of their functions
// through the user-mode library, ring-0 calls run at once and in deferred
// calls, ring-3 calls run on an application thread of the owning process,
// and the error state and removal rules of both kinds.
#include "client_fixture.h"

#include "hw/percpu.h"
#include "kernel/handle.h"
#include "krnl0lib/realtime/callbacksvc.h"
#include "krnl0lib/realtime/tests/core/test_waits.h"
#include "nt/dpc.h"
#include "nt/process.h"
#include "nt/seh.h"
#include "nt/status.h"

#include <array>
#include <atomic>
#include <cstring>
#include <functional>
#include <thread>
#include <vector>

// Returns with its stack pointer 32 bytes below where it should be.
extern "C" int32_t hmLeaveStackMoved(void*, void*);
// Copies the return address 32 bytes further down and returns through the copy. Entered with the
// stack pointer at 0x1000, it leaves it at 0xFE8 where a normal return gives 0x1008. The result in
// eax is 0, so the call looks successful and nothing but the stack pointer tells that something
// went wrong.
asm(R"(
  .text
  .globl hmLeaveStackMoved
  .type hmLeaveStackMoved, @function
hmLeaveStackMoved:
  movq (%rsp), %rax
  subq $32, %rsp
  movq %rax, (%rsp)
  xorl %eax, %eax
  ret
  .size hmLeaveStackMoved, .-hmLeaveStackMoved
)");

namespace orvane_test {
namespace {

// A classic entry is called by its number with bit 31 set: entry 59 becomes 0x8000003B.
constexpr int32_t kWaitForCall = int32_t(0x80000000u | 59);
constexpr int32_t kUnsupportedEntry = int32_t(0x80000000u | 53);

// What the routines saw.
struct Seen {
  std::atomic<int> calls{0};
  std::atomic<int> inside{0};
  std::atomic<int> mostInside{0};
  // What record() returns. The tests set it to a nonzero value to make a call fail.
  std::atomic<int32_t> answer{0};
  std::atomic<uint8_t> level{0xFF};
  // The members from here on are not atomic: the tests read them after the call has ended, that is
  // after a direct call, a completed signal or a flush.
  std::thread::id thread;
  EPROCESS* process = nullptr;
  // Starts as 1, which is neither null nor a usable address, so a routine called with a null
  // context can be told from one that was never called.
  void* context = reinterpret_cast<void*>(1);
  std::array<uint8_t, QXC::kCallDataBytes> data{};
};

int32_t record(void* args, void* context) {
  auto* seen = static_cast<Seen*>(args);
  int now = ++seen->inside;
  // Keeps the highest number of overlapping runs. A failed exchange reloads most, and the loop
  // ends once the stored value is at least now: with now 2 and most 1 it stores 2, unless another
  // thread has stored 2 or more first.
  int most = seen->mostInside.load();
  while (now > most && !seen->mostInside.compare_exchange_weak(most, now)) {
  }
  seen->thread = std::this_thread::get_id();
  seen->process = win32::Process::current().kernel();
  seen->level = QXC::_executionLevel();
  seen->context = context;
  // Copies the full kCallDataBytes, so a context handed to this routine must be at least that
  // long.
  if (context != nullptr) std::memcpy(seen->data.data(), context, QXC::kCallDataBytes);
  // Gives another drain the chance to overlap, which the lock must prevent.
  for (int i = 0; i < 20; ++i) std::this_thread::yield();
  --seen->inside;
  // Counted last, after all other fields are written, so a test that sees the new count also finds
  // the details of that run.
  ++seen->calls;
  return seen->answer;
}

// Needs no return statement, because ExRaiseStatus does not come back.
int32_t raiseAccessViolation(void*, void*) { ExRaiseStatus(STATUS_ACCESS_VIOLATION); }

// Test data that differs by seed: the first byte is the seed and each further one adds 7 modulo
// 256, so pattern(3) starts 3, 10, 17. Swapped, shifted or missing data therefore shows up in a
// comparison.
std::array<uint8_t, QXC::kCallDataBytes> pattern(uint8_t seed) {
  std::array<uint8_t, QXC::kCallDataBytes> bytes;
  for (size_t i = 0; i < bytes.size(); ++i) bytes[i] = uint8_t(seed + i * 7);
  return bytes;
}

// A call context that counts its releases.
class CountingContext final : public QXC::CallContext {
 public:
  // Fills the caller's buffer with 0x5A so that a test can recognise in Seen::data where the
  // routine's context came from. Without a buffer there is nothing to fill and the answer is null.
  void* getContext(void* out) override {
    if (out != nullptr) std::memset(out, 0x5A, QXC::kCallDataBytes);
    return out;
  }
  void release() override { ++releases; }
  std::atomic<int> releases{0};
};

// A handler slot of some object, with its event data.
class SlotContext final : public QXC::OwnedCallContext {
 public:
  SlotContext() : OwnedCallContext(1, nullptr) {}
  // Works like CountingContext but with 0x33, which marks data that came through a handler slot.
  void* getContext(void* out) override {
    if (out != nullptr) std::memset(out, 0x33, QXC::kCallDataBytes);
    return out;
  }
};

// Runs the tests with two application processes that both have the driver open. a_ owns the
// objects under test, and b_ supplies handles that a_ must not be able to use.
class CallBacks : public ClientFixture {
 protected:
  void SetUp() override {
    ClientFixture::SetUp();
    open(*a_);
    open(*b_);
  }
  void TearDown() override {
    // The switch sits in the shared kernel object, so it is put back before the clients close,
    // even when a test ended early with it on.
    if (QXC::_kernel() != nullptr) QXC::_kernel()->checkMode = false;
    // Closing ends the clients' callbacks; a removal may wait for a callback
    // thread in 1 ms steps of the virtual clock.
    whileAdvancing([&] {
      for (win32::Process* p : {a_.get(), b_.get()}) {
        // The helper thread has to act as a thread of the process whose client is closed, since
        // QX_closeDriver takes no argument that names one.
        win32::ProcessThread in(*p);
        QX_closeDriver();
      }
    });
    ClientFixture::TearDown();
  }

  // Driver code of process p creating a callback (kernel-mode caller).
  static int32_t createInDriver(win32::Process& p, Seen* seen, uint32_t flags,
                                QXC::CallBackRoutine routine = &record) {
    win32::ProcessThread in(p);
    // Marks the calls in this scope as coming from the kernel. Without it a ring-0 routine is
    // refused with 0x10062000, as the argument checks below show.
    nt::KernelModeCall kernelMode;
    int32_t handle = -1;
    EXPECT_EQ(QXC::QX_createCallBack(&handle, routine, seen, int32_t(flags), 0), 0);
    return handle;
  }
  // A ring-3 callback made without the library's thread: the test plays the
  // application thread itself.
  static int32_t createRaw(win32::Process& p, Seen* seen, uint32_t flags) {
    win32::ProcessThread in(p);
    int32_t handle = 0;
    // The arguments travel as 64-bit words in the order of QX_createCallBack's parameters. As the
    // library is bypassed, no thread waits on the new callback, and its calls stay queued until
    // the test fetches them with waitForCall().
    const uint64_t words[5] = {uint64_t(uintptr_t(&handle)), uint64_t(uintptr_t(reinterpret_cast<void*>(&record))),
                               uint64_t(uintptr_t(seen)), flags, 0};
    EXPECT_EQ(QX_callDriver(QXCODE_QX_createCallBack, words, 5), 0);
    return handle;
  }
  // One wait of an application thread through classic entry 59.
  static int32_t waitForCall(int32_t handle, void** buffer, int32_t* result) {
    // The handle is widened without sign extension. buffer and result go in as addresses: result
    // carries the outcome of the previous call into the driver, so it must be set before the wait.
    const uint64_t words[4] = {uint32_t(handle), uint64_t(uintptr_t(buffer)), uint64_t(uintptr_t(result)), 0};
    return QX_callDriver(kWaitForCall, words, 4);
  }
  template <typename T>
  static QXC::_Held<T> object(int32_t handle) {
    // The answer holds the object for as long as it lives, which puts off a deletion. It compares
    // equal to null when no object of type T is found under the handle.
    return QXC::_referenceHandleAs<T>(handle);
  }
  static bool reportedCode(int code) {
    // count() may exceed the number of reports that are kept, so the search is capped. Older
    // reports are not found, which is why the tests clear the list right before the step they
    // check.
    int kept = std::min(QXC::ReportedErrors::count(), int(QXC::ReportedErrors::kKept));
    for (int i = 0; i < kept; ++i) {
      if (QXC::ReportedErrors::recent(i).code == code) return true;
    }
    return false;
  }
  // Runs body on a helper thread while this thread advances the virtual
  // clock (a removal waits in 1 ms steps for a thread to leave its wait).
  void whileAdvancing(const std::function<void()>& body) { QXC::whileAdvancing(machine_, body); }
  // Has no time limit: a condition that does not come true hangs the test instead of failing it.
  template <typename Predicate>
  static void until(Predicate predicate) {
    while (!predicate()) std::this_thread::yield();
  }
};

TEST_F(CallBacks, ArgumentChecksThroughTheLibrary) {
  Seen seen;
  int32_t ring3 = 0;
  int32_t foreign = 0;
  {
    win32::ProcessThread in(*a_);
    ASSERT_EQ(QX_createCallBack(&ring3, &record, &seen, 0, 0), 0);
  }
  {
    win32::ProcessThread in(*b_);
    // Owned by b_, while the whole table below runs as a_. The expected answer for such a handle
    // is the same 0x10111000 as for one that does not exist.
    ASSERT_EQ(QX_createCallBack(&foreign, &record, &seen, 0, 0), 0);
  }
  const int32_t ring0 = createInDriver(*a_, &seen, QXC::kCallBackRing0);
  int32_t out = -1;
  int32_t type = -1;
  struct Case {
    const char* what;
    std::function<int32_t()> call;
    int32_t code;
    const char* report;  // null: no report with this code
  };
  const Case cases[] = {
      {"create without handle pointer", [&] { return QX_createCallBack(nullptr, &record, &seen, 0, 0); }, 0x10061000,
       "Bad value for 1st parameter 'phCallBack' (phCallBack == null)"},
      {"create without routine", [&] { return QX_createCallBack(&out, nullptr, &seen, 0, 0); }, 0x10062000,
       "Bad value for 2nd parameter 'routine' (routine == null)"},
      {"quiet create without handle pointer",
       [&] { return QX_createCallBack(nullptr, &record, &seen, QX_FLAG_QUIET, 0); }, 0x10061000, nullptr},
      {"quiet create without routine", [&] { return QX_createCallBack(&out, nullptr, &seen, QX_FLAG_QUIET, 0); },
       0x10062000, nullptr},
      {"ring-0 routine named by an application",
       [&] { return QX_createCallBack(&out, &record, &seen, QXC::kCallBackRing0, 0); }, 0x10062000,
       "QX_createCallBack returned an error"},
      {"remove handle 0", [&] { return QX_removeCallBack(0); }, 0x10061000, nullptr},
      {"remove unknown handle", [&] { return QX_removeCallBack(0x3FFF0); }, 0x10111000, nullptr},
      {"remove another process's callback", [&] { return QX_removeCallBack(foreign); }, 0x10111000, nullptr},
      {"exec handle 0", [&] { return QX_execCallBack(0, nullptr, 0); }, 0x10061000,
       "Bad value for 1st parameter 'hCallBack' (hCallBack == QX_INVALID_HANDLE)"},
      {"quiet exec handle 0", [&] { return QX_execCallBack(0, nullptr, QX_FLAG_QUIET); }, 0x10111000,
       "Invalid handle for 1st parameter 'hCallBack'"},
      {"exec unknown handle", [&] { return QX_execCallBack(0x3FFF0, nullptr, 0); }, 0x10111000,
       "Invalid handle for 1st parameter 'hCallBack'"},
      {"exec another process's callback", [&] { return QX_execCallBack(foreign, nullptr, 0); }, 0x10111000,
       "Invalid handle for 1st parameter 'hCallBack'"},
      {"exec a ring-3 callback", [&] { return QX_execCallBack(ring3, nullptr, 0); }, 0x101D0000,
       "QX_execCallBack returned an error"},
      {"signal handle 0", [&] { return QX_signalObject(0, nullptr, 0); }, 0x10061000, nullptr},
      {"signal unknown handle", [&] { return QX_signalObject(0x3FFF0, nullptr, 0); }, 0x10111000, nullptr},
      {"type of handle 0", [&] { return QX_getObjectType(0, &type, 0); }, 0x10061000,
       "Bad value for 1st parameter 'hObject' (hObject == QX_INVALID_HANDLE)"},
      {"type without pointer", [&] { return QX_getObjectType(ring3, nullptr, 0); }, 0x10062000,
       "Bad value for 2nd parameter 'pType' (pType == null)"},
      {"type of unknown handle", [&] { return QX_getObjectType(0x3FFF0, &type, 0); }, 0x10111000,
       "Invalid handle for 1st parameter 'hObject'"},
      {"type of another process's object", [&] { return QX_getObjectType(foreign, &type, 0); }, 0x10111000,
       "Invalid handle for 1st parameter 'hObject'"},
      {"unsupported entry, valid handle",
       [&] {
         // The entry looks the handle up before it refuses the request: a valid handle gets
         // 0x100A0000, the unknown one in the next case 0x10111000.
         const uint64_t words[1] = {uint32_t(ring3)};
         return QX_callDriver(kUnsupportedEntry, words, 1);
       },
       0x100A0000, nullptr},
      {"unsupported entry, unknown handle",
       [&] {
         const uint64_t words[1] = {0x3FFF0};
         return QX_callDriver(kUnsupportedEntry, words, 1);
       },
       0x10111000, nullptr},
      {"wait on a ring-0 callback",
       [&] {
         // The handle is valid but names a ring-0 callback. The wait accepts ring-3 callbacks, so
         // the answer is that of an invalid handle.
         void* buffer = nullptr;
         int32_t result = 0;
         return waitForCall(ring0, &buffer, &result);
       },
       0x10111000, nullptr},
  };
  // The table holds lambdas that have not run yet. They are called in the loop below, on this
  // thread, as a thread of a_.
  win32::ProcessThread in(*a_);
  for (const Case& c : cases) {
    // Cleared for each case, because many share a code: a report left by an earlier case could
    // satisfy this check or break one that expects silence.
    QXC::ReportedErrors::clear();
    out = -1;
    EXPECT_EQ(c.call(), c.code) << c.what;
    if (c.report != nullptr) {
      EXPECT_TRUE(reported(c.code, c.report)) << c.what;
    } else {
      // Looks for the code under any text, so a quiet case fails even if the report is worded
      // differently.
      EXPECT_FALSE(reportedCode(c.code)) << c.what;
    }
  }
  // A failed creation writes handle 0.
  EXPECT_EQ(QX_createCallBack(&out, &record, &seen, QXC::kCallBackRing0, 0), 0x10062000);
  // out was last set to -1 at the start of the final pass, and that case does not touch it, so the
  // 0 comes from the failed creation just above.
  EXPECT_EQ(out, 0);
  // No refused request may have reached the routine, neither at once nor through a queue.
  EXPECT_EQ(seen.calls, 0);
}

TEST_F(CallBacks, ObjectTypesOfCallbacksAndOtherObjects) {
  Seen seen;
  const int32_t ring0 = createInDriver(*a_, &seen, QXC::kCallBackRing0);
  win32::ProcessThread in(*a_);
  int32_t ring3 = 0;
  ASSERT_EQ(QX_createCallBack(&ring3, &record, &seen, 0, 0), 0);
  int32_t user = 0;
  ASSERT_EQ(QX_allocHandle(&user, &seen, 0), 0);
  const struct {
    int32_t handle;
    int32_t type;
  } cases[] = {{ring3, 66}, {ring0, 67}, {user, 1}};
  // Ring-3 and ring-0 callbacks have type codes of their own, 66 and 67, and a handle from
  // QX_allocHandle has type 1.
  for (const auto& c : cases) {
    int32_t type = -1;
    EXPECT_EQ(QX_getObjectType(c.handle, &type, 0), 0);
    EXPECT_EQ(type, c.type);
  }
  // Only signal objects are signalled, only callbacks executed or removed.
  EXPECT_EQ(QX_signalObject(user, nullptr, 0), 0x10111000);
  EXPECT_EQ(QX_execCallBack(user, nullptr, QX_FLAG_QUIET), 0x10111000);
  EXPECT_EQ(QX_removeCallBack(user), 0x10111000);
  EXPECT_EQ(QX_removeCallBack(ring0), 0);
  // The ring-3 callback has a library thread waiting in it, so its removal needs the clock to
  // advance. The ring-0 one above has no such thread and is removed directly.
  whileAdvancing([&] {
    // The body runs on a helper thread, which is not yet a thread of a_ and could not name the
    // handle otherwise.
    win32::ProcessThread again(*a_);
    EXPECT_EQ(QX_removeCallBack(ring3), 0);
  });
  int32_t type = -1;
  EXPECT_EQ(QX_getObjectType(ring3, &type, QX_FLAG_QUIET), 0x10111000);
}

TEST_F(CallBacks, DirectRingZeroRunsInTheSignallersThread) {
  const auto bytes = pattern(3);
  struct Case {
    const char* what;
    uint32_t flags;
    const void* context;
    bool contextExpected;
    uint8_t firstByte;
  };
  const Case cases[] = {
      {"with data", QXC::kCallBackRing0 | QXC::kCallBackDirect, bytes.data(), true, bytes[0]},
      {"without data: zeros", QXC::kCallBackRing0 | QXC::kCallBackDirect, nullptr, true, 0},
      {"pArgs alone", QXC::kCallBackRing0 | QXC::kCallBackDirect | QXC::kCallBackNoContext, bytes.data(), false, 0},
  };
  for (const Case& c : cases) {
    Seen seen;
    // Neither zeros nor the pattern, so the case without data proves that zeros were really
    // delivered and not just left over.
    seen.data.fill(0xEE);
    const int32_t handle = createInDriver(*a_, &seen, c.flags);
    win32::ProcessThread in(*a_);
    nt::KernelModeCall kernelMode;
    EXPECT_EQ(QXC::QX_signalObject(handle, const_cast<void*>(c.context), 0), 0) << c.what;
    // Ran before the signal returned, on this thread, at its level.
    EXPECT_EQ(seen.calls, 1) << c.what;
    EXPECT_EQ(seen.thread, std::this_thread::get_id()) << c.what;
    EXPECT_EQ(seen.process, a_->kernel()) << c.what;
    EXPECT_EQ(seen.context != nullptr, c.contextExpected) << c.what;
    // With kCallBackNoContext the routine gets a null context and copies nothing, so there is no
    // data to compare.
    if (c.contextExpected) {
      EXPECT_EQ(seen.data[0], c.firstByte) << c.what;
      if (c.context != nullptr) {
        EXPECT_EQ(seen.data, bytes) << c.what;
      } else {
        EXPECT_EQ(seen.data, (std::array<uint8_t, QXC::kCallDataBytes>{})) << c.what;
      }
    }
    EXPECT_EQ(QXC::QX_removeCallBack(handle), 0);
  }
}

TEST_F(CallBacks, DeferredRingZeroRunsInDpcsOneAtATime) {
  Seen seen;
  const int32_t handle = createInDriver(*a_, &seen, QXC::kCallBackRing0);
  // Two threads with 40 signals each, hence 80 calls expected below.
  constexpr int kPerThread = 40;
  std::vector<std::thread> signallers;
  for (int t = 0; t < 2; ++t) {
    signallers.emplace_back([&] {
      win32::ProcessThread in(*a_);
      nt::KernelModeCall kernelMode;
      // A null context still makes a call of its own for every signal, unlike a caller's context
      // object that is pending already.
      for (int i = 0; i < kPerThread; ++i) EXPECT_EQ(QXC::QX_signalObject(handle, nullptr, 0), 0);
    });
  }
  for (auto& thread : signallers) thread.join();
  // The signals come back before their calls have run. Without the flush the counts below would be
  // read too early.
  KeFlushQueuedDpcs();
  EXPECT_EQ(seen.calls, 2 * kPerThread);
  // Two threads signal at the same time and record() yields 20 times while inside, so overlapping
  // drains would very likely push this to 2.
  EXPECT_EQ(seen.mostInside, 1);
  EXPECT_EQ(seen.level, QXC::kLevelDispatch);
  EXPECT_NE(seen.thread, std::this_thread::get_id());
  // The hold taken here ends with the statement and does not delay the removal at the end of the
  // test.
  EXPECT_EQ(object<QXC::Ring0CallBack>(handle)->pending, 0);

  // With 0x200 the signal returns only once the call has run.
  win32::ProcessThread in(*a_);
  nt::KernelModeCall kernelMode;
  const auto bytes = pattern(9);
  EXPECT_EQ(QXC::QX_signalObject(handle, const_cast<uint8_t*>(bytes.data()), QXC::kSignalObjectCompletion), 0);
  // 80 calls from the threads plus this one. No flush comes first, because the completion flag
  // already waited for the call.
  EXPECT_EQ(seen.calls, 2 * kPerThread + 1);
  EXPECT_EQ(seen.data, bytes);
  EXPECT_EQ(QXC::QX_removeCallBack(handle), 0);
  // Lets deferred work that is still queued finish before seen, which the routine writes to, goes
  // out of scope.
  KeFlushQueuedDpcs();
}

TEST_F(CallBacks, FailedCallAbortsUntilTheErrorIsCleared) {
  Seen seen;
  // A nonzero result counts as a failure of the call, and its value becomes the error that the
  // callback keeps.
  seen.answer = 5;
  const int32_t handle = createInDriver(*a_, &seen, QXC::kCallBackRing0);
  win32::ProcessThread in(*a_);
  nt::KernelModeCall kernelMode;
  QXC::ReportedErrors::clear();
  EXPECT_EQ(QXC::QX_execCallBack(handle, nullptr, 0), 5);
  // One failure leaves three reports, all with the routine's own code: the object going into its
  // error state, the failed call, and the function that returned the error.
  EXPECT_TRUE(reported(5, "Kernel object terminated"));
  EXPECT_TRUE(reported(5, "Callback with context returned with an error"));
  EXPECT_TRUE(reported(5, "QX_execCallBack returned an error"));
  EXPECT_EQ(seen.calls, 1);
  // Aborted: signals are released unexecuted and answer the first error.
  QXC::ReportedErrors::clear();
  // The answer is the stored 5, while the report carries 0x101D0000. Although completion was asked
  // for, the signal returns, since its call is released without running.
  EXPECT_EQ(QXC::QX_signalObject(handle, nullptr, QXC::kSignalObjectCompletion), 5);
  EXPECT_TRUE(reported(0x101D0000, "Kernel object terminated"));
  KeFlushQueuedDpcs();
  EXPECT_EQ(seen.calls, 1);
  // Executing clears the error first.
  seen.answer = 0;
  EXPECT_EQ(QXC::QX_execCallBack(handle, nullptr, 0), 0);
  EXPECT_EQ(seen.calls, 2);
  // So does 0x800000 on a signal.
  seen.answer = 6;
  // Aborts the callback once more, so that the next signal has an error to clear.
  EXPECT_EQ(QXC::QX_execCallBack(handle, nullptr, QX_FLAG_QUIET), 6);
  seen.answer = 0;
  EXPECT_EQ(QXC::QX_signalObject(handle, nullptr, QXC::kSignalObjectCompletion | QXC::kCallBackClearError), 0);
  // The calls that ran: the first answered 5, the second 0, the third 6, and the fourth is the
  // signal that cleared the error. The signal sent while aborted is not among them.
  EXPECT_EQ(seen.calls, 4);
  EXPECT_EQ(QXC::QX_removeCallBack(handle), 0);
  KeFlushQueuedDpcs();
}

TEST_F(CallBacks, AContextPendingTwiceIsOneCall) {
  Seen seen;
  const int32_t handle = createInDriver(*a_, &seen, QXC::kCallBackRing0);
  win32::ProcessThread in(*a_);
  nt::KernelModeCall kernelMode;
  auto callBack = object<QXC::Ring0CallBack>(handle);
  ASSERT_NE(callBack, nullptr);
  // Disabled: signals queue but no drain is posted.
  callBack->disable();
  CountingContext first, second;
  EXPECT_EQ(callBack->signal(&first, 1), 0);
  // The same context object is still queued, so this adds no second entry, whatever the second
  // argument is.
  EXPECT_EQ(callBack->signal(&first, 2), 0);
  EXPECT_EQ(callBack->pending, 1);
  EXPECT_EQ(first.releases, 1);  // the second signal's hold went back at once
  EXPECT_EQ(callBack->signal(&second, 1), 0);
  EXPECT_EQ(callBack->pending, 2);
  // Shows that the disabled callback posted nothing: after the flush there is still no call.
  KeFlushQueuedDpcs();
  EXPECT_EQ(seen.calls, 0);
  callBack->enable();
  // Nothing was posted while the callback was disabled, so the test drains the queue itself, on
  // this thread. The results can then be checked without a flush.
  callBack->_drainQueue();
  // Three signals but two contexts, hence two calls.
  EXPECT_EQ(seen.calls, 2);
  // As many releases as signals: one went back when the duplicate was refused, the other after the
  // call. A missing release would leak a hold, an extra one would end it too early.
  EXPECT_EQ(first.releases, 2);
  EXPECT_EQ(second.releases, 1);
  EXPECT_EQ(seen.data[0], 0x5A);
  EXPECT_EQ(QXC::QX_removeCallBack(handle), 0);
}

TEST_F(CallBacks, CheckModeCatchesAMovedStackPointerAndExceptionsBecomeCodes) {
  Seen seen;
  // These two routines ignore their arguments, so they need no Seen.
  const int32_t moved = createInDriver(*a_, nullptr, QXC::kCallBackRing0, &hmLeaveStackMoved);
  const int32_t raising = createInDriver(*a_, nullptr, QXC::kCallBackRing0, &raiseAccessViolation);
  const int32_t good = createInDriver(*a_, &seen, QXC::kCallBackRing0);
  win32::ProcessThread in(*a_);
  nt::KernelModeCall kernelMode;
  QXC::_kernel()->checkMode = true;
  // A local of the calling frame. It is volatile so that the comparison after the call reads
  // memory again and would notice a frame damaged by the moved stack pointer.
  volatile uint64_t canary = 0x1234567890ABCDEFull;
  QXC::ReportedErrors::clear();
  // The routine itself returned 0, so this code comes from the comparison of the stack pointer
  // before and after the call.
  EXPECT_EQ(QXC::QX_execCallBack(moved, nullptr, QX_FLAG_QUIET), 0x10450000);
  EXPECT_TRUE(reported(0x10450000, "Stack corruption"));
  EXPECT_EQ(canary, 0x1234567890ABCDEFull);
  // A routine that keeps its stack balanced passes the same check, and the thread is still able to
  // make calls after the bad one.
  EXPECT_EQ(QXC::QX_execCallBack(good, nullptr, QX_FLAG_QUIET), 0);
  EXPECT_EQ(seen.calls, 1);

  QXC::ReportedErrors::clear();
  // The exception status is combined with 0x3F000000: 0xC0000005 becomes 0xFF000005, which is
  // negative as an int32_t.
  const int32_t expected = int32_t(0x3F000000u | uint32_t(STATUS_ACCESS_VIOLATION));
  EXPECT_EQ(QXC::QX_execCallBack(raising, nullptr, QX_FLAG_QUIET), expected);
  EXPECT_TRUE(reportedCode(0x10080000));  // the exception filter saw it
  QXC::_kernel()->checkMode = false;
  // Exceptions become codes without check mode as well. The error stored by the previous run does
  // not get in the way, because executing clears it first.
  EXPECT_EQ(QXC::QX_execCallBack(raising, nullptr, QX_FLAG_QUIET), expected);
  for (int32_t h : {moved, raising, good}) EXPECT_EQ(QXC::QX_removeCallBack(h), 0);
}

TEST_F(CallBacks, RingThreeRunsOnAnApplicationThreadOfItsProcess) {
  struct Case {
    const char* what;
    uint32_t flags;
    bool contextExpected;
  };
  const Case cases[] = {{"with context", 0, true}, {"pArgs alone", QXC::kCallBackNoContext, false}};
  for (const Case& c : cases) {
    Seen seen;
    win32::ProcessThread in(*a_);
    int32_t handle = 0;
    // Goes through the user-mode library, whose own thread fetches the calls. That is why this
    // test contains no waiting loop.
    ASSERT_EQ(QX_createCallBack(&handle, &record, &seen, int32_t(c.flags), 0), 0);
    const auto bytes = pattern(17);
    // 0x200: back once the application thread asked for its next call.
    EXPECT_EQ(QX_signalObject(handle, const_cast<uint8_t*>(bytes.data()), QXC::kSignalObjectCompletion), 0);
    EXPECT_EQ(seen.calls, 1) << c.what;
    // The routine ran on the library's thread, not on the signalling one, but within the same
    // process.
    EXPECT_NE(seen.thread, std::this_thread::get_id()) << c.what;
    EXPECT_EQ(seen.process, a_->kernel()) << c.what;
    EXPECT_EQ(seen.context != nullptr, c.contextExpected) << c.what;
    if (c.contextExpected) {
      EXPECT_EQ(seen.data, bytes) << c.what;
    }
    // The routine's result travels with the next wait: 7 aborts the callback
    // and ends its thread; later signals answer the stored 7.
    seen.answer = 7;
    // Answers 0 although the routine returns 7: the completion says that the call is over and does
    // not carry its result.
    EXPECT_EQ(QX_signalObject(handle, nullptr, QXC::kSignalObjectCompletion), 0) << c.what;
    EXPECT_EQ(seen.calls, 2) << c.what;
    // The result arrives with the thread's next wait, and the signal may return before the error
    // is stored, so the test waits for the mark before it relies on it.
    until([&] { return object<QXC::Ring3CallBack>(handle)->aborted != 0; });
    EXPECT_EQ(QX_signalObject(handle, nullptr, QX_FLAG_QUIET), 7) << c.what;
    EXPECT_EQ(seen.calls, 2) << c.what;
    whileAdvancing([&] {
      win32::ProcessThread again(*a_);
      EXPECT_EQ(QX_removeCallBack(handle), 0) << c.what;
    });
  }
}

TEST_F(CallBacks, RemovalWakesTheWaitingThreadAndReleasesQueuedCalls) {
  Seen seen;
  const int32_t handle = createRaw(*a_, &seen, 0);
  auto callBack = object<QXC::Ring3CallBack>(handle);
  ASSERT_NE(callBack, nullptr);
  {
    win32::ProcessThread in(*a_);
    // pattern(1) is a temporary that is gone after this statement, yet its bytes are compared
    // later. The signal therefore has to copy the data into the queued call.
    EXPECT_EQ(QX_signalObject(handle, const_cast<uint8_t*>(pattern(1).data()), 0), 0);
    EXPECT_EQ(QX_signalObject(handle, const_cast<uint8_t*>(pattern(2).data()), 0), 0);
  }
  std::atomic<int32_t> lastResult{-1};
  std::atomic<int> served{0};
  std::thread application([&] {
    win32::ProcessThread in(*a_);
    alignas(16) uint8_t buffer[QXC::kCallDataBytes];
    void* pointer = buffer;
    int32_t result = 0;
    int32_t code;
    // Each wait hands in the result of the previous call, here 0, and fetches the next one. The
    // loop ends with the first code other than 0, which the removal causes.
    while ((code = waitForCall(handle, &pointer, &result)) == 0) {
      // Calls are served in the order of their signals: with served at 0 the buffer must hold
      // pattern(1), then pattern(2).
      EXPECT_EQ(std::memcmp(buffer, pattern(uint8_t(served + 1)).data(), sizeof buffer), 0);
      ++served;
    }
    lastResult = code;
  });
  // Both queued calls served; the thread then waits for the next.
  until([&] {
    // served reaches 2 before the thread is back in its wait. The other conditions make sure that
    // it is blocked there again, with no call in hand and none queued.
    return served == 2 && callBack->waiters == 1 && callBack->currentCall == nullptr && callBack->pending == 0;
  });
  {
    // A second waiter on the same callback is refused.
    win32::ProcessThread in(*a_);
    void* pointer = nullptr;
    int32_t result = 0;
    // The first waiter has to be in place for this refusal; otherwise the call would block this
    // thread. The until() above guarantees it.
    EXPECT_EQ(waitForCall(handle, &pointer, &result), 0x10190000);
  }
  whileAdvancing([&] {
    win32::ProcessThread in(*a_);
    // Must run while the application thread is blocked, since waking that thread is what this
    // removal is meant to show.
    EXPECT_EQ(QX_removeCallBack(handle), 0);
  });
  application.join();
  // The code that a wait answers when its callback is removed. It tells the serving thread to
  // stop, and it is read after the join, once the thread has stored it.
  EXPECT_EQ(lastResult, 0x10220000);
  EXPECT_EQ(seen.calls, 0);  // ring-3 routines never run inside the driver

  // Calls queued or handed out when a callback goes are released: the
  // signallers waiting for them return.
  const int32_t second = createRaw(*a_, &seen, 0);
  std::vector<std::thread> signallers;
  for (int i = 0; i < 2; ++i) {
    signallers.emplace_back([&] {
      win32::ProcessThread in(*a_);
      EXPECT_EQ(QX_signalObject(second, nullptr, QXC::kSignalObjectCompletion), 0);
    });
  }
  // Both signallers must have queued their calls first, so that one can be handed out and the
  // other is still waiting when the callback goes.
  until([&] { return object<QXC::Ring3CallBack>(second)->pending == 2; });
  {
    win32::ProcessThread in(*a_);
    alignas(16) uint8_t buffer[QXC::kCallDataBytes];
    void* pointer = buffer;
    int32_t result = 0;
    EXPECT_EQ(waitForCall(second, &pointer, &result), 0);  // takes one, never completes it
    // No clock is needed here: the thread that took the call is this one and is no longer inside a
    // wait.
    EXPECT_EQ(QX_removeCallBack(second), 0);
  }
  // Would hang if either call, the one handed out or the one still queued, were not released by
  // the removal.
  for (auto& thread : signallers) thread.join();
}

TEST_F(CallBacks, ARefusedWaitForCallsReturnsItsCodeAndLeavesTheCallBackServing) {
  Seen seen;
  const int32_t handle = createRaw(*a_, &seen, 0);
  auto callBack = object<QXC::Ring3CallBack>(handle);
  ASSERT_NE(callBack, nullptr);
  win32::ProcessThread in(*a_);
  alignas(16) uint8_t buffer[QXC::kCallDataBytes] = {};
  void* pointer = buffer;
  int32_t result = 0;
  QXC::ReportedErrors::clear();
  {
    // Nothing is queued, so the thread would have to block, which a caller
    // at task level may not.
    QXC::_ContextPush taskLevel(QXC::kLevelTask);
    // The refusal happens after the wait has already marked its waiter and taken the shared hold,
    // so both have to be undone on this path. The checks below look at them one by one.
    EXPECT_EQ(waitForCall(handle, &pointer, &result), 0x103C0000);
  }
  EXPECT_TRUE(reportedCode(0x103C0000));
  EXPECT_EQ(callBack->waiters, 0) << "the waiter mark was given back";
  EXPECT_EQ(callBack->waitLock.value, 0) << "the shared hold was given back";
  // The callback still serves its application thread.
  const auto bytes = pattern(9);
  EXPECT_EQ(QX_signalObject(handle, const_cast<uint8_t*>(bytes.data()), 0), 0);
  // The call is already queued, so this wait returns without blocking. A waiter mark left over
  // from the refused wait would have it turned away as a second waiter.
  EXPECT_EQ(waitForCall(handle, &pointer, &result), 0);
  EXPECT_EQ(std::memcmp(buffer, bytes.data(), sizeof buffer), 0);
  EXPECT_EQ(QX_removeCallBack(handle), 0);
}

}  // namespace
}  // namespace orvane_test

namespace orvane_test {
namespace {

TEST_F(CallBacks, HandlerSlotsSignalCallbacksAndCountInstallations) {
  Seen seen;
  const int32_t handle = createInDriver(*a_, &seen, QXC::kCallBackRing0 | QXC::kCallBackDirect);
  win32::ProcessThread in(*a_);
  nt::KernelModeCall kernelMode;
  auto callBack = object<QXC::Ring0CallBack>(handle);
  ASSERT_NE(callBack, nullptr);
  SlotContext slot;
  // Installing counts on the callback how many slots refer to it: useCount goes from 0 to 1.
  ASSERT_EQ(QXC::SignalSlot::install(&slot, callBack), 0);
  EXPECT_EQ(callBack->useCount, 1);
  // The slot itself serves as the call's context, which is why the routine sees the 0x33 bytes of
  // SlotContext::getContext().
  EXPECT_EQ(QXC::SignalSlot::signal(&slot), 0);
  EXPECT_EQ(seen.calls, 1);
  EXPECT_EQ(seen.data[0], 0x33);
  EXPECT_EQ(slot.lock.value, 0);  // the call gave the slot's hold back
  // Installing null takes the callback out of the slot again and lowers its count.
  ASSERT_EQ(QXC::SignalSlot::install(&slot, nullptr), 0);
  EXPECT_EQ(callBack->useCount, 0);
  // Uninstalling counts down and stops at 0.
  callBack->useCount = 2;
  // The answers of three removals from a count of 2: 2 to 1, 1 to 0, and 0 stays 0 instead of
  // turning negative.
  const int32_t expected[] = {1, 0, 0};
  for (int32_t count : expected) EXPECT_EQ(QXC::KrnlSignal::uninstall(callBack), count);
  EXPECT_EQ(callBack->useCount, 0);
  EXPECT_EQ(QXC::QX_removeCallBack(handle), 0);
}

TEST_F(CallBacks, TargetWidthFollowsTheOwnerProcess) {
  auto app32 = win32::Process::create("app32.exe", true, true);
  open(*app32);
  Seen seen;
  const struct {
    win32::Process* process;
    uint32_t flags;
    bool is32Bit;
  } cases[] = {{app32.get(), 0, true}, {a_.get(), 0, false}, {app32.get(), QXC::kCallBackRing0, false}};
  // A ring-3 callback takes the width of its process. The last case is a ring-0 callback of the
  // 32-bit process and still has a 64-bit target, since its routine runs in the driver.
  for (const auto& c : cases) {
    const int32_t handle = createInDriver(*c.process, &seen, c.flags);
    win32::ProcessThread in(*c.process);
    auto callBack = object<QXC::KrnlCallBack>(handle);
    ASSERT_NE(callBack, nullptr);
    EXPECT_EQ(callBack->isTarget32Bit(), c.is32Bit);
    nt::KernelModeCall kernelMode;
    EXPECT_EQ(QXC::QX_removeCallBack(handle), 0);
  }
  // TearDown() closes a_ and b_ and does not know this local process, so its client is closed
  // here.
  win32::ProcessThread in(*app32);
  EXPECT_EQ(QX_closeDriver(), 0);
}

}  // namespace
}  // namespace orvane_test

namespace orvane_test {
namespace {

std::atomic<int> blockersInside{0};
std::atomic<bool> blockerRelease{false};

// Keeps its processor inside a deferred call until blockerRelease is set, so calls queued behind
// it cannot start.
void blockDpcs(KDPC*, PVOID, PVOID, PVOID) {
  ++blockersInside;
  while (!blockerRelease) std::this_thread::yield();
}

TEST_F(CallBacks, RemovalWhileADrainIsQueuedDeletesAfterTheDrain) {
  Seen seen;
  const int32_t handle = createInDriver(*a_, &seen, QXC::kCallBackRing0);
  // Holds the deferred calls of both Windows processors back.
  KDPC blockers[2];
  // These are globals, so they are reset before use; values left from an earlier run would let the
  // blockers pass at once.
  blockersInside = 0;
  blockerRelease = false;
  for (int cpu = 0; cpu < 2; ++cpu) {
    KeInitializeDpc(&blockers[cpu], &blockDpcs, nullptr);
    // The target has to be set before the call is queued, so that each of the two processors gets
    // one blocker.
    KeSetTargetProcessorDpc(&blockers[cpu], CCHAR(cpu));
    KeInsertQueueDpc(&blockers[cpu], nullptr, nullptr);
  }
  // Both blockers must be running before the signal. On a free processor the drain could otherwise
  // run before the removal.
  until([] { return blockersInside == 2; });
  {
    win32::ProcessThread in(*a_);
    nt::KernelModeCall kernelMode;
    EXPECT_EQ(QXC::QX_signalObject(handle, nullptr, 0), 0);
    // Must return without waiting for the queued drain: the blockers are let go further down, so a
    // wait here would not end.
    EXPECT_EQ(QXC::QX_removeCallBack(handle), 0);
  }
  blockerRelease = true;
  // Also needed for lifetime: blockers and seen are on this stack and must not be left while a
  // deferred call still uses them.
  KeFlushQueuedDpcs();
  // The drain found the callback closed: the call was released, not run.
  EXPECT_EQ(seen.calls, 0);
}

}  // namespace
}  // namespace orvane_test

namespace orvane_test {
namespace {

// Real time does not run on this PC: the thread has no proxy task, and the
// call runs in the thread itself instead of failing.
TEST_F(CallBacks, ExecutingWithFlag0x100WithoutRealTimeRunsInTheCaller) {
  struct Case {
    uint32_t objectFlags;
    int32_t callFlags;
  };
  // The proxy-task flag comes once from the creation and once from the single call; both ways must
  // end in the same fallback.
  for (const Case& c : {Case{QXC::kCallBackRing0 | QXC::kCallBackProxyTask, 0},
                        Case{QXC::kCallBackRing0, int32_t(QXC::kCallBackProxyTask)}}) {
    Seen seen;
    const int32_t handle = createInDriver(*a_, &seen, c.objectFlags);
    win32::ProcessThread in(*a_);
    nt::KernelModeCall kernelMode;
    const auto bytes = pattern(5);
    EXPECT_EQ(QXC::QX_execCallBack(handle, const_cast<uint8_t*>(bytes.data()), c.callFlags), 0);
    EXPECT_EQ(seen.calls, 1);
    // The call stays at the level of an ordinary Windows thread and is not raised to task level.
    EXPECT_EQ(seen.level, QXC::kLevelWindows);
    EXPECT_EQ(seen.thread, std::this_thread::get_id());
    EXPECT_EQ(seen.data, bytes);
    EXPECT_EQ(QXC::QX_removeCallBack(handle), 0);
  }
}


// A routine that removes its own callback while the call that runs it still
// uses the object.
struct SelfRemoval {
  int32_t handle = 0;
  bool deleted = false;
  // A copy of deleted taken while the routine is still running, which separates a deletion during
  // the call from one after it.
  bool deletedInside = false;
  // The object whose deletion was intercepted; the test frees it at the end.
  QXC::KrnlResource* kept = nullptr;
};

int32_t removeOwnCallBack(void* args, void*) {
  auto* state = static_cast<SelfRemoval*>(args);
  // Works on the thread that is inside the callback, so the removal must succeed without waiting
  // for that call to end.
  EXPECT_EQ(QXC::QX_removeCallBack(state->handle), 0);
  state->deletedInside = state->deleted;
  return 0;
}

TEST_F(CallBacks, ACallBackRemovedByItsOwnRoutineOutlivesTheCallThatRunsIt) {
  SelfRemoval state;
  state.handle = createInDriver(*a_, nullptr, QXC::kCallBackRing0 | QXC::kCallBackDirect, &removeOwnCallBack);
  {
    // Held only while it is set up: the test's hold must not keep it alive.
    auto callBack = object<QXC::KrnlCallBack>(state.handle);
    ASSERT_NE(callBack, nullptr);
    // The routine's argument is fixed at creation: point it at the state.
    callBack->pArgs = &state;
    // The test keeps the object's memory, so that a use after the deletion
    // does no harm here and is seen.
    callBack->deleter = QXC::_Delegate<void(QXC::KrnlResource*)>([&state](QXC::KrnlResource* resource) {
      state.deleted = true;
      state.kept = resource;
    });
  }
  {
    win32::ProcessThread in(*a_);
    nt::KernelModeCall kernelMode;
    // The call's own hold is the last one left after the routine removed the handle, so the
    // deletion happens when this call gives it back.
    EXPECT_EQ(QXC::QX_execCallBack(state.handle, nullptr, 0), 0);
  }
  EXPECT_FALSE(state.deletedInside) << "the callback was deleted while its call still ran";
  EXPECT_TRUE(state.deleted) << "the removal completes once the call is done";
  EXPECT_EQ(object<QXC::KrnlCallBack>(state.handle), nullptr);
  // Frees the memory that the replaced deleter left alone. If the deleter did not run, kept is
  // null and this does nothing.
  delete state.kept;
}

}  // namespace
}  // namespace orvane_test
