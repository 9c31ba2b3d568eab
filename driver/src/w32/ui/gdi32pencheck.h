// The native checks of ExtCreatePen: brushes whose pattern is a DIB the
// application could not reach are refused, and a user-defined dash style
// has at most 16 entries.
#pragma once

#include <cstdint>

namespace QXC::W32 {

constexpr uint32_t kBsDibPattern = 5;
constexpr uint32_t kBsDibPatternPt = 6;
constexpr uint32_t kBsDibPattern8x8 = 8;
constexpr uint32_t kPsStyleMask = 7;
constexpr uint32_t kPsUserStyle = 7;
constexpr int32_t kMostUserStyleEntries = 16;

inline bool _isDibPatternBrush(uint32_t brushStyle) {
  return brushStyle == kBsDibPattern || brushStyle == kBsDibPatternPt || brushStyle == kBsDibPattern8x8;
}

// The dash entries that cross: cStyle limited to 0..16 for a user-defined
// style, none for any other.
inline uint32_t _boundedStyleCount(uint32_t penStyle, uint32_t styleCount) {
  if ((penStyle & kPsStyleMask) != kPsUserStyle) return 0;
  const auto count = int32_t(styleCount);
  if (count < 0) return 0;
  return uint32_t(count > kMostUserStyleEntries ? kMostUserStyleEntries : count);
}

}  // namespace QXC::W32
