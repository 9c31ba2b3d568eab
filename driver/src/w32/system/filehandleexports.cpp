// The handle-based file exports. A name opened for reading only is a file
// of the driver's file service, read and positioned here with no round trip
// to the application; any other open, and every later call on its handle,
// goes to the application's kernel32.dll with the application's own handle.
#include "hw/debuglog.h"
#include "kernel/qxflags.h"
#include "krnl0lib/dataservices/fileapi.h"
#include "qxerror.h"
#include "w32/core/libraryloader.h"
#include "w32/core/w32forward.h"
#include "w32/core/w32process.h"
#include "w32/system/fileexports.h"

#include <cstring>

namespace QXC::W32 {

namespace {

// Serves file handles from two sources behind one set of functions. CreateFileA decides the source
// once, from name, access and disposition, and stores either a W32FilePointer or a
// W32WindowsHandle in the process's handle table. Later calls hold the object behind the handle,
// test its kind, and then use the driver's file service or send the call on with the application's
// handle. Pointers opened on the same name share one W32File and its mutex, so transfers lend and
// restore positions under that mutex. A call that fails returns the Win32 failure value of its
// function.
constexpr const char* kKernel32Dll = "kernel32.dll";
// All 64 bits set, the -1 of a Win32 HANDLE. It is the result of a failed open, and it is also
// sent to the application in place of a handle when an object has none.
constexpr uint64_t kInvalidHandle = ~uint64_t(0);
constexpr uint32_t kGenericRead = 0x80000000;
// This bit in the access argument is enough to send an open to the application, whatever the
// disposition.
constexpr uint32_t kGenericWrite = 0x40000000;
// The same number as kGenericWrite, but a bit of the flags argument and not of the access
// argument; the two must not be swapped.
constexpr uint32_t kFileFlagOverlapped = 0x40000000;
// Only kOpenExisting can open natively. The other three may create a file, so without write access
// they are refused with a warning.
constexpr uint32_t kCreateNew = 1, kCreateAlways = 2, kOpenExisting = 3, kOpenAlways = 4;
constexpr uint32_t kFileTypeUnknown = 0, kFileTypeDisk = 1;
// Also a possible low half of a valid position, 4294967295 for example, which is why
// SetFilePointer clears the last error on success.
constexpr uint32_t kInvalidSetFilePointer = 0xFFFFFFFF;
constexpr uint32_t kInvalidFileSize = 0xFFFFFFFF;
// SetFilePointer sets this before it does anything that can fail and replaces it with 0 at the end
// of a native move.
constexpr uint32_t kErrorInvalidParameter = 87;
// MAX_PATH: CreateFileW's narrowed name with its terminator.
constexpr int32_t kMaxPath = 260;
// The swaps of a later handle's position report nothing.
constexpr int32_t kQuiet = int32_t(QXF_NO_CHECK);

// A HANDLE taken as it is (direct) or as a 32-bit value may stand for it
// (resolved), held for the whole call.
_Ptr<W32CountedObject> _direct(uint64_t value) { return W32ObjectHandle::hold(value); }

// The process translates the value to a handle first, then the object is held. Without a process
// the result is empty, which callers treat like an invalid handle.
_Ptr<W32CountedObject> _resolved(uint64_t value) {
  W32Process* process = W32Process::current();
  if (process == nullptr) return _Ptr<W32CountedObject>();
  return W32ObjectHandle::hold(process->handleFromValue(value));
}

// The kind is tested first because static_cast checks nothing at run time. A null object and an
// object of another kind both give null, so callers can use the result as their test. The pointer
// owns nothing: the caller's _Ptr has to outlive it.
W32FilePointer* _filePointer(W32CountedObject* object) {
  return object != nullptr && object->kind == kW32FilePointer ? static_cast<W32FilePointer*>(object) : nullptr;
}
// Works like _filePointer for handles of the application; at most one of the two gives a pointer
// for the same object.
W32WindowsHandle* _windowsHandle(W32CountedObject* object) {
  return object != nullptr && object->kind == kW32WindowsHandle ? static_cast<W32WindowsHandle*>(object) : nullptr;
}

// A read or write of pointer under its file's mutex: a later handle lends
// its own position to the shared driver file for the transfer.
template <typename Transfer>
int32_t _atPosition(W32FilePointer& pointer, const Transfer& transfer) {
  W32File* file = pointer.file.file.get();
  if (file == nullptr) return QXERROR_BAD_PARAMETER;
  // Held from here to the return, so no other transfer on this file can run between lending the
  // position and putting the old one back.
  _W32TaskGuard guard(file->lock);
  const int32_t handle = int32_t(file->fileHandle);
  // A direct pointer has no separate position: the driver file's own offset is its position, and
  // the transfer moves it.
  if (pointer.direct) return transfer(handle);
  // With the driver file at 100 and this pointer at 4096, a read of 512 bytes runs at 4096, leaves
  // pointer.position at 4608 and puts the driver file back to 100.
  int64_t saved = 0;
  // Nothing has moved yet when this fails, so returning at once leaves both positions as they
  // were.
  if (int32_t code = QX_getFileOffset(handle, &saved, kQuiet)) return code;
  if (int32_t code = QX_setFileOffset(handle, pointer.position, QX_FILE_BEGIN, kQuiet)) return code;
  // Kept apart from the codes of the two calls below, so that the caller learns how the transfer
  // itself went.
  const int32_t result = transfer(handle);
  // The new position is read back and not computed from the requested length, because a transfer
  // may move fewer bytes. This has to come before the restore, or the pointer would take over the
  // direct pointer's position.
  QX_getFileOffset(handle, &pointer.position, kQuiet);
  QX_setFileOffset(handle, saved, QX_FILE_BEGIN, kQuiet);
  return result;
}

// The position of pointer after a move; false when it cannot be read.
bool _positionOf(W32FilePointer& pointer, int64_t* position) {
  // A later pointer keeps its position in the object, so it can be answered without asking the
  // file service.
  if (!pointer.direct) {
    *position = pointer.position;
    return true;
  }
  // For the direct pointer the driver file has to be asked, as its offset is the position.
  W32File* file = pointer.file.file.get();
  return file != nullptr && QX_getFileOffset(int32_t(file->fileHandle), position, 0) == 0;
}

// Only 1 and 2 are told apart; 0 and any other number count from the beginning. Forwarded calls do
// not pass through here and send the caller's number as it is.
int32_t _seekMethod(uint32_t method) {
  if (method == 1) return QX_FILE_CURRENT;
  if (method == 2) return QX_FILE_END;
  return QX_FILE_BEGIN;
}

// Transfers of more than the file service takes in one call move fewer
// bytes, which ReadFile and WriteFile may always do.
int32_t _transferLength(uint32_t bytes) { return bytes > uint32_t(INT32_MAX) ? INT32_MAX : int32_t(bytes); }

// Compares no more than the prefix's length, and strncmp stops at the terminator of a shorter
// text, so a name such as "C" is not read past its end.
bool _startsWith(const char* text, const char* prefix) { return std::strncmp(text, prefix, std::strlen(prefix)) == 0; }

// Opens in the application and wraps the result, so the caller gets a handle of this process's
// table and not the application's raw value.
uint64_t _forwardCreate(const char* name, uint32_t access, uint32_t share, uint32_t disposition, uint32_t flags,
                        uint64_t templateFile) {
  RpcBuffer text(name);
  // Without a usable copy of the name no request is sent.
  if (!text.valid()) return kInvalidHandle;
  // The security argument goes out as 0, since the caller's structure is not passed on. The
  // template handle is sent as the value the caller gave.
  const uint64_t handle =
      _forward(kKernel32Dll, "CreateFileA",
               {_rpcBuffer(text), _rpcValue4(access), _rpcValue4(share), _rpcValue4(0), _rpcValue4(disposition),
                _rpcValue4(flags), _rpcPointer(templateFile)});
  // A request that never reached the application opened nothing either.
  if (handle == kInvalidHandle || handle == 0) return kInvalidHandle;
  W32Process* process = W32Process::current();
  if (process == nullptr) return kInvalidHandle;
  // The wrapper's kind is what later makes _windowsHandle recognise the object and forward calls
  // on it.
  return process->handles.add(new W32WindowsHandle(handle), true);
}

// The native open of a lower-cased name: the file already open with the
// same mode gets another pointer with its own position; a first open makes
// the file and its primary pointer.
uint64_t _openNative(W32Process& process, const _string<char>& name, uint32_t mode) {
  // Declared outside the locked block, so the result survives it and the handle can be added after
  // the file table is released.
  _Ptr<W32FilePointer> pointer;
  {
    TaskMutexShared* tableLock = process.fileLock.get();
    // Covers the search, the driver's open and the insert together. Otherwise two threads could
    // both miss the same name and each open it and enter it.
    _W32TaskGuard guard(tableLock->mutex);
    auto found = process.openFiles.find(name);
    if (found != process.openFiles.end()) {
      // Declared after the guard, so it is destroyed first, while the table mutex is still held.
      W32FileRef transient(found->value, tableLock);
      // A name already open with another mode leaves pointer empty and the open fails: a file
      // opened with kGenericRead cannot be opened again with access 0 while its entry is in the
      // table.
      if (transient.file->openFlags == mode) pointer = new W32FilePointer(transient.file.get(), tableLock, false);
    } else {
      W32FileRef transient(new W32File, tableLock);
      // Remembered for the comparison that a later open of the same name makes.
      transient.file->openFlags = mode;
      // Zero means not opened. The test below looks at this value and not at the return code of
      // QX_openFile.
      int32_t handle = 0;
      QX_openFile(&handle, 0, name.c_str(), int32_t(mode), 0, int32_t(QXF_KERNEL_EXEC));
      transient.file->fileHandle = uint32_t(handle);
      if (handle != 0) {
        // Entered only after the driver opened the file, so a failed name stays out of the table
        // and the next attempt tries again.
        process.openFiles.insert(name, transient.file.get());
        // The first pointer is made as the direct one, whose position is the driver file's own
        // offset.
        pointer = new W32FilePointer(transient.file.get(), tableLock, true);
      }
    }
  }
  // Empty after a mode that differs from the open file's or after a failed driver open; the caller
  // sees the same result for both.
  if (pointer.get() == nullptr) return kInvalidHandle;
  return process.handles.add(pointer.get(), true);
}

}  // namespace

// Adjusts flags and name, then picks the path: a missing name, a remaining special prefix or write
// access goes to the application, the rest is opened natively. The order matters, since the
// application must get the name before its case is folded.
uint64_t ApiCoreFile::CreateFileA(const char* name, uint32_t access, uint32_t share, void*, uint32_t disposition,
                                  uint32_t flags, uint64_t templateFile) {
  if ((flags & kFileFlagOverlapped) != 0) {
    _logWarning("W32::ApiCoreFile::CreateFileA; overlapped I/O not supported, continuing anyway");
    // Cleared before the choice of path, so the application opens a synchronous handle too. This
    // fits ReadFile and WriteFile, which ignore the caller's overlapped argument and forward 0 for
    // it.
    flags &= ~kFileFlagOverlapped;
  }
  W32Process* process = W32Process::current();
  // Both paths store their result in the process's handle table, so without a process there is
  // nowhere to put it.
  if (process == nullptr) return kInvalidHandle;
  // A missing name is the application's to refuse, with Windows's error.
  if (name == nullptr) return _forwardCreate(nullptr, access, share, disposition, flags, templateFile);
  // An own copy, because the caller's text is const and the prefix and the case may change below.
  _string<char> path(name);
  // \\?\X:\... is the drive path itself; other long names keep their prefix.
  if (path.length() >= 7 && path.startsWith("\\\\?\\") && path.c_str()[5] == ':' && path.c_str()[6] == '\\')
    path = path.mid(4);
  // Taken only after the possible cut, as assigning to path can replace its storage.
  // "\\?\C:\a.bin" has become "C:\a.bin" by now, while "\\?\UNC\srv\a.bin" has no colon at index 5
  // and is still prefixed.
  const char* text = path.c_str();
  if (_startsWith(text, "\\\\?\\") || _startsWith(text, "\\\\.\\") || _startsWith(text, "NUL:") ||
      (access & kGenericWrite) != 0)
    return _forwardCreate(text, access, share, disposition, flags, templateFile);
  uint32_t mode = 0;
  // Reached only without kGenericWrite, so the native path serves files that already exist and are
  // not to be changed.
  switch (disposition) {
    case kOpenExisting:
      // Access without kGenericRead still opens the file, but with a mode that lacks QX_FILE_READ;
      // _openNative keeps the two modes apart.
      mode = QX_FILE_OPEN | ((access & kGenericRead) != 0 ? QX_FILE_READ : 0);
      break;
    case kCreateNew:
    case kCreateAlways:
    case kOpenAlways:
      _logWarning("W32::ApiCoreFile::CreateFileA; unsupported access mode: %x",
                  (access & kGenericRead) != 0 ? QX_FILE_READ : 0u);
      return kInvalidHandle;
    default:
      // A mode the file service refuses: the open fails there.
      mode = 0;
      break;
  }
  // Only ASCII capitals fold; bytes from 0x80 up stay as they are.
  path.toLower();
  // The folded name is the key of the table of open files, so "C:\A.bin" and "c:\a.BIN" share one
  // driver file.
  return _openNative(*process, path, mode);
}

// Builds a byte name on the stack, at most 259 characters and a terminator, and leaves the choice
// of path to CreateFileA.
uint64_t ApiCoreFile::CreateFileW(const char16_t* name, uint32_t access, uint32_t share, void*,
                                  uint32_t disposition, uint32_t flags, uint64_t templateFile) {
  if (name == nullptr) return CreateFileA(nullptr, access, share, nullptr, disposition, flags, templateFile);
  // The name narrows unit by unit. A unit beyond Latin-1 would narrow to
  // another file's name, and a name too long would be cut to another one:
  // both are refused rather than opening the wrong file.
  char narrow[kMaxPath];
  int32_t length = 0;
  for (; name[length] != 0 && (name[length] & 0xFF) != 0; ++length) {
    // The 260th unit is refused, as index 259 is kept for the terminator. U+0141 is refused as
    // well: its low byte 0x41 would have turned it into "A".
    if (length == kMaxPath - 1 || name[length] > 0xFF) {
      _logWarning("W32::ApiCoreFile::CreateFileW; name not representable, return INVALID_HANDLE_VALUE");
      return kInvalidHandle;
    }
    narrow[length] = char(name[length] & 0xFF);
  }
  narrow[length] = 0;
  // CreateFileA makes the same test; clearing the flag here keeps it from logging a second warning
  // for one call.
  if ((flags & kFileFlagOverlapped) != 0) {
    _logWarning("W32::ApiCoreFile::CreateFileW; overlapped I/O not supported, continuing anyway");
    flags &= ~kFileFlagOverlapped;
  }
  return CreateFileA(narrow, access, share, nullptr, disposition, flags, templateFile);
}

int32_t ApiCoreFile::ReadFile(uint64_t file, void* buffer, uint32_t bytes, uint32_t* read, void*) {
  _Ptr<W32CountedObject> object = _resolved(file);
  // Cleared before the handle is checked, so the early failures leave a count of 0 and not an old
  // value.
  if (read != nullptr) *read = 0;
  if (object.get() == nullptr) {
    _logWarning("W32::ApiCoreFile::ReadFile; invalid handle, return 0");
    return 0;
  }
  if (W32FilePointer* pointer = _filePointer(object.get())) {
    // A transfer of nothing succeeds, as on Windows; the file service
    // refuses a length of 0.
    if (bytes == 0) return 1;
    const int32_t code = _atPosition(*pointer, [&](int32_t handle) {
      // The length is clamped and not refused: a request of 3221225472 bytes asks the service for
      // 2147483647, and the count tells the caller what arrived.
      return QX_readFile(handle, buffer, _transferLength(bytes), reinterpret_cast<int32_t*>(read), 0);
    });
    // QXERROR_FILE still returns 1, so the caller must look at the count to learn how much was
    // read. WriteFile makes no such exception.
    if (code == 0 || code == QXERROR_FILE) return 1;
    _logWarning("W32::ReadFile; error (%08x), return 0", uint32_t(code));
    return 0;
  }
  if (W32WindowsHandle* windows = _windowsHandle(object.get())) {
    // The buffer's length is a signed 32-bit number, so a larger forwarded request fails here,
    // while the native path shortens it.
    if (bytes > uint32_t(INT32_MAX)) return 0;
    RpcBuffer data(bytes != 0 ? buffer : nullptr, int32_t(bytes), RpcBuffer::kInOut);
    // sizeof does not evaluate its operand, so this expression is valid even when read is null.
    RpcBuffer count(read, int32_t(sizeof *read), RpcBuffer::kInOut);
    if (!data.valid() || !count.valid()) return 0;
    // The application sets the result and the count. The last argument stands for the overlapped
    // pointer and is sent as 0.
    return int32_t(_forward(kKernel32Dll, "ReadFile",
                            {_rpcPointer(windows->windowsHandle), _rpcBuffer(data), _rpcValue4(bytes),
                             _rpcBuffer(count), _rpcValue4(0)}));
  }
  _logWarning("W32::ApiCoreFile::ReadFile; unknown handle %p, return 0", static_cast<void*>(object.get()));
  return 0;
}

int32_t ApiCoreFile::WriteFile(uint64_t file, const void* buffer, uint32_t bytes, uint32_t* written, void*) {
  _Ptr<W32CountedObject> object = _resolved(file);
  if (written != nullptr) *written = 0;
  if (object.get() == nullptr) {
    _logWarning("W32::ApiCoreFile::WriteFile; invalid handle, return 0");
    return 0;
  }
  // The steps match ReadFile's, with the same swap of positions, but any code other than 0 is
  // logged and returned as a failure.
  if (W32FilePointer* pointer = _filePointer(object.get())) {
    if (bytes == 0) return 1;
    const int32_t code = _atPosition(*pointer, [&](int32_t handle) {
      return QX_writeFile(handle, buffer, _transferLength(bytes), reinterpret_cast<int32_t*>(written), 0);
    });
    if (code == 0) return 1;
    _logWarning("W32::ApiCoreFile::WriteFile; error (%08X), return 0", uint32_t(code));
    return 0;
  }
  if (W32WindowsHandle* windows = _windowsHandle(object.get())) {
    if (bytes > uint32_t(INT32_MAX)) return 0;
    // Marked kIn, as the application only reads these bytes. The const_cast is there for the
    // constructor's parameter type.
    RpcBuffer data(bytes != 0 ? const_cast<void*>(buffer) : nullptr, int32_t(bytes), RpcBuffer::kIn);
    RpcBuffer count(written, int32_t(sizeof *written), RpcBuffer::kInOut);
    if (!data.valid() || !count.valid()) return 0;
    return int32_t(_forward(kKernel32Dll, "WriteFile",
                            {_rpcPointer(windows->windowsHandle), _rpcBuffer(data), _rpcValue4(bytes),
                             _rpcBuffer(count), _rpcValue4(0)}));
  }
  _logWarning("W32::ApiCoreFile::WriteFile; unknown handle %p, return 0", static_cast<void*>(object.get()));
  return 0;
}

uint32_t ApiCoreFile::SetFilePointer(uint64_t file, int32_t distance, int32_t* distanceHigh, uint32_t method) {
  _Ptr<W32CountedObject> object = _resolved(file);
  // Set ahead of the checks, so each early return on the native path already carries an error
  // beside the returned 0xFFFFFFFF.
  _setLastError(kErrorInvalidParameter);
  if (object.get() == nullptr) {
    _logWarning("W32::ApiCoreFile::SetFilePointer; invalid handle, return INVALID_SET_FILE_POINTER");
    return kInvalidSetFilePointer;
  }
  if (W32FilePointer* pointer = _filePointer(object.get())) {
    // The low half is made unsigned before the halves are joined, or its sign would overwrite the
    // high half. High 1 with distance 0x80000000 gives 6442450944; high -1 with distance -1 gives
    // -1. Without a high half the distance keeps its sign, so -16 moves back 16 bytes.
    const int64_t move = distanceHigh != nullptr ? int64_t((uint64_t(uint32_t(*distanceHigh)) << 32) | uint32_t(distance))
                                                 : int64_t(distance);
    if (pointer->seek(move, uint32_t(_seekMethod(method))) != 0) return kInvalidSetFilePointer;
    int64_t position = 0;
    // The position is asked for after the move, since one relative to the current position or the
    // end does not name the target itself.
    if (!_positionOf(*pointer, &position)) return kInvalidSetFilePointer;
    _setLastError(0);
    // The same variable brought in the upper half of the distance and now takes the upper half of
    // the position. At 5368709120 it becomes 1 and the function returns 1073741824.
    if (distanceHigh != nullptr) *distanceHigh = int32_t(uint64_t(position) >> 32);
    return uint32_t(uint64_t(position));
  }
  // Any other object is taken for a Windows handle, whose application
  // refuses what it does not know.
  W32WindowsHandle* windows = _windowsHandle(object.get());
  // Sent and brought back, because the application reads the high distance and replaces it with
  // the high position.
  RpcBuffer high(distanceHigh, int32_t(sizeof *distanceHigh), RpcBuffer::kInOut);
  if (!high.valid()) return kInvalidSetFilePointer;
  return uint32_t(_forward(kKernel32Dll, "SetFilePointer",
                           {_rpcPointer(windows != nullptr ? windows->windowsHandle : kInvalidHandle),
                            _rpcValue4(uint32_t(distance)), _rpcBuffer(high), _rpcValue4(method)}));
}

int32_t ApiCoreFile::SetFilePointerEx(uint64_t file, int64_t distance, int64_t* newPosition, uint32_t method) {
  // Takes the HANDLE as it is, so a 32-bit value standing for a handle is not translated here as
  // it is in SetFilePointer.
  _Ptr<W32CountedObject> object = _direct(file);
  if (object.get() == nullptr) {
    _logWarning("W32::ApiCoreFile::SetFilePointerEx; invalid handle, return 0");
    return 0;
  }
  if (W32FilePointer* pointer = _filePointer(object.get())) {
    if (pointer->seek(distance, uint32_t(_seekMethod(method))) != 0) return 0;
    int64_t position = 0;
    if (!_positionOf(*pointer, &position)) return 0;
    // The new position is optional; the move has taken effect without it.
    if (newPosition != nullptr) *newPosition = position;
    return 1;
  }
  W32WindowsHandle* windows = _windowsHandle(object.get());
  RpcBuffer position(newPosition, int32_t(sizeof *newPosition), RpcBuffer::kInOut);
  if (!position.valid()) return 0;
  // The distance travels as one 8-byte value, so no halves have to be joined on this path.
  return int32_t(_forward(kKernel32Dll, "SetFilePointerEx",
                          {_rpcPointer(windows != nullptr ? windows->windowsHandle : kInvalidHandle),
                           _rpcValue8(uint64_t(distance)), _rpcBuffer(position), _rpcValue4(method)}));
}

uint32_t ApiCoreFile::GetFileSize(uint64_t file, uint32_t* sizeHigh) {
  _Ptr<W32CountedObject> object = _resolved(file);
  if (object.get() == nullptr) {
    _logWarning("W32::ApiCoreFile::GetFileSize; invalid handle, return INVALID_FILE_SIZE");
    return kInvalidFileSize;
  }
  if (W32FilePointer* pointer = _filePointer(object.get())) {
    W32File* shared = pointer->file.file.get();
    int64_t size = 0;
    // The size belongs to the shared driver file and does not depend on a position, so no position
    // is swapped as in a transfer.
    if (shared == nullptr || QX_getFileSize(int32_t(shared->fileHandle), &size, 0) != 0) return kInvalidFileSize;
    // Written only after the size was read, so a failed query leaves the caller's variable alone.
    if (sizeHigh != nullptr) *sizeHigh = uint32_t(uint64_t(size) >> 32);
    return uint32_t(uint64_t(size));
  }
  if (W32WindowsHandle* windows = _windowsHandle(object.get())) {
    RpcBuffer high(sizeHigh, int32_t(sizeof *sizeHigh), RpcBuffer::kInOut);
    if (!high.valid()) return kInvalidFileSize;
    return uint32_t(_forward(kKernel32Dll, "GetFileSize", {_rpcPointer(windows->windowsHandle), _rpcBuffer(high)}));
  }
  _logWarning("W32::ApiCoreFile::GetFileSize; unknown handle %p, return INVALID_FILE_SIZE",
              static_cast<void*>(object.get()));
  return kInvalidFileSize;
}

uint32_t ApiCoreFile::GetFileType(uint64_t file) {
  _Ptr<W32CountedObject> object = _direct(file);
  if (object.get() == nullptr) {
    _logWarning("W32::ApiCoreFile::GetFileType; invalid handle, return 0");
    return kFileTypeUnknown;
  }
  // Answered without asking the application: names with a device prefix or "NUL:" are forwarded at
  // the open and have no W32FilePointer.
  if (_filePointer(object.get()) != nullptr) return kFileTypeDisk;
  if (W32WindowsHandle* windows = _windowsHandle(object.get()))
    return uint32_t(_forward(kKernel32Dll, "GetFileType", {_rpcPointer(windows->windowsHandle)}));
  _logWarning("W32::ApiCoreFile::GetFileType; unknown handle %p, return 0", static_cast<void*>(object.get()));
  return kFileTypeUnknown;
}

// Gives the bare handle value that a forwarded call needs. A natively opened file has none and
// yields kInvalidHandle, so the information functions return 0 for it.
uint64_t ApiCoreFile::_helperFileToWinHandle(uint64_t file) {
  _Ptr<W32CountedObject> object = _direct(file);
  if (object.get() == nullptr) {
    _logWarning("W32::ApiCoreFile::_helperFileToWinHandle; invalid handle, return FALSE");
    return kInvalidHandle;
  }
  if (_filePointer(object.get()) != nullptr)
    _logWarning("W32::ApiCoreFile::_helperFileToWinHandle; W32FilePointer W32_OBJECT_FILE_POINTER not implemented");
  W32WindowsHandle* windows = _windowsHandle(object.get());
  // The hold taken in this function ends with the return, so a caller that goes on to use the
  // value must hold the object itself.
  if (windows != nullptr && windows->windowsHandle != kInvalidHandle) return windows->windowsHandle;
  _logWarning("W32::_helperFileToWinHandle::GetFileInformationByHandle; unknown handle, return FALSE");
  return kInvalidHandle;
}

int32_t ApiCoreFile::GetFileInformationByHandle(uint64_t file, void* information) {
  // The application's handle is held by the W32 handle for this call.
  _Ptr<W32CountedObject> held = _direct(file);
  const uint64_t windows = _helperFileToWinHandle(file);
  if (windows == kInvalidHandle) return 0;
  // The length is fixed by the structure, so information must have room for 52 bytes.
  RpcBuffer record(information, kByHandleFileInformationSize, RpcBuffer::kInOut);
  if (!record.valid()) return 0;
  return int32_t(_forward(kKernel32Dll, "GetFileInformationByHandle", {_rpcPointer(windows), _rpcBuffer(record)}));
}

namespace {
// Both information functions pass the same four arguments in the same order, so only the export's
// name differs between them.
int32_t _forwardInformation(const char* name, uint64_t file, uint32_t infoClass, void* information, uint32_t bytes) {
  // Keeps the W32 object, and with it the application's handle, until the forwarded call has
  // returned.
  _Ptr<W32CountedObject> held = _direct(file);
  const uint64_t windows = ApiCoreFile::_helperFileToWinHandle(file);
  // Native files and invalid handles end here, and so does a length that the buffer's signed
  // 32-bit size cannot express.
  if (windows == kInvalidHandle || bytes > uint32_t(INT32_MAX)) return 0;
  RpcBuffer record(bytes != 0 ? information : nullptr, int32_t(bytes), RpcBuffer::kInOut);
  if (!record.valid()) return 0;
  // infoClass is not examined here; the application judges both the class and whether the length
  // suits it.
  return int32_t(_forward(kKernel32Dll, name,
                          {_rpcPointer(windows), _rpcValue4(infoClass), _rpcBuffer(record), _rpcValue4(bytes)}));
}
}  // namespace

int32_t ApiCoreFile::GetFileInformationByHandleEx(uint64_t file, uint32_t infoClass, void* information,
                                                  uint32_t bytes) {
  return _forwardInformation("GetFileInformationByHandleEx", file, infoClass, information, bytes);
}

int32_t ApiCoreFile::SetFileInformationByHandle(uint64_t file, uint32_t infoClass, void* information,
                                                uint32_t bytes) {
  // Uses the same in-and-out buffer as the query, although the data of a set only has to travel to
  // the application.
  return _forwardInformation("SetFileInformationByHandle", file, infoClass, information, bytes);
}

}  // namespace QXC::W32
