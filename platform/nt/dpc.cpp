/*
 * Runs deferred procedure calls, timers and work items on host threads owned by DpcEngine. An
 * expiring timer leaves the armed-timer map under timerLock_, is armed again if periodic, and puts
 * its DPC into a processor queue, from which that processor's thread runs it. DPC queues are
 * guarded by lock_, each work queue by its own lock, and the map by timerLock_. Where two locks
 * are needed, timerLock_ is taken before lock_, and that order must be kept. Routines run with
 * none of these locks held, so they may queue, set or cancel again.
 */
#include "nt/dpc.h"

#include "nt/bugcheck.h"
#include "nt/irql.h"
#include "nt/machine_link.h"
#include "nt/process.h"
#include "nt/seh.h"
#include "nt/system.h"

#include "machine/machine.h"
#include "machine/cpu.h"

#include <atomic>

namespace nt {

// Zero processors becomes one, so that processors() - 1 in insert() cannot wrap. The vector is not
// resized afterwards: DpcData holds pointers to its elements.
DpcEngine::DpcEngine(uint32_t processors) : queues_(processors == 0 ? 1 : processors) {
  for (uint32_t i = 0; i < queues_.size(); ++i) {
    queues_[i].worker = std::thread([this, i] { run(i); });
  }
  for (auto& worker : workers_) worker.thread = std::thread([this, &worker] { runWork(worker); });
  // Back only when every worker is on its processor with its thread record,
  // so that what exists after start-up is fixed.
  std::unique_lock guard(lock_);
  // Each worker adds one to started_; with 4 processors the wait ends at 6, the 4 DPC threads and
  // the 2 work threads.
  changed_.wait(guard, [&] { return started_ == queues_.size() + std::size(workers_); });
}

DpcEngine::~DpcEngine() {
  {
    std::lock_guard guard(lock_);
    // Set under the lock so that a worker between testing its condition and going to sleep cannot
    // miss it. Workers test stop_ before their queue, so DPCs still queued are not run.
    stop_ = true;
  }
  changed_.notify_all();
  for (auto& queue : queues_) queue.worker.join();
  for (auto& worker : workers_) {
    {
      std::lock_guard guard(worker.lock);
      worker.stop = true;
    }
    worker.changed.notify_all();
    worker.thread.join();
  }
  std::lock_guard guard(timerLock_);
  for (auto& [timer, id] : armedTimers_) cancelClockTimer(id);
}

// Takes one DPC at a time from the queue of processor index and runs it with the lock released.
// The running flag covers the time when the DPC is no longer in the queue but its routine has not
// returned, which flush() must also wait for.
void DpcEngine::run(uint32_t index) {
  auto& processes = windows().processes();
  processes.adoptCurrentThread(processes.systemProcess(), true);
  moveToWindowsCpu(index);
  std::unique_lock guard(lock_);
  ++started_;
  changed_.notify_all();
  for (;;) {
    changed_.wait(guard, [&] { return stop_ || !queues_[index].dpcs.empty(); });
    if (stop_) break;
    KDPC* dpc = queues_[index].dpcs.front();
    queues_[index].dpcs.pop_front();
    // The DPC may be queued again from its own routine, as on Windows.
    dpc->DpcData = nullptr;
    // Everything needed is copied before the lock is released. With DpcData null another thread
    // may queue the DPC again with new arguments, and the routine may free it, so dpc is not read
    // after the call.
    KDEFERRED_ROUTINE routine = dpc->DeferredRoutine;
    PVOID context = dpc->DeferredContext;
    PVOID argument1 = dpc->SystemArgument1;
    PVOID argument2 = dpc->SystemArgument2;
    queues_[index].running = true;
    guard.unlock();
    // On a stopped machine the DPC is taken off the queue without being run, so that flush() still
    // comes to an end.
    if (!machineStopped()) {
      writeIrql(DISPATCH_LEVEL);
      try {
        routine(dpc, context, argument1, argument2);
      } catch (const BugCheck&) {
      } catch (const RaisedStatus& raised) {
        // KeBugCheckEx can leave by throwing BugCheck. An exception that escaped the thread
        // function would terminate the process.
        try {
          KeBugCheckEx(KMODE_EXCEPTION_NOT_HANDLED, static_cast<ULONG>(raised.status),
                       reinterpret_cast<ULONG_PTR>(routine), 0, 0);
        } catch (const BugCheck&) {
        }
      }
      // A routine must return at the level it was called at; any other level is a bug check. The
      // level is then set back for the wait, whatever the routine left.
      KIRQL after = readIrql();
      if (after != DISPATCH_LEVEL && !machineStopped()) {
        try {
          KeBugCheckEx(IRQL_NOT_LESS_OR_EQUAL, after, DISPATCH_LEVEL,
                       reinterpret_cast<ULONG_PTR>(routine), 0);
        } catch (const BugCheck&) {
        }
      }
      writeIrql(PASSIVE_LEVEL);
    }
    guard.lock();
    queues_[index].running = false;
    // Workers and flush() callers share this condition variable, so all are woken: waking a single
    // one might pick a thread whose condition is still false.
    changed_.notify_all();
  }
  guard.unlock();
  processes.releaseCurrentThread(STATUS_SUCCESS);
  if (machine::currentCpu() != nullptr) machine::detachCurrentThread();
}

// Queues a DPC once; returns false if it is already queued. Number is the target index plus one:
// with 4 processors, Number 3 selects queue 2, while Number 9 gives 8 and is clamped to queue 3.
bool DpcEngine::insert(KDPC* dpc) {
  std::lock_guard guard(lock_);
  if (dpc->DpcData != nullptr) return false;
  uint32_t target;
  if (dpc->Number != 0) {
    target = dpc->Number - 1u;
  } else {
    int current = currentWindowsCpu();
    target = current >= 0 ? static_cast<uint32_t>(current) : processors() - 1;
  }
  if (target >= processors()) target = processors() - 1;
  auto& queue = queues_[target];
  dpc->DpcData = &queue;
  if (dpc->Importance == HighImportance) {
    // High importance goes to the front, so of two such DPCs waiting together the later one runs
    // first.
    queue.dpcs.push_front(dpc);
  } else {
    queue.dpcs.push_back(dpc);
  }
  changed_.notify_all();
  return true;
}

// Takes back a DPC that has not started. Once run() has cleared DpcData the result is false, even
// while the routine is still running; flush() is the way to wait for that.
bool DpcEngine::remove(KDPC* dpc) {
  std::lock_guard guard(lock_);
  if (dpc->DpcData == nullptr) return false;
  auto* queue = static_cast<Queue*>(dpc->DpcData);
  for (auto it = queue->dpcs.begin(); it != queue->dpcs.end(); ++it) {
    if (*it == dpc) {
      queue->dpcs.erase(it);
      break;
    }
  }
  dpc->DpcData = nullptr;
  return true;
}

// Waits for a moment when all queues are empty and idle, or for the engine to stop. A DPC routine
// must not call it, since its own queue counts as running.
void DpcEngine::flush() {
  std::unique_lock guard(lock_);
  changed_.wait(guard, [&] {
    if (stop_) return true;
    for (auto& queue : queues_) {
      if (!queue.dpcs.empty() || queue.running) return false;
    }
    return true;
  });
}

void DpcEngine::queueWork(std::function<void()> work, Worker kind) {
  WorkQueue& worker = workers_[static_cast<int>(kind)];
  {
    std::lock_guard guard(worker.lock);
    worker.items.push_back(std::move(work));
  }
  // flushWork() waits on the same variable as the worker, hence all are woken.
  worker.changed.notify_all();
}

// Must not be called from a work item of the same worker, which would wait for its own end.
void DpcEngine::flushWork(Worker kind) {
  WorkQueue& worker = workers_[static_cast<int>(kind)];
  std::unique_lock guard(worker.lock);
  worker.changed.wait(guard, [&] { return worker.stop || (worker.items.empty() && !worker.running); });
}

// The counterpart of run() for work items. Start-up is reported under lock_, which the constructor
// waits on, while the items use the worker's own lock.
void DpcEngine::runWork(WorkQueue& worker) {
  auto& processes = windows().processes();
  processes.adoptCurrentThread(processes.systemProcess(), true);
  {
    std::lock_guard started(lock_);
    ++started_;
    changed_.notify_all();
  }
  std::unique_lock guard(worker.lock);
  for (;;) {
    worker.changed.wait(guard, [&] { return worker.stop || !worker.items.empty(); });
    if (worker.stop) break;
    // Moved out so that the item can run unlocked. It is destroyed at the end of the pass, when
    // worker.lock is held again, so destructors of captured objects must not queue work to this
    // worker.
    auto work = std::move(worker.items.front());
    worker.items.pop_front();
    worker.running = true;
    guard.unlock();
    if (!machineStopped()) {
      try {
        work();
      } catch (const BugCheck&) {
      } catch (const RaisedStatus& raised) {
        try {
          KeBugCheckEx(SYSTEM_THREAD_EXCEPTION_NOT_HANDLED, static_cast<ULONG>(raised.status), 0, 0, 0);
        } catch (const BugCheck&) {
        }
      }
    }
    guard.lock();
    worker.running = false;
    worker.changed.notify_all();
  }
  guard.unlock();
  processes.releaseCurrentThread(STATUS_SUCCESS);
  if (machine::currentCpu() != nullptr) machine::detachCurrentThread();
}

}  // namespace nt

