// The forwarder bodies of gdi32.dll's exports, one per argument signature
// in Win32 order: Handle (handle by value), U32/U64 (integers by value),
// Ptr (an application address by value), InN/InOutN (N bytes of a record
// copied in, or in and back out; made here), Block (a block the export
// made). Handle_Handle and Handle_InOut8 serve user32's exports too.
#pragma once

#include "w32/core/w32forward.h"

#include <cstdint>

namespace QXC::W32 {

// The names from here to StretchBlt are only declared, since they serve as template arguments that
// pick a body at compile time and no object of them is needed. A new signature takes a declaration
// here and a specialization of _RpcForward below.
struct U32_U32_U32;
struct Ptr;
struct Handle_Handle;
struct Handle_Handle_U32;
struct Handle_Handle_Handle;
struct Handle_Handle_Handle_U32;
struct Handle_U32_U32;
struct Handle_U32_U32_U32;
struct Handle_U32_U32_U32_U32;
struct U32_U32_U32_U32;
struct Handle_U32_Block;
struct Handle_U32_U32_Block;
struct Handle_Block_Block_U32;
struct Handle_InOut8;
struct Handle_U32_U32_InOut8;
struct Handle_Block_U32_InOut8;
struct Handle_Block_U32_InOut8_U32_U32;
struct Handle_InOut56;
struct Handle_InOut60;
struct Handle_InOut60_Ptr_U64_U32;
struct Handle_InOut92_Ptr_U64_U32;
struct Handle_In40;
struct Handle_U32_In40;
struct Handle_U32_U32_U32_In16_Block_U32_Block;
struct U32_U32_In16_U32_Block;
struct Handle_Handle_U32_U32_U32_Block_U32;
struct Handle_Handle_U32_U32_Block_Block_U32;
struct Handle_U32_U32_U32_U32_U32_U32_U32_U32_U32_Block_Block_U32;
// These two tags are named after their export, not their arguments. ApiGdi32 has methods with the
// same names, so its code has to write struct BitBlt to reach the tag.
struct BitBlt;
struct StretchBlt;

// A record of the caller crossing in (and back out) through a block that
// the body makes; a null record crosses as null.
template <int32_t N>
struct _RecordBlock {
  // The cast lets one constructor take const and writable records alike. The direction must then
  // match: the bodies below that accept a const record pass kIn, so that nothing is copied back
  // into it.
  _RecordBlock(const void* record, RpcBuffer::Direction direction)
      : buffer(const_cast<void*>(record), N, direction) {}
  // Each body keeps its block as a local across the _forward call. The return value is computed
  // first and the buffer destroyed afterwards, so the bytes stay in place while the call runs.
  RpcBuffer buffer;
};

template <>
struct _RpcForward<int(void*, int)> {
  // A signed int arrives as its uint32_t bits, so -1 crosses as 0xFFFFFFFF. The result stays 64
  // bits wide: SetROP2 narrows it to int32_t, while GetCurrentObject returns it whole as a handle.
  static uint64_t call(const char* dll, const char* name, uint64_t handle, uint32_t value) {
    return _forward(dll, name, {_rpcPointer(handle), _rpcValue4(value)});
  }
};
template <>
struct _RpcForward<int(void*, void*, int)> {
  // The block is not tested here, because _points has already returned 0 for one that is not
  // valid. A negative count also comes this way with an empty block, so value does not have to
  // match the block's size.
  static uint64_t call(const char* dll, const char* name, uint64_t handle, const RpcBuffer& block, uint32_t value) {
    return _forward(dll, name, {_rpcPointer(handle), _rpcBuffer(block), _rpcValue4(value)});
  }
};
template <>
struct _RpcForward<U32_U32_U32> {
  // No argument is a handle, yet the result can be one, so CreatePen passes on all 64 bits.
  static uint64_t call(const char* dll, const char* name, uint32_t a, uint32_t b, uint32_t c) {
    return _forward(dll, name, {_rpcValue4(a), _rpcValue4(b), _rpcValue4(c)});
  }
};
template <>
struct _RpcForward<U32_U32_U32_U32> {
  // CreateRectRgn sends its corners through here; negative coordinates keep their two's complement
  // bits.
  static uint64_t call(const char* dll, const char* name, uint32_t a, uint32_t b, uint32_t c, uint32_t d) {
    return _forward(dll, name, {_rpcValue4(a), _rpcValue4(b), _rpcValue4(c), _rpcValue4(d)});
  }
};
template <>
struct _RpcForward<Ptr> {
  // The address of the block is the whole argument list. CreatePalette owns the block and keeps it
  // alive until the call returns, since only a reference is taken.
  static uint64_t call(const char* dll, const char* name, const RpcBuffer& block) {
    return _forward(dll, name, {_rpcBuffer(block)});
  }
};
template <>
struct _RpcForward<Handle_Handle> {
  // Both handles have the same type, so swapping them would still compile. SelectObject passes the
  // device context first and the object second.
  static uint64_t call(const char* dll, const char* name, uint64_t a, uint64_t b) {
    return _forward(dll, name, {_rpcPointer(a), _rpcPointer(b)});
  }
};
template <>
struct _RpcForward<Handle_Handle_U32> {
  static uint64_t call(const char* dll, const char* name, uint64_t a, uint64_t b, uint32_t value) {
    return _forward(dll, name, {_rpcPointer(a), _rpcPointer(b), _rpcValue4(value)});
  }
};
template <>
struct _RpcForward<Handle_Handle_Handle> {
  // The compiler cannot tell the three handles apart; FillRgn relies on the order device context,
  // region, brush.
  static uint64_t call(const char* dll, const char* name, uint64_t a, uint64_t b, uint64_t c) {
    return _forward(dll, name, {_rpcPointer(a), _rpcPointer(b), _rpcPointer(c)});
  }
};
template <>
struct _RpcForward<Handle_Handle_Handle_U32> {
  // CombineRgn puts the destination region before its two sources, and the mode last.
  static uint64_t call(const char* dll, const char* name, uint64_t a, uint64_t b, uint64_t c, uint32_t value) {
    return _forward(dll, name, {_rpcPointer(a), _rpcPointer(b), _rpcPointer(c), _rpcValue4(value)});
  }
};
template <>
struct _RpcForward<Handle_U32_U32> {
  static uint64_t call(const char* dll, const char* name, uint64_t handle, uint32_t a, uint32_t b) {
    return _forward(dll, name, {_rpcPointer(handle), _rpcValue4(a), _rpcValue4(b)});
  }
};
template <>
struct _RpcForward<Handle_U32_U32_U32> {
  static uint64_t call(const char* dll, const char* name, uint64_t handle, uint32_t a, uint32_t b, uint32_t c) {
    return _forward(dll, name, {_rpcPointer(handle), _rpcValue4(a), _rpcValue4(b), _rpcValue4(c)});
  }
};
template <>
struct _RpcForward<Handle_U32_U32_U32_U32> {
  static uint64_t call(const char* dll, const char* name, uint64_t handle, uint32_t a, uint32_t b, uint32_t c,
                       uint32_t d) {
    return _forward(dll, name, {_rpcPointer(handle), _rpcValue4(a), _rpcValue4(b), _rpcValue4(c), _rpcValue4(d)});
  }
};
template <>
struct _RpcForward<Handle_U32_Block> {
  static uint64_t call(const char* dll, const char* name, uint64_t handle, uint32_t value, const RpcBuffer& block) {
    return _forward(dll, name, {_rpcPointer(handle), _rpcValue4(value), _rpcBuffer(block)});
  }
};
template <>
struct _RpcForward<Handle_U32_U32_Block> {
  // The last value and the block are independent: _entries can send a nonzero count with a null
  // block when its caller gave no array.
  static uint64_t call(const char* dll, const char* name, uint64_t handle, uint32_t a, uint32_t b,
                       const RpcBuffer& block) {
    return _forward(dll, name, {_rpcPointer(handle), _rpcValue4(a), _rpcValue4(b), _rpcBuffer(block)});
  }
};
template <>
struct _RpcForward<Handle_Block_Block_U32> {
  // Two blocks of one type, told apart by position alone: PolyPolyline gives the points first and
  // the counts per line second. It checks both blocks before it calls.
  static uint64_t call(const char* dll, const char* name, uint64_t handle, const RpcBuffer& first,
                       const RpcBuffer& second, uint32_t value) {
    return _forward(dll, name, {_rpcPointer(handle), _rpcBuffer(first), _rpcBuffer(second), _rpcValue4(value)});
  }
};
template <>
struct _RpcForward<Handle_InOut8> {
  // The record's block is made here, so its check is here too. It comes before _forward: on
  // failure the application is not called, and the caller sees 0.
  static uint64_t call(const char* dll, const char* name, uint64_t handle, void* record) {
    _RecordBlock<8> block(record, RpcBuffer::kInOut);
    if (!block.buffer.valid()) return 0;
    return _forward(dll, name, {_rpcPointer(handle), _rpcBuffer(block.buffer)});
  }
};
template <>
struct _RpcForward<Handle_U32_U32_InOut8> {
  // SetWindowExtEx passes its previous extent as the record: two 4-byte values, 8 bytes in all,
  // copied back after the call.
  static uint64_t call(const char* dll, const char* name, uint64_t handle, uint32_t a, uint32_t b, void* record) {
    _RecordBlock<8> block(record, RpcBuffer::kInOut);
    if (!block.buffer.valid()) return 0;
    return _forward(dll, name, {_rpcPointer(handle), _rpcValue4(a), _rpcValue4(b), _rpcBuffer(block.buffer)});
  }
};
template <>
struct _RpcForward<Handle_Block_U32_InOut8> {
  // Only the record's block is tested, because this body made it. The text block comes ready from
  // the caller, who has to test it before calling.
  static uint64_t call(const char* dll, const char* name, uint64_t handle, const RpcBuffer& text, uint32_t count,
                       void* record) {
    _RecordBlock<8> block(record, RpcBuffer::kInOut);
    if (!block.buffer.valid()) return 0;
    return _forward(dll, name, {_rpcPointer(handle), _rpcBuffer(text), _rpcValue4(count), _rpcBuffer(block.buffer)});
  }
};
template <>
struct _RpcForward<Handle_Block_U32_InOut8_U32_U32> {
  // The record sits between usage and the last two values, so the list mixes a block made by the
  // caller with one made here. Only the latter is tested.
  static uint64_t call(const char* dll, const char* name, uint64_t handle, const RpcBuffer& info, uint32_t usage,
                       void* record, uint32_t a, uint32_t b) {
    _RecordBlock<8> block(record, RpcBuffer::kInOut);
    if (!block.buffer.valid()) return 0;
    return _forward(dll, name,
                    {_rpcPointer(handle), _rpcBuffer(info), _rpcValue4(usage), _rpcBuffer(block.buffer), _rpcValue4(a),
                     _rpcValue4(b)});
  }
};

// (handle, record of N bytes copied back out).
template <int32_t N>
struct _RpcForwardHandleInOut {
  // The size is a template parameter so that one body serves records of different lengths. N has
  // to equal the size of the record the export expects, since exactly that many bytes are copied
  // both ways.
  static uint64_t call(const char* dll, const char* name, uint64_t handle, void* record) {
    _RecordBlock<N> block(record, RpcBuffer::kInOut);
    if (!block.buffer.valid()) return 0;
    return _forward(dll, name, {_rpcPointer(handle), _rpcBuffer(block.buffer)});
  }
};
// The specialization is empty because it inherits the static call, which callers reach through the
// tag as with the other bodies.
template <>
struct _RpcForward<Handle_InOut56> : _RpcForwardHandleInOut<56> {};
template <>
struct _RpcForward<Handle_InOut60> : _RpcForwardHandleInOut<60> {};

// (handle, logfont of N bytes in and out, thunk address, lParam, flags).
template <int32_t N>
struct _RpcForwardFontEnumeration {
  // The thunk crosses as an address and lParam as a plain 8-byte value, so lParam is passed on
  // without being treated as a pointer. The logfont is copied in both directions.
  static uint64_t call(const char* dll, const char* name, uint64_t handle, void* logfont, uint64_t thunk,
                       uint64_t lParam, uint32_t flags) {
    _RecordBlock<N> block(logfont, RpcBuffer::kInOut);
    if (!block.buffer.valid()) return 0;
    return _forward(dll, name,
                    {_rpcPointer(handle), _rpcBuffer(block.buffer), _rpcPointer(thunk), _rpcValue8(lParam),
                     _rpcValue4(flags)});
  }
};
// The two sizes are those of LOGFONTA and LOGFONTW: 28 bytes of fields and a face name of 32
// characters, so 28 + 32 = 60 here and 28 + 64 = 92 below.
template <>
struct _RpcForward<Handle_InOut60_Ptr_U64_U32> : _RpcForwardFontEnumeration<60> {};
template <>
struct _RpcForward<Handle_InOut92_Ptr_U64_U32> : _RpcForwardFontEnumeration<92> {};

template <>
struct _RpcForward<Handle_In40> {
  // The descriptor is input only: kIn leaves the caller's 40 bytes as they were.
  static uint64_t call(const char* dll, const char* name, uint64_t handle, const void* descriptor) {
    _RecordBlock<40> block(descriptor, RpcBuffer::kIn);
    if (!block.buffer.valid()) return 0;
    return _forward(dll, name, {_rpcPointer(handle), _rpcBuffer(block.buffer)});
  }
};
template <>
struct _RpcForward<Handle_U32_In40> {
  static uint64_t call(const char* dll, const char* name, uint64_t handle, uint32_t format, const void* descriptor) {
    _RecordBlock<40> block(descriptor, RpcBuffer::kIn);
    if (!block.buffer.valid()) return 0;
    return _forward(dll, name, {_rpcPointer(handle), _rpcValue4(format), _rpcBuffer(block.buffer)});
  }
};
template <>
struct _RpcForward<Handle_U32_U32_U32_In16_Block_U32_Block> {
  // Three blocks cross in one call. The rectangle, four 4-byte values, is made and tested here;
  // text and spacing belong to the caller. The count stands between those two and is sent as
  // given, without a comparison with either block's size.
  static uint64_t call(const char* dll, const char* name, uint64_t handle, uint32_t x, uint32_t y, uint32_t options,
                       const void* rect, const RpcBuffer& text, uint32_t count, const RpcBuffer& spacing) {
    _RecordBlock<16> block(rect, RpcBuffer::kIn);
    if (!block.buffer.valid()) return 0;
    return _forward(dll, name,
                    {_rpcPointer(handle), _rpcValue4(x), _rpcValue4(y), _rpcValue4(options), _rpcBuffer(block.buffer),
                     _rpcBuffer(text), _rpcValue4(count), _rpcBuffer(spacing)});
  }
};
template <>
struct _RpcForward<U32_U32_In16_U32_Block> {
  // ExtCreatePen calls this with a brush it has already found not to be null, and with a count
  // that also sized the styles block. The 16 bytes of the brush are copied in only.
  static uint64_t call(const char* dll, const char* name, uint32_t style, uint32_t width, const void* brush,
                       uint32_t count, const RpcBuffer& styles) {
    _RecordBlock<16> block(brush, RpcBuffer::kIn);
    if (!block.buffer.valid()) return 0;
    return _forward(dll, name,
                    {_rpcValue4(style), _rpcValue4(width), _rpcBuffer(block.buffer), _rpcValue4(count),
                     _rpcBuffer(styles)});
  }
};
template <>
struct _RpcForward<Handle_Handle_U32_U32_U32_Block_U32> {
  // The query form of GetDIBits: bits is a plain value here, and the export passes 0 for it, so
  // that only the header block crosses. The form with real pixel rows has its own tag below.
  static uint64_t call(const char* dll, const char* name, uint64_t hdc, uint64_t bitmap, uint32_t start,
                       uint32_t lines, uint32_t bits, const RpcBuffer& info, uint32_t usage) {
    return _forward(dll, name,
                    {_rpcPointer(hdc), _rpcPointer(bitmap), _rpcValue4(start), _rpcValue4(lines), _rpcValue4(bits),
                     _rpcBuffer(info), _rpcValue4(usage)});
  }
};
template <>
struct _RpcForward<Handle_Handle_U32_U32_Block_Block_U32> {
  // The order in which the two blocks are copied back is not decided here. It follows from the
  // order in which GetDIBits declares them, so this body takes them by reference and leaves their
  // lifetime alone.
  static uint64_t call(const char* dll, const char* name, uint64_t hdc, uint64_t bitmap, uint32_t start,
                       uint32_t lines, const RpcBuffer& bits, const RpcBuffer& info, uint32_t usage) {
    return _forward(dll, name,
                    {_rpcPointer(hdc), _rpcPointer(bitmap), _rpcValue4(start), _rpcValue4(lines), _rpcBuffer(bits),
                     _rpcBuffer(info), _rpcValue4(usage)});
  }
};
template <>
struct _RpcForward<Handle_U32_U32_U32_U32_U32_U32_U32_U32_U32_Block_Block_U32> {
  // The eight values between the handle and the blocks (xDest to cLines):
  // twelve arguments in all, as SetDIBitsToDevice has.
  static uint64_t call(const char* dll, const char* name, uint64_t hdc, const uint32_t (&values)[8],
                       const RpcBuffer& bits, const RpcBuffer& info, uint32_t usage) {
    // The values are taken by position, so SetDIBitsToDevice has to fill its array in export
    // order. The parameter is a reference to an array of exactly eight, and another length does
    // not compile.
    return _forward(dll, name,
                    {_rpcPointer(hdc), _rpcValue4(values[0]), _rpcValue4(values[1]), _rpcValue4(values[2]),
                     _rpcValue4(values[3]), _rpcValue4(values[4]), _rpcValue4(values[5]), _rpcValue4(values[6]),
                     _rpcValue4(values[7]), _rpcBuffer(bits), _rpcBuffer(info), _rpcValue4(usage)});
  }
};
template <>
struct _RpcForward<BitBlt> {
  // The second handle stands in the middle of the list, after the destination rectangle, and must
  // cross pointer-sized like the first. The coordinates and the raster operation take four bytes
  // each.
  static uint64_t call(const char* dll, const char* name, uint64_t hdc, uint32_t x, uint32_t y, uint32_t cx,
                       uint32_t cy, uint64_t source, uint32_t x1, uint32_t y1, uint32_t rop) {
    return _forward(dll, name,
                    {_rpcPointer(hdc), _rpcValue4(x), _rpcValue4(y), _rpcValue4(cx), _rpcValue4(cy),
                     _rpcPointer(source), _rpcValue4(x1), _rpcValue4(y1), _rpcValue4(rop)});
  }
};
template <>
struct _RpcForward<StretchBlt> {
  // Each rectangle is an array of x, y, width and height, which keeps the two sets of four from
  // being mixed up in a long parameter list. Spread out, they give 1 + 4 + 1 + 4 + 1 = 11
  // arguments.
  static uint64_t call(const char* dll, const char* name, uint64_t hdc, const uint32_t (&destination)[4],
                       uint64_t source, const uint32_t (&from)[4], uint32_t rop) {
    return _forward(dll, name,
                    {_rpcPointer(hdc), _rpcValue4(destination[0]), _rpcValue4(destination[1]),
                     _rpcValue4(destination[2]), _rpcValue4(destination[3]), _rpcPointer(source), _rpcValue4(from[0]),
                     _rpcValue4(from[1]), _rpcValue4(from[2]), _rpcValue4(from[3]), _rpcValue4(rop)});
  }
};

}  // namespace QXC::W32
