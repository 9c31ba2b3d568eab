// The driver's pipe functions.
#include "krnl0lib/dataservices/pipeapi.h"

#include "cpl/errorreport.h"
#include "hw/percpu.h"
#include "hw/processcontext.h"
#include "kernel/qxflags.h"
#include "kksyslib/usertext.h"
#include "krnl0lib/dataservices/sharedmemsvc.h"
#include "krnl0lib/frame/debuglog.h"
#include "krnl0lib/realtime/callbacksvc.h"

namespace QXC {

namespace {

constexpr const char* kSource = "src/krnl0lib/dataservices/pipeapi";
constexpr int32_t kNoPipeMemory = qxErrorCode(QXERROR_INVALID_HANDLE, 1);
constexpr int32_t kMaxName = 256;

// Static, because a HeldPipe goes on using its address after the function that built it has
// returned.
DriverPipeSide driverSide;

bool _quiet(int32_t flags) { return (uint32_t(flags) & QXF_NO_CHECK) != 0; }
bool _tracing(int32_t flags) { return _tracingOn != 0 && !_quiet(flags); }

int32_t _noPipeMemory(int line) { return _reportError(kNoPipeMemory, "Could not get pipe memory.", kSource, line); }

// Packs kind and item size into one word, so that both can be compared and stored in a single
// atomic step. Kind 1 with 16-byte items gives 0x0000000200000010. The 1 added to the kind keeps
// the word of kind 0 from ever being 0, which stands for a shape not yet taken.
uint64_t _shapeWord(const Pipe::Shape& shape) {
  return (uint64_t(uint32_t(shape.kind + 1)) << 32) | uint32_t(shape.itemSize);
}

// Runs work where creation and removal may run: at once on a Windows thread,
// on the process's action thread from a task; refused elsewhere.
template <typename Work>
int32_t _atCreationLevel(const char* name, Work&& work) {
  const uint8_t level = _executionLevel();
  if (level == kLevelWindows) return work();
  if (level == kLevelTask) {
    int32_t result = QXERROR_WRONG_CONTEXT;
    // The lambda writes result by reference, so the work must be finished when _inProcessContext
    // returns true. If it returns false, the call ends in the same report as a wrong level.
    if (_inProcessContext([&] { result = work(); })) return result;
  }
  return _reportError(QXERROR_WRONG_CONTEXT, "%s not executeable in this context", kSource, __LINE__, name);
}

// The pipe with the common checks of QX_getPipe, QX_putPipe and QX_flushPipe.
HeldPipe _pipeFor(int32_t handle) { return _pipeOfHandle(handle & ~QX_FLAG_QUIET); }

}  // namespace

// A notifyHandle of 0 means that nobody is to be told. The result of the signal is dropped, so a
// failing signal does not fail the transfer.
void DriverPipeSide::signal(int32_t notifyHandle, void* context) {
  if (notifyHandle != 0) QX_signalObject(notifyHandle, context, int32_t(QXF_NO_CHECK));
}

int32_t DriverPipeSide::report(int32_t code, const char* text) {
  // The text goes in as an argument of "%s", so a percent sign in it is not taken for a format.
  return _reportError(code, "%s", kSource, __LINE__, text);
}

HeldPipe _pipeOfHandle(int32_t handle) { return _pipeOfMemory(_sharedMemOf(handle)); }

// Takes over the caller's hold and passes it on in the result; on a refusal the result is empty.
// Nothing is reported here, so the callers in this file turn an empty hold into the "Could not get
// pipe memory." report themselves.
HeldPipe _pipeOfMemory(_Held<KrnlSharedMem>&& memory) {
  if (memory == nullptr || __atomic_load_n(&memory->terminated, __ATOMIC_SEQ_CST) != 0) return {};
  void* block = reinterpret_cast<void*>(uintptr_t(memory->getSysAddress()));
  const uint32_t size = memory->getSize();
  // The header is read into a local shape once. The check against the pinned word and the Pipe
  // built below both use this copy, so they agree even if the header changes in between.
  const Pipe::Shape shape = Pipe::shapeOf(block, size);
  if (shape.kind < 0) return {};
  // The first shape the driver sees stays the pipe's.
  uint64_t pinned = 0;
  const uint64_t seen = _shapeWord(shape);
  // The first call finds 0 and stores its word. Later calls fail the exchange, which loads the
  // stored word into pinned, and pass only if it equals their own. With 0x0000000200000010 stored,
  // a header that now claims 32-byte items yields 0x0000000200000020 and is refused.
  if (!__atomic_compare_exchange_n(&memory->pipeShape, &pinned, seen, false, __ATOMIC_ACQ_REL, __ATOMIC_ACQUIRE) &&
      pinned != seen) {
    return {};
  }
  return HeldPipe(static_cast<_Held<KrnlSharedMem>&&>(memory), Pipe(block, size, shape, &driverSide));
}

namespace {

// An empty hold is tested first, before its shape is looked at. The pipe moves whole items of its
// own size, so a 32-byte record suits a pipe of 24-byte items, while 40-byte items would run past
// the record's end.
bool _recordPipe(HeldPipe& pipe, int32_t recordSize) {
  return pipe && (pipe->shape().kind == kPipeItems || pipe->shape().kind == kPipeLockFreeItems) &&
         pipe->shape().itemSize <= recordSize;
}

}  // namespace

int32_t _putPipeRecord(HeldPipe&& pipe, const void* record, int32_t recordSize) {
  if (!_recordPipe(pipe, recordSize)) return _noPipeMemory(__LINE__);
  int32_t moved = 0;
  return pipe->put(record, 1, &moved, 0);
}

int32_t _getPipeRecord(HeldPipe&& pipe, void* record, int32_t recordSize) {
  if (!_recordPipe(pipe, recordSize)) return _noPipeMemory(__LINE__);
  int32_t moved = 0;
  return pipe->get(record, 1, &moved, 0);
}

int32_t _putPipeRecord(int32_t handle, const void* record, int32_t recordSize) {
  // The temporary hold lives until the whole return expression is done, so the memory stays held
  // during the transfer.
  return _putPipeRecord(_pipeOfHandle(handle), record, recordSize);
}

int32_t _getPipeRecord(int32_t handle, void* record, int32_t recordSize) {
  return _getPipeRecord(_pipeOfHandle(handle), record, recordSize);
}

// Sizes the block for the kind chosen by flags, then creates the shared memory and writes the pipe
// header into it at a level where creation is allowed. With QXF_NO_CHECK the trace and the
// reported parameter checks are skipped.
int QX_createPipe(int32_t* phPipe, const char* name, int32_t itemSize, int32_t itemCount, int32_t hNotify,
                  int32_t flags) {
  const bool quiet = _quiet(flags);
  if (!quiet) {
    if (_tracingOn != 0) {
      char traced[kMaxName];
      // The trace prints a bounded local copy of the name, not the caller's pointer.
      _copyUserText(name, traced, kMaxName);
      _logApi(kMsgIdApi, "QX_createPipe(phPipe=%p, name=\"%s\", itemSize=%d, itemCount=%d, hNotify=%04x, flags=%08X)",
              static_cast<void*>(phPipe), traced, int(itemSize), int(itemCount), unsigned(hNotify), unsigned(flags));
    }
    if (phPipe == nullptr)
      return _reportError(qxErrorCode(QXERROR_BAD_PARAMETER, 1), "Bad value for 1st parameter 'phPipe' (phPipe == null)",
                          kSource, __LINE__);
    if (itemSize <= 0)
      return _reportError(qxErrorCode(QXERROR_BAD_PARAMETER, 3), "Bad value for 3rd parameter 'itemSize' (itemSize <= 0)",
                          kSource, __LINE__);
    if (itemCount <= 0)
      return _reportError(qxErrorCode(QXERROR_BAD_PARAMETER, 4),
                          "Bad value for 4th parameter 'itemCount' (itemCount <= 0)", kSource, __LINE__);
  }
  // Repeated for quiet calls, which skipped the checks above, because the handle is written
  // through phPipe at the end.
  if (phPipe == nullptr) return qxErrorCode(QXERROR_BAD_PARAMETER, 1);
  // QXF_NO_CHECK concerns this call alone, so it is kept out of the flags given to _initPipe. The
  // inner create call gets it back, as the parameters have been dealt with here.
  const uint32_t passed = uint32_t(flags) & ~QXF_NO_CHECK;
  int32_t notify = 0;
  if (hNotify != 0) {
    // The reference only proves that the handle is valid and ends with this block; the pipe is
    // given the number, not a hold on the object.
    _HandleRef held = _referenceHandle(hNotify);
    if (held.get() == nullptr)
      return _reportError(qxErrorCode(QXERROR_INVALID_HANDLE, 5),
                          "Invalid handle for 5th parameter 'hNotify'", kSource, __LINE__);
    notify = hNotify;
  }
  const int32_t kind = _pipeKindOf(passed);
  const int64_t bytes = _pipeBlockSize(kind, itemSize, itemCount);
  int32_t handle = 0;
  int32_t code = 0;
  // A negative size means no block can be laid out for these values, so nothing is created.
  if (bytes < 0) {
    code = _reportError(qxErrorCode(QXERROR_BAD_PARAMETER, 3), "Could not create pipe memory.", kSource, __LINE__);
  } else {
    code = _atCreationLevel("QX_createPipe", [&]() -> int32_t {
      const int32_t made = QX_createSharedMemEx(&handle, name, int32_t(bytes), int32_t(passed | QXF_NO_CHECK));
      if (made != 0) {
        handle = 0;
        return _reportError(made, "Could not create pipe memory.", kSource, __LINE__);
      }
      if (handle == 0) return _reportError(qxErrorCode(QXERROR_BAD_PARAMETER, 1), "Could not get pipe memory.", kSource, __LINE__);
      _Held<KrnlSharedMem> memory = _sharedMemOf(handle);
      if (memory == nullptr || memory->getSysAddress() == 0)
        return _reportError(QXERROR_INVALID_HANDLE, "Could not get pipe memory.", kSource, __LINE__);
      void* block = reinterpret_cast<void*>(uintptr_t(memory->getSysAddress()));
      // Memory that holds a pipe already (a name another process made) stays as it is.
      const uint32_t mark = __atomic_load_n(&static_cast<PipeHeader*>(block)->flags, __ATOMIC_ACQUIRE);
      // When the mark is set, the item size, item count and notification handle of this call are
      // ignored and the existing header stays in force.
      if ((mark & kPipeInitialised) == 0) {
        // A block found under an existing name may be smaller than this pipe needs; _initPipe must
        // not lay out a pipe larger than its memory.
        if (memory->getSize() < uint64_t(bytes)) return _reportError(QXERROR_INTERNAL, "Could not get pipe memory.", kSource, __LINE__);
        _initPipe(block, kind, itemSize, itemCount, handle, notify, passed);
      }
      return 0;
    });
  }
  *phPipe = handle;
  if (code != 0 && !quiet) _reportError(code, "QX_createPipe returned an error", kSource, __LINE__);
  return code;
}

int QX_removePipe(int32_t hPipe) {
  // There is no flags parameter, so the quiet request travels as a bit of the handle and has to be
  // removed before any lookup.
  const bool quiet = (hPipe & QX_FLAG_QUIET) != 0;
  const int32_t handle = hPipe & ~QX_FLAG_QUIET;
  if (!quiet) {
    if (_tracingOn != 0) _logApi(kMsgIdApi, "QX_removePipe(hPipe=%04x)", unsigned(hPipe));
    if (handle == 0)
      return _reportError(qxErrorCode(QXERROR_BAD_PARAMETER, 1),
                          "Bad value for 1st parameter 'hPipe' (hPipe == QX_INVALID_HANDLE)", kSource, __LINE__);
  }
  // Only a test: the hold is a temporary that is gone before the block is freed below.
  if (_sharedMemOf(handle) == nullptr)
    return _reportError(qxErrorCode(QXERROR_INVALID_HANDLE, 1), "Invalid handle for 1st parameter 'hPipe'", kSource,
                        __LINE__);
  return _atCreationLevel("QX_removePipe", [&]() -> int32_t {
    return QX_freeSharedMemEx(handle, int32_t(QXF_NO_CHECK));
  });
}

int QX_getPipe(int32_t hPipe, void* pBuffer, int32_t length, int32_t* pLength, int32_t flags) {
  if (_tracing(flags))
    _logApi(kMsgIdApi, "QX_getPipe(hPipe=%08x, pBuffer=%p, length=%d, pLength=%p, flags=%08X)", unsigned(hPipe),
            pBuffer, int(length), static_cast<void*>(pLength), unsigned(flags));
  // These two refusals return their code without a report and leave *pLength unwritten.
  if (hPipe == 0) return qxErrorCode(QXERROR_BAD_PARAMETER, 1);
  if (length != 0 && pBuffer == nullptr) return qxErrorCode(QXERROR_BAD_PARAMETER, 2);
  // Cleared before the lookup, so a caller whose pipe cannot be reached reads 0 and not an old
  // count.
  if (pLength != nullptr) *pLength = 0;
  // The hold lasts until the function returns, which keeps the block in place while get copies out
  // of it.
  HeldPipe pipe = _pipeFor(hPipe);
  if (!pipe) return _noPipeMemory(__LINE__);
  return pipe->get(pBuffer, length, pLength, uint32_t(flags));
}

int QX_putPipe(int32_t hPipe, const void* pBuffer, int32_t length, int32_t* pLength, int32_t flags) {
  if (_tracing(flags))
    _logApi(kMsgIdApi, "QX_putPipe(hPipe=%08x, pBuffer=%p, length=%d, pLength=%p, flags=%08X)", unsigned(hPipe),
            pBuffer, int(length), static_cast<void*>(pLength), unsigned(flags));
  if (hPipe == 0) return qxErrorCode(QXERROR_BAD_PARAMETER, 1);
  // A null buffer is accepted with length 0; what such a call does is then up to the pipe's put.
  if (length != 0 && pBuffer == nullptr) return qxErrorCode(QXERROR_BAD_PARAMETER, 2);
  if (pLength != nullptr) *pLength = 0;
  HeldPipe pipe = _pipeFor(hPipe);
  if (!pipe) return _noPipeMemory(__LINE__);
  return pipe->put(pBuffer, length, pLength, uint32_t(flags));
}

int QX_flushPipe(int32_t hPipe, int32_t flags) {
  if (_tracing(flags)) _logApi(kMsgIdApi, "QX_flushPipe(hPipe=%08x, flags=%08X)", unsigned(hPipe), unsigned(flags));
  if (hPipe == 0) return qxErrorCode(QXERROR_BAD_PARAMETER, 1);
  // Goes through the same lookup as a transfer, so a terminated block or a changed shape is
  // refused before anything is flushed.
  HeldPipe pipe = _pipeFor(hPipe);
  if (!pipe) return _noPipeMemory(__LINE__);
  return pipe->flush();
}

}  // namespace QXC
