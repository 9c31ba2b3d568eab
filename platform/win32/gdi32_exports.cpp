/*
 * Builds the table through which callers find this gdi32's functions, pairing the name of each
 * listed function with its address. The functions are declared in the shared header, and a
 * function missing from this list is not in the table even if it is declared there.
 */
#include "win32/gdi32.h"
#include "win32/gdi32_functions.h"

namespace win32 {

ModuleExports gdi32Exports() {
  using namespace gdi32;
// One identifier yields both the string and the address, so the two can't drift apart. The cast
// drops the signature, so the compiler no longer checks how an entry is called, and a listed name
// must not be overloaded.
#define GDI32_EXPORT(name) {#name, reinterpret_cast<void*>(&name)}
  // Entries are in byte order, capitals before small letters: DPtoLP precedes DeleteDC.
  return {
      GDI32_EXPORT(BitBlt),
      GDI32_EXPORT(CombineRgn),
      GDI32_EXPORT(CreateCompatibleBitmap),
      GDI32_EXPORT(CreateCompatibleDC),
      GDI32_EXPORT(CreateDIBSection),
      GDI32_EXPORT(CreateFontIndirectA),
      GDI32_EXPORT(CreateFontIndirectW),
      GDI32_EXPORT(CreatePalette),
      GDI32_EXPORT(CreatePen),
      GDI32_EXPORT(CreatePenIndirect),
      GDI32_EXPORT(CreateRectRgn),
      GDI32_EXPORT(CreateSolidBrush),
      GDI32_EXPORT(DPtoLP),
      GDI32_EXPORT(DeleteDC),
      GDI32_EXPORT(DeleteObject),
      GDI32_EXPORT(EnumFontFamiliesExA),
      GDI32_EXPORT(EnumFontFamiliesExW),
      GDI32_EXPORT(ExtCreatePen),
      GDI32_EXPORT(FillRgn),
      GDI32_EXPORT(GdiFlush),
      GDI32_EXPORT(GetBitmapDimensionEx),
      GDI32_EXPORT(GetCurrentObject),
      GDI32_EXPORT(GetDIBits),
      GDI32_EXPORT(GetDeviceCaps),
      GDI32_EXPORT(GetObjectA),
      GDI32_EXPORT(GetObjectType),
      GDI32_EXPORT(GetObjectW),
      GDI32_EXPORT(GetPaletteEntries),
      GDI32_EXPORT(GetStockObject),
      GDI32_EXPORT(GetTextExtentPoint32A),
      GDI32_EXPORT(GetTextExtentPoint32W),
      GDI32_EXPORT(GetTextMetricsA),
      GDI32_EXPORT(GetTextMetricsW),
      GDI32_EXPORT(PolyPolyline),
      GDI32_EXPORT(Polyline),
      GDI32_EXPORT(RealizePalette),
      GDI32_EXPORT(Rectangle),
      GDI32_EXPORT(SelectObject),
      GDI32_EXPORT(SelectPalette),
      GDI32_EXPORT(SetBkColor),
      GDI32_EXPORT(SetBkMode),
      GDI32_EXPORT(SetDIBitsToDevice),
      GDI32_EXPORT(SetPaletteEntries),
      GDI32_EXPORT(SetPixel),
      GDI32_EXPORT(SetROP2),
      GDI32_EXPORT(SetStretchBltMode),
      GDI32_EXPORT(SetTextColor),
      GDI32_EXPORT(SetWindowExtEx),
      GDI32_EXPORT(StretchBlt),
  };
#undef GDI32_EXPORT
}

}  // namespace win32
