// The exports of geometry, painting, window state, input, cursors, monitors,
// metrics and message boxes: each is one call of the application's own
// export; nothing is checked or kept here, the application answers.
#include "w32/ui/user32exports.h"

#include "w32/ui/user32forward.h"

#include <cstring>

namespace QXC::W32 {

namespace {

// A RECT is four 32-bit fields, left, top, right and bottom, so 4 * 4 = 16 bytes. The value must
// match the application's layout, because the block length is taken from it and not from a type.
constexpr int32_t kRectBytes = 16;
// A POINT is two 32-bit fields, x and y.
constexpr int32_t kPointBytes = 8;
// PAINTSTRUCT in its 64-bit layout: 8 for the device context, 4 for the erase flag, 16 for the
// rectangle, 4 + 4 for two flags and 32 reserved make 68, padded to 72 for the 8-byte alignment of
// the handle.
constexpr int32_t kPaintBytes = 72;
// The largest monitor information record (MONITORINFOEXW).
constexpr int32_t kMonitorInfoLimit = 104;

// Serves the exports whose arguments are a window handle followed by one fixed-size record;
// despite the name, the record may also be a POINT or a PAINTSTRUCT, as bytes says. The result is
// cut to 32 bits, so an export that returns a handle must not go through here. A block that could
// not be had gives 0, which is FALSE to the caller.
int32_t _handleAndRect(const char* name, uint64_t hwnd, void* rect, RpcBuffer::Direction direction, int32_t bytes) {
  RpcBuffer block(rect, bytes, direction);
  if (!block.valid()) return 0;
  return int32_t(_user32(name, {_rpcPointer(hwnd), _rpcBuffer(block)}));
}

// Size in bytes of a text including its terminator, for use as a block length: "ab" gives 3 as
// char and 6 as char16_t, and an empty string gives 1 or 2.
template <typename Char>
int32_t _textBytes(const Char* text) {
  // Null has no text to measure; a length of 0 keeps it apart from an empty string, which still
  // has its terminator.
  if (text == nullptr) return 0;
  constexpr int32_t kLimit = 0x10000;
  // The bound is tested before the character is read, so the scan looks at no more than 0xFFFF
  // units. The largest result is 0x10000 units, 131072 bytes for wide text, which fits int32_t.
  int32_t length = 0;
  while (length < kLimit - 1 && text[length] != 0) ++length;
  return (length + 1) * int32_t(sizeof(Char));
}

// Char is deduced from the text pointer, so the name passed in must be the A export for char and
// the W export for char16_t; nothing here ties the two together. The full 64-bit result is
// returned because _loadResource needs a handle; SetWindowText narrows it itself.
template <typename Char>
uint64_t _handleAndText(const char* name, uint64_t handle, const Char* text) {
  // The cast only satisfies the parameter type of RpcBuffer; the direction kIn marks the text as
  // input.
  RpcBuffer block(const_cast<Char*>(text), _textBytes(text), RpcBuffer::kIn);
  if (!block.valid()) return 0;
  return _user32(name, {_rpcPointer(handle), _rpcBuffer(block)});
}

// A module handle of the kernel DLL means nothing to the application: only
// system resources (null instance) are loaded.
template <typename Char>
uint64_t _loadResource(const char* name, uint64_t instance, const Char* resource) {
  if (instance != 0) return 0;
  // Win32 lets the name parameter carry either a string pointer or a small integer identifier, so
  // the pointer is looked at as a number first.
  const uint64_t value = uint64_t(uintptr_t(resource));
  // A value from 1 to 0xFFFF is an identifier and must not be read as memory. IDC_ARROW, 32512 or
  // 0x7F00, is therefore sent as a plain number, while an address of 0x10000 or above goes on to
  // be measured and sent as text. Zero also goes on, as a null text of length 0.
  if (value < 0x10000 && (value & 0xFFFF) != 0) return _user32(name, {_rpcPointer(0), _rpcPointer(value)});
  return _handleAndText(name, 0, resource);
}

// Shared by the A and W exports, since the record states its own size: MONITORINFO is 40 bytes,
// and the extended forms with a device name are 72 (narrow) and 104 (wide).
int32_t _getMonitorInfo(const char* name, uint64_t monitor, void* info) {
  int32_t size = 0;
  // The size is copied out once, so that the check below and the block length use the same value.
  // memcpy makes no demand on the alignment of the caller's record.
  if (info != nullptr) std::memcpy(&size, info, 4);
  // The size field is the caller's word: a record larger than any monitor
  // record, or a negative size, is refused as the application would.
  if (info == nullptr || size < 0 || size > kMonitorInfoLimit) return 0;
  // The record travels both ways: the application needs the size field to know which form is
  // meant, and it fills in the rest.
  RpcBuffer block(info, size, RpcBuffer::kInOut);
  if (!block.valid()) return 0;
  return int32_t(_user32(name, {_rpcPointer(monitor), _rpcBuffer(block)}));
}

// Sends two texts in one call. Text and caption share one Char, so a narrow text cannot be paired
// with a wide caption.
template <typename Char>
int32_t _messageBox(const char* name, uint64_t hwnd, const Char* text, const Char* caption, uint32_t type) {
  RpcBuffer textBlock(const_cast<Char*>(text), _textBytes(text), RpcBuffer::kIn);
  RpcBuffer captionBlock(const_cast<Char*>(caption), _textBytes(caption), RpcBuffer::kIn);
  // Both blocks are checked before anything is sent, so no box appears with one of its texts
  // missing. The 0 returned cannot be taken for a button, as those identifiers start at 1.
  if (!_blocksValid({&textBlock, &captionBlock})) return 0;
  return int32_t(_user32(name, {_rpcPointer(hwnd), _rpcBuffer(textBlock), _rpcBuffer(captionBlock), _rpcValue4(type)}));
}

}  // namespace

// ---- geometry, painting and window state ----------------------------------------------------

QXC_W32_MS int32_t User32Exports::AdjustWindowRectEx(void* rect, uint32_t style, int32_t menu, uint32_t exStyle) {
  // The rectangle is read and then enlarged in place. It is the first argument of the export,
  // which is why _handleAndRect, with its handle first, does not fit.
  RpcBuffer block(rect, kRectBytes, RpcBuffer::kInOut);
  if (!block.valid()) return 0;
  return int32_t(
      _user32("AdjustWindowRectEx", {_rpcBuffer(block), _rpcValue4(style), _rpcValue4(uint32_t(menu)), _rpcValue4(exStyle)}));
}
// Builds its own block instead of using _handleAndRect, because the result is a 64-bit device
// context handle that the helper would cut to 32 bits.
QXC_W32_MS uint64_t User32Exports::BeginPaint(uint64_t hwnd, void* paint) {
  RpcBuffer block(paint, kPaintBytes, RpcBuffer::kInOut);
  if (!block.valid()) return 0;
  return _user32("BeginPaint", {_rpcPointer(hwnd), _rpcBuffer(block)});
}
// The record is the one BeginPaint filled in; here it is only input, so nothing needs to come
// back.
QXC_W32_MS int32_t User32Exports::EndPaint(uint64_t hwnd, const void* paint) {
  return _handleAndRect("EndPaint", hwnd, const_cast<void*>(paint), RpcBuffer::kIn, kPaintBytes);
}
QXC_W32_MS int32_t User32Exports::BringWindowToTop(uint64_t hwnd) {
  return int32_t(_user32("BringWindowToTop", {_rpcPointer(hwnd)}));
}
// The point is converted in place: the client coordinates go in and the screen coordinates come
// back in the same 8 bytes.
QXC_W32_MS int32_t User32Exports::ClientToScreen(uint64_t hwnd, void* point) {
  return _handleAndRect("ClientToScreen", hwnd, point, RpcBuffer::kInOut, kPointBytes);
}
QXC_W32_MS int32_t User32Exports::ScreenToClient(uint64_t hwnd, void* point) {
  return _handleAndRect("ScreenToClient", hwnd, point, RpcBuffer::kInOut, kPointBytes);
}
QXC_W32_MS int32_t User32Exports::GetClientRect(uint64_t hwnd, void* rect) {
  return _handleAndRect("GetClientRect", hwnd, rect, RpcBuffer::kInOut, kRectBytes);
}
QXC_W32_MS int32_t User32Exports::GetWindowRect(uint64_t hwnd, void* rect) {
  return _handleAndRect("GetWindowRect", hwnd, rect, RpcBuffer::kInOut, kRectBytes);
}
QXC_W32_MS uint64_t User32Exports::GetDC(uint64_t hwnd) { return _user32("GetDC", {_rpcPointer(hwnd)}); }
// Takes the device context that GetDC returned, with the same window handle; the context is an
// object of the application's user32, so it can only be given back there.
QXC_W32_MS int32_t User32Exports::ReleaseDC(uint64_t hwnd, uint64_t dc) {
  return int32_t(_user32("ReleaseDC", {_rpcPointer(hwnd), _rpcPointer(dc)}));
}
QXC_W32_MS uint64_t User32Exports::GetDesktopWindow() { return _user32("GetDesktopWindow", {}); }
QXC_W32_MS int32_t User32Exports::InvalidateRect(uint64_t hwnd, const void* rect, int32_t erase) {
  RpcBuffer block(const_cast<void*>(rect), kRectBytes, RpcBuffer::kIn);
  if (!block.valid()) return 0;
  return int32_t(_user32("InvalidateRect", {_rpcPointer(hwnd), _rpcBuffer(block), _rpcValue4(uint32_t(erase))}));
}
QXC_W32_MS int32_t User32Exports::UpdateWindow(uint64_t hwnd) {
  return int32_t(_user32("UpdateWindow", {_rpcPointer(hwnd)}));
}
QXC_W32_MS int32_t User32Exports::IsWindowVisible(uint64_t hwnd) {
  return int32_t(_user32("IsWindowVisible", {_rpcPointer(hwnd)}));
}
QXC_W32_MS int32_t User32Exports::MoveWindow(uint64_t hwnd, int32_t x, int32_t y, int32_t width, int32_t height,
                                             int32_t repaint) {
  // Signed coordinates are passed as their 32-bit pattern: x = -8 becomes 0xFFFFFFF8 and is read
  // as -8 again by the application. The order of the list is the order of the export's parameters.
  return int32_t(_user32("MoveWindow", {_rpcPointer(hwnd), _rpcValue4(uint32_t(x)), _rpcValue4(uint32_t(y)),
                                        _rpcValue4(uint32_t(width)), _rpcValue4(uint32_t(height)),
                                        _rpcValue4(uint32_t(repaint))}));
}
QXC_W32_MS int32_t User32Exports::SetWindowPos(uint64_t hwnd, uint64_t insertAfter, int32_t x, int32_t y, int32_t cx,
                                               int32_t cy, uint32_t flags) {
  // insertAfter is sent at full width because it may be a special value instead of a window:
  // HWND_TOPMOST is -1, that is 0xFFFFFFFFFFFFFFFF.
  return int32_t(_user32("SetWindowPos", {_rpcPointer(hwnd), _rpcPointer(insertAfter), _rpcValue4(uint32_t(x)),
                                          _rpcValue4(uint32_t(y)), _rpcValue4(uint32_t(cx)), _rpcValue4(uint32_t(cy)),
                                          _rpcValue4(flags)}));
}
// The result tells whether the window was visible before, so 0 is a normal answer for a window
// that was hidden and not a sign of failure.
QXC_W32_MS int32_t User32Exports::ShowWindow(uint64_t hwnd, int32_t command) {
  return int32_t(_user32("ShowWindow", {_rpcPointer(hwnd), _rpcValue4(uint32_t(command))}));
}
QXC_W32_MS int32_t User32Exports::OffsetRect(void* rect, int32_t dx, int32_t dy) {
  RpcBuffer block(rect, kRectBytes, RpcBuffer::kInOut);
  if (!block.valid()) return 0;
  return int32_t(_user32("OffsetRect", {_rpcBuffer(block), _rpcValue4(uint32_t(dx)), _rpcValue4(uint32_t(dy))}));
}
// Only the destination is in-out; the two sources are input. The three blocks are checked together
// so that the call is not sent with one of them missing.
QXC_W32_MS int32_t User32Exports::SubtractRect(void* destination, const void* first, const void* second) {
  RpcBuffer out(destination, kRectBytes, RpcBuffer::kInOut);
  RpcBuffer a(const_cast<void*>(first), kRectBytes, RpcBuffer::kIn);
  RpcBuffer b(const_cast<void*>(second), kRectBytes, RpcBuffer::kIn);
  if (!_blocksValid({&out, &a, &b})) return 0;
  return int32_t(_user32("SubtractRect", {_rpcBuffer(out), _rpcBuffer(a), _rpcBuffer(b)}));
}
QXC_W32_MS int32_t User32Exports::SetWindowTextA(uint64_t hwnd, const char* text) {
  return int32_t(_handleAndText("SetWindowTextA", hwnd, text));
}
QXC_W32_MS int32_t User32Exports::SetWindowTextW(uint64_t hwnd, const char16_t* text) {
  return int32_t(_handleAndText("SetWindowTextW", hwnd, text));
}
// POINT by value: x in the low 32 bits, y in the high 32 bits.
QXC_W32_MS uint64_t User32Exports::WindowFromPoint(uint64_t point) {
  return _user32("WindowFromPoint", {_rpcValue8(point)});
}

// ---- input, cursor, monitors, metrics and message boxes -------------------------------------

QXC_W32_MS uint64_t User32Exports::GetActiveWindow() { return _user32("GetActiveWindow", {}); }
// Win32 keeps the active window, focus and capture per thread input state, so these calls act on
// the application thread that runs them. The result is the previous window's handle, hence 64
// bits.
QXC_W32_MS uint64_t User32Exports::SetActiveWindow(uint64_t hwnd) {
  return _user32("SetActiveWindow", {_rpcPointer(hwnd)});
}
QXC_W32_MS uint64_t User32Exports::GetFocus() { return _user32("GetFocus", {}); }
QXC_W32_MS uint64_t User32Exports::SetFocus(uint64_t hwnd) { return _user32("SetFocus", {_rpcPointer(hwnd)}); }
QXC_W32_MS uint64_t User32Exports::SetCapture(uint64_t hwnd) { return _user32("SetCapture", {_rpcPointer(hwnd)}); }
QXC_W32_MS int32_t User32Exports::ReleaseCapture() { return int32_t(_user32("ReleaseCapture", {})); }
// The narrowing keeps the low 16 bits, whose top bit means that the key is down: 0x8000 becomes
// -32768, so callers may test for a negative result.
QXC_W32_MS int16_t User32Exports::GetAsyncKeyState(int32_t key) {
  return int16_t(_user32("GetAsyncKeyState", {_rpcValue4(uint32_t(key))}));
}
QXC_W32_MS int16_t User32Exports::GetKeyState(int32_t key) {
  return int16_t(_user32("GetKeyState", {_rpcValue4(uint32_t(key))}));
}
// bitmap is passed as a number since it need not be a handle: 0 asks for a solid caret and 1 for a
// gray one.
QXC_W32_MS int32_t User32Exports::CreateCaret(uint64_t hwnd, uint64_t bitmap, int32_t width, int32_t height) {
  return int32_t(_user32("CreateCaret", {_rpcPointer(hwnd), _rpcPointer(bitmap), _rpcValue4(uint32_t(width)),
                                         _rpcValue4(uint32_t(height))}));
}
QXC_W32_MS int32_t User32Exports::DestroyCaret() { return int32_t(_user32("DestroyCaret", {})); }
QXC_W32_MS int32_t User32Exports::SetCaretPos(int32_t x, int32_t y) {
  return int32_t(_user32("SetCaretPos", {_rpcValue4(uint32_t(x)), _rpcValue4(uint32_t(y))}));
}
QXC_W32_MS int32_t User32Exports::GetCursorPos(void* point) {
  RpcBuffer block(point, kPointBytes, RpcBuffer::kInOut);
  if (!block.valid()) return 0;
  return int32_t(_user32("GetCursorPos", {_rpcBuffer(block)}));
}
QXC_W32_MS uint64_t User32Exports::SetCursor(uint64_t cursor) { return _user32("SetCursor", {_rpcPointer(cursor)}); }
QXC_W32_MS uint64_t User32Exports::LoadCursorA(uint64_t instance, const char* name) {
  return _loadResource("LoadCursorA", instance, name);
}
QXC_W32_MS uint64_t User32Exports::LoadCursorW(uint64_t instance, const char16_t* name) {
  return _loadResource("LoadCursorW", instance, name);
}
QXC_W32_MS uint64_t User32Exports::LoadIconA(uint64_t instance, const char* name) {
  return _loadResource("LoadIconA", instance, name);
}
QXC_W32_MS uint64_t User32Exports::LoadIconW(uint64_t instance, const char16_t* name) {
  return _loadResource("LoadIconW", instance, name);
}
QXC_W32_MS int32_t User32Exports::GetMonitorInfoA(uint64_t monitor, void* info) {
  return _getMonitorInfo("GetMonitorInfoA", monitor, info);
}
QXC_W32_MS int32_t User32Exports::GetMonitorInfoW(uint64_t monitor, void* info) {
  return _getMonitorInfo("GetMonitorInfoW", monitor, info);
}
// The point is packed as in WindowFromPoint: x = 10 and y = 20 arrive as 0x000000140000000A and
// must be sent as one 8-byte value, not as two arguments.
QXC_W32_MS uint64_t User32Exports::MonitorFromPoint(uint64_t point, uint32_t flags) {
  return _user32("MonitorFromPoint", {_rpcValue8(point), _rpcValue4(flags)});
}
QXC_W32_MS uint64_t User32Exports::MonitorFromRect(const void* rect, uint32_t flags) {
  RpcBuffer block(const_cast<void*>(rect), kRectBytes, RpcBuffer::kIn);
  if (!block.valid()) return 0;
  return _user32("MonitorFromRect", {_rpcBuffer(block), _rpcValue4(flags)});
}
// 0 is a valid value for some metrics, so it cannot be told apart from a call that did not reach
// the application.
QXC_W32_MS int32_t User32Exports::GetSystemMetrics(int32_t index) {
  return int32_t(_user32("GetSystemMetrics", {_rpcValue4(uint32_t(index))}));
}
QXC_W32_MS int32_t User32Exports::SystemParametersInfoA(uint32_t action, uint32_t param, uint64_t pvParam,
                                                        uint32_t winIni) {
  return int32_t(_user32("SystemParametersInfoA",
                         {_rpcValue4(action), _rpcValue4(param), _rpcPointer(pvParam), _rpcValue4(winIni)}));
}
QXC_W32_MS int32_t User32Exports::SystemParametersInfoW(uint32_t action, uint32_t param, uint64_t pvParam,
                                                        uint32_t winIni) {
  return int32_t(_user32("SystemParametersInfoW",
                         {_rpcValue4(action), _rpcValue4(param), _rpcPointer(pvParam), _rpcValue4(winIni)}));
}
// The call returns only when the user has closed the box, so the calling thread is held for that
// long.
QXC_W32_MS int32_t User32Exports::MessageBoxA(uint64_t hwnd, const char* text, const char* caption, uint32_t type) {
  return _messageBox("MessageBoxA", hwnd, text, caption, type);
}
QXC_W32_MS int32_t User32Exports::MessageBoxW(uint64_t hwnd, const char16_t* text, const char16_t* caption,
                                              uint32_t type) {
  return _messageBox("MessageBoxW", hwnd, text, caption, type);
}

}  // namespace QXC::W32
