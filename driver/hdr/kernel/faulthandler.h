// Processor faults on a dedicated CPU: each fault vector of the CPU's own
// interrupt table enters a copy of the fault entry that saves the faulting
// context into its handler and runs on the handler's own stack. A fault
// that the handler repairs resumes the faulting instruction; any other ends
// the faulting task (its handle object's kill, or the end of its
// activation), tells its process and lets the dispatcher run the next task.
// A fault outside any task stops the system.
#pragma once

#include "hw/context.h"
#include "hw/hwcomponent.h"
#include "kernel/task.h"
#include "qxerror.h"

#include <cstddef>
#include <cstdint>

namespace QXC {

class RealTimeDispatcher;

// A task's page fault on the guard page below its stack.
constexpr int32_t kStackOverflow = qxCpuExceptionCode(14);

// The text of a processor exception (the page fault's format has four
// arguments: direction, address, "(not present)" and "(code)").
const char* _exceptionText(int32_t vector);

class FaultHandler;

// The debug service's fault hook: while a debug monitor is attached, a
// task's fault goes to it first (under the service's monitor lock). Its
// answer: 0 it halted the task (TASK_HALTED) and the dispatcher runs
// another; 1 it changed the handler's frame and the instruction runs again;
// any other, the fault takes its ordinary course.
using MonitorFaultHook = int32_t (*)(void* monitor, FaultHandler* handler, Task* task);
extern MonitorFaultHook _monitorFaultHook;

// The handle of a task's handle object (0 without one). The task service
// installs it for its lifetime: only task objects make themselves a task's
// handle object.
using TaskHandleHook = int32_t (*)(Task* task);
extern TaskHandleHook _taskHandleHook;

// Gives the debug monitor the real-time core's halt, resume and task id
// (on), or takes them away (off). The Kernel does so for its lifetime.
void _installMonitorTaskOperations(bool on);

class FaultHandler : public _HwComponent<HwComponent> {
 public:
  FaultHandler(RealTimeDispatcher* dispatcher, int32_t vector);
  ~FaultHandler() override;

  bool isRealTime() const override { return true; }
  // Copies the entry and resume templates for this handler and sets the
  // vector's table entry; QXERROR_IDT when the CPU has no table of its own.
  int32_t activate() override;
  // Fault entries stay once set.
  void deactivate() override {}

  // True when the fault was repaired and the instruction is to be retried
  // with the (possibly changed) frame.
  virtual bool handleFault(RegisterFrame* faultFrame) = 0;

  // Where the fault entry goes on: the resume copy, or the dispatcher's
  // load-only switch once the faulting task has been ended.
  static const uint8_t* QX_MSABI _faultMethod(FaultHandler* self);

  RealTimeDispatcher* dispatcher;
  int32_t vector;
  RegisterFrame frame{};
  FpuSave fpu{};
  uint32_t errorCode = 0;
  uint64_t faultAddress = 0;
  Task* task = nullptr;
  uint8_t* stack = nullptr;
  uint8_t* entryCopy = nullptr;
  uint8_t* resumeCopy = nullptr;
  uint8_t* gate = nullptr;
  // Faults taken and repaired so far.
  volatile uint64_t faults = 0;
  volatile uint64_t repaired = 0;

  // The handler's stack. The entry code of the kernel needs 8 KB; the error
  // report and the task's end run ordinary host code on it here.
  static constexpr size_t kStackSize = 65536;

