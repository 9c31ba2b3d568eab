// The adapter list of GetAdaptersAddresses: the real-time adapters' entries
// with their description, and the application's part, whose links and
// names the application wrote as its own addresses.
#pragma once

#include "w32/netmisc/adapterinfo.h"

#include <cstdint>

namespace QXC::W32 {

// IP_ADAPTER_ADDRESSES of 64-bit code, 448 bytes.
constexpr int32_t kAdapterAddressesBytes = 448;
constexpr int32_t kAdapterAddressesNext = 8;
constexpr int32_t kAdapterAddressesAdapterName = 16;
constexpr int32_t kAdapterAddressesDescription = 64;
constexpr int32_t kAdapterAddressesPhysicalAddress = 80;
constexpr int32_t kAdapterAddressesPhysicalAddressLength = 88;
// "Velora Adapter", the description of every real-time adapter.
constexpr char16_t kRealTimeAdapterDescription[] = u"Velora Adapter";
constexpr int32_t kRealTimeAdapterDescriptionBytes = int32_t(sizeof kRealTimeAdapterDescription);

// Writes the n entries at buffer (n * 448 bytes), each linked to the next,
// the last to next, with their descriptions at names (n copies).
void _writeRealTimeAdapterAddresses(uint8_t* buffer, const RealTimeAdapter* adapters, int32_t n, uint8_t* next,
                                    uint8_t* names);

// The application's entries of bytes bytes at part, filled at remote: each
// link, AdapterName and Description becomes the caller's address when it
// leads to a whole record or a terminated string inside the part (null
// otherwise); the address lists, FriendlyName, DnsSuffix and the other
// application pointers become null. The first entry, or null when the part
// holds none.
uint8_t* _adoptApplicationAdapterAddresses(uint8_t* part, int32_t bytes, uint64_t remote);

}  // namespace QXC::W32
