// ntdll.dll for kernel DLLs: the 64-bit arithmetic helpers and the processor
// counts run here; the Windows version is the application's.
#pragma once

#include "w32/core/w32exports.h"

#include <cstdint>

namespace QXC::W32 {

class ApiNtdll : public ExportProvider {
 public:
  static constexpr FixedText kLibrary{"ntdll.dll"};
  const char* dllName() const override { return kLibrary.text; }
  void registerExports() override;

  // The divisions trust their callers: no zero divisor, no INT64_MIN / -1.
  static QXC_W32_MS int64_t _alldiv(int64_t dividend, int64_t divisor);
  static QXC_W32_MS int64_t _allmul(int64_t multiplicand, int64_t multiplier);
  static QXC_W32_MS int64_t _allrem(int64_t dividend, int64_t divisor);
  static QXC_W32_MS uint64_t _aulldiv(uint64_t dividend, uint64_t divisor);
  static QXC_W32_MS uint64_t _aullrem(uint64_t dividend, uint64_t divisor);
  // The real-time processors: one group, group 0.
  static QXC_W32_MS uint32_t GetActiveProcessorCount(uint32_t group);
  static QXC_W32_MS int32_t RtlGetVersion(void* info);
};

}  // namespace QXC::W32
