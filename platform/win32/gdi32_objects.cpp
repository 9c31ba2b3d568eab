// The application's gdi32: device contexts, pens, brushes, fonts, palettes,
// selection, DC attributes and text measurement.
#include "win32/device_io.h"
#include "win32/gdi32_functions.h"

#include <cstring>

namespace win32::gdi32 {

using namespace gdi;

namespace {

// Text is measured as if each character filled one fixed cell, 8 wide and 16 high with 13 of that
// above the baseline, whichever font is selected. _textExtent and _textMetrics both read these
// values, so a change here keeps their answers in step.
constexpr int32_t kCellWidth = 8, kCellHeight = 16, kCellAscent = 13;
// A pen style word has two parts: the line style in the low four bits and the pen type in bits 16
// to 19. 0x10007, for example, splits into kPsGeometric and kPsUserStyle.
constexpr uint32_t kPsNull = 5, kPsUserStyle = 7, kPsStyleMask = 0xF, kPsTypeMask = 0xF0000,
                   kPsGeometric = 0x10000;
constexpr uint32_t kBsSolid = 0, kBsNull = 1, kBsHatched = 2;
constexpr int32_t kMostDashes = 16;
// Both forms of LOGFONT have 28 bytes of fields and a face name of 32 characters, so 28 + 32 = 60
// bytes with char and 28 + 64 = 92 with WCHAR.
constexpr int32_t kLogFontASize = 60, kLogFontWSize = 92;

// Only records the error; the caller still has to return its own failure value, which differs
// between functions (0, FALSE or all ones).
void _invalid(DWORD error = ERROR_INVALID_HANDLE) { SetLastError(error); }

// The 1 x 1 monochrome bitmap a new memory DC starts with.
Handle _defaultBitmap() {
  // The static is filled on the first call, so all memory DCs start with the same bitmap handle.
  // Marking it stock makes remove() refuse it, and without that one DeleteObject would take it
  // from every DC still using it.
  static Handle bitmap = [] {
    auto o = std::make_unique<Object>();
    o->type = kObjBitmap;
    o->stock = true;
    o->surface.describe(1, 1, 1, false);
    o->ownBits.assign(size_t(o->surface.stride), 0);
    // The surface points into the buffer of ownBits. Moving the unique_ptr into the table leaves
    // the Object and this buffer where they are, but resizing ownBits later would leave bits
    // dangling.
    o->surface.bits = o->ownBits.data();
    return add(std::move(o));
  }();
  return bitmap;
}

// Expects a style and width the caller has already settled, and the lock held. The type chooses
// between an ordinary and an extended pen and becomes part of the handle in add().
Handle _newPen(uint32_t style, int32_t width, uint32_t colour, uint32_t type) {
  auto o = std::make_unique<Object>();
  o->type = type;
  o->penStyle = style;
  o->penWidth = width;
  o->penColour = colour & 0xFFFFFF;
  return add(std::move(o));
}

// The bytes are kept as they came, without decoding. Their length, 60 or 92, is all that later
// tells a char record from a WCHAR one.
Handle _newFont(const void* font, int32_t size) {
  auto o = std::make_unique<Object>();
  o->type = kObjFont;
  o->logfont.assign(size_t(size), 0);
  if (font != nullptr) std::memcpy(o->logfont.data(), font, size_t(size));
  return add(std::move(o));
}

// The characters themselves are not read, so the A and W calls share this code and count is in
// characters, not bytes. Five characters give 5 * 8 = 40 by 16.
template <typename Char>
BOOL _textExtent(Handle hdc, const Char* text, int32_t count, void* size) {
  std::lock_guard guard(lock());
  if (dcOf(hdc) == nullptr) return FALSE;
  // An empty string may come with a null text pointer and measures 0 by 16; a null pointer is
  // refused only when count says there is something to read.
  if (count < 0 || size == nullptr || (count > 0 && text == nullptr)) {
    _invalid(ERROR_INVALID_PARAMETER);
    return FALSE;
  }
  const int32_t extent[2] = {count * kCellWidth, kCellHeight};
  // SIZE is two 32-bit integers, width then height. Copying bytes avoids any assumption about the
  // alignment of the caller's pointer.
  std::memcpy(size, extent, sizeof extent);
  return TRUE;
}

// TEXTMETRICA/W: the 32-bit fields, then the characters (bytes or
// WCHARs), the style bytes, the pitch and the character set.
BOOL _textMetrics(Handle hdc, void* metrics, bool wide) {
  std::lock_guard guard(lock());
  if (dcOf(hdc) == nullptr) return FALSE;
  if (metrics == nullptr) {
    _invalid(ERROR_INVALID_PARAMETER);
    return FALSE;
  }
  // Starting from zeros leaves the italic, underline, strike-out and character set bytes at 0
  // without naming them. The buffer has the size of the wide record, the larger of the two.
  uint8_t record[60] = {};
  // Eleven 32-bit fields take 44 bytes, which is why the characters start at offset 44 in both
  // layouts. The height of 16 is the ascent of 13 plus a descent of 3; 400 is the normal weight
  // and the two 96s are the device aspect.
  const int32_t fields[11] = {kCellHeight, kCellAscent, kCellHeight - kCellAscent, 0, 0, kCellWidth, kCellWidth,
                              400,         0,           96,                        96};
  std::memcpy(record, fields, sizeof fields);
  constexpr uint8_t kFixedModern = 0x30;  // FF_MODERN; a clear low bit is a fixed pitch
  if (wide) {
    // Four 16-bit characters fill offsets 44 to 51 and three style bytes 52 to 54, so the pitch
    // byte lands at 55.
    const uint16_t chars[4] = {0x20, 0xFF, 0x1F, 0x20};
    std::memcpy(record + 44, chars, sizeof chars);
    record[55] = kFixedModern;
  } else {
    // With one-byte characters the same members move up: characters at 44 to 47, styles at 48 to
    // 50 and the pitch at 51.
    const uint8_t chars[4] = {0x20, 0xFF, 0x1F, 0x20};
    std::memcpy(record + 44, chars, sizeof chars);
    record[51] = kFixedModern;
  }
  // The members end after 57 bytes in the wide form and 53 in the narrow one; alignment to four
  // rounds these up to 60 and 56. Copying 60 bytes for the narrow form would overrun the caller's
  // structure.
  std::memcpy(metrics, record, wide ? 60 : 56);
  return TRUE;
}

}  // namespace

// Accepts window and memory DCs alike and sets the last error itself, so callers can return at
// once on null. Call it with the lock held and use the pointer only while holding it, since
// another thread could otherwise remove the DC.
Object* dcOf(Handle hdc) {
  Object* dc = find(hdc, kObjDc, kObjMemDc);
  if (dc == nullptr) _invalid();
  return dc;
}

// A DC stores the handle of its bitmap, not a pointer, so the surface is looked up on each call.
// The result is null for a null DC or when the bitmap has been removed since it was selected.
Surface* surfaceOf(Object* dc) {
  Object* bitmap = dc != nullptr ? selectedBitmap(dc->dc) : nullptr;
  return bitmap != nullptr ? &bitmap->surface : nullptr;
}

// The hdc is only checked, and 0 is allowed; none of its state is copied. The new DC takes its
// colours and modes from the defaults in DcState.
Handle CreateCompatibleDC(Handle hdc) {
  std::lock_guard guard(lock());
  logCall("CreateCompatibleDC", {hdc});
  if (hdc != 0 && dcOf(hdc) == nullptr) return 0;
  auto dc = std::make_unique<Object>();
  dc->type = kObjMemDc;
  // A memory DC always starts with something selected, so the first SelectObject has a previous
  // handle to return. The stock indices give a black pen (7), a white brush (0), a font (13) and
  // the default palette (15).
  dc->dc.bitmap = _defaultBitmap();
  dc->dc.pen = stock(7);
  dc->dc.brush = stock(0);
  dc->dc.font = stock(13);
  dc->dc.palette = stock(15);
  return add(std::move(dc));
}

BOOL DeleteDC(Handle hdc) {
  std::lock_guard guard(lock());
  logCall("DeleteDC", {hdc});
  Object* dc = dcOf(hdc);
  // A DC that draws on a window is refused here; releaseWindowDC is what removes those. Deleting a
  // memory DC leaves the objects selected into it in the table.
  if (dc == nullptr || dc->dc.window != 0) return FALSE;
  return remove(hdc) ? TRUE : FALSE;
}

int32_t GetDeviceCaps(Handle hdc, int32_t index) {
  std::lock_guard guard(lock());
  logCall("GetDeviceCaps", {hdc, uint64_t(index)});
  if (dcOf(hdc) == nullptr) return 0;
  // The screen's, as memory DCs report them.
  switch (index) {
    case 2:  // TECHNOLOGY: DT_RASDISPLAY
      return 1;
    case 8:  // HORZRES
      return 1024;
    case 10:  // VERTRES
      return 768;
    case 12:  // BITSPIXEL
      return 32;
    case 14:  // PLANES
      return 1;
    case 24:  // NUMCOLORS
      return -1;
    case 38:  // RASTERCAPS: BITBLT, DI_BITMAP, DIBTODEV, STRETCHBLT, STRETCHDIB
      // The bits add up to 0x2A81. The palette-device bit, 0x100, is not among them, which agrees
      // with RealizePalette mapping nothing.
      return 0x1 | 0x80 | 0x200 | 0x800 | 0x2000;
    case 88:  // LOGPIXELSX
    case 90:  // LOGPIXELSY
      return 96;
    default:
      // An unlisted index answers 0 without touching the last error, so the result alone does not
      // tell it from a bad DC.
      return 0;
  }
}

Handle CreatePen(int32_t style, int32_t width, uint32_t colour) {
  std::lock_guard guard(lock());
  logCall("CreatePen", {uint64_t(style), uint64_t(width), colour});
  // Widths of 0 and below become 1, and the style is cut to its low four bits rather than refused,
  // so type bits passed by mistake have no effect.
  return _newPen(uint32_t(style) & kPsStyleMask, width < 1 ? 1 : width, colour, kObjPen);
}

Handle CreatePenIndirect(const void* pen) {
  std::lock_guard guard(lock());
  logCall("CreatePenIndirect", {uint64_t(uintptr_t(pen))});
  if (pen == nullptr) {
    _invalid(ERROR_INVALID_PARAMETER);
    return 0;
  }
  uint32_t record[4];  // style, width (a POINT), colour
  std::memcpy(record, pen, sizeof record);
  // The width is the x of the POINT in record[1]; its y in record[2] is ignored, which is why the
  // colour is the fourth value. Style and width are then treated as in CreatePen.
  return _newPen(record[0] & kPsStyleMask, int32_t(record[1]) < 1 ? 1 : int32_t(record[1]), record[3], kObjPen);
}

Handle ExtCreatePen(uint32_t style, uint32_t width, const void* brush, uint32_t count, const uint32_t* styles) {
  std::lock_guard guard(lock());
  logCall("ExtCreatePen", {style, width, uint64_t(uintptr_t(brush)), count, uint64_t(uintptr_t(styles))});
  if (brush == nullptr) {
    _invalid(ERROR_INVALID_PARAMETER);
    return 0;
  }
  // Only the first eight bytes of the LOGBRUSH are read: the brush style, then its colour.
  uint32_t logbrush[2];
  std::memcpy(logbrush, brush, sizeof logbrush);
  const uint32_t type = style & kPsTypeMask;
  // The user style decides how count and styles are judged below: it requires both, while any
  // other style requires count 0 and a null pointer.
  const bool user = (style & kPsStyleMask) == kPsUserStyle;
  // A cosmetic pen is one pixel wide; only a user style has dashes, 1 to 16.
  const bool bad = (type != 0 && type != kPsGeometric) || (type == 0 && width != 1) ||
                   (user ? count == 0 || count > uint32_t(kMostDashes) || styles == nullptr
                         : count != 0 || styles != nullptr) ||
                   (logbrush[0] != kBsSolid && logbrush[0] != kBsNull && logbrush[0] != kBsHatched);
  // Style 0 with width 3 fails because a cosmetic pen must have width 1. Style 0x10007 with width
  // 3, two dashes and a solid brush passes. The check comes before _newPen, so a refused call
  // leaves no object behind.
  if (bad) {
    _invalid(ERROR_INVALID_PARAMETER);
    return 0;
  }
  const Handle pen = _newPen(style & kPsStyleMask, int32_t(width), logbrush[1], kObjExtPen);
  Object* o = find(pen);
  // A null brush leaves nothing to draw with, so it replaces the requested line style, a user
  // style included.
  if (logbrush[0] == kBsNull) o->penStyle = kPsNull;
  // The dash lengths are copied, so the caller's array may go away after the call.
  if (user) o->penDashes.assign(styles, styles + count);
  return pen;
}

Handle CreateSolidBrush(uint32_t colour) {
  std::lock_guard guard(lock());
  logCall("CreateSolidBrush", {colour});
  auto o = std::make_unique<Object>();
  o->type = kObjBrush;
  o->brushStyle = kBsSolid;
  o->brushColour = colour & 0xFFFFFF;
  return add(std::move(o));
}

Handle CreateFontIndirectA(const void* font) {
  std::lock_guard guard(lock());
  logCall("CreateFontIndirectA", {uint64_t(uintptr_t(font))});
  if (font == nullptr) {
    _invalid(ERROR_INVALID_PARAMETER);
    return 0;
  }
  // Exactly 60 bytes are read from the caller, so a shorter buffer is not acceptable even if the
  // face name is short.
  return _newFont(font, kLogFontASize);
}

Handle CreateFontIndirectW(const void* font) {
  std::lock_guard guard(lock());
  logCall("CreateFontIndirectW", {uint64_t(uintptr_t(font))});
  if (font == nullptr) {
    _invalid(ERROR_INVALID_PARAMETER);
    return 0;
  }
  return _newFont(font, kLogFontWSize);
}

BOOL DeleteObject(Handle object) {
  std::lock_guard guard(lock());
  logCall("DeleteObject", {object});
  Object* o = find(object);
  // Device contexts are turned away so that they leave only through DeleteDC or releaseWindowDC,
  // which tell window DCs from memory DCs.
  if (o == nullptr || o->type == kObjDc || o->type == kObjMemDc) {
    _invalid();
    return FALSE;
  }
  // A stock object stays and the call succeeds, as on Windows.
  if (o->stock) return TRUE;
  // The pages of a DIB section stay: the driver may still map them.
  return remove(object) ? TRUE : FALSE;
}

Handle GetCurrentObject(Handle hdc, uint32_t type) {
  std::lock_guard guard(lock());
  logCall("GetCurrentObject", {hdc, type});
  Object* dc = dcOf(hdc);
  if (dc == nullptr) return 0;
  switch (type) {
    // An extended pen sits in the same slot, so it is also asked for as kObjPen; asking for
    // kObjExtPen falls through to 0.
    case kObjPen:
      return dc->dc.pen;
    case kObjBrush:
      return dc->dc.brush;
    case kObjPalette:
      return dc->dc.palette;
    case kObjFont:
      return dc->dc.font;
    case kObjBitmap:
      return dc->dc.bitmap;
    default:
      return 0;
  }
}

uint32_t GetObjectType(Handle object) {
  std::lock_guard guard(lock());
  logCall("GetObjectType", {object});
  Object* o = find(object);
  if (o == nullptr) {
    _invalid();
    return 0;
  }
  return o->type;
}

Handle GetStockObject(int32_t index) {
  std::lock_guard guard(lock());
  logCall("GetStockObject", {uint64_t(index)});
  // The stock objects are built on the first request. An index outside 0 to 19, or the unused
  // index 9, gives 0 with the last error unchanged.
  return stock(index);
}

// The type of the object picks the slot it goes into, and the handle that was there is returned so
// the caller can select it again later. Ownership does not change: the DC only remembers a handle.
Handle SelectObject(Handle hdc, Handle object) {
  std::lock_guard guard(lock());
  logCall("SelectObject", {hdc, object});
  Object* dc = dcOf(hdc);
  Object* o = find(object);
  if (dc == nullptr || o == nullptr) {
    _invalid();
    return 0;
  }
  Handle previous = 0;
  switch (o->type) {
    case kObjPen:
    case kObjExtPen:
      previous = dc->dc.pen, dc->dc.pen = object;
      break;
    case kObjBrush:
      previous = dc->dc.brush, dc->dc.brush = object;
      break;
    case kObjFont:
      previous = dc->dc.font, dc->dc.font = object;
      break;
    // A window DC's bitmap is the window's own surface, and replacing it would send later drawing
    // somewhere the window does not show.
    case kObjBitmap:
      // Bitmaps go into memory DCs only.
      if (dc->type != kObjMemDc) {
        _invalid(ERROR_INVALID_PARAMETER);
        return 0;
      }
      previous = dc->dc.bitmap, dc->dc.bitmap = object;
      break;
    // Palettes end up here as well, since they are selected through SelectPalette.
    default:
      // Regions would clip, which this gdi32 does not do.
      _invalid(ERROR_INVALID_PARAMETER);
      return 0;
  }
  return previous;
}

uint32_t SetBkColor(Handle hdc, uint32_t colour) {
  std::lock_guard guard(lock());
  logCall("SetBkColor", {hdc, colour});
  Object* dc = dcOf(hdc);
  if (dc == nullptr) return 0xFFFFFFFF;  // CLR_INVALID
  const uint32_t previous = dc->dc.background;
  // Dropping the top byte means a colour set here can never read back as 0xFFFFFFFF, so that value
  // remains a clear sign of failure.
  dc->dc.background = colour & 0xFFFFFF;
  return previous;
}

int32_t SetBkMode(Handle hdc, int32_t mode) {
  std::lock_guard guard(lock());
  logCall("SetBkMode", {hdc, uint64_t(mode)});
  Object* dc = dcOf(hdc);
  if (dc == nullptr) return 0;
  // Both valid modes are nonzero, which leaves 0 free to report failure.
  if (mode != 1 && mode != 2) {  // TRANSPARENT, OPAQUE
    _invalid(ERROR_INVALID_PARAMETER);
    return 0;
  }
  const int32_t previous = dc->dc.backgroundMode;
  dc->dc.backgroundMode = mode;
  return previous;
}

uint32_t SetTextColor(Handle hdc, uint32_t colour) {
  std::lock_guard guard(lock());
  logCall("SetTextColor", {hdc, colour});
  Object* dc = dcOf(hdc);
  if (dc == nullptr) return 0xFFFFFFFF;
  const uint32_t previous = dc->dc.text;
  // Masked to 24 bits for the same reason as in SetBkColor.
  dc->dc.text = colour & 0xFFFFFF;
  return previous;
}

int32_t SetROP2(Handle hdc, int32_t mode) {
  std::lock_guard guard(lock());
  logCall("SetROP2", {hdc, uint64_t(mode)});
  Object* dc = dcOf(hdc);
  if (dc == nullptr) return 0;
  // applyRop2 uses the code less one as a four-bit table. 13 gives 12, binary 1100, whose two set
  // bits are the cases with the pen bit set, so the result is the pen. A 17 would wrap to the
  // table of 1, hence the upper limit.
  if (mode < 1 || mode > 16) {
    _invalid(ERROR_INVALID_PARAMETER);
    return 0;
  }
  const int32_t previous = dc->dc.rop2;
  dc->dc.rop2 = mode;
  return previous;
}

int32_t SetStretchBltMode(Handle hdc, int32_t mode) {
  std::lock_guard guard(lock());
  logCall("SetStretchBltMode", {hdc, uint64_t(mode)});
  Object* dc = dcOf(hdc);
  if (dc == nullptr) return 0;
  if (mode < 1 || mode > 4) {
    _invalid(ERROR_INVALID_PARAMETER);
    return 0;
  }
  const int32_t previous = dc->dc.stretchMode;
  dc->dc.stretchMode = mode;
  return previous;
}

// MM_TEXT is the only mapping mode here: extents are kept at 1:1 and
// reported as they are, and device and logical points are the same.
BOOL SetWindowExtEx(Handle hdc, int32_t x, int32_t y, void* previous) {
  std::lock_guard guard(lock());
  logCall("SetWindowExtEx", {hdc, uint64_t(x), uint64_t(y), uint64_t(uintptr_t(previous))});
  Object* dc = dcOf(hdc);
  if (dc == nullptr) return FALSE;
  // The previous extent is optional. x and y are logged but not stored, so a call leaves the
  // extent that the next one reports unchanged.
  if (previous != nullptr) {
    const int32_t extent[2] = {dc->dc.windowExtentX, dc->dc.windowExtentY};
    std::memcpy(previous, extent, sizeof extent);
  }
  return TRUE;
}

BOOL DPtoLP(Handle hdc, void* points, int32_t count) {
  std::lock_guard guard(lock());
  logCall("DPtoLP", {hdc, uint64_t(uintptr_t(points)), uint64_t(count)});
  if (dcOf(hdc) == nullptr) return FALSE;
  if (count < 0 || (count > 0 && points == nullptr)) {
    _invalid(ERROR_INVALID_PARAMETER);
    return FALSE;
  }
  // Converting is the identity here, so success leaves the points exactly as they were.
  return TRUE;
}

BOOL GdiFlush() {
  // Taking the lock makes the call wait for work another thread is doing under it.
  std::lock_guard guard(lock());
  logCall("GdiFlush", {});
  return TRUE;
}

BOOL GetTextExtentPoint32A(Handle hdc, const char* text, int32_t count, void* size) {
  // logCall takes the lock by itself and lets go before _textExtent takes it again, so another
  // thread's call may be logged in between.
  logCall("GetTextExtentPoint32A", {hdc, uint64_t(uintptr_t(text)), uint64_t(count), uint64_t(uintptr_t(size))});
  return _textExtent(hdc, text, count, size);
}

BOOL GetTextExtentPoint32W(Handle hdc, const WCHAR* text, int32_t count, void* size) {
  logCall("GetTextExtentPoint32W", {hdc, uint64_t(uintptr_t(text)), uint64_t(count), uint64_t(uintptr_t(size))});
  return _textExtent(hdc, text, count, size);
}

BOOL GetTextMetricsA(Handle hdc, void* metrics) {
  logCall("GetTextMetricsA", {hdc, uint64_t(uintptr_t(metrics))});
  return _textMetrics(hdc, metrics, false);
}

BOOL GetTextMetricsW(Handle hdc, void* metrics) {
  logCall("GetTextMetricsW", {hdc, uint64_t(uintptr_t(metrics))});
  return _textMetrics(hdc, metrics, true);
}

// ---- palettes -------------------------------------------------------------------------

Handle CreatePalette(const void* palette) {
  std::lock_guard guard(lock());
  logCall("CreatePalette", {uint64_t(uintptr_t(palette))});
  if (palette == nullptr) {
    _invalid(ERROR_INVALID_PARAMETER);
    return 0;
  }
  uint16_t header[2];  // palVersion, palNumEntries
  std::memcpy(header, palette, sizeof header);
  // Only version 0x300 with at least one entry is accepted, so a palette made here is never empty.
  if (header[0] != 0x300 || header[1] == 0) {
    _invalid(ERROR_INVALID_PARAMETER);
    return 0;
  }
  auto o = std::make_unique<Object>();
  o->type = kObjPalette;
  o->paletteEntries.resize(header[1]);
  // The entries follow the four header bytes, four bytes each: a count of 256 reads 1024 bytes
  // from offset 4. The caller's buffer must hold as many entries as its header claims.
  std::memcpy(o->paletteEntries.data(), static_cast<const uint8_t*>(palette) + 4, 4 * size_t(header[1]));
  return add(std::move(o));
}

uint32_t GetPaletteEntries(Handle palette, uint32_t start, uint32_t count, void* entries) {
  std::lock_guard guard(lock());
  logCall("GetPaletteEntries", {palette, start, count, uint64_t(uintptr_t(entries))});
  Object* p = find(palette, kObjPalette);
  if (p == nullptr) {
    _invalid();
    return 0;
  }
  const auto size = uint32_t(p->paletteEntries.size());
  // With no buffer the call is a size query, and start and count play no part.
  if (entries == nullptr) return size;
  if (start >= size) return 0;
  // Comparing with size - start avoids the overflow that start + count could have, and the check
  // above keeps the subtraction from wrapping. With 256 entries, start 250 and count 10, n is 6.
  const uint32_t n = count < size - start ? count : size - start;
  std::memcpy(entries, p->paletteEntries.data() + start, 4 * size_t(n));
  return n;
}

uint32_t SetPaletteEntries(Handle palette, uint32_t start, uint32_t count, const void* entries) {
  std::lock_guard guard(lock());
  logCall("SetPaletteEntries", {palette, start, count, uint64_t(uintptr_t(entries))});
  Object* p = find(palette, kObjPalette);
  // The stock palette is selected into every new DC, so writing to it would change them all; it is
  // refused like a bad handle.
  if (p == nullptr || p->stock) {
    _invalid();
    return 0;
  }
  const auto size = uint32_t(p->paletteEntries.size());
  if (entries == nullptr || start >= size) return 0;
  const uint32_t n = count < size - start ? count : size - start;
  // DCs hold the palette by handle, so those that have it selected see the new entries at once.
  std::memcpy(p->paletteEntries.data() + start, entries, 4 * size_t(n));
  return n;
}

Handle SelectPalette(Handle hdc, Handle palette, BOOL forceBackground) {
  std::lock_guard guard(lock());
  logCall("SelectPalette", {hdc, palette, uint64_t(forceBackground)});
  Object* dc = dcOf(hdc);
  if (dc == nullptr) return 0;
  // The type check keeps other objects out of the palette slot. forceBackground is logged and
  // otherwise has no effect.
  if (find(palette, kObjPalette) == nullptr) {
    _invalid();
    return 0;
  }
  const Handle previous = dc->dc.palette;
  dc->dc.palette = palette;
  return previous;
}

// Memory surfaces have no hardware palette: nothing is mapped.
uint32_t RealizePalette(Handle hdc) {
  std::lock_guard guard(lock());
  logCall("RealizePalette", {hdc});
  // 0 is a success, the number of entries mapped; only a bad DC gives all ones.
  return dcOf(hdc) != nullptr ? 0 : 0xFFFFFFFF;  // GDI_ERROR
}

}  // namespace win32::gdi32
