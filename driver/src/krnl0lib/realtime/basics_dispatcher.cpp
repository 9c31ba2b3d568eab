// The per-CPU real-time dispatcher: ready lists, selection, and the task
// switch through the dispatcher's own copies of the switch templates: the
// switch call inside the requeue call, the switching interrupt entry at the
// reschedule and timer vectors, and the load-only switch when the outgoing
// context is not kept.
#include "kernel/taskdispatcher.h"

#include "cpl/errorreport.h"
#include "hw/apic.h"
#include "hw/coreboot.h"
#include "hw/cpus.h"
#include "hw/debuglog.h"
#include "hw/descriptors.h"
#include "hw/clocks.h"
#include "hw/hardware.h"
#include "hw/memory.h"
#include "hw/percpu.h"
#include "hw/tscipihandler.h"
#include "kassert.h"
#include "krnl0lib/realtime/realtimecorecalls.h"
#include "krnl0lib/realtime/realtimer.h"
#include "kernel/faulthandler.h"
#include "machine/instructions.h"
#include "nt/dispatcher.h"
#include "qxerror.h"

#if defined(__SANITIZE_ADDRESS__)
#include <sanitizer/common_interface_defs.h>
#endif

#include <cstddef>
#include <cstring>

namespace QXC {

namespace {

constexpr const char* kSource = "krnl0lib\\basics";
constexpr uint8_t kParcelTask = 9;
constexpr uint8_t kParcelIdle = 10;
// Flags a loaded context takes from its record.
constexpr uint64_t kLoadedFlags = 0xED7;
// What host code may keep below its stack pointer.
constexpr uint64_t kRedZone = 128;

RealTimeDispatcher* volatile dispatchers[kMaxProcessors] = {};
RealTimeDispatcher* volatile defaultDispatcher = nullptr;

Task* _taskOf(_ListLink* link) { return static_cast<Task::ReadyLink*>(link)->task; }

// Only a load reaches an IRETQ with interrupts enabled: the STI right before
// it. A processor holds an interrupt back for the one instruction after STI;
// one taken there anyway finds the IRETQ's frame on the stack and completes
// the return itself, or every such interrupt would leave one more frame on
// the task's stack for good.
void _completeReturn(uint64_t* frame) {
  uint16_t instruction;
  std::memcpy(&instruction, reinterpret_cast<const void*>(frame[0]), sizeof instruction);
  if (instruction != 0xCF48) return;
  const auto* inner = reinterpret_cast<const uint64_t*>(frame[3]);
  frame[0] = inner[0];
  frame[2] = (inner[2] & kLoadedFlags) | 0x202;
  frame[3] = inner[3];
}

// A patched copy of code in executable memory, or null.
uint8_t* _copyOf(const uint8_t* code, const TemplatePatch* patches, int32_t count) {
  const int32_t length = _templateLength(code);
  if (length <= 0) return nullptr;
  uint8_t* out = _allocCode(size_t(length));
  if (out == nullptr) return nullptr;
  if (_copyTemplate(code, out, length, patches, count) <= 0) {
    _freeCode(out, size_t(length));
    return nullptr;
  }
  return out;
}

void _dropCopy(uint8_t*& copy, const uint8_t* code) {
  if (copy != nullptr) _freeCode(copy, size_t(_templateLength(code)));
  copy = nullptr;
}

}  // namespace

void RealTimeDispatcher::_announceStack(Task* previous, RealTimeTask* next) {
#if defined(__SANITIZE_ADDRESS__)
  // The sanitizer learns of every switch at once, on either path: a task
  // resumed from an interrupt never runs code that could finish a switch.
  const void* bottom = next->stack != nullptr ? reinterpret_cast<void*>(next->stackLimit) : idleStackBottom;
  const size_t size = next->stack != nullptr ? size_t(next->stackTop - next->stackLimit) : idleStackSize;
  if (size == 0) return;
  void* fakeStack = nullptr;
  const void* oldBottom = nullptr;
  size_t oldSize = 0;
  __sanitizer_start_switch_fiber(&fakeStack, bottom, size);
  __sanitizer_finish_switch_fiber(fakeStack, &oldBottom, &oldSize);
  if (previous == &idleTask && idleStackSize == 0) {
    idleStackBottom = oldBottom;
    idleStackSize = oldSize;
  }
#else
  (void)previous;
  (void)next;
#endif
}

ParcelRing* volatile _parcelRing = nullptr;

void _postSystemParcel(uint8_t type, uint16_t code, uint32_t value, uint64_t timestamp) {
  ParcelRing* ring = _parcelRing;
  if (ring == nullptr) return;
  const uint32_t slot = __atomic_fetch_add(&ring->writeCounter, 1, __ATOMIC_SEQ_CST) & ((1u << ring->sizeLog2) - 1);
  ParcelRecord& record = ring->buffer[slot];
  if (__atomic_load_n(&record.head, __ATOMIC_ACQUIRE) != 0) {
    _parcelRing = nullptr;
    return;
  }
  record.timestamp = timestamp;
  record.value = value;
  __atomic_store_n(&record.head, uint32_t(type) | (uint32_t(code) << 16), __ATOMIC_RELEASE);
}

RealTimeDispatcher* _targetDispatcher() {
  if (Task* task = Task::current()) return task->dispatcher;
  return defaultDispatcher;
}

void _setDefaultDispatcher(RealTimeDispatcher* dispatcher) { defaultDispatcher = dispatcher; }

RealTimeDispatcher* RealTimeDispatcher::_forCpu(int32_t cpuIndex) {
  return cpuIndex >= 0 && cpuIndex < kMaxProcessors ? dispatchers[cpuIndex] : nullptr;
}

bool RealTimeDispatcher::_alive(const RealTimeDispatcher* dispatcher) {
  if (dispatcher == nullptr) return false;
  for (RealTimeDispatcher* d : dispatchers) {
    if (d == dispatcher) return true;
  }
  return false;
}

RealTimeDispatcher::RealTimeDispatcher(HwComponent* scheduler, Cpu* cpuObject, int32_t index, uint32_t apic)
    : SchedulingDispatcher(scheduler), cpu(cpuObject), cpuIndex(index), apicId(apic), idleTask(this),
      timers(this) {
  _offerRealTimeCoreCalls();
  for (_ListLink& list : lists) list.next = list.previous = &list;
  idleTask.frame.rip = 0;
  idleTask.frame.rflags = 0x202;
  idleTask.frame.rcx = reinterpret_cast<uint64_t>(&idleTask);
  idleTask.frame.context = &idleTask.descriptor;
  idleTask.frame.perCpu60 = reinterpret_cast<uint64_t>(idleTask.owner);
  idleTask.frame.live = 1;
  currentTask = &idleTask;
  currentFrame = &idleTask.frame;
  currentFpu = &idleTask.fpu;
  if (index >= 0 && index < kMaxProcessors) dispatchers[index] = this;
  if (defaultDispatcher == nullptr) defaultDispatcher = this;
}

RealTimeDispatcher::~RealTimeDispatcher() {
  unprepare();
  delete faultHandlers;
  faultHandlers = nullptr;
  _freeCopies();
  dispatcherLock.abortWaiters();
  if (cpuIndex >= 0 && cpuIndex < kMaxProcessors && dispatchers[cpuIndex] == this) dispatchers[cpuIndex] = nullptr;
  if (defaultDispatcher == this) defaultDispatcher = nullptr;
}

bool RealTimeDispatcher::onOwnCpu() const { return machine::currentCpuIndex() == cpuIndex; }

int32_t RealTimeDispatcher::prepare() {
  // The processor's own interrupt table when the inventory built one (the
  // core loads it when it boots), else the table its owner loaded and
  // recorded.
  Idt* idt = cpu != nullptr ? static_cast<Idt*>(cpu->idt.get()) : nullptr;
  IdtEntry* rescheduleEntry = idt != nullptr ? idt->entry(kVectorReschedule) : nullptr;
  IdtEntry* timerEntry = idt != nullptr ? idt->entry(kVectorTimer) : nullptr;
  uint8_t* base = idt == nullptr ? _interruptTable(nullptr, cpuIndex, 256) : nullptr;
  // Without an APIC object the interrupts of the processor are ended through
  // its register page, which only a Windows thread can map.
  if (cpu == nullptr) _mapProcessorApic();
  if (base == nullptr && (rescheduleEntry == nullptr || timerEntry == nullptr || rescheduleEntry->gate == nullptr)) {
    return _reportError(QXERROR_INTERRUPT_SETUP, "Failed to prepare dispatcher", kSource, 160);
  }
  if (switchCall == nullptr) {
    // The code reads the two current words through their addresses, so
    // each CPU's dispatcher has copies of its own.
    const TemplatePatch patches[] = {
        {kMarkContext, reinterpret_cast<uint64_t>(&currentFrame)},
        {kMarkFpu, reinterpret_cast<uint64_t>(&currentFpu)},
        {kMarkMethod, reinterpret_cast<uint64_t>(&RealTimeDispatcher::_decide)},
        {kMarkObject, reinterpret_cast<uint64_t>(this)},
    };
    const TemplatePatch entryPatches[] = {
        patches[0],
        patches[1],
        {kMarkMethod, reinterpret_cast<uint64_t>(&RealTimeDispatcher::_interruptMethod)},
        patches[3],
    };
    switchTask = _copyOf(_switchTaskTemplate, patches, 4);
    switchInterrupt = _copyOf(_switchInterruptTemplate, patches, 4);
    switchLoad = _copyOf(_switchLoadTemplate, patches, 4);
    interruptEntry = _copyOf(_interruptEntryTemplate, entryPatches, 4);
    // Both vectors run the same entry: the interrupted context itself goes
    // on in it, so that it can be saved like any other.
    if (interruptEntry != nullptr) {
      rescheduleGate = _makeGate(interruptEntry, true);
      timerGate = _makeGate(interruptEntry, true);
    }
    switchCall = _copyOf(_switchCallTemplate, patches, 4);
    if (switchTask == nullptr || switchInterrupt == nullptr || switchLoad == nullptr || rescheduleGate == nullptr ||
        timerGate == nullptr || switchCall == nullptr) {
      _freeCopies();
      return _reportError(QXERROR_INTERRUPT_SETUP, "Failed to prepare dispatcher", kSource, 160);
    }
  }
  if (base != nullptr) {
    _writeGate(base + kGateSize * kVectorReschedule, reinterpret_cast<uint64_t>(rescheduleGate));
    _writeGate(base + kGateSize * kVectorTimer, reinterpret_cast<uint64_t>(timerGate));
  } else {
    if (!installed) {
      rescheduleEntry->uninstall();
      timerEntry->uninstall();
    }
    if (!rescheduleEntry->install(reinterpret_cast<uint64_t>(rescheduleGate), 0) ||
        !timerEntry->install(reinterpret_cast<uint64_t>(timerGate), 0)) {
      rescheduleEntry->uninstall();
      return _reportError(QXERROR_IDT, "Failed to prepare dispatcher", kSource, 160);
    }
  }
  installed = 1;
  // A fault of a task ends that task, one outside any task stops the
  // system: without them a fault would take down the whole machine.
  if (faultHandlers == nullptr) faultHandlers = new FaultHandlers(this);
  if (tscIpi == nullptr) tscIpi = new TscIpiHandler(this, getCpu());
  {
    _SpinGuard guard(spin);
    if (!idleTask.queued) {
      idleTask.queued = 1;
      idleTask.queuedPriority = 0;
      _insert(&idleTask);
    }
  }
  return 0;
}

void RealTimeDispatcher::unprepare() {
  if (!installed) return;
  if (Idt* idt = cpu != nullptr ? static_cast<Idt*>(cpu->idt.get()) : nullptr) {
    for (int32_t vector : {int32_t(kVectorReschedule), int32_t(kVectorTimer)}) {
      if (IdtEntry* entry = idt->entry(vector)) entry->uninstall();
    }
    installed = 0;
    delete tscIpi;
    tscIpi = nullptr;
    return;
  }
  if (uint8_t* base = _interruptTable(nullptr, cpuIndex, 256)) {
    _clearGate(base + kGateSize * kVectorReschedule);
    _clearGate(base + kGateSize * kVectorTimer);
  }
  installed = 0;
  delete tscIpi;
  tscIpi = nullptr;
}

void RealTimeDispatcher::_freeCopies() {
  // A switch in progress still runs in them: only a dispatcher whose CPU
  // has stopped switching gives them back.
  _freeGate(rescheduleGate);
  _freeGate(timerGate);
  rescheduleGate = timerGate = nullptr;
  _dropCopy(switchCall, _switchCallTemplate);
  _dropCopy(switchTask, _switchTaskTemplate);
  _dropCopy(switchInterrupt, _switchInterruptTemplate);
  _dropCopy(switchLoad, _switchLoadTemplate);
  _dropCopy(interruptEntry, _interruptEntryTemplate);
}

void RealTimeDispatcher::_unlink(Task* task) {
  QX_ASSERT_HELD(spin);
  _ListLink& link = task->readyLink;
  link.previous->next = link.next;
  link.next->previous = link.previous;
  link.next = link.previous = &link;
  _ListLink& list = lists[task->queuedPriority];
  if (list.next == &list) bitmap[task->queuedPriority / 32] &= ~(1u << (task->queuedPriority % 32));
}

void RealTimeDispatcher::_insert(Task* task) {
  QX_ASSERT_HELD(spin);
  task->queuedPriority = task->effectivePriority;
  _ListLink& list = lists[task->queuedPriority];
  _ListLink& link = task->readyLink;
  link.next = list.next;
  link.previous = &list;
  list.next->previous = &link;
  list.next = &link;
  if (list.previous == &link) bitmap[task->queuedPriority / 32] |= 1u << (task->queuedPriority % 32);
}

void RealTimeDispatcher::requeueTask(Task* task, bool changed) {
  {
    _SpinGuard guard(spin);
    uint32_t s = task->state;
    if ((s & TASK_DORMANT) && __atomic_exchange_n(&task->triggered, 0, __ATOMIC_SEQ_CST)) {
      __atomic_fetch_and(&task->state, ~TASK_DORMANT, __ATOMIC_SEQ_CST);
      s &= ~TASK_DORMANT;
      // A trigger that came during the last activation starts the next one
      // here: the end of the last marked the task dormant after the trigger
      // had cleared the mark, and a stop or join must not take it for idle.
      task->dormant = 0;
    }
    if ((s & TASK_WAITING) && __atomic_exchange_n(&task->woken, 0, __ATOMIC_SEQ_CST)) {
      __atomic_fetch_and(&task->state, ~TASK_WAITING, __ATOMIC_SEQ_CST);
      s &= ~TASK_WAITING;
    }
    if ((s & TASK_DORMANT) && task->abortRequested) {
      __atomic_fetch_or(&task->state, TASK_TERMINATED, __ATOMIC_SEQ_CST);
      s |= TASK_TERMINATED;
    }
    const bool moved =
        __atomic_exchange_n(&task->requeue, 0, __ATOMIC_SEQ_CST) || task->effectivePriority != task->queuedPriority;
    if (s & kTaskNotRunnable) {
      if (task->queued) {
        task->queued = 0;
        _unlink(task);
      }
    } else if (!task->queued) {
      task->queued = 1;
      _insert(task);
    } else if (moved) {
      _unlink(task);
      _insert(task);
    }
  }
  if (changed) reschedule();
}

void RealTimeDispatcher::detachTask(Task* task) {
  _SpinGuard guard(spin);
  auto* realTime = static_cast<RealTimeTask*>(task);
  if (currentFpu == &realTime->fpu) currentFpu = &idleTask.fpu;
  if (task->queued) {
    task->queued = 0;
    _unlink(task);
  }
}

void RealTimeDispatcher::raiseIdle() {
  idleTask.basePriority = kMaxTaskPriority;
  idleTask._updateRelativePriority();
  idleTask.reschedule();
}

int32_t RealTimeDispatcher::_selectNext() {
  __atomic_add_fetch(&decisions, 1, __ATOMIC_ACQ_REL);
  Task* candidate;
  {
    _SpinGuard guard(spin);
    int32_t priority = 0;
    for (int32_t word = 7; word >= 0; --word) {
      if (bitmap[word] != 0) {
        priority = word * 32 + 31 - __builtin_clz(bitmap[word]);
        break;
      }
    }
    currentPriority = priority;
    _ListLink& list = lists[priority];
    // The idle task is always queued; a list is never empty under its bit.
    candidate = list.previous != &list ? _taskOf(list.previous) : &idleTask;
  }
  auto* next = static_cast<RealTimeTask*>(candidate);
  if (candidate == currentTask) {
    if (__atomic_exchange_n(&candidate->restart, 0, __ATOMIC_SEQ_CST)) {
      next->prepareContext();
      next->frame.live = 1;
      return 2;
    }
    return 0;
  }
  if (__atomic_exchange_n(&candidate->restart, 0, __ATOMIC_SEQ_CST)) next->prepareContext();
  currentTask = candidate;
  currentFrame = &next->frame;
  next->frame.live = 1;
  if (candidate != &idleTask) {
    uint64_t reload = 0;
    const int32_t changes = _pagerChanges != nullptr ? _pagerChanges() : 0;
    if (changes != pagerSnapshot) {
      pagerSnapshot = changes;
      reload = 1;
    }
    const uint64_t root = _pagerRoot != nullptr ? _pagerRoot() : 0;
    next->frame.cr3 = root != 0 ? (root | reload) : 0;
  }
  // A context whose return was completed for it (_completeReturn) was
  // saved with the stack of the interrupt; its return frame goes under its
  // own red zone instead, so that its stack does not grow by one frame per
  // such interrupt.
  const uint64_t under = (next->frame.rsp - kRedZone) & ~uint64_t(15);
  if (next->frame.saveStack < under) next->frame.saveStack = under;
  currentFpu = &next->fpu;
  _postSystemParcel(candidate == &idleTask ? kParcelIdle : kParcelTask, uint16_t(cpuIndex), 0,
                    uint64_t(_rawMasterTime()));
  return 1;
}

void RealTimeDispatcher::_sendReschedule() {
  if (_sendIpi != nullptr) {
    _sendIpi(apicId, kVectorReschedule);
    return;
  }
  _sendFixedInterrupt(cpu, apicId, kVectorReschedule);
}

bool RealTimeDispatcher::_leftInterrupts() {
  if (!__atomic_load_n(&serving, __ATOMIC_ACQUIRE)) return true;
  // On its own processor the caller runs outside every entry unless it is
  // an interrupt routine itself.
  if (onOwnCpu()) return _executionLevel() < kLevelDispatcher;
  constexpr uint32_t kMaximumWaits = 1u << 22;
  const uint64_t seen = __atomic_load_n(&interruptsTaken, __ATOMIC_ACQUIRE);
  _sendReschedule();
  const bool windows = _executionLevel() == kLevelWindows;
  for (uint32_t waits = 0; waits < kMaximumWaits; ++waits) {
    if (__atomic_load_n(&interruptsTaken, __ATOMIC_ACQUIRE) != seen) return true;
    // A core that left the idle loop left every entry first.
    if (!__atomic_load_n(&serving, __ATOMIC_ACQUIRE)) return true;
    if (windows) {
      ZwYieldExecution();
    } else {
      __builtin_ia32_pause();
    }
  }
  return false;
}

void RealTimeDispatcher::reschedule() {
  const bool own = onOwnCpu();
  const uint8_t level = _executionLevel();
  if (own && level == kLevelDispatcher) return;
  if (!own || level == kLevelNoSwitch || level == kLevelIpi || !machine::interruptsEnabled()) {
    _sendReschedule();
    return;
  }
  if (switchCall == nullptr) {
    // Not prepared: nothing can switch here until the interrupt comes.
    _sendReschedule();
    return;
  }
  reinterpret_cast<void(QX_MSABI*)()>(switchCall)();
}

const uint8_t* QX_MSABI RealTimeDispatcher::_decide(RealTimeDispatcher* self) {
  Task* previous = self->currentTask;
  const int32_t result = self->_selectNext();
  if (result == 0) return reinterpret_cast<const uint8_t*>(&_switchReturn);
  self->cooperativeSwitches = self->cooperativeSwitches + 1;
  if (result == 2) return self->switchLoad;
  self->_announceStack(previous, static_cast<RealTimeTask*>(self->currentTask));
  if (previous->state & TASK_TERMINATED) {
    // An ended task never resumes (a restart starts a fresh context): its
    // context is dropped, and its stack may go once it is no longer loaded.
    static_cast<RealTimeTask*>(previous)->frame.live = 0;
    return self->switchLoad;
  }
  return self->switchTask;
}

void _completeInterruptedReturn(uint64_t* interruptFrame, uint64_t interruptedRip) {
  if (interruptFrame[0] == interruptedRip) _completeReturn(interruptFrame);
}

const uint8_t* QX_MSABI RealTimeDispatcher::_interruptMethod(RealTimeDispatcher* self, uint64_t interruptedRip) {
  // The interrupt frame the entry was given: above this call's return
  // address, the entry's 40 bytes of call area and its two pushed words.
  _completeInterruptedReturn(static_cast<uint64_t*>(__builtin_frame_address(0)) + 9, interruptedRip);
  __atomic_add_fetch(&self->interruptsTaken, 1, __ATOMIC_RELEASE);
  _endOfInterrupt(self->cpu);
  {
    // Also the request of another CPU to look at a changed first timer.
    ContextScope scope;
    scope.enter(0, kLevelDispatcher);
    self->timers.expireDue();
  }
  return self->_switchFromInterrupt();
}

const uint8_t* RealTimeDispatcher::_switchFromInterrupt() {
  // A dispatcher that was never prepared has no switch code: what it
  // interrupted goes on.
  if (switchInterrupt == nullptr || switchLoad == nullptr) return reinterpret_cast<const uint8_t*>(&_interruptReturn);
  Task* previous = currentTask;
  const int32_t result = _selectNext();
  if (result == 0) return reinterpret_cast<const uint8_t*>(&_interruptReturn);
  interruptSwitches = interruptSwitches + 1;
  if (result == 2) return switchLoad;
  _announceStack(previous, static_cast<RealTimeTask*>(currentTask));
  return switchInterrupt;
}

void RealTimeDispatcher::runIdle(const volatile uint8_t* alive) {
  if (_perCpuSlot != 0) machine::writeGsQword(_perCpuSlot, reinterpret_cast<uint64_t>(&idleTask.descriptor));
  __atomic_store_n(&serving, uint8_t(1), __ATOMIC_RELEASE);
  machine::enableInterrupts();
  while (!stopRequested && (alive == nullptr || __atomic_load_n(alive, __ATOMIC_ACQUIRE) != 0)) machine::halt();
  machine::disableInterrupts();
  __atomic_store_n(&serving, uint8_t(0), __ATOMIC_RELEASE);
}

void RealTimeDispatcher::_dedicatedCpuReady(DedicatedCpu* core) {
  RealTimeDispatcher* d = _forCpu(core->index);
  // Only a prepared dispatcher of this very core can take over its idle
  // loop; a core booted before its scheduler was prepared just idles.
  if (d == nullptr || !d->installed || !d->onOwnCpu()) {
    _dedicatedCpuIdle(core);
    return;
  }
  // The boot's own context comes back when the dispatcher lets the core go.
  const uint64_t bootContext = _perCpuSlot != 0 ? machine::readGsQword(_perCpuSlot) : 0;
  __atomic_store_n(&d->idling, uint8_t(1), __ATOMIC_RELEASE);
  d->runIdle(&core->alive);
  if (_perCpuSlot != 0) machine::writeGsQword(_perCpuSlot, bootContext);
  __atomic_store_n(&d->idling, uint8_t(0), __ATOMIC_RELEASE);
  machine::enableInterrupts();
  _dedicatedCpuIdle(core);
}

// ---- Scheduler ------------------------------------------------------------------

Scheduler::Scheduler(HwComponent* hardware) : _HwComponent<HwComponent>(hardware) {
  _instance = this;
  QXC::_dedicatedCpuReady = &RealTimeDispatcher::_dedicatedCpuReady;
}

Scheduler::~Scheduler() {
  unprepare();
  if (_instance == this) {
    _instance = nullptr;
    QXC::_dedicatedCpuReady = &_dedicatedCpuIdle;
  }
}

int32_t Scheduler::prepare() {
  // The timer comes first below the scheduler: its own preparation, later
  // in this walk, gives each new dispatcher's queue its one-shot timer.
  if (!realTimer) realTimer = new RealTimer(this);
  Cpus* cpus = Cpus::_current;
  const int32_t count = cpus != nullptr ? cpus->cpuCount() : 0;
  for (int32_t index = 0; index < count; ++index) {
    Cpu* cpu = cpus->cpu(index);
    // The dispatcher's memory is allocated for the processor it serves.
    _defaultTargetProcessor = uint32_t(index);
    if (cpu->isRealTimeCapable()) {
      dispatchers.push_back(new RealTimeDispatcher(this, cpu, cpu->index, uint32_t(cpu->apicId)));
    } else {
      dispatchers.push_back(new DummyDispatcher(this, cpu));
    }
  }
  _defaultTargetProcessor = kCurrentProcessor;
  // Tasks created without a processor go to the default real-time one.
  Dispatcher* first = dispatcher(int32_t(kCurrentProcessor));
  if (first != nullptr && first->canSchedule()) _setDefaultDispatcher(static_cast<RealTimeDispatcher*>(first));
  return 0;
}

int32_t Scheduler::activate() {
  // Only a booted core runs the calibration task of its timer; the others
  // are calibrated when they boot.
  Cpus* cpus = Cpus::_current;
  bool booted = false;
  for (int32_t index = 0; cpus != nullptr && index < cpus->cpuCount(); ++index) {
    Cpu* cpu = cpus->cpu(index);
    booted = booted || (cpu->isDedicated() && cpu->isBooted());
  }
  if (booted && realTimer) static_cast<RealTimer*>(realTimer.get())->calibrateAll();
  return 0;
}

void Scheduler::deactivate() {
  // A booted core leaves its dispatcher's idle loop for the boot's own
  // while the dispatcher's vectors are still installed to wake it.
  for (_Ptr<Dispatcher>& d : dispatchers) {
    if (!d->canSchedule()) continue;
    auto* realTime = static_cast<RealTimeDispatcher*>(d.get());
    realTime->stop();
    // The core may have halted just as the request came: it is asked again
    // now and then, and the wait has a limit (2 s).
    constexpr int32_t kPolls = 200, kAskAgainEvery = 10;
    for (int32_t i = 1; i <= kPolls && __atomic_load_n(&realTime->idling, __ATOMIC_ACQUIRE) != 0; ++i) {
      _sleep(10000);
      if (i % kAskAgainEvery == 0) realTime->stop();
    }
    if (__atomic_load_n(&realTime->idling, __ATOMIC_ACQUIRE) != 0)
      _logWarning("Scheduler::deactivate; a core did not leave its idle loop");
  }
}

void Scheduler::unprepare() {
  for (_Ptr<Dispatcher>& d : dispatchers) {
    if (_targetDispatcher() == d.get()) _setDefaultDispatcher(nullptr);
  }
  // The timer goes first: it still points into the dispatchers' queues.
  realTimer = nullptr;
  dispatchers.clear();
}

int32_t Scheduler::wake() {
  Cpus* cpus = Cpus::_current;
  const int32_t count = cpus != nullptr ? cpus->cpuCount() : 0;
  for (int32_t index = 0; index < count; ++index) {
    Cpu* cpu = cpus->cpu(index);
    if (!cpu->isRealTimeCapable() || !cpu->isDedicated()) continue;
    auto* core = static_cast<DedicatedCpu*>(cpu);
    if (!core->bootAgain) continue;
    core->bootAgain = 0;
    const int32_t result = cpus->boot(index);
    if (result != 0) return result;
  }
  return 0;
}

Dispatcher* Scheduler::dispatcher(int32_t index) const {
  if (uint32_t(index) == kCurrentProcessor) {
    Cpus* cpus = Cpus::_current;
    index = cpus != nullptr ? cpus->defaultCpu : 0;
  }
  if (index < 0) index += int32_t(dispatchers.size());
  return index >= 0 && size_t(index) < dispatchers.size() ? dispatchers[size_t(index)].get() : nullptr;
}

namespace {

HwComponent* _newScheduler(Hardware* hardware) { return new Scheduler(hardware); }

}  // namespace

void _installScheduler(bool on) { Hardware::_createScheduler = on ? &_newScheduler : nullptr; }

void RealTimeDispatcher::stop() {
  stopRequested = 1;
  _sendReschedule();
}

}  // namespace QXC
