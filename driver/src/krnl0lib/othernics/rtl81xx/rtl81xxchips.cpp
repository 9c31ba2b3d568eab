/*
 * Turns the identification bits of the transmit configuration into a chip version, and the version
 * into a chip row and a start sequence. Two constant tables are searched from the top, so the
 * first match decides. The number found by the first search is the key for the other two steps,
 * which makes the version column the link between the tables. Both searches hand back the caller's
 * previous value when nothing matches, and none of the functions keeps state.
 */
#include "krnl0lib/othernics/rtl81xx/rtl81xxchips.h"

namespace QXC {

// Matched in this order: the first row with (word & mask) == value wins.
const Rtl81xxVersionRow kRtl81xxVersions[] = {
    {0x7CF00000, 0x50200000, 51}, {0x7CF00000, 0x50100000, 50}, {0x7CF00000, 0x50000000, 49},
    {0x7CF00000, 0x54100000, 46}, {0x7CF00000, 0x54000000, 45}, {0x7CF00000, 0x5C800000, 44},
    {0x7CF00000, 0x50900000, 42}, {0x7CF00000, 0x4C100000, 41}, {0x7CF00000, 0x4C000000, 40},
    {0x7C800000, 0x48800000, 38}, {0x7CF00000, 0x48100000, 36}, {0x7CF00000, 0x48000000, 35},
    {0x7C800000, 0x2C800000, 34}, {0x7CF00000, 0x2C200000, 33}, {0x7CF00000, 0x2C100000, 32},
    {0x7C800000, 0x2C000000, 33}, {0x7CF00000, 0x28300000, 26}, {0x7CF00000, 0x28100000, 25},
    {0x7C800000, 0x28000000, 26}, {0x7CF00000, 0x28800000, 27}, {0x7CF00000, 0x28A00000, 28},
    {0x7CF00000, 0x28B00000, 31}, {0x7CF00000, 0x3CA00000, 24}, {0x7CF00000, 0x3C900000, 23},
    {0x7CF00000, 0x3C800000, 18}, {0x7C800000, 0x3C800000, 24}, {0x7CF00000, 0x3C000000, 19},
    {0x7CF00000, 0x3C200000, 20}, {0x7CF00000, 0x3C300000, 21}, {0x7CF00000, 0x3C400000, 22},
    {0x7C800000, 0x3C000000, 22}, {0x7CF00000, 0x38000000, 12}, {0x7CF00000, 0x38500000, 17},
    {0x7C800000, 0x38000000, 17}, {0x7C800000, 0x30000000, 11}, {0x7CF00000, 0x40B00000, 30},
    {0x7CF00000, 0x40A00000, 30}, {0x7CF00000, 0x40900000, 29}, {0x7C800000, 0x40800000, 30},
    {0x7CF00000, 0x34A00000, 9},  {0x7CF00000, 0x24A00000, 9},  {0x7CF00000, 0x34900000, 8},
    {0x7CF00000, 0x24900000, 8},  {0x7CF00000, 0x34800000, 7},  {0x7CF00000, 0x24800000, 7},
    {0x7CF00000, 0x34000000, 13}, {0x7CF00000, 0x34300000, 10}, {0x7CF00000, 0x34200000, 16},
    {0x7C800000, 0x34800000, 9},  {0x7C800000, 0x24800000, 9},  {0x7C800000, 0x34000000, 16},
    {0xFC800000, 0x38800000, 15}, {0xFC800000, 0x30800000, 14}, {0xFC800000, 0x98000000, 6},
    {0xFC800000, 0x18u << 24, 5},   {0xFC800000, 0x10000000, 4},  {0xFC800000, 0x04000000, 3},
    {0xFC800000, 0x00800000, 2},  {0xFC800000, 0x00000000, 1},
};
// The count has to be taken here, where the initializer is visible: the header declares the array
// without a size, so sizeof would not compile elsewhere.
const uint32_t kRtl81xxVersionCount = sizeof(kRtl81xxVersions) / sizeof(kRtl81xxVersions[0]);
// Stops the build when a row is added or lost without this number being changed. It does not
// notice a changed order, which matters as much: 0x2C100000 must meet its own row (32) before the
// wider 0x7C800000 row, which would give 33.
static_assert(sizeof(kRtl81xxVersions) / sizeof(kRtl81xxVersions[0]) == 59);

// Searched by version; the row number is the chip index, and row 0 doubles
// as "not identified".
const Rtl81xxChipRow kRtl81xxChips[] = {
    {"RTL8169", 1, 7168},
    {"RTL8169s", 2, 7168},
    {"RTL8110s", 3, 7168},
    {"RTL8169sb/8110sb", 4, 7168},
    {"RTL8169sc/8110sc", 5, 7168},
    {"RTL8169sc/8110sc", 6, 7168},
    {"RTL8102e", 7, 0},
    {"RTL8102e", 8, 0},
    {"RTL8102e", 9, 0},
    {"RTL8101e", 10, 0},
    {"RTL8168b/8111b", 11, 4096},
    {"RTL8168b/8111b", 12, 4096},
    {"RTL8101e", 13, 0},
    {"RTL8100e", 14, 0},
    {"RTL8100e", 15, 0},
    {"RTL8101e", 16, 0},
    {"RTL8168b/8111b", 17, 4096},
    {"RTL8168cp/8111cp", 18, 6144},
    {"RTL8168c/8111c", 19, 6144},
    {"RTL8168c/8111c", 20, 6144},
    {"RTL8168c/8111c", 21, 6144},
    {"RTL8168c/8111c", 22, 6144},
    {"RTL8168cp/8111cp", 23, 6144},
    {"RTL8168cp/8111cp", 24, 6144},
    {"RTL8168d/8111d", 25, 9216},
    {"RTL8168d/8111d", 26, 9216},
    {"RTL8168dp/8111dp", 27, 9216},
    {"RTL8168dp/8111dp", 28, 9216},
    {"RTL8105e", 29, 0},
    {"RTL8105e", 30, 0},
    {"RTL8168dp/8111dp", 31, 9216},
    {"RTL8168e/8111e", 32, 9216},
    {"RTL8168e/8111e", 33, 9216},
    {"RTL8168evl/8111evl", 34, 9216},
    {"RTL8168f/8111f", 35, 9216},
    {"RTL8168f/8111f", 36, 9216},
    {"RTL8402", 37, 0},
    {"RTL8411", 38, 9216},
    {"RTL8106e", 39, 0},
    {"RTL8168g/8111g", 40, 9216},
    {"RTL8168g/8111g", 41, 9216},
    {"RTL8168g/8111g", 42, 9216},
    {"RTL8106e", 43, 0},
    {"RTL8411", 44, 9216},
    {"RTL8168h/8111h", 45, 9216},
    {"RTL8168h/8111h", 46, 9216},
    {"RTL8168ep/8111ep", 49, 9216},
    {"RTL8168ep/8111ep", 50, 9216},
    {"RTL8168ep/8111ep", 51, 9216},
};
const uint32_t kRtl81xxChipCount = sizeof(kRtl81xxChips) / sizeof(kRtl81xxChips[0]);
// Versions 47 and 48 have no row, so index and version part there: version 46 is row 45, but
// version 49 is row 46.
static_assert(sizeof(kRtl81xxChips) / sizeof(kRtl81xxChips[0]) == 49);

// Bits outside the row's mask are ignored. For example 0x2C300000 misses the rows for 0x2C200000
// and 0x2C100000, then masked with 0x7C800000 becomes 0x2C000000 and gives 33.
uint32_t _rtl81xxVersionOf(uint32_t txConfig, uint32_t previous) {
  for (uint32_t i = 0; i < kRtl81xxVersionCount; ++i) {
    if ((txConfig & kRtl81xxVersions[i].mask) == kRtl81xxVersions[i].value) return kRtl81xxVersions[i].version;
  }
  return previous;
}

uint32_t _rtl81xxChipIndexOf(uint32_t version, uint32_t previous) {
  for (uint32_t i = 0; i < kRtl81xxChipCount; ++i) {
    if (kRtl81xxChips[i].version == version) return i;
  }
  // A previous value of 0 cannot be told from a match on version 1, which is also row 0.
  return previous;
}

// Decides by version number alone. Versions 11 and 12 lie between the two 8101 ranges and take
// k8168, so the ranges cannot be merged. A number that no test names, 0 included, also ends at
// k8168.
Rtl81xxStart _rtl81xxStartOf(uint32_t v) {
  if (_rtlIn(v, 1, 6) || v == 37 || v == 39 || v == 43 || v == 47 || v == 48) return Rtl81xxStart::k8169;
  if (_rtlIn(v, 7, 10) || _rtlIn(v, 13, 16)) return Rtl81xxStart::k8101;
  return Rtl81xxStart::k8168;
}

}  // namespace QXC
