// The application's gdi32: pixels, lines, rectangles, regions and blits on
// the surface a DC draws on. Lines are one pixel wide and leave out their
// last point; rectangles leave out their right and bottom edges; blits are
// clipped to both surfaces.
#include "win32/device_io.h"
#include "win32/gdi32.h"
#include "win32/gdi32_functions.h"
#include "win32/gdi_dibinfo.h"

#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <cstring>

namespace win32::gdi32 {

using namespace gdi;

namespace {

constexpr uint32_t kPsNull = 5;
constexpr uint32_t kBsNull = 1;
constexpr int32_t kColorOnColor = 3;
// Lines and shapes are walked only where they can meet a surface.
constexpr int64_t kLargestWalk = 4 * int64_t(kLargestSide);

void _fail(DWORD error) { SetLastError(error); }

// Polyline and PolyPolyline cast the caller's array straight to Point, so x and y must stay two
// adjacent 32-bit values in this order.
struct Point {
  int32_t x, y;
};

// Positions off the surface are dropped here, which lets _line walk through them. The colour is
// mixed with the pixel already there by the DC's ROP2 mode, so plotting a point twice can differ
// from plotting it once.
void _plot(Object* dc, Surface* s, int32_t x, int32_t y, Colour colour) {
  if (!s->contains(x, y)) return;
  s->set(x, y, applyRop2(dc->dc.rop2, colour, s->get(x, y)));
}

// The pen's colour, or false for a pen that draws nothing.
bool _penColour(Object* dc, Colour* colour) {
  Object* pen = find(dc->dc.pen, kObjPen, kObjExtPen);
  if (pen == nullptr || pen->penStyle == kPsNull) return false;
  *colour = pen->penColour;
  return true;
}

// Null is accepted, so callers can pass the result of find directly. On false *colour stays as it
// was; _blit relies on that to keep its pattern at 0.
bool _brushColour(Object* brush, Colour* colour) {
  if (brush == nullptr || brush->brushStyle == kBsNull) return false;
  *colour = brush->brushColour;
  return true;
}

int32_t _clamp(int32_t v, int32_t low, int32_t high) { return v < low ? low : v > high ? high : v; }

// Bresenham from a to b without b. A level or upright line is cut to the
// surface first (one step beyond it on either side, which is not drawn);
// any other line too long to walk is left out.
void _line(Object* dc, Surface* s, Point a, Point b, Colour colour) {
  if (a.y == b.y) {
    // The extra step is needed because b is left out: a line running left past the edge ends at
    // -1, so column 0 is still drawn, and one running right ends at width, so column width - 1 is
    // too.
    a.x = _clamp(a.x, -1, s->width), b.x = _clamp(b.x, -1, s->width);
  } else if (a.x == b.x) {
    a.y = _clamp(a.y, -1, s->height), b.y = _clamp(b.y, -1, s->height);
  }
  int64_t x = a.x, y = a.y;
  // Two int32_t ends can lie further apart than an int32_t holds, hence 64 bits. dy is kept
  // negative because the error term is built on that sign.
  const int64_t dx = std::llabs(int64_t(b.x) - a.x), dy = -std::llabs(int64_t(b.y) - a.y);
  if (dx > kLargestWalk || -dy > kLargestWalk) return;
  const int64_t sx = a.x < b.x ? 1 : -1, sy = a.y < b.y ? 1 : -1;
  int64_t error = dx + dy;
  // From (0,0) to (3,1), dx = 3, dy = -1 and error starts at 2: the walk plots (0,0), (1,0) and
  // (2,1), then reaches (3,1) and stops without plotting it.
  while (x != b.x || y != b.y) {
    _plot(dc, s, int32_t(x), int32_t(y), colour);
    const int64_t twice = 2 * error;
    // Both tests use the value taken before error changes, so one round can step in x and y
    // together. In the example above that happens after (1,0), where twice is 2.
    if (twice >= dy) error += dy, x += sx;
    if (twice <= dx) error += dx, y += sy;
  }
}

bool _polyline(Object* dc, const Point* points, int64_t count) {
  Surface* s = surfaceOf(dc);
  Colour colour;
  if (s == nullptr || !_penColour(dc, &colour)) return true;
  // A segment leaves out its end and the next one starts there, so a joint is not plotted twice,
  // which matters for mixing modes such as XOR.
  for (int64_t i = 0; i + 1 < count; ++i) _line(dc, s, points[i], points[i + 1], colour);
  return true;
}

// With a dc the pixels go through _plot and its ROP2 mode, as for Rectangle; with null the colour
// is stored unmixed, as for FillRgn. An empty or reversed rectangle fills nothing.
void _fillRect(Surface* s, const Rect& r, Colour colour, Object* dc) {
  const int32_t left = r.left < 0 ? 0 : r.left, top = r.top < 0 ? 0 : r.top;
  const int32_t right = r.right > s->width ? s->width : r.right;
  const int32_t bottom = r.bottom > s->height ? s->height : r.bottom;
  for (int32_t y = top; y < bottom; ++y) {
    for (int32_t x = left; x < right; ++x) {
      if (dc != nullptr) {
        _plot(dc, s, x, y, colour);
      } else {
        s->set(x, y, colour);
      }
    }
  }
}

}  // namespace

uint32_t SetPixel(Handle hdc, int32_t x, int32_t y, uint32_t colour) {
  std::lock_guard guard(lock());
  logCall("SetPixel", {hdc, uint64_t(x), uint64_t(y), colour});
  Object* dc = dcOf(hdc);
  Surface* s = surfaceOf(dc);
  if (s == nullptr || !s->contains(x, y)) return 0xFFFFFFFF;  // -1: outside
  // The colour is stored as it is, without the DC's ROP2 mode, and its top byte is cleared.
  s->set(x, y, colour & 0xFFFFFF);
  return s->get(x, y);
}

BOOL Rectangle(Handle hdc, int32_t left, int32_t top, int32_t right, int32_t bottom) {
  std::lock_guard guard(lock());
  logCall("Rectangle", {hdc, uint64_t(left), uint64_t(top), uint64_t(right), uint64_t(bottom)});
  Object* dc = dcOf(hdc);
  if (dc == nullptr) return FALSE;
  Surface* s = surfaceOf(dc);
  // A valid DC with nothing to draw on counts as success; FALSE is kept for a handle that is no
  // DC.
  if (s == nullptr) return TRUE;
  // Corners may come in any order: (10,10,2,2) becomes (2,2,10,10).
  Rect r{left < right ? left : right, top < bottom ? top : bottom, left < right ? right : left,
         top < bottom ? bottom : top};
  Colour pen, brush;
  const bool outlined = _penColour(dc, &pen);
  // Without a pen the filled area is one pixel smaller on the right and
  // bottom. Coordinates at the ends of the range stay there.
  const auto moved = [](int32_t v, int32_t by) {
    return int32_t(std::clamp<int64_t>(int64_t(v) + by, INT32_MIN, INT32_MAX));
  };
  // For (0,0,10,10) with a pen, the outline takes columns 0 and 9 and the fill covers 1 to 8;
  // without a pen the fill covers 0 to 8.
  Rect inner = outlined ? Rect{moved(r.left, 1), moved(r.top, 1), moved(r.right, -1), moved(r.bottom, -1)}
                        : Rect{r.left, r.top, moved(r.right, -1), moved(r.bottom, -1)};
  if (_brushColour(find(dc->dc.brush, kObjBrush), &brush)) _fillRect(s, inner, brush, dc);
  // An empty rectangle has no outline. The test also keeps right - 1 and bottom - 1 from
  // overflowing, since each is then greater than another int32_t.
  if (outlined && r.right > r.left && r.bottom > r.top) {
    const Point corners[5] = {{r.left, r.top}, {r.right - 1, r.top}, {r.right - 1, r.bottom - 1},
                              {r.left, r.bottom - 1}, {r.left, r.top}};
    // The sides run round in one direction, each starting at the corner the previous one left out.
    // A 10 x 10 rectangle gets four sides of 9 pixels, 36 in all, none plotted twice.
    for (int i = 0; i < 4; ++i) _line(dc, s, corners[i], corners[i + 1], pen);
  }
  return TRUE;
}

BOOL Polyline(Handle hdc, const void* points, int32_t count) {
  std::lock_guard guard(lock());
  logCall("Polyline", {hdc, uint64_t(uintptr_t(points)), uint64_t(count)});
  Object* dc = dcOf(hdc);
  if (dc == nullptr) return FALSE;
  if (count < 2 || points == nullptr) {
    _fail(ERROR_INVALID_PARAMETER);
    return FALSE;
  }
  return _polyline(dc, static_cast<const Point*>(points), count) ? TRUE : FALSE;
}

BOOL PolyPolyline(Handle hdc, const void* points, const uint32_t* counts, uint32_t polylines) {
  std::lock_guard guard(lock());
  logCall("PolyPolyline", {hdc, uint64_t(uintptr_t(points)), uint64_t(uintptr_t(counts)), polylines});
  Object* dc = dcOf(hdc);
  if (dc == nullptr) return FALSE;
  if (polylines == 0 || points == nullptr || counts == nullptr) {
    _fail(ERROR_INVALID_PARAMETER);
    return FALSE;
  }
  // Every polyline has two points at least (as Windows checks first).
  for (uint32_t i = 0; i < polylines; ++i) {
    // The counts are checked in full before the first line is drawn, so a bad one leaves the
    // surface untouched.
    if (counts[i] < 2) {
      _fail(ERROR_INVALID_PARAMETER);
      return FALSE;
    }
  }
  const auto* p = static_cast<const Point*>(points);
  for (uint32_t i = 0; i < polylines; ++i) {
    _polyline(dc, p, counts[i]);
    // The polylines lie back to back in one array: with counts 3 and 2, the first uses points 0 to
    // 2 and the second 3 and 4, with no line between them.
    p += counts[i];
  }
  return TRUE;
}

Handle CreateRectRgn(int32_t x1, int32_t y1, int32_t x2, int32_t y2) {
  std::lock_guard guard(lock());
  logCall("CreateRectRgn", {uint64_t(x1), uint64_t(y1), uint64_t(x2), uint64_t(y2)});
  auto o = std::make_unique<Object>();
  o->type = kObjRegion;
  o->region = Region::ofRect(x1, y1, x2, y2);
  return add(std::move(o));
}

int32_t CombineRgn(Handle destination, Handle first, Handle second, int32_t mode) {
  std::lock_guard guard(lock());
  logCall("CombineRgn", {destination, first, second, uint64_t(mode)});
  Object* d = find(destination, kObjRegion);
  Object* a = find(first, kObjRegion);
  // A copy has no second operand, so that handle is not looked up and may be anything.
  Object* b = mode == kRgnCopy ? a : find(second, kObjRegion);
  if (d == nullptr || a == nullptr || b == nullptr) {
    _fail(ERROR_INVALID_HANDLE);
    return kRegionError;
  }
  // Combining into a separate region lets the destination also be one of the operands, and leaves
  // it unchanged when the mode is refused.
  Region result;
  if (!combine(a->region, b->region, mode, &result)) {
    _fail(ERROR_INVALID_PARAMETER);
    return kRegionError;
  }
  d->region = result;
  return d->region.kind();
}

BOOL FillRgn(Handle hdc, Handle region, Handle brush) {
  std::lock_guard guard(lock());
  logCall("FillRgn", {hdc, region, brush});
  Object* dc = dcOf(hdc);
  Object* r = find(region, kObjRegion);
  Object* b = find(brush, kObjBrush);
  if (dc == nullptr || r == nullptr || b == nullptr) {
    _fail(ERROR_INVALID_HANDLE);
    return FALSE;
  }
  Surface* s = surfaceOf(dc);
  Colour colour;
  if (s == nullptr || !_brushColour(b, &colour)) return TRUE;
  for (const Rect& rect : r->region.rects) _fillRect(s, rect, colour, nullptr);
  return TRUE;
}

namespace {

BOOL _blit(Handle hdc, int32_t x, int32_t y, int32_t w, int32_t h, Handle source, int32_t xSrc, int32_t ySrc,
           int32_t wSrc, int32_t hSrc, uint32_t rop) {
  Object* dc = dcOf(hdc);
  if (dc == nullptr) return FALSE;
  // Operations whose code depends on the source need one.
  const uint32_t code = rop >> 16 & 0xFF;
  // The code is a truth table indexed by pattern (4), source (2) and target (1). This compares the
  // entries with the source bit set to those without: 0xCC (SRCCOPY) gives 0x33 against 0, so it
  // needs a source; 0xF0 (PATCOPY) gives 0x30 twice, so it doesn't.
  const bool usesSource = ((code >> 2) & 0x33) != (code & 0x33);
  Object* from = usesSource ? dcOf(source) : nullptr;
  if (usesSource && from == nullptr) return FALSE;
  Surface* target = surfaceOf(dc);
  Surface* sourceSurface = from != nullptr ? surfaceOf(from) : nullptr;
  if (target == nullptr || (usesSource && sourceSurface == nullptr)) return TRUE;
  Colour pattern = 0;
  _brushColour(find(dc->dc.brush, kObjBrush), &pattern);
  // Mirroring: a negative extent on one side only turns the image over; it
  // reaches back from its start, which it includes.
  int64_t dx0 = x, dy0 = y, dw = w, dh = h, sx0 = xSrc, sy0 = ySrc, sw = wSrc, sh = hSrc;
  bool mirrorX = false, mirrorY = false;
  // With x = 10 and w = -4 the start becomes 7 and the extent 4, covering columns 7 to 10.
  // Negative extents on both sides flip the flag twice, so the image isn't mirrored.
  if (dw < 0) dx0 += dw + 1, dw = -dw, mirrorX = !mirrorX;
  if (dh < 0) dy0 += dh + 1, dh = -dh, mirrorY = !mirrorY;
  if (sw < 0) sx0 += sw + 1, sw = -sw, mirrorX = !mirrorX;
  if (sh < 0) sy0 += sh + 1, sh = -sh, mirrorY = !mirrorY;
  // This must come before the loops, which divide by dw and dh.
  if (dw == 0 || dh == 0 || (usesSource && (sw == 0 || sh == 0))) return TRUE;
  // Only the part that lies on the target is walked.
  const int64_t iFrom = dx0 < 0 ? -dx0 : 0, jFrom = dy0 < 0 ? -dy0 : 0;
  // i and j keep counting from the rectangle's own start, so clipping does not shift the scaling.
  // With dx0 = -3 the walk begins at i = 3. A rectangle wholly outside gives an empty range.
  const int64_t iTo = dx0 + dw > target->width ? target->width - dx0 : dw;
  const int64_t jTo = dy0 + dh > target->height ? target->height - dy0 : dh;
  (void)dc->dc.stretchMode;  // every mode samples the nearest source pixel here (kColorOnColor)
  static_assert(kColorOnColor == 3);
  for (int64_t j = jFrom; j < jTo; ++j) {
    for (int64_t i = iFrom; i < iTo; ++i) {
      const int64_t tx = dx0 + i, ty = dy0 + j;
      Colour s = 0;
      if (usesSource) {
        // The centre of the target pixel is mapped to the source: 2 pixels stretched to 4 give 0,
        // 0, 1, 1, and 4 shrunk to 2 give 1 and 3. Equal extents give si = i, a plain copy.
        int64_t si = (2 * i + 1) * sw / (2 * dw), sj = (2 * j + 1) * sh / (2 * dh);
        if (mirrorX) si = sw - 1 - si;
        if (mirrorY) sj = sh - 1 - sj;
        const int64_t px = sx0 + si, py = sy0 + sj;
        // Where the source has no pixel, the target keeps its own.
        if (px < 0 || py < 0 || px >= sourceSurface->width || py >= sourceSurface->height) continue;
        s = sourceSurface->get(int32_t(px), int32_t(py));
      }
      const Colour d = target->get(int32_t(tx), int32_t(ty));
      target->set(int32_t(tx), int32_t(ty), applyRop3(rop, pattern, s, d));
    }
  }
  return TRUE;
}

}  // namespace

BOOL BitBlt(Handle hdc, int32_t x, int32_t y, int32_t cx, int32_t cy, Handle source, int32_t x1, int32_t y1,
            uint32_t rop) {
  std::lock_guard guard(lock());
  logCall("BitBlt", {hdc, uint64_t(x), uint64_t(y), uint64_t(cx), uint64_t(cy), source, uint64_t(x1), uint64_t(y1),
                     rop});
  // The same extents serve both sides, so BitBlt neither scales nor mirrors, even when cx or cy is
  // negative.
  return _blit(hdc, x, y, cx, cy, source, x1, y1, cx, cy, rop);
}

BOOL StretchBlt(Handle hdc, int32_t x, int32_t y, int32_t w, int32_t h, Handle source, int32_t xSrc, int32_t ySrc,
                int32_t wSrc, int32_t hSrc, uint32_t rop) {
  std::lock_guard guard(lock());
  logCall("StretchBlt", {hdc, uint64_t(x), uint64_t(y), uint64_t(w), uint64_t(h), source, uint64_t(xSrc),
                         uint64_t(ySrc), uint64_t(wSrc), uint64_t(hSrc), rop});
  return _blit(hdc, x, y, w, h, source, xSrc, ySrc, wSrc, hSrc, rop);
}

}  // namespace win32::gdi32
