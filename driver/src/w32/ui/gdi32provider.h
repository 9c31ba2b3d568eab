// gdi32.dll for kernel DLLs: every export is carried out by the
// application's gdi32, where device contexts, bitmaps, pens, brushes,
// fonts, palettes and regions live; a few test or size their arguments
// here first, and DIB sections get their bits mapped into the kernel.
#pragma once

#include "w32/core/w32exports.h"

#include <cstdint>

namespace QXC::W32 {

// The exports are static and keep no state here: what one call leaves for the next, such as a
// selected object or a text colour, lives in the application's gdi32 and is reached again through
// the 64-bit handles passed along. Structures come in as untyped pointers, so a signature does not
// show how many bytes must be readable or writable behind them; the forwarding shape chosen in the
// definition fixes that.
class ApiGdi32 : public ExportProvider {
 public:
  // dllName() returns this text, and the text and pixel-format definitions pass the same one as
  // the library of their forwarded calls, so changing it changes both the name offered and the
  // name called.
  static constexpr FixedText kLibrary{"gdi32.dll"};
  const char* dllName() const override { return kLibrary.text; }
  void registerExports() override;

  // Text and fonts.
  static QXC_W32_MS int32_t ExtTextOutA(uint64_t hdc, int32_t x, int32_t y, uint32_t options, const void* rect,
                                        const char* text, uint32_t count, const int32_t* spacing);
  static QXC_W32_MS int32_t ExtTextOutW(uint64_t hdc, int32_t x, int32_t y, uint32_t options, const void* rect,
                                        const char16_t* text, uint32_t count, const int32_t* spacing);
  // count is in characters, not bytes, and the text needs no terminator. size receives 8 bytes,
  // two 32-bit extents.
  static QXC_W32_MS int32_t GetTextExtentPoint32A(uint64_t hdc, const char* text, int32_t count, void* size);
  static QXC_W32_MS int32_t GetTextExtentPoint32W(uint64_t hdc, const char16_t* text, int32_t count, void* size);
  static QXC_W32_MS int32_t GetTextMetricsA(uint64_t hdc, void* metrics);
  static QXC_W32_MS int32_t GetTextMetricsW(uint64_t hdc, void* metrics);
  static QXC_W32_MS int32_t EnumFontFamiliesExA(uint64_t hdc, void* logfont, const void* callback, int64_t lParam,
                                                uint32_t flags);
  static QXC_W32_MS int32_t EnumFontFamiliesExW(uint64_t hdc, void* logfont, const void* callback, int64_t lParam,
                                                uint32_t flags);
  // The colour is a COLORREF, 0x00BBGGRR. The result is the previous colour and stays unsigned
  // because gdi32 reports failure as 0xFFFFFFFF.
  static QXC_W32_MS uint32_t SetBkColor(uint64_t hdc, uint32_t color);
  static QXC_W32_MS int32_t SetBkMode(uint64_t hdc, int32_t mode);
  static QXC_W32_MS uint32_t SetTextColor(uint64_t hdc, uint32_t color);

  // Pixel formats and buffer swap.
  static QXC_W32_MS int32_t ChoosePixelFormat(uint64_t hdc, const void* descriptor);
  // The first two bytes of the descriptor must read 40; another size, or a null pointer, which
  // counts as size 0, returns 0 before a call is made.
  static QXC_W32_MS int32_t SetPixelFormat(uint64_t hdc, int32_t format, const void* descriptor);
  static QXC_W32_MS int32_t SwapBuffers(uint64_t hdc);
  // GDI may batch drawing calls, so code that touches a DIB section's bits directly calls this
  // first; otherwise it can meet pixels from before the batched drawing.
  static QXC_W32_MS int32_t GdiFlush();

  // DIB sections and bitmaps.
  static QXC_W32_MS uint64_t CreateDIBSection(uint64_t hdc, const void* info, uint32_t usage, void** bits,
                                              uint64_t section, uint32_t offset);
  static QXC_W32_MS int32_t GetObjectA(uint64_t object, int32_t size, void* buffer);
  static QXC_W32_MS int32_t GetObjectW(uint64_t object, int32_t size, void* buffer);
  static QXC_W32_MS uint64_t CreateCompatibleBitmap(uint64_t hdc, int32_t width, int32_t height);
  static QXC_W32_MS int32_t GetBitmapDimensionEx(uint64_t bitmap, void* size);