void KeInitializeDpc(KDPC* dpc, KDEFERRED_ROUTINE routine, PVOID context) {
  dpc->Type = 19;  // DpcObject
  dpc->Importance = MediumImportance;
  dpc->Number = 0;
  dpc->DpcListEntry = LIST_ENTRY{nullptr, nullptr};
  dpc->DeferredRoutine = routine;
  dpc->DeferredContext = context;
  dpc->SystemArgument1 = nullptr;
  dpc->SystemArgument2 = nullptr;
  dpc->DpcData = nullptr;
}

void KeInitializeThreadedDpc(KDPC* dpc, KDEFERRED_ROUTINE routine, PVOID context) {
  KeInitializeDpc(dpc, routine, context);
  dpc->Type = 24;  // ThreadedDpcObject
}

void KeSetTargetProcessorDpc(KDPC* dpc, CCHAR number) {
  // The cast to UCHAR keeps a negative number from being sign-extended: -1 becomes 255 and is
  // stored as 256, which insert() clamps to the last processor.
  dpc->Number = static_cast<USHORT>(static_cast<UCHAR>(number) + 1u);
}

NTSTATUS KeSetTargetProcessorDpcEx(KDPC* dpc, PROCESSOR_NUMBER* number) {
  if (number->Group != 0 || number->Number >= nt::windowsCpuCount()) return STATUS_INVALID_PARAMETER;
  dpc->Number = static_cast<USHORT>(number->Number + 1u);
  return STATUS_SUCCESS;
}

