// The bodies of user32.dll's and comctl32.dll's exports. Most are carried to
// the application's own library over the calling task's RPC connection;
// classes, window long values and window procedures keep their kernel side
// in the window manager (w32windowmgr.h); formatting and case conversion are
// done here alone.
#pragma once

#include "w32/core/w32exports.h"

#include <cstdint>

// Declares the functions that the export tables of the two libraries point to. The two macros turn
// an export's name into the address of the static member with that name, so naming an export
// without a member fails to compile. The members belong to no object and use the calling
// convention of the DLLs, so a DLL can call them through a bare address. Names ending in A and W
// are separate entry points for ANSI and UTF-16 text.
#define QXC_W32_BODY_user32(Self, name) (&::QXC::W32::User32Exports::name)
// Self does not influence the result: each library has one fixed struct.
#define QXC_W32_BODY_comctl32(Self, name) (&::QXC::W32::Comctl32Exports::name)

namespace QXC::W32 {

// Handles, pointer-sized values and LRESULTs travel as uint64_t.
struct User32Exports {
  // Messages.
  static QXC_W32_MS uint64_t DispatchMessageA(const void* msg);
  static QXC_W32_MS uint64_t DispatchMessageW(const void* msg);
  static QXC_W32_MS int32_t TranslateMessage(const void* msg);
  // Three outcomes matter to a message loop: above 0 for a message, 0 for WM_QUIT and -1 for a
  // failure such as a null msg. A loop that tests only for nonzero would go on after an error.
  static QXC_W32_MS int32_t GetMessageA(void* msg, uint64_t hwnd, uint32_t first, uint32_t last);
  static QXC_W32_MS int32_t GetMessageW(void* msg, uint64_t hwnd, uint32_t first, uint32_t last);
  // With remove at 0 the message stays queued and the next GetMessageA returns it again.
  static QXC_W32_MS int32_t PeekMessageA(void* msg, uint64_t hwnd, uint32_t first, uint32_t last, uint32_t remove);
  static QXC_W32_MS int32_t PeekMessageW(void* msg, uint64_t hwnd, uint32_t first, uint32_t last, uint32_t remove);
  // Returns once the message is queued, so the result says nothing about how the window handles
  // it.
  static QXC_W32_MS int32_t PostMessageA(uint64_t hwnd, uint32_t message, uint64_t wParam, uint64_t lParam);
  static QXC_W32_MS int32_t PostMessageW(uint64_t hwnd, uint32_t message, uint64_t wParam, uint64_t lParam);
  // Returns the window procedure's own 64-bit answer. For some messages lParam is the address of a
  // record, so whether it is a number or a pointer depends on the message.
  static QXC_W32_MS uint64_t SendMessageA(uint64_t hwnd, uint32_t message, uint64_t wParam, uint64_t lParam);
  static QXC_W32_MS uint64_t SendMessageW(uint64_t hwnd, uint32_t message, uint64_t wParam, uint64_t lParam);
  // The return value only reports success. The procedure's answer goes to result, which may be
  // null if the caller does not want it.
  static QXC_W32_MS uint64_t SendMessageTimeoutA(uint64_t hwnd, uint32_t message, uint64_t wParam, uint64_t lParam,
                                                 uint32_t flags, uint32_t timeout, uint64_t* result);
  static QXC_W32_MS uint64_t SendMessageTimeoutW(uint64_t hwnd, uint32_t message, uint64_t wParam, uint64_t lParam,
                                                 uint32_t flags, uint32_t timeout, uint64_t* result);
  static QXC_W32_MS int32_t ReplyMessage(uint64_t result);
  static QXC_W32_MS int32_t InSendMessage();
  static QXC_W32_MS uint32_t RegisterWindowMessageA(const char* name);
  // Yields the same number as the A form for the same name, and upper and lower case are not told
  // apart.
  static QXC_W32_MS uint32_t RegisterWindowMessageW(const char16_t* name);
  // A nonzero count needs a handle array; without one the call returns 0xFFFFFFFF.
  static QXC_W32_MS uint32_t MsgWaitForMultipleObjects(uint32_t count, const uint64_t* handles, int32_t waitAll,
                                                       uint32_t milliseconds, uint32_t wakeMask);

