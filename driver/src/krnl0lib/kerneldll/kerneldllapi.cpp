/*
 * Implements the calls that load kernel DLLs, run or look up their functions, create callbacks on
 * them and free them. A typical call copies the caller's texts in, traces itself, checks its
 * parameters unless QXF_NO_CHECK is set, and turns the handle into a held KrnlRuvFile. Both
 * loaders end in _loadFromDriverBuffer, which enters the file in its process's loadedFiles table;
 * QX_testKernelExec searches that table and QX_freeKernel takes the entry out again. Results reach
 * the caller's memory through checked copies, and a failed copy becomes QXERROR_INVALID_ADDRESS.
 */
#include "krnl0lib/kerneldll/kerneldllapi.h"

#include "cpl/errorreport.h"
#include "hw/hardware.h"
#include "hw/percpu.h"
#include "kernel/handle.h"
#include "kernel/qxflags.h"
#include "kksyslib/usertext.h"
#include "kscopeguard.h"
#include "krnl0lib/dataservices/fileapi.h"
#include "krnl0lib/dataservices/sharedmemsvc.h"
#include "krnl0lib/frame/debuglog.h"
#include "krnl0lib/frame/process.h"
#include "krnl0lib/kerneldll/krnlruvfile.h"
#include "krnl0lib/kerneldll/ruvplussvc.h"
#include "krnl0lib/kerneldll/pecall.h"
#include "krnl0lib/realtime/callbacksvc.h"
#include "krnl_shared/pefile.h"
#include "nt/mm.h"
#include "qxapitable.h"

#include <cstring>

