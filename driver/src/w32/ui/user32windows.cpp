// The class and window exports: a class a kernel DLL registers goes to the
// application with a thunk for its procedure and copies of its names, and
// into the window manager as the DLL passed it; windows of such classes get
// a kernel record that answers the long values natively.
#include "w32/ui/user32exports.h"

#include "hw/debuglog.h"
#include "w32/core/processthreadsexports.h"
#include "w32/core/w32process.h"
#include "w32/ui/user32forward.h"
#include "w32/ui/w32windowmgr.h"

#include <cstring>

namespace QXC::W32 {

namespace {

// The one window index whose change is also forwarded to the application; the other long values
// change in the kernel record alone.
constexpr int32_t kGwlpWndProc = -4;
constexpr int32_t kWindowPosBytes = 40;  // MINMAXINFO and WINDOWPOS alike
constexpr uint32_t kWmGetMinMaxInfo = 0x24;
constexpr uint32_t kWmWindowPosChanging = 0x46;
constexpr uint32_t kWmWindowPosChanged = 0x47;

// The module handle the application knows. A kernel DLL's own instance handle means nothing there,
// so a non-zero instance is replaced by this one before a call is forwarded; 0 comes back when
// there is no current process.
uint64_t _applicationModule() {
  W32Process* process = W32Process::current();
  return process != nullptr ? process->mainModule : 0;
}

// Size in bytes of a text with its terminator: "abc" gives 4 as char and 8 as char16_t. The scan
// stops after 0xFFFF units, so the result is at most 0x10000 units. The text is read without a
// null check, which is left to the caller.
template <typename Char>
int32_t _textBytes(uint64_t text) {
  constexpr int32_t kLimit = 0x10000;
  const Char* p = reinterpret_cast<const Char*>(uintptr_t(text));
  int32_t length = 0;
  while (length < kLimit - 1 && p[length] != 0) ++length;
  return (length + 1) * int32_t(sizeof(Char));
}

// A name field of a WNDCLASS: a text of the kernel DLL is copied for the
// application; a resource number, an atom and 0 stay.
template <typename Char>
int32_t _nameBytes(uint64_t field) {
  // Values below 0x10000 are numbers and not addresses, so they must not be read as text; size 0
  // means there is nothing to copy.
  return field >= 0x10000 ? _textBytes<Char>(field) : 0;
}

// Registers the class twice: with the application through an edited copy, then with the manager in
// the DLL's own form. The two must differ, because the application can use neither the kernel
// procedure nor kernel name pointers, while classInfo hands the DLL back what it passed. Without a
// record or a manager the result is 0 and nothing is registered.
template <typename Class, typename Char>
uint16_t _registerClass(const char* exportName, const void* wndClass) {
  if (wndClass == nullptr) return 0;
  W32WindowMgr* manager = W32WindowMgr::current();
  if (manager == nullptr) return 0;
  Class passed{};
  // Works on a private copy, so the caller's record is read once and never written.
  std::memcpy(&passed, wndClass, size_t(kWndClassBytes));
  RpcBuffer block(&passed, kWndClassBytes, RpcBuffer::kIn);
  // The copy's menu name is only a source here; the buffer size is 0 when the field holds a
  // number.
  RpcBuffer menu(reinterpret_cast<void*>(uintptr_t(passed.lpszMenuName)), _nameBytes<Char>(passed.lpszMenuName),
                 RpcBuffer::kIn);
  RpcBuffer name(reinterpret_cast<void*>(uintptr_t(passed.lpszClassName)), _nameBytes<Char>(passed.lpszClassName),
                 RpcBuffer::kIn);
  // The null check on the block is needed because the fields are edited through it next.
  if (!_blocksValid({&block, &menu, &name}) || block.block() == nullptr) return 0;
  auto* shared = static_cast<Class*>(block.block());
  // An instance of 0 stays 0; any other value becomes the application's main module.
  if (shared->hInstance != 0) shared->hInstance = _applicationModule();
  // Only real texts are redirected to their copies. A resource number such as 101 must reach the
  // application as it is, since it has no copy.
  if (passed.lpszMenuName >= 0x10000) shared->lpszMenuName = menu.remoteAddress();
  if (passed.lpszClassName >= 0x10000) shared->lpszClassName = name.remoteAddress();
  // The application receives a thunk that leads back to the DLL's procedure. With true a thunk is
  // asked for whatever the address is.
  shared->lpfnWndProc = manager->userWindowProc(passed.lpfnWndProc, true);
  // The edits to the block have to be complete before this call, which hands it over.
  const uint16_t atom = uint16_t(_user32(exportName, {_rpcBuffer(block)}));
  if (atom != 0) {
    // The atom is known only now, and the manager files the record under it. The rest of the
    // record still holds the kernel procedure, instance and name pointers.
    passed.atom = atom;
    if constexpr (sizeof(Char) == 1) {
      manager->insertClassA(passed);
    } else {
      manager->insertClassW(passed);
    }
  }
  return atom;
}

// Unregisters with the application first and drops the kernel records only if that succeeded, so a
// class that is still in use there keeps its records here. The manager gets the original name or
// atom, not the copy made for the application.
template <typename Char>
int32_t _unregisterClass(const char* exportName, const Char* className, uint64_t instance) {
  W32WindowMgr* manager = W32WindowMgr::current();
  if (manager == nullptr) return 0;
  if (instance != 0) instance = _applicationModule();
  const uint64_t nameOrAtom = uint64_t(uintptr_t(className));
  int32_t result = 0;
  // An atom travels as a plain value; only a text needs a buffer that the application can read.
  if (_isAtom(nameOrAtom)) {
    result = int32_t(_user32(exportName, {_rpcPointer(nameOrAtom), _rpcPointer(instance)}));
  } else {
    RpcBuffer name(const_cast<Char*>(className), className != nullptr ? _textBytes<Char>(nameOrAtom) : 0,
                   RpcBuffer::kIn);
    if (!name.valid()) return 0;
    result = int32_t(_user32(exportName, {_rpcBuffer(name), _rpcPointer(instance)}));
  }
  if (result != 0) {
    if constexpr (sizeof(Char) == 1) {
      manager->unregisterClassA(nameOrAtom);
    } else {
      manager->unregisterClassW(nameOrAtom);
    }
  }
  return result;
}

// Answers from the class record. A result of 0 can be a stored zero, an unsupported index or an
// unknown window; the caller can't tell them apart.
uint64_t _getClassLongPtr(bool wide, uint64_t hwnd, int32_t index) {
  W32WindowMgr* manager = W32WindowMgr::current();
  uint64_t value = 0;
  if (manager == nullptr || !manager->getClassLong(wide, hwnd, index, &value)) return 0;
  return value;
}

// The buffer is sized in bytes while the count is passed on in characters: a maxCount of 64 takes
// 128 bytes for char16_t and 64 for char. A zero or negative count gives an empty buffer.
template <typename Char>
int32_t _getClassName(const char* exportName, uint64_t hwnd, Char* buffer, int32_t maxCount) {
  RpcBuffer name(buffer, maxCount > 0 ? maxCount * int32_t(sizeof(Char)) : 0, RpcBuffer::kInOut);
  if (!name.valid()) return 0;
  return int32_t(_user32(exportName, {_rpcPointer(hwnd), _rpcBuffer(name), _rpcValue4(uint32_t(maxCount))}));
}

// Creates the window in the application, then adds the kernel record that later long-value calls
// read. The class name goes over as an atom or as a copied text, the title as a copied text, and
// menu and param as the values passed.
template <typename Char>
uint64_t _createWindow(const char* exportName, uint32_t exStyle, const Char* className, const Char* windowName,
                       uint32_t style, int32_t x, int32_t y, int32_t width, int32_t height, uint64_t parent,
                       uint64_t menu, uint64_t instance, uint64_t param) {
  W32WindowMgr* manager = W32WindowMgr::current();
  if (manager == nullptr) return 0;
  if (instance != 0) instance = _applicationModule();
  const uint64_t nameOrAtom = uint64_t(uintptr_t(className));
  // Decided once, because both the buffer and the argument depend on it: for an atom the buffer
  // stays empty and the number itself is sent.
  const bool atom = _isAtom(nameOrAtom);
  RpcBuffer name(atom ? nullptr : const_cast<Char*>(className),
                 atom || className == nullptr ? 0 : _textBytes<Char>(nameOrAtom), RpcBuffer::kIn);
  RpcBuffer title(const_cast<Char*>(windowName),
                  windowName != nullptr ? _textBytes<Char>(uint64_t(uintptr_t(windowName))) : 0, RpcBuffer::kIn);
  // Checked before the call, so a failed buffer means no window is created and 0 is returned.
  if (!_blocksValid({&name, &title})) return 0;
  const RpcArg classArgument = atom ? _rpcPointer(nameOrAtom) : _rpcBuffer(name);
  // Positions and sizes are passed as unsigned 32-bit patterns, so a negative x such as -1 goes
  // over as 0xFFFFFFFF.
  const uint64_t hwnd = _user32(exportName, {_rpcValue4(exStyle), classArgument, _rpcBuffer(title), _rpcValue4(style),
                                             _rpcValue4(uint32_t(x)), _rpcValue4(uint32_t(y)),
                                             _rpcValue4(uint32_t(width)), _rpcValue4(uint32_t(height)),
                                             _rpcPointer(parent), _rpcPointer(menu), _rpcPointer(instance),
                                             _rpcPointer(param)});
  // The result of adding the record is not checked: a window whose class the manager doesn't know
  // still returns its handle, just without a record. If the handle already has a record in that
  // table, the existing one stays.
  if (hwnd != 0) {
    if constexpr (sizeof(Char) == 1) {
      manager->_addWindowA(nameOrAtom, parent, hwnd);
    } else {
      manager->_addWindowW(nameOrAtom, parent, hwnd);
    }
  }
  return hwnd;
}

// Reads from the kernel record, learning the window first if needed. The width is the number of
// extra bytes to read, 4 or 8; it does not shorten the procedure or the user data, which the
// 32-bit exports cut down themselves.
uint64_t _getWindowLong(bool wide, uint64_t hwnd, int32_t index, int32_t width) {
  W32WindowMgr* manager = W32WindowMgr::current();
  uint64_t value = 0;
  if (manager == nullptr || !manager->getWindowLong(wide, hwnd, index, width, &value)) return 0;
  return value;
}

// Changes the kernel record and returns its old value. For the procedure the record takes the
// address as passed while the application gets a thunk for it, so a later read gives the DLL its
// own address back. User data and extra bytes are not sent to the application.
uint64_t _setWindowLong(const char* exportName, bool wide, uint64_t hwnd, int32_t index, int32_t width,
                        uint64_t value) {
  W32WindowMgr* manager = W32WindowMgr::current();
  uint64_t old = 0;
  // The record is changed first; if that fails, the application is not asked at all.
  if (manager == nullptr || !manager->setWindowLong(wide, hwnd, index, width, value, &old)) return 0;
  if (index == kGwlpWndProc) {
    // The application calls the new procedure through its thunk.
    const uint64_t thunk = manager->userWindowProc(value, true);
    _user32(exportName, {_rpcPointer(hwnd), _rpcValue4(uint32_t(kGwlpWndProc)), _rpcPointer(thunk)});
  }
  return old;
}

// Lets the application call the procedure. An address in the application's range with no thunk
// recorded is passed on unchanged, and a kernel address is replaced by its thunk.
uint64_t _callWindowProc(const char* exportName, uint64_t procedure, uint64_t hwnd, uint32_t message,
                         uint64_t wParam, uint64_t lParam) {
  W32WindowMgr* manager = W32WindowMgr::current();
  if (manager == nullptr) return 0;
  const uint64_t callable = manager->userWindowProc(procedure, false);
  return _user32(exportName,
                 {_rpcPointer(callable), _rpcPointer(hwnd), _rpcValue4(message), _rpcPointer(wParam), _rpcPointer(lParam)});
}

// Three messages carry a pointer to a 40-byte record in lParam. It goes through a buffer copied in
// both directions, because the default handling can change the record as well as read it. Other
// messages, and a null lParam, are forwarded as plain values.
uint64_t _defWindowProc(const char* exportName, uint64_t hwnd, uint32_t message, uint64_t wParam, uint64_t lParam) {
  const bool record = message == kWmGetMinMaxInfo || message == kWmWindowPosChanging || message == kWmWindowPosChanged;
  if (record && lParam != 0) {
    RpcBuffer block(reinterpret_cast<void*>(uintptr_t(lParam)), kWindowPosBytes, RpcBuffer::kInOut);
    if (!block.valid()) return 0;
    return _user32(exportName, {_rpcPointer(hwnd), _rpcValue4(message), _rpcPointer(wParam), _rpcBuffer(block)});
  }
  return _user32(exportName, {_rpcPointer(hwnd), _rpcValue4(message), _rpcPointer(wParam), _rpcPointer(lParam)});
}

}  // namespace

// ---- classes ------------------------------------------------------------------------------

QXC_W32_MS uint16_t User32Exports::RegisterClassA(const void* wndClass) {
  return _registerClass<WndClassA, char>("RegisterClassA", wndClass);
}
// Same path as the A form, but names are measured in 16-bit units and the record goes into the W
// class map.
QXC_W32_MS uint16_t User32Exports::RegisterClassW(const void* wndClass) {
  return _registerClass<WndClassW, char16_t>("RegisterClassW", wndClass);
}
QXC_W32_MS int32_t User32Exports::UnregisterClassA(const char* className, uint64_t instance) {
  return _unregisterClass("UnregisterClassA", className, instance);
}
QXC_W32_MS int32_t User32Exports::UnregisterClassW(const char16_t* className, uint64_t instance) {
  return _unregisterClass("UnregisterClassW", className, instance);
}

// Answered from the kernel record without asking the application, so the DLL gets its own
// procedure, instance and name pointers back. An instance of 0 matches a class of any instance;
// wndClass must have room for kWndClassBytes.
QXC_W32_MS int32_t User32Exports::GetClassInfoA(uint64_t instance, const char* className, void* wndClass) {
  W32WindowMgr* manager = W32WindowMgr::current();
  if (manager == nullptr || wndClass == nullptr) return 0;
  return manager->classInfo(false, instance, uint64_t(uintptr_t(className)), wndClass) ? 1 : 0;
}
QXC_W32_MS int32_t User32Exports::GetClassInfoW(uint64_t instance, const char16_t* className, void* wndClass) {
  W32WindowMgr* manager = W32WindowMgr::current();
  if (manager == nullptr || wndClass == nullptr) return 0;
  return manager->classInfo(true, instance, uint64_t(uintptr_t(className)), wndClass) ? 1 : 0;
}

QXC_W32_MS uint64_t User32Exports::GetClassLongPtrA(uint64_t hwnd, int32_t index) {
  return _getClassLongPtr(false, hwnd, index);
}
QXC_W32_MS uint64_t User32Exports::GetClassLongPtrW(uint64_t hwnd, int32_t index) {
  return _getClassLongPtr(true, hwnd, index);
}
// The 32-bit form keeps the low half of the stored value.
QXC_W32_MS uint32_t User32Exports::GetClassLongA(uint64_t hwnd, int32_t index) {
  return uint32_t(_getClassLongPtr(false, hwnd, index));
}
QXC_W32_MS uint32_t User32Exports::GetClassLongW(uint64_t hwnd, int32_t index) {
  return uint32_t(_getClassLongPtr(true, hwnd, index));
}

// The name comes from the application and not from the class record, so it also works for windows
// the manager has no record of.
QXC_W32_MS int32_t User32Exports::GetClassNameA(uint64_t hwnd, char* buffer, int32_t maxCount) {
  return _getClassName("GetClassNameA", hwnd, buffer, maxCount);
}
QXC_W32_MS int32_t User32Exports::GetClassNameW(uint64_t hwnd, char16_t* buffer, int32_t maxCount) {
  return _getClassName("GetClassNameW", hwnd, buffer, maxCount);
}

// ---- windows ------------------------------------------------------------------------------

QXC_W32_MS uint64_t User32Exports::CreateWindowExA(uint32_t exStyle, const char* className, const char* windowName,
                                                   uint32_t style, int32_t x, int32_t y, int32_t width,
                                                   int32_t height, uint64_t parent, uint64_t menu, uint64_t instance,
                                                   uint64_t param) {
  return _createWindow("CreateWindowExA", exStyle, className, windowName, style, x, y, width, height, parent, menu,
                       instance, param);
}
QXC_W32_MS uint64_t User32Exports::CreateWindowExW(uint32_t exStyle, const char16_t* className,
                                                   const char16_t* windowName, uint32_t style, int32_t x, int32_t y,
                                                   int32_t width, int32_t height, uint64_t parent, uint64_t menu,
                                                   uint64_t instance, uint64_t param) {
  return _createWindow("CreateWindowExW", exStyle, className, windowName, style, x, y, width, height, parent, menu,
                       instance, param);
}

// The application goes first, so that messages it delivers while destroying the window can still
// find the long values in the record.
QXC_W32_MS int32_t User32Exports::DestroyWindow(uint64_t hwnd) {
  const int32_t result = int32_t(_user32("DestroyWindow", {_rpcPointer(hwnd)}));
  // Whatever the application answered, the kernel record goes.
  if (W32WindowMgr* manager = W32WindowMgr::current()) manager->_removeWindowEntry(hwnd);
  return result;
}

// Width 4 limits an extra-byte read to four bytes; the cast then cuts the procedure or user data
// to 32 bits.
QXC_W32_MS int32_t User32Exports::GetWindowLongA(uint64_t hwnd, int32_t index) {
  return int32_t(_getWindowLong(false, hwnd, index, 4));
}
QXC_W32_MS int32_t User32Exports::GetWindowLongW(uint64_t hwnd, int32_t index) {
  return int32_t(_getWindowLong(true, hwnd, index, 4));
}
// Width 8 reads eight extra bytes, so an index is valid up to cbWndExtra minus 8.
QXC_W32_MS uint64_t User32Exports::GetWindowLongPtrA(uint64_t hwnd, int32_t index) {
  return _getWindowLong(false, hwnd, index, 8);
}
QXC_W32_MS uint64_t User32Exports::GetWindowLongPtrW(uint64_t hwnd, int32_t index) {
  return _getWindowLong(true, hwnd, index, 8);
}
// The value is sign-extended to 64 bits. User data set to -1 here is stored as 0xFFFFFFFFFFFFFFFF
// and reads back as -1 at either width; in the extra bytes only the low four are written.
QXC_W32_MS int32_t User32Exports::SetWindowLongA(uint64_t hwnd, int32_t index, int32_t value) {
  return int32_t(_setWindowLong("SetWindowLongA", false, hwnd, index, 4, uint64_t(int64_t(value))));
}
QXC_W32_MS int32_t User32Exports::SetWindowLongW(uint64_t hwnd, int32_t index, int32_t value) {
  return int32_t(_setWindowLong("SetWindowLongW", true, hwnd, index, 4, uint64_t(int64_t(value))));
}
QXC_W32_MS uint64_t User32Exports::SetWindowLongPtrA(uint64_t hwnd, int32_t index, uint64_t value) {
  return _setWindowLong("SetWindowLongPtrA", false, hwnd, index, 8, value);
}
QXC_W32_MS uint64_t User32Exports::SetWindowLongPtrW(uint64_t hwnd, int32_t index, uint64_t value) {
  return _setWindowLong("SetWindowLongPtrW", true, hwnd, index, 8, value);
}

QXC_W32_MS uint64_t User32Exports::CallWindowProcA(uint64_t procedure, uint64_t hwnd, uint32_t message,
                                                   uint64_t wParam, uint64_t lParam) {
  return _callWindowProc("CallWindowProcA", procedure, hwnd, message, wParam, lParam);
}
QXC_W32_MS uint64_t User32Exports::CallWindowProcW(uint64_t procedure, uint64_t hwnd, uint32_t message,
                                                   uint64_t wParam, uint64_t lParam) {
  return _callWindowProc("CallWindowProcW", procedure, hwnd, message, wParam, lParam);
}
QXC_W32_MS uint64_t User32Exports::DefWindowProcA(uint64_t hwnd, uint32_t message, uint64_t wParam, uint64_t lParam) {
  return _defWindowProc("DefWindowProcA", hwnd, message, wParam, lParam);
}
QXC_W32_MS uint64_t User32Exports::DefWindowProcW(uint64_t hwnd, uint32_t message, uint64_t wParam, uint64_t lParam) {
  return _defWindowProc("DefWindowProcW", hwnd, message, wParam, lParam);
}

// Reads the parent from the record and does not learn an unrecorded window, which gives a warning
// and 0. A recorded window without a parent also gives 0, but no warning.
QXC_W32_MS uint64_t User32Exports::GetParent(uint64_t hwnd) {
  W32WindowMgr* manager = W32WindowMgr::current();
  uint64_t parent = 0;
  if (manager == nullptr || !manager->findKnownWindow(hwnd, &parent, nullptr)) {
    _logWarning("W32::GetParent; unknown parent, return 0");
    return 0;
  }
  return parent;
}

// Returns the thread id stored when the record was made. For an unrecorded window the result is 0
// and *processId is left untouched.
QXC_W32_MS uint32_t User32Exports::GetWindowThreadProcessId(uint64_t hwnd, uint32_t* processId) {
  W32WindowMgr* manager = W32WindowMgr::current();
  uint32_t threadId = 0;
  if (manager == nullptr || !manager->findKnownWindow(hwnd, nullptr, &threadId)) {
    _logWarning("W32::GetWindowThreadProcessId; unknown window, return 0");
    return 0;
  }
  // The record holds no process id, so the current process's id is reported; callers may pass null
  // if they don't want it.
  if (processId != nullptr) *processId = ApiCoreProcessThreads::GetCurrentProcessId();
  return threadId;
}

// This call and the two below go straight to the application; handles and flags fit in plain
// values, so no buffer is needed.
QXC_W32_MS uint64_t User32Exports::GetAncestor(uint64_t hwnd, uint32_t flags) {
  return _user32("GetAncestor", {_rpcPointer(hwnd), _rpcValue4(flags)});
}
QXC_W32_MS int32_t User32Exports::IsWindow(uint64_t hwnd) { return int32_t(_user32("IsWindow", {_rpcPointer(hwnd)})); }
QXC_W32_MS uint64_t User32Exports::SetParent(uint64_t child, uint64_t parent) {
  return _user32("SetParent", {_rpcPointer(child), _rpcPointer(parent)});
}

}  // namespace QXC::W32