  // Classes.
  static QXC_W32_MS uint16_t RegisterClassA(const void* wndClass);
  // The atom returned can stand for the class name in later calls; 0 means failure.
  static QXC_W32_MS uint16_t RegisterClassW(const void* wndClass);
  // Fails while windows of the class exist, so these have to be destroyed first. The name may also
  // be an atom passed in the pointer argument.
  static QXC_W32_MS int32_t UnregisterClassA(const char* className, uint64_t instance);
  static QXC_W32_MS int32_t UnregisterClassW(const char16_t* className, uint64_t instance);
  // Hands back the record as it was registered, with the DLL's own procedure address and not that
  // of the thunk the application calls.
  static QXC_W32_MS int32_t GetClassInfoA(uint64_t instance, const char* className, void* wndClass);
  static QXC_W32_MS int32_t GetClassInfoW(uint64_t instance, const char16_t* className, void* wndClass);
  static QXC_W32_MS uint32_t GetClassLongA(uint64_t hwnd, int32_t index);
  static QXC_W32_MS uint32_t GetClassLongW(uint64_t hwnd, int32_t index);
  static QXC_W32_MS uint64_t GetClassLongPtrA(uint64_t hwnd, int32_t index);
  static QXC_W32_MS uint64_t GetClassLongPtrW(uint64_t hwnd, int32_t index);
  static QXC_W32_MS int32_t GetClassNameA(uint64_t hwnd, char* buffer, int32_t maxCount);
  static QXC_W32_MS int32_t GetClassNameW(uint64_t hwnd, char16_t* buffer, int32_t maxCount);

  // Windows and window procedures.
  static QXC_W32_MS uint64_t CreateWindowExA(uint32_t exStyle, const char* className, const char* windowName,
                                             uint32_t style, int32_t x, int32_t y, int32_t width, int32_t height,
                                             uint64_t parent, uint64_t menu, uint64_t instance, uint64_t param);
  // The window procedure is called with WM_NCCREATE and WM_CREATE before this returns, so the
  // procedure sees the handle before the caller does.
  static QXC_W32_MS uint64_t CreateWindowExW(uint32_t exStyle, const char16_t* className,
                                             const char16_t* windowName, uint32_t style, int32_t x, int32_t y,
                                             int32_t width, int32_t height, uint64_t parent, uint64_t menu,
                                             uint64_t instance, uint64_t param);
  // Ends the window's kernel record as well. A second call for the same handle returns 0 and sets
  // the last error.
  static QXC_W32_MS int32_t DestroyWindow(uint64_t hwnd);
  static QXC_W32_MS int32_t GetWindowLongA(uint64_t hwnd, int32_t index);
  static QXC_W32_MS int32_t GetWindowLongW(uint64_t hwnd, int32_t index);
  // An index from 0 up is a byte offset, and the whole value has to fit in the class's extra
  // bytes: with 16 of them, 8 is the last valid offset. A refused index gives 0, which a stored 0
  // also gives.
  static QXC_W32_MS uint64_t GetWindowLongPtrA(uint64_t hwnd, int32_t index);
  static QXC_W32_MS uint64_t GetWindowLongPtrW(uint64_t hwnd, int32_t index);
  static QXC_W32_MS int32_t SetWindowLongA(uint64_t hwnd, int32_t index, int32_t value);
  static QXC_W32_MS int32_t SetWindowLongW(uint64_t hwnd, int32_t index, int32_t value);
  // Returns the value replaced. For the window procedure this is the old procedure's address,
  // which a subclassing DLL must keep for CallWindowProcA.
  static QXC_W32_MS uint64_t SetWindowLongPtrA(uint64_t hwnd, int32_t index, uint64_t value);
  static QXC_W32_MS uint64_t SetWindowLongPtrW(uint64_t hwnd, int32_t index, uint64_t value);
  // The first argument is the procedure to call, normally the one that SetWindowLongPtrA returned.
  static QXC_W32_MS uint64_t CallWindowProcA(uint64_t procedure, uint64_t hwnd, uint32_t message, uint64_t wParam,
                                             uint64_t lParam);
  static QXC_W32_MS uint64_t CallWindowProcW(uint64_t procedure, uint64_t hwnd, uint32_t message, uint64_t wParam,
                                             uint64_t lParam);
  static QXC_W32_MS uint64_t DefWindowProcA(uint64_t hwnd, uint32_t message, uint64_t wParam, uint64_t lParam);
  static QXC_W32_MS uint64_t DefWindowProcW(uint64_t hwnd, uint32_t message, uint64_t wParam, uint64_t lParam);
  // For a window with a record this is the parent given at its creation; a later SetParent does
  // not change the answer.
  static QXC_W32_MS uint64_t GetParent(uint64_t hwnd);
  // The thread is the return value, and processId may be null when only the thread is wanted.
  static QXC_W32_MS uint32_t GetWindowThreadProcessId(uint64_t hwnd, uint32_t* processId);
  static QXC_W32_MS uint64_t GetAncestor(uint64_t hwnd, uint32_t flags);
  static QXC_W32_MS int32_t IsWindow(uint64_t hwnd);
  static QXC_W32_MS uint64_t SetParent(uint64_t child, uint64_t parent);

