// netapi32.dll for kernel DLLs: the workstation's transports are the
// application's, copied into driver memory with their strings; the
// application's buffer is released at once.
#pragma once

#include "w32/core/w32exports.h"

#include <cstdint>

namespace QXC::W32 {

class ApiNetapi32 : public ExportProvider {
 public:
  static constexpr FixedText kLibrary{"netapi32.dll"};
  const char* dllName() const override { return kLibrary.text; }
  void registerExports() override;

  // Frees a transport array of NetWkstaTransportEnum; anything else is
  // refused (ERROR_INVALID_PARAMETER) and left alone.
  static QXC_W32_MS uint32_t NetApiBufferFree(void* buffer);
  // Level 0 only: *bufptr receives an array of WKSTA_TRANSPORT_INFO_0
  // records in driver memory, or the empty buffer when there are none.
  static QXC_W32_MS uint32_t NetWkstaTransportEnum(const char16_t* serverName, uint32_t level, void** bufptr,
                                                   uint32_t prefMaxLen, uint32_t* entriesRead,
                                                   uint32_t* totalEntries, uint32_t* resumeHandle);
};

}  // namespace QXC::W32
