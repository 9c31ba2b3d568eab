// The ntdll.dll exports.
#include "w32/netmisc/apintdll.h"

#include "hw/cpus.h"
#include "w32/core/w32forward.h"

#include <cstring>

namespace QXC::W32 {

namespace {
constexpr uint16_t kAllProcessorGroups = 0xFFFF;
constexpr uint32_t kVersionInfoExBytes = 284;  // OSVERSIONINFOEXW
constexpr int32_t kVersionInfoBytes = 276;     // OSVERSIONINFOW
}  // namespace

int64_t ApiNtdll::_alldiv(int64_t dividend, int64_t divisor) { return dividend / divisor; }

// The low 64 bits, the same for signed and unsigned operands.
int64_t ApiNtdll::_allmul(int64_t multiplicand, int64_t multiplier) {
  return int64_t(uint64_t(multiplicand) * uint64_t(multiplier));
}

int64_t ApiNtdll::_allrem(int64_t dividend, int64_t divisor) { return dividend % divisor; }

uint64_t ApiNtdll::_aulldiv(uint64_t dividend, uint64_t divisor) { return dividend / divisor; }

uint64_t ApiNtdll::_aullrem(uint64_t dividend, uint64_t divisor) { return dividend % divisor; }

uint32_t ApiNtdll::GetActiveProcessorCount(uint32_t group) {
  const uint16_t number = uint16_t(group);
  if (number != 0 && number != kAllProcessorGroups) return 0;
  const Cpus* cpus = Cpus::_current;
  return cpus != nullptr ? uint32_t(cpus->dedicatedCount) : 0;
}

// The size word travels inside the copy: the application fills what the
// caller's structure has room for.
int32_t ApiNtdll::RtlGetVersion(void* info) {
  uint32_t size = 0;
  if (info != nullptr) std::memcpy(&size, info, sizeof size);
  if (size == kVersionInfoExBytes) {
    return int32_t(_RpcForward<VersionInfo>::call("ntdll.dll", "RtlGetVersion", info, int32_t(kVersionInfoExBytes)));
  }
  return int32_t(_RpcForward<VersionInfo>::call("ntdll.dll", "RtlGetVersion", info, kVersionInfoBytes));
}

}  // namespace QXC::W32
