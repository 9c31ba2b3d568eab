// The application's iphlpapi.dll: GetAdaptersInfo over the host's
// interfaces (getifaddrs), loopback left out, one IPv4 address each. Every
// link in the list it writes is an address inside the caller's buffer.
#pragma once

#include "win32/modules.h"
#include "win32/types.h"

#include <cstdint>

constexpr DWORD ERROR_BUFFER_OVERFLOW = 111;
constexpr DWORD ERROR_NO_DATA = 232;

namespace win32::iphlpapi {

DWORD GetAdaptersInfo(void* adapterInfo, uint32_t* sizePointer);

}  // namespace win32::iphlpapi

namespace win32 {
ModuleExports iphlpapiExports();
}  // namespace win32
