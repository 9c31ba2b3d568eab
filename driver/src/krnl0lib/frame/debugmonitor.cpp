// The debug monitor and its interface functions.
#include "krnl0lib/frame/debugmonitor.h"

#include "cpl/errorreport.h"
#include "hw/cpus.h"
#include "kernel/faulthandler.h"
#include "krnl0lib/frame/debuglog.h"
#include "krnl0lib/frame/debugservice.h"
#include "krnl0lib/frame/kernel.h"
#include "krnl0lib/frame/process.h"
#include "krnl0lib/frame/realtimecalls.h"
#include "krnl0lib/frame/sharedmemhandle.h"
#include "krnl0lib/frame/systemsvc.h"
#include "nt/io.h"
#include "kksyslib/sysmemory.h"
#include "hw/hwcomponent.h"
#include "hw/memory.h"
#include "hw/pager.h"
#include "hw/percpu.h"
#include "machine/instructions.h"
#include "nt/mm.h"
#include "nt/process.h"

#include <cstring>

namespace QXC {

// Lets one debugger at a time catch faulting real-time tasks, inspect and change their registers,
// and let them run on. A fault comes in through the hook to onTaskFault, which stops the task,
// writes its registers to the debugger's record and signals the debug handler; further faults
// queue until resume applies the edited record, continues the task and publishes the next one.
// Most interface functions first turn a handle into a held monitor through _monitorOf. The rest
// sets breakpoints, maps or copies kernel memory, ties the trace channel and lists kernel modules.
// The operations on tasks are reached through this table, whose entries are tested for null before
// each call.
DebugTaskOperations _debugTaskOperations;

namespace {

constexpr const char* kSource = "krnl0lib\\debugsvc";
// A flag bit of the interface calls: with it set, parameter errors come back as plain codes
// without a report, and the call is not traced.
constexpr int32_t kQuiet = 0x40000000;
constexpr int32_t kDebugTaskError = 1;  // QX_DEBUG_TASK_ERROR
// Size of the register area that FXSAVE writes, used when the processor state is not saved with
// XSAVE or no size is reported.
constexpr uint32_t kLegacyExtendedSize = 512;
// XSAVE and XRSTOR fault on an area that is not aligned to 64 bytes.
constexpr uintptr_t kExtendedAlignment = 64;

bool _quiet(int32_t flags) { return (flags & kQuiet) != 0; }
// Quiet wins over tracing: a call with kQuiet leaves no trace entry even while _tracingOn is set.
bool _tracing(int32_t flags) { return _tracingOn != 0 && !_quiet(flags); }

// The text travels as an argument of "%s", so a percent sign in it is never taken for a format.
int32_t _bad(int32_t code, const char* text, int line) { return _reportError(code, "%s", kSource, line, text); }

// Passes 0 and the codes of quiet calls straight through, so callers can wrap their final return
// in it whether or not the call succeeded.
int32_t _failed(int32_t code, int32_t flags, const char* name, int line) {
  if (code == 0 || _quiet(flags)) return code;
  return _reportError(code, "%s returned an error", kSource, line, name);
}

// The object behind handle, held while the call uses it.
_HandleRef _validate(int32_t handle) { return handle != 0 ? _referenceHandle(handle) : _HandleRef(); }

// The monitor behind handle, checked as every monitor function checks it.
int32_t _monitorOf(int32_t hMonitor, int32_t flags, _Held<KrnlDebugMonitor>* monitor) {
  *monitor = {};
  // Zero is told apart from a stale handle: it gives QXERROR_BAD_PARAMETER, while a handle with no
  // object, or with an object of another type, gives QXERROR_INVALID_HANDLE below.
  if (hMonitor == 0) {
    return _quiet(flags) ? qxErrorCode(QXERROR_BAD_PARAMETER, 1)
                         : _bad(qxErrorCode(QXERROR_BAD_PARAMETER, 1),
                                "Bad value for 1st parameter 'hMonitor' (hMonitor == QX_INVALID_HANDLE)", __LINE__);
  }
  _HandleRef held = _validate(hMonitor);
  KrnlObject* object = held.get();
  // The type check must come before the static_cast below, because a handle can name any kind of
  // kernel object.
  if (object == nullptr || object->getType() != kTypeDebugMonitor) {
    return _quiet(flags)
               ? qxErrorCode(QXERROR_INVALID_HANDLE, 1)
               : _bad(qxErrorCode(QXERROR_INVALID_HANDLE, 1), "Invalid handle for 1st parameter 'hMonitor'", __LINE__);
  }
  *monitor = _Held<KrnlDebugMonitor>(static_cast<_HandleRef&&>(held), static_cast<KrnlDebugMonitor*>(object));
  return 0;
}

// Puts the signal behind hSignal into slot; an hSignal of 0 installs null, which removes the
// handler. The error codes name parameter 2, so this fits only functions that take hSignal as
// their second parameter.
int32_t _installSignal(OwnedCallContext* slot, int32_t hSignal, int32_t flags) {
  KrnlObject* signal = nullptr;
  // Declared outside the if so that the signal object stays held until SignalSlot::install has
  // returned.
  _HandleRef held;
  if (hSignal != 0) {
    held = _validate(hSignal);
    signal = held.get();
    if (signal == nullptr)
      return _quiet(flags)
                 ? qxErrorCode(QXERROR_INVALID_HANDLE, 2)
                 : _bad(qxErrorCode(QXERROR_INVALID_HANDLE, 2), "Invalid handle for 2nd parameter 'hSignal'", __LINE__);
  }
  return SignalSlot::install(slot, signal);
}

}  // namespace

// ---- FaultContext ------------------------------------------------------------------

uint32_t FaultContext::_extendedSize() {
  // The size is asked for again at each use and not stored, so construction and copying agree only
  // as long as the inventory and its FPU method stay the same.
  Cpus* inventory = Cpus::_current;
  if (inventory == nullptr || inventory->info == nullptr || inventory->fpuMethod != FpuMethod::Xsave)
    return kLegacyExtendedSize;
  // ECX of CPUID leaf 0xD is the size of an XSAVE area for all features that the processor
  // supports, so the block is large enough whichever of them are enabled.
  uint32_t size = inventory->info->leafOrZero(0xD).ecx;
  return size != 0 ? size : kLegacyExtendedSize;
}

// Each context owns its own extended block. The registers start as zero, and extendedArea is only
// an aligned pointer into extendedBlock, so extendedBlock is the one to free.
FaultContext::FaultContext()
    : registers{}, extendedBlock(nullptr), extendedArea(nullptr), wordA(0), flag(0), wordB(0), wordC(0),
      task(nullptr), wordD(0) {
  const uint32_t size = _extendedSize();
  extendedBlock = _allocBlock(size + kExtendedAlignment);
  // Rounds up to the next multiple of 64: a block at 0x1010 gives 0x1010 + 0x3F = 0x104F, masked
  // to 0x1040. At most 63 bytes are skipped, which the 64 extra bytes of the allocation cover.
  extendedArea = reinterpret_cast<uint8_t*>((reinterpret_cast<uintptr_t>(extendedBlock) + kExtendedAlignment - 1) &
                                            ~(kExtendedAlignment - 1));
  // Zeroes also the XSAVE header within the area, whose reserved bytes must be zero or XRSTOR
  // faults.
  std::memset(extendedArea, 0, size);
}

// Delegates to the default constructor first, because the assignment copies into an extended area
// that must already exist.
FaultContext::FaultContext(const FaultContext& other) : FaultContext() { *this = other; }

// Copies the contents of the extended area and leaves both pointers alone. Taking over the other's
// pointers would free one block twice, and the aligned start can lie at a different distance from
// the start of each block.
FaultContext& FaultContext::operator=(const FaultContext& other) {
  if (this == &other) return *this;
  std::memcpy(registers, other.registers, sizeof registers);
  std::memcpy(extendedArea, other.extendedArea, _extendedSize());
  wordA = other.wordA;
  flag = other.flag;
  wordB = other.wordB;
  wordC = other.wordC;
  task = other.task;
  wordD = other.wordD;
  return *this;
}

FaultContext::~FaultContext() { _freeBlock(extendedBlock); }

// offset counts bytes, not words, and offset + 8 must stay within registers; nothing here checks
// it. The memcpy reads the eight bytes without needing an aligned or typed pointer.
uint64_t FaultContext::word(int32_t offset) const {
  uint64_t value;
  std::memcpy(&value, registers + offset, sizeof value);
  return value;
}

void FaultContext::setWord(int32_t offset, uint64_t value) { std::memcpy(registers + offset, &value, sizeof value); }

// ---- DebugContext --------------------------------------------------------------------

void* DebugContext::getContext(void* out) {
  // Copies the whole event array, so out must have room for sizeof event bytes; a null out is
  // returned unchanged.
  if (out != nullptr) std::memcpy(out, event, sizeof event);
  return out;
}

// ---- KrnlDebugMonitor -----------------------------------------------------------------

KrnlDebugMonitor::KrnlDebugMonitor(int32_t type, const _string<char>& name, uint32_t flags,
                                   QXDebugContext* userRecord, QXTaskCreationInfo creationInfo)
    : KrnlHandle(type, name, flags),
      userRecord(userRecord),
      creationInfo(creationInfo),
      debugHandler(this),
      taskHandler(this) {}

// Unregisters first, so that nobody finds the monitor through the service while its queue,
// handlers and mappings are taken down.
KrnlDebugMonitor::~KrnlDebugMonitor() {
  if (DebugSvc* service = DebugSvc::instance()) {
    bool held = service->monitorLock.request();
    // The comparison matters for a monitor that lost in _installMonitor: deleting it must not
    // unregister the one that is in use.
    if (service->monitor == this) service->monitor = nullptr;
    if (held) service->monitorLock.release();
  }
  // Contexts still queued belong to the monitor, since onTaskFault allocated them. They are only
  // freed here; their tasks are not resumed.
  FaultContext* fault;
  while (waiting.pop(&fault)) delete fault;
  SignalSlot::install(&debugHandler, nullptr);
  SignalSlot::install(&taskHandler, nullptr);
  // Each view is unmapped before its MDL is freed, because MmUnmapLockedPages still needs the MDL.
  for (const Mapping& mapping : mappings) {
    MmUnmapLockedPages(mapping.applicationAddress, mapping.mdl);
    IoFreeMdl(mapping.mdl);
  }
}

// Writes the current fault to the debugger's record and prepares the event of the debug handler.
// Both callers do this inside their faultLock_ section and signal only afterwards, so the handler
// finds the record filled in.
void KrnlDebugMonitor::_publish() {
  QXDebugContext record{};
  record.wordD = current.wordD;
  record.wordB = current.wordB;
  record.wordC = current.wordC;
  // The six words lie at byte offsets 16, 24, 32, 40, 48 and 56 and the eight of the next loop at
  // 80 to 136; resume writes them back at the same offsets, so the two methods must change
  // together.
  for (int i = 0; i < 6; ++i) record.debugWords[i] = current.word(16 + 8 * i);
  for (int i = 0; i < 8; ++i) record.words80[i] = current.word(80 + 8 * i);
  record.word64 = current.word(64);
  record.word72 = current.word(72);
  record.word0 = current.word(0);
  record.word8 = current.word(8);
  record.word192 = current.word(192);
  // A missing operation gives 0 for the field, so the record can be filled before the table is
  // set.
  record.taskWord = _debugTaskOperations.taskWord != nullptr ? _debugTaskOperations.taskWord(current.task) : 0;
  record.taskId = _debugTaskOperations.taskId != nullptr ? _debugTaskOperations.taskId(current.task) : 0;
  // The first word belongs to the application; it is never written.
  if (userRecord != nullptr)
    nt::copyToUser(reinterpret_cast<uint8_t*>(userRecord) + 4, reinterpret_cast<uint8_t*>(&record) + 4,
                   sizeof record - 4);
  // Slot 0 of the event is left untouched; 1 to 3 are the same three slots that postEvent fills
  // for the task handler, with a kind of 0 here.
  debugHandler.event[1] = 0;
  debugHandler.event[2] = current.wordD;
  debugHandler.event[3] = current.wordB;
}

// Takes in one fault. With no fault in progress it becomes the current one and is published at
// once; otherwise a copy waits until resume has dealt with those before it.
void KrnlDebugMonitor::onTaskFault(const FaultContext& fault) {
  // The task is stopped before the lock is requested, so it is already halted when the debugger is
  // told about it.
  if (_debugTaskOperations.stop != nullptr) _debugTaskOperations.stop(fault.task);
  bool held = faultLock_.request();
  // Remembered in a local because the signal is sent after the lock is released, when busy no
  // longer tells which call set it.
  bool becameCurrent = busy == 0;
  if (becameCurrent) {
    busy = 1;
    current = fault;
    _publish();
  } else {
    // The queue gets its own heap copy, since fault belongs to the caller and is gone after the
    // return; resume or the destructor deletes it.
    waiting.push(new FaultContext(fault));
    __atomic_add_fetch(&waitingCount, 1, __ATOMIC_SEQ_CST);
  }
  if (held) faultLock_.release();
  // Signalled outside the lock, so that a handler that calls resume right away does not meet a
  // lock still held here. A queued fault sends no signal now; resume sends it when its turn comes.
  if (becameCurrent) SignalSlot::signal(&debugHandler);
}

// Ends the current fault and moves on to the next. With faults A and B pending, the first call
// continues A, publishes B and leaves busy at 1; the second continues B and sets busy to 0; a
// third returns QXERROR_NOT_READY.
int32_t KrnlDebugMonitor::resume() {
  bool held = faultLock_.request();
  if (busy == 0) {
    if (held) faultLock_.release();
    return QXERROR_NOT_READY;
  }
  // The debugger may have changed the registers in its record.
  QXDebugContext record{};
  // Without a record, or when it can't be read, the task goes on with the registers it faulted
  // with.
  if (userRecord != nullptr && nt::copyFromUser(&record, userRecord, sizeof record) == 0) {
    for (int i = 0; i < 6; ++i) {
      // The monitor keeps its own copy of these six words, the same array in which _setBreakPoint
      // notes the breakpoint addresses (0 to 3) and DR7 (5).
      debugRegisters[i] = record.debugWords[i];
      current.setWord(16 + 8 * i, record.debugWords[i]);
    }
    for (int i = 0; i < 8; ++i) current.setWord(80 + 8 * i, record.words80[i]);
    current.setWord(64, record.word64);
    current.setWord(72, record.word72);
    current.setWord(0, record.word0);
    current.setWord(8, record.word8);
    current.setWord(192, record.word192);
  }
  // Must run before current is overwritten by the next fault, because it needs both the task and
  // its edited registers.
  if (_debugTaskOperations.resume != nullptr) _debugTaskOperations.resume(current.task, current);
  FaultContext* next = nullptr;
  bool another = waiting.pop(&next);
  if (another) {
    __atomic_sub_fetch(&waitingCount, 1, __ATOMIC_SEQ_CST);
    // The assignment copies the extended area too, so the queued context can be deleted at once.
    current = *next;
    delete next;
    _publish();
  } else {
    // Cleared only when nothing waits. Clearing it with faults still queued would let a new fault
    // jump ahead and overwrite current.
    busy = 0;
  }
  if (held) faultLock_.release();
  if (another) SignalSlot::signal(&debugHandler);
  return 0;
}

// Fills the task handler's event and signals it. The slot holds one event, so each call replaces
// the values of the one before.
void KrnlDebugMonitor::postEvent(uint8_t kind, uint32_t value1, uint32_t value2) {
  taskHandler.event[1] = kind;
  taskHandler.event[2] = value1;
  taskHandler.event[3] = value2;
  SignalSlot::signal(&taskHandler);
}

// Has the shape of the hook, hence the untyped monitor pointer: it must really point to a
// KrnlDebugMonitor. The context built on the stack may go after the call, as onTaskFault copies
// what it keeps.
int32_t _monitorTakesFault(void* monitor, FaultHandler* handler, Task* task) {
  // Only the real-time core's fault handlers call the hook: its calls are in.
  FaultContext fault;
  _frameRealTimeCalls()->faultContextOf(fault, handler, task);
  static_cast<KrnlDebugMonitor*>(monitor)->onTaskFault(fault);
  return 0;
}

// Null while no monitor hook is wanted, so whoever calls through it has to test it first.
MonitorFaultHook _monitorFaultHook = nullptr;

void _installMonitorFaultHook(bool on) { _monitorFaultHook = on ? &_monitorTakesFault : nullptr; }

// Registers monitor as the only one. Test and assignment happen in one lock section, so of two
// callers at the same time one gets QXERROR_ALREADY_IN_USE; its monitor stays the caller's to
// delete.
int32_t _installMonitor(KrnlDebugMonitor* monitor) {
  DebugSvc* service = DebugSvc::instance();
  if (service == nullptr) return QXERROR_BAD_INDEX;
  bool held = service->monitorLock.request();
  bool taken = service->monitor != nullptr;
  if (!taken) service->monitor = monitor;
  if (held) service->monitorLock.release();
  return taken ? QXERROR_ALREADY_IN_USE : 0;
}

int32_t _postMonitorEvent(void* monitor, uint8_t kind, uint32_t value1, uint32_t value2) {
  if (monitor == nullptr) return QXERROR_BAD_INDEX;
  static_cast<KrnlDebugMonitor*>(monitor)->postEvent(kind, value1, value2);
  return 0;
}

// ---- interface functions -----------------------------------------------------------------

int QX_createDebugMonitor(int32_t* phMonitor, QXDebugContext* pDebugContext, QXTaskCreationInfo* pTaskCreationInfo,
                          int32_t flags) {
  if (!_quiet(flags)) {
    if (_tracing(flags))
      _logApi(kMsgIdApi, "QX_createDebugMonitor(phMonitor=%p, pDebugContext=%p, pTaskCreationInfo=%p, flags=%08X)",
              static_cast<void*>(phMonitor), static_cast<void*>(pDebugContext),
              static_cast<void*>(pTaskCreationInfo), unsigned(flags));
    if (phMonitor == nullptr)
      return _bad(qxErrorCode(QXERROR_BAD_PARAMETER, 1), "Bad value for 1st parameter 'phMonitor' (phMonitor == null)",
                  __LINE__);
    if (pTaskCreationInfo == nullptr)
      return _bad(qxErrorCode(QXERROR_BAD_PARAMETER, 3),
                  "Bad value for 3rd parameter 'pTaskCreationInfo' (pTaskCreationInfo == null)", __LINE__);
  }
  // Repeats the null checks for quiet calls, which skipped the block above; they get one plain
  // code for either pointer.
  if (phMonitor == nullptr || pTaskCreationInfo == nullptr) return QXERROR_INVALID_ADDRESS;
  // The creation info is copied once and only the copy is checked and used, so a later change by
  // the application has no effect.
  QXTaskCreationInfo info{};
  if (nt::copyFromUser(&info, pTaskCreationInfo, sizeof info) != 0)
    return _failed(QXERROR_INVALID_ADDRESS, flags, "QX_createDebugMonitor", __LINE__);
  if (info.structSize != int32_t(sizeof info)) {
    return _quiet(flags) ? qxErrorCode(QXERROR_BAD_PARAMETER, 3)
                         : _bad(qxErrorCode(QXERROR_BAD_PARAMETER, 3),
                                "Member 'structSize' in QXTaskCreationInfo must be set correctly for 3rd parameter "
                                "'pTaskCreationInfo' or kernel version too old",
                                __LINE__);
  }
  // Writing 0 first proves that phMonitor is writable before anything is created, and leaves the
  // caller an invalid handle if a later step fails.
  const int32_t none = 0;
  if (nt::copyToUser(phMonitor, &none, sizeof none) != 0)
    return _failed(QXERROR_INVALID_ADDRESS, flags, "QX_createDebugMonitor", __LINE__);
  KrnlDebugMonitor* monitor = nullptr;
  int32_t code = _allocHandle<KrnlDebugMonitor>(&monitor, _string<char>(), 0, pDebugContext, info);
  if (code == 0) {
    code = _installMonitor(monitor);
    if (code != 0) {
      _deleteResource(monitor);
      // Keeps the handle of the deleted monitor from being read and handed out below.
      monitor = nullptr;
    }
  }
  if (monitor != nullptr) {
    const int32_t handle = monitor->getHandle();
    if (nt::copyToUser(phMonitor, &handle, sizeof handle) != 0) {
      // The caller never learned the handle and could not close it, so the monitor goes again; its
      // destructor also clears the registration made by _installMonitor.
      _deleteResource(monitor);
      code = QXERROR_INVALID_ADDRESS;
    }
  }
  return _failed(code, flags, "QX_createDebugMonitor", __LINE__);
}

int QX_closeDebugMonitor(int32_t hMonitor, int32_t flags) {
  if (_tracing(flags)) _logApi(kMsgIdApi, "QX_closeDebugMonitor(hMonitor=%04x, flags=%08X)", unsigned(hMonitor), unsigned(flags));
  _Held<KrnlDebugMonitor> monitor;
  if (int32_t code = _monitorOf(hMonitor, flags, &monitor)) return code;
  // The local hold lasts until the return, so the object is still there while it is marked closed
  // and terminated.
  monitor->isClosed(true);
  monitor->terminated = 1;
  monitor->terminate();
  return 0;
}

int QX_resumeDebugMonitor(int32_t hMonitor, int32_t flags) {
  if (_tracing(flags)) _logApi(kMsgIdApi, "QX_resumeDebugMonitor(hMonitor=%04x, flags=%08X)", unsigned(hMonitor), unsigned(flags));
  _Held<KrnlDebugMonitor> monitor;
  if (int32_t code = _monitorOf(hMonitor, flags, &monitor)) return code;
  // QXERROR_NOT_READY for a monitor without a current fault is reported like any other error
  // unless the call is quiet.
  return _failed(monitor->resume(), flags, "QX_resumeDebugMonitor", __LINE__);
}

namespace {

// The debug and the task handler are installed alike, each in its own slot.
int32_t _installMonitorHandler(const char* name, DebugContext KrnlDebugMonitor::*slot, int32_t hMonitor,
                               int32_t hSignal, int32_t flags) {
  if (_tracing(flags))
    _logApi(kMsgIdApi, "%s(hMonitor=%04x, hSignal=%04x, flags=%08X)", name, unsigned(hMonitor), unsigned(hSignal),
            unsigned(flags));
  _Held<KrnlDebugMonitor> monitor;
  if (int32_t code = _monitorOf(hMonitor, flags, &monitor)) return code;
  // The member pointer selects the slot, so both functions share the same checks and differ only
  // in name and slot.
  return _failed(_installSignal(&(monitor->*slot), hSignal, flags), flags, name, __LINE__);
}

}  // namespace

int QX_installDebugHandler(int32_t hMonitor, int32_t hSignal, int32_t flags) {
  return _installMonitorHandler("QX_installDebugHandler", &KrnlDebugMonitor::debugHandler, hMonitor, hSignal, flags);
}

int QX_installTaskHandler(int32_t hMonitor, int32_t hSignal, int32_t flags) {
  return _installMonitorHandler("QX_installTaskHandler", &KrnlDebugMonitor::taskHandler, hMonitor, hSignal, flags);
}

int QX_installErrorHandler(int32_t handlerType, int32_t hSignal, int32_t flags) {
  if (_tracing(flags))
    _logApi(kMsgIdApi, "QX_installErrorHandler(handlerType=%d, hSignal=%04x, flags=%08X)", int(handlerType),
            unsigned(hSignal), unsigned(flags));
  if (!_quiet(flags) && handlerType != kDebugTaskError)
    return _bad(qxErrorCode(QXERROR_BAD_PARAMETER, 1),
                "Bad value for 1st parameter 'handlerType' (handlerType != QX_DEBUG_TASK_ERROR)", __LINE__);
  Process* process = Process::current();
  if (process == nullptr) return _failed(QXERROR_INTERNAL, flags, "QX_installErrorHandler", __LINE__);
  // This handler belongs to the calling process and not to a monitor, so it needs no monitor
  // handle; a call without a current process fails with QXERROR_INTERNAL.
  return _failed(_installSignal(&process->taskError, hSignal, flags), flags, "QX_installErrorHandler", __LINE__);
}

// Makes a range of kernel memory visible in the calling application and records the view in the
// monitor, whose destructor takes it away again. The memory must be non-paged, because the MDL is
// built without locking pages.
int QX_mapKernelMemory(int32_t hMonitor, void** ppAppPtr, void* pKernelMemory, int32_t size, int32_t flags) {
  if (_tracing(flags))
    _logApi(kMsgIdApi, "QX_mapKernelMemory(hMonitor=%04x, ppAppPtr=%p, pKernelMemory=%p, size=%d, flags=%08X)",
            unsigned(hMonitor), static_cast<void*>(ppAppPtr), pKernelMemory, int(size), unsigned(flags));
  _Held<KrnlDebugMonitor> monitor;
  if (int32_t code = _monitorOf(hMonitor, flags, &monitor)) return code;
  if (ppAppPtr == nullptr)
    return _quiet(flags) ? qxErrorCode(QXERROR_BAD_PARAMETER, 2)
                         : _bad(qxErrorCode(QXERROR_BAD_PARAMETER, 2),
                                "Bad value for 2nd parameter 'ppAppPtr' (ppAppPtr == null)", __LINE__);
  if (pKernelMemory == nullptr)
    return _quiet(flags) ? qxErrorCode(QXERROR_BAD_PARAMETER, 3)
                         : _bad(qxErrorCode(QXERROR_BAD_PARAMETER, 3),
                                "Bad value for 3rd parameter 'pKernelMemory' (pKernelMemory == null)", __LINE__);
  // A length from the caller: nothing, or a negative one, is no range.
  if (size <= 0)
    return _quiet(flags) ? qxErrorCode(QXERROR_BAD_PARAMETER, 4)
                         : _bad(qxErrorCode(QXERROR_BAD_PARAMETER, 4), "Bad value for 4th parameter 'size' (size <= 0)",
                                __LINE__);

  int32_t code = 0;
  void* address = nullptr;
  MDL* mdl = nullptr;
  // Captures by reference, so address, mdl and code are set in this frame even when another thread
  // runs the lambda; this call must therefore wait for it.
  auto map = [&] {
    mdl = IoAllocateMdl(pKernelMemory, ULONG(size), FALSE, FALSE, nullptr);
    if (mdl == nullptr) {
      code = _reportError(QXERROR_NO_MEMORY, "Unable to allocate mdl memory", kSource, __LINE__);
      return;
    }
    MmBuildMdlForNonPagedPool(mdl);
    address = MmMapLockedPagesSpecifyCache(mdl, UserMode, MmNonCached, nullptr, FALSE, NormalPagePriority);
    if (address == nullptr) {
      IoFreeMdl(mdl);
      // Address and MDL are either both set or both null, so a failed mapping leaves nothing to
      // release.
      mdl = nullptr;
      code = _reportError(QXERROR_INVALID_ADDRESS, "Unable to map system memory", kSource, __LINE__);
    }
  };
  // The view belongs to the application's address space: a real-time task
  // has it made by its process's action thread.
  if (_executionLevel() >= kLevelTask) {
    // When the lambda could not be run, code would still be 0 and a null view would be recorded as
    // a success.
    if (!_inProcessContext(map)) code = QXERROR_WRONG_CONTEXT;
  } else {
    map();
  }
  if (code != 0) return _failed(code, flags, "QX_mapKernelMemory", __LINE__);
  // Recorded before the address is handed out, so that the destructor still removes the view if
  // the copy to the application fails.
  monitor->mappings.append(KrnlDebugMonitor::Mapping{address, mdl});
  if (nt::copyToUser(ppAppPtr, &address, sizeof address) != 0)
    return _failed(QXERROR_INVALID_ADDRESS, flags, "QX_mapKernelMemory", __LINE__);
  return 0;
}

namespace {

// The last part of a counted Windows name, narrowed, with suffix.
void _moduleName(char* out, size_t capacity, const UNICODE_STRING& name, const char* suffix) {
  // Length counts bytes and the buffer need not end with a zero, so the number of characters is
  // computed: 24 bytes are 12 characters. A null buffer counts as an empty name.
  size_t length = name.Buffer != nullptr ? name.Length / sizeof(WCHAR) : 0;
  size_t start = length;
  while (start > 0 && name.Buffer[start - 1] != u'\\') --start;
  size_t n = 0;
  // "\Driver\disk" with the suffix ".sys" gives "disk.sys". Characters above 0x7F become '?', and
  // n + 1 < capacity always leaves room for the final zero, so capacity must be at least 1.
  for (size_t i = start; i < length && n + 1 < capacity; ++i) out[n++] = char(name.Buffer[i] < 0x80 ? name.Buffer[i] : '?');
  for (const char* p = suffix; *p != 0 && n + 1 < capacity; ++p) out[n++] = *p;
  out[n] = 0;
}

}  // namespace

// ---- breakpoints ---------------------------------------------------------------------

namespace {

constexpr int32_t kHardwareBreakPoint = 0x100;
constexpr int32_t kRestoreOriginal = 0x800000;
// The one-byte breakpoint instruction; a single byte is enough to save and restore the code at the
// address.
constexpr uint8_t kInt3 = 0xCC;

// The debug register that the flags choose (3, 2 or 0) and its DR7 fields:
// the access kind (execute 0, write 1, I/O 2) and the length (one byte 0,
// two 1, eight 2, four 3).
struct HardwareBreakPoint {
  uint32_t slot;
  uint64_t access;
  uint64_t length;
};

HardwareBreakPoint _decode(int32_t flags) {
  HardwareBreakPoint b{};
  b.slot = (flags & 0x40000) != 0 ? 3 : (flags & 0x30000) != 0 ? 2 : 0;
  // The tests run in order and the first match wins, so 0x1000 beats 0x2000 and 0x4000. Without
  // any of these bits the breakpoint watches writes, and without a length bit it covers eight
  // bytes.
  b.access = (flags & 0x1000) != 0 ? 0 : (flags & 0x2000) != 0 ? 1 : (flags & 0x4000) != 0 ? 2 : 1;
  b.length = (flags & 0x400000) != 0 ? 0 : (flags & 0x200000) != 0 ? 1 : (flags & 0x100000) != 0 ? 3 : 2;
  return b;
}

// Runs at task level: a hardware breakpoint in the calling processor's debug
// registers, or a software breakpoint set or taken back at address.
int32_t _setBreakPoint(KrnlDebugMonitor* monitor, void* address, uint8_t* original, int32_t flags) {
  if ((flags & kHardwareBreakPoint) != 0) {
    const HardwareBreakPoint b = _decode(flags);
    uint64_t control = machine::readDr(7);
    // Clears the slot's two enable bits and its four access and length bits, and leaves the other
    // slots as they are. For slot 2 these are bits 4 to 5 and 24 to 27.
    control &= ~(uint64_t(3) << (2 * b.slot)) & ~(uint64_t(0xF) << (16 + 4 * b.slot));
    // Sets the local enable bit and the new fields. Slot 2 with access 1 and length 2 gives 0x10 +
    // 0x1000000 + 0x8000000 = 0x9000010.
    control |= uint64_t(1) << (2 * b.slot) | b.access << (16 + 4 * b.slot) | b.length << (18 + 4 * b.slot);
    // The address goes in before the control word, so that the new control word never enables the
    // slot for an old address.
    machine::writeDr(b.slot, reinterpret_cast<uintptr_t>(address));
    machine::writeDr(7, control);
    monitor->debugRegisters[b.slot] = reinterpret_cast<uintptr_t>(address);
    monitor->debugRegisters[5] = control;
    return 0;
  }
  // Volatile, so that the compiler performs each read and write of the code byte as written.
  auto* code = static_cast<volatile uint8_t*>(address);
  if ((flags & kRestoreOriginal) != 0) {
    *code = *original;
  } else {
    *original = *code;
    *code = kInt3;
  }
  return 0;
}

}  // namespace

int QX_setDebugBreakPoint(int32_t hMonitor, void* pAddress, uint8_t* pOriginal, int32_t flags) {
  if (_tracing(flags))
    _logApi(kMsgIdApi, "QX_setDebugBreakPoint(hMonitor=%04x, pAddress=%p, pOriginal=%p, flags=%08X)", unsigned(hMonitor),
            pAddress, static_cast<void*>(pOriginal), unsigned(flags));
  _Held<KrnlDebugMonitor> monitor;
  if (int32_t code = _monitorOf(hMonitor, flags, &monitor)) return code;
  if (pAddress == nullptr)
    return _quiet(flags) ? qxErrorCode(QXERROR_BAD_PARAMETER, 2)
                         : _bad(qxErrorCode(QXERROR_BAD_PARAMETER, 2),
                                "Bad value for 2nd parameter 'pAddress' (pAddress == null)", __LINE__);
  if (pOriginal == nullptr)
    return _quiet(flags) ? qxErrorCode(QXERROR_BAD_PARAMETER, 3)
                         : _bad(qxErrorCode(QXERROR_BAD_PARAMETER, 3),
                                "Bad value for 3rd parameter 'pOriginal' (pOriginal == null)", __LINE__);
  // An application may patch only code of a kernel DLL it loaded itself;
  // until kernel DLLs are loaded, no address of an application qualifies.
  if (ExGetPreviousMode() == UserMode)
    return _bad(qxErrorCode(QXERROR_BAD_PARAMETER, 2),
                "Bad value for 2nd parameter 'pAddress' (not in a kernel DLL of the caller)", __LINE__);
  const uint8_t level = _executionLevel();
  // A caller at task level is already where _setBreakPoint has to run and calls it directly; one
  // at Windows level goes through _runAtTaskLevel below, and other levels are refused.
  if (level == kLevelTask) return _failed(_setBreakPoint(monitor, pAddress, pOriginal, flags), flags, "QX_setDebugBreakPoint", __LINE__);
  if (level != kLevelWindows)
    return _reportError(QXERROR_WRONG_CONTEXT, "QX_setDebugBreakPoint not executeable in this context", kSource,
                        __LINE__);
  if (int32_t code = HwComponent::_realTimeError) return _reportError(code, "Real-Time not available", kSource, __LINE__);
  // The byte travels through a local, so the part at task level does not touch the caller's
  // pointer. It is filled in beforehand because a restore reads it as input.
  uint8_t original = *pOriginal;
  auto body = [&]() -> int32_t { return _setBreakPoint(monitor, pAddress, &original, flags); };
  _LambdaClosure<decltype(body), decltype(&decltype(body)::operator())> call(body);
  const int32_t code = _runAtTaskLevel("QX_setDebugBreakPoint", call);
  *pOriginal = original;
  return _failed(code, flags, "QX_setDebugBreakPoint", __LINE__);
}

// ---- the trace channel and kernel memory copies ------------------------------------

namespace {

// The shared block behind a handle of the trace channel, at least minimum
// bytes long (a smaller block would let the log write past its end).
int32_t _channelBlock(int32_t handle, int32_t position, uint32_t minimum, void** block, KrnlObject** object,
                      _Held<KrnlSharedMem>* held) {
  static const char* const kTexts[] = {"Invalid handle for 1st parameter 'hSysMsg'",
                                       "Invalid handle for 2nd parameter 'hSysLogSharedData'",
                                       "Invalid handle for 3rd parameter 'hDebugBuffer'",
                                       "Invalid handle for 4th parameter 'hSysLogSharedMask'"};
  *block = nullptr;
  // A handle of 0 is no error: the block stays null and the caller decides what its absence means.
  if (handle == 0) return 0;
  *held = _sharedMemOf(handle);
  KrnlSharedMem* memory = *held;
  // The size is compared before the address is cast to a structure; position picks both the text
  // and the parameter number in the code, so it must be 1 to 4.
  if (memory == nullptr || memory->getSysAddress() == 0 || memory->getSize() < minimum) {
    return _bad(qxErrorCode(QXERROR_INVALID_HANDLE, position), kTexts[position - 1], __LINE__);
  }
  *block = reinterpret_cast<void*>(uintptr_t(memory->getSysAddress()));
  *object = memory;
  return 0;
}

class _ChannelLock {
 public:
  // Waits without a time limit, so it may only be used where a thread can block. The destructor
  // must run on the same thread, as a kernel mutex is released by its owner.
  explicit _ChannelLock(KMUTEX* mutex) : mutex_(mutex) { KeWaitForSingleObject(mutex_, Executive, KernelMode, FALSE, nullptr); }
  ~_ChannelLock() { KeReleaseMutex(mutex_, FALSE); }
  _ChannelLock(const _ChannelLock&) = delete;
  _ChannelLock& operator=(const _ChannelLock&) = delete;

