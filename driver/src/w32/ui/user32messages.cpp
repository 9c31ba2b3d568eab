// The message exports: each is one forwarded call, in which the
// application's user32 delivers messages to the windows of the thread that
// serves the task's connection; a kernel window procedure runs nested in it
// through its thunk. MsgWaitForMultipleObjects alternates a native wait with
// waits for input in the application.
#include "w32/ui/user32exports.h"

#include "hw/debuglog.h"
#include "w32/core/synchexports.h"
#include "w32/ui/user32forward.h"

#include <cstring>

namespace QXC::W32 {

namespace {

// MSG in its 64-bit layout: window 8, message 4 and 4 of padding, wParam 8, lParam 8, time 4,
// point 8 and 4 of padding make 48.
constexpr int32_t kMsgBytes = 48;
constexpr int32_t kRectBytes = 16;
// TBBUTTON in its 64-bit layout: two 4-byte numbers, two single bytes, 6 reserved, then 8 bytes of
// data and the 8-byte string field, which so starts at 4 + 4 + 2 + 6 + 8 = 24.
constexpr int32_t kButtonBytes = 32;
constexpr int32_t kButtonInfoBytes = 48;
constexpr int32_t kButtonStringOffset = 24;
// The toolbar messages whose records the application must be able to read.
constexpr uint32_t kTbAddButtonsA = 0x414;
// Both this message and the next have a RECT in lParam that the application fills in.
constexpr uint32_t kTbGetItemRect = 0x41D;
constexpr uint32_t kTbSetRows = 0x427;
constexpr uint32_t kTbSetButtonInfoA = 0x442;
constexpr uint32_t kWaitObject0 = 0;
constexpr uint32_t kWaitTimeout = 0x102;
constexpr uint32_t kWaitFailed = 0xFFFFFFFF;
// The same bits as kWaitFailed, but this one is a timeout argument and the other a result.
constexpr uint32_t kInfinite = 0xFFFFFFFF;
// The two slices of one round in MsgWaitForMultipleObjects. Longer slices delay the notice of the
// other source; shorter ones cost more calls to the application.
constexpr uint32_t kObjectPollMs = 5;
constexpr uint32_t kInputPollMs = 10;

// Serves TranslateMessage as well, since both exports take just a MSG that they only read. The
// result stays 64 bits wide because DispatchMessage returns what the window procedure returned.
uint64_t _dispatch(const char* name, const void* msg) {
  RpcBuffer block(const_cast<void*>(msg), kMsgBytes, RpcBuffer::kIn);
  if (!block.valid()) return 0;
  return _user32(name, {_rpcBuffer(block)});
}

// A block that could not be had gives 0, the value GetMessage also returns for WM_QUIT, so a usual
// message loop ends instead of dispatching a record that was never filled. An error result of -1
// survives the narrowing to 32 bits.
int32_t _getMessage(const char* name, void* msg, uint64_t hwnd, uint32_t first, uint32_t last) {
  RpcBuffer block(msg, kMsgBytes, RpcBuffer::kInOut);
  if (!block.valid()) return 0;
  return int32_t(_user32(name, {_rpcBuffer(block), _rpcPointer(hwnd), _rpcValue4(first), _rpcValue4(last)}));
}

int32_t _peekMessage(const char* name, void* msg, uint64_t hwnd, uint32_t first, uint32_t last, uint32_t remove) {
  RpcBuffer block(msg, kMsgBytes, RpcBuffer::kInOut);
  // Here 0 reads as "no message waiting", so the caller leaves its record alone.
  if (!block.valid()) return 0;
  return int32_t(_user32(name, {_rpcBuffer(block), _rpcPointer(hwnd), _rpcValue4(first), _rpcValue4(last),
                                _rpcValue4(remove)}));
}

// The length in bytes, terminator included, of a string of the kernel DLL,
// bounded as every text that crosses is.
template <typename Char>
int32_t _stringBytes(const Char* text) {
  // Unlike a general text helper this one has no null test: the caller must pass a real string,
  // and _sendAddButtons uses length 0 itself when there is none.
  constexpr int32_t kLimit = 0x10000;
  int32_t length = 0;
  while (length < kLimit - 1 && text[length] != 0) ++length;
  return (length + 1) * int32_t(sizeof(Char));
}

// TB_ADDBUTTONS: one button record whose string the application must read.
template <typename Char>
uint64_t _sendAddButtons(const char* name, uint64_t hwnd, uint32_t message, uint64_t wParam, uint64_t lParam) {
  // lParam is known to be non-zero here, as _sendMessage tests it first.
  RpcBuffer button(reinterpret_cast<void*>(uintptr_t(lParam)), kButtonBytes, RpcBuffer::kIn);
  if (!button.valid()) return 0;
  uint64_t stringField = 0;
  std::memcpy(&stringField, static_cast<uint8_t*>(button.block()) + kButtonStringOffset, 8);
  // The string field holds either an index into the toolbar's own string list or a pointer. A
  // value from 1 to 0xFFFF, such as 5, is an index: it has no text to copy and stays in the record
  // unchanged.
  const bool isIndex = stringField >= 1 && stringField <= 0xFFFF;
  const Char* text = isIndex ? nullptr : reinterpret_cast<const Char*>(uintptr_t(stringField));
  RpcBuffer string(const_cast<Char*>(text), text != nullptr ? _stringBytes(text) : 0, RpcBuffer::kIn);
  if (!string.valid()) return 0;
  // A pointer of the kernel DLL means nothing in the application, so the field is replaced by the
  // address at which the application sees the copied text. This must happen before the call is
  // sent, and the string block has to live until the call has returned, which its scope here
  // ensures.
  if (!isIndex) {
    const uint64_t remote = string.remoteAddress();
    std::memcpy(static_cast<uint8_t*>(button.block()) + kButtonStringOffset, &remote, 8);
  }
  const uint64_t result =
      _user32(name, {_rpcPointer(hwnd), _rpcValue4(message), _rpcPointer(wParam), _rpcBuffer(button)});
  return result;
}

// Char cannot be deduced from the parameters, so callers name it; it decides only how the string
// of an added button is measured. The message number alone selects the branch, and a new message
// whose lParam points to a record needs a branch of its own here.
template <typename Char>
uint64_t _sendMessage(const char* name, uint64_t hwnd, uint32_t message, uint64_t wParam, uint64_t lParam) {
  if (message == kTbAddButtonsA && lParam != 0) return _sendAddButtons<Char>(name, hwnd, message, wParam, lParam);
  if (message == kTbSetButtonInfoA && lParam != 0) {
    // Only the record itself is copied; its fields are sent as they stand.
    RpcBuffer info(reinterpret_cast<void*>(uintptr_t(lParam)), kButtonInfoBytes, RpcBuffer::kIn);
    if (!info.valid()) return 0;
    return _user32(name, {_rpcPointer(hwnd), _rpcValue4(message), _rpcPointer(wParam), _rpcBuffer(info)});
  }
  if (message == kTbGetItemRect || message == kTbSetRows) {
    RpcBuffer rect(reinterpret_cast<void*>(uintptr_t(lParam)), kRectBytes, RpcBuffer::kInOut);
    if (!rect.valid()) return 0;
    return _user32(name, {_rpcPointer(hwnd), _rpcValue4(message), _rpcPointer(wParam), _rpcBuffer(rect)});
  }
  // For other messages lParam is passed on as a number, with nothing copied.
  return _user32(name, {_rpcPointer(hwnd), _rpcValue4(message), _rpcPointer(wParam), _rpcPointer(lParam)});
}

uint64_t _sendMessageTimeout(const char* name, uint64_t hwnd, uint32_t message, uint64_t wParam, uint64_t lParam,
                             uint32_t flags, uint32_t timeout, uint64_t* result) {
  // The result word is memory of the caller that the application writes, so it crosses as an
  // 8-byte in-out block. The message's own lParam is sent as a plain number, without the record
  // handling of _sendMessage.
  RpcBuffer word(result, 8, RpcBuffer::kInOut);
  if (!word.valid()) return 0;
  return _user32(name, {_rpcPointer(hwnd), _rpcValue4(message), _rpcPointer(wParam), _rpcPointer(lParam),
                        _rpcValue4(flags), _rpcValue4(timeout), _rpcBuffer(word)});
}

}  // namespace

QXC_W32_MS uint64_t User32Exports::DispatchMessageA(const void* msg) { return _dispatch("DispatchMessageA", msg); }
QXC_W32_MS uint64_t User32Exports::DispatchMessageW(const void* msg) { return _dispatch("DispatchMessageW", msg); }
QXC_W32_MS int32_t User32Exports::TranslateMessage(const void* msg) {
  return int32_t(_dispatch("TranslateMessage", msg));
}

QXC_W32_MS int32_t User32Exports::GetMessageA(void* msg, uint64_t hwnd, uint32_t first, uint32_t last) {
  return _getMessage("GetMessageA", msg, hwnd, first, last);
}
QXC_W32_MS int32_t User32Exports::GetMessageW(void* msg, uint64_t hwnd, uint32_t first, uint32_t last) {
  return _getMessage("GetMessageW", msg, hwnd, first, last);
}
QXC_W32_MS int32_t User32Exports::PeekMessageA(void* msg, uint64_t hwnd, uint32_t first, uint32_t last,
                                               uint32_t remove) {
  return _peekMessage("PeekMessageA", msg, hwnd, first, last, remove);
}
QXC_W32_MS int32_t User32Exports::PeekMessageW(void* msg, uint64_t hwnd, uint32_t first, uint32_t last,
                                               uint32_t remove) {
  return _peekMessage("PeekMessageW", msg, hwnd, first, last, remove);
}

QXC_W32_MS int32_t User32Exports::PostMessageA(uint64_t hwnd, uint32_t message, uint64_t wParam, uint64_t lParam) {
  // A posted message is handled after the call has returned, when a block made for the call could
  // no longer be relied on, so lParam goes as a plain number.
  return int32_t(_user32("PostMessageA", {_rpcPointer(hwnd), _rpcValue4(message), _rpcPointer(wParam), _rpcPointer(lParam)}));
}
QXC_W32_MS int32_t User32Exports::PostMessageW(uint64_t hwnd, uint32_t message, uint64_t wParam, uint64_t lParam) {
  return int32_t(_user32("PostMessageW", {_rpcPointer(hwnd), _rpcValue4(message), _rpcPointer(wParam), _rpcPointer(lParam)}));
}

QXC_W32_MS uint64_t User32Exports::SendMessageA(uint64_t hwnd, uint32_t message, uint64_t wParam, uint64_t lParam) {
  return _sendMessage<char>("SendMessageA", hwnd, message, wParam, lParam);
}
// The wide form copies the button's string as wide text, read up to its own
// terminator.
QXC_W32_MS uint64_t User32Exports::SendMessageW(uint64_t hwnd, uint32_t message, uint64_t wParam, uint64_t lParam) {
  return _sendMessage<char16_t>("SendMessageW", hwnd, message, wParam, lParam);
}

QXC_W32_MS uint64_t User32Exports::SendMessageTimeoutA(uint64_t hwnd, uint32_t message, uint64_t wParam,
                                                       uint64_t lParam, uint32_t flags, uint32_t timeout,
                                                       uint64_t* result) {
  return _sendMessageTimeout("SendMessageTimeoutA", hwnd, message, wParam, lParam, flags, timeout, result);
}
QXC_W32_MS uint64_t User32Exports::SendMessageTimeoutW(uint64_t hwnd, uint32_t message, uint64_t wParam,
                                                       uint64_t lParam, uint32_t flags, uint32_t timeout,
                                                       uint64_t* result) {
  return _sendMessageTimeout("SendMessageTimeoutW", hwnd, message, wParam, lParam, flags, timeout, result);
}

QXC_W32_MS int32_t User32Exports::ReplyMessage(uint64_t result) {
  // The reply is a 64-bit message result, so it is sent as an 8-byte value and not narrowed.
  return int32_t(_user32("ReplyMessage", {_rpcValue8(result)}));
}
QXC_W32_MS int32_t User32Exports::InSendMessage() { return int32_t(_user32("InSendMessage", {})); }

QXC_W32_MS uint32_t User32Exports::RegisterWindowMessageA(const char* name) {
  // The number comes from the application's user32, so it matches the one the application's
  // windows get for the same name. The type argument tells the forwarder how to treat the text:
  // String here, WideString in the wide form.
  return uint32_t(_RpcForward<String>::call(kUser32Dll, "RegisterWindowMessageA", name));
}
QXC_W32_MS uint32_t User32Exports::RegisterWindowMessageW(const char16_t* name) {
  return uint32_t(_RpcForward<WideString>::call(kUser32Dll, "RegisterWindowMessageW", name));
}

QXC_W32_MS uint32_t User32Exports::MsgWaitForMultipleObjects(uint32_t count, const uint64_t* handles, int32_t waitAll,
                                                             uint32_t milliseconds, uint32_t wakeMask) {
  // What remains after this test is an endless wait for input and at most one object, with waitAll
  // 0. With count 0 the handles pointer is not used and may be null.
  if (count > 1 || waitAll != 0 || milliseconds != kInfinite || (count == 1 && handles == nullptr)) {
    _logWarning("W32::MsgWaitForMultipleObjects; unsupported parameter set, return WAIT_FAILED");
    return kWaitFailed;
  }
  // Each round waits up to 5 ms for the object and then up to 10 ms for input, so a signal that
  // comes during the input wait is noticed about 10 ms later at most, plus the time of the call.
  // With no object only the input wait repeats.
  for (;;) {
    if (count == 1) {
      // The object is tested first, so it wins when it and input are both ready, as the lower
      // index does in Win32.
      const uint32_t waited = ApiCoreSynchV110::WaitForSingleObject(handles[0], kObjectPollMs);
      if (waited == kWaitObject0) return kWaitObject0;
      if (waited == kWaitFailed) return kWaitFailed;
    }
    // The application is given no handles, since the object is waited for on this side; its answer
    // is then about input alone.
    const uint32_t input = uint32_t(_user32("MsgWaitForMultipleObjects",
                                            {_rpcValue4(0), _rpcPointer(0), _rpcValue4(uint32_t(waitAll)),
                                             _rpcValue4(kInputPollMs), _rpcValue4(wakeMask)}));
    // With zero handles the application reports input as WAIT_OBJECT_0 + 0. The caller expects
    // input at the index after its own handles, so count is added: 1 with one handle, 0 with none.
    if (input == kWaitObject0) return kWaitObject0 + count;
    // A timeout starts the next round; another result, such as WAIT_FAILED, ends the wait and is
    // handed to the caller unchanged.
    if (input != kWaitTimeout) return input;
  }
}

}  // namespace QXC::W32
