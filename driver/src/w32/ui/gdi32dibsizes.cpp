/*
 * Works out how many bytes of a bitmap's header with colour table, and of its pixel rows, have to
 * be copied. _dibSizes tests the pointer and biSize, _readDibHeader copies out the fields, and
 * _dibSizesOf does the arithmetic in 64 bits. Both sizes are 0 whenever the answer is false.
 */
#include "w32/ui/gdi32dibsizes.h"

#include <cstring>

namespace QXC::W32 {

namespace {
constexpr int64_t kLargestBlock = INT32_MAX;
}  // namespace

DibHeader _readDibHeader(const void* header) {
  const auto* bytes = static_cast<const uint8_t*>(header);
  DibHeader h{};
  std::memcpy(&h.biSize, bytes + 0, 4);
  std::memcpy(&h.biWidth, bytes + 4, 4);
  std::memcpy(&h.biHeight, bytes + 8, 4);
  std::memcpy(&h.biBitCount, bytes + 14, 2);
  std::memcpy(&h.biCompression, bytes + 16, 4);
  std::memcpy(&h.biSizeImage, bytes + 20, 4);
  std::memcpy(&h.biClrUsed, bytes + 32, 4);
  return h;
}

bool _dibSizesOf(const DibHeader& header, uint32_t usage, int32_t lines, uint32_t* bitsSize, uint32_t* infoSize) {
  *bitsSize = 0;
  *infoSize = 0;
  if (header.biSize < kDibInfoHeaderSize || header.biSize > kDibV5HeaderSize) return false;
  if (header.biClrUsed > kDibMostColours || header.biBitCount < 0 || header.biWidth < 0) return false;
  // With kDibPalColours the table holds 16-bit palette indices instead of 4-byte colours.
  const int64_t entry = usage == kDibPalColours ? 2 : 4;
  int64_t info = header.biSize;
  switch (header.biBitCount) {
    case 1:
      info += 2 * entry;
      break;
    case 4:
    case 8:
      // A biClrUsed of 0 means the full table: 8 bits with 4-byte entries give 256 * 4 = 1024
      // bytes.
      info += entry * (header.biClrUsed != 0 ? int64_t(header.biClrUsed) : int64_t(1) << header.biBitCount);
      break;
    case 24:
      info += entry * header.biClrUsed;
      break;
    case 16:
    case 32:
      // Three 4-byte colour masks follow the header.
      if (header.biCompression == kBiBitfields) info += 12;
      info += entry * header.biClrUsed;
      break;
    default:
      break;
  }
  int64_t bits;
  if (header.biSizeImage != 0 && header.biCompression != kBiRgb && header.biCompression != kBiBitfields) {
    bits = header.biSizeImage;
  } else {
    // Rows are padded to 4 bytes: 5 pixels of 24 bits give (120 + 31) >> 3 = 18, masked to 16.
    const int64_t stride = ((int64_t(header.biBitCount) * header.biWidth + 31) >> 3) & ~int64_t(3);
    if (stride > kLargestBlock) return false;
    const int64_t rows = lines != 0 ? lines : header.biHeight;
    // A negative height marks a top-down bitmap; in 64 bits even INT32_MIN can be negated.
    bits = (rows < 0 ? -rows : rows) * stride;
  }
  if (bits > kLargestBlock || info > kLargestBlock) return false;
  *bitsSize = uint32_t(bits);
  *infoSize = uint32_t(info);
  return true;
}

bool _dibSizes(uint32_t* bitsSize, uint32_t* infoSize, const void* header, uint32_t usage, int32_t lines) {
  if (header == nullptr) {
    *bitsSize = 0;
    *infoSize = 0;
    return false;
  }
  // biSize first: a smaller header does not hold the other fields.
  uint32_t size;
  std::memcpy(&size, header, 4);
  if (size < kDibInfoHeaderSize) {
    *bitsSize = 0;
    *infoSize = 0;
    return false;
  }
  return _dibSizesOf(_readDibHeader(header), usage, lines, bitsSize, infoSize);
}

}  // namespace QXC::W32
