// The seven file functions: checks, the handle lookup, the switch to task
// level for a Windows thread (with the caller's pointers replaced by kernel
// blocks), and one call of the file object.
#include "krnl0lib/dataservices/fileapi.h"

#include "cpl/errorreport.h"
#include "hw/debuglog.h"
#include "hw/hwcomponent.h"
#include "hw/percpu.h"
#include "kernel/handle.h"
#include "kernel/qxflags.h"
#include "krnl0lib/dataservices/apiargumentbuffers.h"
#include "krnl0lib/dataservices/callercopy.h"
#include "krnl0lib/dataservices/filesvc.h"
#include "krnl0lib/dataservices/krnldiskfile.h"
#include "krnl0lib/dataservices/krnlfile.h"
#include "krnl0lib/dataservices/krnlpartition.h"
#include "nt/user_range.h"
#include "qxerror.h"

#include <cstring>

namespace QXC {

namespace {

constexpr const char* kSource = "src/krnl0lib/dataservices/fileapi";
// A path longer than this is refused.
constexpr int32_t kMaxPath = 4096;

// QXF_NO_CHECK makes a call quiet: no trace, no parameter reports, and the mode, flag and seek
// mode checks are left out.
bool _isQuiet(int32_t flags) { return (uint32_t(flags) & QXF_NO_CHECK) != 0; }
bool _tracing(bool quiet) { return _tracingOn != 0 && !quiet; }

// The code is built from the parameter's position, for example 4 for 'mode' in QX_openFile. A
// quiet call gets the bare code without a report.
int32_t _bad(bool quiet, int position, const char* text) {
  const int32_t code = qxErrorCode(QXERROR_BAD_PARAMETER, position);
  return quiet ? code : _reportError(code, "%s", kSource, __LINE__, text);
}

int32_t _badHandle(bool quiet) {
  return _bad(quiet, 1, "Bad value for 1st parameter 'hFile' (hFile == QX_INVALID_HANDLE)");
}

// Adds a report under the API function's name and hands the code on unchanged; what _reportError
// returns is not used here.
int32_t _result(const char* name, int32_t code, bool quiet) {
  if (code != 0 && !quiet) _reportError(code, "%s returned an error", kSource, __LINE__, name);
  return code;
}

// The file object behind hFile, held for the call; the lookup is made (and
// a failure reported) even in a quiet call.
_Held<KrnlFile> _fileOf(int32_t hFile, int32_t* code) {
  // *code is written only when the lookup fails, so callers start it at 0 and return it when the
  // result is null. The hold must last until the work at task level has ended, since that work
  // uses the bare object.
  _Held<KrnlFile> file = _referenceHandleAs<KrnlFile>(hFile);
  if (file == nullptr)
    *code = _reportError(qxErrorCode(QXERROR_INVALID_HANDLE, 1), "Invalid handle for 1st parameter 'hFile'", kSource,
                         __LINE__);
  return file;
}

// Runs work at task level: at once in a task, in the companion task of a
// Windows thread (which waits for it).
template <typename Work>
int32_t _atTaskLevel(const char* name, Work&& work) {
  // Task level runs work in place, Windows level hands it over, and any other level is refused
  // before work has run. Work may capture the caller's locals by reference because this function
  // does not return before work has finished.
  const uint8_t level = _executionLevel();
  if (level == kLevelTask) return work();
  if (level != kLevelWindows)
    return _reportError(QXERROR_WRONG_CONTEXT, "%s not executeable in this context", kSource, __LINE__, name);
  // Asked only on the way from a Windows thread: with a real-time error stored, that error becomes
  // the result and work does not run.
  if (int32_t code = HwComponent::_realTimeError) return _reportError(code, "Real-Time not available", kSource, __LINE__);
  auto body = [&]() -> int32_t { return work(); };
  _LambdaClosure<decltype(body), decltype(&decltype(body)::operator())> call(body);
  return _runAtTaskLevel(name, call);
}

bool _forWindowsThread() { return _executionLevel() == kLevelWindows; }

// A result cell of the caller, written through the caller copies.
template <typename T>
int32_t _putCell(T* cell, T value) {
  // A null cell counts as success, which makes pLength optional in reads and writes. Callers that
  // require a cell test for null themselves.
  if (cell == nullptr) return 0;
  return _copyToCaller(cell, &value, sizeof value);
}

// The caller's path: false when it cannot be read or is longer than the
// limit.
bool _copyPath(const char* caller, _string<char>* out) {
  char text[kMaxPath];
  // Reading one byte at a time stops exactly at the zero, so memory behind a short string is not
  // touched. The zero must be among the first 4096 bytes: a path of 4095 characters passes, one of
  // 4096 fills the buffer and is refused. *out is set only on success.
  for (int32_t i = 0; i < kMaxPath; ++i) {
    if (_copyFromCaller(&text[i], caller + i, 1) != 0) return false;
    if (text[i] == 0) {
      *out = _string<char>(text, i);
      return true;
    }
  }
  return false;
}

// The reply's handle as a file object of the caller: 0, or the code of the
// failed lookup (reported).
int32_t _checkAgentHandle(int32_t handle) {
  HandleSvc* table = _handleSvc();
  if (table == nullptr) return QXERROR_NOT_READY;
  int32_t code = 0;
  // The reference lasts only for this check; the caller goes on with the number alone.
  _HandleRef held = table->reference(handle, &code);
  // A failed lookup that left code at 0 must still fail here, otherwise the caller would take the
  // handle as good.
  if (held.get() == nullptr) return code != 0 ? code : QXERROR_INVALID_HANDLE;
  // The agent's reply is just a number and may name an object of another kind, so the type is
  // tested before the handle is given out.
  if (dynamic_cast<KrnlFile*>(held.get()) == nullptr)
    return _reportError(QXERROR_WRONG_TYPE, "Handle does not refer to a file object.", kSource, __LINE__);
  return 0;
}

// These checks also run for quiet calls, which skipped the flag checks of QX_openFile. The codes
// are returned without a report; QX_openFile reports them unless the call is quiet.
int32_t _openWinFile(int32_t* handle, const char* path, uint32_t mode, int64_t maxSize, uint32_t flags) {
  const uint32_t others = flags & ~QXF_FILE_EXCLUSIVE;
  // Creating a file needs a size unless QXF_ALTERNATIVE is set; the code names parameter 5,
  // maxSize.
  if ((mode & QX_FILE_CREATE) != 0 && maxSize == 0 && (flags & QXF_ALTERNATIVE) == 0)
    return qxErrorCode(QXERROR_BAD_PARAMETER, 5);
  if ((flags & QXF_ALTERNATIVE) != 0 && (flags & QXF_USER_EXEC) != 0) return qxErrorCode(QXERROR_BAD_PARAMETER, 6);
  // Without QXF_ALTERNATIVE the flags must be exactly QXF_KERNEL_EXEC, with or without
  // QXF_FILE_EXCLUSIVE. Flags of 0 pass the check in QX_openFile but are refused here with
  // position 6.
  if ((flags & QXF_ALTERNATIVE) == 0 && others != QXF_KERNEL_EXEC) return qxErrorCode(QXERROR_BAD_PARAMETER, 6);
  FileSvc* service = FileSvc::instance();
  if (service == nullptr) return QXERROR_NOT_READY;
  int32_t opened = 0;
  if (int32_t code = service->openFileRequest(&opened, path, mode, uint32_t(uint64_t(maxSize)), flags)) return code;
  // *handle is set only after this check, so a reply that names no file object does not reach the
  // caller.
  if (int32_t code = _checkAgentHandle(opened)) return code;
  *handle = opened;
  return 0;
}

int32_t _openDiskFile(int32_t* handle, KrnlPartition* partition, const char* path, uint32_t mode, int64_t maxSize,
                      uint32_t flags) {
  // The new disk file is built on this file system, so a partition without one is refused before a
  // handle is allocated.
  if (partition->fileSystem == nullptr)
    return _reportError(QXERROR_NO_FILESYSTEM, "Filesystem not present", kSource, __LINE__);
  _Held<KrnlDiskFile> made;
  // made holds the object only until this function returns; from then on the caller reaches it
  // through the handle, and QX_closeFile ends it.
  const int32_t code = _allocHandle(&made, _string<char>(), flags, path, partition->fileSystem, mode, maxSize);
  if (code != 0) return code;
  *handle = made->getHandle();
  return 0;
}

}  // namespace

// The order matters: copy the path, zero the caller's cell, check, look up the partition, open
// into a local at task level, and store the handle last. Each failure after the zeroing therefore
// leaves 0 in the cell.
int QX_openFile(int32_t* phFile, int32_t hPartition, const char* pathName, int32_t mode, int64_t maxSize,
                int32_t flags) {
  const bool quiet = _isQuiet(flags);
  _string<char> path;
  // The copy comes before the checks because the trace prints it. Checks and open both use this
  // copy, so a later change to the caller's string has no effect on them.
  const bool pathRead = pathName != nullptr && _copyPath(pathName, &path);
  if (_tracing(quiet))
    _logApi(kMsgIdApi, "QX_openFile(phFile=%p, hPartition=%04x, pathName=\"%s\", mode=%d, maxSize=%ld, flags=%08X)",
            static_cast<void*>(phFile), unsigned(hPartition), pathRead ? path.c_str() : "", int(mode), long(maxSize),
            unsigned(flags));
  const uint32_t m = uint32_t(mode);
  const uint32_t others = uint32_t(flags) & ~QXF_FILE_EXCLUSIVE & ~QXF_NO_CHECK;
  // Quiet calls skip the reports, not the checks the work depends on.
  if (phFile == nullptr) return _bad(quiet, 1, "Bad value for 1st parameter 'phFile' (phFile == null)");
  // Written in every case: 0 until a file is open.
  if (_putCell(phFile, int32_t(0)) != 0) return _result("QX_openFile", QXERROR_INVALID_ADDRESS, quiet);
  // pathRead is false for a null, unreadable or overlong path alike, so all three give the code
  // for parameter 3, as an empty path does.
  if (!pathRead || path.isEmpty())
    return _bad(quiet, 3, "Bad value for 3rd parameter 'pathName' (pathName == null || *pathName == '");
  if (!quiet) {
    // Append and truncate each need write access. CREATE | READ | APPEND is 0x15, and 0x15 & 0x24
    // leaves 0x04, APPEND alone, so it is refused; CREATE | WRITE | APPEND is 0x25, leaves 0x24
    // and passes.
    if ((m & (QX_FILE_CREATE | QX_FILE_OPEN)) == 0 || (m & (QX_FILE_READ | QX_FILE_WRITE)) == 0 ||
        (m & (QX_FILE_WRITE | QX_FILE_APPEND)) == QX_FILE_APPEND ||
        (m & (QX_FILE_WRITE | QX_FILE_TRUNCATE)) == QX_FILE_TRUNCATE) {
      return _bad(quiet, 4,
                  "Bad value for 4th parameter 'mode' ((mode & (QX_FILE_CREATE | QX_FILE_OPEN)) == 0 || (mode & "
                  "(QX_FILE_READ | QX_FILE_WRITE)) == 0 || (mode & (QX_FILE_WRITE | QX_FILE_APPEND)) == "
                  "QX_FILE_APPEND || (mode & (QX_FILE_WRITE | QX_FILE_TRUNCATE)) == QX_FILE_TRUNCATE)");
    }
    // Besides QXF_FILE_EXCLUSIVE at most one of the three flags may be set; two together equal
    // none of the compared values.
    if (others != 0 && others != QXF_USER_EXEC && others != QXF_KERNEL_EXEC && others != QXF_ALTERNATIVE) {
      return _bad(quiet, 6,
                  "Bad value for 6th parameter 'flags' ((flags & ~QXF_FILE_EXCLUSIVE) && (flags & "
                  "~QXF_FILE_EXCLUSIVE) != QXF_USER_EXEC && (flags & ~QXF_FILE_EXCLUSIVE) != QXF_KERNEL_EXEC && "
                  "(flags & ~QXF_FILE_EXCLUSIVE) != QXF_ALTERNATIVE)");
    }
  }
  _Held<KrnlPartition> partition;
  // The hold decides the route below: empty means a Windows file. A nonzero hPartition that names
  // no partition fails here and does not fall back to the agent. The failure is reported even in a
  // quiet call.
  if (hPartition != 0) {
    partition = _referenceHandleAs<KrnlPartition>(hPartition);
    if (partition == nullptr) {
      return _reportError(qxErrorCode(QXERROR_INVALID_HANDLE, 2), "Invalid handle for 2nd parameter 'hPartition'",
                          kSource, __LINE__);
    }
  }
  // QXF_NO_CHECK concerns only this layer and is taken out before the flags go further. The
  // agent's route gets all the remaining flags.
  const uint32_t passed = uint32_t(flags) & ~QXF_NO_CHECK;
  // Only the open's own flags reach a disk file's creation flags.
  const uint32_t objectFlags = passed & (QXF_FILE_EXCLUSIVE | QXF_USER_EXEC | QXF_KERNEL_EXEC | QXF_ALTERNATIVE);
  // The work may run in the companion task, so it writes to this local and not to the caller's
  // cell; the cell is filled after the switch back.
  int32_t opened = 0;
  int32_t* cell = &opened;
  const int32_t code = _atTaskLevel("QX_openFile", [&]() -> int32_t {
    *cell = 0;
    // partition is still held by the frame outside, so it stays referenced while the file is being
    // opened.
    if (partition != nullptr) return _openDiskFile(cell, partition, path.c_str(), m, maxSize, objectFlags);
    return _openWinFile(cell, path.c_str(), m, maxSize, passed);
  });
  // Written in every case: 0 when no file was opened.
  if (_putCell(phFile, code == 0 ? opened : 0) != 0) return _result("QX_openFile", QXERROR_INVALID_ADDRESS, quiet);
  return _result("QX_openFile", code, quiet);
}

int QX_closeFile(int32_t hFile, int32_t flags) {
  const bool quiet = _isQuiet(flags);
  if (_tracing(quiet)) _logApi(kMsgIdApi, "QX_closeFile(hFile=%04x, flags=%08X)", unsigned(hFile), unsigned(flags));
  if (hFile == 0) return _badHandle(quiet);
  int32_t code = 0;
  _Held<KrnlFile> file = _fileOf(hFile, &code);
  if (file == nullptr) return code;
  // Only the cut flag is taken from flags here; the other bits do not reach the file.
  const bool cut = (uint32_t(flags) & QXF_FILE_CUT) != 0;
  code = _atTaskLevel("QX_closeFile", [&]() -> int32_t {
    // Of two closes that found the same file only the first closes it; the
    // close's own failures are reported by the file and are not the result.
    if (__atomic_exchange_n(&file->closeTaken, uint8_t(1), __ATOMIC_SEQ_CST) != 0) return 0;
    // close must come before terminate, which ends the object itself. The hold in file keeps the
    // object usable until both have run.
    file->close(cut);
    file->terminate();
    return 0;
  });
  // As the work returns 0 on both its paths, a nonzero code here means that the switch to task
  // level failed. If it was refused before the work ran, closeTaken is still 0 and a later close
  // can do the job.
  return _result("QX_closeFile", code, quiet);
}

namespace {

// Read and write share their frame: for a Windows thread the data and the
// count pass through kernel blocks.
template <bool kToCaller, typename Buffer, typename Work>
int32_t _transfer(const char* name, int32_t hFile, Buffer* pBuffer, int32_t length, int32_t* pLength, int32_t flags,
                  Work&& work) {
  // These checks run for quiet calls too, because the copies and the casts to unsigned below rely
  // on a buffer that is not null and a length above 0.
  const bool quiet = _isQuiet(flags);
  if (hFile == 0) return _badHandle(quiet);
  if (pBuffer == nullptr) return _bad(quiet, 2, "Bad value for 2nd parameter 'pBuffer' (pBuffer == null)");
  if (length <= 0) return _bad(quiet, 3, "Bad value for 3rd parameter 'length' (length <= 0)");
  int32_t code = 0;
  _Held<KrnlFile> file = _fileOf(hFile, &code);
  if (file == nullptr) return code;
  const uint32_t passed = uint32_t(flags) & ~QXF_NO_CHECK;
  // Starts at 0 so that the caller's count is 0 when the work never ran.
  uint32_t done = 0;
  // The task reaches the driver's own memory as it is; only an
  // application's memory needs a kernel copy around the work.
  if (!_forWindowsThread() || nt::isKernelOwned(pBuffer, size_t(length))) {
    // Direct route: the work gets the caller's own pointer, and no block is allocated.
    code = _atTaskLevel(name, [&]() -> int32_t { return work(file.get(), pBuffer, passed, &done); });
    // The count is stored even after an error, so a partly done transfer still shows how far it
    // came. A failed store becomes the result only if there was no earlier error.
    if (_putCell(pLength, int32_t(done)) != 0 && code == 0) code = QXERROR_INVALID_ADDRESS;
    return _result(name, code, quiet);
  }
  // The buffer objects below swap this pointer for their kernel block, so the work must use kernel
  // and not pBuffer.
  Buffer* kernel = pBuffer;
  if constexpr (kToCaller) {
    // Read: the block has to exist before the switch, and data must outlive the work that fills
    // it.
    _ApiOutBuffer data(kernel, length);
    if (data.unavailable()) return _result(name, QXERROR_NO_MEMORY, quiet);
    code = _atTaskLevel(name, [&]() -> int32_t { return work(file.get(), kernel, passed, &done); });
    // Runs back on the caller's thread, after the work and whatever its code was. An error of the
    // read itself takes precedence over a failed copy.
    if (!data.copyBack() && code == 0) code = QXERROR_INVALID_ADDRESS;
  } else {
    // Write: the caller's bytes are taken over before the switch, so the work reads only the
    // kernel block and nothing is copied back.
    _ApiInBuffer data(kernel, length);
    // faulted() is asked first to tell unreadable caller memory from a block that could not be
    // allocated, which shows as a null pointer.
    if (data.faulted()) return _result(name, QXERROR_INVALID_ADDRESS, quiet);
    if (kernel == nullptr) return _result(name, QXERROR_NO_MEMORY, quiet);
    code = _atTaskLevel(name, [&]() -> int32_t { return work(file.get(), kernel, passed, &done); });
  }
  if (_putCell(pLength, int32_t(done)) != 0 && code == 0) code = QXERROR_INVALID_ADDRESS;
  return _result(name, code, quiet);
}

}  // namespace

int QX_readFile(int32_t hFile, void* pBuffer, int32_t length, int32_t* pLength, int32_t flags) {
  if (_tracing(_isQuiet(flags)))
    _logApi(kMsgIdApi, "QX_readFile(hFile=%04x, pBuffer=%p, length=%d, pLength=%p, flags=%08X)", unsigned(hFile),
            pBuffer, int(length), static_cast<void*>(pLength), unsigned(flags));
  // The true selects the copy back to the caller. The cast of length inside the work is exact,
  // because _transfer calls it only for lengths above 0.
  return _transfer<true>("QX_readFile", hFile, pBuffer, length, pLength, flags,
                   [length](KrnlFile* file, void* buffer, uint32_t passed, uint32_t* done) {
                     return file->read(buffer, uint32_t(length), done, passed);
                   });
}

int QX_writeFile(int32_t hFile, const void* pBuffer, int32_t length, int32_t* pLength, int32_t flags) {
  if (_tracing(_isQuiet(flags)))
    _logApi(kMsgIdApi, "QX_writeFile(hFile=%04x, pBuffer=%p, length=%d, pLength=%p, flags=%08X)", unsigned(hFile),
            pBuffer, int(length), static_cast<void*>(pLength), unsigned(flags));
  // With false the data goes only inwards; the buffer stays const all the way to the file's write.
  return _transfer<false>("QX_writeFile", hFile, pBuffer, length, pLength, flags,
                   [length](KrnlFile* file, const void* buffer, uint32_t passed, uint32_t* done) {
                     return file->write(buffer, uint32_t(length), done, passed);
                   });
}

int QX_setFileOffset(int32_t hFile, int64_t offset, int32_t seekMode, int32_t flags) {
  const bool quiet = _isQuiet(flags);
  if (_tracing(quiet))
    _logApi(kMsgIdApi, "QX_setFileOffset(hFile=%04x, offset=%ld, seekMode=%d, flags=%08X)", unsigned(hFile),
            long(offset), int(seekMode), unsigned(flags));
  if (hFile == 0) return _badHandle(quiet);
  // A quiet call hands an unknown seek mode on to the file's seek.
  if (!quiet && seekMode != QX_FILE_BEGIN && seekMode != QX_FILE_CURRENT && seekMode != QX_FILE_END)
    return _bad(quiet, 3,
                "Bad value for 3rd parameter 'seekMode' (seekMode != QX_FILE_BEGIN && seekMode != QX_FILE_CURRENT "
                "&& seekMode != QX_FILE_END)");
  int32_t code = 0;
  _Held<KrnlFile> file = _fileOf(hFile, &code);
  if (file == nullptr) return code;
  const uint32_t passed = uint32_t(flags) & ~QXF_NO_CHECK;
  code = _atTaskLevel("QX_setFileOffset", [&]() -> int32_t {
    // seek answers with a position, or a negative value on failure. Each negative value becomes
    // QXERROR_FILE, and the new position is dropped; QX_getFileOffset can ask for it.
    return file->seek(offset, seekMode, passed) < 0 ? QXERROR_FILE : 0;
  });
  return _result("QX_setFileOffset", code, quiet);
}

namespace {

// QX_getFileOffset and QX_getFileSize: one 64-bit answer of the file,
// written to the caller's cell (-1 on failure); the result is 0.
template <typename Ask>
int32_t _answer(const char* name, int32_t hFile, int64_t* pValue, const char* nullText, int32_t flags, Ask&& ask) {
  const bool quiet = _isQuiet(flags);
  if (hFile == 0) return _badHandle(quiet);
  if (pValue == nullptr) return _bad(quiet, 2, nullText);
  int32_t code = 0;
  _Held<KrnlFile> file = _fileOf(hFile, &code);
  // A handle that is not found returns here with the caller's cell untouched; the -1 is stored
  // only for failures further down.
  if (file == nullptr) return code;
  const uint32_t passed = uint32_t(flags) & ~QXF_NO_CHECK;
  // A local takes the answer because the work may run in the companion task; the cell is written
  // after the switch back.
  int64_t value = -1;
  code = _atTaskLevel(name, [&]() -> int32_t {
    // A negative answer of the file is not turned into an error: it goes to the cell as it is and
    // the function still returns 0, so callers have to look at the value too.
    value = ask(file.get(), passed);
    return 0;
  });
  if (code == 0 && _putCell(pValue, value) != 0) code = QXERROR_INVALID_ADDRESS;
  // The outcome of this second store is ignored, since an error is already on its way back; after
  // a failed first store it may well fail again.
  if (code != 0) _putCell(pValue, int64_t(-1));
  return _result(name, code, quiet);
}

}  // namespace

int QX_getFileOffset(int32_t hFile, int64_t* pOffset, int32_t flags) {
  if (_tracing(_isQuiet(flags)))
    _logApi(kMsgIdApi, "QX_getFileOffset(hFile=%04x, pOffset=%p, flags=%08X)", unsigned(hFile),
            static_cast<void*>(pOffset), unsigned(flags));
  // A seek by 0 from the current position moves nothing and returns where the file stands, so no
  // separate query is needed.
  return _answer("QX_getFileOffset", hFile, pOffset, "Bad value for 2nd parameter 'pOffset' (pOffset == null)", flags,
                 [](KrnlFile* file, uint32_t passed) { return file->seek(0, QX_FILE_CURRENT, passed); });
}

int QX_getFileSize(int32_t hFile, int64_t* pSize, int32_t flags) {
  if (_tracing(_isQuiet(flags)))
    _logApi(kMsgIdApi, "QX_getFileSize(hFile=%04x, pSize=%p, flags=%08X)", unsigned(hFile), static_cast<void*>(pSize),
            unsigned(flags));
  // Unlike the offset this does not go through seek, so the size is not worked out by moving the
  // position from here.
  return _answer("QX_getFileSize", hFile, pSize, "Bad value for 2nd parameter 'pSize' (pSize == null)", flags,
                 [](KrnlFile* file, uint32_t passed) { return file->getSize(passed); });
}

}  // namespace QXC
