// Processor faults of real-time tasks on a dedicated CPU: a division by
// zero, a page fault and a misaligned aligned-SSE move are real host faults
// that reach the CPU's fault handlers; a task with a handle object is
// killed with the exception's code, one without ends its activation with it
// and starts afresh at its next trigger; misaligned moves are rewritten to
// their unaligned forms and run again, once.
#include "../core/realtime_fixture.h"

#include "cpl/vsnprinter.h"
#include "kernel/faulthandler.h"
#include "krnl0lib/frame/debugmonitor.h"
#include "krnl0lib/frame/debugservice.h"
#include "krnl0lib/frame/process.h"
#include "machine/code_memory.h"

#include <sys/mman.h>

#include <cstring>
#include <string>

extern "C" {
void faultingDivide();
extern const uint8_t faultingDivideAt[];
}

// A 32-bit division by a zero divisor.
asm(R"(
  .text
  .globl faultingDivide
faultingDivide:
  xor %ecx, %ecx
  mov $1, %eax
  xor %edx, %edx
  .globl faultingDivideAt
faultingDivideAt:
  div %ecx
  ret
)");

namespace QXC {
namespace {

class TaskFaultTest : public RealTimeFixture {
 protected:
  void SetUp() override {
    RealTimeFixture::SetUp();
    // The monitor's halt and resume are the real-time core's, as the Kernel
    // wires them.
    _installMonitorTaskOperations(true);
    // The dispatcher's preparation made its CPU's handlers; the activation
    // walk, which this fixture does not run, would enter them in the table.
    handlers_ = dispatcher(kCpuA)->faultHandlers;
    ASSERT_NE(handlers_, nullptr);
    ASSERT_EQ(handlers_->activate(), 0);
    ReportedErrors::clear();
  }
  void TearDown() override {
    stopTasks();
    whileAdvancing([this] { tasks_.clear(); });
    _installMonitorTaskOperations(false);
    _taskHandleHook = nullptr;
    Process::_loadedImageAt = nullptr;
    RealTimeFixture::TearDown();
  }

  // A task with a handle object (killed by a fault), or without one.
  RealTimeTask* faultingTask(const _Delegate<void()>& body, bool withHandle) {
    tasks_.emplace_back(
        new RealTimeTask(body, 100, 0x10000, withHandle ? static_cast<void*>(&handle_) : nullptr, dispatcher(kCpuA)));
    return tasks_.back().get();
  }

  // The reports with code since the last clear, oldest first.
  std::vector<std::string> reports(int32_t code) {
    std::vector<std::string> texts;
    const int n = ReportedErrors::count() < ReportedErrors::kKept ? ReportedErrors::count() : ReportedErrors::kKept;
    for (int i = n - 1; i >= 0; --i) {
      ReportedError e = ReportedErrors::recent(i);
      if (e.code == code) texts.push_back(e.message);
    }
    return texts;
  }

  std::string pointerText(uint64_t address) {
    char text[64];
    printToBuffer64(text, "%p", reinterpret_cast<void*>(address));
    return text;
  }