void KeSetImportanceDpc(KDPC* dpc, KDPC_IMPORTANCE importance) {
  dpc->Importance = static_cast<UCHAR>(importance);
}

BOOLEAN KeInsertQueueDpc(KDPC* dpc, PVOID systemArgument1, PVOID systemArgument2) {
  auto& engine = nt::windows().dpcs();
  // The arguments belong to the queued instance; an already queued DPC keeps
  // its own.
  if (dpc->DpcData != nullptr) return FALSE;
  dpc->SystemArgument1 = systemArgument1;
  dpc->SystemArgument2 = systemArgument2;
  // insert() tests DpcData again under the lock and has the final word on whether this call queued
  // the DPC.
  return engine.insert(dpc) ? TRUE : FALSE;
}

BOOLEAN KeRemoveQueueDpc(KDPC* dpc) { return nt::windows().dpcs().remove(dpc) ? TRUE : FALSE; }

void KeFlushQueuedDpcs() { nt::windows().dpcs().flush(); }

// ---------------------------------------------------------------------------
// Kernel timers.

namespace {

// The caller holds timerLock. The expiry function takes the same lock first, so it cannot search
// the map before the new id is stored below.
void armKernelTimer(KTIMER* timer, uint64_t deadline) {
  auto& engine = nt::windows().dpcs();
  timer->DueTime.QuadPart = deadline;
  uint64_t id = nt::armClockTimer(deadline, [timer, deadline] {
    auto& engine = nt::windows().dpcs();
    KDPC* dpc;
    {
      std::lock_guard guard(engine.timerLock());
      auto it = engine.armedTimers().find(timer);
      // An expiry already under way when the timer was cancelled or set again arrives here late. A
      // missing entry or a different deadline tells it to do nothing. The map is searched first,
      // so a timer no longer armed is not dereferenced.
      if (it == engine.armedTimers().end() || timer->DueTime.QuadPart != deadline) return;
      engine.armedTimers().erase(it);
      dpc = timer->Dpc;
      if (timer->Period > 0) {
        // Counted from the old deadline, not from now, so delays do not add up. A period of 5 ms
        // adds 50000 units of 100 ns.
        armKernelTimer(timer, deadline + static_cast<uint64_t>(timer->Period) * 10000u);
      }
    }
    if (nt::machineStopped()) return;
    nt::signalTimerObject(&timer->Header);
    if (dpc != nullptr) {
      LARGE_INTEGER now;
      KeQuerySystemTime(&now);
      // The DPC receives the system time of the expiry, low half first.
      KeInsertQueueDpc(dpc, reinterpret_cast<PVOID>(static_cast<uintptr_t>(now.u.LowPart)),
                       reinterpret_cast<PVOID>(static_cast<intptr_t>(now.u.HighPart)));
    }
  });
  engine.armedTimers()[timer] = id;
}

// Needs timerLock held. Both timer kinds share the map, keyed by address. A periodic timer is
// found here between expiries; a one-shot timer that has expired is not.
bool disarmLocked(const void* timer) {
  auto& engine = nt::windows().dpcs();
  auto it = engine.armedTimers().find(timer);
  if (it == engine.armedTimers().end()) return false;
  nt::cancelClockTimer(it->second);
  engine.armedTimers().erase(it);
  return true;
}

}  // namespace

