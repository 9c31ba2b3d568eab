// gdi32's text and font exports: the counted text and spacing arrays cross
// as blocks sized from the count, and a font enumeration calls the kernel
// DLL's callback back through a thunk of the application.
#include "kernel/task.h"
#include "w32/ui/gdi32forward.h"
#include "w32/ui/gdi32provider.h"

#include <cstring>

namespace QXC::W32 {

namespace {

constexpr const char* kGdi32 = ApiGdi32::kLibrary.text;
// With this option the spacing array holds an x and a y advance per character, so an entry takes 8
// bytes instead of 4.
constexpr uint32_t kEtoPdy = 0x2000;
// The enumeration callback receives the logical font, the metrics, the font type and the caller's
// lParam.
constexpr int32_t kFontCallbackArguments = 4;
constexpr int32_t kNarrowFontCallback = 2;
constexpr int32_t kWideFontCallback = 3;
// Block lengths are int32_t, with -1 kept free in _bytesOf as the sign of failure.
constexpr int64_t kLargestBlock = INT32_MAX;

// count units of unit bytes, or -1 when that passes the largest block.
int32_t _bytesOf(uint64_t count, uint64_t unit) {
  // The product is formed in 64 bits, and the separate test of count rejects values whose product
  // could have wrapped. With a unit of 8, a count of 0x10000000 gives 0x80000000 and so -1; with a
  // unit of 4 it gives 0x40000000 and passes.
  const uint64_t bytes = count * unit;
  return count > uint64_t(kLargestBlock) || bytes > uint64_t(kLargestBlock) ? -1 : int32_t(bytes);
}

// Both arrays are sized from the one count. Five UTF-16 characters with kEtoPdy make 10 bytes of
// text and 40 of spacing; if either length is too large, the result is 0 before a buffer is built.
template <typename Char>
int32_t _extTextOut(const char* name, uint64_t hdc, int32_t x, int32_t y, uint32_t options, const void* rect,
                    const Char* text, uint32_t count, const int32_t* spacing) {
  const int32_t textBytes = _bytesOf(count, sizeof(Char));
  const int32_t spacingBytes = _bytesOf(count, (options & kEtoPdy) != 0 ? 8 : 4);
  if (textBytes < 0 || spacingBytes < 0) return 0;
  // The casts drop const to suit the constructor, while kIn marks both blocks as input. The
  // buffers are locals, so they live until the forwarded call has returned.
  RpcBuffer textBlock(const_cast<Char*>(text), textBytes, RpcBuffer::kIn);
  RpcBuffer spacingBlock(const_cast<int32_t*>(spacing), spacingBytes, RpcBuffer::kIn);
  if (!textBlock.valid() || !spacingBlock.valid()) return 0;
  return int32_t(_RpcForward<Handle_U32_U32_U32_In16_Block_U32_Block>::call(
      kGdi32, name, hdc, uint32_t(x), uint32_t(y), options, rect, textBlock, count, spacingBlock));
}

template <typename Char>
int32_t _textExtent(const char* name, uint64_t hdc, const Char* text, int32_t count, void* size) {
  // A negative count crosses unchanged; no text goes with it.
  const int32_t textBytes = count > 0 ? _bytesOf(uint32_t(count), sizeof(Char)) : 0;
  // Among positive counts only the wide form can get here: 0x40000000 characters of two bytes
  // exceed the largest block, while one-byte characters always fit.
  if (textBytes < 0) return 0;
  RpcBuffer textBlock(const_cast<Char*>(text), textBytes, RpcBuffer::kIn);
  if (!textBlock.valid()) return 0;
  return int32_t(_RpcForward<Handle_Block_U32_InOut8>::call(kGdi32, name, hdc, textBlock, uint32_t(count), size));
}

// Body is the forwarding shape, which differs between the two exports in the size of the logical
// font. The callback's own address does not cross; the thunk takes its place.
template <typename Body>
int32_t _enumFontFamilies(const char* name, int32_t kind, uint64_t hdc, void* logfont, const void* callback,
                          int64_t lParam, uint32_t flags) {
  // The callback runs on the waiting task, so a caller without a current task is turned away
  // before the connection is used.
  if (Task::current() == nullptr) return 0;
  RpcConnection* connection = RpcConnection::current();
  if (!connection->checkInitialized()) return 0;
  // The application calls the thunk on the waiting task; a thunk of a font
  // callback's kind calls the kernel DLL's callback in its own (Microsoft
  // x64) convention.
  uint64_t thunk = 0;
  // Both a nonzero status and a zero thunk end the call, so the application is not handed a null
  // callback.
  if (connection->makeThunk(uint64_t(uintptr_t(callback)), kFontCallbackArguments, kind, &thunk) != 0 || thunk == 0)
    return 0;
  // gdi32 returns what the last callback returned, so a caller cannot tell the 0 of the early
  // exits from a callback that stopped the enumeration with 0.
  return int32_t(Body::call(kGdi32, name, hdc, logfont, thunk, uint64_t(lParam), flags));
}

}  // namespace

int32_t ApiGdi32::ExtTextOutA(uint64_t hdc, int32_t x, int32_t y, uint32_t options, const void* rect,
                              const char* text, uint32_t count, const int32_t* spacing) {
  return _extTextOut("ExtTextOutA", hdc, x, y, options, rect, text, count, spacing);
}

int32_t ApiGdi32::ExtTextOutW(uint64_t hdc, int32_t x, int32_t y, uint32_t options, const void* rect,
                              const char16_t* text, uint32_t count, const int32_t* spacing) {
  return _extTextOut("ExtTextOutW", hdc, x, y, options, rect, text, count, spacing);
}

int32_t ApiGdi32::GetTextExtentPoint32A(uint64_t hdc, const char* text, int32_t count, void* size) {
  return _textExtent("GetTextExtentPoint32A", hdc, text, count, size);
}

int32_t ApiGdi32::GetTextExtentPoint32W(uint64_t hdc, const char16_t* text, int32_t count, void* size) {
  return _textExtent("GetTextExtentPoint32W", hdc, text, count, size);
}

int32_t ApiGdi32::GetTextMetricsA(uint64_t hdc, void* metrics) {
  // TEXTMETRICA takes 56 bytes. The wide form takes 60, because its four character fields have two
  // bytes each and the end is padded again.
  return int32_t(_RpcForward<Handle_InOut56>::call(kGdi32, "GetTextMetricsA", hdc, metrics));
}

int32_t ApiGdi32::GetTextMetricsW(uint64_t hdc, void* metrics) {
  return int32_t(_RpcForward<Handle_InOut60>::call(kGdi32, "GetTextMetricsW", hdc, metrics));
}

int32_t ApiGdi32::EnumFontFamiliesExA(uint64_t hdc, void* logfont, const void* callback, int64_t lParam,
                                      uint32_t flags) {
  return _enumFontFamilies<_RpcForward<Handle_InOut60_Ptr_U64_U32>>("EnumFontFamiliesExA", kNarrowFontCallback, hdc,
                                                                     logfont, callback, lParam, flags);
}

int32_t ApiGdi32::EnumFontFamiliesExW(uint64_t hdc, void* logfont, const void* callback, int64_t lParam,
                                      uint32_t flags) {
  // LOGFONTW is 28 bytes of numbers and flags plus a face name of 32 two-byte units, 92 in all;
  // the narrow form has 28 + 32 = 60.
  return _enumFontFamilies<_RpcForward<Handle_InOut92_Ptr_U64_U32>>("EnumFontFamiliesExW", kWideFontCallback, hdc,
                                                                     logfont, callback, lParam, flags);
}

uint32_t ApiGdi32::SetBkColor(uint64_t hdc, uint32_t color) {
  return uint32_t(_RpcForward<int(void*, int)>::call(kGdi32, "SetBkColor", hdc, color));
}

int32_t ApiGdi32::SetBkMode(uint64_t hdc, int32_t mode) {
  // A handle and an integer are all that cross, so a plain function type serves as the shape and
  // no block is needed. The cast keeps the bits of mode.
  return int32_t(_RpcForward<int(void*, int)>::call(kGdi32, "SetBkMode", hdc, uint32_t(mode)));
}

uint32_t ApiGdi32::SetTextColor(uint64_t hdc, uint32_t color) {
  return uint32_t(_RpcForward<int(void*, int)>::call(kGdi32, "SetTextColor", hdc, color));
}

}  // namespace QXC::W32
