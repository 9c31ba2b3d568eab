// What gdi32's exports work out before anything crosses: the DIB size rule
// (header with colour table, rows of pixels) and its refusal of headers
// that announce more than a valid bitmap has, and ExtCreatePen's bounded
// dash count and refused brush styles.
#include "w32/ui/gdi32dibsizes.h"
#include "w32/ui/gdi32pencheck.h"

#include <gtest/gtest.h>

#include <cstring>

namespace QXC::W32 {
namespace {

// Feeds tables of header fields and pen arguments to the native gdi32 checks and compares exact
// results. Each DIB case is written out as 40 raw bytes, which _dibSizes reads together with a
// usage and a line count to give the size of the pixels and of the header with its colour table.
// One table holds headers that must be accepted, the next those that must be refused with both
// sizes 0. The pen test needs no header and calls its two functions directly.
struct Header {
  uint32_t biSize = 40;
  int32_t biWidth = 0;
  int32_t biHeight = 0;
  int16_t biBitCount = 0;
  uint32_t biCompression = 0;
  uint32_t biSizeImage = 0;
  uint32_t biClrUsed = 0;

  // The 40 bytes of a BITMAPINFOHEADER.
  void bytes(uint8_t (&out)[40]) const {
    // Clearing first gives the fields the struct leaves out, at offsets 24 to 31 and 36 to 39, a
    // fixed value of 0. The copies go field by field because the struct is shorter than the layout
    // and its members sit at other offsets.
    std::memset(out, 0, sizeof out);
    std::memcpy(out + 0, &biSize, 4);
    std::memcpy(out + 4, &biWidth, 4);
    std::memcpy(out + 8, &biHeight, 4);
    const uint16_t planes = 1;
    std::memcpy(out + 12, &planes, 2);
    std::memcpy(out + 14, &biBitCount, 2);
    std::memcpy(out + 16, &biCompression, 4);
    std::memcpy(out + 20, &biSizeImage, 4);
    std::memcpy(out + 32, &biClrUsed, 4);
  }
};

// Rows are padded to 4 bytes: width 641 at 24 bits is 1923 bytes, so 1924, and 10 lines give
// 19240. Table entries take 4 bytes as colours (usage 0) and 2 as palette indices (usage 1), so a
// full 8-bit table gives 40 + 1024 = 1064 or 40 + 512 = 552. Bit fields add three masks, 40 + 12 =
// 52.
TEST(Gdi32DibSizes, HeaderColourTableAndRowsFollowTheRule) {
  struct Case {
    const char* what;
    Header header;
    uint32_t usage;
    int32_t lines;
    uint32_t bits, info;
  } cases[] = {
      {"24-bit 640 x 480, all lines", {40, 640, 480, 24}, 0, 480, 921600, 40},
      {"lines 0 takes biHeight", {40, 640, 480, 24}, 0, 0, 921600, 40},
      {"a top-down height counts its rows", {40, 640, -480, 24}, 0, 0, 921600, 40},
      {"biSizeImage is ignored uncompressed", {40, 640, -480, 24, 0, 5000}, 0, 0, 921600, 40},
      {"24-bit width 641 has rows of 1924 bytes", {40, 641, 480, 24}, 0, 10, 19240, 40},
      {"24-bit width 1 has rows of 4 bytes", {40, 1, 1, 24}, 0, 0, 4, 40},
      {"1-bit width 1, colours", {40, 1, 1, 1}, 0, 0, 4, 48},
      {"1-bit, palette indices", {40, 1, 1, 1}, 1, 0, 4, 44},
      {"1-bit ignores biClrUsed", {40, 1, 1, 1, 0, 0, 1}, 0, 0, 4, 48},
      {"4-bit default table", {40, 8, 2, 4}, 0, 0, 8, 104},
      {"8-bit default table", {40, 4, 1, 8}, 0, 0, 4, 1064},
      {"8-bit default table of indices", {40, 4, 1, 8}, 1, 0, 4, 552},
      {"8-bit with 16 colours", {40, 4, 1, 8, 0, 0, 16}, 0, 0, 4, 104},
      {"16-bit uncompressed", {40, 2, 2, 16}, 0, 0, 8, 40},
      {"32-bit with bit fields", {40, 1, 1, 32, 3}, 0, 0, 4, 52},
      {"compressed takes biSizeImage for any lines", {40, 100, 100, 8, 1, 5000}, 0, 7, 5000, 1064},
      {"compressed without biSizeImage counts rows", {40, 4, 3, 8, 1, 0}, 0, 0, 12, 1064},
      {"an unknown bit count adds no table", {40, 8, 1, 2}, 0, 0, 4, 40},
      {"width 0 has no bits", {40, 0, 10, 24}, 0, 0, 0, 40},
      {"a V5 header is the start of the table", {124, 1, 1, 8}, 0, 0, 4, 124 + 1024},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    uint8_t bytes[40];
    // The buffer stays 40 bytes even where biSize says 124, so that case's 1148 has to come from
    // the size field alone, without reading the rest of such a header.
    c.header.bytes(bytes);
    uint32_t bits = 1, info = 1;
    ASSERT_TRUE(_dibSizes(&bits, &info, bytes, c.usage, c.lines));
    EXPECT_EQ(bits, c.bits);
    EXPECT_EQ(info, c.info);
  }
}

// Several cases look harmless once cut to 32 bits, so the products must be checked at full width:
// 0x40000000 colours of 4 bytes make 2^32, which wraps to 0, and a row of 0x40000000 pixels at 32
// bits wraps the same way. The colour limit is exact, with 257 refused for 8 bits.
TEST(Gdi32DibSizes, HeadersThatOverflowOrRunPastTheirBytesAreRefused) {
  struct Case {
    const char* what;
    Header header;
    int32_t lines;
  } cases[] = {
      {"a core header is smaller than the fields read", {12, 1, 1, 24}, 0},
      {"a header size of 0", {0, 1, 1, 24}, 0},
      {"a header beyond the largest there is", {125, 1, 1, 24}, 0},
      {"a header size that would run 4 GB", {0xFFFFFFF0u, 1, 1, 24}, 0},
      {"more colours than an 8-bit table", {40, 1, 1, 8, 0, 0, 257}, 0},
      {"a colour count that wraps", {40, 1, 1, 24, 0, 0, 0x40000000u}, 0},
      {"a negative width", {40, -1, 1, 24}, 0},
      {"a negative bit count", {40, 1, 1, -8}, 0},
      {"rows past 2 GB", {40, 0x7FFFFFFF, 2, 32}, 0},
      {"a stride that overflows 32 bits", {40, 0x40000000, 1, 32}, 0},
      {"lines near 2^31", {40, 1024, 1, 32}, int32_t(0x80000000u)},
      {"a compressed image past 2 GB", {40, 1, 1, 8, 1, 0x80000000u}, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    uint8_t bytes[40];
    c.header.bytes(bytes);
    // Starting from 1 shows that a refusal writes both zeros itself instead of leaving the
    // caller's values.
    uint32_t bits = 1, info = 1;
    EXPECT_FALSE(_dibSizes(&bits, &info, bytes, 0, c.lines));
    EXPECT_EQ(bits, 0u);
    EXPECT_EQ(info, 0u);
  }
  uint32_t bits = 1, info = 1;
  EXPECT_FALSE(_dibSizes(&bits, &info, nullptr, 0, 0)) << "no header";
}

// The style is compared under a mask, so 0x10007 still counts as a user style. A negative count
// must give 0, not 16: clamping uint32_t(-1) as an unsigned number would send sixteen entries the
// caller never announced.
TEST(Gdi32PenChecks, OnlyAUserStyleSendsDashesAndAtMostSixteen) {
  struct Case {
    uint32_t penStyle;
    uint32_t cStyle;
    uint32_t count;
  } cases[] = {
      {7, 20, 16},                // PS_USERSTYLE, too many entries
      {7, 16, 16},
      {7, 3, 3},
      {7, 0, 0},
      {7, uint32_t(-1), 0},       // negative
      {0x10007, 5, 5},            // PS_GEOMETRIC | PS_USERSTYLE
      {0, 3, 0},                  // PS_SOLID
      {1, 3, 0},                  // PS_DASH
      {0x10000 | 0x200, 4, 0},    // geometric solid with a square end cap
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.penStyle);
    EXPECT_EQ(_boundedStyleCount(c.penStyle, c.cStyle), c.count);
  }
  // Only the styles that carry a packed DIB match; 3 and 7, the bitmap pattern styles of wingdi.h,
  // must not.
  for (uint32_t style = 0; style < 10; ++style) {
    EXPECT_EQ(_isDibPatternBrush(style), style == 5 || style == 6 || style == 8) << style;
  }
}

}  // namespace
}  // namespace QXC::W32