void KeInitializeTimer(KTIMER* timer) { KeInitializeTimerEx(timer, NotificationTimer); }

void KeInitializeTimerEx(KTIMER* timer, TIMER_TYPE type) {
  nt::initializeDispatcherHeader(
      &timer->Header, type == NotificationTimer ? TimerNotificationObject : TimerSynchronizationObject, 0);
  timer->DueTime.QuadPart = 0;
  InitializeListHead(&timer->TimerListEntry);
  timer->Dpc = nullptr;
  timer->Processor = 0;
  timer->Period = 0;
}

BOOLEAN KeSetTimer(KTIMER* timer, LARGE_INTEGER dueTime, KDPC* dpc) {
  return KeSetTimerEx(timer, dueTime, 0, dpc);
}

BOOLEAN KeSetTimerEx(KTIMER* timer, LARGE_INTEGER dueTime, LONG period, KDPC* dpc) {
  auto& engine = nt::windows().dpcs();
  std::lock_guard guard(engine.timerLock());
  bool wasSet = disarmLocked(timer);
  // The old expiry is disarmed before the signal is cleared, and the fields are set before arming,
  // all under timerLock.
  nt::resetObject(&timer->Header);
  timer->Dpc = dpc;
  timer->Period = period < 0 ? 0 : period;
  uint64_t deadline;
  nt::deadlineOf(&dueTime, &deadline);
  armKernelTimer(timer, deadline);
  return wasSet ? TRUE : FALSE;
}

// Stops future expiries only: a DPC already queued still runs, and the signal state is kept.
BOOLEAN KeCancelTimer(KTIMER* timer) {
  auto& engine = nt::windows().dpcs();
  std::lock_guard guard(engine.timerLock());
  return disarmLocked(timer) ? TRUE : FALSE;
}

BOOLEAN KeReadStateTimer(KTIMER* timer) { return timer->Header.SignalState != 0 ? TRUE : FALSE; }

// ---------------------------------------------------------------------------
// High-resolution timers.

struct EX_TIMER {
  KDPC dpc;
  EXT_CALLBACK callback;
  PVOID context;
  ULONG attributes;
  // One reference belongs to the caller of ExAllocateTimer until ExDeleteTimer; each queued or
  // running DPC holds another.
  std::atomic<int> references{1};
  bool deleted = false;
  uint64_t deadline = 0;
  LONGLONG period = 0;
};

namespace {

void releaseExTimer(EX_TIMER* timer) {
  if (timer->references.fetch_sub(1) == 1) delete timer;
}

void exTimerDpc(KDPC*, PVOID context, PVOID, PVOID) {
  auto* timer = static_cast<EX_TIMER*>(context);
  timer->callback(timer, timer->context);
  // Released after the callback, so a callback may delete its own timer: the count goes from 2 to
  // 1 there and to 0 here.
  releaseExTimer(timer);
}

void armExTimer(EX_TIMER* timer, uint64_t deadline) {
  auto& engine = nt::windows().dpcs();
  timer->deadline = deadline;
  uint64_t id = nt::armClockTimer(deadline, [timer, deadline] {
    auto& engine = nt::windows().dpcs();
    {
      std::lock_guard guard(engine.timerLock());
      auto it = engine.armedTimers().find(timer);
      if (it == engine.armedTimers().end() || timer->deadline != deadline) return;
      engine.armedTimers().erase(it);
      if (timer->period > 0) armExTimer(timer, deadline + static_cast<uint64_t>(timer->period));
      if (nt::machineStopped()) return;
      // The queued DPC holds a reference so that a delete meanwhile cannot
      // free the timer under it.
      timer->references.fetch_add(1);
      // The DPC is still queued from an earlier expiry, so the two merge into one callback and the
      // extra reference is taken back.
      if (!engine.insert(&timer->dpc)) timer->references.fetch_sub(1);
    }
  });
  engine.armedTimers()[timer] = id;
}

}  // namespace

