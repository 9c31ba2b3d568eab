/*
 * Holds a region as a list of rectangles whose right and bottom edges lie outside. combine cuts
 * the plane at every edge of both inputs, so each cell is wholly in or out of either region and
 * testing its top left corner decides it. Cells are then joined across each band and equal bands
 * downwards. The result is assigned last, so it may be one of the inputs.
 */
#include "win32/gdi_regions.h"

#include <algorithm>

namespace win32::gdi {

Region Region::ofRect(int32_t x1, int32_t y1, int32_t x2, int32_t y2) {
  Region region;
  // Corners may come in any order; a rectangle without area gives an empty region.
  const Rect r{std::min(x1, x2), std::min(y1, y2), std::max(x1, x2), std::max(y1, y2)};
  if (r.left < r.right && r.top < r.bottom) region.rects.push_back(r);
  return region;
}

bool Region::contains(int32_t x, int32_t y) const {
  for (const Rect& r : rects) {
    if (x >= r.left && x < r.right && y >= r.top && y < r.bottom) return true;
  }
  return false;
}

int32_t Region::kind() const {
  if (rects.empty()) return kNullRegion;
  return rects.size() == 1 ? kSimpleRegion : kComplexRegion;
}

bool combine(const Region& first, const Region& second, int32_t mode, Region* result) {
  if (mode < kRgnAnd || mode > kRgnCopy) return false;
  if (mode == kRgnCopy) {
    *result = first;
    return true;
  }
  std::vector<int32_t> xs, ys;
  for (const Region* region : {&first, &second}) {
    for (const Rect& r : region->rects) {
      xs.push_back(r.left), xs.push_back(r.right);
      ys.push_back(r.top), ys.push_back(r.bottom);
    }
  }
  std::sort(xs.begin(), xs.end());
  xs.erase(std::unique(xs.begin(), xs.end()), xs.end());
  std::sort(ys.begin(), ys.end());
  // Without removing duplicates, shared edges would produce cells of no width or height.
  ys.erase(std::unique(ys.begin(), ys.end()), ys.end());
  auto inside = [&](int32_t x, int32_t y) {
    const bool a = first.contains(x, y), b = second.contains(x, y);
    switch (mode) {
      case kRgnAnd:
        return a && b;
      case kRgnOr:
        return a || b;
      case kRgnXor:
        return a != b;
      default:
        return a && !b;
    }
  };
  Region out;
  std::vector<Rect> previous;  // the spans of the band above
  size_t previousStart = 0;
  for (size_t j = 0; j + 1 < ys.size(); ++j) {
    std::vector<Rect> spans;
    for (size_t i = 0; i + 1 < xs.size(); ++i) {
      if (!inside(xs[i], ys[j])) continue;
      // Joins touching cells: 0 to 5 and 5 to 10 become 0 to 10.
      if (!spans.empty() && spans.back().right == xs[i]) {
        spans.back().right = xs[i + 1];
      } else {
        spans.push_back(Rect{xs[i], ys[j], xs[i + 1], ys[j + 1]});
      }
    }
    // A band whose spans equal those of the band right above extends it.
    bool same = !previous.empty() && previous.size() == spans.size() && previous.front().bottom == ys[j];
    for (size_t k = 0; same && k < spans.size(); ++k) {
      same = spans[k].left == previous[k].left && spans[k].right == previous[k].right;
    }
    if (same) {
      // Rows 0 to 5 and 5 to 9 with equal spans become one rectangle from 0 to 9.
      for (size_t k = 0; k < spans.size(); ++k) out.rects[previousStart + k].bottom = ys[j + 1];
      // The copies must move too, or the next band would not count as adjacent.
      for (Rect& r : previous) r.bottom = ys[j + 1];
      continue;
    }
    previousStart = out.rects.size();
    for (const Rect& r : spans) out.rects.push_back(r);
    previous = spans;
  }
  *result = out;
  return true;
}

}  // namespace win32::gdi
