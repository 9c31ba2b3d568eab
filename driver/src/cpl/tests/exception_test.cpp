/*
 * Follows an error from its packed code to the raised status: codes are built and taken apart,
 * exception objects format their text, and raises run under SehGuard, which turns them back into a
 * status to compare. An exception takes its message buffer from the shared pool when constructed,
 * and a raise records a report and gives the buffer back. The pool is also tested alone, as a
 * local object, for its growth, exhaustion and use by several threads. Two pieces of state outlive
 * a test: the kept reports, which RaiseTest clears first, and the allocation limit, which has to
 * be lifted with allowAll after use.
 */
#include "cpl/exception.h"

#include "cpl/blockalloc.h"
#include "cpl/errorreport.h"
#include "cpl/msgbufferpool.h"
#include "kscopeguard.h"
#include "nt/seh.h"
#include "nt/status.h"
#include "qxerror.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cstdio>
#include <cstring>
#include <functional>
#include <memory>
#include <set>
#include <string>
#include <thread>
#include <vector>

namespace QXC {
namespace {

// A code holds the detail in its low 12 bits, the sub-code in the next 4 and the error number in
// bits 16 to 29. So 0x10117400 reads as number 0x1011, sub-code 7, detail 0x400.
TEST(ResultCode, CallersCompareByTheErrorNumber) {
  struct Case {
    uint32_t code;
    QXError family;
    int subCode;
    int detail;
  };
  const Case cases[] = {
      {0x10061000, QXERROR_BAD_PARAMETER, 1, 0},   // bad first parameter
      {0x10230000, QXERROR_TIMEOUT, 0, 0},
      {0xD0230001, QXERROR_TIMEOUT, 0, 1},         // with folded severity bits
      {0x10121005, QXERROR_BAD_CALL, 1, 5},        // classic dispatch table, slot 5
      {0x10117400, QXERROR_INVALID_HANDLE, 7, 0x400},
      {0x1040FFFF, QXERROR_NO_REALTIME, 0xF, 0xFFF},
      {0x11113000, QXERROR_TOO_MANY, 3, 0},
      {0x170B1000, QXERROR_NO_DATA, 1, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << std::hex << c.code);
    const QXError code = static_cast<QXError>(c.code);
    // The mask drops the top two bits, where a folded status keeps its severity: 0xD0230001 gives
    // 0xD023, then 0x1023, the same number as the plain timeout code 0x10230000.
    EXPECT_EQ(qxErrorNumber(code), static_cast<int>((c.code >> 16) & 0x3FFF));
    EXPECT_TRUE(qxErrorIs(code, c.family));
    EXPECT_EQ(qxErrorSubCode(code), c.subCode);
    EXPECT_EQ(qxErrorDetail(code), c.detail);
  }
  EXPECT_FALSE(qxErrorIs(QXERROR_TIMEOUT, QXERROR_ABORTED));
  EXPECT_EQ(qxErrorCode(QXERROR_BAD_PARAMETER, 2), 0x10062000);
  // A detail wider than 12 bits is cut, not carried into the sub-code: 0x7FFF becomes 0xFFF and
  // sub-code 2 survives.
  EXPECT_EQ(qxErrorCode(QXERROR_BAD_CALL, 2, 0x7FFF), 0x10122FFF);
  // The vector goes into the error number itself, not into the detail: 0x0E ends up in bits 16 to
  // 23.
  EXPECT_EQ(static_cast<uint32_t>(qxCpuExceptionCode(0x0E)), 0x3F0E0000u);
  EXPECT_EQ(qxErrorNumber(qxCpuExceptionCode(0x0E)), 0x3F0E);
}

// In the usual form 0xC0000022 keeps its severity 0xC0000000 and its low bits 0x022; or-ing in
// 0x10130000 for the family and 0x1000 for the sub-code gives 0xD0131022. The whole-status form
// masks nothing: 0xC00A0001 under the same family merges 0x0A with 0x13 into 0x1B, so its number
// reads 0x101B instead of 0x1013.
TEST(ResultCode, FoldingWindowsStatuses) {
  struct Case {
    uint32_t folded;
    uint32_t expected;
  };
  const Case cases[] = {
      // Severity and low 12 bits under a family number and sub-code.
      {static_cast<uint32_t>(qxFoldStatus(ntStatus(0xC0000022), QXERROR_REGISTRY, 1)), 0xD0131022},
      {static_cast<uint32_t>(qxFoldStatus(ntStatus(0xC0000034), QXERROR_REGISTRY, 8)),
       (0xC0000034u & 0xD0138FFFu) | 0x10138000u},
      {static_cast<uint32_t>(qxFoldStatus(ntStatus(0xC0000035), QXERROR_ALREADY_IN_USE, 1)), 0xD0191035},
      {static_cast<uint32_t>(qxFoldStatus(ntStatus(0x80000005), QXERROR_DEVICE_OBJECT, 5)), 0x90265005},
      {static_cast<uint32_t>(qxFoldStatus(0x00000103, QXERROR_REGISTRY, 0xF)), 0x1013F103},
      // The whole status under the internal number.
      {static_cast<uint32_t>(qxFoldStatusInternal(ntStatus(0xC0000017))), 0xD0080017},
      // The whole status or-ed under any family and sub-code: the status's own
      // bits 16-29 stay, unlike in the usual form.
      {static_cast<uint32_t>(qxFoldWholeStatus(ntStatus(0xC00A0001), QXERROR_REGISTRY, 4)), 0xD01B4001},
      {static_cast<uint32_t>(qxFoldWholeStatus(ntStatus(0xC000009A), QXERROR_INTERRUPT_SETUP)), 0xD03E009A},
      {static_cast<uint32_t>(qxFoldWholeStatus(ntStatus(0xC0000005), QXERROR_CPU_EXCEPTION)), 0xFF000005},
      // The low 16 bits with the severity bits.
      {static_cast<uint32_t>(qxFoldStatusLow16(ntStatus(0xC0001234))), 0xD0001234},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(c.folded, c.expected) << std::hex << c.expected;
  }
  // Folding must not disturb the family comparison that callers rely on, even with severity bits
  // set.
  EXPECT_TRUE(qxErrorIs(qxFoldStatus(ntStatus(0xC0000022), QXERROR_REGISTRY, 1), QXERROR_REGISTRY));
}

// The class code belongs to the type and is separate from the code an object carries: the XError
// built with 0x10230000 still answers 0x10080000. Only the two objects carrying code 0 report that
// they are no error.
TEST(ExceptionClasses, IsErrorAndClassCodes) {
  XException exception("x");
  XRunTimeError runTime("x");
  XMemoryError memory("x");
  XNotSupported notSupported("x");
  XNtError nt("x", 5);
  XInvalidArgument invalid;
  XError error(0x10230000, "x");
  XError noError(0, "x");
  XRegistry registry(ntStatus(0xD0131022), "x");
  XRegistry noRegistry(0, "x");

  struct Case {
    const char* name;
    // A reference keeps the derived object whole; storing an XException by value would slice it
    // and lose the answers of its class. The objects are therefore declared before the table and
    // outlive it.
    const XException& object;
    bool isError;
    uint32_t classCode;
  };
  const Case cases[] = {
      {"XException", exception, true, 0x10090000},     {"XRunTimeError", runTime, true, 0x10090000},
      {"XMemoryError", memory, true, 0x101A0000},      {"XNotSupported", notSupported, true, 0x100A0000},
      {"XNtError", nt, true, 0x10090000},              {"XInvalidArgument", invalid, true, 0x10090000},
      {"XError", error, true, 0x10080000},             {"XError 0", noError, false, 0x10080000},
      {"XRegistry", registry, true, 0x10080000},       {"XRegistry 0", noRegistry, false, 0x10080000},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(c.object.isError(), c.isError) << c.name;
    EXPECT_EQ(static_cast<uint32_t>(c.object.errorCode()), c.classCode) << c.name;
  }
  EXPECT_STREQ(invalid.messageText(), "Illegal instruction");
}

TEST(ExceptionClasses, MessageIsCopiedCutAndZeroFilled) {
  std::string longText(1500, 'm');
  struct Case {
    const char* text;
    size_t length;
  };
  // A null text is accepted and gives an empty message in a real buffer, not a null message. The
  // 1500 characters are cut to 1023, leaving room for the terminator.
  const Case cases[] = {{"short", 5}, {nullptr, 0}, {"", 0}, {longText.c_str(), 1023}};
  for (const Case& c : cases) {
    XRunTimeError e(c.text);
    ASSERT_NE(e.message, nullptr);
    EXPECT_EQ(std::strlen(e.message->text), c.length);
    // Starting at the terminator, the rest of the buffer must be zero as well. Buffers are reused
    // through the pool, so a shorter message would otherwise trail the remains of an earlier one.
    for (size_t i = c.length; i < sizeof(e.message->text); ++i) {
      ASSERT_EQ(e.message->text[i], 0) << "byte " << i;
    }
  }
}

// The status is printed as eight hex digits with leading zeros, so 0x103 appears as 0x00000103,
// and a null text is printed as "(null)" instead of being followed.
TEST(ExceptionClasses, NtErrorFormatsTextAndStatus) {
  struct Case {
    const char* text;
    int32_t status;
    const char* message;
  };
  const Case cases[] = {
      {"PsCreateSystemThread", ntStatus(0xC000009A), "PsCreateSystemThread = 0xc000009a"},
      {"ZwOpenKey", 0x103, "ZwOpenKey = 0x00000103"},
      {nullptr, 0, "(null) = 0x00000000"},
  };
  for (const Case& c : cases) {
    XNtError e(c.text, c.status);
    EXPECT_STREQ(e.messageText(), c.message);
    EXPECT_EQ(e.status, c.status);
  }
}

class RaiseTest : public ::testing::Test {
 protected:
  // The kept reports are shared by the whole process, so they are emptied before the test looks at
  // the newest one.
  void SetUp() override { ReportedErrors::clear(); }
};

// The two raise functions differ in the code they use. _throwException raises the code of the
// class, so an XNtError holding 0xC000009A still ends as 0x10090000; _throwError raises the code
// the object carries, so the XError ends as 0x10230000.
TEST_F(RaiseTest, RaisedCodesAndReports) {
  struct Case {
    const char* name;
    // Position and exception are locals of the callable, so the raise has to unwind a frame that
    // still owns them.
    std::function<void()> raise;
    uint32_t raised;
    const char* message;
  };
  const Case cases[] = {
      {"XNtError raises its class code",
       [] {
         SourcePosition position("hw\\cpus", 120);
         XNtError error("PsCreateSystemThread", ntStatus(0xC000009A));
         _throwException(position, error);
       },
       0x10090000, "Exception occurred: PsCreateSystemThread = 0xc000009a"},
      {"XMemoryError",
       [] {
         SourcePosition position("hw\\cpus", 120);
         XMemoryError error("Could not allocate pool memory.");
         _throwException(position, error);
       },
       0x101A0000, "Exception occurred: Could not allocate pool memory."},
      {"XInvalidArgument",
       [] {
         SourcePosition position("hw\\cpus", 120);
         XInvalidArgument error;
         _throwException(position, error);
       },
       0x10090000, "Exception occurred: Illegal instruction"},
      {"XError raises the code it carries",
       [] {
         SourcePosition position("hw\\cpus", 120);
         XError error(0x10230000, "Command timeout");
         _throwError(position, error);
       },
       0x10230000, "Exception occurred: Command timeout"},
      {"XRegistry",
       [] {
         SourcePosition position("hw\\cpus", 120);
         XRegistry error(ntStatus(0xD0131022), "cannot create registry key");
         _throwError(position, error);
       },
       0xD0131022, "Exception occurred: cannot create registry key"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Counting from here proves that one raise leaves exactly one report, and makes recent(0) the
    // report of this case and not of the one before.
    const int before = ReportedErrors::count();
    NTSTATUS status = SehGuard(c.raise);
    EXPECT_EQ(static_cast<uint32_t>(status), c.raised);
    ASSERT_EQ(ReportedErrors::count(), before + 1);
    ReportedError report = ReportedErrors::recent(0);
    EXPECT_EQ(static_cast<uint32_t>(report.code), c.raised);
    EXPECT_STREQ(report.message, c.message);
    EXPECT_STREQ(report.sourceFile, "hw\\cpus");
    EXPECT_EQ(report.line, 120);
    char text[256];
    std::snprintf(text, sizeof(text), "ERROR %08x (%s) - hw\\cpus (120)", c.raised, c.message);
    EXPECT_STREQ(report.text, text);
  }
  EXPECT_EQ(ReportedErrors::stopCount(), 0);
}

TEST_F(RaiseTest, MessageBufferGoesBackOnceThoughTheFrameUnwinds) {
  MsgBuffer* used = nullptr;
  NTSTATUS status = SehGuard([&] {
    SourcePosition position("cpl\\test", 1);
    XException error("unwound");
    // Remembered before the raise, because the exception object no longer exists once SehGuard has
    // returned.
    used = error.message;
    _throwException(position, error);
  });
  EXPECT_EQ(static_cast<uint32_t>(status), 0x10090000u);
  ASSERT_NE(used, nullptr);
  // Given back exactly once: it is the next buffer handed out, and only once.
  XException first("a");
  XException second("b");
  // This relies on the pool serving the buffer given back last. Had both the raise and the
  // destructor returned it, the pool would hold it twice and the second exception would receive it
  // too.
  EXPECT_EQ(first.message, used);
  EXPECT_NE(second.message, used);
}

TEST_F(RaiseTest, AScopeGuardCleansUpOnEveryWayOutUntilDismissed) {
  struct Case {
    const char* what;
    bool dismiss;  // before the raise, if any
    bool raise;
    int cleanups;
  };
  const Case cases[] = {
      {"a raise unwinds the scope", false, true, 1},
      {"a plain return", false, false, 1},
      {"dismissed, then a plain return", true, false, 0},
      {"dismissed, then a raise", true, true, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // Lives outside the guarded scope so that the count survives the unwinding and can be read
    // afterwards.
    int cleanups = 0;
    NTSTATUS status = SehGuard([&] {
      ScopeGuard guard([&cleanups] { ++cleanups; });
      // Dismissal comes before the raise; it must cancel the cleanup for unwinding as well as for
      // a plain return.
      if (c.dismiss) guard.dismiss();
      if (c.raise) {
        SourcePosition position("cpl\\test", 2);
        XError error(0x10230000, "raised in the guarded scope");
        _throwError(position, error);
      }
    });
    // A scope that ends without a raise makes SehGuard return 0, so the status confirms which way
    // out was taken.
    EXPECT_EQ(static_cast<uint32_t>(status), c.raise ? 0x10230000u : 0u);
    EXPECT_EQ(cleanups, c.cleanups);
  }
}

// Growth happens ahead of need: the first take already allocates two areas, the one in use and the
// backup. Moving on to the backup allocates the next one, which is why the 64th take raises the
// count from 2 to 3.
TEST(MsgBufferPool, SixtyThreeBuffersPerAreaThenTheBackup) {
  const long before = BlockAllocTesting::liveBlocks();
  {
    MsgBufferPool pool;
    std::vector<MsgBuffer*> taken;
    taken.push_back(pool.take());
    ASSERT_NE(taken[0], nullptr);
    EXPECT_EQ(pool.areaCount(), 2) << "first area and a ready backup";
    const void* firstBackup = pool.backupArea();
    ASSERT_NE(firstBackup, nullptr);
    for (int i = 1; i < 63; ++i) {
      taken.push_back(pool.take());
      ASSERT_NE(taken.back(), nullptr);
      // Pointer arithmetic on MsgBuffer shows that the buffers of an area lie next to each other,
      // 63 in a row.
      EXPECT_EQ(taken.back(), taken[0] + i) << "handed out in address order";
    }
    EXPECT_EQ(pool.backupArea(), firstBackup);
    // The 64th takes the first buffer of the backup area, and a new backup is ready.
    MsgBuffer* sixtyFourth = pool.take();
    EXPECT_EQ(static_cast<const void*>(sixtyFourth), firstBackup);
    EXPECT_NE(pool.backupArea(), nullptr);
    EXPECT_NE(pool.backupArea(), firstBackup);
    EXPECT_EQ(pool.areaCount(), 3);
    taken.push_back(sixtyFourth);

    // A set drops duplicates, so equal sizes mean that none of the 64 buffers was handed out
    // twice.
    std::set<MsgBuffer*> distinct(taken.begin(), taken.end());
    EXPECT_EQ(distinct.size(), taken.size());
    for (MsgBuffer* b : taken) {
      pool.give(b);
    }
    // Given back buffers are served again before any new area is carved.
    for (int i = 0; i < 126; ++i) {
      // The 126 takes are the 64 returned buffers plus the 62 still unused in the second area.
      // They empty both areas exactly, while the third stays untouched as the backup.
      ASSERT_NE(pool.take(), nullptr);
    }
    EXPECT_EQ(pool.areaCount(), 3);
  }
  EXPECT_EQ(BlockAllocTesting::liveBlocks(), before) << "destroying the pool frees every area";
}

TEST(MsgBufferPool, WithoutBackupTheListRunsDryUntilABackupCanBePrepared) {
  const long before = BlockAllocTesting::liveBlocks();
  {
    MsgBufferPool pool;
    ASSERT_NE(pool.take(), nullptr);  // first area and backup exist now
    BlockAllocTesting::failAfter(0);  // no further backup can be prepared
    // Starts at 1 for the buffer taken above. With allocation failing, the loop can use only the
    // rest of the first area and the 63 buffers of the existing backup, 126 in all.
    int served = 1;
    while (pool.take() != nullptr) {
      ++served;
    }
    EXPECT_EQ(served, 2 * 63);
    EXPECT_EQ(pool.backupArea(), nullptr);
    // A dry pool keeps answering null as long as memory is missing; it neither raises nor blocks.
    EXPECT_EQ(pool.take(), nullptr);
    // Once memory is back, the next empty list prepares a backup again.
    BlockAllocTesting::allowAll();
    EXPECT_NE(pool.take(), nullptr);
    EXPECT_NE(pool.backupArea(), nullptr);
  }
  EXPECT_EQ(BlockAllocTesting::liveBlocks(), before);

  // Construction needs no memory, as the first area is only allocated by the first take. A failed
  // start must not be remembered, or the pool would stay unusable after memory returns.
  MsgBufferPool unstarted;
  BlockAllocTesting::failAfter(0);
  EXPECT_EQ(unstarted.take(), nullptr) << "no first area";
  BlockAllocTesting::allowAll();
  EXPECT_NE(unstarted.take(), nullptr) << "started on the next use";
}

// Each thread stamps its buffers with its own letter and checks the stamp before giving them back,
// so a buffer held by two threads shows a foreign letter. Four threads holding up to 40 buffers
// can need 160, more than the 126 of two areas, so growth may run during the contention too.
TEST(MsgBufferPool, ConcurrentTakeAndGiveNeverShareABuffer) {
  MsgBufferPool pool;
  std::vector<std::thread> threads;
  std::atomic<int> failures{0};
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([&pool, &failures, t] {
      std::vector<MsgBuffer*> held;
      for (int i = 0; i < 20000; ++i) {
        // Two iterations of three take a buffer and the third gives one back, so the holdings rise
        // slowly to the limit of 40 and then hover there.
        if (held.size() < 40 && (i % 3 != 2)) {
          MsgBuffer* b = pool.take();
          if (b == nullptr) {
            continue;  // the backup is being prepared by another thread
          }
          std::memset(b->text, 'A' + t, sizeof(b->text));
          held.push_back(b);
        } else if (!held.empty()) {
          MsgBuffer* b = held.back();
          held.pop_back();
          // The check has to come before give: from then on another thread may take the buffer and
          // write its own letter.
          for (char c : b->text) {
            if (c != 'A' + t) {
              failures.fetch_add(1);
              break;
            }
          }
          pool.give(b);
        }
      }
      for (MsgBuffer* b : held) {
        pool.give(b);
      }
    });
  }
  for (auto& t : threads) {
    // The threads refer to the pool and the counter on this stack frame, so they must end before
    // the counter is read and before either is destroyed.
    t.join();
  }
  EXPECT_EQ(failures.load(), 0) << "a buffer was handed to two holders";
}

// Two hundred live exceptions need more than three areas of 63, which hold 189, so the shared pool
// has to grow while nothing is given back.
TEST(ExceptionMessages, SixtyFourExceptionsAliveAtOnceAllHaveMessages) {
  std::vector<std::unique_ptr<XException>> alive;
  for (int i = 0; i < 200; ++i) {
    alive.push_back(std::make_unique<XException>(std::to_string(i).c_str()));
  }
  std::set<MsgBuffer*> buffers;
  for (int i = 0; i < 200; ++i) {
    ASSERT_NE(alive[i]->message, nullptr) << i;
    // The string the exception was built from was a temporary and is long gone; the text can only
    // match if it was copied into the buffer.
    EXPECT_STREQ(alive[i]->messageText(), std::to_string(i).c_str());
    buffers.insert(alive[i]->message);
  }
  EXPECT_EQ(buffers.size(), 200u);
}

TEST_F(RaiseTest, ExhaustedPoolGivesAnExceptionWithoutMessage) {
  MsgBufferPool& pool = MsgBufferPool::instance();
  { XException warmUp("started"); }
  BlockAllocTesting::failAfter(0);
  std::vector<MsgBuffer*> drained;
  // The loop ends because no new backup can be allocated; with memory available the pool would
  // keep growing and it would never finish.
  while (MsgBuffer* b = pool.take()) {
    drained.push_back(b);
  }
  NTSTATUS status = SehGuard([] {
    SourcePosition position("cpl\\test", 3);
    XNotSupported error("Not available call");
    EXPECT_EQ(error.message, nullptr);
    _throwException(position, error);
  });
  BlockAllocTesting::allowAll();
  for (MsgBuffer* b : drained) {
    // This is the pool of the whole process, so the drained buffers must go back or later
    // exceptions would have to do without them.
    pool.give(b);
  }
  EXPECT_EQ(static_cast<uint32_t>(status), 0x100A0000u) << "raised all the same";
  EXPECT_STREQ(ReportedErrors::recent(0).message, "Exception occurred: (null)");
}

}  // namespace
}  // namespace QXC
