// The adapter list of GetAdaptersInfo: the real-time adapters' entries this
// side writes, and the application's part of the list, whose links the
// application wrote as its own addresses and which become the caller's.
#pragma once

#include <cstdint>

namespace QXC::W32 {

// IP_ADAPTER_INFO of 64-bit code, as far as the list's links and the
// written fields go. A real-time entry takes 696 bytes; the application's
// entries are whole 704-byte records.
constexpr int32_t kAdapterInfoEntryBytes = 696;
constexpr int32_t kAdapterInfoRecordBytes = 704;
constexpr int32_t kAdapterInfoNext = 0;
constexpr int32_t kAdapterInfoName = 12;
constexpr int32_t kAdapterInfoNameBytes = 260;
constexpr int32_t kAdapterInfoAddressLength = 404;
constexpr int32_t kAdapterInfoAddress = 408;
constexpr int32_t kAdapterInfoIndex = 416;
constexpr int32_t kAdapterInfoType = 420;
constexpr int32_t kAdapterInfoIpAddressList = 440;  // IP_ADDR_STRING: Next, IpAddress, IpMask, Context
constexpr int32_t kAdapterInfoGatewayList = 488;
constexpr int32_t kIpAddrStringBytes = 48;
constexpr int32_t kIpAddrStringAddress = 8;
constexpr int32_t kIpAddrStringMask = 24;
constexpr uint32_t kMibIfTypeEthernet = 6;
constexpr uint32_t kMacAddressBytes = 6;

// What the list tells of one real-time adapter.
struct RealTimeAdapter {
  char name[kAdapterInfoNameBytes];  // terminated, cut to fit
  uint8_t mac[kMacAddressBytes];
  uint8_t address[4];
  uint8_t mask[4];
  uint8_t gateway[4];
};

// Writes the n entries at buffer (n * 696 bytes), each linked to the next,
// the last to next.
void _writeRealTimeAdapterInfo(uint8_t* buffer, const RealTimeAdapter* adapters, int32_t n, uint8_t* next);

// The application's entries of bytes bytes at part, which the application
// filled at remote: numbers them from firstIndex and turns each link into
// the caller's address. A link that leads outside the part, or into bytes
// that a record or address string of the walk already took, ends its list
// there (becomes null). The first entry's address, or null when the part
// holds none.
uint8_t* _adoptApplicationAdapterInfo(uint8_t* part, int32_t bytes, uint64_t remote, uint32_t firstIndex);

class _Claims;

// The links of an IP_ADDR_STRING chain whose head lies at head inside the
// application's part (filled at remote): each becomes the caller's address,
// and a link outside the part or into bytes already taken ends the chain.
void _adoptAddressStringChain(uint8_t* head, uint8_t* part, uint64_t remote, _Claims& claims);

}  // namespace QXC::W32