  FaultHandlers* handlers_ = nullptr;
  int handle_ = 0;
};

// What the task service and the kernel-DLL loader answer here: the task
// with the fixture's handle object has handle 0x1234, and faultingDivide
// lies in a loaded image "faulting.dll" that starts at it.
int32_t _fixtureHandle(Task* task) { return task->handleObject != nullptr ? 0x1234 : 0; }
bool _faultingImage(uint64_t address, uint64_t* base, _string<char>* name) {
  const auto start = reinterpret_cast<uint64_t>(&faultingDivide);
  if (address < start || address >= start + 64) return false;
  *base = start;
  *name = "faulting.dll";
  return true;
}

TEST_F(TaskFaultTest, TheTaskErrorRecordNamesHandleModuleAndNearestExport) {
  std::unique_ptr<Process> process(new Process());
  _taskHandleHook = &_fixtureHandle;
  Process::_loadedImageAt = &_faultingImage;
  PeFunctionSet exports;
  const auto start = reinterpret_cast<uint64_t>(&faultingDivide);
  exports.insert(_Ptr<PeFunction>(new PeFunction(1, _string<char>("faultingDivide"), 0, start)));
  // An export past the fault is not the nearest one below it.
  exports.insert(_Ptr<PeFunction>(new PeFunction(2, _string<char>("later"), 0, start + 60)));
  process->modules.addModule("faulting.dll", &exports);
  RealTimeTask* t = faultingTask([] { faultingDivide(); }, true);
  t->owner = process.get();
  t->descriptor.owner = process.get();
  ReportedErrors::clear();
  t->trigger();
  ASSERT_TRUE(eventually([&] { return (t->state & TASK_TERMINATED) != 0; }));
  ASSERT_TRUE(idle(kCpuA));
  uint8_t record[176];
  process->taskError.getContext(record);
  TaskErrorRecord seen;
  std::memcpy(&seen, record, sizeof seen);
  EXPECT_EQ(seen.code, 0x3F000000);
  EXPECT_EQ(seen.faultRip, reinterpret_cast<uint64_t>(faultingDivideAt));
  EXPECT_EQ(seen.taskHandle, 0x1234);
  EXPECT_EQ(seen.moduleBase, start);
  EXPECT_STREQ(seen.moduleName, "faultingDivide") << "the nearest export";
  EXPECT_STREQ(seen.secondText, "faulting.dll");
  EXPECT_EQ(seen.lookup, int32_t(reinterpret_cast<uint64_t>(faultingDivideAt) - start)) << "its offset";
  const std::vector<std::string> texts = reports(0x3F000000);
  ASSERT_EQ(texts.size(), 2u);
  char signalled[256];
  printToBuffer256(signalled, "Fault signalled, taskId=%04X, hTask=%04X, pIp=%p, pModuleBase=%p, module=%s", t->id,
                   0x1234, static_cast<const void*>(faultingDivideAt), reinterpret_cast<void*>(start), "faulting.dll");
  EXPECT_EQ(texts[1], signalled);
  process->modules.addModule("faulting.dll", nullptr);
}

TEST_F(TaskFaultTest, DivideByZeroKillsATaskWithAHandleWithTheExceptionCode) {
  Journal journal;
  RealTimeTask* t = faultingTask([&] {
    journal.add(1);
    faultingDivide();
    journal.add(2);
  }, true);
  RealTimeTask* next = task(50, [&] { journal.add(3); });
  t->trigger();
  next->trigger();
  ASSERT_TRUE(eventually([&] { return journal.size() == 2; }));
  ASSERT_TRUE(idle(kCpuA));
  EXPECT_EQ(journal.entries(), (std::vector<int>{1, 3})) << "the faulting task never goes on; the next one runs";
  EXPECT_EQ(t->exitCode, 0x3F000000u);
  EXPECT_TRUE(t->state & TASK_TERMINATED);
  FaultHandler* handler = handlers_->forVector(0);
  EXPECT_EQ(handler->frame.rip, reinterpret_cast<uint64_t>(faultingDivideAt));
  EXPECT_EQ(handler->task, t);
  EXPECT_EQ(reports(0x3F000000), (std::vector<std::string>{"Divide by zero (#DE)"}));
}

TEST_F(TaskFaultTest, TheProcessOfTheTaskReceivesTheTaskErrorRecord) {
  std::unique_ptr<Process> process(new Process());
  const auto run = [&](RealTimeTask* t) {
    t->owner = process.get();
    t->descriptor.owner = process.get();
    t->trigger();
    ASSERT_TRUE(eventually([&] { return (t->state & TASK_TERMINATED) != 0; }));
    ASSERT_TRUE(idle(kCpuA));
  };
  struct Case {
    const char* name;
    int32_t code;
    bool pageFault;
  };
  auto* absent = static_cast<uint8_t*>(mmap(nullptr, 4096, PROT_NONE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0));
  ASSERT_NE(absent, MAP_FAILED);
  const uint64_t address = reinterpret_cast<uint64_t>(absent) + 40;
  for (const Case& c : {Case{"divide by zero", 0x3F000000, false}, Case{"page fault", 0x3F0E0000, true}}) {
    SCOPED_TRACE(c.name);
    ReportedErrors::clear();
    RealTimeTask* t = faultingTask([&c, address] {
      if (c.pageFault) {
        uint64_t value;
        asm volatile("mov (%1), %0" : "=r"(value) : "r"(address) : "memory");
      } else {
        faultingDivide();
      }
    }, true);
    run(t);
    const FaultHandler* handler = handlers_->forVector(c.pageFault ? 14 : 0);
    uint8_t record[176];
    std::memset(record, 0xEE, sizeof record);
    process->taskError.getContext(record);
    TaskErrorRecord expected{};
    expected.kind = 1;
    expected.code = c.code;
    expected.faultRip = handler->frame.rip;
    expected.faultAddress = c.pageFault ? address : 0;
    expected.taskId = t->id;
    EXPECT_EQ(std::memcmp(record, &expected, sizeof record), 0);
    if (!c.pageFault) {
      EXPECT_EQ(expected.faultRip, reinterpret_cast<uint64_t>(faultingDivideAt));
    }
    const std::vector<std::string> texts = reports(c.code);
    ASSERT_EQ(texts.size(), 2u);
    char signalled[256];
    printToBuffer256(signalled, "Fault signalled, taskId=%04X, hTask=%04X, pIp=%p, pModuleBase=%p, module=", t->id, 0,
                     reinterpret_cast<void*>(handler->frame.rip), nullptr);
    EXPECT_EQ(texts[1], signalled);
  }
  munmap(absent, 4096);
}

TEST_F(TaskFaultTest, FaultWithoutAHandleEndsTheActivationAndTheNextTriggerStartsAfresh) {
  Journal journal;
  std::atomic<int> runs{0};
  RealTimeTask* t = faultingTask([&] {
    const int run = ++runs;
    journal.add(run);
    if (run == 1) faultingDivide();
    journal.add(10 * run);
  }, false);
  t->trigger();
  ASSERT_TRUE(eventually([&] { return journal.size() == 1; }));
  ASSERT_TRUE(idle(kCpuA));
  EXPECT_EQ(t->exitCode, 0x3F000000u);
  EXPECT_FALSE(t->state & TASK_TERMINATED);
  t->trigger();
  ASSERT_TRUE(eventually([&] { return journal.size() == 3; }));
  EXPECT_EQ(journal.entries(), (std::vector<int>{1, 2, 20}));
}

TEST_F(TaskFaultTest, PageFaultsReportDirectionAddressAndCause) {
  const size_t page = 4096;
  auto* area = static_cast<uint8_t*>(mmap(nullptr, 2 * page, PROT_NONE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0));
  ASSERT_NE(area, MAP_FAILED);
  uint8_t* absent = area;
  uint8_t* readOnly = area + page;
  ASSERT_EQ(mprotect(readOnly, page, PROT_READ), 0);
  // Read once, so that the read-only page is present when it is written.
  EXPECT_EQ(*static_cast<volatile uint8_t*>(readOnly), 0);
  struct Case {
    const char* name;
    int kind;  // 0 read, 1 write, 2 instruction fetch
    uint64_t address;
    const char* text;  // the page-fault text around the address
    const char* tail;
  };
  const Case cases[] = {
      {"read of an absent page", 0, reinterpret_cast<uint64_t>(absent) + 24, "read from", " (not present)"},
      {"write to a read-only page", 1, reinterpret_cast<uint64_t>(readOnly) + 8, "write to", " "},
      {"code fetch from an absent page", 2, reinterpret_cast<uint64_t>(absent), "read from", " (not present)(code)"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ReportedErrors::clear();
    Journal journal;
    RealTimeTask* t = faultingTask([&journal, c] {
      journal.add(1);
      if (c.kind == 0) {
        uint64_t value;
        asm volatile("mov (%1), %0" : "=r"(value) : "r"(c.address) : "memory");
      } else if (c.kind == 1) {
        asm volatile("movq $1, (%0)" : : "r"(c.address) : "memory");
      } else {
        reinterpret_cast<void (*)()>(c.address)();
      }
      journal.add(2);
    }, true);
    t->trigger();
    ASSERT_TRUE(eventually([&] { return (t->state & TASK_TERMINATED) != 0; }));
    ASSERT_TRUE(idle(kCpuA));
    EXPECT_EQ(journal.entries(), (std::vector<int>{1}));
    EXPECT_EQ(t->exitCode, 0x3F0E0000u);
    EXPECT_EQ(handlers_->forVector(14)->faultAddress, c.address);
    const std::string expected =
        std::string("Page Fault (#PF): ") + c.text + " address " + pointerText(c.address) + c.tail;
    EXPECT_EQ(reports(0x3F0E0000), (std::vector<std::string>{expected}));
  }
  munmap(area, 2 * page);
}

TEST_F(TaskFaultTest, StackOverrunIsReportedAsPageFaultAndStackOverflow) {
  Journal journal;
  RealTimeTask* t = faultingTask([&journal] {
    auto* self = static_cast<RealTimeTask*>(Task::current());
    journal.add(1);
    // A write below the stack's limit, as a stack that ran over its end.
    asm volatile("movq $1, (%0)" : : "r"(self->guardPage + 128) : "memory");
    journal.add(2);
  }, true);
  // The guard page traps here as it does in the kernel's stacks.
  auto* guard = reinterpret_cast<void*>(t->guardPage);
  ASSERT_EQ(mprotect(guard, 4096, PROT_NONE), 0);
  t->trigger();
  const bool ended = eventually([&] { return (t->state & TASK_TERMINATED) != 0; });
  ASSERT_EQ(mprotect(guard, 4096, PROT_READ | PROT_WRITE), 0);
  ASSERT_TRUE(ended);
  ASSERT_TRUE(idle(kCpuA));
  EXPECT_EQ(journal.entries(), (std::vector<int>{1}));
  const std::vector<std::string> texts = reports(0x3F0E0000);
  ASSERT_EQ(texts.size(), 2u);
  EXPECT_EQ(texts[0], "Page Fault (#PF): write to address " + pointerText(t->guardPage + 128) + " (not present)");
  EXPECT_EQ(texts[1], "Stack overflow");
}

// A debug monitor's answers to a task's fault: it halts the task (keeping
// the fault to resume it later), changes the frame so that the instruction
// runs again, or leaves the fault to its ordinary course.
struct MonitorStandIn {
  static inline int32_t answer = -1;
  static inline std::atomic<int> calls{0};
  static inline FaultContext* kept = nullptr;
  static int32_t onFault(void*, FaultHandler* handler, Task* task) {
    ++calls;
    if (answer == 0) {
      _faultContextOf(*kept, handler, task);
      _debugTaskOperations.stop(task);
    } else if (answer == 1) {
      handler->frame.rcx = 1;  // the divisor
    }
    return answer;
  }
};

TEST_F(TaskFaultTest, AnAttachedDebugMonitorAnswersFirst) {
  DebugSvc service;
  int monitor = 0;
  FaultContext kept;
  MonitorStandIn::kept = &kept;
  const MonitorFaultHook previous = _monitorFaultHook;
  _monitorFaultHook = &MonitorStandIn::onFault;
  struct Case {
    const char* name;
    bool attached;
    int32_t answer;
    std::vector<int> journal;  // 1 the faulting task starts, 2 it ends, 3 the next task
    bool halted;
    bool reported;
  };
  const Case cases[] = {
      {"halted, then resumed past the division", true, 0, {1, 3, 2}, true, false},
      {"frame changed, division retried", true, 1, {1, 2, 3}, false, false},
      {"not taken", true, 2, {1, 3}, false, true},
      {"no monitor attached", false, 0, {1, 3}, false, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ReportedErrors::clear();
    service.monitor = c.attached ? &monitor : nullptr;
    MonitorStandIn::answer = c.answer;
    MonitorStandIn::calls = 0;
    Journal journal;
    RealTimeTask* t = faultingTask([&journal] {
      journal.add(1);
      faultingDivide();
      journal.add(2);
    }, true);
    RealTimeTask* next = task(50, [&journal] { journal.add(3); });
    t->trigger();
    next->trigger();
    ASSERT_TRUE(eventually([&] { return journal.size() == int(c.journal.size()) - (c.halted ? 1 : 0); }));
    ASSERT_TRUE(idle(kCpuA));
    EXPECT_EQ(MonitorStandIn::calls.load(), c.attached ? 1 : 0);
    EXPECT_EQ((t->state & TASK_HALTED) != 0, c.halted);
    if (c.halted) {
      EXPECT_FALSE(t->state & TASK_TERMINATED);
      EXPECT_EQ(kept.word(0), reinterpret_cast<uint64_t>(faultingDivideAt)) << "the fault's RIP";
      EXPECT_EQ(kept.wordD, 0x3F000000u);
      EXPECT_EQ(kept.task, t);
      // The debugger steps over the two-byte division and resumes.
      kept.setWord(0, kept.word(0) + 2);
      _debugTaskOperations.resume(t, kept);
      ASSERT_TRUE(eventually([&] { return journal.size() == int(c.journal.size()); }));
      ASSERT_TRUE(idle(kCpuA));
      EXPECT_FALSE(t->state & TASK_HALTED);
    }
    EXPECT_EQ(journal.entries(), c.journal);
    EXPECT_EQ(reports(0x3F000000).size(), c.reported ? 1u : 0u);
    EXPECT_EQ(t->exitCode, c.reported ? 0x3F000000u : 0u);
  }
  service.monitor = nullptr;
  _monitorFaultHook = previous;
}

// Code for one move at (rdi), in code memory that the repair may rewrite.
struct MoveCase {
  const char* name;
  std::vector<uint8_t> code;     // without the RET
  uint64_t operand;              // offset of the operand from a 16-byte boundary, or an absolute address
  bool absolute;
  std::vector<uint8_t> after;    // the code once the task is over
  bool completes;                // the task ran to its end without a report
};

TEST_F(TaskFaultTest, MisalignedAlignedMovesAreRewrittenOnceAndOtherProtectionFaultsReported) {
  const MoveCase cases[] = {
      {"MOVAPS load", {0x0F, 0x28, 0x07}, 8, false, {0x0F, 0x10, 0x07}, true},
      {"MOVAPD store", {0x66, 0x0F, 0x29, 0x07}, 4, false, {0x66, 0x0F, 0x11, 0x07}, true},
      {"MOVDQA load", {0x66, 0x0F, 0x6F, 0x07}, 8, false, {0xF3, 0x0F, 0x6F, 0x07}, true},
      {"MOVDQA store with REX", {0x66, 0x41, 0x0F, 0x7F, 0x00}, 8, false, {0xF3, 0x41, 0x0F, 0x7F, 0x00}, true},
      {"VMOVDQA store", {0xC5, 0xF9, 0x7F, 0x07}, 8, false, {0xC5, 0xFA, 0x7F, 0x07}, true},
      {"VMOVAPS load, three-byte VEX", {0xC4, 0xE1, 0x78, 0x28, 0x47, 0x10}, 8, false,
       {0xC4, 0xE1, 0x78, 0x10, 0x47, 0x10}, true},
      {"already MOVUPS", {0x0F, 0x10, 0x07}, 8, false, {0x0F, 0x10, 0x07}, true},
      {"aligned but not canonical", {0x0F, 0x28, 0x07}, 0x8000000000000000ull, true, {0x0F, 0x28, 0x07}, false},
      {"misaligned and not canonical", {0x0F, 0x28, 0x07}, 0x8000000000000008ull, true, {0x0F, 0x10, 0x07}, false},
  };
  alignas(16) static uint8_t data[64];
  for (const MoveCase& c : cases) {
    SCOPED_TRACE(c.name);
    ReportedErrors::clear();
    uint8_t* code = machine::allocateCode(64);
    ASSERT_NE(code, nullptr);
    std::memcpy(code, c.code.data(), c.code.size());
    code[c.code.size()] = 0xC3;
    // r8 carries the operand for the REX.B form.
    const uint64_t operand = c.absolute ? c.operand : reinterpret_cast<uint64_t>(data) + 16 + c.operand;
    Journal journal;
    RealTimeTask* t = faultingTask([&journal, code, operand] {
      journal.add(1);
      asm volatile("mov %0, %%r8\n\tcall *%1"
                   :
                   : "D"(operand), "r"(code)
                   : "r8", "rax", "rcx", "rdx", "rsi", "r9", "r10", "r11", "xmm0", "memory");
      journal.add(2);
    }, true);
    t->trigger();
    ASSERT_TRUE(eventually([&] { return journal.size() == 2 || (t->state & TASK_TERMINATED) != 0; }));
    ASSERT_TRUE(idle(kCpuA));
    EXPECT_EQ(std::vector<uint8_t>(code, code + c.after.size()), c.after);
    if (c.completes) {
      EXPECT_EQ(journal.entries(), (std::vector<int>{1, 2}));
      EXPECT_EQ(ReportedErrors::count(), 0);
    } else {
      EXPECT_EQ(journal.entries(), (std::vector<int>{1}));
      EXPECT_EQ(t->exitCode, 0x3F0D0000u);
      EXPECT_EQ(reports(0x3F0D0000), (std::vector<std::string>{"General protection fault (#GP)"}));
    }
    machine::freeCode(code, 64);
  }
}

TEST_F(TaskFaultTest, UnexpectedInterruptsAreCountedAndDoNotBlockLaterOnes) {
  Journal journal;
  RealTimeTask* t = task(100, [&] { journal.add(1); });
  DefaultInterruptHandler* unexpected = handlers_->defaults[100];
  ASSERT_NE(unexpected, nullptr);
  EXPECT_EQ(handlers_->defaults[249], nullptr) << "the timer vector is the queue's";
  EXPECT_EQ(handlers_->defaults[250], nullptr) << "the reschedule vector is the dispatcher's";
  for (int i = 1; i <= 3; ++i) {
    machine_->cpu(kCpuA).raiseInterrupt(100);
    ASSERT_TRUE(eventually([&] { return unexpected->unexpected == i; }));
  }
  // Vectors of lower priority still come through, and the CPU still
  // switches to a readied task.
  machine_->cpu(kCpuA).raiseInterrupt(40);
  ASSERT_TRUE(eventually([&] { return handlers_->defaults[40]->unexpected == 1; }));
  t->trigger();
  ASSERT_TRUE(eventually([&] { return journal.size() == 1; }));
}

TEST(AlignedMoveDecode, EffectiveAddressOfEachOperandForm) {
  RegisterFrame frame{};
  frame.rax = 0x1000;
  frame.rbx = 0x2000;
  frame.rcx = 3;
  frame.r9 = 0x3000;
  frame.r13 = 0x5000;
  frame.rbp = 0x7000;
  struct Case {
    const char* name;
    std::vector<uint8_t> code;
    uint64_t rip;
    uint64_t address;
  };
  const Case cases[] = {
      {"[rax]", {0x0F, 0x28, 0x00}, 0, 0x1000},
      {"[rbx+rcx*4+8]", {0x0F, 0x28, 0x44, 0x8B, 0x08}, 0, 0x2000 + 12 + 8},
      {"[r9+disp32]", {0x41, 0x0F, 0x28, 0x81, 0x04, 0x01, 0x00, 0x00}, 0, 0x3000 + 0x104},
      {"[rip+disp32]", {0x0F, 0x28, 0x05, 0x08, 0x00, 0x00, 0x00}, 0x10000, 0x10000 + 7 + 8},
      {"[disp32] through SIB", {0x0F, 0x28, 0x04, 0x25, 0x08, 0x40, 0x00, 0x00}, 0, 0x4008},
      {"[r13+disp8]", {0x41, 0x0F, 0x28, 0x45, 0xF8}, 0, 0x5000 - 8},
      {"[rbp+rcx*1-4] with address-size prefix", {0x67, 0x0F, 0x28, 0x44, 0x0D, 0xFC}, 0, 0x7000 + 3 - 4},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<uint8_t> code = c.code;
    code.resize(16, 0x90);
    frame.rip = c.rip;
    uint64_t address = 0;
    _repairAlignedMove(code.data(), frame, &address);
    EXPECT_EQ(address, c.address);
  }
}

TEST(AlignedMoveDecode, OtherInstructionsAndRegisterOperandsAreLeftAlone) {
  RegisterFrame frame{};
  frame.rax = 0x1008;
  const std::vector<uint8_t> untouched[] = {
      {0x0F, 0x28, 0xC1},        // MOVAPS between registers
      {0x0F, 0x6F, 0x00},        // MMX MOVQ, 8 bytes
      {0x0F, 0x58, 0x00},        // ADDPS
      {0x26, 0x26, 0x0F, 0x28, 0x00},  // a segment override twice
      {0x65, 0x0F, 0x28, 0x00},  // GS-relative
      {0xC4, 0xE2, 0x79, 0x28, 0x00},  // three-byte VEX of another map
  };
  for (const auto& bytes : untouched) {
    std::vector<uint8_t> code = bytes;
    code.resize(16, 0x90);
    const std::vector<uint8_t> before = code;
    EXPECT_EQ(_repairAlignedMove(code.data(), frame, nullptr), 0);
    EXPECT_EQ(code, before);
  }
}

}  // namespace
}  // namespace QXC