 private:
  void _freeCopies();
  // The debug monitor's answer for the faulting task; -1 without one.
  int32_t _consultMonitor();
  // The faulting context becomes the halted task's own, and another task
  // is loaded.
  const uint8_t* _keepHalted();
  const uint8_t* _reportAndEnd();
};

class DefaultFaultHandler final : public FaultHandler {
 public:
  using FaultHandler::FaultHandler;
  const char* getName() const override { return "DefaultFaultHandler"; }
  int32_t getId() const override { return 51; }
  bool handleFault(RegisterFrame*) override { return false; }
};

// Vector 13: rewrites an aligned 16-byte SSE move (MOVAPS, MOVAPD, MOVDQA
// and their VEX forms) that faulted on a misaligned operand into its
// unaligned form, so that the instruction runs again.
class ProtectionFaultHandler final : public FaultHandler {
 public:
  using FaultHandler::FaultHandler;
  const char* getName() const override { return "ProtectionFaultHandler"; }
  int32_t getId() const override { return 53; }
  bool handleFault(RegisterFrame* faultFrame) override;

  // The instruction last let run again: an unaligned move that faults again
  // at the same address has another cause and would fault for ever.
  uint64_t lastRetried = 0;
};

// What an aligned-move repair makes of the instruction at code: 0 not such
// an instruction (or its operand is aligned, or not in memory), 1 rewritten
// in place, 2 already in its unaligned form. address receives the operand's
// effective address.
int32_t _repairAlignedMove(uint8_t* code, const RegisterFrame& frame, uint64_t* address);

// A vector that nothing should raise: the plain entry counts and logs it
// ("Unexpected interrupt %d on CPU %d") and goes back; no switch follows.
class DefaultInterruptHandler final : public _HwComponent<HwComponent> {
 public:
  DefaultInterruptHandler(RealTimeDispatcher* dispatcher, int32_t vector);
  ~DefaultInterruptHandler() override;
  const char* getName() const override { return "DefaultInterruptHandler"; }
  int32_t getId() const override { return 52; }
  bool isRealTime() const override { return true; }
  int32_t activate() override;
  // Restores the table entry.
  void deactivate() override;

  static void QX_MSABI _unexpected(DefaultInterruptHandler* self);

  RealTimeDispatcher* dispatcher;
  int32_t vector;
  volatile int32_t unexpected = 0;
  uint8_t* copy = nullptr;
  uint8_t* gate = nullptr;
};

// The fault handlers of a dispatcher's CPU: vectors 0-8, 10-14 and 16-19,
// with the protection fault handler at 13.
class FaultHandlers {
 public:
  explicit FaultHandlers(RealTimeDispatcher* dispatcher);
  ~FaultHandlers();
  FaultHandlers(const FaultHandlers&) = delete;
  FaultHandlers& operator=(const FaultHandlers&) = delete;
  // Sets every table entry; the first failure's code, else 0.
  int32_t activate();
  FaultHandler* forVector(int32_t vector) const {
    return vector >= 0 && vector < 32 ? handlers[vector] : nullptr;
  }

  FaultHandler* handlers[32] = {};
  // 9, 15, 20-239 and 253-255.
  DefaultInterruptHandler* defaults[256] = {};
};

// The 176-byte record of a task error as the application reads it.
#pragma pack(push, 1)
struct TaskErrorRecord {
  uint32_t kind;  // 1
  int32_t code;
  uint64_t faultRip;
  uint64_t faultAddress;
  int64_t taskId;
  uint64_t moduleBase;
  int32_t taskHandle;
  char moduleName[64];
  char secondText[64];
  int32_t lookup;
};
#pragma pack(pop)
static_assert(sizeof(TaskErrorRecord) == 176);
static_assert(offsetof(TaskErrorRecord, code) == 4 && offsetof(TaskErrorRecord, faultRip) == 8 &&
              offsetof(TaskErrorRecord, faultAddress) == 16 && offsetof(TaskErrorRecord, taskId) == 24 &&
              offsetof(TaskErrorRecord, moduleBase) == 32 && offsetof(TaskErrorRecord, taskHandle) == 40 &&
              offsetof(TaskErrorRecord, moduleName) == 44 && offsetof(TaskErrorRecord, secondText) == 108 &&
              offsetof(TaskErrorRecord, lookup) == 172);

}  // namespace QXC
