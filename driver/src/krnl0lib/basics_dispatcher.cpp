// The per-CPU real-time dispatcher: ready lists, selection, the cooperative
// switch inside the requeue call and the switch at the exit of the
// reschedule and timer interrupts.
#include "kernel/taskdispatcher.h"

#include "cpl/errorreport.h"
#include "hw/context.h"
#include "hw/percpu.h"
#include "machine/cpu.h"
#include "machine/interrupts.h"
#include "machine/local_apic.h"
#include "machine/machine.h"

#include <cstring>

#if defined(__SANITIZE_ADDRESS__)
#include <sanitizer/common_interface_defs.h>
#endif

#include <cstddef>

extern "C" {
// C linkage keeps the name unmangled. The dispatcher's constructor fills it from _perCpuSlot.
uint32_t _taskContextSlot = 0;
}

namespace QXC {

namespace {

constexpr const char* kSource = "krnl0lib\\basics";
constexpr uint8_t kParcelTask = 9;
constexpr uint8_t kParcelIdle = 10;

// The XSAVE image of a signal frame: legacy area, the software-reserved
// words the kernel checks, the header.
constexpr uint32_t kLegacyArea = 512;
// Bytes 464 to 511 belong to the kernel: both functions that fill a frame stop here and go on at
// 512.
constexpr uint32_t kSoftwareReserved = 464;
constexpr uint32_t kHeaderEnd = 576;
constexpr uint64_t kX87AndSse = 3;

// Indexed by CPU index. The constructor enters a dispatcher and the destructor takes it out, so a
// lookup can yield null.
RealTimeDispatcher* volatile dispatchers[kMaxProcessors] = {};
RealTimeDispatcher* volatile defaultDispatcher = nullptr;

// The cast holds just for links embedded in a task. A list head is a bare _ListLink, so callers
// must rule it out first.
Task* _taskOf(_ListLink* link) { return static_cast<Task::ReadyLink*>(link)->task; }

bool _isXsave() { return _fpuSaveRoutine == &_fpuSaveXsave; }

// Copies a saved area into the interrupted state without touching the
// words the kernel keeps for itself in the signal frame.
void _areaToFrame(const uint8_t* area, uint32_t areaSize, machine::InterruptFrame* frame) {
  auto* image = static_cast<uint8_t*>(frame->xsave);
  // With XSAVE the smaller size limits the copy: an area of 832 bytes and a frame of 1088 give
  // 832. Any other save routine leaves nothing usable beyond the 512 legacy bytes.
  const uint32_t size = _isXsave() ? (areaSize < frame->xsaveSize ? areaSize : frame->xsaveSize) : kLegacyArea;
  std::memcpy(image, area, kSoftwareReserved);
  if (size > kLegacyArea) {
    std::memcpy(image + kLegacyArea, area + kLegacyArea, size - kLegacyArea);
  } else if (frame->xsaveSize >= kHeaderEnd) {
    // Only x87 and SSE came along: the other components start from their
    // initial state instead of keeping the previous task's.
    uint64_t features;
    std::memcpy(&features, image + kLegacyArea, 8);
    // The first header word has one bit per component: 7 (x87, SSE, AVX) becomes 3, and XRSTOR
    // then initialises AVX instead of loading it.
    features &= kX87AndSse;
    std::memcpy(image + kLegacyArea, &features, 8);
  }
}

// Used for a task without a saved FPU area. Both control values mask all floating-point
// exceptions, and the zeroed header makes XRSTOR initialise the components rather than load what
// the outgoing task left in the image.
void _initialToFrame(machine::InterruptFrame* frame) {
  auto* image = static_cast<uint8_t*>(frame->xsave);
  std::memset(image, 0, kSoftwareReserved);
  const uint16_t controlWord = 0x37F;
  const uint32_t mxcsr = 0x1F80;
  std::memcpy(image + 0, &controlWord, 2);
  std::memcpy(image + 24, &mxcsr, 4);
  if (frame->xsaveSize >= kHeaderEnd) std::memset(image + kLegacyArea, 0, kHeaderEnd - kLegacyArea);
}

// The APIC that delivered the interrupt being handled.
void _endOfInterrupt() {
  if (machine::Cpu* cpu = machine::currentCpu()) cpu->apic().eoi();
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
  // The idle task has no stack bounds of its own on record. They are learned at the first switch
  // away from it, when the sanitizer reports the stack just left; until then a switch to idle ends
  // at the size test above.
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
  // The atomic increment gives concurrent callers different counter values, and the mask wraps
  // them: with sizeLog2 = 10, counter 1025 lands in slot 1.
  const uint32_t slot = __atomic_fetch_add(&ring->writeCounter, 1, __ATOMIC_SEQ_CST) & ((1u << ring->sizeLog2) - 1);
  ParcelRecord& record = ring->buffer[slot];
  // A non-zero head marks a record that still occupies the slot. Rather than overwrite it, posting
  // is switched off for all callers by dropping the ring.
  if (__atomic_load_n(&record.head, __ATOMIC_ACQUIRE) != 0) {
    _parcelRing = nullptr;
    return;
  }
  record.timestamp = timestamp;
  record.value = value;
  // Written last and with release order, so a reader that sees a non-zero head also sees the
  // timestamp and value. Type 9 with code 2 is stored as 0x00020009.
  __atomic_store_n(&record.head, uint32_t(type) | (uint32_t(code) << 16), __ATOMIC_RELEASE);
}

// Outside a task the default dispatcher answers, which is null while none is set.
RealTimeDispatcher* _targetDispatcher() {
  if (Task* task = Task::current()) return task->dispatcher;
  return defaultDispatcher;
}

void _setDefaultDispatcher(RealTimeDispatcher* dispatcher) { defaultDispatcher = dispatcher; }

RealTimeDispatcher* RealTimeDispatcher::_forCpu(int32_t cpuIndex) {
  return cpuIndex >= 0 && cpuIndex < kMaxProcessors ? dispatchers[cpuIndex] : nullptr;
}

RealTimeDispatcher::RealTimeDispatcher(HwComponent* scheduler, Cpu* cpuObject, int32_t index, uint32_t apic)
    : _HwComponent<HwComponent>(scheduler), cpu(cpuObject), cpuIndex(index), apicId(apic), idleTask(this),
      timers(this) {
  // An empty list is a head linked to itself; _insert, _unlink and _selectNext recognise emptiness
  // by that.
  for (_ListLink& list : lists) list.next = list.previous = &list;
  idleTask.frame.rip = 0;
  // Interrupt flag (bit 9) plus bit 1, which x86 keeps set.
  idleTask.frame.rflags = 0x202;
  idleTask.frame.rcx = reinterpret_cast<uint64_t>(&idleTask);
  idleTask.frame.context = &idleTask.descriptor;
  idleTask.frame.perCpu60 = reinterpret_cast<uint64_t>(idleTask.owner);
  idleTask.frame.live = 1;
  // No switch happens here: the idle task is declared the running one, so the first switch away
  // has a frame and an FPU area to save into.
  currentTask = &idleTask;
  currentFrame = &idleTask.frame;
  currentFpu = &idleTask.fpu;
  _taskContextSlot = _perCpuSlot;
  if (index >= 0 && index < kMaxProcessors) dispatchers[index] = this;
  if (defaultDispatcher == nullptr) defaultDispatcher = this;
}

RealTimeDispatcher::~RealTimeDispatcher() {
  // The gates go before the table entry, so that the vectors stop leading here while the
  // dispatcher can still be found.
  unprepare();
  dispatcherLock.abortWaiters();
  if (cpuIndex >= 0 && cpuIndex < kMaxProcessors && dispatchers[cpuIndex] == this) dispatchers[cpuIndex] = nullptr;
  if (defaultDispatcher == this) defaultDispatcher = nullptr;
}

bool RealTimeDispatcher::onOwnCpu() const { return machine::currentCpuIndex() == cpuIndex; }

int32_t RealTimeDispatcher::prepare() {
  machine::Machine* m = machine::current();
  // A negative cpuIndex becomes a huge size_t, fails the comparison and leaves target null.
  machine::Cpu* target = m != nullptr && size_t(cpuIndex) < m->cpuCount() ? &m->cpu(size_t(cpuIndex)) : nullptr;
  const uint64_t base = target != nullptr ? target->idtBase() : 0;
  // 16 * 256 - 1 = 4095 is the limit of a table with all 256 gates of 16 bytes; a shorter one
  // might not contain the two vectors written below.
  if (base == 0 || target->idtLimit() < 16 * 256 - 1) {
    return _reportError(0x103E0000, "Failed to prepare dispatcher", kSource, 160);
  }
  auto* gates = reinterpret_cast<machine::IdtGate*>(base);
  gates[kRescheduleVector] = machine::makeGate(&RealTimeDispatcher::_rescheduleInterrupt);
  gates[kVectorTaskTimer] = machine::makeGate(&RealTimeDispatcher::_timerInterrupt);
  installed = 1;
  {
    _SpinGuard guard(spin);
    // Selection relies on the idle task being queued as its fallback. The test keeps a repeated
    // prepare from linking it twice, as unprepare leaves it in its list.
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
  machine::Machine* m = machine::current();
  if (m != nullptr && size_t(cpuIndex) < m->cpuCount()) {
    const uint64_t base = m->cpu(size_t(cpuIndex)).idtBase();
    if (base != 0) {
      auto* gates = reinterpret_cast<machine::IdtGate*>(base);
      gates[kRescheduleVector] = machine::IdtGate{};
      gates[kVectorTaskTimer] = machine::IdtGate{};
    }
  }
  installed = 0;
}

// The caller holds spin. The list is found by queuedPriority, because effectivePriority may have
// changed since the task was inserted. When the list runs empty its bit is cleared: priority 37 is
// bit 5 of word 1.
void RealTimeDispatcher::_unlink(Task* task) {
  _ListLink& link = task->readyLink;
  link.previous->next = link.next;
  link.next->previous = link.previous;
  link.next = link.previous = &link;
  _ListLink& list = lists[task->queuedPriority];
  if (list.next == &list) bitmap[task->queuedPriority / 32] &= ~(1u << (task->queuedPriority % 32));
}

// The caller holds spin and the task must not be linked. New tasks go in at the front while
// _selectNext takes from the back, so tasks of equal priority are chosen in the order they were
// queued.
void RealTimeDispatcher::_insert(Task* task) {
  task->queuedPriority = task->effectivePriority;
  _ListLink& list = lists[task->queuedPriority];
  _ListLink& link = task->readyLink;
  link.next = list.next;
  link.previous = &list;
  list.next->previous = &link;
  list.next = &link;
  // The new link is also the last one just when the list was empty before, which is when the bit
  // needs setting.
  if (list.previous == &link) bitmap[task->queuedPriority / 32] |= 1u << (task->queuedPriority % 32);
}

// Brings the ready list in line with the task's state. Requests arrive as atomic flags (triggered,
// woken, requeue) and are consumed here under spin; s follows each change of the state so that the
// final test sees the result.
void RealTimeDispatcher::requeueTask(Task* task, bool changed) {
  {
    _SpinGuard guard(spin);
    uint32_t s = task->state;
    // The exchange runs only if the task is dormant. A trigger that finds it still active
    // therefore stays set for a later call. Waiting and woken work the same way.
    if ((s & TASK_DORMANT) && __atomic_exchange_n(&task->triggered, 0, __ATOMIC_SEQ_CST)) {
      __atomic_fetch_and(&task->state, ~TASK_DORMANT, __ATOMIC_SEQ_CST);
      s &= ~TASK_DORMANT;
    }
    if ((s & TASK_WAITING) && __atomic_exchange_n(&task->woken, 0, __ATOMIC_SEQ_CST)) {
      __atomic_fetch_and(&task->state, ~TASK_WAITING, __ATOMIC_SEQ_CST);
      s &= ~TASK_WAITING;
    }
    // Tested after the trigger, so a task just released from dormancy is not terminated here.
    if ((s & TASK_DORMANT) && task->abortRequested) {
      __atomic_fetch_or(&task->state, TASK_TERMINATED, __ATOMIC_SEQ_CST);
      s |= TASK_TERMINATED;
    }
    // A requeue request counts as a move even at unchanged priority: unlinking and inserting again
    // puts the task behind its equals. The exchange comes first so that the request is consumed in
    // either case.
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
  // Outside the guard's scope, since reschedule can reach _selectNext, which takes the same spin
  // lock.
  if (changed) reschedule();
}

void RealTimeDispatcher::detachTask(Task* task) {
  _SpinGuard guard(spin);
  auto* realTime = static_cast<RealTimeTask*>(task);
  // Keeps currentFpu from pointing into a task that is leaving the dispatcher.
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

// Picks the task to run and makes it current. Returns 0 if the current task goes on, 1 for a
// change to another task and 2 if the current task restarts from a fresh context. Callers run it
// with interrupts off and must read currentTask, and whatever they need of currentFrame and
// currentFpu, beforehand, because a change overwrites them.
int32_t RealTimeDispatcher::_selectNext() {
  Task* candidate;
  {
    _SpinGuard guard(spin);
    int32_t priority = 0;
    for (int32_t word = 7; word >= 0; --word) {
      if (bitmap[word] != 0) {
        // The highest set bit wins: with word 1 holding 0x20, clz is 26 and the priority is 32 +
        // 31 - 26 = 37.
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
    // A restart abandons the registers in use, so the same task still needs a load, though no
    // save.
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
    // A changed pager count is passed on in bit 0 of the stored root: 0x5000 becomes 0x5001. A
    // stored 0 tells _loadIntoFrame to leave CR3 alone.
    if (changes != pagerSnapshot) {
      pagerSnapshot = changes;
      reload = 1;
    }
    const uint64_t root = _pagerRoot != nullptr ? _pagerRoot() : 0;
    next->frame.cr3 = root != 0 ? (root | reload) : 0;
  }
  currentFpu = &next->fpu;
  _postSystemParcel(candidate == &idleTask ? kParcelIdle : kParcelTask, uint16_t(cpuIndex), 0,
                    uint64_t(_taskMasterTime()));
  return 1;
}

void RealTimeDispatcher::_sendReschedule() {
  if (_sendIpi != nullptr) {
    _sendIpi(apicId, kRescheduleVector);
    return;
  }
  machine::Machine* m = machine::current();
  if (m != nullptr && size_t(cpuIndex) < m->cpuCount()) m->cpu(size_t(cpuIndex)).raiseInterrupt(kRescheduleVector);
}

void RealTimeDispatcher::reschedule() {
  const bool own = onOwnCpu();
  const uint8_t level = _executionLevel();
  // No request is needed at this level: _dispatcherInterrupt makes a selection when its handler
  // body is done.
  if (own && level == kLevelDispatcher) return;
  // Where the switch cannot be made directly, on another CPU, at these levels or with interrupts
  // off, the interrupt does it once that CPU accepts it.
  if (!own || level == 6 || level == 8 || !machine::interruptsEnabled()) {
    _sendReschedule();
    return;
  }
  machine::disableInterrupts();
  // Taken before _selectNext, which redirects all three to the incoming task.
  Task* previous = currentTask;
  RegisterFrame* outFrame = currentFrame;
  TaskFpu* outFpu = currentFpu;
  const int32_t result = _selectNext();
  if (result == 0) {
    machine::enableInterrupts();
    return;
  }
  cooperativeSwitches = cooperativeSwitches + 1;
  auto* next = static_cast<RealTimeTask*>(currentTask);
  // Only a change of task saves the outgoing context. A restart just loads the prepared frame, as
  // the old one is discarded.
  if (result == 1) {
    _announceStack(previous, next);
    _taskSwitch(outFrame, outFpu, &next->frame, &next->fpu);
  } else {
    _taskLoad(&next->frame, &next->fpu);
  }
}

// Stores the interrupted registers and FPU state as the outgoing task's context; descriptor is
// what the per-CPU slot held when the interrupt arrived.
void RealTimeDispatcher::_saveFromFrame(machine::InterruptFrame* frame, RealTimeTask* outgoing, void* descriptor) {
  RegisterFrame& f = outgoing->frame;
  const machine::RegisterSet& r = frame->regs;
  f.rip = r.rip;
  f.rflags = r.rflags;
  f.rax = r.rax;
  f.rcx = r.rcx;
  f.rdx = r.rdx;
  f.rbx = r.rbx;
  f.rsi = r.rsi;
  f.rdi = r.rdi;
  f.rsp = r.rsp;
  f.rbp = r.rbp;
  f.r8 = r.r8;
  f.r9 = r.r9;
  f.r10 = r.r10;
  f.r11 = r.r11;
  f.r12 = r.r12;
  f.r13 = r.r13;
  f.r14 = r.r14;
  f.r15 = r.r15;
  // Taken on the last instruction of a load: the task's own code is where
  // that jump would have gone.
  if (f.rip == reinterpret_cast<uint64_t>(_taskResumeJump)) f.rip = *reinterpret_cast<uint64_t*>(f.rsp - 136);
  f.saveStack = f.rsp;
  f.context = descriptor;
  f.perCpu58 = machine::readGsQword(0x58);
  f.perCpu60 = machine::readGsQword(0x60);
  TaskFpu& fpu = outgoing->fpu;
  const uint32_t capacity = _taskFpuCapacity();
  // The smaller size bounds the copy, so neither the signal frame nor the task's area is overrun.
  std::memcpy(fpu.area, frame->xsave, frame->xsaveSize < capacity ? frame->xsaveSize : capacity);
  fpu.cr0 = machine::readCr0();
  // Tells _loadIntoFrame that the area holds a state to restore.
  fpu.saved = 1;
  f.live = 0;
}

// Nothing but CR3 and the two GS words changes at once; the registers and FPU state take effect
// when the interrupt returns through the frame.
void RealTimeDispatcher::_loadIntoFrame(machine::InterruptFrame* frame, RealTimeTask* incoming) {
  const RegisterFrame& f = incoming->frame;
  machine::RegisterSet& r = frame->regs;
  r.rip = f.rip;
  r.rflags = f.rflags;
  r.rax = f.rax;
  r.rcx = f.rcx;
  r.rdx = f.rdx;
  r.rbx = f.rbx;
  r.rsi = f.rsi;
  r.rdi = f.rdi;
  r.rsp = f.rsp;
  r.rbp = f.rbp;
  r.r8 = f.r8;
  r.r9 = f.r9;
  r.r10 = f.r10;
  r.r11 = f.r11;
  r.r12 = f.r12;
  r.r13 = f.r13;
  r.r14 = f.r14;
  r.r15 = f.r15;
  // Bit 0 is the reload mark set in _selectNext, not part of the root, and must not reach the
  // register.
  if (f.cr3 != 0) machine::writeCr3(f.cr3 & ~uint64_t(1));
  machine::writeGsQword(0x58, f.perCpu58);
  machine::writeGsQword(0x60, f.perCpu60);
  TaskFpu& fpu = incoming->fpu;
  // A saved area is used once; the mark is cleared so that a stale state is not loaded a second
  // time.
  if (fpu.saved) {
    _areaToFrame(static_cast<const uint8_t*>(fpu.area), _taskFpuCapacity(), frame);
    fpu.saved = 0;
  } else {
    _initialToFrame(frame);
  }
}

void RealTimeDispatcher::_switchAtInterruptExit(machine::InterruptFrame* frame, void* interrupted) {
  // Read before the selection, which replaces currentTask.
  auto* outgoing = static_cast<RealTimeTask*>(currentTask);
  const int32_t result = _selectNext();
  if (result == 0) return;
  interruptSwitches = interruptSwitches + 1;
  if (result == 1) {
    _saveFromFrame(frame, outgoing, interrupted);
    _announceStack(outgoing, static_cast<RealTimeTask*>(currentTask));
  }
  _loadIntoFrame(frame, static_cast<RealTimeTask*>(currentTask));
}

namespace {

// Common to the dispatcher's interrupt entries: level 7 while the handler
// runs, then the selection at the exit, whose task's descriptor becomes
// current.
template <typename Body>
void _dispatcherInterrupt(machine::InterruptFrame* frame, Body body) {
  RealTimeDispatcher* d = RealTimeDispatcher::_forCpu(machine::currentCpuIndex());
  // Sent before the null test: without it the APIC would hold back further interrupts of the same
  // or lower priority, even on a CPU that has no dispatcher.
  _endOfInterrupt();
  if (d == nullptr) return;
  // Read before the scope is entered; on a switch it becomes the outgoing task's context and
  // returns to the slot when that task is resumed.
  void* interrupted = _perCpuSlot != 0 ? reinterpret_cast<void*>(machine::readGsQword(_perCpuSlot)) : nullptr;
  {
    ContextScope scope;
    scope.enter(0, kLevelDispatcher);
    body(d);
  }
  // Runs after the scope has closed, so the selection already includes tasks made ready by the
  // body.
  d->_switchAtInterruptExit(frame, interrupted);
  if (_perCpuSlot != 0) {
    // currentFrame belongs to the task the interrupt returns to, switched or not, so slot and
    // running task agree.
    machine::writeGsQword(_perCpuSlot, reinterpret_cast<uint64_t>(d->currentFrame->context));
  }
}

}  // namespace

void RealTimeDispatcher::_rescheduleInterrupt(machine::InterruptFrame* frame) {
  // Also the request of another CPU to look at a changed first timer.
  _dispatcherInterrupt(frame, [](RealTimeDispatcher* d) { d->timers.expireDue(); });
}

// expireDue also arms the one-shot timer for the next due time, so nothing is re-armed here.
void RealTimeDispatcher::_timerInterrupt(machine::InterruptFrame* frame) {
  _dispatcherInterrupt(frame, [](RealTimeDispatcher* d) { d->timers.expireDue(); });
}

// The calling context serves as the idle task. Each interrupt ends the halt and may switch to a
// ready task at its exit; the loop tests stopRequested when idle runs again.
void RealTimeDispatcher::runIdle() {
  if (_perCpuSlot != 0) machine::writeGsQword(_perCpuSlot, reinterpret_cast<uint64_t>(&idleTask.descriptor));
  machine::enableInterrupts();
  while (!stopRequested) machine::halt();
  machine::disableInterrupts();
}

void RealTimeDispatcher::stop() {
  // Set before the interrupt is sent: woken the other way round, the idle loop could still read 0
  // and halt again.
  stopRequested = 1;
  _sendReschedule();
}

}  // namespace QXC
