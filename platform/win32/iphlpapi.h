// The application's iphlpapi.dll: the adapter lists over the host's
// interfaces (getifaddrs), loopback left out, one IPv4 address each. Every
// link in a list it writes is an address inside the caller's buffer.
#pragma once

#include "win32/modules.h"
#include "win32/types.h"

#include <cstdint>

constexpr DWORD ERROR_BUFFER_OVERFLOW = 111;
constexpr DWORD ERROR_NO_DATA = 232;

namespace win32::iphlpapi {

DWORD GetAdaptersInfo(void* adapterInfo, uint32_t* sizePointer);
// The same adapters as IP_ADAPTER_ADDRESSES records with their names and
// descriptions after them; no address lists (AF_INET and AF_UNSPEC only).
DWORD GetAdaptersAddresses(uint32_t family, uint32_t flags, void* reserved, void* addresses, uint32_t* sizePointer);

}  // namespace win32::iphlpapi

namespace win32 {
ModuleExports iphlpapiExports();
}  // namespace win32
