// gdi32's palette exports: the palettes live in the application; their
// entry arrays cross as blocks sized from the counts.
#include "w32/ui/gdi32forward.h"
#include "w32/ui/gdi32provider.h"

#include <cstring>

namespace QXC::W32 {

namespace {

constexpr const char* kGdi32 = ApiGdi32::kLibrary.text;
constexpr int32_t kPaletteEntrySize = 4;
// The 2-byte version and 2-byte entry count that precede the entries in a LOGPALETTE.
constexpr int32_t kLogPaletteHeaderSize = 4;
// More entries than this do not fit a block.
constexpr uint32_t kMostEntries = INT32_MAX / kPaletteEntrySize;

uint32_t _entries(const char* name, uint64_t palette, uint32_t start, uint32_t count, void* entries,
                  RpcBuffer::Direction direction) {
  // Keeps the byte size within int32_t: 536870911 entries give 2147483644 bytes, and one more
  // would pass INT32_MAX.
  if (entries != nullptr && count > kMostEntries) return 0;
  // A count of 0 sends no array, whatever pointer came in.
  RpcBuffer block(count != 0 ? entries : nullptr, int32_t(count * kPaletteEntrySize), direction);
  if (!block.valid()) return 0;
  return uint32_t(_RpcForward<Handle_U32_U32_Block>::call(kGdi32, name, palette, start, count, block));
}

}  // namespace

uint64_t ApiGdi32::CreatePalette(void* palette) {
  if (palette == nullptr) return 0;
  uint16_t entries;
  // The entry count is the 16-bit field at offset 2, and it alone decides how much is read from
  // the caller.
  std::memcpy(&entries, static_cast<const uint8_t*>(palette) + 2, 2);
  // 256 entries give 4 + 4 * 256 = 1028 bytes; the largest count, 65535, gives 262144, so the sum
  // cannot overflow.
  RpcBuffer block(palette, kLogPaletteHeaderSize + kPaletteEntrySize * int32_t(entries), RpcBuffer::kInOut);
  if (!block.valid()) return 0;
  return _RpcForward<Ptr>::call(kGdi32, "CreatePalette", block);
}

uint32_t ApiGdi32::GetPaletteEntries(uint64_t palette, uint32_t start, uint32_t count, void* entries) {
  // kInOut brings the entries back into the caller's array.
  return _entries("GetPaletteEntries", palette, start, count, entries, RpcBuffer::kInOut);
}

uint32_t ApiGdi32::SetPaletteEntries(uint64_t palette, uint32_t start, uint32_t count, const void* entries) {
  // The cast is harmless to the const array because kIn copies nothing back.
  return _entries("SetPaletteEntries", palette, start, count, const_cast<void*>(entries), RpcBuffer::kIn);
}

uint64_t ApiGdi32::SelectPalette(uint64_t hdc, uint64_t palette, int32_t forceBackground) {
  return _RpcForward<Handle_Handle_U32>::call(kGdi32, "SelectPalette", hdc, palette, uint32_t(forceBackground));
}

uint32_t ApiGdi32::RealizePalette(uint64_t hdc) {
  return uint32_t(_RpcForward<Handle>::call(kGdi32, "RealizePalette", hdc));
}

}  // namespace QXC::W32
