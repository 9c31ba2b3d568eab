// The application's in-memory gdi32: regions combined as Windows bands
// them, the raster operations' truth tables, DIB transfer at every bit
// count, drawing clipped to its surface, and headers, rectangles and
// counts that do not fit refused before a pixel is touched.
#include "win32/device_io.h"
#include "win32/gdi32.h"
#include "win32/gdi32_functions.h"
#include "win32/gdi_dibinfo.h"
#include "win32/gdi_regions.h"

#include <gtest/gtest.h>

#include <cstring>
#include <vector>

namespace {

using namespace win32::gdi;
namespace g32 = win32::gdi32;

// Bits 16 to 23 of a ternary raster code are its truth table: 0xCC for a plain copy of the source,
// 0x66 for source xor destination.
constexpr uint32_t kSrcCopy = 0xCC0020, kSrcInvert = 0x660046, kSrcAnd = 0x8800C6, kPatCopy = 0xF00021,
                   kBlackness = 0x42, kDstInvert = 0x550009;

// A bitmap header and its colour table as raw bytes, laid out as callers of GDI hand them over.
// The buffer has room for 256 table entries of four bytes, so GetDIBits can fill in the table of
// an 8-bit image without running past the end.
struct Info {
  std::vector<uint8_t> bytes;
  // The fields are copied to their fixed offsets in the 40-byte header, and those not named here
  // stay zero. Nothing is checked, so that tests can build headers that must be refused.
  Info(int32_t width, int32_t height, uint16_t bitCount, uint32_t compression = 0, uint32_t colours = 0)
      : bytes(40 + 12 + 4 * 256, 0) {
    const uint32_t size = 40;
    const uint16_t planes = 1;
    std::memcpy(bytes.data(), &size, 4);
    std::memcpy(bytes.data() + 4, &width, 4);
    std::memcpy(bytes.data() + 8, &height, 4);
    std::memcpy(bytes.data() + 12, &planes, 2);
    std::memcpy(bytes.data() + 14, &bitCount, 2);
    std::memcpy(bytes.data() + 16, &compression, 4);
    std::memcpy(bytes.data() + 32, &colours, 4);
  }
  void put32(size_t at, uint32_t v) { std::memcpy(bytes.data() + at, &v, 4); }
};

// A memory DC drawing on a 32-bit compatible bitmap of width x height.
struct Canvas {
  uint64_t dc = 0, bitmap = 0;
  // The window DC serves just as a model for the memory DC and the bitmap, so it can be released
  // as soon as both exist.
  Canvas(int32_t width, int32_t height) {
    const uint64_t screen = win32::windowDC(0x5150, 64, 64);
    dc = g32::CreateCompatibleDC(screen);
    bitmap = g32::CreateCompatibleBitmap(screen, width, height);
    g32::SelectObject(dc, bitmap);
    win32::releaseWindowDC(screen);
  }
  // The DC goes first, so that the bitmap is no longer selected anywhere when it is deleted.
  ~Canvas() {
    g32::DeleteDC(dc);
    g32::DeleteObject(bitmap);
  }
  // Reads the bitmap's surface directly instead of through a drawing call. The lock is held from
  // the lookup until the pixel has been read. The handle must be live, because the lookup's result
  // is used unchecked.
  uint32_t at(int32_t x, int32_t y) {
    std::lock_guard guard(lock());
    return find(bitmap)->surface.get(x, y);
  }
};

TEST(Gdi32Regions, CombinationsAreBandedAsWindowsKeepsThem) {
  // The squares overlap in (2, 2) to (4, 4). Their union changes its horizontal extent at y = 2
  // and y = 4, so it is kept as three bands: x 0 to 4, then 0 to 6, then 2 to 6. Xor has a hole in
  // the middle band, which therefore holds two rectangles.
  const Region a = Region::ofRect(0, 0, 4, 4), b = Region::ofRect(2, 2, 6, 6);
  struct Case {
    int32_t mode;
    int32_t kind;
    std::vector<Rect> rects;
  } cases[] = {
      {kRgnAnd, kSimpleRegion, {{2, 2, 4, 4}}},
      {kRgnOr, kComplexRegion, {{0, 0, 4, 2}, {0, 2, 6, 4}, {2, 4, 6, 6}}},
      {kRgnXor, kComplexRegion, {{0, 0, 4, 2}, {0, 2, 2, 4}, {4, 2, 6, 4}, {2, 4, 6, 6}}},
      {kRgnDiff, kComplexRegion, {{0, 0, 4, 2}, {0, 2, 2, 4}}},
      {kRgnCopy, kSimpleRegion, {{0, 0, 4, 4}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.mode);
    Region out;
    ASSERT_TRUE(combine(a, b, c.mode, &out));
    EXPECT_EQ(out.kind(), c.kind);
    EXPECT_EQ(out.rects, c.rects);
  }
  Region out;
  EXPECT_FALSE(combine(a, b, 6, &out)) << "no such mode";
  // Right and bottom edges are exclusive, so a rectangle ending at x = 2 and one starting there
  // leave no gap.
  ASSERT_TRUE(combine(Region::ofRect(0, 0, 2, 2), Region::ofRect(2, 0, 4, 2), kRgnOr, &out));
  EXPECT_EQ(out.rects, std::vector<Rect>{Rect({0, 0, 4, 2})}) << "touching spans merge";
  // An empty result is still a success; the kind tells the caller that nothing is left.
  ASSERT_TRUE(combine(a, Region::ofRect(10, 10, 12, 12), kRgnAnd, &out));
  EXPECT_EQ(out.kind(), kNullRegion);
  EXPECT_EQ(Region::ofRect(5, 5, 1, 1).rects, std::vector<Rect>{Rect({1, 1, 5, 5})}) << "corners in any order";
}

TEST(Gdi32Raster, OperationsFollowTheirTruthTables) {
  // Read bit by bit, these three bytes run through all eight combinations of pen, source and
  // destination, so one call checks an operation's whole truth table. For example, 0xCC xor 0xAA
  // is 0x66, the table byte of kSrcInvert. Colours have 24 bits, hence the mask wherever a value
  // is inverted.
  const uint32_t p = 0xF0F0F0, s = 0xCCCCCC, d = 0xAAAAAA;
  EXPECT_EQ(g32::applyRop2(13, p, d), p) << "R2_COPYPEN";
  EXPECT_EQ(g32::applyRop2(7, p, d), (p ^ d) & 0xFFFFFF) << "R2_XORPEN";
  EXPECT_EQ(g32::applyRop2(6, p, d), ~d & 0xFFFFFF) << "R2_NOT";
  EXPECT_EQ(g32::applyRop2(1, p, d), 0u) << "R2_BLACK";
  EXPECT_EQ(g32::applyRop2(16, p, d), 0xFFFFFFu) << "R2_WHITE";
  EXPECT_EQ(g32::applyRop2(9, p, d), p & d) << "R2_MASKPEN";
  EXPECT_EQ(g32::applyRop3(kSrcCopy, p, s, d), s);
  EXPECT_EQ(g32::applyRop3(kSrcInvert, p, s, d), s ^ d);
  EXPECT_EQ(g32::applyRop3(kSrcAnd, p, s, d), s & d);
  EXPECT_EQ(g32::applyRop3(kPatCopy, p, s, d), p);
  EXPECT_EQ(g32::applyRop3(kBlackness, p, s, d), 0u);
  EXPECT_EQ(g32::applyRop3(kDstInvert, p, s, d), ~d & 0xFFFFFF);
}

// A 4 x 3 image whose colours every format holds exactly: black, white and
// the pure primaries (in the 16-colour and 256-colour tables too).
const uint32_t kImage[3][4] = {
    {rgb(0, 0, 0), rgb(255, 255, 255), rgb(255, 0, 0), rgb(0, 255, 0)},
    {rgb(0, 0, 255), rgb(255, 255, 0), rgb(0, 0, 0), rgb(255, 255, 255)},
    {rgb(255, 0, 255), rgb(0, 255, 255), rgb(255, 255, 255), rgb(0, 0, 0)},
};

TEST(Gdi32DibTransfer, EveryBitCountGoesToTheDeviceAndBackUnchanged) {
  for (uint16_t bitCount : {1, 4, 8, 16, 24, 32}) {
    SCOPED_TRACE(bitCount);
    Canvas canvas(4, 3);
    for (int32_t y = 0; y < 3; ++y) {
      for (int32_t x = 0; x < 4; ++x) {
        // One bit per pixel can tell just two colours apart, so for that depth everything but
        // black is drawn as white.
        const uint32_t c = bitCount == 1 && kImage[y][x] != 0 ? rgb(255, 255, 255) : kImage[y][x];
        g32::SetPixel(canvas.dc, x, y, c);
      }
    }
    // Out as a bottom-up DIB of this bit count, then in again elsewhere.
    Info info(4, 3, bitCount);
    // The filler is not zero, so a row that GetDIBits failed to write would not pass for black.
    std::vector<uint8_t> bits(size_t(Surface::strideOf(4, bitCount)) * 3, 0xEE);
    // For the depths with a colour table this call also writes the table into info, and
    // SetDIBitsToDevice below needs it to turn the indices back into colours.
    ASSERT_EQ(g32::GetDIBits(canvas.dc, canvas.bitmap, 0, 3, bits.data(), info.bytes.data(), 0), 3);
    Canvas copy(4, 3);
    ASSERT_EQ(g32::SetDIBitsToDevice(copy.dc, 0, 0, 4, 3, 0, 0, 0, 3, bits.data(), info.bytes.data(), 0), 3);
    for (int32_t y = 0; y < 3; ++y) {
      for (int32_t x = 0; x < 4; ++x) EXPECT_EQ(copy.at(x, y), canvas.at(x, y)) << x << "," << y;
    }
    // The bottom row comes first in a bottom-up DIB.
    Surface rows;
    rows.colours = std::vector<Colour>();
    rows.describe(4, 3, bitCount, false);
    // Up to 8 bits a pixel is an index, so the surface needs the table that follows the 40-byte
    // header: 2, 16 or 256 entries.
    if (bitCount <= 8) {
      rows.colours.clear();
      for (uint32_t i = 0; i < (1u << bitCount); ++i) {
        uint32_t q;
        std::memcpy(&q, info.bytes.data() + 40 + 4 * i, 4);
        rows.colours.push_back(fromQuad(q));
      }
    }
    // The surface points into bits, which is declared before it and so outlives it.
    rows.bits = bits.data();
    EXPECT_EQ(rows.get(0, 2), canvas.at(0, 2));
    EXPECT_EQ(rows.get(3, 0), canvas.at(3, 0));
  }
}

TEST(Gdi32DibTransfer, ScansAndRectanglesAreTakenOnlyWhereTheyFit) {
  Canvas canvas(4, 4);
  Info info(4, 4, 32);
  uint32_t bits[16];
  // The red value is ten times the pixel's index, so a colour on the canvas tells which source
  // pixel it came from. Scan 1 starts at index 4, which is red 40.
  for (uint32_t i = 0; i < 16; ++i) bits[i] = toQuad(rgb(i * 10, 0, 0));
  // Two scans only (the bottom two rows of the DIB) drawn at (1, 1): the
  // source's lower-left corner lands at (1, 4), below the canvas, so scan 1
  // is its last row and the scans above it are not there.
  EXPECT_EQ(g32::SetDIBitsToDevice(canvas.dc, 1, 1, 4, 4, 0, 0, 0, 2, bits, info.bytes.data(), 0), 2);
  EXPECT_EQ(canvas.at(1, 3), rgb(40, 0, 0)) << "scan 1, first pixel";
  EXPECT_EQ(canvas.at(2, 3), rgb(50, 0, 0));
  EXPECT_EQ(canvas.at(1, 2), 0u) << "scan 2 was not given";
  // Sums of these coordinates and sizes do not fit in 32 bits. The return value still counts the
  // four scans given, though none of them is visible.
  EXPECT_EQ(g32::SetDIBitsToDevice(canvas.dc, -100000, 0x7FFFFFFF, 0xFFFFFFFF, 0xFFFFFFFF, 0x7FFFFFFF, -5, 0, 4, bits,
                                   info.bytes.data(), 0),
            4)
      << "far outside: nothing is drawn, nothing is read past the scans";
  // A row of this width takes 0x40000000 times 4 bytes, which is 2 to the power of 32 and would
  // wrap to zero in 32-bit arithmetic.
  Info wide(0x40000000, 1, 32);
  EXPECT_EQ(g32::SetDIBitsToDevice(canvas.dc, 0, 0, 1, 1, 0, 0, 0, 1, bits, wide.bytes.data(), 0), 0);
  // Four bits can index 16 colours, so a header that claims 17 is refused.
  Info tooManyColours(4, 4, 4, 0, 17);
  EXPECT_EQ(g32::SetDIBitsToDevice(canvas.dc, 0, 0, 1, 1, 0, 0, 0, 1, bits, tooManyColours.bytes.data(), 0), 0);
  Info compressed(4, 4, 8, 1);
  EXPECT_EQ(g32::SetDIBitsToDevice(canvas.dc, 0, 0, 1, 1, 0, 0, 0, 1, bits, compressed.bytes.data(), 0), 0)
      << "run-length formats are not drawn here";
  EXPECT_EQ(g32::GetDIBits(canvas.dc, canvas.bitmap, 7, 1, bits, info.bytes.data(), 0), 0) << "past the last scan";
}

TEST(Gdi32Drawing, ShapesAndBlitsAreClippedToTheirSurfaces) {
  Canvas canvas(8, 8);
  const uint64_t red = g32::CreateSolidBrush(rgb(255, 0, 0));
  g32::SelectObject(canvas.dc, red);
  g32::SelectObject(canvas.dc, g32::GetStockObject(8));  // NULL_PEN
  // The right and bottom edges at 3 are exclusive, and without a pen one more pixel is lost, so
  // red covers 0 and 1 in both directions. Later checks rely on this small red corner.
  EXPECT_EQ(g32::Rectangle(canvas.dc, -100, -100, 3, 3), 1);
  EXPECT_EQ(canvas.at(1, 1), rgb(255, 0, 0));
  EXPECT_EQ(canvas.at(2, 2), 0u) << "without a pen the fill stops a pixel short";
  EXPECT_EQ(g32::SetPixel(canvas.dc, 8, 0, 0), 0xFFFFFFFFu) << "outside";
  // The distance between the two x values is 0xFFFFFFFE, more than a signed 32-bit number holds.
  const int32_t far[4] = {-0x7FFFFFFF, 0, 0x7FFFFFFF, 0x7FFFFFFF};
  const uint64_t white = g32::CreatePen(0, 1, rgb(255, 255, 255));
  g32::SelectObject(canvas.dc, white);
  EXPECT_EQ(g32::Polyline(canvas.dc, far, 2), 1) << "a slanted line too long to walk is left out";
  const int32_t level[4] = {-0x7FFFFFFF, 7, 0x7FFFFFFF, 7};
  EXPECT_EQ(g32::Polyline(canvas.dc, level, 2), 1);
  EXPECT_EQ(canvas.at(0, 7), rgb(255, 255, 255)) << "a level one is cut to the surface";
  EXPECT_EQ(canvas.at(7, 7), rgb(255, 255, 255));
  EXPECT_EQ(canvas.at(0, 6), 0u);
  // The top edge at y = 5 is the one side of this outline that crosses the canvas; the other three
  // lie far outside it.
  EXPECT_EQ(g32::Rectangle(canvas.dc, -0x7FFFFFFF, 5, 0x7FFFFFFF, 0x7FFFFFFF), 1);
  EXPECT_EQ(canvas.at(4, 5), rgb(255, 255, 255)) << "the outline's top edge is drawn where it is visible";
  EXPECT_EQ(canvas.at(4, 6), rgb(255, 0, 0)) << "the fill below it";
  Canvas other(8, 8);
  // Clipping the destination has to move the source along: pixel (0, 0) here takes canvas pixel
  // (4, 4), which is still black.
  EXPECT_EQ(g32::BitBlt(other.dc, -4, -4, 0x7FFFFFFF, 0x7FFFFFFF, canvas.dc, 0, 0, kSrcCopy), 1);
  EXPECT_EQ(other.at(0, 0), 0u);
  EXPECT_EQ(g32::BitBlt(other.dc, 2, 2, 4, 4, canvas.dc, 0, 0, kSrcCopy), 1);
  EXPECT_EQ(other.at(2, 2), rgb(255, 0, 0));
  // Negative sizes run backwards from the starting corner, and each source pixel becomes a 2 x 2
  // block. Source (0, 0), which is red, lands at (7, 7), and the black source (3, 3) lands at (0,
  // 0).
  EXPECT_EQ(g32::StretchBlt(other.dc, 7, 7, -8, -8, canvas.dc, 0, 0, 4, 4, kSrcCopy), 1)
      << "mirrored both ways, from (7, 7) back to (0, 0)";
  EXPECT_EQ(other.at(7, 7), rgb(255, 0, 0));
  EXPECT_EQ(other.at(0, 0), 0u);
  EXPECT_EQ(g32::BitBlt(other.dc, 0, 0, 8, 8, 0, 0, 0, kSrcCopy), 0) << "SRCCOPY needs a source";
  // Blackness does not depend on the source, so a null source DC is accepted here.
  EXPECT_EQ(g32::BitBlt(other.dc, 0, 0, 1, 1, 0, 0, 0, kBlackness), 1);
  g32::DeleteObject(red);
  g32::DeleteObject(white);
}

TEST(Gdi32Objects, HandlesOfOneTypeAreRefusedAsAnother) {
  Canvas canvas(2, 2);
  const uint64_t brush = g32::CreateSolidBrush(0);
  EXPECT_EQ(g32::SelectObject(brush, canvas.bitmap), 0u) << "a brush is not a DC";
  EXPECT_EQ(GetLastError(), ERROR_INVALID_HANDLE);
  EXPECT_EQ(g32::CombineRgn(brush, brush, brush, kRgnOr), kRegionError);
  EXPECT_EQ(g32::GetObjectType(brush), kObjBrush);
  EXPECT_EQ(g32::GetObjectType(canvas.dc), kObjMemDc);
  // Deleting a stock object reports success without doing anything, and the type check after it
  // shows that the handle still works.
  EXPECT_EQ(g32::DeleteObject(g32::GetStockObject(0)), 1) << "stock objects stay";
  EXPECT_EQ(g32::GetObjectType(g32::GetStockObject(0)), kObjBrush);
  EXPECT_EQ(g32::DeleteObject(brush), 1);
  EXPECT_EQ(g32::GetObjectType(brush), 0u);
  // The array has four entries while the first call claims 17 dashes, so the count must be refused
  // before the dashes are read.
  const uint32_t tooMany[4] = {0, 0, 0, 0};
  EXPECT_EQ(g32::ExtCreatePen(0x10007, 2, tooMany, 17, tooMany), 0u) << "more than 16 dashes";
  EXPECT_EQ(g32::ExtCreatePen(0, 2, tooMany, 0, nullptr), 0u) << "a cosmetic pen is one pixel wide";
}

}  // namespace

namespace {

TEST(Gdi32WindowSurfaces, AWindowDcDrawsOnTheWindowsSurface) {
  constexpr uint64_t kWindow = 0xABC0;
  // The first DC for a window creates its surface, in the size given here.
  const uint64_t dc = win32::windowDC(kWindow, 4, 3);
  ASSERT_NE(dc, 0u);
  EXPECT_EQ(g32::GetObjectType(dc), kObjDc);
  EXPECT_EQ(g32::SetPixel(dc, 3, 2, rgb(1, 2, 3)), rgb(1, 2, 3));
  uint32_t colour = 0;
  ASSERT_TRUE(win32::windowPixel(kWindow, 3, 2, &colour));
  EXPECT_EQ(colour, rgb(1, 2, 3));
  EXPECT_FALSE(win32::windowPixel(kWindow, 4, 0, &colour)) << "outside the surface";
  EXPECT_FALSE(win32::windowPixel(0xDEF0, 0, 0, &colour)) << "a window without a surface";
  EXPECT_EQ(g32::DeleteDC(dc), 0) << "a window DC goes back through ReleaseDC";
  // No size is needed now, because the window already has a surface. Both DCs are open at once,
  // and releasing the first must leave the second and the pixels alone.
  const uint64_t again = win32::windowDC(kWindow, 0, 0);
  ASSERT_NE(again, 0u) << "the surface stays with the window";
  EXPECT_TRUE(win32::releaseWindowDC(dc));
  EXPECT_FALSE(win32::releaseWindowDC(dc)) << "released once";
  uint32_t still = 0;
  ASSERT_TRUE(win32::windowPixel(kWindow, 3, 2, &still));
  EXPECT_EQ(still, rgb(1, 2, 3));
  const uint64_t memory = g32::CreateCompatibleDC(again);
  EXPECT_FALSE(win32::releaseWindowDC(memory)) << "not a window DC";
  EXPECT_EQ(g32::SelectObject(again, g32::CreateCompatibleBitmap(again, 2, 2)), 0u)
      << "a bitmap goes into memory DCs only";
  g32::DeleteDC(memory);
  win32::releaseWindowDC(again);
  // This window has no surface yet, so unlike the call with zero sizes above, a zero width is
  // refused.
  EXPECT_EQ(win32::windowDC(0x1230, 0, 5), 0u) << "a new surface needs a size";
}

}  // namespace
