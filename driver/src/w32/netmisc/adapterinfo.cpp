// The entries and links of GetAdaptersInfo's list.
#include "w32/netmisc/adapterinfo.h"

#include "w32/netmisc/partclaims.h"
#include "cpl/vsnprinter.h"

#include <cstring>

namespace QXC::W32 {

namespace {

// "%3d.%3d.%3d.%3d": each byte right-aligned in three characters.
void _writeAddressText(uint8_t* field, const uint8_t* address) {
  char text[16] = {};
  printToBuffer16(text, "%3d.%3d.%3d.%3d", address[0], address[1], address[2], address[3]);
  std::memcpy(field, text, sizeof text);
}

void _store64(uint8_t* field, uint64_t value) { std::memcpy(field, &value, sizeof value); }
void _store32(uint8_t* field, uint32_t value) { std::memcpy(field, &value, sizeof value); }
uint64_t _load64(const uint8_t* field) {
  uint64_t value = 0;
  std::memcpy(&value, field, sizeof value);
  return value;
}

// The caller's address of the application's link p to a record of
// recordBytes that the walk may take; 0 when it leads outside the part or
// into what is taken.
uint64_t _adoptLink(uint64_t p, uint64_t remote, int32_t recordBytes, uint8_t* part, _Claims& claims) {
  // The comparison comes first because p - remote would wrap for a smaller p. A successful take
  // also marks the bytes, so a second link to the same record yields 0.
  if (p < remote || !claims.take(p - remote, recordBytes)) return 0;
  // With remote 0x10000, a link of 0x10280 becomes part + 0x280.
  return uint64_t(uintptr_t(part)) + (p - remote);
}

}  // namespace

// The head lies within a record its caller has already claimed; only the records linked from it
// are claimed here. Each step claims fresh bytes of a finite part, so a circular chain is cut
// instead of looping for ever.
void _adoptAddressStringChain(uint8_t* head, uint8_t* part, uint64_t remote, _Claims& claims) {
  uint8_t* at = head;
  while (true) {
    const uint64_t next = _adoptLink(_load64(at), remote, kIpAddrStringBytes, part, claims);
    _store64(at, next);
    if (next == 0) return;
    at = reinterpret_cast<uint8_t*>(uintptr_t(next));
  }
}

void _writeRealTimeAdapterInfo(uint8_t* buffer, const RealTimeAdapter* adapters, int32_t n, uint8_t* next) {
  for (int32_t j = 0; j < n; ++j) {
    uint8_t* entry = buffer + size_t(j) * kAdapterInfoEntryBytes;
    const RealTimeAdapter& a = adapters[j];
    // Zeroing also leaves the links inside both address lists null, so each list has a single
    // element.
    std::memset(entry, 0, kAdapterInfoEntryBytes);
    uint8_t* following = j + 1 < n ? entry + kAdapterInfoEntryBytes : next;
    _store64(entry + kAdapterInfoNext, uint64_t(uintptr_t(following)));
    std::memcpy(entry + kAdapterInfoName, a.name, sizeof a.name);
    // Ends the name even if the copied bytes fill the field.
    entry[kAdapterInfoName + kAdapterInfoNameBytes - 1] = 0;
    _store32(entry + kAdapterInfoAddressLength, kMacAddressBytes);
    std::memcpy(entry + kAdapterInfoAddress, a.mac, kMacAddressBytes);
    _store32(entry + kAdapterInfoIndex, uint32_t(j));
    _store32(entry + kAdapterInfoType, kMibIfTypeEthernet);
    _writeAddressText(entry + kAdapterInfoIpAddressList + kIpAddrStringAddress, a.address);
    _writeAddressText(entry + kAdapterInfoIpAddressList + kIpAddrStringMask, a.mask);
    _writeAddressText(entry + kAdapterInfoGatewayList + kIpAddrStringAddress, a.gateway);
    _writeAddressText(entry + kAdapterInfoGatewayList + kIpAddrStringMask, a.mask);
  }
}

uint8_t* _adoptApplicationAdapterInfo(uint8_t* part, int32_t bytes, uint64_t remote, uint32_t firstIndex) {
  if (part == nullptr || bytes < kAdapterInfoRecordBytes) return nullptr;
  _Claims claims(bytes);
  // Claimed before any link is followed, so none can lead back to the first entry.
  claims.take(0, kAdapterInfoRecordBytes);
  uint8_t* entry = part;
  uint32_t index = firstIndex;
  while (true) {
    _store32(entry + kAdapterInfoIndex, index++);
    // The address chains claim before the entry's own link does: a next entry overlapping one of
    // them is refused, and the list ends here.
    _adoptAddressStringChain(entry + kAdapterInfoIpAddressList, part, remote, claims);
    _adoptAddressStringChain(entry + kAdapterInfoGatewayList, part, remote, claims);
    const uint64_t next = _adoptLink(_load64(entry + kAdapterInfoNext), remote, kAdapterInfoRecordBytes, part, claims);
    _store64(entry + kAdapterInfoNext, next);
    if (next == 0) break;
    entry = reinterpret_cast<uint8_t*>(uintptr_t(next));
  }
  return part;
}

}  // namespace QXC::W32
