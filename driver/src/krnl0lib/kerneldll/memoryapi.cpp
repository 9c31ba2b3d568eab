/*
 * Serves image code with runtime-like calls: copying, filling and allocating memory, raising an
 * error, asking the system. QXF_NO_CHECK in the flags marks a quiet caller, which is spared most
 * tracing and reporting, and errors otherwise come back as codes that can carry the position of
 * the bad parameter. Memory access splits on the caller's mode: an application's addresses go
 * through checked copies in bounded pieces, while a kernel caller gets the plain memory operation.
 * Raising an error does not return; it ends the task or the guarded call around the image's code.
 */
#include "krnl0lib/kerneldll/memoryapi.h"

#include "cpl/errorreport.h"
#include "hw/memory.h"
#include "hw/percpu.h"
#include "kernel/handle.h"
#include "kernel/qxflags.h"
#include "kernel/task.h"
#include "kksyslib/usertext.h"
#include "krnl0lib/frame/debuglog.h"
#include "krnl0lib/kerneldll/pecall.h"
#include "machine/instructions.h"
#include "nt/mm.h"
#include "nt/process.h"

#include <cstring>

namespace QXC {

namespace {

constexpr const char* kSource = "src/krnl0lib/kerneldll/memoryapi";
// The driver's pool tag "QrvS", as Windows lists it.
constexpr uint32_t kPoolTag = 0x53767251;
// The buffer lives on the stack, so this bounds the stack use as well as the piece: 10000 bytes
// travel as 4096, 4096 and 1808.
constexpr size_t kBounceBytes = 4096;
constexpr int32_t kTextBytes = 256;

bool _isQuiet(int32_t flags) { return (uint32_t(flags) & QXF_NO_CHECK) != 0; }
bool _traced(bool quiet) { return _tracingOn != 0 && !quiet; }

// The caller passes its own __LINE__, so the report points at the check that failed and not at
// this helper.
int32_t _bad(int position, const char* text, int line) {
  return _reportError(qxErrorCode(QXERROR_BAD_PARAMETER, position), "%s", kSource, line, text);
}

// A caller's text for the trace and the report; empty when it cannot be read.
void _copyText(const char* user, char (&out)[kTextBytes]) {
  // The buffer is printed with %s later, so it must be a terminated string even after a failed
  // copy.
  if (user == nullptr || _copyUserText(user, out, kTextBytes) != UserTextResult::kCopied) out[0] = 0;
}

// Where the caller is an application, its addresses are reached only
// through the checked copies.
bool _fromApplication() { return ExGetPreviousMode() == UserMode; }

// Copies size bytes through a bounce buffer in pieces, backwards when the
// destination lies above the source, so overlapping areas come out right.
int32_t _copyChecked(void* pDst, const void* pSrc, size_t size) {
  uint8_t bounce[kBounceBytes];
  auto* dst = static_cast<uint8_t*>(pDst);
  const auto* src = static_cast<const uint8_t*>(pSrc);
  // Only a destination that starts inside the source area needs the backward order; going forwards
  // there would overwrite source bytes not yet read.
  const bool backwards = dst > src && dst < src + size;
  size_t done = 0;
  while (done < size) {
    const size_t piece = size - done < kBounceBytes ? size - done : kBounceBytes;
    // With dst = src + 100 and size 5000, the first piece is 4096 bytes at offset 904 and the
    // second 904 bytes at offset 0.
    const size_t at = backwards ? size - done - piece : done;
    // A piece is read completely before it is written, so overlap within one piece does no harm. A
    // failure leaves the pieces already written in place.
    if (nt::copyFromUser(bounce, src + at, piece) != 0 || nt::copyToUser(dst + at, bounce, piece) != 0)
      return QXERROR_INVALID_ADDRESS;
    done += piece;
  }
  return 0;
}

// Shared by QX_memCpy and QX_memMove, so both accept overlapping areas; function merely names the
// caller in the trace.
int _copy(const char* function, void* pDst, const void* pSrc, int32_t size, int32_t flags) {
  const bool quiet = _isQuiet(flags);
  if (quiet) {
    // A quiet caller gets success for a null pointer or a size of zero or less, with nothing
    // copied. The other path refuses null and negative sizes but lets zero through.
    if (pDst == nullptr || pSrc == nullptr || size <= 0) return 0;
  } else {
    if (_tracingOn != 0)
      _logApi(kMsgIdApi, "%s(pDst=%p, pSrc=%p, size=%d, flags=%d)", function, pDst, pSrc, size, int(flags));
    if (pDst == nullptr) return _bad(1, "Bad value for 1st parameter 'pDst' (pDst == null)", __LINE__);
    if (pSrc == nullptr) return _bad(2, "Bad value for 2nd parameter 'pSrc' (pSrc == null)", __LINE__);
    if (size < 0) return _bad(3, "Bad value for 3rd parameter 'size' (size < 0)", __LINE__);
  }
  // Both paths above have ruled out a negative size, which the cast to size_t would turn into a
  // huge one.
  if (_fromApplication()) return _copyChecked(pDst, pSrc, size_t(size));
  std::memmove(pDst, pSrc, size_t(size));
  return 0;
}

}  // namespace

int QX_memCpy(void* pDst, const void* pSrc, int32_t size, int32_t flags) {
  return _copy("QX_memCpy", pDst, pSrc, size, flags);
}

int QX_memMove(void* pDst, const void* pSrc, int32_t size, int32_t flags) {
  return _copy("QX_memMove", pDst, pSrc, size, flags);
}

// Fills with the low byte of value, so 0x1FF writes 0xFF. Null and size are treated as in _copy:
// success without work when quiet, a reported error otherwise.
int QX_memSet(void* pMem, int32_t value, int32_t size, int32_t flags) {
  const bool quiet = _isQuiet(flags);
  if (quiet) {
    if (pMem == nullptr || size <= 0) return 0;
  } else {
    if (_tracingOn != 0)
      _logApi(kMsgIdApi, "QX_memSet(pMem=%p, value=%d, size=%d, flags=%d)", pMem, int(value), size, int(flags));
    if (pMem == nullptr) return _bad(1, "Bad value for 1st parameter 'pMem' (pMem == null)", __LINE__);
    if (size < 0) return _bad(3, "Bad value for 3rd parameter 'size' (size < 0)", __LINE__);
  }
  if (!_fromApplication()) {
    std::memset(pMem, value & 0xFF, size_t(size));
    return 0;
  }
  uint8_t bounce[kBounceBytes];
  // One fill serves every piece, since the pattern is the same at each offset.
  std::memset(bounce, value & 0xFF, sizeof bounce);
  for (size_t done = 0; done < size_t(size);) {
    const size_t piece = size_t(size) - done < kBounceBytes ? size_t(size) - done : kBounceBytes;
    if (nt::copyToUser(static_cast<uint8_t*>(pMem) + done, bounce, piece) != 0) return QXERROR_INVALID_ADDRESS;
    done += piece;
  }
  return 0;
}

int QX_malloc(void** ppAllocated, int32_t bytes, int32_t flags) {
  if (_traced(_isQuiet(flags)))
    _logApi(kMsgIdApi, "QX_malloc(ppAllocated=%p, bytes=%d, flags=%08x)", static_cast<void*>(ppAllocated), bytes,
            unsigned(flags));
  // Checked for quiet callers too, because the result is stored through this pointer; the code is
  // returned without a report.
  if (ppAllocated == nullptr) return qxErrorCode(QXERROR_BAD_PARAMETER, 1);
  void* block = nullptr;
  // A negative size skips the allocation, so the caller finds null in its pointer and gets
  // QXERROR_NO_MEMORY, just as when memory runs out.
  if (bytes >= 0) {
    // QXF_ALTERNATIVE takes the block from the system pool of the current node, under the driver's
    // tag, instead of the driver's own allocator.
    block = (uint32_t(flags) & QXF_ALTERNATIVE) != 0
                ? Memory::_allocSys(Memory::_currentNode(), uint64_t(bytes), kPoolTag, false)
                : Memory::tryAlloc(size_t(bytes));
  }
  *ppAllocated = block;
  return block != nullptr ? 0 : QXERROR_NO_MEMORY;
}

int QX_free(void* pAllocated, int32_t flags) {
  if (_traced(_isQuiet(flags))) _logApi(kMsgIdApi, "QX_free(pAllocated=%p, flags=%08x)", pAllocated, unsigned(flags));
  // Unlike free() in C, null is an error here and not a call without effect.
  if (pAllocated == nullptr) return qxErrorCode(QXERROR_BAD_PARAMETER, 1);
  Memory::free(nullptr, pAllocated);
  return 0;
}

int QX_throwException(int32_t error, const char* pText, const char* pFile, int32_t line) {
  char text[kTextBytes];
  char file[kTextBytes];
  // Both texts are copied before anything is logged, so the trace and the report work from local
  // buffers and not from the caller's pointers.
  _copyText(pText, text);
  _copyText(pFile, file);
  if (_tracingOn != 0)
    _logApi(kMsgIdApi, "QX_throwException(error=%08X, pText=\"%s\", pFile=\"%s\", line=%d)", unsigned(error), text,
            file, int(line));
  // The text goes in as an argument of "%s", so a percent sign in it is not read as a format. File
  // and line are the caller's own.
  _reportError(error, "%s", file, line, text);
  // The caller is image code without the host's unwind information: no C++
  // exception may leave through it. A task ends with the error; elsewhere
  // the guarded call into the image ends with it.
  if (_executionLevel() == kLevelTask) Task::exitCurrent(uint32_t(error));
  _raiseOutOfPeCode(uint32_t(error));
}

// The function name alone selects the query; fileName is just traced. A name that cannot be read
// becomes empty, matches neither query and ends as QXERROR_NOT_SUPPORTED.
int QX_execSystemCall(const char* fileName, const char* funcName, void* pData, int32_t flags) {
  const bool quiet = _isQuiet(flags);
  char file[kTextBytes];
  char function[kTextBytes];
  _copyText(fileName, file);
  _copyText(funcName, function);
  if (_traced(quiet))
    _logApi(kMsgIdApi, "QX_execSystemCall(fileName=\"%s\", funcName=\"%s\", pData=%p, flags=%08X)", file, function,
            pData, unsigned(flags));
  int32_t result = QXERROR_NOT_SUPPORTED;
  if (std::strcmp(function, "_currentIrql") == 0) {
    // On x64 the low four bits of CR8 hold the current interrupt priority level, so the value lies
    // between 0 and 15.
    const uint8_t level = uint8_t(machine::readCr8() & 0xF);
    // Exactly one byte is stored at pData, through the checked copy, so a bad address becomes an
    // error code.
    result = nt::copyToUser(pData, &level, 1) == 0 ? 0 : QXERROR_INVALID_ADDRESS;
  } else if (std::strcmp(function, "_runInterrupt") == 0) {
    // A known name that is refused, told apart from an unknown one by its code.
    result = QXERROR_DISABLED;
  }
  if (result != 0 && !quiet) _reportError(result, "QX_execSystemCall returned an error", kSource, __LINE__);
  return result;
}

// Runs proc directly, without the guard of _guardedPeCall, and only for a kernel caller that
// passes handle 0. The function's own return value becomes the result.
int QX_execSyncFunction(int32_t hHandler, void* proc, void* pArgs, int32_t flags) {
  const bool quiet = _isQuiet(flags);
  if (!quiet) {
    if (_tracingOn != 0)
      _logApi(kMsgIdApi, "QX_execSyncFunction(hHandler=%04x, proc=%p, pArgs=%p, flags=%08X)", hHandler, proc, pArgs,
              unsigned(flags));
    if (proc == nullptr) return _bad(2, "Bad value for 2nd parameter 'proc' (proc == null)", __LINE__);
  }
  int32_t result;
  if (_fromApplication()) {
    // An application names no code for the kernel to run.
    result = _reportError(qxErrorCode(QXERROR_BAD_PARAMETER, 2), "Bad value for 2nd parameter 'proc'", kSource,
                          __LINE__);
  } else if (hHandler == 0) {
    // Null is tested again because a quiet caller skipped the check above.
    result = proc == nullptr ? qxErrorCode(QXERROR_BAD_PARAMETER, 2)
                             : _directPeCall(uint64_t(uintptr_t(proc)), pArgs, nullptr, false);
  } else {
    // No object of this system is a synchronising handler: every handle is
    // refused, reported when it names no object at all.
    _HandleRef held = _referenceHandle(hHandler);
    if (held.get() == nullptr)
      _reportError(qxErrorCode(QXERROR_INVALID_HANDLE, 1), "Invalid handle for 1st parameter 'hHandler'", kSource,
                   __LINE__);
    result = qxErrorCode(QXERROR_INVALID_HANDLE, 1);
  }
  // A nonzero value returned by proc itself is also reported here as an error, unless the caller
  // is quiet.
  if (result != 0 && !quiet) _reportError(result, "QX_execSyncFunction returned an error", kSource, __LINE__);
  return result;
}

namespace {

// The flags are traced but not evaluated, so QXF_NO_CHECK does not silence the report.
int _obsolete(const char* function, int32_t flags) {
  if (_tracingOn != 0) _logApi(kMsgIdApi, "%s(flags=%08X)", function, unsigned(flags));
  return _reportError(QXERROR_NOT_SUPPORTED, "Bad hacks are no longer supported.", kSource, __LINE__);
}

}  // namespace

int QX_enterQuietSection(int32_t flags) { return _obsolete("QX_enterQuietSection", flags); }
int QX_releaseQuietSection(int32_t flags) { return _obsolete("QX_releaseQuietSection", flags); }

}  // namespace QXC
