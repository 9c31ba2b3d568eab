// How many bytes of a device-independent bitmap cross to the application:
// its header with the colour table, and its rows of pixels. The header is
// the kernel DLL's, so every size is checked before a byte is copied: a
// header that announces more than a valid bitmap can have is refused.
#pragma once

#include <cstdint>

namespace QXC::W32 {

// The BITMAPINFOHEADER fields the rule reads.
struct DibHeader {
  uint32_t biSize;
  int32_t biWidth;
  int32_t biHeight;
  int16_t biBitCount;
  uint32_t biCompression;
  uint32_t biSizeImage;
  uint32_t biClrUsed;
};

// Bytes of the header fields read (BITMAPINFOHEADER); the largest header
// there is (BITMAPV5HEADER).
constexpr uint32_t kDibInfoHeaderSize = 40;
constexpr uint32_t kDibV5HeaderSize = 124;
// No colour table of a valid header has more entries than an 8-bit one.
constexpr uint32_t kDibMostColours = 256;
constexpr uint32_t kDibRgbColours = 0;
constexpr uint32_t kDibPalColours = 1;
constexpr uint32_t kBiRgb = 0;
constexpr uint32_t kBiBitfields = 3;

// The header's fields from its bytes (at least kDibInfoHeaderSize of them).
DibHeader _readDibHeader(const void* header);

// Header and colour table (infoSize) and the rows of lines rows, or of
// |biHeight| rows when lines is 0 (bitsSize). False, with both 0, when the
// header is refused: a header size below kDibInfoHeaderSize or above
// kDibV5HeaderSize, more than kDibMostColours colours, a negative width or
// bit count, or a size past INT32_MAX.
bool _dibSizesOf(const DibHeader& header, uint32_t usage, int32_t lines, uint32_t* bitsSize, uint32_t* infoSize);

// The rule over the caller's header bytes.
bool _dibSizes(uint32_t* bitsSize, uint32_t* infoSize, const void* header, uint32_t usage, int32_t lines);

}  // namespace QXC::W32
