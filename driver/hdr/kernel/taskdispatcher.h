// The per-CPU real-time dispatcher: 256 ready lists with a bitmap of the
// non-empty ones, FIFO among equal priorities, no time slicing, an embedded
// idle task standing for whatever the CPU ran before, and the switch between
// task frames through its own copies of the switch templates: cooperative
// (the switch call, synchronously inside the requeue call), from an
// interrupt (the switching interrupt entry of the reschedule and timer
// vectors) or load-only (a task that ends or restarts).
#pragma once

#include "machine/task_fibers.h"
#include "hw/context.h"
#include "hw/hwcomponent.h"
#include "hw/vectors.h"
#include "hw/scheduler.h"
#include "kernel/task.h"
#include "kernel/tasktimer.h"

#include <cstdint>

namespace machine {
struct InterruptFrame;
}

// A method that the switch code calls and that may switch tasks: under the
// thread sanitizer it makes the fiber switch as it returns, and keeps no
// frame of its own on either shadow stack.
#if defined(__SANITIZE_THREAD__)
#define QX_FIBER_SWITCH_POINT __attribute__((no_sanitize_thread))
#else
#define QX_FIBER_SWITCH_POINT
#endif

namespace QXC {

class Cpu;
class TscIpiHandler;

// The event-trace record and ring that the dispatcher posts its switches to.
struct ParcelRecord {
  volatile uint32_t head;  // type | id << 8 | code << 16, written last
  uint32_t value;
  uint64_t timestamp;
};
static_assert(sizeof(ParcelRecord) == 16);

struct ParcelRing {
  volatile uint32_t writeCounter;
  uint32_t readIndex;
  ParcelRecord* buffer;
  uint32_t sizeLog2;  // 2^sizeLog2 records
};

// Null while tracing is off.
extern ParcelRing* volatile _parcelRing;
// Steps 2..5 of a system post (id 0): a full ring turns tracing off.
void _postSystemParcel(uint8_t type, uint16_t code, uint32_t value, uint64_t timestamp);

class DedicatedCpu;

// A dispatcher that runs tasks, unlike the dummy one: it can be asked to
// make its CPU run its best task now.
class SchedulingDispatcher : public Dispatcher {
 public:
  using Dispatcher::Dispatcher;
  bool canSchedule() const override { return true; }
  virtual void reschedule() = 0;
};

class FaultHandlers;

class RealTimeDispatcher final : public SchedulingDispatcher {
 public:
  // cpuIndex: the machine index of the CPU it serves; apicId its APIC id.
  RealTimeDispatcher(HwComponent* scheduler, Cpu* cpu, int32_t cpuIndex, uint32_t apicId);
  ~RealTimeDispatcher() override;

  const char* getName() const override { return "RealTimeDispatcher"; }
  int32_t getId() const override { return 35; }
  bool isRealTime() const override { return true; }
  int32_t prepare() override;
  void unprepare() override;

  Cpu* getCpu() const override { return cpu; }
  void detachTask(Task* task) override;
  void requeueTask(Task* task, bool changed) override;
  Task* getCurrentTask() const override { return currentTask; }
  void raiseIdle() override;
  void lock() override { dispatcherLock.request(1, 0); }
  void unlock() override { dispatcherLock.release(1); }
  void reschedule() override;

  // 0 keep the current task, 1 switch, 2 the current task restarts.
  int32_t _selectNext();

  // Runs the CPU's idle context: enables interrupts and halts until stop()
  // is called (or the byte at alive drops to 0) and every task has left.
  // Call on the dispatcher's CPU.
  void runIdle(const volatile uint8_t* alive = nullptr);
  // What a booted dedicated CPU runs: its dispatcher's idle context when
  // the scheduler made one for it, else the plain idle loop of the boot.
  static void _dedicatedCpuReady(DedicatedCpu* cpu);
  void stop();
  bool onOwnCpu() const;

  // The dispatcher of a machine CPU, or null.
  static RealTimeDispatcher* _forCpu(int32_t cpuIndex);
  // Whether dispatcher still serves its CPU (without touching it: it may be
  // gone).
  static bool _alive(const RealTimeDispatcher* dispatcher);
  // The switch decision of the switch call, and the method of the
  // switching interrupt entry (reschedule and timer vectors): each returns
  // where the copied code goes on.
  static const uint8_t* QX_MSABI _decide(RealTimeDispatcher* self);
  static const uint8_t* QX_MSABI _interruptMethod(RealTimeDispatcher* self, uint64_t interruptedRip);
  // Where a switching interrupt entry goes on once its handler asked for a
  // selection: back into the interrupted context, or into a switch.
  const uint8_t* _switchFromInterrupt();
  void _sendReschedule();
  // Waits until the processor has left every interrupt entry it was in when
  // the call began, so that an entry whose table entry was restored before
  // may be freed: a reschedule is sent, and the next interrupt of its own
  // that the processor takes proves it. False when the processor did not
  // answer within the bound, or when the caller itself is inside an
  // interrupt on that processor.
  bool _leftInterrupts();
  // The ready lists: take task out of the list of its queued priority, or
  // put it at the front of the list of its effective priority (selection
  // takes from the back). The caller holds spin.
  void _unlink(Task* task);
  void _insert(Task* task);

