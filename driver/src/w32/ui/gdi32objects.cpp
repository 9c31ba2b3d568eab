// gdi32's device-context, drawing-object and blit exports: all forwarded,
// the handles being the application's.
#include "w32/ui/gdi32forward.h"
#include "w32/ui/gdi32pencheck.h"
#include "w32/ui/gdi32provider.h"

#include <cstring>

namespace QXC::W32 {

namespace {

constexpr const char* kGdi32 = ApiGdi32::kLibrary.text;
// LOGPEN: a 4-byte style, an 8-byte POINT for the width and a 4-byte colour.
constexpr int32_t kLogPenSize = 16;
constexpr int32_t kLogFontASize = 60;
constexpr int32_t kLogFontWSize = 92;

// A record of size bytes as the call's one block; null crosses as null.
uint64_t _createIndirect(const char* name, const void* record, int32_t size) {
  // The cast only satisfies the buffer's parameter type; with kIn the record is not written back.
  RpcBuffer block(const_cast<void*>(record), size, RpcBuffer::kIn);
  if (!block.valid()) return 0;
  return _forward(kGdi32, name, {_rpcBuffer(block)});
}

}  // namespace

// Handles come back as the full 64-bit result, while exports that return a number or a flag narrow
// it to 32 bits.
uint64_t ApiGdi32::CreateCompatibleDC(uint64_t hdc) {
  return _RpcForward<Handle>::call(kGdi32, "CreateCompatibleDC", hdc);
}

int32_t ApiGdi32::DeleteDC(uint64_t hdc) { return int32_t(_RpcForward<Handle>::call(kGdi32, "DeleteDC", hdc)); }

int32_t ApiGdi32::GetDeviceCaps(uint64_t hdc, int32_t index) {
  return int32_t(_RpcForward<int(void*, int)>::call(kGdi32, "GetDeviceCaps", hdc, uint32_t(index)));
}

uint64_t ApiGdi32::CreatePen(int32_t style, int32_t width, uint32_t color) {
  return _RpcForward<U32_U32_U32>::call(kGdi32, "CreatePen", uint32_t(style), uint32_t(width), color);
}

uint64_t ApiGdi32::CreatePenIndirect(const void* pen) { return _createIndirect("CreatePenIndirect", pen, kLogPenSize); }

uint64_t ApiGdi32::ExtCreatePen(uint32_t style, uint32_t width, const void* brush, uint32_t styleCount,
                                const uint32_t* styles) {
  // The brush style (LOGBRUSH, 16 bytes) comes first; a missing brush is
  // refused as Windows does.
  if (brush == nullptr) return 0;
  // Copied rather than read through a cast pointer, so the brush needs no particular alignment.
  uint32_t brushStyle;
  std::memcpy(&brushStyle, brush, 4);
  // Brush styles this test matches end the call before a block is made or anything is sent.
  if (_isDibPatternBrush(brushStyle)) return 0;
  // The bounded count is used both for the size of the block and as the argument sent, so the two
  // agree whatever styleCount the caller gave.
  const uint32_t count = _boundedStyleCount(style, styleCount);
  // Four bytes per style, so 3 styles make a 12-byte block. With a count of 0 the array crosses as
  // null, even when the caller passed a pointer.
  RpcBuffer styleBlock(count != 0 ? const_cast<uint32_t*>(styles) : nullptr, int32_t(4 * count), RpcBuffer::kIn);
  if (!styleBlock.valid()) return 0;
  return _RpcForward<U32_U32_In16_U32_Block>::call(kGdi32, "ExtCreatePen", style, width, brush, count, styleBlock);
}

uint64_t ApiGdi32::CreateSolidBrush(uint32_t color) {
  return _RpcForward<U32>::call(kGdi32, "CreateSolidBrush", color);
}

uint64_t ApiGdi32::CreateFontIndirectA(const void* font) {
  return _createIndirect("CreateFontIndirectA", font, kLogFontASize);
}

uint64_t ApiGdi32::CreateFontIndirectW(const void* font) {
  return _createIndirect("CreateFontIndirectW", font, kLogFontWSize);
}

int32_t ApiGdi32::DeleteObject(uint64_t object) {
  return int32_t(_RpcForward<Handle>::call(kGdi32, "DeleteObject", object));
}

// Shares the (handle, int) body with GetDeviceCaps, but the result is a handle and must not be
// narrowed.
uint64_t ApiGdi32::GetCurrentObject(uint64_t hdc, uint32_t type) {
  return _RpcForward<int(void*, int)>::call(kGdi32, "GetCurrentObject", hdc, type);
}

uint32_t ApiGdi32::GetObjectType(uint64_t object) {
  return uint32_t(_RpcForward<Handle>::call(kGdi32, "GetObjectType", object));
}

uint64_t ApiGdi32::GetStockObject(int32_t index) {
  return _RpcForward<U32>::call(kGdi32, "GetStockObject", uint32_t(index));
}

uint64_t ApiGdi32::SelectObject(uint64_t hdc, uint64_t object) {
  return _RpcForward<Handle_Handle>::call(kGdi32, "SelectObject", hdc, object);
}

int32_t ApiGdi32::BitBlt(uint64_t hdc, int32_t x, int32_t y, int32_t cx, int32_t cy, uint64_t source, int32_t x1,
                         int32_t y1, uint32_t rop) {
  // The word struct is needed: inside this method plain BitBlt names the method itself, which
  // hides the tag type.
  return int32_t(_RpcForward<struct BitBlt>::call(kGdi32, "BitBlt", hdc, uint32_t(x), uint32_t(y), uint32_t(cx),
                                                  uint32_t(cy), source, uint32_t(x1), uint32_t(y1), rop));
}

int32_t ApiGdi32::StretchBlt(uint64_t hdc, int32_t x, int32_t y, int32_t w, int32_t h, uint64_t source, int32_t xSrc,
                             int32_t ySrc, int32_t wSrc, int32_t hSrc, uint32_t rop) {
  // The forwarder reads both arrays by index, so the order x, y, width, height has to stay.
  // Negative extents, which ask for a mirrored image, keep their bits through the casts.
  const uint32_t destination[4] = {uint32_t(x), uint32_t(y), uint32_t(w), uint32_t(h)};
  const uint32_t from[4] = {uint32_t(xSrc), uint32_t(ySrc), uint32_t(wSrc), uint32_t(hSrc)};
  return int32_t(_RpcForward<struct StretchBlt>::call(kGdi32, "StretchBlt", hdc, destination, source, from, rop));
}

}  // namespace QXC::W32
