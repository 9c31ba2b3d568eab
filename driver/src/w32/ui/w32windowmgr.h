// The per-process window manager: what a kernel DLL must have at hand of the
// windows that live in the application (their classes as the DLL passed
// them, one record per known window, the thunks of kernel window procedures
// and the kernel view of DIB-section bits). The real windows, their queues
// and their painting belong to the application's user32.dll.
#pragma once

#include "kernel/tasksync.h"
#include "ktree.h"
#include "w32/core/w32process.h"

#include <cstddef>
#include <cstdint>

namespace QXC {

namespace W32 {

// WNDCLASSA/W in the 64-bit layout as the kernel DLL passed it, and the atom
// the application's RegisterClass returned. The name fields point to narrow
// (A) or wide (W) text of the kernel DLL, or hold a resource number or atom.
template <typename Char>
struct _WndClass {
  uint32_t style;
  uint64_t lpfnWndProc;
  int32_t cbClsExtra;
  int32_t cbWndExtra;
  uint64_t hInstance;
  uint64_t hIcon;
  uint64_t hCursor;
  uint64_t hbrBackground;
  uint64_t lpszMenuName;
  uint64_t lpszClassName;
  uint16_t atom;
};
using WndClassA = _WndClass<char>;
using WndClassW = _WndClass<char16_t>;
// The WNDCLASS part that crosses and that GetClassInfo fills.
constexpr int32_t kWndClassBytes = 72;
static_assert(offsetof(WndClassA, lpfnWndProc) == 8 && offsetof(WndClassA, cbWndExtra) == 20 &&
              offsetof(WndClassA, hInstance) == 24 && offsetof(WndClassA, hCursor) == 40 &&
              offsetof(WndClassA, lpszClassName) == 64 && offsetof(WndClassA, atom) == kWndClassBytes);

// A class-name argument below 0x10000 with a non-zero low word is an atom.
inline bool _isAtom(uint64_t nameOrAtom) { return nameOrAtom < 0x10000 && (nameOrAtom & 0xFFFF) != 0; }

}  // namespace W32

// What gdi32 needs of the window manager: the kernel view of the bits of a
// DIB section that it made visible to the kernel. The DIB-section export
// enters the pair; GetObject looks the application address up.
class W32DibBitsMap {
 public:
  virtual void addKernelBits(uint64_t applicationBits, uint64_t kernelBits) = 0;
  virtual uint64_t findKernelBits(uint64_t applicationBits) = 0;

 protected:
  ~W32DibBitsMap() = default;
};

class W32WindowMgr final : public W32ProcessPart, public W32DibBitsMap {
 public:
#pragma pack(push, 1)
  struct WindowEntry {
    uint64_t hwnd;
    uint64_t parent;
    void* wndClass;  // W32::WndClassA in windowsA, W32::WndClassW in windowsW
    uint8_t* extra;
    uint8_t ownsExtra;
    uint64_t userData;
    uint64_t wndProc;
    uint32_t threadId;
  };
#pragma pack(pop)
  static_assert(sizeof(WindowEntry) == 53);

  // A growable array of records in the order they were added.
  struct WindowTable {
    WindowEntry* storage = nullptr;
    int32_t count = 0;
    int32_t capacity = 0;
    WindowEntry* find(uint64_t hwnd);
    void append(const WindowEntry& entry);
    // Removes the record at index; the ones behind it move up.
    void removeAt(int32_t index);
    void clear();
  };

  // The window manager of the calling task's process, made with its Win32
  // state on first use; null outside a process.
  static W32WindowMgr* current();

  W32WindowMgr() = default;
  ~W32WindowMgr() override;
  W32WindowMgr(const W32WindowMgr&) = delete;
  W32WindowMgr& operator=(const W32WindowMgr&) = delete;

  W32::WndClassA* findClassA(uint64_t hInstance, uint64_t nameOrAtom);
  W32::WndClassW* findClassW(uint64_t hInstance, uint64_t nameOrAtom);
  // The 72 WNDCLASS bytes of the class into wndClass, read under the lock;
  // false when no class of that name or atom (and instance) is registered.
  bool classInfo(bool wide, uint64_t hInstance, uint64_t nameOrAtom, void* wndClass);
  // Enters the class under its atom unless the atom is present.
  void insertClassA(const W32::WndClassA& wndClass);
  void insertClassW(const W32::WndClassW& wndClass);

  uint64_t _addWindowA(uint64_t nameOrAtom, uint64_t parent, uint64_t hwnd);
  uint64_t _addWindowW(uint64_t nameOrAtom, uint64_t parent, uint64_t hwnd);
  // The record of hwnd, learning the window from the application first when
  // the table does not hold it. The record stays valid until the calling
  // task's next call of the window manager; tables is held meanwhile by the
  // long-value operations below.
  WindowEntry* _windowEntryA(uint64_t hwnd);
  WindowEntry* _windowEntryW(uint64_t hwnd);
  uint64_t _addForeignWindow(uint64_t hwnd);
  bool _removeWindowEntry(uint64_t hwnd);
  // The record of hwnd in windowsA, else windowsW; nothing is learnt.
  bool findKnownWindow(uint64_t hwnd, uint64_t* parent, uint32_t* threadId);

  // The long values of a window (width 4 or 8); false when the window has
  // no record or the index is not one kept here.
  bool getWindowLong(bool wide, uint64_t hwnd, int32_t index, int32_t width, uint64_t* value);
  // Stores value; old receives the value it replaced. For the window
  // procedure the caller hands the application the new thunk.
  bool setWindowLong(bool wide, uint64_t hwnd, int32_t index, int32_t width, uint64_t value, uint64_t* old);
  bool getClassLong(bool wide, uint64_t hwnd, int32_t index, uint64_t* value);

  uint64_t userWindowProc(uint64_t procedure, bool always);

  void unregisterClassA(uint64_t nameOrAtom);
  void unregisterClassW(uint64_t nameOrAtom);

  void addKernelBits(uint64_t applicationBits, uint64_t kernelBits) override;
  uint64_t findKernelBits(uint64_t applicationBits) override;

  _Map<uint16_t, W32::WndClassA> classesA;
  _Map<uint16_t, W32::WndClassW> classesW;
  WindowTable windowsA;
  WindowTable windowsW;
  _Map<uint64_t, uint64_t> dibBits;
  _Map<uint64_t, uint64_t> windowProcs;
  // Guards dibBits and windowProcs.
  TaskMutex mutex;
  // Guards the registries and the tables, never across a forwarded call:
  // window procedures nest in those and come back here.
  TaskMutex tables;

 private:
  template <typename Class>
  uint64_t _addWindow(_Map<uint16_t, Class>& classes, WindowTable& table, uint64_t nameOrAtom, uint64_t parent,
                      uint64_t hwnd);
  // Removes the records of the windows of a class that is erased.
  void _forgetWindowsOf(WindowTable& table, const void* wndClass);
};

}  // namespace QXC