  SpinLock spin;
  uint32_t bitmap[8] = {};
  _ListLink lists[256];
  int32_t currentPriority = 0;
  Cpu* cpu;
  int32_t cpuIndex;
  uint32_t apicId;
  RealTimeTask idleTask;
  Task* volatile currentTask;
  RegisterFrame* volatile currentFrame;
  TaskFpu* volatile currentFpu;
  int32_t pagerSnapshot = 0;
  SimpleTaskSemaphore dispatcherLock{1, 1};
  LocalTaskTimers timers;
  volatile uint8_t stopRequested = 0;
  volatile uint8_t installed = 0;
  // A booted core runs this dispatcher's idle loop.
  volatile uint8_t idling = 0;
  // The core runs this dispatcher's contexts: its idle loop and the tasks
  // switched to from there.
  volatile uint8_t serving = 0;
  // Interrupts of the dispatcher's own vectors (reschedule, timer) taken so
  // far. The processor takes them only with interrupts on, which no
  // interrupt entry turns on: at each of them it was inside none.
  volatile uint64_t interruptsTaken = 0;
  // Switches so far (cooperative, from interrupts).
  volatile uint64_t cooperativeSwitches = 0;
  volatile uint64_t interruptSwitches = 0;
  // Decisions so far, switching or not: one taken after an ended task's
  // context was dropped ran on another stack.
  volatile uint64_t decisions = 0;
  // The stack of the CPU's own context (learnt at the first switch away).
  const void* idleStackBottom = nullptr;
  size_t idleStackSize = 0;
#if defined(__SANITIZE_THREAD__)
  // The thread sanitizer's fiber of the CPU's own context (learnt likewise),
  // and the fiber of the context a selection made current, switched to by
  // the method that the switch code called, as it returns.
  void* idleFiber = nullptr;
  void* pendingFiber = nullptr;
  void* _fiberFor(Task* previous, RealTimeTask* next);
  void _noteSwitch(Task* previous) { pendingFiber = _fiberFor(previous, reinterpret_cast<RealTimeTask*>(currentTask)); }
  __attribute__((no_sanitize_thread)) void _takeFiberSwitch() {
    void* fiber = pendingFiber;
    pendingFiber = nullptr;
    machine::switchTaskFiber(fiber);
  }
#endif
  // This CPU's patched copies of the switch templates and the host gates of
  // the two vectors; the time-stamp sampling interrupt of the CPU.
  uint8_t* switchCall = nullptr;
  uint8_t* switchTask = nullptr;
  uint8_t* switchInterrupt = nullptr;
  uint8_t* switchLoad = nullptr;
  uint8_t* interruptEntry = nullptr;
  uint8_t* rescheduleGate = nullptr;
  uint8_t* timerGate = nullptr;
  TscIpiHandler* tscIpi = nullptr;
  // The fault and default interrupt handlers of this CPU, made by prepare;
  // as children of the dispatcher the activation walk enters them in the
  // CPU's table.
  FaultHandlers* faultHandlers = nullptr;

  // Sends vector to the CPU with apicId; replaced where the hardware layer
  // has its local APIC object.
  static inline void (*_sendIpi)(uint32_t apicId, uint8_t vector) = nullptr;
  // The pager's page-table root and change counter (0, 0 without real-time
  // paging).
  static inline uint64_t (*_pagerRoot)() = nullptr;
  static inline int32_t (*_pagerChanges)() = nullptr;

 private:
  void _freeCopies();
  // Tells the address sanitizer which stack runs from now on.
  void _announceStack(Task* previous, RealTimeTask* next);
};

// Bytes of a task's extended-state area.
uint32_t _taskFpuCapacity();

// The scheduler's view used by tasks: the dispatcher of the calling context.
RealTimeDispatcher* _targetDispatcher();
// Makes dispatcher the default for tasks created without one.
void _setDefaultDispatcher(RealTimeDispatcher* dispatcher);

// The first step of the method of a switching interrupt entry, given the
// processor's interrupt frame and the interrupted RIP.
void _completeInterruptedReturn(uint64_t* interruptFrame, uint64_t interruptedRip);

}  // namespace QXC