  // Geometry, painting and window state.
  static QXC_W32_MS int32_t AdjustWindowRectEx(void* rect, uint32_t style, int32_t menu, uint32_t exStyle);
  static QXC_W32_MS uint64_t BeginPaint(uint64_t hwnd, void* paint);
  // Takes the record that BeginPaint filled, so the two calls belong together.
  static QXC_W32_MS int32_t EndPaint(uint64_t hwnd, const void* paint);
  static QXC_W32_MS int32_t BringWindowToTop(uint64_t hwnd);
  // The point is converted in place, so the caller's original coordinates are lost.
  static QXC_W32_MS int32_t ClientToScreen(uint64_t hwnd, void* point);
  static QXC_W32_MS int32_t ScreenToClient(uint64_t hwnd, void* point);
  static QXC_W32_MS int32_t GetClientRect(uint64_t hwnd, void* rect);
  static QXC_W32_MS int32_t GetWindowRect(uint64_t hwnd, void* rect);
  static QXC_W32_MS uint64_t GetDC(uint64_t hwnd);
  // Gives back what GetDC returned for the same window.
  static QXC_W32_MS int32_t ReleaseDC(uint64_t hwnd, uint64_t dc);
  static QXC_W32_MS uint64_t GetDesktopWindow();
  static QXC_W32_MS int32_t InvalidateRect(uint64_t hwnd, const void* rect, int32_t erase);
  static QXC_W32_MS int32_t UpdateWindow(uint64_t hwnd);
  static QXC_W32_MS int32_t IsWindowVisible(uint64_t hwnd);
  static QXC_W32_MS int32_t MoveWindow(uint64_t hwnd, int32_t x, int32_t y, int32_t width, int32_t height,
                                       int32_t repaint);
  static QXC_W32_MS int32_t SetWindowPos(uint64_t hwnd, uint64_t insertAfter, int32_t x, int32_t y, int32_t cx,
                                         int32_t cy, uint32_t flags);
  static QXC_W32_MS int32_t ShowWindow(uint64_t hwnd, int32_t command);
  static QXC_W32_MS int32_t OffsetRect(void* rect, int32_t dx, int32_t dy);
  // Something is cut off only where second covers first across its full width or height. Taking
  // the top 4 rows from a 10 by 10 square leaves 0, 4, 10, 10.
  static QXC_W32_MS int32_t SubtractRect(void* destination, const void* first, const void* second);
  static QXC_W32_MS int32_t SetWindowTextA(uint64_t hwnd, const char* text);
  static QXC_W32_MS int32_t SetWindowTextW(uint64_t hwnd, const char16_t* text);
  // The point is packed into one value, x in the low 32 bits and y in the high 32, as the
  // convention passes an 8-byte structure.
  static QXC_W32_MS uint64_t WindowFromPoint(uint64_t point);

