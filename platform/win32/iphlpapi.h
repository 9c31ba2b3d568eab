// The application's iphlpapi.dll: the adapter lists, interface rows and
// interface table over the host's interfaces (getifaddrs), loopback left
// out, one IPv4 address each; the network parameters from the host's name
// and resolver configuration. Every link in a list it writes is an address
// inside the caller's buffer.
#pragma once

#include "win32/modules.h"
#include "win32/types.h"

#include <cstdint>
#include <istream>
#include <vector>

constexpr DWORD ERROR_BUFFER_OVERFLOW = 111;
constexpr DWORD ERROR_NO_DATA = 232;

namespace win32::iphlpapi {

DWORD GetAdaptersInfo(void* adapterInfo, uint32_t* sizePointer);
// The same adapters as IP_ADAPTER_ADDRESSES records with their names and
// descriptions after them; no address lists (AF_INET and AF_UNSPEC only).
DWORD GetAdaptersAddresses(uint32_t family, uint32_t flags, void* reserved, void* addresses, uint32_t* sizePointer);

constexpr size_t kIfRow2Bytes = 1352;  // MIB_IF_ROW2
constexpr size_t kIfTable2Head = 8;    // MIB_IF_TABLE2: NumEntries, then the rows aligned
// FIXED_INFO of 64-bit code and the IP_ADDR_STRING records of its DNS list.
constexpr size_t kFixedInfoBytes = 600;
constexpr size_t kFixedInfoHostName = 0;
constexpr size_t kFixedInfoDomainName = 132;
constexpr size_t kFixedInfoNameBytes = 132;
constexpr size_t kFixedInfoDnsServerList = 272;
constexpr size_t kFixedInfoNodeType = 320;
constexpr size_t kIpAddrStringBytes = 48;
constexpr size_t kMaxNameServers = 3;

// row names its interface by InterfaceLuid, or by InterfaceIndex when the
// LUID is 0; ERROR_FILE_NOT_FOUND when no adapter has it.
DWORD GetIfEntry2(void* row);
// *table receives a MIB_IF_TABLE2 that only FreeMibTable releases.
DWORD GetIfTable2Ex(uint32_t level, void** table);
// A block that GetIfTable2Ex did not hand out is left alone.
void FreeMibTable(void* memory);
DWORD GetNetworkParams(void* fixedInfo, uint32_t* outBufLen);

// The IPv4 name servers of a resolver configuration, at most three.
std::vector<uint32_t> nameServers(std::istream& configuration);

}  // namespace win32::iphlpapi

namespace win32 {
ModuleExports iphlpapiExports();
}  // namespace win32