 private:
  KMUTEX* mutex_;
};

// The physical address behind address, or kNotMapped. Without real-time
// paging the pager asks Windows, which answers 0 for an address that has
// no memory behind it.
uint64_t _physicalOf(uint64_t address) {
  uint64_t physical;
  if (_currentPager != nullptr) {
    physical = _currentPager->translate(address);
  } else {
    physical = uint64_t(MmGetPhysicalAddress(reinterpret_cast<void*>(uintptr_t(address))).QuadPart);
  }
  // Both sources are brought to one answer for unmapped memory, so callers compare with kNotMapped
  // only.
  return physical == 0 ? kNotMapped : physical;
}

}  // namespace

int QX_openTraceChannel(int32_t hSysMsg, int32_t hSysLogSharedData, int32_t hDebugBuffer, int32_t hSysLogSharedMask) {
  // The function has no flags parameter, so the quiet bit can arrive within the first handle; it
  // is removed before the lookup.
  hSysMsg &= ~kQuiet;
  DebugSvc* service = DebugSvc::instance();
  if (service == nullptr) return QXERROR_INTERNAL;
  void* pipe = nullptr;
  void* shared = nullptr;
  void* buffer = nullptr;
  void* mask = nullptr;
  // The service mutex keeps the blocks' handles from closing between the
  // checks and the tie (a closing block takes the mutex to close the channel).
  _ChannelLock lock(&service->mutex);
  KrnlObject* blocks[DebugSvc::kChannelBlocks] = {};
  // Held until the channel is tied, besides the mutex.
  _Held<KrnlSharedMem> held[DebugSvc::kChannelBlocks];
  if (int32_t code = _channelBlock(hSysMsg, 1, sizeof(MsgRing), &pipe, &blocks[0], &held[0])) return code;
  if (int32_t code = _channelBlock(hSysLogSharedData, 2, sizeof(LogSharedData), &shared, &blocks[1], &held[1]))
    return code;
  if (int32_t code = _channelBlock(hDebugBuffer, 3, sizeof(DebugBuffer), &buffer, &blocks[2], &held[2])) return code;
  if (int32_t code = _channelBlock(hSysLogSharedMask, 4, sizeof(LogSharedMask), &mask, &blocks[3], &held[3]))
    return code;
  // No message block means closing the channel; the other handles have been checked by then but
  // are not used.
  if (pipe == nullptr) return service->setPipe(nullptr, 0, nullptr, nullptr, nullptr);
  const int32_t pipeSize = int32_t(held[0]->getSize());
  const int32_t code = service->setPipe(static_cast<MsgRing*>(pipe), pipeSize, static_cast<LogSharedData*>(shared),
                                        static_cast<DebugBuffer*>(buffer), static_cast<LogSharedMask*>(mask));
  // Tied only after setPipe succeeded, so a refused channel leaves no link between these blocks
  // and the process.
  if (code == 0) service->tieChannel(Process::current(), blocks);
  return code;
}

int QX_getKernelMemory(int32_t hSharedMemory, void* pAddress, int32_t size, int32_t flags) {
  if (_tracing(flags))
    _logApi(kMsgIdApi, "QX_getKernelMemory(hSharedMemory=%04x, pAddress=%p, size=%d, flags=%08X)",
            unsigned(hSharedMemory), pAddress, int(size), unsigned(flags));
  if (hSharedMemory == 0) return qxErrorCode(QXERROR_BAD_PARAMETER, 1);
  if (pAddress == nullptr) return qxErrorCode(QXERROR_BAD_PARAMETER, 2);
  // Held through the copy: a close meanwhile leaves the block in place.
  _Held<KrnlSharedMem> memory = _sharedMemOf(hSharedMemory);
  if (memory == nullptr)
    return _quiet(flags) ? qxErrorCode(QXERROR_INVALID_HANDLE, 1)
                         : _bad(qxErrorCode(QXERROR_INVALID_HANDLE, 1),
                                "Invalid handle for 1st parameter 'hSharedMemory'", __LINE__);
  if (memory->getSysAddress() == 0)
    return _failed(qxErrorCode(QXERROR_INTERNAL, 1), flags, "QX_getKernelMemory", __LINE__);
  // The copy never runs past the shared block.
  if (size <= 0 || uint32_t(size) > memory->getSize())
    return _quiet(flags) ? qxErrorCode(QXERROR_BAD_PARAMETER, 3)
                         : _bad(qxErrorCode(QXERROR_BAD_PARAMETER, 3),
                                "Bad value for 3rd parameter 'size' (size > shared memory size)", __LINE__);
  const uint64_t first = reinterpret_cast<uintptr_t>(pAddress);
  // The last byte is inclusive, and a range past the top of the address space shows as last <
  // first: 0xFFFFFFFFFFFFFFF0 with size 0x20 ends at 0xF.
  const uint64_t last = first + uint64_t(size) - 1;
  if (last < first) return _failed(QXERROR_OUT_OF_RANGE, flags, "QX_getKernelMemory", __LINE__);
  // For 0x20 bytes at 0x1000 the probed addresses are 0x1000, 0x1007, 0x1018 and 0x101F. Below
  // eight bytes the inner two fall back to the ends, so no probe lies outside the range.
  const uint64_t firstEnd = size >= 8 ? first + 7 : last;
  const uint64_t lastStart = size >= 8 ? last - 7 : first;
  for (uint64_t address : {first, firstEnd, lastStart, last}) {
    if (_physicalOf(address) == kNotMapped) return _failed(QXERROR_OUT_OF_RANGE, flags, "QX_getKernelMemory", __LINE__);
  }
  std::memcpy(reinterpret_cast<void*>(uintptr_t(memory->getSysAddress())), pAddress, size_t(size));
  return 0;
}

// The caller counts index up from 0 until QXERROR_FILE_NOT_FOUND. Index 0 is this kernel's own
// driver, and higher ones come from the system service, shifted by one: index 3 asks for its
// driver 2.
int QX_enumKernelModules(int32_t index, QXKernelModule* pKernel, int32_t flags) {
  if (_tracing(flags))
    _logApi(kMsgIdApi, "QX_enumKernelModules(index=%d, pKernel=%p, flags=%08X)", int(index), static_cast<void*>(pKernel),
            unsigned(flags));
  if (pKernel == nullptr)
    return _quiet(flags) ? qxErrorCode(QXERROR_BAD_PARAMETER, 2)
                         : _bad(qxErrorCode(QXERROR_BAD_PARAMETER, 2),
                                "Bad value for 2nd parameter 'pKernel' (pKernel == null)", __LINE__);
  QXKernelModule module{};
  // Only structSize is read from the application; the rest of the record is output and starts as
  // zero.
  if (nt::copyFromUser(&module.structSize, pKernel, sizeof module.structSize) != 0)
    return _failed(QXERROR_INVALID_ADDRESS, flags, "QX_enumKernelModules", __LINE__);
  if (module.structSize != sizeof module) {
    return _quiet(flags) ? qxErrorCode(QXERROR_BAD_PARAMETER, 3)
                         : _bad(qxErrorCode(QXERROR_BAD_PARAMETER, 3),
                                "Member 'structSize' in QXKernelModule must be set correctly for 2nd parameter 'pKernel' "
                                "or kernel version too old",
                                __LINE__);
  }
  Kernel* kernel = _kernel();
  DRIVER_OBJECT* driver = nullptr;
  const char* suffix = ".sys";
  if (index == 0) {
    driver = kernel != nullptr ? kernel->driverObject : nullptr;
  } else if (SystemSvc* system = SystemSvc::instance(); system != nullptr && index > 0) {
    // This call with -1 is made only at the first system driver, before the lookup, and its result
    // is ignored; callers should therefore go through index 1 before higher ones.
    if (index == 1) system->getDriver(-1, nullptr);
    void* object = nullptr;
    if (system->getDriver(index - 1, &object)) driver = static_cast<DRIVER_OBJECT*>(object);
    suffix = "";
  }
  if (driver == nullptr) return _failed(QXERROR_FILE_NOT_FOUND, flags, "QX_enumKernelModules", __LINE__);
  _moduleName(module.name, sizeof module.name, driver->DriverName, suffix);
  module.base = uint64_t(uintptr_t(driver->DriverStart));
  module.size = driver->DriverSize;
  if (nt::copyToUser(pKernel, &module, sizeof module) != 0)
    return _failed(QXERROR_INVALID_ADDRESS, flags, "QX_enumKernelModules", __LINE__);
  return 0;
}

}  // namespace QXC
