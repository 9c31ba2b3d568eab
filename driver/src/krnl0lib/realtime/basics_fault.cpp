// Fault handlers of the dedicated CPUs: the fault entry and resume copies
// of each handler, the fault method that repairs, or reports and ends the
// faulting task, and the repair of misaligned aligned-SSE moves.
#include "kernel/faulthandler.h"

#include "cpl/errorreport.h"
#include "hw/apic.h"
#include "hw/cpus.h"
#include "hw/descriptors.h"
#include "hw/ipi.h"
#include "krnl0lib/frame/debuglog.h"
#include "krnl0lib/frame/debugmonitor.h"
#include "krnl0lib/frame/debugservice.h"
#include "hw/percpu.h"
#include "kernel/taskdispatcher.h"
#include "krnl0lib/frame/process.h"
#include "machine/instructions.h"

#include <cstring>

namespace QXC {

namespace {

constexpr const char* kSource = "krnl0lib\\basics";
constexpr uint64_t kGuardPageSize = 4096;
// What host code may keep below its stack pointer.
constexpr uint64_t kRedZone = 128;
// The longest x86 instruction.
constexpr int32_t kMaxInstruction = 15;

bool _hasErrorCode(int32_t vector) {
  return vector == 8 || vector == 10 || vector == 11 || vector == 12 || vector == 13 || vector == 17 ||
         vector == 14;
}

// The gate of vector in the table of the dispatcher's processor (one that
// holds at least the exception vectors), or null.
uint8_t* _gateOf(RealTimeDispatcher* dispatcher, int32_t vector) {
  if (dispatcher == nullptr) return nullptr;
  uint8_t* table = _interruptTable(dispatcher->cpu, dispatcher->cpuIndex, 32);
  return table != nullptr ? table + kGateSize * uint32_t(vector) : nullptr;
}

// A general register of the frame by its encoding number.
uint64_t _register(const RegisterFrame& f, int32_t number) {
  switch (number) {
    case 0: return f.rax;
    case 1: return f.rcx;
    case 2: return f.rdx;
    case 3: return f.rbx;
    case 4: return f.rsp;
    case 5: return f.rbp;
    case 6: return f.rsi;
    case 7: return f.rdi;
    case 8: return f.r8;
    case 9: return f.r9;
    case 10: return f.r10;
    case 11: return f.r11;
    case 12: return f.r12;
    case 13: return f.r13;
    case 14: return f.r14;
    default: return f.r15;
  }
}

// Tells the faulting task's process (when it has one) through its
// task-error slot.
void _signalProcess(Task* task, int32_t code, uint64_t rip, uint64_t faultAddress) {
  Process* process = Process::current();
  if (process == nullptr) return;
  const TaskHandleHook handleOf = _taskHandleHook;
  const int32_t handle = handleOf != nullptr ? handleOf(task) : 0;
  const AddressDescription where = process->describeAddress(rip);
  _reportError(code, "Fault signalled, taskId=%04X, hTask=%04X, pIp=%p, pModuleBase=%p, module=%s", kSource,
               __LINE__, task->id, handle, reinterpret_cast<void*>(rip), reinterpret_cast<void*>(where.moduleBase),
               where.moduleName.c_str());
  TaskErrorContext& error = process->taskError;
  error.code = code;
  error.address = rip;
  error.reserved = faultAddress;
  error.sourceHandle = handle;
  error.sourceType = task->id;
  error.functionName = where.functionName;
  error.moduleName = where.moduleName;
  error.moduleBase = where.moduleBase;
  error.offset = where.offset;
  SignalSlot::signal(&error);
}

// What the debug monitor asks of a task it stops and resumes: the halt
// takes the task off its ready list; the resume gives it the registers and
// extended state of the monitor's record and readies it again.
void _haltTask(void* stopped) {
  auto* task = static_cast<Task*>(stopped);
  __atomic_fetch_or(&task->state, TASK_HALTED, __ATOMIC_SEQ_CST);
  if (task->dispatcher != nullptr) task->dispatcher->requeueTask(task, false);
}

void _resumeHaltedTask(void* stopped, const FaultContext& fault) {
  auto* task = static_cast<RealTimeTask*>(stopped);
  // The register image holds RIP, the flags and the sixteen general
  // registers in the frame's order; the rest of the frame stays the task's.
  static_assert(FaultContext::kRegisterBytes >= offsetof(RegisterFrame, cs));
  std::memcpy(&task->frame, fault.registers, offsetof(RegisterFrame, cs));
  // Its return frame goes below the red zone of the stack it resumes on,
  // which the debugger may have moved.
  task->frame.saveStack = (task->frame.rsp - kRedZone) & ~uint64_t(15);
  if (task->fpu.area != nullptr && fault.extendedArea != nullptr) {
    const uint32_t size = _fpuAreaSize < FaultContext::_extendedSize() ? _fpuAreaSize : FaultContext::_extendedSize();
    std::memcpy(task->fpu.area, fault.extendedArea, size);
    task->fpu.saved = 1;
  }
  __atomic_fetch_and(&task->state, ~TASK_HALTED, __ATOMIC_SEQ_CST);
  if (task->dispatcher != nullptr) task->dispatcher->requeueTask(task, true);
}

uint32_t _taskIdOf(void* task) { return static_cast<Task*>(task)->id; }

// The stop a fault outside any task asks Windows for: one per system, the
// first fault's.
BugCheckStop _pendingStop;
volatile uint8_t _stopQueued = 0;

void _raisePendingStop() {
  _bugCheck(_pendingStop.code, _pendingStop.p1, _pendingStop.p2, _pendingStop.p3, _pendingStop.p4);
}

// Queues the system stop on a Windows processor: through its call operation
// (an interrupt to it) when the processor inventory exists, else as a
// deferred call of Windows.
void _stopSystem(const BugCheckStop& stop) {
  if (__atomic_exchange_n(&_stopQueued, uint8_t(1), __ATOMIC_ACQ_REL) != 0) return;
  _pendingStop = stop;
  _noteBugCheck(stop);
  Cpus* cpus = Cpus::_current;
  for (int32_t index = 0; cpus != nullptr && index < cpus->cpuCount(); ++index) {
    Cpu* cpu = cpus->cpu(index);
    auto* call = cpu != nullptr && !cpu->isDedicated() ? static_cast<_CpuCall*>(cpu->dpc.get()) : nullptr;
    if (call == nullptr) continue;
    static _Delegate<void()> raise(&_raisePendingStop);
    call->run(raise.closure(), false);
    return;
  }
  _postToWindows(&_raisePendingStop);
}

}  // namespace

void _installMonitorTaskOperations(bool on) {
  _debugTaskOperations.stop = on ? &_haltTask : nullptr;
  _debugTaskOperations.resume = on ? &_resumeHaltedTask : nullptr;
  _debugTaskOperations.taskId = on ? &_taskIdOf : nullptr;
}

TaskHandleHook _taskHandleHook = nullptr;

const char* _exceptionText(int32_t vector) {
  switch (vector) {
    case 0: return "Divide by zero (#DE)";
    case 4: return "Overflow (#OF)";
    case 5: return "Bound range (#BR)";
    case 6: return "Invalid opcode (#UD)";
    case 7: return "No Math Coprocessor (#NM)";
    case 10: return "Invalid TSS (#TS)";
    case 11: return "Segment not present (#NS)";
    case 12: return "Stack fault (#SS)";
    case 13: return "General protection fault (#GP)";
    case 14: return "Page Fault (#PF): %s address %p %s%s";
    default: return "Processor Exception";
  }
}

// ---- FaultHandler --------------------------------------------------------------

FaultHandler::FaultHandler(RealTimeDispatcher* owner, int32_t v)
    : _HwComponent<HwComponent>(owner), dispatcher(owner), vector(v) {
  _allocFpuArea(fpu);
  stack = new uint8_t[kStackSize];
}

FaultHandler::~FaultHandler() {
  // The table entry must not lead into freed code.
  uint8_t* entry = gate != nullptr ? _gateOf(dispatcher, vector) : nullptr;
  if (entry != nullptr && _gateHandler(entry) == reinterpret_cast<uint64_t>(gate)) _clearGate(entry);
  _freeCopies();
  _freeFpuArea(fpu);
  delete[] stack;
}

void FaultHandler::_freeCopies() {
  _freeGate(gate);
  gate = nullptr;
  if (entryCopy != nullptr) _freeCode(entryCopy, size_t(_templateLength(_faultEntryTemplate)));
  if (resumeCopy != nullptr) _freeCode(resumeCopy, size_t(_templateLength(_faultResumeTemplate)));
  entryCopy = resumeCopy = nullptr;
}

int32_t FaultHandler::activate() {
  uint8_t* entry = _gateOf(dispatcher, vector);
  if (entry == nullptr) {
    return _reportError(QXERROR_IDT, "Failed to set interrupt vector in IDT", kSource, __LINE__);
  }
  // Copied again on every activation, from the unpatched templates.
  _freeCopies();
  const int32_t entryLength = _templateLength(_faultEntryTemplate);
  const int32_t resumeLength = _templateLength(_faultResumeTemplate);
  if (entryLength <= 0 || resumeLength <= 0)
    return _reportError(QXERROR_INTERNAL, "End label not found", kSource, __LINE__);
  entryCopy = _allocCode(size_t(entryLength));
  resumeCopy = _allocCode(size_t(resumeLength));
  const uint64_t stackTop = reinterpret_cast<uint64_t>(stack + kStackSize) & ~uint64_t(15);
  const bool withError = _hasErrorCode(vector);
  const TemplatePatch patches[] = {
      {kMarkContext, reinterpret_cast<uint64_t>(&frame)},
      {kMarkFpu, reinterpret_cast<uint64_t>(&fpu)},
      {kMarkStack, stackTop},
      {kMarkObject, reinterpret_cast<uint64_t>(this)},
      {kMarkMethod, reinterpret_cast<uint64_t>(&FaultHandler::_faultMethod)},
      {kMarkErrorCode, withError ? reinterpret_cast<uint64_t>(&errorCode) : 0},
      {kMarkCr2, vector == 14 ? reinterpret_cast<uint64_t>(&faultAddress) : 0},
  };
  if (entryCopy == nullptr || resumeCopy == nullptr ||
      _copyTemplate(_faultEntryTemplate, entryCopy, entryLength, patches, 7) <= 0 ||
      _copyTemplate(_faultResumeTemplate, resumeCopy, resumeLength, patches, 2) <= 0) {
    _freeCopies();
    return _reportError(QXERROR_IDT, "Failed to set interrupt vector in IDT", kSource, __LINE__);
  }
  // The processor frame goes onto the handler's own stack, as through the
  // known-good stack of interrupt-stack index 7: a fault on a broken task
  // stack still reaches the entry.
  gate = _makeGate(entryCopy, true, reinterpret_cast<void*>(stackTop));
  if (gate == nullptr) {
    _freeCopies();
    return _reportError(QXERROR_IDT, "Failed to set interrupt vector in IDT", kSource, __LINE__);
  }
  _writeGate(entry, reinterpret_cast<uint64_t>(gate), 7);
  return 0;
}

const uint8_t* QX_MSABI FaultHandler::_faultMethod(FaultHandler* self) {
  const uint8_t interrupted = _executionLevel();
  ContextScope scope;
  scope.enter(0, kLevelFault);
  self->faults = self->faults + 1;
  RealTimeDispatcher* d = self->dispatcher;
  self->task = interrupted == kLevelTask && d != nullptr ? d->getCurrentTask() : nullptr;
  if (self->task != nullptr) {
    switch (self->_consultMonitor()) {
      case 0: return self->_keepHalted();
      case 1: return self->resumeCopy;
      default: break;
    }
  }
  if (self->handleFault(&self->frame)) {
    self->repaired = self->repaired + 1;
    return self->resumeCopy;
  }
  return self->_reportAndEnd();
}

int32_t FaultHandler::_consultMonitor() {
  DebugSvc* service = DebugSvc::instance();
  const MonitorFaultHook hook = _monitorFaultHook;
  if (service == nullptr || hook == nullptr) return -1;
  const bool held = service->monitorLock.request();
  const int32_t answer = service->monitor != nullptr ? hook(service->monitor, this, task) : -1;
  if (held) service->monitorLock.release();
  return answer;
}

const uint8_t* FaultHandler::_keepHalted() {
  auto* halted = static_cast<RealTimeTask*>(task);
  // A monitor that answered without stopping the task would otherwise get
  // the faulting instruction run again at once, for ever.
  if (!(halted->state & TASK_HALTED)) _haltTask(halted);
  // Loaded again when the monitor resumes it: its return frame goes below
  // the red zone of the stack it faulted on.
  const uint64_t live = halted->frame.live;
  halted->frame = frame;
  halted->frame.saveStack = (frame.rsp - kRedZone) & ~uint64_t(15);
  halted->frame.live = live;
  if (halted->fpu.area != nullptr && fpu.area != nullptr && fpu.saved) {
    std::memcpy(halted->fpu.area, fpu.area, _fpuAreaSize);
    halted->fpu.cr0 = fpu.cr0;
    halted->fpu.saved = 1;
  }
  fpu.saved = 0;
  if (dispatcher->_selectNext() == 1) halted->frame.live = 0;
  return dispatcher->switchLoad;
}

const uint8_t* FaultHandler::_reportAndEnd() {
  int32_t code = qxCpuExceptionCode(vector);
  if (vector == 7) code = qxCpuExceptionCode(7) | int32_t(machine::readCr0() & 0xFFFF);
  if (vector == 14) {
    _reportError(code, _exceptionText(vector), kSource, __LINE__, (errorCode & 2) ? "write to" : "read from",
                 reinterpret_cast<void*>(faultAddress), (errorCode & 1) ? "" : "(not present)",
                 (errorCode & 0x10) ? "(code)" : "");
  } else {
    _reportError(code, _exceptionText(vector), kSource, __LINE__);
  }
  Task* faulting = task;
  if (faulting == nullptr) {
    // Outside any task nothing can be ended: Windows stops the system, on
    // one of its processors, and this CPU halts with interrupts disabled.
    _stopSystem(BugCheckStop(uint32_t(code), frame.rip, frame.rsp, faultAddress, reinterpret_cast<ULONG_PTR>(this)));
    machine::disableInterrupts();
    for (;;) machine::halt();
  }
  auto* realTime = static_cast<RealTimeTask*>(faulting);
  if (vector == 14 && realTime->guardPage != 0 && faultAddress >= realTime->guardPage &&
      faultAddress < realTime->guardPage + kGuardPageSize) {
    _reportError(kStackOverflow, "Stack overflow", kSource, __LINE__);
  }
  if (faulting->handleObject != nullptr) {
    faulting->kill(uint32_t(code));
  } else {
    // The next trigger starts the task afresh.
    faulting->exitCode = uint32_t(code);
    faulting->exit(true);
  }
  _signalProcess(faulting, code, frame.rip, vector == 14 ? faultAddress : 0);
  // The faulting context is dropped: the selection runs the next task and
  // the load-only switch loads it. Once another task is current the ended
  // one is no longer loaded anywhere, and its stack may go.
  if (dispatcher->_selectNext() == 1) realTime->frame.live = 0;
  return dispatcher->switchLoad;
}

// ---- the aligned-move repair ------------------------------------------------------

int32_t _repairAlignedMove(uint8_t* code, const RegisterFrame& frame, uint64_t* address) {
  int32_t at = 0;
  uint32_t segments = 0;
  int32_t operandPrefix = -1;
  bool repeatPrefix = false;
  bool addressPrefix = false;
  uint8_t rex = 0;
  int32_t vexPp = -1;         // VEX pp field, -1 without VEX
  int32_t vexPpByte = -1;     // offset of the byte that holds it
  bool extendReg = false, extendIndex = false, extendBase = false;
  // Legacy prefixes.
  for (; at < kMaxInstruction; ++at) {
    const uint8_t b = code[at];
    int32_t segment = -1;
    switch (b) {
      case 0x26: segment = 0; break;
      case 0x2E: segment = 1; break;
      case 0x36: segment = 2; break;
      case 0x3E: segment = 3; break;
      case 0x64: segment = 4; break;
      case 0x65: segment = 5; break;
      case 0x66: operandPrefix = at; continue;
      case 0x67: addressPrefix = true; continue;
      case 0xF3: repeatPrefix = true; continue;
      default: break;
    }
    if (segment < 0) break;
    if (segments & (1u << segment)) return 0;
    segments |= 1u << segment;
  }
  // FS and GS relative operands lie at a base this frame does not carry.
  if (segments & 0x30) return 0;
  if (at < kMaxInstruction && (code[at] & 0xF0) == 0x40) {
    rex = code[at++];
    extendReg = rex & 4;
    extendIndex = rex & 2;
    extendBase = rex & 1;
  }
  if (at + 3 > kMaxInstruction) return 0;
  if (code[at] == 0xC5 && rex == 0) {
    const uint8_t b1 = code[at + 1];
    extendReg = !(b1 & 0x80);
    vexPp = b1 & 3;
    vexPpByte = at + 1;
    at += 2;
  } else if (code[at] == 0xC4 && rex == 0) {
    const uint8_t b1 = code[at + 1];
    const uint8_t b2 = code[at + 2];
    if ((b1 & 0x1F) != 1) return 0;  // only the 0F map
    extendReg = !(b1 & 0x80);
    extendIndex = !(b1 & 0x40);
    extendBase = !(b1 & 0x20);
    vexPp = b2 & 3;
    vexPpByte = at + 2;
    at += 3;
  } else if (code[at] == 0x0F) {
    at += 1;
  } else {
    return 0;
  }
  (void)extendReg;
  if (at + 1 >= kMaxInstruction) return 0;
  const int32_t opcodeAt = at;
  const uint8_t opcode = code[at++];
  const bool packedMove = opcode == 0x10 || opcode == 0x11 || opcode == 0x28 || opcode == 0x29;
  const bool integerMove = opcode == 0x6F || opcode == 0x7F;
  if (!packedMove && !integerMove) return 0;
  // The integer moves are 16-byte moves only with a 66h or F3h form (plain
  // 0F 6F is the 8-byte MMX move).
  bool unaligned;
  if (packedMove) {
    unaligned = opcode == 0x10 || opcode == 0x11;
  } else if (vexPp >= 0) {
    if (vexPp != 1 && vexPp != 2) return 0;
    unaligned = vexPp == 2;
  } else {
    if (operandPrefix < 0 && !repeatPrefix) return 0;
    unaligned = repeatPrefix;
  }
  // ModRM, SIB and displacement.
  const uint8_t modrm = code[at++];
  const int32_t mod = modrm >> 6;
  const int32_t rm = modrm & 7;
  if (mod == 3) return 0;
  uint64_t effective = 0;
  int64_t displacement = 0;
  bool ripRelative = false;
  if (rm == 4) {
    if (at >= kMaxInstruction) return 0;
    const uint8_t sib = code[at++];
    const int32_t scale = sib >> 6;
    const int32_t index = ((sib >> 3) & 7) | (extendIndex ? 8 : 0);
    const int32_t base = (sib & 7) | (extendBase ? 8 : 0);
    if (index != 4) effective += _register(frame, index) << scale;
    if ((sib & 7) == 5 && mod == 0) {
      int32_t d32;
      std::memcpy(&d32, code + at, 4);
      at += 4;
      displacement = d32;
    } else {
      effective += _register(frame, base);
    }
  } else if (rm == 5 && mod == 0) {
    int32_t d32;
    std::memcpy(&d32, code + at, 4);
    at += 4;
    displacement = d32;
    ripRelative = true;
  } else {
    effective += _register(frame, rm | (extendBase ? 8 : 0));
  }
  if (mod == 1) {
    displacement = int8_t(code[at]);
    at += 1;
  } else if (mod == 2) {
    int32_t d32;
    std::memcpy(&d32, code + at, 4);
    at += 4;
    displacement = d32;
  }
  if (at > kMaxInstruction) return 0;
  // RIP-relative operands count from the end of the instruction (these
  // moves carry no immediate).
  if (ripRelative) effective = frame.rip + uint64_t(at);
  effective += uint64_t(displacement);
  if (addressPrefix) effective &= 0xFFFFFFFFu;
  if (address != nullptr) *address = effective;
  if (effective % 16 == 0) return 0;
  if (unaligned) return 2;
  if (packedMove) {
    code[opcodeAt] = opcode == 0x28 ? 0x10 : 0x11;
  } else if (vexPp >= 0) {
    code[vexPpByte] = uint8_t((code[vexPpByte] & ~3) | 2);
  } else {
    code[operandPrefix] = 0xF3;
  }
  return 1;
}

bool ProtectionFaultHandler::handleFault(RegisterFrame* faultFrame) {
  if (errorCode != 0) return false;
  auto* code = reinterpret_cast<uint8_t*>(faultFrame->rip);
  uint64_t address = 0;
  const int32_t result = _repairAlignedMove(code, *faultFrame, &address);
  if (result == 0) return false;
  if (result == 2) {
    // Already unaligned: another CPU may have rewritten it between the fault
    // and now, so it runs once more; a second fault there has another cause.
    if (lastRetried == faultFrame->rip) {
      lastRetried = 0;
      return false;
    }
  }
  lastRetried = faultFrame->rip;
  return true;
}

// ---- DefaultInterruptHandler ------------------------------------------------------

DefaultInterruptHandler::DefaultInterruptHandler(RealTimeDispatcher* owner, int32_t v)
    : _HwComponent<HwComponent>(owner), dispatcher(owner), vector(v) {}

DefaultInterruptHandler::~DefaultInterruptHandler() {
  deactivate();
  _freeGate(gate);
  if (copy != nullptr) _freeCode(copy, size_t(_templateLength(_plainEntryTemplate)));
}

int32_t DefaultInterruptHandler::activate() {
  uint8_t* entry = _gateOf(dispatcher, vector);
  if (entry == nullptr) return 0;
  // A vector that a device or the hardware layer took through the table's
  // entry object stays theirs.
  Cpu* cpu = dispatcher != nullptr ? dispatcher->cpu : nullptr;
  if (auto* idt = cpu != nullptr ? static_cast<Idt*>(cpu->idt.get()) : nullptr) {
    auto* owned = dynamic_cast<RealTimeIdtEntry*>(idt->entry(vector));
    if (owned != nullptr && owned->installed) return 0;
  }
  if (copy == nullptr) {
    const int32_t length = _templateLength(_plainEntryTemplate);
    copy = _allocCode(size_t(length));
    const TemplatePatch patches[] = {
        {kMarkObject, reinterpret_cast<uint64_t>(this)},
        {kMarkMethod, reinterpret_cast<uint64_t>(&DefaultInterruptHandler::_unexpected)},
    };
    if (copy == nullptr || _copyTemplate(_plainEntryTemplate, copy, length, patches, 2) <= 0) return 0;
    gate = _makeGate(copy, false);
    if (gate == nullptr) return 0;
  }
  _writeGate(entry, reinterpret_cast<uint64_t>(gate));
  return 0;
}

void DefaultInterruptHandler::deactivate() {
  uint8_t* entry = gate != nullptr ? _gateOf(dispatcher, vector) : nullptr;
  if (entry != nullptr && _gateHandler(entry) == reinterpret_cast<uint64_t>(gate)) _clearGate(entry);
}

void QX_MSABI DefaultInterruptHandler::_unexpected(DefaultInterruptHandler* self) {
  __atomic_fetch_add(&self->unexpected, 1, __ATOMIC_SEQ_CST);
  _logWarning("Unexpected interrupt %d on CPU %d", self->vector,
              self->dispatcher != nullptr ? self->dispatcher->cpuIndex : -1);
  // A vector the local APIC delivered stays in service until its end of
  // interrupt, and would hold back every vector of its priority and below.
  if (self->vector >= 32) {
    _endOfInterrupt(self->dispatcher != nullptr ? self->dispatcher->cpu : nullptr);
  }
}

// ---- FaultHandlers -----------------------------------------------------------------

FaultHandlers::FaultHandlers(RealTimeDispatcher* dispatcher) {
  for (int32_t vector = 0; vector < 20; ++vector) {
    if (vector == 9 || vector == 15) continue;
    handlers[vector] = vector == 13 ? static_cast<FaultHandler*>(new ProtectionFaultHandler(dispatcher, vector))
                                    : new DefaultFaultHandler(dispatcher, vector);
  }
  for (int32_t vector = 9; vector < 256; ++vector) {
    if (vector == 9 || vector == 15 || (vector >= 20 && vector <= 239) || vector >= 253) {
      defaults[vector] = new DefaultInterruptHandler(dispatcher, vector);
    }
  }
}

FaultHandlers::~FaultHandlers() {
  for (FaultHandler*& handler : handlers) {
    delete handler;
    handler = nullptr;
  }
  for (DefaultInterruptHandler*& handler : defaults) {
    delete handler;
    handler = nullptr;
  }
}

int32_t FaultHandlers::activate() {
  int32_t first = 0;
  for (FaultHandler* handler : handlers) {
    if (handler == nullptr) continue;
    const int32_t code = handler->activate();
    if (code != 0 && first == 0) first = code;
  }
  // Their answers are not checked: an unexpected vector is never fatal.
  for (DefaultInterruptHandler* handler : defaults) {
    if (handler != nullptr) handler->activate();
  }
  return first;
}

// The handler's layout is the core's: the debug monitor in the frame gets
// the fault through the core's calls (realtimecalls.h).
void _faultContextOf(FaultContext& fault, FaultHandler* handler, Task* task) {
  // The register image is the handler's frame in the task switch's order.
  static_assert(sizeof(RegisterFrame) == FaultContext::kRegisterBytes);
  std::memcpy(fault.registers, &handler->frame, sizeof handler->frame);
  if (handler->fpu.saved && handler->fpu.area != nullptr) {
    const uint32_t size = _fpuAreaSize < FaultContext::_extendedSize() ? _fpuAreaSize : FaultContext::_extendedSize();
    std::memcpy(fault.extendedArea, handler->fpu.area, size);
  }
  fault.task = task;
  fault.flag = 1;
  fault.wordB = handler->errorCode;
  fault.wordC = handler->faultAddress;
  fault.wordD = uint32_t(qxCpuExceptionCode(handler->vector));
}

}  // namespace QXC