  // Input, cursor, monitors, metrics and message boxes.
  static QXC_W32_MS uint64_t GetActiveWindow();
  static QXC_W32_MS uint64_t SetActiveWindow(uint64_t hwnd);
  static QXC_W32_MS uint64_t GetFocus();
  static QXC_W32_MS uint64_t SetFocus(uint64_t hwnd);
  static QXC_W32_MS uint64_t SetCapture(uint64_t hwnd);
  static QXC_W32_MS int32_t ReleaseCapture();
  static QXC_W32_MS int16_t GetAsyncKeyState(int32_t key);
  static QXC_W32_MS int16_t GetKeyState(int32_t key);
  static QXC_W32_MS int32_t CreateCaret(uint64_t hwnd, uint64_t bitmap, int32_t width, int32_t height);
  static QXC_W32_MS int32_t DestroyCaret();
  static QXC_W32_MS int32_t SetCaretPos(int32_t x, int32_t y);
  static QXC_W32_MS int32_t GetCursorPos(void* point);
  static QXC_W32_MS uint64_t SetCursor(uint64_t cursor);
  // The name is either a string address or a resource number below 0x10000. An instance that is a
  // kernel DLL's own handle yields 0.
  static QXC_W32_MS uint64_t LoadCursorA(uint64_t instance, const char* name);
  static QXC_W32_MS uint64_t LoadCursorW(uint64_t instance, const char16_t* name);
  static QXC_W32_MS uint64_t LoadIconA(uint64_t instance, const char* name);
  static QXC_W32_MS uint64_t LoadIconW(uint64_t instance, const char16_t* name);
  // The caller must store the record's size in its first 4 bytes beforehand. A size of 0 or one
  // larger than any known record is refused.
  static QXC_W32_MS int32_t GetMonitorInfoA(uint64_t monitor, void* info);
  static QXC_W32_MS int32_t GetMonitorInfoW(uint64_t monitor, void* info);
  static QXC_W32_MS uint64_t MonitorFromPoint(uint64_t point, uint32_t flags);
  static QXC_W32_MS uint64_t MonitorFromRect(const void* rect, uint32_t flags);
  static QXC_W32_MS int32_t GetSystemMetrics(int32_t index);
  // What pvParam means depends on action: a plain value, or the address of a buffer to read or
  // fill. It is therefore declared as a number.
  static QXC_W32_MS int32_t SystemParametersInfoA(uint32_t action, uint32_t param, uint64_t pvParam, uint32_t winIni);
  static QXC_W32_MS int32_t SystemParametersInfoW(uint32_t action, uint32_t param, uint64_t pvParam, uint32_t winIni);
  static QXC_W32_MS int32_t MessageBoxA(uint64_t hwnd, const char* text, const char* caption, uint32_t type);
  static QXC_W32_MS int32_t MessageBoxW(uint64_t hwnd, const char16_t* text, const char16_t* caption, uint32_t type);

  // Formatting and case conversion.
  static QXC_W32_MS int32_t wsprintfA(char* buffer, const char* format, ...);
  // Stores at most 1023 characters and a zero but returns the full count produced, so the result
  // can exceed what the buffer holds.
  static QXC_W32_MS int32_t wsprintfW(char16_t* buffer, const char16_t* format, ...);
  // The list comes from a caller that uses the Microsoft convention, whose layout differs from the
  // System V va_list, so the plain va_list type would read the wrong arguments.
  static QXC_W32_MS int32_t wvsprintfA(char* buffer, const char* format, __builtin_ms_va_list arguments);
  static QXC_W32_MS int32_t wvsprintfW(char16_t* buffer, const char16_t* format, __builtin_ms_va_list arguments);
  // Converts exactly length characters and does not stop at a zero. The return value is the length
  // passed in, even for a null buffer.
  static QXC_W32_MS uint32_t CharUpperBuffA(char* buffer, uint32_t length);
  static QXC_W32_MS uint32_t CharUpperBuffW(char16_t* buffer, uint32_t length);
};

struct Comctl32Exports {
  // The buttons argument points to buttonCount records of structSize bytes each. A record's string
  // field may be an address or a small index, and it holds the caller's own value again after the
  // call.
  static QXC_W32_MS uint64_t CreateToolbarEx(uint64_t hwnd, uint32_t ws, uint32_t id, int32_t bitmaps,
                                             uint64_t bitmapInstance, uint64_t bitmapId, void* buttons,
                                             int32_t buttonCount, int32_t dxButton, int32_t dyButton,
                                             int32_t dxBitmap, int32_t dyBitmap, uint32_t structSize);
};

}  // namespace QXC::W32