namespace QXC {

namespace {

constexpr const char* kSource = "src/krnl0lib/kerneldll/kerneldllapi";
// Room for 255 bytes of text and the terminator.
constexpr int32_t kTextBytes = 256;
// The flags a kernel-DLL callback always gets.
constexpr uint32_t kKernelCallBackMark = 0x00100000;
constexpr uint32_t kKernelCallBack64On32 = 0x00000800;

// QXF_NO_CHECK makes a call quiet: the parameter checks, the trace and the closing report of
// _failed are skipped. Errors found further in may still be reported, so quiet does not mean
// silent.
bool _isQuiet(int32_t flags) { return (uint32_t(flags) & QXF_NO_CHECK) != 0; }
// The quiet bit concerns only the API layer here and is taken out before the flags go on to the
// file object.
uint32_t _withoutQuiet(int32_t flags) { return uint32_t(flags) & ~QXF_NO_CHECK; }
bool _traced(bool quiet) { return _tracingOn != 0 && !quiet; }

// The position becomes part of the code, so the caller can tell which parameter was refused:
// position 2 gives qxErrorCode(QXERROR_BAD_PARAMETER, 2).
int32_t _bad(int position, const char* text, int line) {
  return _reportError(qxErrorCode(QXERROR_BAD_PARAMETER, position), "%s", kSource, line, text);
}

// Closes a call: the result passes through unchanged, and a nonzero one is reported under the
// function's name unless the call is quiet.
int32_t _failed(const char* function, int32_t result, bool quiet, int line) {
  if (result != 0 && !quiet) _reportError(result, "%s returned an error", kSource, line, function);
  return result;
}

// Writes one value to an address the application gave. False means the copy did not succeed; the
// address must never be written through directly, since it may be null or unmapped.
template <typename T>
bool _store(T* user, const T& value) {
  return nt::copyToUser(user, &value, sizeof value) == 0;
}

// A caller's text copied in: up to 255 bytes for the trace, the whole of it
// (bounded like every name of an image) for the work. An unreadable text
// reads as empty.
struct _Text {
  // The text is copied once, so the checks, the trace and the work all see the same bytes even if
  // the application changes its memory meanwhile. The trace is ended first because both early
  // returns leave it as it is, and it must be printable then too.
  explicit _Text(const char* user) {
    trace[0] = 0;
    if (user == nullptr) return;
    present = _copyUserText(user, &full);
    if (!present) return;
    // A text of 300 bytes is cut to 255 for the trace, which puts the terminator at trace[255],
    // the last element; full keeps all 300.
    const int32_t length = full.length() < kTextBytes - 1 ? full.length() : kTextBytes - 1;
    std::memcpy(trace, full.c_str(), size_t(length));
    trace[length] = 0;
  }
  bool empty() const { return !present || full.isEmpty(); }
  char trace[kTextBytes];
  _string<char> full;
  bool present = false;
};

int32_t _badKernel(int line) {
  return _bad(1, "Bad value for 1st parameter 'hKernel' (hKernel == QX_INVALID_HANDLE)", line);
}

// The checks the calls that name a function of a DLL start with; 0 when both pass.
int32_t _checkKernelAndName(int32_t hKernel, const _Text& function, int line) {
  // The handle is tested first, so a call that lacks both handle and name reports parameter 1.
  if (hKernel == 0) return _badKernel(line);
  if (function.empty()) return _bad(2, "Bad value for 2nd parameter 'name' (name == null || *name == '", line);
  return 0;
}

const char* _position(int position) {
  // The position is used as an index without a check, so it must lie between 0 and 7.
  static const char* const kNames[] = {"0th", "1st", "2nd", "3rd", "4th", "5th", "6th", "7th"};
  return kNames[position];
}

// The caller's kernel-DLL object of the handle, held for the call; null
// after the report (made in quiet calls too).
_Held<KrnlRuvFile> _lookupFile(int32_t handle, int position, int32_t* result) {
  // The reference is taken before the type is looked at, so the object cannot go away in between.
  // On success the hold moves into the returned value and result is left alone; on failure result
  // gets the code and the local reference is dropped on return. Callers therefore test the
  // returned file, not result.
  _HandleRef held = _referenceHandle(handle);
  KrnlObject* object = held.get();
  if (object != nullptr && object->getType() == kTypeExeFile) {
    auto* file = dynamic_cast<KrnlRuvFile*>(object);
    if (file != nullptr) return _Held<KrnlRuvFile>(static_cast<_HandleRef&&>(held), file);
  }
  *result = _reportError(qxErrorCode(QXERROR_INVALID_HANDLE, position), "Invalid handle for %s parameter 'hKernel'",
                         kSource, __LINE__, _position(position));
  return {};
}

bool _is32BitPe(const uint8_t* bytes, uint64_t length) {
  // False means only that the bytes are not recognisably a 32-bit image. A short or malformed file
  // also gives false and goes on to _loadImage, which has to judge it. The length test comes first
  // because the reads after it need a whole DOS header.
  if (length < PE_DOS_HEADER_SIZE || _peRead<uint16_t>(bytes) != PE_MZ_SIGNATURE) return false;
  const int32_t nt = _peRead<int32_t>(bytes + PE_NT_HEADERS_OFFSET_FIELD);
  // The offset comes from the file, so a negative one is refused before the cast would turn it
  // into a huge number. The sum covers the two bytes of the machine field, the furthest that is
  // read below.
  if (nt < 0 || uint64_t(nt) + PeNt::FILE_HEADER + 2 > length) return false;
  return _peRead<uint32_t>(bytes + nt) == PE_NT_SIGNATURE &&
         _peRead<uint16_t>(bytes + nt + PeNt::FILE_HEADER) == PE_MACHINE_I386;
}

Process* _callingProcess() {
  Process* process = Process::current();
  return process;
}

// Loads the file bytes that already lie in driver memory.
int32_t _loadFromDriverBuffer(int32_t* handleOut, const _string<char>& dllName, const uint8_t* bytes,
                              uint64_t length, uint32_t flags) {
  *handleOut = 0;
  // Tested before a handle is allocated, so a refused image leaves nothing to undo.
  if (_is32BitPe(bytes, length))
    return _reportError(QXERROR_KERNEL_32BIT, "Cannot load kernel on this system", kSource, __LINE__);
  // Held: a second load of the path finds the first one's file, held as well.
  _Held<KrnlRuvFile> file;
  int32_t result = _allocHandle(&file, _normalisedPath(dllName.c_str()), flags);
  if (result == QXERROR_ALREADY_IN_USE && file != nullptr) {
    // The repeated load counts as one more use, which one QX_freeKernel takes away again without
    // touching the image.
    __atomic_add_fetch(&file->useCount, 1, __ATOMIC_SEQ_CST);
    _logApi(0x900, "File '%s' already loaded, use count increased", file->fileName().c_str());
    *handleOut = file->handle;
    // The handle is valid although the code is not 0. QX_loadKernelFromBuffer passes both on to
    // its caller, while _loadKernelFile gives the use back and returns handle 0.
    return QXERROR_KERNEL_ALREADY_LOADED;
  }
  if (result != 0) return result;
  result = file->_loadImage(bytes, length);
  if (result != 0) {
    // The object already has a handle at this point, so a failed load must terminate it; handleOut
    // is still 0.
    file->terminate();
    return _reportError(result, "Failed to load file", kSource, __LINE__);
  }
  if (Process* process = file->getOwner()) {
    auto& table = process->modules.loadedFiles;
    const _string<char> key = file->fileName();
    auto entry = table.find(key);
    // An entry left under the same name is replaced, so the table leads to the file loaded last.
    // QX_freeKernel allows for this by comparing the pointer before it erases.
    if (entry != table.end()) table.erase(entry);
    table.insert(key, file.get());
  }
  // Done last, when the image is loaded, because the service's list is what other parts of the
  // driver walk to find modules.
  if (RuvPlusSvc* service = RuvPlusSvc::instance()) service->_enterLoadedModule(file.get());
  *handleOut = file->handle;
  return 0;
}

}  // namespace

// ---- loading and freeing ----------------------------------------------------------

int QX_loadKernelFromBuffer(int32_t* phKernel, const char* dllName, const void* pBuffer, int32_t length,
                            const char* initProcName, void* pArgs, int32_t flags) {
  const bool quiet = _isQuiet(flags);
  const _Text name(dllName);
  const _Text init(initProcName);
  // The trace comes before the checks so that refused calls show up in it as well. It prints the
  // driver's copies of the texts, never the caller's pointers as strings.
  if (_traced(quiet))
    _logApi(kMsgIdApi,
            "QX_loadKernelFromBuffer(phKernel=%p, dllName=\"%s\", pBuffer=%p, length=%d, initProcName=\"%s\", "
            "pArgs=%p, flags=%08X)",
            static_cast<void*>(phKernel), name.trace, pBuffer, length, init.trace, pArgs, unsigned(flags));
  // These checks return at once and leave the caller's handle variable untouched, whereas the
  // failures further down store 0 in it.
  if (!quiet) {
    if (phKernel == nullptr) return _bad(1, "Bad value for 1st parameter 'phKernel' (phKernel == null)", __LINE__);
    if (name.empty())
      return _bad(2, "Bad value for 2nd parameter 'dllName' (dllName == null || *dllName == '", __LINE__);
    if (pBuffer == nullptr) return _bad(3, "Bad value for 3rd parameter 'pBuffer' (pBuffer == null)", __LINE__);
    if (init.empty())
      return _bad(5, "Bad value for 5th parameter 'initProcName' (initProcName == null || *initProcName == '",
                  __LINE__);
    if (pArgs == nullptr) return _bad(6, "Bad value for 6th parameter 'pArgs' (pArgs == null)", __LINE__);
  }
  int32_t handle = 0;
  int32_t result = 0;
  // Quiet calls skipped the checks above, so what the loader cannot do without is tested again. A
  // quiet call with a good name and a null buffer gets the code for parameter 3.
  if (name.empty() || pBuffer == nullptr) {
    result = qxErrorCode(QXERROR_BAD_PARAMETER, name.empty() ? 2 : 3);
  } else if (length <= 0 || length > kMaxKernelFileBytes) {
    // The loader reads only what the caller said it gave.
    result = _reportError(qxErrorCode(QXERROR_BAD_PARAMETER, 4), "Bad value for 4th parameter 'length'", kSource,
                          __LINE__);
  } else {
    // The image is read from the driver's own copy: the caller's memory may
    // change or vanish while the loader looks at it.
    auto* copy = static_cast<uint8_t*>(_allocBlock(size_t(length)));
    if (copy == nullptr) {
      result = _reportError(QXERROR_NO_MEMORY, "Failed to load file", kSource, __LINE__);
    } else {
      // The guard frees the copy on every way out of this block, after _loadFromDriverBuffer has
      // returned.
      ScopeGuard freeCopy([copy] { _freeBlock(copy); });
      if (nt::copyFromUser(copy, pBuffer, size_t(length)) != 0) {
        result = _reportError(qxErrorCode(QXERROR_INVALID_ADDRESS, 3), "Failed to load file", kSource, __LINE__);
      } else {
        result = _loadFromDriverBuffer(&handle, name.full, copy, uint64_t(length), _withoutQuiet(flags));
      }
    }
  }
  // The handle is stored after failures too, as 0 when nothing was loaded. A failed store replaces
  // only a success, so an earlier error code is not lost.
  if (phKernel != nullptr && !_store(phKernel, handle) && result == 0) result = QXERROR_INVALID_ADDRESS;
  return _failed("QX_loadKernelFromBuffer", result, quiet, __LINE__);
}

namespace {

// The end-of-file family of results.
bool _isEndOfFile(int32_t code) { return qxErrorIs(code, QXERROR_FILE); }

// The whole file hFile in a new driver block (*bytes, *length); 0 or the
// reported code.
int32_t _readWholeFile(int32_t hFile, uint8_t** bytes, uint64_t* length) {
  *bytes = nullptr;
  *length = 0;
  // Starts at -1 so that a size call that succeeds without setting a usable size is caught by the
  // test below instead of passing for an empty file.
  int64_t size = -1;
  int32_t code = QX_getFileSize(hFile, &size, int32_t(QXF_NO_CHECK));
  if (code == 0 && size < 0) code = QXERROR_FILE;
  if (code != 0) return _reportError(code, "Failed to get file size", kSource, __LINE__);
  // The size comes from the file's side: no more is taken than the loader
  // places.
  if (size == 0 || size > kMaxKernelFileBytes)
    return _reportError(QXERROR_OUT_OF_RANGE, "Failed to read file", kSource, __LINE__);
  auto* buffer = static_cast<uint8_t*>(_allocBlock(size_t(size)));
  if (buffer == nullptr) return _reportError(QXERROR_NO_MEMORY, "Failed to read file", kSource, __LINE__);
  int64_t done = 0;
  // Reads may come in pieces: for a size of 10, reads of 6 and 4 bring done to 10 and end the
  // loop. If the second read brings nothing, the loop stops with done at 6.
  while (done < size) {
    int32_t got = 0;
    code = QX_readFile(hFile, buffer + done, int32_t(size - done), &got, int32_t(QXF_NO_CHECK));
    // End of file is not a failure here: the bytes read so far are kept and length tells how many
    // there are. Other errors free the buffer before returning.
    if (_isEndOfFile(code)) break;
    if (code != 0) {
      _freeBlock(buffer);
      return _reportError(code, "Failed to read file", kSource, __LINE__);
    }
    // A read that brings nothing ends it: the file is shorter than it said.
    if (got <= 0) break;
    done += got;
  }
  *bytes = buffer;
  *length = uint64_t(done);
  // The block now belongs to the caller, who must release it with _freeBlock. After an error there
  // is nothing to free, as bytes is still null.
  return 0;
}

}  // namespace

int32_t _loadKernelFile(int32_t* phKernel, int32_t hPartition, const char* dllName, const char* initProcName,
                        void* pArgs, int32_t flags) {
  // Shared body of the file loaders; hPartition is passed on to QX_openFile, and QX_loadKernel
  // gives 0 for it. The trace names QX_loadKernel whoever called.
  const bool quiet = _isQuiet(flags);
  const _Text name(dllName);
  const _Text init(initProcName);
  if (_traced(quiet))
    _logApi(kMsgIdApi, "QX_loadKernel(phKernel=%p, dllName=\"%s\", initProcName=\"%s\", pArgs=%p, flags=%08X)",
            static_cast<void*>(phKernel), name.trace, init.trace, pArgs, unsigned(flags));
  if (!quiet) {
    if (phKernel == nullptr) return _bad(1, "Bad value for 1st parameter 'phKernel' (phKernel == null)", __LINE__);
    if (name.empty())
      return _bad(2, "Bad value for 2nd parameter 'dllName' (dllName == null || *dllName == '", __LINE__);
  }
  int32_t handle = 0;
  int32_t result = 0;
  // A quiet call gets here with its name unchecked, so an empty one is refused before any file is
  // opened.
  if (name.empty()) {
    result = qxErrorCode(QXERROR_BAD_PARAMETER, 2);
  } else {
    const _string<char> path = _normalisedPath(name.full.c_str());
    int32_t hFile = 0;
    result = QX_openFile(&hFile, hPartition, path.c_str(), int32_t(QX_FILE_OPEN | QX_FILE_READ), 0,
                         int32_t(QXF_ALTERNATIVE | QXF_NO_CHECK));
    if (result != 0) {
      _reportError(result, "Failed to load file", kSource, __LINE__);
    } else {
      uint8_t* bytes = nullptr;
      uint64_t length = 0;
      result = _readWholeFile(hFile, &bytes, &length);
      // Closed before the result is looked at, so the file handle is released whether or not the
      // read worked. The loader needs only the bytes in driver memory.
      QX_closeFile(hFile, int32_t(QXF_NO_CHECK));
      if (result == 0) {
        ScopeGuard freeBytes([bytes] { _freeBlock(bytes); });
        result = _loadFromDriverBuffer(&handle, path, bytes, length, _withoutQuiet(flags));
        if (result == QXERROR_KERNEL_ALREADY_LOADED) {
          // No handle goes back for it: the use it took is given back too,
          // or the file could never be freed.
          _Held<KrnlRuvFile> loaded = _referenceHandleAs<KrnlRuvFile>(handle);
          if (loaded != nullptr) __atomic_sub_fetch(&loaded->useCount, 1, __ATOMIC_SEQ_CST);
        }
        // This includes QXERROR_KERNEL_ALREADY_LOADED: the caller gets handle 0 with that code and
        // has nothing to free.
        if (result != 0) {
          handle = 0;
          _reportError(result, "Failed to load Kernel from buffer", kSource, __LINE__);
        }
      }
    }
  }
  if (phKernel != nullptr && !_store(phKernel, handle) && result == 0) result = QXERROR_INVALID_ADDRESS;
  return _failed("QX_loadKernel", result, quiet, __LINE__);
}

int QX_loadKernel(int32_t* phKernel, const char* dllName, const char* initProcName, void* pArgs, int32_t flags) {
  return _loadKernelFile(phKernel, 0, dllName, initProcName, pArgs, flags);
}

int QX_freeKernel(int32_t hKernel) {
  // There is no flags parameter, so the quiet bit travels inside the handle. It has to be read
  // first and then removed, or the lookup would search for a handle that does not exist.
  const bool quiet = _isQuiet(hKernel);
  hKernel = int32_t(_withoutQuiet(hKernel));
  if (!quiet) {
    if (_tracingOn != 0) _logApi(kMsgIdApi, "QX_freeKernel(hKernel=%04x)", hKernel);
    if (hKernel == 0) return _badKernel(__LINE__);
  }
  int32_t result = 0;
  _Held<KrnlRuvFile> file = _lookupFile(hKernel, 1, &result);
  if (file == nullptr) return result;
  // Another load of the same file still holds it.
  int32_t count = __atomic_load_n(&file->useCount, __ATOMIC_SEQ_CST);
  // A failed exchange puts the current value into count, so the loop tests it afresh and two frees
  // at once cannot take the same use. With a count of 1, the first free lowers it to 0 and
  // returns; the next one skips the loop and ends the file.
  while (count > 0) {
    if (__atomic_compare_exchange_n(&file->useCount, &count, count - 1, false, __ATOMIC_SEQ_CST, __ATOMIC_SEQ_CST))
      return 0;
  }
  // Only the first free of a file gets past here: a second one finds it terminated.
  uint8_t expected = 0;
  if (!__atomic_compare_exchange_n(&file->terminated, &expected, uint8_t(1), false, __ATOMIC_SEQ_CST,
                                   __ATOMIC_SEQ_CST))
    return _reportError(qxErrorCode(QXERROR_INVALID_HANDLE, 1), "Invalid handle for 1st parameter 'hKernel'",
                        kSource, __LINE__);
  if (Process* process = file->getOwner()) {
    auto& table = process->modules.loadedFiles;
    auto entry = table.find(file->fileName());
    // Another file may have taken over this name in the table, so the entry goes only if it still
    // points to this one. It is erased before terminate, so the table no longer offers a file that
    // is being ended.
    if (entry != table.end() && entry->value == static_cast<LoadedModuleFile*>(file.get())) table.erase(entry);
  }
  // The image stays until the last call that holds the file has returned:
  // the destruction waits for the holds, and only it frees the image.
  file->terminate();
  return 0;
}

// ---- calls ---------------------------------------------------------------------------

int QX_execKernelFunction(int32_t hKernel, const char* name, void* pArgs, void* pContext, int32_t flags) {
  const bool quiet = _isQuiet(flags);
  const _Text function(name);
  if (_traced(quiet))
    _logApi(kMsgIdApi, "QX_execKernelFunction(hKernel=%04x, name=\"%s\", pArgs=%p, pContext=%p, flags=%08X)",
            hKernel, function.trace, pArgs, pContext, unsigned(flags));
  if (!quiet) {
    if (const int32_t bad = _checkKernelAndName(hKernel, function, __LINE__)) return bad;
  }
  int32_t result = 0;
  _Held<KrnlRuvFile> file = _lookupFile(hKernel, 1, &result);
  if (file == nullptr) return result;
  // The function name comes from the full copy, not from the trace text, which may be cut short.
  result = file->execFunction(function.full.c_str(), pArgs, pContext, _withoutQuiet(flags));
  return _failed("QX_execKernelFunction", result, quiet, __LINE__);
}

int QX_execKernelFunctionEx(int32_t hKernel, const char* name, int32_t hArgs, int32_t hContext, int32_t flags) {
  const bool quiet = _isQuiet(flags);
  const _Text function(name);
  if (_traced(quiet))
    _logApi(kMsgIdApi, "QX_execKernelFunctionEx(hKernel=%04x, name=\"%s\", hArgs=%04x, hContext=%04x, flags=%08X)",
            hKernel, function.trace, hArgs, hContext, unsigned(flags));
  if (!quiet) {
    if (const int32_t bad = _checkKernelAndName(hKernel, function, __LINE__)) return bad;
  }
  int32_t result = 0;
  // Held until the function returns, so a QX_freeKernel made meanwhile cannot take the image away
  // under the running code.
  _Held<KrnlRuvFile> file = _lookupFile(hKernel, 1, &result);
  if (file == nullptr) return result;
  // The argument blocks stay held for the call as the file does.
  _Held<KrnlSharedMem> arguments;
  _Held<KrnlSharedMem> context;
  // Pairs each optional handle with its hold, its message and its parameter number, so both go
  // through the same check. A bad hContext is thus reported as parameter 4.
  const struct {
    int32_t handle;
    _Held<KrnlSharedMem>* held;
    const char* text;
    int position;
  } blocks[] = {{hArgs, &arguments, "Invalid handle for 3rd parameter 'hArgs'", 3},
                {hContext, &context, "Invalid handle for 4th parameter 'hContext'", 4}};
  for (const auto& block : blocks) {
    // Handle 0 means no block was given: the hold stays empty and the function receives a null
    // pointer. Any other handle must lead to shared memory, or the call ends before the function
    // runs.
    if (block.handle == 0) continue;
    *block.held = _sharedMemOf(block.handle);
    if (block.held->get() == nullptr)
      return _reportError(qxErrorCode(QXERROR_INVALID_HANDLE, block.position), "%s", kSource, __LINE__, block.text);
  }
  // The function gets the block's system address, not the one an application has it mapped at.
  void* pArgs = arguments != nullptr ? reinterpret_cast<void*>(uintptr_t(arguments->getSysAddress())) : nullptr;
  void* pContext = context != nullptr ? reinterpret_cast<void*>(uintptr_t(context->getSysAddress())) : nullptr;
  uint32_t callFlags = _withoutQuiet(flags);
  // The instance is tested first, and without one the flags go on unchanged. The flag is added
  // only when realTimeError reports 0.
  if (Hardware::_instance != nullptr && Hardware::realTimeError() == 0) callFlags |= QXF_TASK_EXEC;
  result = file->execFunction(function.full.c_str(), pArgs, pContext, callFlags);
  return _failed("QX_execKernelFunctionEx", result, quiet, __LINE__);
}

int QX_getKernelFunction(int32_t hKernel, const char* name, void** ppRelocated, int32_t flags) {
  const bool quiet = _isQuiet(flags);
  const _Text function(name);
  if (_traced(quiet))
    _logApi(kMsgIdApi, "QX_getKernelFunction(hKernel=%04x, name=\"%s\", ppRelocated=%p, flags=%08X)", hKernel,
            function.trace, static_cast<void*>(ppRelocated), unsigned(flags));
  if (!quiet) {
    if (const int32_t bad = _checkKernelAndName(hKernel, function, __LINE__)) return bad;
    if (ppRelocated == nullptr)
      return _bad(3, "Bad value for 3rd parameter 'ppRelocated' (ppRelocated == null)", __LINE__);
  }
  int32_t result = 0;
  _Held<KrnlRuvFile> file = _lookupFile(hKernel, 1, &result);
  if (file == nullptr) return result;
  Process* caller = _callingProcess();
  Process* owner = file->getOwner();
  // An address in a process of the other width is of no use to the caller, so it gets an error and
  // ppRelocated is not written. If either process is unknown, the widths are not compared.
  if (caller != nullptr && owner != nullptr && caller->is32Bit != owner->is32Bit) {
    result = QXERROR_KERNEL_MIXED_WIDTH;
  } else {
    uint64_t address = 0;
    result = file->getFunction(function.full.c_str(), &address, _withoutQuiet(flags));
    // The address goes out as getFunction gave it, without a stub for the driver's calling
    // convention; QX_createKernelCallBack, whose routine the driver calls, goes through sysvEntry
    // instead.
    if (result == 0 && !_store(ppRelocated, reinterpret_cast<void*>(uintptr_t(address))))
      result = QXERROR_INVALID_ADDRESS;
  }
  return _failed("QX_getKernelFunction", result, quiet, __LINE__);
}

int QX_enumKernelFunctions(int32_t hKernel, int32_t index, char* pName, int32_t flags) {
  const bool quiet = _isQuiet(flags);
  if (_traced(quiet))
    _logApi(kMsgIdApi, "QX_enumKernelFunctions(hKernel=%04x, index=%d, pName=%p, flags=%08X)", hKernel, index,
            static_cast<void*>(pName), unsigned(flags));
  if (!quiet) {
    if (hKernel == 0) return _badKernel(__LINE__);
    if (pName == nullptr) return _bad(3, "Bad value for 3rd parameter 'pName' (pName == null)", __LINE__);
  }
  int32_t result = 0;
  _Held<KrnlRuvFile> file = _lookupFile(hKernel, 1, &result);
  if (file == nullptr) return result;
  // The name is built in the driver's own buffer and copied out whole. The caller's buffer must
  // therefore hold kExportNameBufferSize bytes, however short the name is.
  char name[kExportNameBufferSize];
  result = file->enumFunctions(index, pName != nullptr ? name : nullptr, _withoutQuiet(flags));
  if (result == 0 && nt::copyToUser(pName, name, sizeof name) != 0) result = QXERROR_INVALID_ADDRESS;
  return _failed("QX_enumKernelFunctions", result, quiet, __LINE__);
}

int QX_execKernelCommand(int32_t hKernel, int32_t command, void* pParam, int32_t flags) {
  const bool quiet = _isQuiet(flags);
  if (_traced(quiet))
    _logApi(kMsgIdApi, "QX_execKernelCommand(hKernel=%04x, command=%d, pParam=%p, flags=%08X)", hKernel, command,
            pParam, unsigned(flags));
  if (!quiet) {
    if (hKernel == 0) return _badKernel(__LINE__);
    if (pParam == nullptr) return _bad(3, "Bad value for 3rd parameter 'pParam' (pParam == null)", __LINE__);
  }
  int32_t result = 0;
  _Held<KrnlRuvFile> file = _lookupFile(hKernel, 1, &result);
  if (file == nullptr) return result;
  // The command writes into the driver's buffer; the caller's gets a checked copy.
  uint64_t value = 0;
  // Eight bytes are copied back after every successful command, whichever it was, so pParam must
  // point to room for a uint64_t. A command that writes nothing gives 0.
  result = file->execCommand(command, pParam != nullptr ? &value : nullptr, _withoutQuiet(flags));
  if (result == 0 && !_store(static_cast<uint64_t*>(pParam), value)) result = QXERROR_INVALID_ADDRESS;
  return _failed("QX_execKernelCommand", result, quiet, __LINE__);
}

int QX_createKernelCallBack(int32_t* phCallBack, int32_t hKernel, const char* name, void* pArgs, int32_t flags,
                            int32_t prio) {
  const bool quiet = _isQuiet(flags);
  const _Text function(name);
  if (_traced(quiet))
    _logApi(kMsgIdApi,
            "QX_createKernelCallBack(phCallBack=%p, hKernel=%04x, name=\"%s\", pArgs=%p, flags=%08X, prio=%d)",
            static_cast<void*>(phCallBack), hKernel, function.trace, pArgs, unsigned(flags), prio);
  if (!quiet) {
    if (phCallBack == nullptr)
      return _bad(1, "Bad value for 1st parameter 'phCallBack' (phCallBack == null)", __LINE__);
    if (hKernel == 0) return _bad(2, "Bad value for 2nd parameter 'hKernel' (hKernel == QX_INVALID_HANDLE)", __LINE__);
    if (function.empty())
      return _bad(3, "Bad value for 3rd parameter 'name' (name == null || *name == '", __LINE__);
  }
  int32_t result = 0;
  _Held<KrnlRuvFile> file = _lookupFile(hKernel, 2, &result);
  if (file == nullptr) return result;
  uint64_t address = 0;
  result = file->getFunction(function.full.c_str(), &address, 0);
  if (result != 0) {
    _reportError(result, "Unable to find function.", kSource, __LINE__);
    // The caller's variable is cleared so that it cannot mistake an old value for a new callback.
    if (phCallBack != nullptr) _store(phCallBack, int32_t(0));
    return _failed("QX_createKernelCallBack", result, quiet, __LINE__);
  }
  // The caller's flags are kept and two are added. Since QXF_NO_CHECK is forced here, quiet has to
  // be taken from the original flags, as done at the top.
  uint32_t callBackFlags = uint32_t(flags) | QXF_NO_CHECK | kKernelCallBackMark;
  if (Process* owner = file->getOwner(); owner != nullptr && owner->is32Bit) callBackFlags |= kKernelCallBack64On32;
  // The callback service calls its routines in the driver's convention.
  const auto routine = reinterpret_cast<CallBackRoutine>(uintptr_t(file->sysvEntry(address)));
  KrnlCallBack* created = nullptr;
  // A null entry is answered as lack of memory. No object is created then, so the store below
  // writes handle 0.
  if (routine == nullptr) {
    result = QXERROR_NO_MEMORY;
  } else if ((uint32_t(flags) & QXF_KERNEL_EXEC) != 0) {
    // QXF_KERNEL_EXEC alone decides the kind of callback. Both kinds get the same routine,
    // arguments and flags, and the common base pointer lets one store below serve both.
    Ring0CallBack* object = nullptr;
    result = _allocHandle(&object, _string<char>(), callBackFlags, routine, pArgs);
    created = object;
  } else {
    Ring3CallBack* object = nullptr;
    result = _allocHandle(&object, _string<char>(), callBackFlags, routine, pArgs);
    created = object;
  }
  if (result != 0) _reportError(result, "Unable to create callback.", kSource, __LINE__);
  // As in the loaders, a failed store turns only a success into QXERROR_INVALID_ADDRESS.
  if (phCallBack != nullptr && !_store(phCallBack, created != nullptr ? created->handle : 0) && result == 0)
    result = QXERROR_INVALID_ADDRESS;
  return _failed("QX_createKernelCallBack", result, quiet, __LINE__);
}

int QX_testKernelExec(void* relocated, void* pArgs) {
  if (_tracingOn != 0) _logApi(kMsgIdApi, "QX_testKernelExec(relocated=%p, pArgs=%p)", relocated, pArgs);
  _logWarning("QX_testKernelExec is obsolete, do not use it anymore");
  if (relocated == nullptr) return _bad(1, "Bad value for 1st parameter 'relocated' (relocated == null)", __LINE__);
  _logWarning("Do not use obsolete function 'QX_testKernelExec'!");
  // Only the address of a loaded kernel DLL's code of the caller is called:
  // anything else would run whatever lies at an address an application names.
  bool inImage = false;
  if (Process* process = _callingProcess()) {
    const uint64_t address = uint64_t(uintptr_t(relocated));
    // The table holds module files of a more general type, so each entry is cast and those that
    // are not kernel DLLs are passed over. A file that QX_freeKernel has taken out no longer
    // counts.
    for (auto& item : process->modules.loadedFiles) {
      auto* file = dynamic_cast<KrnlRuvFile*>(item.value);
      // The end is exclusive: an image at 0x10000 with size 0x2000 accepts 0x10000 to 0x11FFF.
      if (file != nullptr && address >= file->imageBase && address < file->imageBase + file->imageSize) inImage = true;
    }
  }
  if (!inImage) return _bad(1, "Bad value for 1st parameter 'relocated' (relocated == null)", __LINE__);
  // A nonzero status means the guarded call did not complete, and it is folded into an error code.
  // Otherwise the routine's own return value is the result, so a nonzero one is reported as an
  // error too.
  const PeCallOutcome outcome = _guardedPeCall(uint64_t(uintptr_t(relocated)), pArgs, nullptr, false);
  const int32_t result = outcome.status != 0 ? qxFoldWholeStatus(int32_t(outcome.status), QXERROR_FAILED)
                                             : outcome.result;
  return _failed("QX_testKernelExec", result, false, __LINE__);
}

}  // namespace QXC
