// Regions as Windows keeps them: a set of rectangles in y bands, each band
// a row of disjoint spans, neighbouring bands with equal spans merged; the
// combination of two regions is worked out cell by cell over their edges.
#pragma once

#include <cstdint>
#include <vector>

namespace win32::gdi {

struct Rect {
  int32_t left, top, right, bottom;  // right and bottom exclusive
  bool operator==(const Rect&) const = default;
};

constexpr int32_t kRgnAnd = 1, kRgnOr = 2, kRgnXor = 3, kRgnDiff = 4, kRgnCopy = 5;
constexpr int32_t kRegionError = 0, kNullRegion = 1, kSimpleRegion = 2, kComplexRegion = 3;

struct Region {
  std::vector<Rect> rects;

  static Region ofRect(int32_t x1, int32_t y1, int32_t x2, int32_t y2);
  bool contains(int32_t x, int32_t y) const;
  int32_t kind() const;
};

// first mode second in banded form, or false for an unknown mode.
bool combine(const Region& first, const Region& second, int32_t mode, Region* result);

}  // namespace win32::gdi
