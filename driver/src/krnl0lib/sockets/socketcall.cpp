// The shared parts of the socket interfaces' calls.
#include "krnl0lib/sockets/socketcall.h"

#include "cpl/errorreport.h"
#include "cpl/executioncontext.h"
#include "hw/hwcomponent.h"
#include "hw/percpu.h"
#include "krnl0lib/frame/debuglog.h"
#include "nt/mm.h"

#include <cstring>

namespace QXC {

namespace {
// Gives the socket interfaces their common steps: reading flags, reporting errors, resolving
// handles, switching to task level and moving caller memory through kernel copies. A _CallerCopy
// is loaded before the operation and stored after it, both at the caller's own level.
constexpr const char* kOrdinals[] = {"", "1st", "2nd", "3rd", "4th", "5th", "6th"};
}

bool _socketQuiet(int32_t flags) { return (uint32_t(flags) & QXF_NO_CHECK) != 0; }
int32_t _socketOperationFlags(int32_t flags) { return int32_t(uint32_t(flags) & ~QXF_NO_CHECK); }
bool _socketTracing(bool quiet) { return _tracingOn != 0 && !quiet; }

int32_t _socketBad(int position, const char* text) {
  return _reportError(qxErrorCode(QXERROR_BAD_PARAMETER, position), "%s", kSocketApiSource, __LINE__, text);
}

// Quiet callers get the bare code; others also get a report naming the function.
int32_t _socketFailed(int32_t code, bool quiet, const char* name) {
  if (code == 0 || quiet) return code;
  return _reportError(code, "%s returned an error", kSocketApiSource, __LINE__, name);
}

// Position indexes kOrdinals and must lie in 0 to 6. The reference moves into the result, which
// keeps the object held.
_Held<KrnlObject> _lookupHandle(int32_t handle, int position, const char* name, bool (*fits)(KrnlObject*),
                                int32_t* code) {
  _HandleRef held = handle != 0 ? _referenceHandle(handle) : _HandleRef();
  KrnlObject* object = held.get();
  if (object == nullptr || !fits(object)) {
    *code = _reportError(qxErrorCode(QXERROR_INVALID_HANDLE, position), "Invalid handle for %s parameter '%s'",
                         kSocketApiSource, __LINE__, kOrdinals[position], name);
    return {};
  }
  return _Held<KrnlObject>(static_cast<_HandleRef&&>(held), object);
}

_Held<KrnlObject> _lookupSignal(int32_t handle, int32_t* code) {
  return _lookupHandle(handle, 3, "hSignal", [](KrnlObject* o) { return dynamic_cast<KrnlSignal*>(o) != nullptr; },
                       code);
}

// A task runs the body directly, a Windows caller goes through _runAtTaskLevel, and other levels
// are refused.
int32_t _socketAtTaskLevel(const char* name, bool quiet, const _Closure<int32_t()>& body) {
  const uint8_t level = _executionLevel();
  if (level == kLevelTask) return body.invoke();
  if (level != kLevelWindows) {
    if (quiet) return QXERROR_WRONG_CONTEXT;
    return _reportError(QXERROR_WRONG_CONTEXT, "%s not executeable in this context", kSocketApiSource, __LINE__, name);
  }
  if (int32_t code = HwComponent::_realTimeError) {
    return _reportError(code, "Real-Time not available", kSocketApiSource, __LINE__);
  }
  return _runAtTaskLevel(name, body);
}

int32_t _readStructSize(const void* record) {
  int32_t size = -1;
  if (record == nullptr || nt::copyFromUser(&size, record, sizeof size) != 0) return -1;
  return size;
}

// Returns the given code unless the write fails.
int32_t _writeSocketHandle(int32_t* out, KrnlHandle* object, int32_t code) {
  const int32_t handle = object != nullptr ? object->handle : 0;
  if (out == nullptr) return code;
  if (nt::copyToUser(out, &handle, sizeof handle) != 0) {
    // Without a delivered handle nobody could close the new object, so it is ended here.
    if (object != nullptr && code == 0) {
      object->terminated = 1;
      object->terminate();
    }
    return QXERROR_INVALID_ADDRESS;
  }
  return code;
}

// A null pointer or a size of 0 or less gives an empty copy, for which load and store succeed
// without doing anything.
_CallerCopy::_CallerCopy(const void* caller, int32_t size, Kind kind)
    : caller_(const_cast<void*>(caller)), size_(caller != nullptr && size > 0 ? size : 0), kind_(kind) {
  if (size_ != 0) {
    copy_ = _allocBlock(size_t(size_));
    // Windows callers get the whole block back, so old memory content must not remain in it.
    std::memset(copy_, 0, size_t(size_));
  }
}

_CallerCopy::~_CallerCopy() {
  if (copy_ != nullptr) _freeBlock(copy_);
}

int32_t _CallerCopy::load() {
  if (size_ == 0) return 0;
  // A Windows caller's output starts zero-filled; a task's as it was.
  if (kind_ == kOut && _executionLevel() == kLevelWindows) return 0;
  return nt::copyFromUser(copy_, caller_, size_t(size_)) == 0 ? 0 : QXERROR_INVALID_ADDRESS;
}

int32_t _CallerCopy::store(int32_t bytes) {
  if (size_ == 0 || kind_ == kIn) return 0;
  int32_t n = size_;
  // A count shortens the copy for tasks only; a negative one means the full size.
  if (bytes >= 0 && bytes < size_ && _executionLevel() != kLevelWindows) n = bytes;
  return nt::copyToUser(caller_, copy_, size_t(n)) == 0 ? 0 : QXERROR_INVALID_ADDRESS;
}

}  // namespace QXC
