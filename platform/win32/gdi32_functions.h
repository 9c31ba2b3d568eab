// The functions of the application's gdi32.dll, as the module table hands
// them to callers (forwarded calls pass every argument as a 64-bit slot).
#pragma once

#include "win32/gdi_objects.h"
#include "win32/types.h"

#include <cstdint>

namespace win32::gdi32 {

using Handle = uint64_t;

// Device contexts and objects.
Handle CreateCompatibleDC(Handle hdc);
BOOL DeleteDC(Handle hdc);
int32_t GetDeviceCaps(Handle hdc, int32_t index);
Handle CreatePen(int32_t style, int32_t width, uint32_t colour);
Handle CreatePenIndirect(const void* pen);
Handle ExtCreatePen(uint32_t style, uint32_t width, const void* brush, uint32_t count, const uint32_t* styles);
Handle CreateSolidBrush(uint32_t colour);
Handle CreateFontIndirectA(const void* font);
Handle CreateFontIndirectW(const void* font);
BOOL DeleteObject(Handle object);
Handle GetCurrentObject(Handle hdc, uint32_t type);
uint32_t GetObjectType(Handle object);
Handle GetStockObject(int32_t index);
Handle SelectObject(Handle hdc, Handle object);
uint32_t SetBkColor(Handle hdc, uint32_t colour);
int32_t SetBkMode(Handle hdc, int32_t mode);
uint32_t SetTextColor(Handle hdc, uint32_t colour);
int32_t SetROP2(Handle hdc, int32_t mode);
int32_t SetStretchBltMode(Handle hdc, int32_t mode);
BOOL SetWindowExtEx(Handle hdc, int32_t x, int32_t y, void* previous);
BOOL DPtoLP(Handle hdc, void* points, int32_t count);
BOOL GdiFlush();
BOOL GetTextExtentPoint32A(Handle hdc, const char* text, int32_t count, void* size);
BOOL GetTextExtentPoint32W(Handle hdc, const WCHAR* text, int32_t count, void* size);
BOOL GetTextMetricsA(Handle hdc, void* metrics);
BOOL GetTextMetricsW(Handle hdc, void* metrics);
// One font, "Fixedsys"; the callback's answer, or 1 when nothing matched.
int32_t EnumFontFamiliesExA(Handle hdc, const void* logfont, const void* callback, int64_t lParam, uint32_t flags);
// The LOGFONT and the records handed to the callback use two-byte characters. The callback runs at
// most once, with the lock released, and its records live only until it returns. flags is only
// logged. A bad hdc or a null pointer gives 0.
int32_t EnumFontFamiliesExW(Handle hdc, const void* logfont, const void* callback, int64_t lParam, uint32_t flags);

// Palettes.
Handle CreatePalette(const void* palette);
uint32_t GetPaletteEntries(Handle palette, uint32_t start, uint32_t count, void* entries);
uint32_t SetPaletteEntries(Handle palette, uint32_t start, uint32_t count, const void* entries);
Handle SelectPalette(Handle hdc, Handle palette, BOOL forceBackground);
uint32_t RealizePalette(Handle hdc);

// Bitmaps and DIBs.
Handle CreateCompatibleBitmap(Handle hdc, int32_t width, int32_t height);
Handle CreateDIBSection(Handle hdc, const void* info, uint32_t usage, void** bits, Handle section, uint32_t offset);
int32_t GetObjectA(Handle object, int32_t size, void* buffer);
int32_t GetObjectW(Handle object, int32_t size, void* buffer);
BOOL GetBitmapDimensionEx(Handle bitmap, void* size);
int32_t GetDIBits(Handle hdc, Handle bitmap, uint32_t start, uint32_t lines, void* bits, void* info, uint32_t usage);
int32_t SetDIBitsToDevice(Handle hdc, int32_t xDest, int32_t yDest, uint32_t w, uint32_t h, int32_t xSrc,
                          int32_t ySrc, uint32_t startScan, uint32_t lines, const void* bits, const void* info,
                          uint32_t usage);

// Drawing.
uint32_t SetPixel(Handle hdc, int32_t x, int32_t y, uint32_t colour);
// Corners may be given in any order. The DC's pen draws the outline and its brush the inside, both
// through the ROP2 mode.
BOOL Rectangle(Handle hdc, int32_t left, int32_t top, int32_t right, int32_t bottom);
// points holds count pairs of 32-bit x and y. Fewer than two points, or null, gives FALSE with
// ERROR_INVALID_PARAMETER.
BOOL Polyline(Handle hdc, const void* points, int32_t count);
// points must hold as many points as all the counts add up to, one polyline after another.
BOOL PolyPolyline(Handle hdc, const void* points, const uint32_t* counts, uint32_t polylines);
// Returns the handle of a new region object, which CombineRgn and FillRgn accept.
Handle CreateRectRgn(int32_t x1, int32_t y1, int32_t x2, int32_t y2);
// destination must already be a region, since its contents are replaced; it may equal first or
// second. Returns the kind of the result, or kRegionError with the last error set.
int32_t CombineRgn(Handle destination, Handle first, Handle second, int32_t mode);
// Fills with the brush given here, not the one selected into the DC, and ignores the ROP2 mode. A
// null-style brush draws nothing and still gives TRUE.
BOOL FillRgn(Handle hdc, Handle region, Handle brush);
// source is looked up only when rop depends on it, so a pattern fill such as PATCOPY can pass 0.
// The pattern is the colour of the brush selected into hdc.
BOOL BitBlt(Handle hdc, int32_t x, int32_t y, int32_t cx, int32_t cy, Handle source, int32_t x1, int32_t y1,
            uint32_t rop);
// Extents of opposite sign in one direction mirror the image in that direction. A zero target
// extent draws nothing and returns TRUE once the DCs are found.
BOOL StretchBlt(Handle hdc, int32_t x, int32_t y, int32_t w, int32_t h, Handle source, int32_t xSrc, int32_t ySrc,
                int32_t wSrc, int32_t hSrc, uint32_t rop);

// The DC of hdc (memory or window DC), or null with ERROR_INVALID_HANDLE.
gdi::Object* dcOf(Handle hdc);
// The surface a DC draws on, or null.
gdi::Surface* surfaceOf(gdi::Object* dc);

}  // namespace win32::gdi32
