// The application's netapi32.dll: the workstation's transports, one for
// each of the host's interfaces (loopback left out), named after it, with
// its MAC address as twelve hex digits. Its buffers are released only by
// its NetApiBufferFree.
#pragma once

#include "win32/modules.h"
#include "win32/types.h"

#include <cstdint>

constexpr DWORD NERR_Success = 0;
constexpr DWORD ERROR_INVALID_LEVEL = 124;

namespace win32::netapi32 {

DWORD NetWkstaTransportEnum(const char16_t* serverName, uint32_t level, void** bufptr, uint32_t prefMaxLen,
                            uint32_t* entriesRead, uint32_t* totalEntries, uint32_t* resumeHandle);
// A block that NetWkstaTransportEnum did not hand out is refused.
DWORD NetApiBufferFree(void* buffer);

}  // namespace win32::netapi32

namespace win32 {
ModuleExports netapi32Exports();
}  // namespace win32