  // Device contexts, drawing objects and blits.
  static QXC_W32_MS uint64_t CreateCompatibleDC(uint64_t hdc);
  static QXC_W32_MS int32_t DeleteDC(uint64_t hdc);
  static QXC_W32_MS int32_t GetDeviceCaps(uint64_t hdc, int32_t index);
  static QXC_W32_MS uint64_t CreatePen(int32_t style, int32_t width, uint32_t color);
  static QXC_W32_MS uint64_t CreatePenIndirect(const void* pen);
  // The rules of gdi32pencheck.h concern brush and styleCount. For a style whose low three bits
  // are 7, a count of 20 is cut to 16 and 0xFFFFFFFF, negative as a signed number, becomes 0.
  static QXC_W32_MS uint64_t ExtCreatePen(uint32_t style, uint32_t width, const void* brush, uint32_t styleCount,
                                          const uint32_t* styles);
  static QXC_W32_MS uint64_t CreateSolidBrush(uint32_t color);
  static QXC_W32_MS uint64_t CreateFontIndirectA(const void* font);
  static QXC_W32_MS uint64_t CreateFontIndirectW(const void* font);
  static QXC_W32_MS int32_t DeleteObject(uint64_t object);
  static QXC_W32_MS uint64_t GetCurrentObject(uint64_t hdc, uint32_t type);
  static QXC_W32_MS uint32_t GetObjectType(uint64_t object);
  static QXC_W32_MS uint64_t GetStockObject(int32_t index);
  // The previous object of the same kind is returned, and callers keep it to select it back before
  // deleting their own object. For a region the result is a region type instead of a handle.
  static QXC_W32_MS uint64_t SelectObject(uint64_t hdc, uint64_t object);
  static QXC_W32_MS int32_t BitBlt(uint64_t hdc, int32_t x, int32_t y, int32_t cx, int32_t cy, uint64_t source,
                                   int32_t x1, int32_t y1, uint32_t rop);
  static QXC_W32_MS int32_t StretchBlt(uint64_t hdc, int32_t x, int32_t y, int32_t w, int32_t h, uint64_t source,
                                       int32_t xSrc, int32_t ySrc, int32_t wSrc, int32_t hSrc, uint32_t rop);

  // Palettes.
  static QXC_W32_MS uint64_t CreatePalette(void* palette);
  static QXC_W32_MS uint32_t GetPaletteEntries(uint64_t palette, uint32_t start, uint32_t count, void* entries);
  static QXC_W32_MS uint32_t SetPaletteEntries(uint64_t palette, uint32_t start, uint32_t count,
                                               const void* entries);
  static QXC_W32_MS uint64_t SelectPalette(uint64_t hdc, uint64_t palette, int32_t forceBackground);
  static QXC_W32_MS uint32_t RealizePalette(uint64_t hdc);

  // Device-independent bitmap transfer.
  static QXC_W32_MS int32_t GetDIBits(uint64_t hdc, uint64_t bitmap, uint32_t start, uint32_t lines, void* bits,
                                      void* info, uint32_t usage);
  // bits carries no length. Its size follows from the header in info and from lines, with rows
  // padded to 4 bytes: a 24-bit row of 10 pixels takes 32 bytes, not 30.
  static QXC_W32_MS int32_t SetDIBitsToDevice(uint64_t hdc, int32_t xDest, int32_t yDest, uint32_t w, uint32_t h,
                                              int32_t xSrc, int32_t ySrc, uint32_t startScan, uint32_t lines,
                                              const void* bits, const void* info, uint32_t colorUse);

  // Lines, shapes, pixels, regions and mapping.
  static QXC_W32_MS int32_t Polyline(uint64_t hdc, const void* points, int32_t count);
  // points holds the sum of the counts, not polylines entries: counts of 2 and 3 mean five points,
  // 40 bytes.
  static QXC_W32_MS int32_t PolyPolyline(uint64_t hdc, const void* points, const uint32_t* counts,
                                         uint32_t polylines);
  static QXC_W32_MS int32_t Rectangle(uint64_t hdc, int32_t left, int32_t top, int32_t right, int32_t bottom);
  static QXC_W32_MS uint32_t SetPixel(uint64_t hdc, int32_t x, int32_t y, uint32_t color);
  // The destination must be an existing region and may also be one of the sources. Mode 5, a copy,
  // uses first alone.
  static QXC_W32_MS int32_t CombineRgn(uint64_t destination, uint64_t first, uint64_t second, int32_t mode);
  static QXC_W32_MS uint64_t CreateRectRgn(int32_t x1, int32_t y1, int32_t x2, int32_t y2);
  static QXC_W32_MS int32_t FillRgn(uint64_t hdc, uint64_t region, uint64_t brush);
  static QXC_W32_MS int32_t DPtoLP(uint64_t hdc, void* points, int32_t count);
  static QXC_W32_MS int32_t SetWindowExtEx(uint64_t hdc, int32_t x, int32_t y, void* previous);
  static QXC_W32_MS int32_t SetROP2(uint64_t hdc, int32_t mode);
  static QXC_W32_MS int32_t SetStretchBltMode(uint64_t hdc, int32_t mode);
};

}  // namespace QXC::W32