void ExInitializeSetTimerParameters(EXT_SET_PARAMETERS* parameters) {
  parameters->Version = 0;
  parameters->Reserved = 0;
  parameters->NoWakeTolerance = -1;
}

PEX_TIMER ExAllocateTimer(EXT_CALLBACK callback, PVOID context, ULONG attributes) {
  if (callback == nullptr) return nullptr;
  auto* timer = new EX_TIMER();
  timer->callback = callback;
  timer->context = context;
  timer->attributes = attributes;
  KeInitializeDpc(&timer->dpc, exTimerDpc, timer);
  return timer;
}

BOOLEAN ExSetTimer(PEX_TIMER timer, LONGLONG dueTime, LONGLONG period, EXT_SET_PARAMETERS*) {
  auto& engine = nt::windows().dpcs();
  std::lock_guard guard(engine.timerLock());
  if (timer->deleted) return FALSE;
  bool wasSet = disarmLocked(timer);
  timer->period = period < 0 ? 0 : period;
  LARGE_INTEGER due;
  due.QuadPart = dueTime;
  uint64_t deadline;
  nt::deadlineOf(&due, &deadline);
  armExTimer(timer, deadline);
  return wasSet ? TRUE : FALSE;
}

BOOLEAN ExCancelTimer(PEX_TIMER timer, EXT_CANCEL_PARAMETERS*) {
  auto& engine = nt::windows().dpcs();
  std::lock_guard guard(engine.timerLock());
  return disarmLocked(timer) ? TRUE : FALSE;
}

BOOLEAN ExDeleteTimer(PEX_TIMER timer, BOOLEAN cancel, BOOLEAN wait, EXT_DELETE_PARAMETERS*) {
  auto& engine = nt::windows().dpcs();
  bool wasSet;
  {
    std::lock_guard guard(engine.timerLock());
    // A set timer that is not cancelled would fire after its deletion;
    // deleting cancels it either way.
    wasSet = disarmLocked(timer);
    timer->deleted = true;
    // A DPC removed before it ran will not release its reference, so that is done here. The
    // caller's own reference keeps the count above zero.
    if (engine.remove(&timer->dpc)) timer->references.fetch_sub(1);
  }
  // Waits with timerLock released, because a running callback may need it to set or cancel a
  // timer. The callback itself must not delete with wait set.
  if (wait) engine.flush();
  releaseExTimer(timer);
  return wasSet && cancel ? TRUE : FALSE;
}

void ExQueueWorkItem(WORK_QUEUE_ITEM* item, WORK_QUEUE_TYPE type) {
  // All work types share the System worker. The item is read only when its turn comes, so it must
  // stay valid until then.
  nt::windows().dpcs().queueWork([item] { item->WorkerRoutine(item->Parameter); });
}

// ---------------------------------------------------------------------------
// Time.

LARGE_INTEGER KeQueryPerformanceCounter(LARGE_INTEGER* frequency) {
  // The clock counts 100 ns units, which is exactly this rate, so the counter needs no scaling.
  if (frequency != nullptr) frequency->QuadPart = kPerformanceFrequency;
  LARGE_INTEGER counter;
  counter.QuadPart = static_cast<LONGLONG>(nt::machineTime());
  return counter;
}

void KeQuerySystemTime(LARGE_INTEGER* time) { time->QuadPart = nt::systemTime(); }

void KeQuerySystemTimePrecise(LARGE_INTEGER* time) { time->QuadPart = nt::systemTime(); }

ULONGLONG KeQueryInterruptTime() { return nt::machineTime(); }

void KeQueryTickCount(LARGE_INTEGER* tickCount) {
  // Whole ticks only: a machine time of 1,562,500 gives 10.
  tickCount->QuadPart = static_cast<LONGLONG>(nt::machineTime() / kTimeIncrement);
}

ULONG KeQueryTimeIncrement() { return kTimeIncrement; }

void KeStallExecutionProcessor(ULONG microseconds) {
  machine::Machine* m = nt::currentMachine();
  // In virtual time nothing moves the clock but the test; a stall there
  // takes no time. In real time it spins as the processor would.
  if (m == nullptr || nt::machineClock().mode() == machine::ClockMode::Virtual) return;
  // Ten clock units per microsecond, multiplied in 64 bits so that long stalls do not overflow.
  uint64_t end = nt::machineTime() + uint64_t{microseconds} * 10;
  while (nt::machineTime() < end) __builtin_ia32_pause();
}
