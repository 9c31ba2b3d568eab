// CloseHandle and DuplicateHandle over the process's handle table; real
// handles of the application are duplicated by the application itself.
#include "hw/debuglog.h"
#include "kernel/task.h"
#include "w32/core/coreexports.h"
#include "w32/core/coresets.h"
#include "w32/core/w32forward.h"
#include "w32/core/w32process.h"

namespace QXC::W32 {

namespace {

// Lower end of the source values that DuplicateHandle forwards unchanged, compared as signed
// numbers: 0xFFFFFFFFFFFF0001 is -65535 and still inside, while -65536 is below the range and is
// looked up as an object handle.
constexpr int64_t kLowestPseudoHandle = -65535;

// Has the application duplicate a handle it knows, with the result arriving in remote through an
// in/out block. An invalid block gives 0 before anything is forwarded. The inner scope destroys
// that block before remote is read.
int32_t _duplicateForwarded(uint64_t sourceProcess, uint64_t source, uint64_t targetProcess, uint64_t* target,
                            uint32_t access, int32_t inherit, uint32_t options) {
  uint64_t remote = 0;
  int32_t answer = 0;
  {
    RpcBuffer out(&remote, int32_t(sizeof remote), RpcBuffer::kInOut);
    if (!out.valid()) return 0;
    answer = int32_t(_forward("kernel32.dll", "DuplicateHandle",
                              {_rpcPointer(sourceProcess), _rpcPointer(source), _rpcPointer(targetProcess),
                               _rpcBuffer(out), _rpcValue4(access), _rpcValue4(uint32_t(inherit)),
                               _rpcValue4(options)}));
  }
  if (answer != 0 && target != nullptr) {
    W32Process* process = W32Process::current();
    // The application's handle is wrapped: the DLL sees only handles of its
    // own table.
    *target = process != nullptr ? process->handles.add(new W32WindowsHandle(remote, process), false) : 0;
  }
  return answer;
}

}  // namespace

// The value is first mapped by handleFromValue, and all later tests use the mapped handle. The two
// pseudo handles return 0 without a warning, before validation could reject them with one.
int32_t ApiCoreHandle::CloseHandle(uint64_t value) {
  W32Process* process = W32Process::current();
  if (process == nullptr) return 0;
  const uint64_t handle = process->handleFromValue(value);
  if (int64_t(handle) == kW32CurrentProcess || int64_t(handle) == kW32CurrentThread) return 0;
  if (W32ObjectHandle::validate(handle) == nullptr) {
    _logWarning("W32::ApiCoreHandle::CloseHandle; invalid handle, return 0");
    return 0;
  }
  // Validation looks at the handle alone; whether this process's table can give it up is settled
  // only by remove, so its failure needs its own answer.
  if (!process->handles.remove(handle)) {
    _logWarning("W32::ApiCoreHandle::CloseHandle; unable to close handle, return 0");
    return 0;
  }
  return 1;
}

// Routes by the source value first and by the object's kind second: pseudo values in the range and
// wrapped application handles are forwarded, thread objects are duplicated in the process's own
// table, and whatever remains is refused with 0.
int32_t ApiCoreHandle::DuplicateHandle(uint64_t sourceProcess, uint64_t source, uint64_t targetProcess,
                                       uint64_t* target, uint32_t access, int32_t inherit, uint32_t options) {
  const int64_t value = int64_t(source);
  if (value == kW32CurrentProcess) {
    _logWarning("W32::ApiCoreHandle::DuplicateHandle; not implemented for duplicating process pseudo handle, return 0");
    return 0;
  }
  if (value == 0) {
    _logWarning("W32::ApiCoreHandle::DuplicateHandle; not implemented for this handle type, return 0");
    return 0;
  }
  // The current thread's W32 thread record comes with the thread objects;
  // until then it has none, and the pseudo handle goes to the application as
  // the other pseudo values do.
  if (value >= kLowestPseudoHandle && value <= kW32CurrentThread) {
    return _duplicateForwarded(sourceProcess, source, targetProcess, target, access, inherit, options);
  }
  // The held reference keeps the object alive while its kind is read and until the new table entry
  // is made, even if another thread closes the source meanwhile. A null result falls through to
  // the final warning.
  _Ptr<W32CountedObject> held = W32ObjectHandle::hold(source);
  W32CountedObject* object = held.get();
  if (object != nullptr && object->kind == kW32WindowsHandle) {
    // The application does not know the wrapper's handle, so the wrapped windowsHandle goes in its
    // place.
    return _duplicateForwarded(sourceProcess, static_cast<W32WindowsHandle*>(object)->windowsHandle, targetProcess,
                               target, access, inherit, options);
  }
  if (object != nullptr && object->kind == kW32Thread) {
    // Both process arguments must be the current-process pseudo handle itself; another handle
    // value is refused, even one that names the same process.
    if (int64_t(sourceProcess) != kW32CurrentProcess || targetProcess != sourceProcess) {
      _logWarning("W32::ApiCoreHandle::DuplicateHandle; not implemented cross processes, return 0");
      return 0;
    }
    // The same thread object is entered a second time, so source and copy name one thread through
    // separate handles.
    const uint64_t made = W32Process::current()->handles.add(object, false);
    if (target != nullptr) *target = made;
    return 1;
  }
  _logWarning("W32::ApiCoreHandle::DuplicateHandle; not implemented for this handle type, return 0");
  return 0;
}

QXC_W32_REGISTER(ApiCoreHandle, QXC_W32_API_CORE_HANDLE)

}  // namespace QXC::W32
