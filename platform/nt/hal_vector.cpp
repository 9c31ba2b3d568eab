#include "nt/hal_vector.h"

#include <atomic>

namespace {

std::atomic<bool> legacyPic{false};

// Where the HAL puts the lines of the internal bus: the legacy PIC at 0x30 +
// line, the APIC HAL from a pool of its own.
constexpr ULONG kApicFirstVector = 0x50;
constexpr ULONG kPicFirstVector = 0x30;
constexpr ULONG kLines = 24;

}  // namespace

namespace nt {

void setLegacyPicMode(bool legacy) { legacyPic.store(legacy); }
bool legacyPicMode() { return legacyPic.load(); }

}  // namespace nt

ULONG HalGetInterruptVector(INTERFACE_TYPE interfaceType, ULONG busNumber, ULONG busInterruptLevel, ULONG,
                            KIRQL* irql, KAFFINITY* affinity) {
  if ((interfaceType != Internal && interfaceType != Isa) || busNumber != 0 || busInterruptLevel >= kLines) return 0;
  ULONG vector = (nt::legacyPicMode() ? kPicFirstVector : kApicFirstVector) + busInterruptLevel;
  // Device interrupt levels lie above DISPATCH_LEVEL, one per vector class.
  if (irql != nullptr) *irql = KIRQL(vector >> 4);
  if (affinity != nullptr) *affinity = ~KAFFINITY(0);
  return vector;
}
