// The window system of the application's user32.dll and comctl32.dll.
// A window procedure is called without the system's lock held: it may be a
// kernel DLL's procedure reached through a thunk, whose forwarded calls come
// back here on the same thread.
#include "win32/window_system.h"

#include "win32/device_io.h"

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstring>
#include <deque>
#include <map>
#include <mutex>
#include <string>

namespace win32 {
namespace {

using WindowProc = uint64_t (*)(uint64_t, uint32_t, uint64_t, uint64_t);

constexpr DWORD ERROR_INVALID_WINDOW_HANDLE = 1400;
constexpr DWORD ERROR_CANNOT_FIND_WND_CLASS = 1407;
constexpr DWORD ERROR_CLASS_ALREADY_EXISTS = 1410;
constexpr DWORD ERROR_CLASS_DOES_NOT_EXIST = 1411;
constexpr DWORD ERROR_CLASS_HAS_WINDOWS = 1412;
constexpr DWORD ERROR_RESOURCE_NAME_NOT_FOUND = 1814;
// The same number as ERROR_INVALID_PARAMETER in win32/types.h, under a name local to this
// namespace.
constexpr DWORD ERROR_INVALID_PARAMETER_CODE = 87;
constexpr DWORD ERROR_TIMEOUT_CODE = 1460;

constexpr uint32_t WM_CREATE = 0x01;
constexpr uint32_t WM_DESTROY = 0x02;
constexpr uint32_t WM_CLOSE = 0x10;
constexpr uint32_t WM_QUIT = 0x12;
constexpr uint32_t WM_GETMINMAXINFO = 0x24;
constexpr uint32_t WM_NCCREATE = 0x81;
constexpr uint32_t WM_NCDESTROY = 0x82;
// Toolbar messages count up from WM_USER (0x400), so these two numbers have a meaning for
// toolbarProc alone; another class may use them for something else.
constexpr uint32_t TB_ADDBUTTONSA = 0x414;
constexpr uint32_t TB_GETITEMRECT = 0x41D;

// Negative indexes name fields that the window record keeps, while zero and above are byte offsets
// into the window's extra bytes. longValue tells the two apart.
constexpr int32_t GWLP_WNDPROC = -4;
constexpr int32_t GWLP_HINSTANCE = -6;
constexpr int32_t GWLP_ID = -12;
constexpr int32_t GWL_STYLE = -16;
constexpr int32_t GWL_EXSTYLE = -20;
constexpr int32_t GWLP_USERDATA = -21;
constexpr uint32_t WS_CHILD = 0x40000000;
constexpr uint32_t WS_VISIBLE = 0x10000000;
// Two bits, one of which is WS_BORDER. A test for a caption therefore compares the whole mask,
// since a plain border would also give a nonzero result.
constexpr uint32_t WS_CAPTION = 0x00C00000;
constexpr uint32_t WS_BORDER = 0x00800000;
constexpr uint32_t WS_THICKFRAME = 0x00040000;

// Handles run 0x20010, 0x20020 and so on. They start above the desktop and monitor values, so a
// created window cannot be mistaken for either, and above 0xFFFF, so isAtom is false for them.
constexpr uint64_t kFirstWindow = 0x20010;
constexpr uint64_t kWindowStep = 0x10;
constexpr uint64_t kDesktopWindow = 0x10010;
constexpr uint64_t kPrimaryMonitor = 0x10001;
// Windows gives string atoms and registered messages the range from 0xC000 to 0xFFFF. The two
// counters are separate, so an atom and a message may share a number without harm.
constexpr uint16_t kFirstAtom = 0xC000;
constexpr uint32_t kFirstRegisteredMessage = 0xC000;
constexpr int32_t kScreenWidth = 1920;
constexpr int32_t kScreenHeight = 1080;
constexpr int32_t kTaskbarHeight = 40;
constexpr int32_t kCaptionHeight = 23;
constexpr int32_t kBorder = 1;
constexpr int32_t kFrame = 4;
// An empty queue is waited on this long; no input ever comes here.
constexpr auto kQueueWait = std::chrono::milliseconds(1000);

#pragma pack(push, 1)
// The caller's MSG in its 64-bit layout. Packing removes the compiler's own padding, so pad0 is
// written out to bring wParam to offset 16; the fields then add up to exactly 48 bytes.
struct Msg {
  uint64_t hwnd;
  uint32_t message;
  uint32_t pad0;
  uint64_t wParam;
  uint64_t lParam;
  uint32_t time;
  int32_t x, y;
  uint32_t priv;
};
#pragma pack(pop)
static_assert(sizeof(Msg) == 48);

struct Rect {
  int32_t left, top, right, bottom;
};

// WNDCLASSA/W in the 64-bit layout.
struct WndClass {
  // Four bytes of natural padding follow, which put lpfnWndProc at offset 8. This struct relies on
  // the compiler's alignment and must not be moved inside the packed region above.
  uint32_t style;
  uint64_t lpfnWndProc;
  int32_t cbClsExtra;
  int32_t cbWndExtra;
  uint64_t hInstance, hIcon, hCursor, hbrBackground, lpszMenuName, lpszClassName;
};
static_assert(sizeof(WndClass) == 72);

// CREATESTRUCTA/W in the 64-bit layout.
struct CreateStruct {
  uint64_t lpCreateParams, hInstance, hMenu, hwndParent;
  // Windows keeps the height before the width and y before x, the reverse of the CreateWindowEx
  // argument order, so the initialiser in createWindow lists them that way round.
  int32_t cy, cx, y, x;
  int32_t style;
  uint64_t lpszName, lpszClass;
  uint32_t dwExStyle;
};
static_assert(sizeof(CreateStruct) == 80 && offsetof(CreateStruct, lpszName) == 56);

// A registered class, keyed by its atom in System::classes. Windows copy the procedure, the
// character set and the extra size when they are created, and refer back to the class through the
// atom alone.
struct Class {
  std::u16string name;
  uint16_t atom = 0;
  bool unicode = false;
  uint64_t wndProc = 0;
  int32_t wndExtra = 0;
  uint64_t instance = 0;
  uint64_t cursor = 0;
  uint64_t background = 0;
};

// One window's record. A parent of 0 means top level, and x and y count from the parent's corner.
// wndProc starts as the class's procedure and can be replaced through setWindowLong, so callers
// must read it from here and not from the class.
struct Window {
  uint64_t hwnd = 0;
  uint16_t atom = 0;
  bool unicode = false;
  uint64_t parent = 0;
  uint32_t style = 0;
  uint32_t exStyle = 0;
  int32_t x = 0, y = 0, width = 0, height = 0;
  std::u16string text;
  uint64_t wndProc = 0;
  uint64_t userData = 0;
  uint64_t id = 0;
  uint64_t instance = 0;
  std::vector<uint8_t> extra;
  // The creating thread; postMessage puts messages for this window in that thread's queue.
  DWORD thread = 0;
  // Made on the first request, and used when no DC provider is set.
  uint64_t dc = 0;
};

// State kept per calling thread and created on first use by threadState. The queue holds posted
// messages; sent ones go straight to the procedure and are not stored here.
struct ThreadState {
  std::deque<Msg> queue;
  uint64_t active = 0, focus = 0, capture = 0;
  bool caret = false;
};

// The whole state of the window system, shared by all threads and guarded by lock. The mutex is
// not recursive, so code that holds it must not call a window procedure or another function that
// takes it.
struct System {
  std::mutex lock;
  // One condition for the queues of all threads, signalled by postMessage and waited on in
  // takeMessage.
  std::condition_variable posted;
  std::map<uint16_t, Class> classes;
  std::map<uint64_t, Window> windows;
  std::map<DWORD, ThreadState> threads;
  std::map<std::u16string, uint32_t> messages;
  std::vector<std::string> log;
  uint16_t nextAtom = kFirstAtom;
  uint64_t nextWindow = kFirstWindow;
  uint32_t nextMessage = kFirstRegisteredMessage;
  // The button that messageBox reports; 1 is IDOK.
  int32_t messageBoxAnswer = 1;
  uint64_t cursor = 0;
  int32_t cursorX = 0, cursorY = 0;
  // Borrowed, not owned: whoever sets it keeps it alive until it is replaced or set to null.
  WindowDcProvider* dcs = nullptr;
};

System& sys() {
  // Never destroyed: server threads may still be in a call while the program ends.
  static System* system = new System;
  // The static's initialisation is thread-safe in C++, so several threads may make the first call
  // at once and still share one System.
  return *system;
}

std::string hex(uint64_t value) {
  // Room for the longest result: "0x", sixteen digits and the terminator make 19 characters.
  char text[24];
  std::snprintf(text, sizeof text, "0x%llx", static_cast<unsigned long long>(value));
  return text;
}

// For log text only. A unit outside ASCII becomes '?', so a surrogate pair shows as two of them.
std::string narrowed(const std::u16string& text) {
  std::string out;
  for (char16_t c : text) out += c < 0x80 ? char(c) : '?';
  return out;
}

// Widens unit by unit without a code page, and a null pointer gives an empty text. The step
// through the unsigned type matters for narrow text: the byte 0xE9 becomes 0x00E9, where a signed
// char would be extended to 0xFFE9.
template <typename Char>
std::u16string textOf(const Char* text) {
  std::u16string out;
  for (; text != nullptr && *text != 0; ++text) out += char16_t(std::make_unsigned_t<Char>(*text));
  return out;
}

// Folds the letters A to Z alone, so names that differ in the case of an accented letter stay
// different.
std::u16string lowered(std::u16string text) {
  for (char16_t& c : text) {
    if (c >= 'A' && c <= 'Z') c = char16_t(c + 0x20);
  }
  return text;
}

// The caller must hold the lock. Lines pile up until clearWindowSystemLog or resetWindowSystem
// drops them.
void note(System& s, const std::string& line) { s.log.push_back(line); }

// Windows passes either a pointer or a small integer in the same argument. Values from 1 to 0xFFFF
// are taken as atoms or resource numbers, and 0 is neither an atom nor a name.
bool isAtom(uint64_t value) { return value < 0x10000 && (value & 0xFFFF) != 0; }

// The class of a name or atom; class names are compared without case.
Class* findClass(System& s, uint64_t nameOrAtom, bool unicode) {
  // This has to come before the name is read: an atom is no address, and textOf would follow it as
  // one.
  if (isAtom(nameOrAtom)) {
    auto it = s.classes.find(uint16_t(nameOrAtom));
    return it != s.classes.end() ? &it->second : nullptr;
  }
  if (nameOrAtom == 0) return nullptr;
  const std::u16string name = lowered(unicode ? textOf(reinterpret_cast<const char16_t*>(nameOrAtom))
                                              : textOf(reinterpret_cast<const char*>(nameOrAtom)));
  // The map is keyed by atom, so a name needs a scan. Both sides are folded, and "BUTTON"
  // therefore finds the class registered as "Button".
  for (auto& [atom, c] : s.classes) {
    if (lowered(c.name) == name) return &c;
  }
  return nullptr;
}

std::string classText(uint64_t nameOrAtom, bool unicode) {
  if (isAtom(nameOrAtom)) return "#" + std::to_string(nameOrAtom);
  if (nameOrAtom == 0) return "(null)";
  return narrowed(unicode ? textOf(reinterpret_cast<const char16_t*>(nameOrAtom))
                          : textOf(reinterpret_cast<const char*>(nameOrAtom)));
}

// The pointer is good while the lock is held and the window is not erased. Inserting other windows
// leaves it valid, as map elements do not move.
Window* findWindow(System& s, uint64_t hwnd) {
  auto it = s.windows.find(hwnd);
  return it != s.windows.end() ? &it->second : nullptr;
}

// Needs the lock, because operator[] adds an entry the first time a thread is seen.
ThreadState& threadState(System& s) { return s.threads[GetCurrentThreadId()]; }

// The window's procedure, called without the lock.
uint64_t deliver(uint64_t wndProc, uint64_t hwnd, uint32_t message, uint64_t wParam, uint64_t lParam) {
  // A class may be registered without a procedure. Its messages are then answered with 0, which
  // also makes createWindow fail at WM_NCCREATE.
  if (wndProc == 0) return 0;
  return reinterpret_cast<WindowProc>(wndProc)(hwnd, message, wParam, lParam);
}

// Copies the procedure out under the lock so that the caller can run it without. The flag
// separates an unknown window from a known one whose procedure is null, since both give 0.
uint64_t procedureOf(uint64_t hwnd, bool* found) {
  System& s = sys();
  std::lock_guard guard(s.lock);
  Window* w = findWindow(s, hwnd);
  *found = w != nullptr;
  return w != nullptr ? w->wndProc : 0;
}

// The built-in procedure of a class the application has of its own.
uint64_t defWindowProc(uint64_t hwnd, uint32_t message, uint64_t wParam, uint64_t lParam);

// Logs the call and copies the procedure inside the block, then delivers after the lock is
// released. The procedure runs on the calling thread, even where another thread created the
// window.
uint64_t sendMessage(const char* name, uint64_t hwnd, uint32_t message, uint64_t wParam, uint64_t lParam) {
  bool found = false;
  uint64_t wndProc = 0;
  {
    System& s = sys();
    std::lock_guard guard(s.lock);
    note(s, std::string(name) + " " + hex(hwnd) + " " + hex(message) + " " + hex(wParam) + " " + hex(lParam));
    Window* w = findWindow(s, hwnd);
    found = w != nullptr;
    if (w != nullptr) wndProc = w->wndProc;
  }
  if (!found) {
    SetLastError(ERROR_INVALID_WINDOW_HANDLE);
    return 0;
  }
  return deliver(wndProc, hwnd, message, wParam, lParam);
}

// ---- classes ------------------------------------------------------------------------------

uint16_t registerClass(const WndClass* wc, bool unicode) {
  System& s = sys();
  std::lock_guard guard(s.lock);
  if (wc == nullptr) {
    SetLastError(ERROR_INVALID_PARAMETER_CODE);
    return 0;
  }
  note(s, std::string(unicode ? "RegisterClassW " : "RegisterClassA ") + classText(wc->lpszClassName, unicode) +
              " proc " + (wc->lpfnWndProc != 0 ? "set" : "null"));
  // The instance plays no part in the comparison: a second module cannot register a name that is
  // in use, and "button" clashes with the built-in class.
  if (isAtom(wc->lpszClassName) || wc->lpszClassName == 0 || findClass(s, wc->lpszClassName, unicode) != nullptr) {
    SetLastError(wc->lpszClassName == 0 ? ERROR_INVALID_PARAMETER_CODE : ERROR_CLASS_ALREADY_EXISTS);
    return 0;
  }
  Class c;
  c.name = unicode ? textOf(reinterpret_cast<const char16_t*>(wc->lpszClassName))
                   : textOf(reinterpret_cast<const char*>(wc->lpszClassName));
  c.atom = s.nextAtom++;
  c.unicode = unicode;
  c.wndProc = wc->lpfnWndProc;
  // A negative count is raised to 0, because createWindow casts this to size_t and would otherwise
  // ask for an enormous buffer.
  c.wndExtra = std::max(wc->cbWndExtra, 0);
  c.instance = wc->hInstance;
  c.cursor = wc->hCursor;
  c.background = wc->hbrBackground;
  s.classes[c.atom] = c;
  return c.atom;
}

BOOL unregisterClass(uint64_t nameOrAtom, uint64_t instance, bool unicode) {
  System& s = sys();
  std::lock_guard guard(s.lock);
  note(s, std::string(unicode ? "UnregisterClassW " : "UnregisterClassA ") + classText(nameOrAtom, unicode) + " " +
              hex(instance));
  Class* c = findClass(s, nameOrAtom, unicode);
  if (c == nullptr) {
    SetLastError(ERROR_CLASS_DOES_NOT_EXIST);
    return 0;
  }
  // The class has to outlast its windows, as getClassName looks it up by the atom stored in the
  // window.
  for (auto& [hwnd, w] : s.windows) {
    if (w.atom == c->atom) {
      SetLastError(ERROR_CLASS_HAS_WINDOWS);
      return 0;
    }
  }
  s.classes.erase(c->atom);
  return 1;
}

uint64_t RegisterClassA(const WndClass* wc) { return registerClass(wc, false); }
uint64_t RegisterClassW(const WndClass* wc) { return registerClass(wc, true); }
BOOL UnregisterClassA(uint64_t name, uint64_t instance) { return unregisterClass(name, instance, false); }
BOOL UnregisterClassW(uint64_t name, uint64_t instance) { return unregisterClass(name, instance, true); }

template <typename Char>
int32_t getClassName(uint64_t hwnd, Char* buffer, int32_t maxCount) {
  System& s = sys();
  std::lock_guard guard(s.lock);
  note(s, std::string(sizeof(Char) == 2 ? "GetClassNameW " : "GetClassNameA ") + hex(hwnd) + " " +
              std::to_string(maxCount));
  Window* w = findWindow(s, hwnd);
  if (w == nullptr) {
    SetLastError(ERROR_INVALID_WINDOW_HANDLE);
    return 0;
  }
  if (buffer == nullptr || maxCount <= 0) {
    SetLastError(ERROR_INSUFFICIENT_BUFFER);
    return 0;
  }
  // The class is sure to be present, since unregisterClass refuses while a window still carries
  // its atom; operator[] adds nothing here.
  const std::u16string& name = s.classes[w->atom].name;
  // One place is kept for the terminator. With maxCount 4, "Button" is cut to "But" and 3 is
  // returned; with maxCount 1 the result is an empty string and 0.
  const int32_t n = std::min<int32_t>(int32_t(name.size()), maxCount - 1);
  for (int32_t i = 0; i < n; ++i) buffer[i] = Char(name[size_t(i)]);
  buffer[n] = 0;
  return n;
}
int32_t GetClassNameA(uint64_t hwnd, char* buffer, int32_t maxCount) { return getClassName(hwnd, buffer, maxCount); }
int32_t GetClassNameW(uint64_t hwnd, char16_t* buffer, int32_t maxCount) {
  return getClassName(hwnd, buffer, maxCount);
}

// ---- windows ------------------------------------------------------------------------------

void destroyLocked(System& s, uint64_t hwnd, std::vector<std::pair<uint64_t, uint64_t>>& procs) {
  // Children first in the record, so that their procedures hear it too.
  std::vector<uint64_t> children;
  // The handles are collected before the recursion starts. Each level adds its children's records
  // ahead of its own, so a window A with children B and C gives the order B, C, A.
  for (auto& [h, w] : s.windows) {
    if (w.parent == hwnd) children.push_back(h);
  }
  for (uint64_t child : children) destroyLocked(s, child, procs);
  // The procedure is copied along with the handle, because the caller uses both after the lock is
  // released.
  if (Window* w = findWindow(s, hwnd)) procs.emplace_back(hwnd, w->wndProc);
}

// Works in two stages. Under the lock it checks the class and parent and stores the record;
// without the lock it sends WM_NCCREATE and WM_CREATE, and takes the record out again if the
// procedure refuses either.
uint64_t createWindow(bool unicode, uint32_t exStyle, uint64_t className, uint64_t windowName, uint32_t style,
                      int32_t x, int32_t y, int32_t width, int32_t height, uint64_t parent, uint64_t menu,
                      uint64_t instance, uint64_t param) {
  System& s = sys();
  uint64_t hwnd = 0, wndProc = 0;
  {
    std::lock_guard guard(s.lock);
    note(s, std::string(unicode ? "CreateWindowExW " : "CreateWindowExA ") + classText(className, unicode) + " '" +
                (windowName != 0 ? classText(windowName, unicode) : "(null)") + "' parent " + hex(parent) +
                " param " + hex(param));
    Class* c = findClass(s, className, unicode);
    if (c == nullptr) {
      SetLastError(ERROR_CANNOT_FIND_WND_CLASS);
      return 0;
    }
    if (parent != 0 && findWindow(s, parent) == nullptr) {
      SetLastError(ERROR_INVALID_WINDOW_HANDLE);
      return 0;
    }
    Window w;
    // The number is used up even when creation fails later, so a refused handle is not given out
    // again before resetWindowSystem.
    w.hwnd = hwnd = s.nextWindow;
    s.nextWindow += kWindowStep;
    w.atom = c->atom;
    // Follows the class and not the function called: CreateWindowExW on a class registered by
    // RegisterClassA makes a window for which IsWindowUnicode is 0.
    w.unicode = c->unicode;
    w.parent = parent;
    w.style = style;
    w.exStyle = exStyle;
    w.x = x;
    w.y = y;
    w.width = width;
    w.height = height;
    if (windowName != 0)
      w.text = unicode ? textOf(reinterpret_cast<const char16_t*>(windowName))
                       : textOf(reinterpret_cast<const char*>(windowName));
    w.wndProc = wndProc = c->wndProc;
    // The menu argument has two uses in CreateWindowEx: for a child window it carries the
    // control's id, which GWLP_ID reads back. For other windows the id stays 0.
    w.id = (style & WS_CHILD) != 0 ? menu : 0;
    w.instance = instance;
    w.extra.assign(size_t(c->wndExtra), 0);
    w.thread = GetCurrentThreadId();
    // Stored before any message goes out, so that the procedure can already use the handle, for
    // example to save a pointer through SetWindowLongPtr during WM_NCCREATE.
    s.windows[hwnd] = w;
  }
  // Lives on this stack frame, so the address passed in lParam is good during the two creation
  // messages and no longer.
  CreateStruct create{param, instance, menu, parent, height, width, y, x, int32_t(style), windowName, className,
                      exStyle};
  const uint64_t address = uint64_t(uintptr_t(&create));
  // Zero from WM_NCCREATE or -1 from WM_CREATE abandons the window, and a refusal of the first
  // means the second is not sent. The record is erased here directly, so the procedure hears no
  // WM_DESTROY.
  if (deliver(wndProc, hwnd, WM_NCCREATE, 0, address) == 0 || int64_t(deliver(wndProc, hwnd, WM_CREATE, 0, address)) == -1) {
    std::lock_guard guard(s.lock);
    s.windows.erase(hwnd);
    return 0;
  }
  return hwnd;
}

uint64_t CreateWindowExA(uint32_t exStyle, uint64_t className, uint64_t windowName, uint32_t style, int32_t x,
                         int32_t y, int32_t width, int32_t height, uint64_t parent, uint64_t menu, uint64_t instance,
                         uint64_t param) {
  return createWindow(false, exStyle, className, windowName, style, x, y, width, height, parent, menu, instance,
                      param);
}
uint64_t CreateWindowExW(uint32_t exStyle, uint64_t className, uint64_t windowName, uint32_t style, int32_t x,
                         int32_t y, int32_t width, int32_t height, uint64_t parent, uint64_t menu, uint64_t instance,
                         uint64_t param) {
  return createWindow(true, exStyle, className, windowName, style, x, y, width, height, parent, menu, instance,
                      param);
}

// Collects the window and its descendants under the lock, then calls their procedures without it.
// The lock must be free at that point, because a procedure will often call back into these
// functions.
BOOL DestroyWindow(uint64_t hwnd) {
  System& s = sys();
  std::vector<std::pair<uint64_t, uint64_t>> procs;
  {
    std::lock_guard guard(s.lock);
    note(s, "DestroyWindow " + hex(hwnd));
    if (findWindow(s, hwnd) == nullptr) {
      SetLastError(ERROR_INVALID_WINDOW_HANDLE);
      return 0;
    }
    // For a window A with children B and C the list becomes B, C, A. Read backwards it gives
    // WM_DESTROY to A, C, B, and read forwards it gives WM_NCDESTROY to B, C, A.
    destroyLocked(s, hwnd, procs);
  }
  // The window hears WM_DESTROY before its children, WM_NCDESTROY after them.
  for (auto it = procs.rbegin(); it != procs.rend(); ++it) deliver(it->second, it->first, WM_DESTROY, 0, 0);
  for (const auto& [h, proc] : procs) deliver(proc, h, WM_NCDESTROY, 0, 0);
  std::lock_guard guard(s.lock);
  // The records go last, so each handle still resolves while the procedures run and they can fetch
  // saved pointers during WM_NCDESTROY. Erasing by handle does nothing if a procedure has already
  // destroyed that window.
  for (const auto& [h, proc] : procs) s.windows.erase(h);
  return 1;
}

BOOL IsWindow(uint64_t hwnd) {
  System& s = sys();
  std::lock_guard guard(s.lock);
  note(s, "IsWindow " + hex(hwnd));
  return findWindow(s, hwnd) != nullptr ? 1 : 0;
}

BOOL IsWindowUnicode(uint64_t hwnd) {
  System& s = sys();
  std::lock_guard guard(s.lock);
  note(s, "IsWindowUnicode " + hex(hwnd));
  Window* w = findWindow(s, hwnd);
  return w != nullptr && w->unicode ? 1 : 0;
}

// A top-level window gives 0 without touching the last error, so a caller has to look at the error
// to tell it from an unknown handle.
uint64_t GetParent(uint64_t hwnd) {
  System& s = sys();
  std::lock_guard guard(s.lock);
  note(s, "GetParent " + hex(hwnd));
  Window* w = findWindow(s, hwnd);
  if (w == nullptr) {
    SetLastError(ERROR_INVALID_WINDOW_HANDLE);
    return 0;
  }
  return w->parent;
}

uint64_t SetParent(uint64_t child, uint64_t parent) {
  System& s = sys();
  std::lock_guard guard(s.lock);
  note(s, "SetParent " + hex(child) + " " + hex(parent));
  Window* w = findWindow(s, child);
  if (w == nullptr || (parent != 0 && findWindow(s, parent) == nullptr)) {
    SetLastError(ERROR_INVALID_WINDOW_HANDLE);
    return 0;
  }
  // Zero is kept for failure, so a window that had no parent reports the desktop as its former
  // one.
  const uint64_t old = w->parent != 0 ? w->parent : kDesktopWindow;
  w->parent = parent;
  return old;
}

uint64_t GetAncestor(uint64_t hwnd, uint32_t flags) {
  System& s = sys();
  std::lock_guard guard(s.lock);
  note(s, "GetAncestor " + hex(hwnd) + " " + std::to_string(flags));
  Window* w = findWindow(s, hwnd);
  if (w == nullptr) return 0;
  // 1 is GA_PARENT, which answers with the desktop for a top-level window, unlike GetParent. Other
  // flag values walk up to the topmost window.
  if (flags == 1) return w->parent != 0 ? w->parent : kDesktopWindow;
  while (w->parent != 0) w = findWindow(s, w->parent);
  return w->hwnd;
}

// The long values the window system keeps; false for an index it has not.
bool longValue(Window& w, int32_t index, int32_t width, uint64_t** field, uint8_t** bytes) {
  *field = nullptr;
  *bytes = nullptr;
  // On success one of three things holds: field points at a 64-bit member, bytes points into the
  // extra memory, or both are null and the index is a style, which callers must handle themselves.
  // With 16 extra bytes and a width of 8, index 8 is accepted and 9 is refused, since it would end
  // at 17.
  if (index == GWLP_WNDPROC) *field = &w.wndProc;
  else if (index == GWLP_USERDATA) *field = &w.userData;
  else if (index == GWLP_ID) *field = &w.id;
  else if (index == GWLP_HINSTANCE) *field = &w.instance;
  else if (index >= 0 && size_t(index) + size_t(width) <= w.extra.size()) *bytes = w.extra.data() + index;
  else if (index != GWL_STYLE && index != GWL_EXSTYLE) return false;
  return true;
}

uint64_t getWindowLong(const char* name, uint64_t hwnd, int32_t index, int32_t width) {
  System& s = sys();
  std::lock_guard guard(s.lock);
  note(s, std::string(name) + " " + hex(hwnd) + " " + std::to_string(index));
  Window* w = findWindow(s, hwnd);
  uint64_t* field;
  uint8_t* bytes;
  if (w == nullptr) {
    SetLastError(ERROR_INVALID_WINDOW_HANDLE);
    return 0;
  }
  if (!longValue(*w, index, width, &field, &bytes)) {
    SetLastError(1413);  // ERROR_INVALID_INDEX
    return 0;
  }
  // The styles are answered before the pointers are used, as longValue leaves both null for them.
  if (index == GWL_STYLE) return w->style;
  if (index == GWL_EXSTYLE) return w->exStyle;
  // Starts at zero because a four-byte read fills just part of it; on a little-endian host that is
  // the low half, which the 32-bit wrappers return.
  uint64_t value = 0;
  if (field != nullptr) value = *field;
  else std::memcpy(&value, bytes, size_t(width));
  return value;
}

// Returns the former value, so a caller can keep a replaced procedure and pass it to
// CallWindowProc later. A former value of 0 looks the same as a failure, which is told by the last
// error.
uint64_t setWindowLong(const char* name, uint64_t hwnd, int32_t index, int32_t width, uint64_t value) {
  System& s = sys();
  std::lock_guard guard(s.lock);
  // The address of a procedure can differ from run to run, so the log has a fixed word in its
  // place.
  note(s, std::string(name) + " " + hex(hwnd) + " " + std::to_string(index) + " " +
              (index == GWLP_WNDPROC ? std::string("procedure") : hex(value)));
  Window* w = findWindow(s, hwnd);
  uint64_t* field;
  uint8_t* bytes;
  if (w == nullptr) {
    SetLastError(ERROR_INVALID_WINDOW_HANDLE);
    return 0;
  }
  if (!longValue(*w, index, width, &field, &bytes)) {
    SetLastError(1413);
    return 0;
  }
  uint64_t old = 0;
  if (index == GWL_STYLE || index == GWL_EXSTYLE) {
    // Both styles are 32 bits wide, so the upper half of the value is dropped.
    uint32_t& style = index == GWL_STYLE ? w->style : w->exStyle;
    old = style;
    style = uint32_t(value);
  } else if (field != nullptr) {
    old = *field;
    *field = value;
  } else {
    // The old bytes are saved before they are overwritten. The copy is bytewise because the offset
    // need not be a multiple of the width.
    std::memcpy(&old, bytes, size_t(width));
    std::memcpy(bytes, &value, size_t(width));
  }
  return old;
}

uint64_t GetWindowLongPtrA(uint64_t h, int32_t i) { return getWindowLong("GetWindowLongPtrA", h, i, 8); }
uint64_t GetWindowLongPtrW(uint64_t h, int32_t i) { return getWindowLong("GetWindowLongPtrW", h, i, 8); }
int32_t GetWindowLongA(uint64_t h, int32_t i) { return int32_t(getWindowLong("GetWindowLongA", h, i, 4)); }
int32_t GetWindowLongW(uint64_t h, int32_t i) { return int32_t(getWindowLong("GetWindowLongW", h, i, 4)); }
uint64_t SetWindowLongPtrA(uint64_t h, int32_t i, uint64_t v) { return setWindowLong("SetWindowLongPtrA", h, i, 8, v); }
uint64_t SetWindowLongPtrW(uint64_t h, int32_t i, uint64_t v) { return setWindowLong("SetWindowLongPtrW", h, i, 8, v); }
int32_t SetWindowLongA(uint64_t h, int32_t i, int32_t v) {
  // The sign is extended on the way to 64 bits: -1 fills a pointer-sized field with ones, while
  // extra bytes take just the low four.
  return int32_t(setWindowLong("SetWindowLongA", h, i, 4, uint64_t(int64_t(v))));
}
int32_t SetWindowLongW(uint64_t h, int32_t i, int32_t v) {
  return int32_t(setWindowLong("SetWindowLongW", h, i, 4, uint64_t(int64_t(v))));
}

// Runs the procedure it is given and not the window's current one. This is how a replacement
// procedure passes messages on to the one it displaced; looking the procedure up again would lead
// back to the caller.
uint64_t callWindowProc(const char* name, uint64_t procedure, uint64_t hwnd, uint32_t message, uint64_t wParam,
                        uint64_t lParam) {
  {
    System& s = sys();
    std::lock_guard guard(s.lock);
    note(s, std::string(name) + " " + hex(hwnd) + " " + hex(message));
  }
  return deliver(procedure, hwnd, message, wParam, lParam);
}
uint64_t CallWindowProcA(uint64_t p, uint64_t h, uint32_t m, uint64_t w, uint64_t l) {
  return callWindowProc("CallWindowProcA", p, h, m, w, l);
}
uint64_t CallWindowProcW(uint64_t p, uint64_t h, uint32_t m, uint64_t w, uint64_t l) {
  return callWindowProc("CallWindowProcW", p, h, m, w, l);
}

uint64_t defWindowProc(uint64_t hwnd, uint32_t message, uint64_t wParam, uint64_t lParam) {
  (void)wParam;
  switch (message) {
    case WM_NCCREATE:
      return 1;
    case WM_CLOSE:
      // Takes the lock itself and sends further messages, so this procedure must be entered with
      // the lock free.
      DestroyWindow(hwnd);
      return 0;
    case WM_GETMINMAXINFO:
      if (lParam != 0) {
        // ptMaxSize, ptMaxPosition, ptMinTrackSize, ptMaxTrackSize after the reserved point.
        const int32_t values[8] = {kScreenWidth, kScreenHeight, 0, 0, 112, 27, kScreenWidth, kScreenHeight};
        // The first 8 bytes are the reserved point and are left alone; the eight integers fill the
        // 32 bytes after it.
        std::memcpy(reinterpret_cast<uint8_t*>(uintptr_t(lParam)) + 8, values, sizeof values);
      }
      return 0;
    default:
      return 0;
  }
}

uint64_t defWindowProcLogged(const char* name, uint64_t hwnd, uint32_t message, uint64_t wParam, uint64_t lParam) {
  {
    System& s = sys();
    std::lock_guard guard(s.lock);
    note(s, std::string(name) + " " + hex(hwnd) + " " + hex(message));
  }
  return defWindowProc(hwnd, message, wParam, lParam);
}
uint64_t DefWindowProcA(uint64_t h, uint32_t m, uint64_t w, uint64_t l) {
  return defWindowProcLogged("DefWindowProcA", h, m, w, l);
}
uint64_t DefWindowProcW(uint64_t h, uint32_t m, uint64_t w, uint64_t l) {
  return defWindowProcLogged("DefWindowProcW", h, m, w, l);
}

// ---- messages -----------------------------------------------------------------------------

uint64_t SendMessageA(uint64_t h, uint32_t m, uint64_t w, uint64_t l) { return sendMessage("SendMessageA", h, m, w, l); }
uint64_t SendMessageW(uint64_t h, uint32_t m, uint64_t w, uint64_t l) { return sendMessage("SendMessageW", h, m, w, l); }

uint64_t sendMessageTimeout(const char* name, uint64_t h, uint32_t m, uint64_t w, uint64_t l, uint32_t flags,
                            uint32_t timeout, uint64_t* result) {
  (void)flags;
  (void)timeout;
  bool found = false;
  // Asked first, because sendMessage returns 0 both for an unknown window and for a procedure that
  // answered 0. For an unknown window sendMessage still logs the call and sets the error, and
  // *result is left as it was.
  procedureOf(h, &found);
  const uint64_t value = sendMessage(name, h, m, w, l);
  if (!found) return 0;
  if (result != nullptr) *result = value;
  return 1;
}
uint64_t SendMessageTimeoutA(uint64_t h, uint32_t m, uint64_t w, uint64_t l, uint32_t f, uint32_t t, uint64_t* r) {
  return sendMessageTimeout("SendMessageTimeoutA", h, m, w, l, f, t, r);
}
uint64_t SendMessageTimeoutW(uint64_t h, uint32_t m, uint64_t w, uint64_t l, uint32_t f, uint32_t t, uint64_t* r) {
  return sendMessageTimeout("SendMessageTimeoutW", h, m, w, l, f, t, r);
}

// Stores the message and returns without calling a procedure. It goes to the queue of the thread
// that created the window, or to the caller's own queue when hwnd is 0.
BOOL postMessage(const char* name, uint64_t hwnd, uint32_t message, uint64_t wParam, uint64_t lParam) {
  System& s = sys();
  std::lock_guard guard(s.lock);
  note(s, std::string(name) + " " + hex(hwnd) + " " + hex(message) + " " + hex(wParam) + " " + hex(lParam));
  DWORD thread = GetCurrentThreadId();
  if (hwnd != 0) {
    Window* w = findWindow(s, hwnd);
    if (w == nullptr) {
      SetLastError(ERROR_INVALID_WINDOW_HANDLE);
      return 0;
    }
    thread = w->thread;
  }
  s.threads[thread].queue.push_back(Msg{hwnd, message, 0, wParam, lParam, 0, s.cursorX, s.cursorY, 0});
  // All waiting threads are woken, since they share one condition and a single wake-up might reach
  // a thread whose queue did not change. The others look, find nothing and wait again.
  s.posted.notify_all();
  return 1;
}
BOOL PostMessageA(uint64_t h, uint32_t m, uint64_t w, uint64_t l) { return postMessage("PostMessageA", h, m, w, l); }
BOOL PostMessageW(uint64_t h, uint32_t m, uint64_t w, uint64_t l) { return postMessage("PostMessageW", h, m, w, l); }

// A zero hwnd accepts messages for any window, and a range of 0 to 0 accepts any number. Otherwise
// both ends of the range are included.
bool matches(const Msg& m, uint64_t hwnd, uint32_t first, uint32_t last) {
  if (hwnd != 0 && m.hwnd != hwnd) return false;
  if (first == 0 && last == 0) return true;
  return m.message >= first && m.message <= last;
}

// The first matching message of the calling thread's queue, removed when
// remove is set; waits up to wait for one.
bool takeMessage(Msg* out, uint64_t hwnd, uint32_t first, uint32_t last, bool remove,
                 std::chrono::milliseconds wait) {
  System& s = sys();
  std::unique_lock guard(s.lock);
  // A fixed end time, so that wake-ups meant for other threads do not lengthen the wait.
  const auto until = std::chrono::steady_clock::now() + wait;
  for (;;) {
    // Looked up again on each pass: the lock is released during the wait, and resetWindowSystem
    // may have cleared the map meanwhile.
    auto& queue = threadState(s).queue;
    for (auto it = queue.begin(); it != queue.end(); ++it) {
      if (!matches(*it, hwnd, first, last)) continue;
      *out = *it;
      // Erasing invalidates the iterator, which does no harm because the function returns at once.
      if (remove) queue.erase(it);
      return true;
    }
    if (s.posted.wait_until(guard, until) == std::cv_status::timeout) return false;
  }
}

// Gives 1 for a message, 0 for WM_QUIT and -1 for an error. An empty queue ends in -1 with a
// timeout error after kQueueWait, so a message loop cannot hang here for ever; loops must test for
// -1 as well as 0.
BOOL getMessage(const char* name, Msg* msg, uint64_t hwnd, uint32_t first, uint32_t last) {
  {
    System& s = sys();
    std::lock_guard guard(s.lock);
    note(s, std::string(name) + " " + hex(hwnd));
  }
  if (msg == nullptr) {
    SetLastError(ERROR_INVALID_PARAMETER_CODE);
    return -1;
  }
  Msg got{};
  if (!takeMessage(&got, hwnd, first, last, true, kQueueWait)) {
    SetLastError(ERROR_TIMEOUT_CODE);
    return -1;
  }
  *msg = got;
  return got.message == WM_QUIT ? 0 : 1;
}
BOOL GetMessageA(Msg* m, uint64_t h, uint32_t f, uint32_t l) { return getMessage("GetMessageA", m, h, f, l); }
BOOL GetMessageW(Msg* m, uint64_t h, uint32_t f, uint32_t l) { return getMessage("GetMessageW", m, h, f, l); }

BOOL peekMessage(const char* name, Msg* msg, uint64_t hwnd, uint32_t first, uint32_t last, uint32_t remove) {
  {
    System& s = sys();
    std::lock_guard guard(s.lock);
    note(s, std::string(name) + " " + hex(hwnd) + " " + std::to_string(remove));
  }
  Msg got{};
  // Bit 0 is PM_REMOVE. The wait of zero still lets takeMessage look through the queue once before
  // it gives up.
  if (!takeMessage(&got, hwnd, first, last, (remove & 1) != 0, std::chrono::milliseconds(0))) return 0;
  if (msg != nullptr) *msg = got;
  return 1;
}
BOOL PeekMessageA(Msg* m, uint64_t h, uint32_t f, uint32_t l, uint32_t r) {
  return peekMessage("PeekMessageA", m, h, f, l, r);
}
BOOL PeekMessageW(Msg* m, uint64_t h, uint32_t f, uint32_t l, uint32_t r) {
  return peekMessage("PeekMessageW", m, h, f, l, r);
}

uint64_t dispatchMessage(const char* name, const Msg* msg) {
  if (msg == nullptr) return 0;
  bool found = false;
  // Looked up at dispatch time, so a procedure replaced after the message was posted is the one
  // that runs. A window destroyed meanwhile, or a message posted with hwnd 0, gives 0 and no call.
  const uint64_t wndProc = procedureOf(msg->hwnd, &found);
  {
    System& s = sys();
    std::lock_guard guard(s.lock);
    note(s, std::string(name) + " " + hex(msg->hwnd) + " " + hex(msg->message));
  }
  if (!found) return 0;
  return deliver(wndProc, msg->hwnd, msg->message, msg->wParam, msg->lParam);
}
uint64_t DispatchMessageA(const Msg* m) { return dispatchMessage("DispatchMessageA", m); }
uint64_t DispatchMessageW(const Msg* m) { return dispatchMessage("DispatchMessageW", m); }
// No keyboard here: nothing is ever translated.
BOOL TranslateMessage(const Msg*) { return 0; }
BOOL ReplyMessage(uint64_t) { return 0; }
BOOL InSendMessage() { return 0; }

template <typename Char>
uint32_t registerWindowMessage(const Char* name) {
  System& s = sys();
  std::lock_guard guard(s.lock);
  if (name == nullptr || *name == 0) {
    SetLastError(ERROR_INVALID_PARAMETER_CODE);
    return 0;
  }
  // The folded name is the key, so "MyMsg" and "MYMSG" get one number, whether they come by the
  // narrow or the wide function.
  const std::u16string key = lowered(textOf(name));
  note(s, std::string(sizeof(Char) == 2 ? "RegisterWindowMessageW " : "RegisterWindowMessageA ") + narrowed(key));
  auto it = s.messages.find(key);
  if (it != s.messages.end()) return it->second;
  return s.messages[key] = s.nextMessage++;
}
uint32_t RegisterWindowMessageA(const char* name) { return registerWindowMessage(name); }
uint32_t RegisterWindowMessageW(const char16_t* name) { return registerWindowMessage(name); }

uint32_t MsgWaitForMultipleObjects(uint32_t count, const void*, BOOL, uint32_t milliseconds, uint32_t) {
  // Waiting on kernel objects is refused; the call serves as a wait for messages alone.
  if (count != 0) {
    SetLastError(ERROR_INVALID_PARAMETER_CODE);
    return 0xFFFFFFFF;
  }
  Msg got{};
  // The message is looked at but left in the queue, for a later GetMessage or PeekMessage to take.
  // With no objects, 0 means that a message is there, and 0x102 is WAIT_TIMEOUT.
  return takeMessage(&got, 0, 0, 0, false, std::chrono::milliseconds(milliseconds)) ? 0 : 0x102;
}

// ---- geometry, painting and state ---------------------------------------------------------

// The window's left top corner on the screen.
void screenOrigin(System& s, const Window& w, int32_t* x, int32_t* y) {
  *x = w.x;
  *y = w.y;
  // Adds the offset of each ancestor in turn: a child at 10, 20 inside a top-level window at 100,
  // 50 comes out at 110, 70. A parent of 0 is found in no record and ends the loop.
  for (const Window* p = findWindow(s, w.parent); p != nullptr; p = findWindow(s, p->parent)) {
    *x += p->x;
    *y += p->y;
  }
}

// The common frame of the calls on one window: log, look up, fail on an unknown handle, then run
// f. The lock is held throughout, so f may use findWindow and threadState but must not call
// functions that take the lock.
template <typename F>
BOOL withWindow(const char* name, uint64_t hwnd, F f) {
  System& s = sys();
  std::lock_guard guard(s.lock);
  note(s, std::string(name) + " " + hex(hwnd));
  Window* w = findWindow(s, hwnd);
  if (w == nullptr) {
    SetLastError(ERROR_INVALID_WINDOW_HANDLE);
    return 0;
  }
  return f(s, *w);
}

BOOL GetClientRect(uint64_t hwnd, Rect* rect) {
  return withWindow("GetClientRect", hwnd, [&](System&, Window& w) -> BOOL {
    if (rect == nullptr) {
      SetLastError(ERROR_NOACCESS);
      return 0;
    }
    *rect = Rect{0, 0, w.width, w.height};
    return 1;
  });
}
BOOL GetWindowRect(uint64_t hwnd, Rect* rect) {
  return withWindow("GetWindowRect", hwnd, [&](System& s, Window& w) -> BOOL {
    if (rect == nullptr) {
      SetLastError(ERROR_NOACCESS);
      return 0;
    }
    int32_t x, y;
    screenOrigin(s, w, &x, &y);
    *rect = Rect{x, y, x + w.width, y + w.height};
    return 1;
  });
}
// One body for both directions: sign is 1 to add the window's screen origin and -1 to take it
// away. The point is two integers, x then y, changed in place.
BOOL clientScreen(const char* name, uint64_t hwnd, int32_t* point, int32_t sign) {
  return withWindow(name, hwnd, [&](System& s, Window& w) -> BOOL {
    if (point == nullptr) return 0;
    int32_t x, y;
    screenOrigin(s, w, &x, &y);
    point[0] += sign * x;
    point[1] += sign * y;
    return 1;
  });
}
BOOL ClientToScreen(uint64_t hwnd, int32_t* point) { return clientScreen("ClientToScreen", hwnd, point, 1); }
BOOL ScreenToClient(uint64_t hwnd, int32_t* point) { return clientScreen("ScreenToClient", hwnd, point, -1); }
BOOL MoveWindow(uint64_t hwnd, int32_t x, int32_t y, int32_t width, int32_t height, BOOL) {
  return withWindow("MoveWindow", hwnd, [&](System&, Window& w) -> BOOL {
    w.x = x;
    w.y = y;
    w.width = width;
    w.height = height;
    return 1;
  });
}
BOOL SetWindowPos(uint64_t hwnd, uint64_t, int32_t x, int32_t y, int32_t cx, int32_t cy, uint32_t flags) {
  return withWindow("SetWindowPos", hwnd, [&](System&, Window& w) -> BOOL {
    if ((flags & 1) == 0) {  // SWP_NOSIZE
      w.width = cx;
      w.height = cy;
    }
    if ((flags & 2) == 0) {  // SWP_NOMOVE
      w.x = x;
      w.y = y;
    }
    return 1;
  });
}
BOOL ShowWindow(uint64_t hwnd, int32_t command) {
  return withWindow("ShowWindow", hwnd, [&](System&, Window& w) -> BOOL {
    // Read before the change, because the result tells whether the window was visible earlier and
    // not whether the call worked. Command 0 is SW_HIDE, and other commands count as showing.
    const BOOL was = (w.style & WS_VISIBLE) != 0 ? 1 : 0;
    if (command == 0) w.style &= ~WS_VISIBLE;
    else w.style |= WS_VISIBLE;
    return was;
  });
}
BOOL IsWindowVisible(uint64_t hwnd) {
  return withWindow("IsWindowVisible", hwnd, [&](System& s, Window& w) -> BOOL {
    // A window counts as visible when it and all its ancestors have the style, so hiding a parent
    // hides its children without changing their own bits.
    for (const Window* p = &w; p != nullptr; p = findWindow(s, p->parent)) {
      if ((p->style & WS_VISIBLE) == 0) return 0;
    }
    return 1;
  });
}
BOOL BringWindowToTop(uint64_t hwnd) { return withWindow("BringWindowToTop", hwnd, [](System&, Window&) { return 1; }); }
BOOL UpdateWindow(uint64_t hwnd) { return withWindow("UpdateWindow", hwnd, [](System&, Window&) { return 1; }); }
BOOL InvalidateRect(uint64_t hwnd, const Rect*, BOOL) {
  // Windows takes a null handle to mean all windows, so this succeeds before the lookup, which
  // would refuse it.
  if (hwnd == 0) return 1;
  return withWindow("InvalidateRect", hwnd, [](System&, Window&) { return 1; });
}
template <typename Char>
BOOL setWindowText(const char* name, uint64_t hwnd, const Char* text) {
  return withWindow(name, hwnd, [&](System&, Window& w) -> BOOL {
    // Changes the record directly; the procedure is sent no message about it.
    w.text = textOf(text);
    return 1;
  });
}
BOOL SetWindowTextA(uint64_t h, const char* t) { return setWindowText("SetWindowTextA", h, t); }
BOOL SetWindowTextW(uint64_t h, const char16_t* t) { return setWindowText("SetWindowTextW", h, t); }

uint64_t windowDc(const char* name, uint64_t hwnd) {
  System& s = sys();
  std::lock_guard guard(s.lock);
  note(s, std::string(name) + " " + hex(hwnd));
  Window* w = findWindow(s, hwnd);
  if (hwnd != 0 && w == nullptr) {
    SetLastError(ERROR_INVALID_WINDOW_HANDLE);
    return 0;
  }
  const int32_t width = w != nullptr ? w->width : kScreenWidth;
  const int32_t height = w != nullptr ? w->height : kScreenHeight;
  // The provider is called with the lock held, so it must not call back into this window system on
  // the same thread.
  if (s.dcs != nullptr) return s.dcs->windowDc(hwnd, width, height);
  // Without a provider the handle is a mere marker made from the window's own number: window
  // 0x20010 gets 0x1020010, and the screen gets 0x1010010.
  if (w == nullptr) return kDesktopWindow | 0x01000000;
  if (w->dc == 0) w->dc = w->hwnd | 0x01000000;
  return w->dc;
}
uint64_t GetDC(uint64_t hwnd) { return windowDc("GetDC", hwnd); }
int32_t ReleaseDC(uint64_t hwnd, uint64_t dc) {
  System& s = sys();
  std::lock_guard guard(s.lock);
  note(s, "ReleaseDC " + hex(hwnd) + " " + hex(dc));
  if (s.dcs != nullptr) return s.dcs->releaseDc(hwnd, dc);
  return dc != 0 ? 1 : 0;
}

// PAINTSTRUCT in the 64-bit layout.
struct PaintStruct {
  uint64_t hdc;
  BOOL erase;
  Rect paint;
  BOOL restore, incUpdate;
  uint8_t reserved[32];
  uint8_t pad[4];
};
static_assert(sizeof(PaintStruct) == 72);

uint64_t BeginPaint(uint64_t hwnd, PaintStruct* paint) {
  const uint64_t dc = windowDc("BeginPaint", hwnd);
  if (dc == 0 || paint == nullptr) return 0;
  System& s = sys();
  std::lock_guard guard(s.lock);
  // Looked up afresh, as the lock was free since windowDc returned and the window may be gone. The
  // structure then keeps an empty paint rectangle.
  Window* w = findWindow(s, hwnd);
  std::memset(paint, 0, sizeof *paint);
  paint->hdc = dc;
  paint->erase = 1;
  if (w != nullptr) paint->paint = Rect{0, 0, w->width, w->height};
  return dc;
}
BOOL EndPaint(uint64_t hwnd, const PaintStruct* paint) {
  if (paint == nullptr) return 0;
  return withWindow("EndPaint", hwnd, [](System&, Window&) { return 1; });
}

uint64_t GetDesktopWindow() { return kDesktopWindow; }

uint64_t WindowFromPoint(uint64_t point) {
  // The POINT arrives by value in one 64-bit argument, with x in the low half and y in the high
  // half: 0x0000000500000003 is x 3, y 5. The casts to int32_t bring back negative coordinates.
  const int32_t px = int32_t(uint32_t(point)), py = int32_t(uint32_t(point >> 32));
  System& s = sys();
  std::lock_guard guard(s.lock);
  note(s, "WindowFromPoint " + std::to_string(px) + " " + std::to_string(py));
  uint64_t found = kDesktopWindow;
  // The deepest visible window that holds the point; later windows lie above.
  for (auto& [h, w] : s.windows) {
    if ((w.style & WS_VISIBLE) == 0) continue;
    int32_t x, y;
    screenOrigin(s, w, &x, &y);
    // The right and bottom edges are outside: a window 10 wide at x 0 holds the points 0 to 9.
    // There is no early exit, so the hit with the highest handle is the one kept.
    if (px >= x && px < x + w.width && py >= y && py < y + w.height) found = h;
  }
  return found;
}

BOOL AdjustWindowRectEx(Rect* rect, uint32_t style, BOOL menu, uint32_t) {
  if (rect == nullptr) return 0;
  int32_t frame = 0;
  if ((style & WS_THICKFRAME) != 0) frame = kFrame;
  else if ((style & WS_BORDER) != 0) frame = kBorder;
  rect->left -= frame;
  rect->right += frame;
  rect->bottom += frame;
  // For WS_CAPTION without a thick frame, the rectangle 0, 0, 100, 50 becomes -1, -24, 101, 51:
  // one pixel of border on each side and 23 more on top. A menu adds another 23 there.
  rect->top -= frame + ((style & WS_CAPTION) == WS_CAPTION ? kCaptionHeight : 0) + (menu ? kCaptionHeight : 0);
  return 1;
}
BOOL OffsetRect(Rect* rect, int32_t dx, int32_t dy) {
  if (rect == nullptr) return 0;
  rect->left += dx;
  rect->right += dx;
  rect->top += dy;
  rect->bottom += dy;
  return 1;
}
BOOL SubtractRect(Rect* out, const Rect* a, const Rect* b) {
  if (out == nullptr || a == nullptr || b == nullptr) return 0;
  // A copy, so that out may be the same rectangle as a or b.
  Rect r = *a;
  // Only a cut across the whole width or height leaves a rectangle.
  if (b->left <= r.left && b->right >= r.right) {
    // With a at 0, 0, 10, 10 and b at 0, 0, 10, 4 the top moves to 4. The min stops the top from
    // passing the bottom when b reaches further down, which leaves an empty rectangle and a result
    // of 0.
    if (b->top <= r.top && b->bottom > r.top) r.top = std::min(b->bottom, r.bottom);
    else if (b->bottom >= r.bottom && b->top < r.bottom) r.bottom = std::max(b->top, r.top);
  } else if (b->top <= r.top && b->bottom >= r.bottom) {
    if (b->left <= r.left && b->right > r.left) r.left = std::min(b->right, r.right);
    else if (b->right >= r.right && b->left < r.right) r.right = std::max(b->left, r.left);
  }
  *out = r;
  return r.left < r.right && r.top < r.bottom ? 1 : 0;
}

// ---- input, cursor, monitors, metrics, message boxes ----------------------------------------

uint64_t swapThreadWindow(const char* name, uint64_t ThreadState::*field, uint64_t hwnd) {
  System& s = sys();
  std::lock_guard guard(s.lock);
  note(s, std::string(name) + " " + hex(hwnd));
  // A handle of 0 is let through, since it clears the field; ReleaseCapture relies on this.
  if (hwnd != 0 && findWindow(s, hwnd) == nullptr) {
    SetLastError(ERROR_INVALID_WINDOW_HANDLE);
    return 0;
  }
  ThreadState& t = threadState(s);
  // The member pointer chooses between active, focus and capture, so the three calls share this
  // body while each thread keeps its own values.
  const uint64_t old = t.*field;
  t.*field = hwnd;
  return old;
}
uint64_t threadWindow(uint64_t ThreadState::*field) {
  System& s = sys();
  std::lock_guard guard(s.lock);
  return threadState(s).*field;
}
uint64_t GetActiveWindow() { return threadWindow(&ThreadState::active); }
uint64_t SetActiveWindow(uint64_t h) { return swapThreadWindow("SetActiveWindow", &ThreadState::active, h); }
uint64_t GetFocus() { return threadWindow(&ThreadState::focus); }
uint64_t SetFocus(uint64_t h) { return swapThreadWindow("SetFocus", &ThreadState::focus, h); }
uint64_t SetCapture(uint64_t h) { return swapThreadWindow("SetCapture", &ThreadState::capture, h); }
BOOL ReleaseCapture() {
  swapThreadWindow("ReleaseCapture", &ThreadState::capture, 0);
  return 1;
}
// No keyboard: every key is up.
int16_t GetAsyncKeyState(int32_t) { return 0; }
int16_t GetKeyState(int32_t) { return 0; }
BOOL CreateCaret(uint64_t hwnd, uint64_t, int32_t, int32_t) {
  return withWindow("CreateCaret", hwnd, [](System& s, Window&) -> BOOL {
    threadState(s).caret = true;
    return 1;
  });
}
BOOL DestroyCaret() {
  System& s = sys();
  std::lock_guard guard(s.lock);
  ThreadState& t = threadState(s);
  const BOOL had = t.caret ? 1 : 0;
  t.caret = false;
  return had;
}
BOOL SetCaretPos(int32_t, int32_t) {
  System& s = sys();
  std::lock_guard guard(s.lock);
  return threadState(s).caret ? 1 : 0;
}
BOOL GetCursorPos(int32_t* point) {
  System& s = sys();
  std::lock_guard guard(s.lock);
  if (point == nullptr) {
    SetLastError(ERROR_NOACCESS);
    return 0;
  }
  point[0] = s.cursorX;
  point[1] = s.cursorY;
  return 1;
}
uint64_t SetCursor(uint64_t cursor) {
  System& s = sys();
  std::lock_guard guard(s.lock);
  const uint64_t old = s.cursor;
  s.cursor = cursor;
  return old;
}

// The system cursors and icons (IDC_ARROW 32512 and its neighbours).
template <typename Char>
uint64_t loadResource(const char* name, uint64_t instance, const Char* resource) {
  System& s = sys();
  std::lock_guard guard(s.lock);
  const uint64_t id = uint64_t(uintptr_t(resource));
  note(s, std::string(name) + " " + hex(instance) + " " + (isAtom(id) ? std::to_string(id) : std::string("name")));
  // Just the system's own resources exist here: no instance, and a number from 32512 to 32651. The
  // handle is the number plus 0x10000, so IDC_ARROW gives 0x17F00.
  if (instance == 0 && isAtom(id) && id >= 32512 && id <= 32651) return 0x10000 + id;
  SetLastError(ERROR_RESOURCE_NAME_NOT_FOUND);
  return 0;
}
uint64_t LoadCursorA(uint64_t i, const char* n) { return loadResource("LoadCursorA", i, n); }
uint64_t LoadCursorW(uint64_t i, const char16_t* n) { return loadResource("LoadCursorW", i, n); }
uint64_t LoadIconA(uint64_t i, const char* n) { return loadResource("LoadIconA", i, n); }
uint64_t LoadIconW(uint64_t i, const char16_t* n) { return loadResource("LoadIconW", i, n); }

BOOL getMonitorInfo(uint64_t monitor, uint8_t* info) {
  if (monitor != kPrimaryMonitor || info == nullptr) return 0;
  uint32_t size;
  // The caller fills in the size beforehand, and it decides how much may be written. It is copied
  // out bytewise, as the buffer's alignment is not known.
  std::memcpy(&size, info, 4);
  // MONITORINFO (40 bytes) or MONITORINFOEX (72 narrow, 104 wide).
  if (size < 40) return 0;
  const Rect screen{0, 0, kScreenWidth, kScreenHeight};
  const Rect work{0, 0, kScreenWidth, kScreenHeight - kTaskbarHeight};
  const uint32_t primary = 1;
  std::memcpy(info + 4, &screen, 16);
  std::memcpy(info + 20, &work, 16);
  std::memcpy(info + 36, &primary, 4);
  // 13 bytes are the 12 characters of the name and its terminator.
  if (size >= 72) std::memcpy(info + 40, "\\\\.\\DISPLAY1", 13);
  return 1;
}
BOOL GetMonitorInfoA(uint64_t m, uint8_t* info) { return getMonitorInfo(m, info); }
BOOL GetMonitorInfoW(uint64_t m, uint8_t* info) {
  if (!getMonitorInfo(m, info)) return 0;
  uint32_t size;
  std::memcpy(&size, info, 4);
  // Writes the wide name over the narrow one that getMonitorInfo left at the same offset; at 26
  // bytes it covers the other fully.
  if (size >= 104) {
    const char16_t device[] = u"\\\\.\\DISPLAY1";
    std::memcpy(info + 40, device, sizeof device);
  }
  return 1;
}
uint64_t monitorAt(int32_t x, int32_t y, uint32_t flags) {
  if (x >= 0 && x < kScreenWidth && y >= 0 && y < kScreenHeight) return kPrimaryMonitor;
  return flags == 0 ? 0 : kPrimaryMonitor;  // MONITOR_DEFAULTTONULL is 0
}
uint64_t MonitorFromPoint(uint64_t point, uint32_t flags) {
  return monitorAt(int32_t(uint32_t(point)), int32_t(uint32_t(point >> 32)), flags);
}
uint64_t MonitorFromRect(const Rect* rect, uint32_t flags) {
  if (rect == nullptr) return 0;
  // Edges that merely touch do not count: a rectangle whose right edge is 0 lies wholly off the
  // screen.
  const bool overlaps = rect->left < kScreenWidth && rect->right > 0 && rect->top < kScreenHeight && rect->bottom > 0;
  return overlaps ? kPrimaryMonitor : (flags == 0 ? 0 : kPrimaryMonitor);
}

int32_t GetSystemMetrics(int32_t index) {
  switch (index) {
    case 0: return kScreenWidth;      // SM_CXSCREEN
    case 1: return kScreenHeight;     // SM_CYSCREEN
    case 4: return kCaptionHeight;    // SM_CYCAPTION
    case 5: case 6: return kBorder;   // SM_CXBORDER, SM_CYBORDER
    case 32: case 33: return kFrame;  // SM_CXFRAME, SM_CYFRAME
    case 80: return 1;                // SM_CMONITORS
    default: return 0;
  }
}

// Nothing here is read or written through pvParam: the address the kernel
// passes on is not the application's to write.
BOOL SystemParametersInfoA(uint32_t, uint32_t, uint64_t, uint32_t) {
  SetLastError(ERROR_INVALID_PARAMETER_CODE);
  return 0;
}
BOOL SystemParametersInfoW(uint32_t, uint32_t, uint64_t, uint32_t) {
  SetLastError(ERROR_INVALID_PARAMETER_CODE);
  return 0;
}

// Shows nothing and does not wait. The texts go to the log, and the answer is the one chosen
// beforehand with setMessageBoxAnswer.
template <typename Char>
int32_t messageBox(const char* name, uint64_t hwnd, const Char* text, const Char* caption, uint32_t type) {
  System& s = sys();
  std::lock_guard guard(s.lock);
  note(s, std::string(name) + " " + hex(hwnd) + " '" + narrowed(textOf(text)) + "' '" + narrowed(textOf(caption)) +
              "' " + hex(type));
  return s.messageBoxAnswer;
}
int32_t MessageBoxA(uint64_t h, const char* t, const char* c, uint32_t type) {
  return messageBox("MessageBoxA", h, t, c, type);
}
int32_t MessageBoxW(uint64_t h, const char16_t* t, const char16_t* c, uint32_t type) {
  return messageBox("MessageBoxW", h, t, c, type);
}

// ---- common controls ----------------------------------------------------------------------

// TBBUTTON in the 64-bit layout: the string field at byte 24.
uint64_t toolbarProc(uint64_t hwnd, uint32_t message, uint64_t wParam, uint64_t lParam) {
  System& s = sys();
  if (message == TB_ADDBUTTONSA && lParam != 0) {
    uint64_t string;
    std::memcpy(&string, reinterpret_cast<const uint8_t*>(uintptr_t(lParam)) + 24, 8);
    std::lock_guard guard(s.lock);
    // The string field holds either a number up to 0xFFFF, logged with '#', or the address of a
    // narrow text, which is read. The range test must come first, as a number cannot be followed
    // as an address.
    note(s, "toolbar button " + (string >= 1 && string <= 0xFFFF
                                     ? "#" + std::to_string(string)
                                     : string == 0 ? std::string("(null)")
                                                   : "'" + std::string(reinterpret_cast<const char*>(uintptr_t(string))) + "'"));
    return 1;
  }
  if (message == TB_GETITEMRECT && lParam != 0) {
    // Buttons are taken as 24 by 22 pixels in a single row from the left, so button 2 spans 48 to
    // 72.
    const Rect item{int32_t(wParam) * 24, 0, int32_t(wParam) * 24 + 24, 22};
    std::memcpy(reinterpret_cast<void*>(uintptr_t(lParam)), &item, sizeof item);
    return 1;
  }
  return defWindowProc(hwnd, message, wParam, lParam);
}

uint64_t CreateToolbarEx(uint64_t hwnd, uint32_t ws, uint32_t id, int32_t, uint64_t, uint64_t, uint8_t* buttons,
                         int32_t count, int32_t, int32_t, int32_t, int32_t, uint32_t) {
  const uint64_t toolbar = CreateWindowExA(0, uint64_t(uintptr_t("ToolbarWindow32")), 0, ws | WS_CHILD, 0, 0, 0, 0,
                                           hwnd, id, 0, 0);
  // Sent by SendMessageA, so the call appears in the log and reaches the window's current
  // procedure, even if that has been replaced.
  if (toolbar != 0 && buttons != nullptr && count > 0) SendMessageA(toolbar, TB_ADDBUTTONSA, 1, uint64_t(uintptr_t(buttons)));
  return toolbar;
}

// The classes the application has of its own.
void addSystemClassesLocked(System& s) {
  // Makes repeated calls harmless: user32Exports may run more than once, and the built-in classes
  // are added while the list is still empty.
  if (!s.classes.empty()) return;
  for (const char16_t* name : {u"Button", u"ToolbarWindow32"}) {
    Class c;
    c.name = name;
    // The built-in classes take the first two atoms, 0xC000 and 0xC001, so the first class
    // registered afterwards gets 0xC002.
    c.atom = s.nextAtom++;
    c.wndProc = c.name == u"Button" ? uint64_t(uintptr_t(&defWindowProc)) : uint64_t(uintptr_t(&toolbarProc));
    s.classes[c.atom] = c;
  }
}

// Turns a function of any signature into the untyped address that the export table holds. The
// caller must use the right signature, as the type is lost here.
template <typename F>
void* fn(F f) {
  return reinterpret_cast<void*>(f);
}

}  // namespace

// Adds the built-in classes before handing out the table, so a caller that gets its functions from
// here can create a Button at once.
ModuleExports user32Exports() {
  {
    System& s = sys();
    std::lock_guard guard(s.lock);
    addSystemClassesLocked(s);
  }
  return {
      {"AdjustWindowRectEx", fn(&AdjustWindowRectEx)}, {"BeginPaint", fn(&BeginPaint)},
      {"BringWindowToTop", fn(&BringWindowToTop)}, {"CallWindowProcA", fn(&CallWindowProcA)},
      {"CallWindowProcW", fn(&CallWindowProcW)}, {"ClientToScreen", fn(&ClientToScreen)},
      {"CreateCaret", fn(&CreateCaret)}, {"CreateWindowExA", fn(&CreateWindowExA)},
      {"CreateWindowExW", fn(&CreateWindowExW)}, {"DefWindowProcA", fn(&DefWindowProcA)},
      {"DefWindowProcW", fn(&DefWindowProcW)}, {"DestroyCaret", fn(&DestroyCaret)},
      {"DestroyWindow", fn(&DestroyWindow)}, {"DispatchMessageA", fn(&DispatchMessageA)},
      {"DispatchMessageW", fn(&DispatchMessageW)}, {"EndPaint", fn(&EndPaint)},
      {"GetActiveWindow", fn(&GetActiveWindow)}, {"GetAncestor", fn(&GetAncestor)},
      {"GetAsyncKeyState", fn(&GetAsyncKeyState)}, {"GetClassNameA", fn(&GetClassNameA)},
      {"GetClassNameW", fn(&GetClassNameW)}, {"GetClientRect", fn(&GetClientRect)},
      {"GetCursorPos", fn(&GetCursorPos)}, {"GetDC", fn(&GetDC)}, {"GetDesktopWindow", fn(&GetDesktopWindow)},
      {"GetFocus", fn(&GetFocus)}, {"GetKeyState", fn(&GetKeyState)}, {"GetMessageA", fn(&GetMessageA)},
      {"GetMessageW", fn(&GetMessageW)}, {"GetMonitorInfoA", fn(&GetMonitorInfoA)},
      {"GetMonitorInfoW", fn(&GetMonitorInfoW)}, {"GetParent", fn(&GetParent)},
      {"GetSystemMetrics", fn(&GetSystemMetrics)}, {"GetWindowLongA", fn(&GetWindowLongA)},
      {"GetWindowLongW", fn(&GetWindowLongW)}, {"GetWindowLongPtrA", fn(&GetWindowLongPtrA)},
      {"GetWindowLongPtrW", fn(&GetWindowLongPtrW)}, {"GetWindowRect", fn(&GetWindowRect)},
      {"InSendMessage", fn(&InSendMessage)}, {"InvalidateRect", fn(&InvalidateRect)},
      {"IsWindow", fn(&IsWindow)}, {"IsWindowUnicode", fn(&IsWindowUnicode)},
      {"IsWindowVisible", fn(&IsWindowVisible)}, {"LoadCursorA", fn(&LoadCursorA)},
      {"LoadCursorW", fn(&LoadCursorW)}, {"LoadIconA", fn(&LoadIconA)}, {"LoadIconW", fn(&LoadIconW)},
      {"MessageBoxA", fn(&MessageBoxA)}, {"MessageBoxW", fn(&MessageBoxW)},
      {"MonitorFromPoint", fn(&MonitorFromPoint)}, {"MonitorFromRect", fn(&MonitorFromRect)},
      {"MoveWindow", fn(&MoveWindow)}, {"MsgWaitForMultipleObjects", fn(&MsgWaitForMultipleObjects)},
      {"OffsetRect", fn(&OffsetRect)}, {"PeekMessageA", fn(&PeekMessageA)}, {"PeekMessageW", fn(&PeekMessageW)},
      {"PostMessageA", fn(&PostMessageA)}, {"PostMessageW", fn(&PostMessageW)},
      {"RegisterClassA", fn(&RegisterClassA)}, {"RegisterClassW", fn(&RegisterClassW)},
      {"RegisterWindowMessageA", fn(&RegisterWindowMessageA)},
      {"RegisterWindowMessageW", fn(&RegisterWindowMessageW)}, {"ReleaseCapture", fn(&ReleaseCapture)},
      {"ReleaseDC", fn(&ReleaseDC)}, {"ReplyMessage", fn(&ReplyMessage)}, {"ScreenToClient", fn(&ScreenToClient)},
      {"SendMessageA", fn(&SendMessageA)}, {"SendMessageW", fn(&SendMessageW)},
      {"SendMessageTimeoutA", fn(&SendMessageTimeoutA)}, {"SendMessageTimeoutW", fn(&SendMessageTimeoutW)},
      {"SetActiveWindow", fn(&SetActiveWindow)}, {"SetCapture", fn(&SetCapture)},
      {"SetCaretPos", fn(&SetCaretPos)}, {"SetCursor", fn(&SetCursor)}, {"SetFocus", fn(&SetFocus)},
      {"SetParent", fn(&SetParent)}, {"SetWindowLongA", fn(&SetWindowLongA)},
      {"SetWindowLongW", fn(&SetWindowLongW)}, {"SetWindowLongPtrA", fn(&SetWindowLongPtrA)},
      {"SetWindowLongPtrW", fn(&SetWindowLongPtrW)}, {"SetWindowPos", fn(&SetWindowPos)},
      {"SetWindowTextA", fn(&SetWindowTextA)}, {"SetWindowTextW", fn(&SetWindowTextW)},
      {"ShowWindow", fn(&ShowWindow)}, {"SubtractRect", fn(&SubtractRect)},
      {"SystemParametersInfoA", fn(&SystemParametersInfoA)}, {"SystemParametersInfoW", fn(&SystemParametersInfoW)},
      {"TranslateMessage", fn(&TranslateMessage)}, {"UnregisterClassA", fn(&UnregisterClassA)},
      {"UnregisterClassW", fn(&UnregisterClassW)}, {"UpdateWindow", fn(&UpdateWindow)},
      {"WindowFromPoint", fn(&WindowFromPoint)},
  };
}

ModuleExports comctl32Exports() { return {{"CreateToolbarEx", fn(&CreateToolbarEx)}}; }

std::vector<std::string> windowSystemLog() {
  System& s = sys();
  std::lock_guard guard(s.lock);
  // Returns a copy made under the lock, so the caller can read it while other threads go on
  // logging.
  return s.log;
}

void clearWindowSystemLog() {
  System& s = sys();
  std::lock_guard guard(s.lock);
  s.log.clear();
}

void setMessageBoxAnswer(int32_t answer) {
  System& s = sys();
  std::lock_guard guard(s.lock);
  s.messageBoxAnswer = answer;
}

void setWindowDcProvider(WindowDcProvider* provider) {
  System& s = sys();
  std::lock_guard guard(s.lock);
  s.dcs = provider;
}

// Puts the records and counters back to their starting values, so handles, atoms and message
// numbers repeat from one run to the next. A handle kept from before may therefore name a new
// window. The DC provider and the cursor stay as they were.
void resetWindowSystem() {
  System& s = sys();
  std::lock_guard guard(s.lock);
  s.classes.clear();
  s.windows.clear();
  s.threads.clear();
  s.messages.clear();
  s.log.clear();
  s.nextAtom = kFirstAtom;
  s.nextWindow = kFirstWindow;
  s.nextMessage = kFirstRegisteredMessage;
  s.messageBoxAnswer = 1;
  // Comes after the clearing and the counter reset: the function does nothing while classes
  // remain, and the built-in classes should get their usual atoms.
  addSystemClassesLocked(s);
}

}  // namespace win32
