/*
 * Keeps one process's kernel records of window classes and windows, in separate A and W sets.
 * Classes are filed by atom, and a window record points to its class record and owns the window's
 * extra bytes. A window enters when it is created, or when a long value is first asked of an
 * unknown handle and the application supplies its class name and parent. Long values are then
 * served from the records, and erasing a class removes its windows' records too. The lock `tables`
 * covers classes and windows and is not held during the forwarded calls that learn a window;
 * `mutex` covers the thunk and bitmap maps.
 */
#include "w32/ui/w32windowmgr.h"

#include "hw/debuglog.h"
#include "kernel/task.h"
#include "kksyslib/sysmemory.h"
#include "krnl0lib/dataservices/rpcconnection.h"
#include "w32/core/w32forward.h"
#include "w32/core/w32handles.h"
#include "qxerror.h"

#include <cstring>
#include <new>
#include <type_traits>

namespace QXC {

namespace {

constexpr const char* kUser32 = "user32.dll";
// Negative indexes select fixed fields of a record; indexes from 0 up are byte offsets into the
// window's extra bytes.
constexpr int32_t kGwlpWndProc = -4;
constexpr int32_t kGwlpUserData = -21;
constexpr int32_t kGclpHCursor = -12;
constexpr int32_t kGclpHbrBackground = -10;
// The class-name buffers of the learning step, in characters.
constexpr int32_t kNameUnitsA = 260;
constexpr int32_t kNameUnitsW = 520;
// The converted name of an unregister, terminator included.
constexpr int32_t kConvertedName = 260;
// A callback thunk for a window procedure: four arguments, kind 1.
constexpr int32_t kWindowProcArguments = 4;
constexpr int32_t kWindowProcKind = 1;

// Compares unit by unit up to the terminator. A null pointer on either side counts as an empty
// text, so null and "" are equal.
template <typename Char>
bool _sameName(uint64_t recorded, const Char* name) {
  // An atom in the name field is no text: such a record is passed over.
  if (W32::_isAtom(recorded)) return false;
  const Char* a = reinterpret_cast<const Char*>(uintptr_t(recorded));
  const Char* b = name;
  static const Char empty[1] = {0};
  if (a == nullptr) a = empty;
  if (b == nullptr) b = empty;
  for (;; ++a, ++b) {
    if (*a != *b) return false;
    if (*a == 0) return true;
  }
}

// Looks a class up by atom directly, or by walking the map and comparing names. An hInstance of 0
// accepts any record; another value must equal the recorded one or the result is null. The pointer
// leads into the map itself, so the caller has to hold `tables` during the search.
template <typename Class, typename Char>
Class* _findClass(_Map<uint16_t, Class>& classes, uint64_t hInstance, uint64_t nameOrAtom) {
  if (W32::_isAtom(nameOrAtom)) {
    auto it = classes.find(uint16_t(nameOrAtom));
    if (it == classes.end()) return nullptr;
    if (hInstance != 0 && hInstance != it->value.hInstance) return nullptr;
    return &it->value;
  }
  const Char* name = reinterpret_cast<const Char*>(uintptr_t(nameOrAtom));
  for (auto it = classes.begin(); it != classes.end(); ++it) {
    if (!_sameName(it->value.lpszClassName, name)) continue;
    if (hInstance != 0 && hInstance != it->value.hInstance) return nullptr;
    return &it->value;
  }
  return nullptr;
}

// Erases the first class of name (or the atom) from classes; the erased
// record's address, or null.
template <typename Class, typename Char>
const void* _eraseClass(_Map<uint16_t, Class>& classes, uint64_t nameOrAtom) {
  if (W32::_isAtom(nameOrAtom)) {
    auto it = classes.find(uint16_t(nameOrAtom));
    if (it == classes.end()) return nullptr;
    // Taken before the erase and used afterwards only to compare with the class pointers in window
    // records; it must not be read through any more.
    const void* record = &it->value;
    classes.erase(it);
    return record;
  }
  const Char* name = reinterpret_cast<const Char*>(uintptr_t(nameOrAtom));
  for (auto it = classes.begin(); it != classes.end(); ++it) {
    if (!_sameName(it->value.lpszClassName, name)) continue;
    const void* record = &it->value;
    classes.erase(it);
    return record;
  }
  return nullptr;
}

// Id of the calling W32 thread, or 0 when there is no process, task or thread record. A window
// record stores that 0 as it is.
uint32_t _currentThreadId() {
  W32Process* process = W32Process::current();
  if (process == nullptr || Task::current() == nullptr) return 0;
  W32Thread* thread = process->threads.currentThread(RpcConnection::current());
  return thread != nullptr ? thread->getThreadId() : 0;
}

}  // namespace

// ---- the window tables --------------------------------------------------------------------

W32WindowMgr::WindowEntry* W32WindowMgr::WindowTable::find(uint64_t hwnd) {
  // A linear search. The pointer it returns holds only until the table next changes, because
  // append can move the whole storage and removeAt shifts the later records.
  for (int32_t i = 0; i < count; ++i) {
    if (storage[i].hwnd == hwnd) return &storage[i];
  }
  return nullptr;
}

// Stores a byte copy of the entry and takes over its extra bytes, so the caller must not free
// them.
void W32WindowMgr::WindowTable::append(const WindowEntry& entry) {
  if (count == capacity) {
    // Doubles the capacity, with a special step for the start: 0, 1, 2, 4, 8.
    const int32_t grown = count + (count > 1 ? count : 1);
    auto* bigger = static_cast<WindowEntry*>(::operator new(size_t(grown) * sizeof(WindowEntry)));
    // The records move over with the ownership of their extra bytes.
    if (count != 0) std::memcpy(static_cast<void*>(bigger), storage, size_t(count) * sizeof(WindowEntry));
    ::operator delete(storage);
    storage = bigger;
    capacity = grown;
  }
  std::memcpy(static_cast<void*>(&storage[count++]), &entry, sizeof entry);
}

// The index must be below count. The order of the remaining records is kept.
void W32WindowMgr::WindowTable::removeAt(int32_t index) {
  // Has to come before the move, which overwrites the only pointer to these bytes.
  if (storage[index].ownsExtra) ::operator delete(storage[index].extra);
  // Closes the gap: with 5 records and index 1, the 3 records behind it move down by one.
  std::memmove(static_cast<void*>(&storage[index]), &storage[index + 1],
               size_t(count - index - 1) * sizeof(WindowEntry));
  --count;
}

// Leaves an empty table that can be filled again, as the capacity of 0 makes the next append
// allocate.
void W32WindowMgr::WindowTable::clear() {
  for (int32_t i = 0; i < count; ++i) {
    if (storage[i].ownsExtra) ::operator delete(storage[i].extra);
  }
  ::operator delete(storage);
  storage = nullptr;
  count = capacity = 0;
}

// ---- the manager --------------------------------------------------------------------------

W32WindowMgr* W32WindowMgr::current() {
  W32Process* process = W32Process::current();
  if (process == nullptr) return nullptr;
  // Pairs with the exchange below, so a task that sees the pointer also sees the fully built
  // manager.
  W32ProcessPart* present = __atomic_load_n(&process->windowManager, __ATOMIC_ACQUIRE);
  if (present == nullptr) {
    // Made on first use and without a lock, so two tasks may each build one; the exchange decides
    // which of them stays.
    auto* made = new W32WindowMgr;
    W32ProcessPart* expected = nullptr;
    if (__atomic_compare_exchange_n(&process->windowManager, &expected, made, false, __ATOMIC_ACQ_REL,
                                    __ATOMIC_ACQUIRE)) {
      present = made;
    } else {
      // Another task was first. The failed exchange has put that task's pointer into `expected`,
      // and it is used instead.
      delete made;
      present = expected;
    }
  }
  return static_cast<W32WindowMgr*>(present);
}

// The tables hold raw memory with no cleanup of their own here, so the storage and the extra bytes
// are released explicitly.
W32WindowMgr::~W32WindowMgr() {
  windowsW.clear();
  windowsA.clear();
}

// Copies the record while the lock is held, so an unregister on another task can't erase it
// halfway through.
bool W32WindowMgr::classInfo(bool wide, uint64_t hInstance, uint64_t nameOrAtom, void* wndClass) {
  _W32TaskGuard guard(tables);
  const void* found = wide ? static_cast<const void*>(_findClass<W32::WndClassW, char16_t>(classesW, hInstance, nameOrAtom))
                           : static_cast<const void*>(_findClass<W32::WndClassA, char>(classesA, hInstance, nameOrAtom));
  if (found == nullptr) return false;
  std::memcpy(wndClass, found, size_t(W32::kWndClassBytes));
  return true;
}

// The lock ends with the return, so the pointer holds only as long as no unregister erases the
// class.
W32::WndClassA* W32WindowMgr::findClassA(uint64_t hInstance, uint64_t nameOrAtom) {
  _W32TaskGuard guard(tables);
  return _findClass<W32::WndClassA, char>(classesA, hInstance, nameOrAtom);
}

W32::WndClassW* W32WindowMgr::findClassW(uint64_t hInstance, uint64_t nameOrAtom) {
  _W32TaskGuard guard(tables);
  return _findClass<W32::WndClassW, char16_t>(classesW, hInstance, nameOrAtom);
}

// Filed under the atom, which must be filled in already. The name field remains the DLL's pointer,
// and name searches read through it later, so that text has to stay in place while the class is
// registered.
void W32WindowMgr::insertClassA(const W32::WndClassA& wndClass) {
  _W32TaskGuard guard(tables);
  classesA.insert(wndClass.atom, wndClass);
}

void W32WindowMgr::insertClassW(const W32::WndClassW& wndClass) {
  _W32TaskGuard guard(tables);
  classesW.insert(wndClass.atom, wndClass);
}

// Adds a record for hwnd to the table that matches the class type. Returns 0 when the class is
// unknown, otherwise hwnd, whether the record is new or was there before.
template <typename Class>
uint64_t W32WindowMgr::_addWindow(_Map<uint16_t, Class>& classes, WindowTable& table, uint64_t nameOrAtom,
                                  uint64_t parent, uint64_t hwnd) {
  // The thread record may be asked of the application: before the lock.
  const uint32_t threadId = _currentThreadId();
  _W32TaskGuard guard(tables);
  using Char = std::conditional_t<std::is_same_v<Class, W32::WndClassA>, char, char16_t>;
  // Instance 0 accepts the class whichever module registered it; the callers pass no instance
  // along.
  Class* wndClass = _findClass<Class, Char>(classes, 0, nameOrAtom);
  if (wndClass == nullptr) return 0;
  // The window may have been learned already, for example when its long values were asked for
  // before the creating call returned. The existing record stays, along with values set in it.
  if (table.find(hwnd) != nullptr) return hwnd;
  WindowEntry entry{};
  entry.hwnd = hwnd;
  entry.parent = parent;
  entry.wndClass = wndClass;
  // A negative count is treated as none.
  const int32_t extraBytes = wndClass->cbWndExtra > 0 ? wndClass->cbWndExtra : 0;
  // At least one byte is allocated, so `extra` points to real memory even when the class asks for
  // no extra bytes.
  entry.extra = static_cast<uint8_t*>(::operator new(size_t(extraBytes > 0 ? extraBytes : 1)));
  entry.ownsExtra = 1;
  entry.userData = 0;
  // Each window starts with the class's procedure and has its own copy, so setWindowLong changes
  // this window and not the class.
  entry.wndProc = wndClass->lpfnWndProc;
  entry.threadId = threadId;
  table.append(entry);
  return hwnd;
}

uint64_t W32WindowMgr::_addWindowA(uint64_t nameOrAtom, uint64_t parent, uint64_t hwnd) {
  return _addWindow(classesA, windowsA, nameOrAtom, parent, hwnd);
}

uint64_t W32WindowMgr::_addWindowW(uint64_t nameOrAtom, uint64_t parent, uint64_t hwnd) {
  return _addWindow(classesW, windowsW, nameOrAtom, parent, hwnd);
}

// Finds the A record, learning the window if it is missing. The lock is released in between
// because learning makes forwarded calls and takes `tables` itself. A learned window goes into the
// table its own kind selects, so the second search can still return null.
W32WindowMgr::WindowEntry* W32WindowMgr::_windowEntryA(uint64_t hwnd) {
  {
    _W32TaskGuard guard(tables);
    if (WindowEntry* entry = windowsA.find(hwnd)) return entry;
  }
  _addForeignWindow(hwnd);
  _W32TaskGuard guard(tables);
  return windowsA.find(hwnd);
}

W32WindowMgr::WindowEntry* W32WindowMgr::_windowEntryW(uint64_t hwnd) {
  {
    _W32TaskGuard guard(tables);
    if (WindowEntry* entry = windowsW.find(hwnd)) return entry;
  }
  _addForeignWindow(hwnd);
  _W32TaskGuard guard(tables);
  return windowsW.find(hwnd);
}

uint64_t W32WindowMgr::_addForeignWindow(uint64_t hwnd) {
  {
    _W32TaskGuard guard(tables);
    // Either table counts as known, so a window created through one set is not learned again for
    // the other.
    if (windowsA.find(hwnd) != nullptr || windowsW.find(hwnd) != nullptr) return hwnd;
  }
  // The window's own kind, not the caller's, chooses the class map that is searched and the table
  // that is filled.
  const bool unicode = W32::_forward(kUser32, "IsWindowUnicode", {W32::_rpcPointer(hwnd)}) != 0;
  if (unicode) {
    // One unit longer than the count given to the application, which leaves room for the
    // terminator set below.
    char16_t name[kNameUnitsW + 1] = {};
    RpcBuffer block(name, kNameUnitsW * 2, RpcBuffer::kInOut);
    if (!block.valid()) return 0;
    const uint64_t length = W32::_forward(kUser32, "GetClassNameW",
                                          {W32::_rpcPointer(hwnd), W32::_rpcBuffer(block), W32::_rpcValue8(kNameUnitsW)});
    // The name has to be back in the local array before it is read; releasing without a copy then
    // avoids a second transfer.
    block.copyBack();
    block.releaseWithoutCopy();
    // A length of 0 means no class name was obtained, and without one no class can be matched.
    if (uint32_t(length) == 0) return 0;
    name[kNameUnitsW] = 0;
    const uint64_t parent = W32::_forward(kUser32, "GetParent", {W32::_rpcPointer(hwnd)});
    // The local name serves only for the class search; the record keeps the class pointer and not
    // this text. If another task has learned the window meanwhile, _addWindow finds that record
    // and adds no second one.
    return _addWindowW(uint64_t(uintptr_t(name)), parent, hwnd);
  }
  char name[kNameUnitsA + 1] = {};
  // The narrow path takes the same steps, with 260 units of one byte each.
  RpcBuffer block(name, kNameUnitsA, RpcBuffer::kInOut);
  if (!block.valid()) return 0;
  const uint64_t length = W32::_forward(kUser32, "GetClassNameA",
                                        {W32::_rpcPointer(hwnd), W32::_rpcBuffer(block), W32::_rpcValue8(kNameUnitsA)});
  block.copyBack();
  block.releaseWithoutCopy();
  if (uint32_t(length) == 0) return 0;
  name[kNameUnitsA] = 0;
  const uint64_t parent = W32::_forward(kUser32, "GetParent", {W32::_rpcPointer(hwnd)});
  return _addWindowA(uint64_t(uintptr_t(name)), parent, hwnd);
}

// Drops the first record of hwnd, searching the A table before the W table, and frees its extra
// bytes. Returns false for an unknown window.
bool W32WindowMgr::_removeWindowEntry(uint64_t hwnd) {
  _W32TaskGuard guard(tables);
  for (WindowTable* table : {&windowsA, &windowsW}) {
    for (int32_t i = 0; i < table->count; ++i) {
      if (table->storage[i].hwnd != hwnd) continue;
      table->removeAt(i);
      return true;
    }
  }
  return false;
}

// Only looks and never asks the application. The values are copied out under the lock, and a null
// output pointer means that value is not wanted.
bool W32WindowMgr::findKnownWindow(uint64_t hwnd, uint64_t* parent, uint32_t* threadId) {
  _W32TaskGuard guard(tables);
  WindowEntry* entry = windowsA.find(hwnd);
  if (entry == nullptr) entry = windowsW.find(hwnd);
  if (entry == nullptr) return false;
  if (parent != nullptr) *parent = entry->parent;
  if (threadId != nullptr) *threadId = entry->threadId;
  return true;
}

namespace {

// The offset of an extra-byte index that lies inside the window's bytes.
bool _extraInRange(const W32WindowMgr::WindowEntry& entry, int32_t index, int32_t width) {
  // The A type also serves W records, as cbWndExtra lies before the name fields where both layouts
  // agree.
  const int32_t bytes = static_cast<const W32::WndClassA*>(entry.wndClass)->cbWndExtra;
  // The whole read must fit: with 16 extra bytes and width 8, index 8 is accepted (8 + 8 = 16) and
  // index 12 is refused (20). The 64-bit sum keeps an index near the int32_t limit from wrapping
  // round.
  return index >= 0 && int64_t(index) + width <= int64_t(bytes);
}

}  // namespace

bool W32WindowMgr::getWindowLong(bool wide, uint64_t hwnd, int32_t index, int32_t width, uint64_t* value) {
  // This call makes sure the window has been learned. Its pointer is only tested and not kept,
  // since the lock has been released by the time it returns.
  if (wide ? _windowEntryW(hwnd) == nullptr : _windowEntryA(hwnd) == nullptr) return false;
  _W32TaskGuard guard(tables);
  // Found again under the lock: another task may have moved the records.
  WindowEntry* entry = (wide ? windowsW : windowsA).find(hwnd);
  if (entry == nullptr) return false;
  if (index == kGwlpWndProc) {
    *value = entry->wndProc;
  } else if (index == kGwlpUserData) {
    *value = entry->userData;
  } else if (_extraInRange(*entry, index, width)) {
    *value = 0;
    // With width 4 only the low half of the zeroed value is filled, so no stale upper bytes reach
    // the caller.
    std::memcpy(value, entry->extra + index, size_t(width));
  } else {
    // Any other index, or an offset outside the extra bytes, fails, and the exports turn that into
    // 0.
    return false;
  }
  return true;
}

// Works like getWindowLong and hands back the previous value through `old`, which is left
// unwritten on failure.
bool W32WindowMgr::setWindowLong(bool wide, uint64_t hwnd, int32_t index, int32_t width, uint64_t value,
                                 uint64_t* old) {
  if (wide ? _windowEntryW(hwnd) == nullptr : _windowEntryA(hwnd) == nullptr) return false;
  _W32TaskGuard guard(tables);
  WindowEntry* entry = (wide ? windowsW : windowsA).find(hwnd);
  if (entry == nullptr) return false;
  if (index == kGwlpWndProc) {
    *old = entry->wndProc;
    // Stored exactly as passed; turning it into a thunk for the application is the export's task.
    entry->wndProc = value;
  } else if (index == kGwlpUserData) {
    *old = entry->userData;
    entry->userData = value;
  } else if (_extraInRange(*entry, index, width)) {
    *old = 0;
    // The old bytes must be saved before the next line overwrites them.
    std::memcpy(old, entry->extra + index, size_t(width));
    std::memcpy(entry->extra + index, &value, size_t(width));
  } else {
    return false;
  }
  return true;
}

// Finds the class through the window's record. Only the cursor and the background brush are
// answered; other indexes return false.
bool W32WindowMgr::getClassLong(bool wide, uint64_t hwnd, int32_t index, uint64_t* value) {
  if (wide ? _windowEntryW(hwnd) == nullptr : _windowEntryA(hwnd) == nullptr) return false;
  _W32TaskGuard guard(tables);
  WindowEntry* entry = (wide ? windowsW : windowsA).find(hwnd);
  if (entry == nullptr) return false;
  // The A and W records have one layout up to the names.
  const auto* wndClass = static_cast<const W32::WndClassA*>(entry->wndClass);
  if (index == kGclpHCursor) {
    *value = wndClass->hCursor;
  } else if (index == kGclpHbrBackground) {
    *value = wndClass->hbrBackground;
  } else {
    return false;
  }
  return true;
}

// Turns a window procedure into an address the application can call, and remembers each thunk so
// that a procedure gets just one. With `always` false, an address in the application's range that
// has no thunk yet is returned unchanged. A result of 0 can mean that no thunk could be made.
uint64_t W32WindowMgr::userWindowProc(uint64_t procedure, bool always) {
  _W32TaskGuard guard(mutex);
  uint64_t result = 0;
  auto known = windowProcs.find(procedure);
  if (known != windowProcs.end()) {
    result = known->value;
  } else {
    // Without system information the limit is 0, so every non-zero address is treated as a kernel
    // one and gets a thunk.
    const SystemInfo* info = _getSystemInfo();
    const uint64_t highest = info != nullptr ? info->highestApplicationAddress : 0;
    if (!always && procedure <= highest) {
      result = procedure;
    } else {
      RpcConnection* connection = RpcConnection::current();
      uint64_t thunk = 0;
      const int32_t status = connection->checkInitialized()
                                 ? connection->makeThunk(procedure, kWindowProcArguments, kWindowProcKind, &thunk)
                                 : int32_t(QXERROR_FAILED);
      // A failure is logged but not remembered, so the next call for this procedure tries again.
      if (status != 0) {
        _logWarning("W32: unable to create window procedure (error %X)", status);
      } else {
        windowProcs.insert(procedure, thunk);
        result = thunk;
      }
    }
  }
  return result;
}

// Removes the records of all windows of a class. The caller holds `tables`, and wndClass is only
// compared, so it may already have been erased.
void W32WindowMgr::_forgetWindowsOf(WindowTable& table, const void* wndClass) {
  for (int32_t i = 0; i < table.count;) {
    if (table.storage[i].wndClass == wndClass) {
      // The index stays, because the next record has just moved into this place.
      table.removeAt(i);
    } else {
      ++i;
    }
  }
}

// Removes the class from both maps, since the A and W forms of a name count as one class here. An
// atom is looked up in both directly; a name is converted for the W map. Window records go under
// the same lock, so no task sees a window without its class.
void W32WindowMgr::unregisterClassA(uint64_t nameOrAtom) {
  _W32TaskGuard guard(tables);
  // Records of windows of an erased class would refer to freed memory.
  if (W32::_isAtom(nameOrAtom)) {
    if (const void* erased = _eraseClass<W32::WndClassA, char>(classesA, nameOrAtom)) _forgetWindowsOf(windowsA, erased);
    if (const void* erased = _eraseClass<W32::WndClassW, char16_t>(classesW, nameOrAtom))
      _forgetWindowsOf(windowsW, erased);
    return;
  }
  if (const void* erased = _eraseClass<W32::WndClassA, char>(classesA, nameOrAtom)) _forgetWindowsOf(windowsA, erased);
  const char* name = reinterpret_cast<const char*>(uintptr_t(nameOrAtom));
  char16_t widened[kConvertedName] = {};
  int32_t i = 0;
  // A null name is converted to an empty text.
  for (; name != nullptr && name[i] != 0; ++i) {
    // A longer name has no wide twin here.
    if (i == kConvertedName - 1) return;
    // Sign-extended without a code page: 0x41 gives 0x0041 and 0xE9 gives 0xFFE9.
    widened[i] = char16_t(int16_t(int8_t(name[i])));
  }
  widened[i] = 0;
  if (const void* erased = _eraseClass<W32::WndClassW, char16_t>(classesW, uint64_t(uintptr_t(widened))))
    _forgetWindowsOf(windowsW, erased);
}

// The mirror of unregisterClassA: the W map is searched with the name as given, the A map with a
// narrowed copy.
void W32WindowMgr::unregisterClassW(uint64_t nameOrAtom) {
  _W32TaskGuard guard(tables);
  if (W32::_isAtom(nameOrAtom)) {
    if (const void* erased = _eraseClass<W32::WndClassW, char16_t>(classesW, nameOrAtom))
      _forgetWindowsOf(windowsW, erased);
    if (const void* erased = _eraseClass<W32::WndClassA, char>(classesA, nameOrAtom)) _forgetWindowsOf(windowsA, erased);
    return;
  }
  if (const void* erased = _eraseClass<W32::WndClassW, char16_t>(classesW, nameOrAtom))
    _forgetWindowsOf(windowsW, erased);
  const char16_t* name = reinterpret_cast<const char16_t*>(uintptr_t(nameOrAtom));
  char narrowed[kConvertedName] = {};
  int32_t i = 0;
  for (; name != nullptr && name[i] != 0; ++i) {
    // Names of up to 259 units fit with their terminator. For a longer one the W class is already
    // gone and the A map is left alone.
    if (i == kConvertedName - 1) return;
    // Keeps the low byte, which undoes the widening above: 0xFFE9 becomes 0xE9 again.
    narrowed[i] = char(name[i] & 0xFF);
  }
  narrowed[i] = 0;
  if (const void* erased = _eraseClass<W32::WndClassA, char>(classesA, uint64_t(uintptr_t(narrowed))))
    _forgetWindowsOf(windowsA, erased);
}

// Remembers which kernel address belongs to an application address of bitmap bits. This map shares
// `mutex` with the thunks, so it doesn't wait for window lookups.
void W32WindowMgr::addKernelBits(uint64_t applicationBits, uint64_t kernelBits) {
  _W32TaskGuard guard(mutex);
  dibBits.insert(applicationBits, kernelBits);
}

// Returns 0 for an address that was not added; it must match exactly, so an address inside the
// bits is not found.
uint64_t W32WindowMgr::findKernelBits(uint64_t applicationBits) {
  _W32TaskGuard guard(mutex);
  auto it = dibBits.find(applicationBits);
  return it != dibBits.end() ? it->value : 0;
}

}  // namespace QXC
