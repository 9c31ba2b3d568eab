// GetNetworkParams' FIXED_INFO of 64-bit code as the application fills it:
// its DNS server list is a chain of IP_ADDR_STRING records whose links the
// application wrote as its own addresses and which become the caller's.
#pragma once

#include <cstdint>

namespace QXC::W32 {

constexpr int32_t kFixedInfoBytes = 600;
constexpr int32_t kFixedInfoDnsServerList = 272;  // an IP_ADDR_STRING, its Next first

// The DNS server chain of the FIXED_INFO of bytes bytes at info, which the
// application filled at remote: each link becomes the caller's address; a
// link outside the buffer, into the FIXED_INFO itself or into a record the
// chain already took, ends it (becomes null). Nothing else changes; a
// buffer too small for the record is left as it is.
void _adoptApplicationNetworkParams(uint8_t* info, int32_t bytes, uint64_t remote);

}  // namespace QXC::W32
