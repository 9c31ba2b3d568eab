// The chip versions of the RTL8169/8168/8101 family: the version from the
// identification bits of the transmit configuration, the chip's name and
// jumbo size, and the start sequence each version takes.
#pragma once

#include <cstdint>

namespace QXC {

struct Rtl81xxVersionRow {
  uint32_t mask;
  uint32_t value;
  uint32_t version;
};
struct Rtl81xxChipRow {
  const char* name;
  uint32_t version;
  uint32_t jumboSize;  // 0: no jumbo frames
};

extern const Rtl81xxVersionRow kRtl81xxVersions[];
extern const uint32_t kRtl81xxVersionCount;
extern const Rtl81xxChipRow kRtl81xxChips[];
extern const uint32_t kRtl81xxChipCount;

// The version of the first row that matches txConfig; previous when none does.
uint32_t _rtl81xxVersionOf(uint32_t txConfig, uint32_t previous);
// The chip row of version; previous when there is none (row 0 means none).
uint32_t _rtl81xxChipIndexOf(uint32_t version, uint32_t previous);

// The start sequences: A for the 8169 kind, B for the 8101 kind, C for the rest.
enum class Rtl81xxStart : uint8_t { k8169 = 'A', k8101 = 'B', k8168 = 'C' };
Rtl81xxStart _rtl81xxStartOf(uint32_t version);

inline bool _rtlIn(uint32_t v, uint32_t low, uint32_t high) { return v >= low && v <= high; }

}  // namespace QXC
