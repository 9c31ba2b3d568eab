// The entries and links of GetAdaptersAddresses' list.
#include "w32/netmisc/adapteraddresses.h"

#include "w32/netmisc/partclaims.h"

#include <cstring>

namespace QXC::W32 {

namespace {

// The application pointers that the caller never gets: the address lists,
// the suffixes, the friendly name, the prefixes and the DHCP servers.
constexpr int32_t kClearedPointers[] = {24, 32, 40, 48, 56, 72, 176, 200, 208, 232, 280, 440};
constexpr int32_t kClearedLengths[] = {240, 288};  // the DHCP servers' iSockaddrLength

uint64_t _load64(const uint8_t* p) {
  uint64_t v = 0;
  std::memcpy(&v, p, 8);
  return v;
}
void _store64(uint8_t* p, uint64_t v) { std::memcpy(p, &v, 8); }

// The offset of the application address p inside the part, or -1.
int64_t _offsetIn(uint64_t p, uint64_t remote, int32_t bytes) {
  return p >= remote && p - remote < uint64_t(bytes) ? int64_t(p - remote) : -1;
}

// A string at the application address p that ends inside the part, in no
// record: its address in the caller's part, else 0.
template <typename Char>
uint64_t _adoptString(uint64_t p, uint64_t remote, uint8_t* part, int32_t bytes, const _Claims& records) {
  const int64_t at = _offsetIn(p, remote, bytes);
  if (at < 0) return 0;
  for (int64_t i = at; i + int64_t(sizeof(Char)) <= bytes; i += int64_t(sizeof(Char))) {
    Char c;
    std::memcpy(&c, part + i, sizeof c);
    if (c != 0) continue;
    return records.free(uint64_t(at), int32_t(i + int64_t(sizeof(Char)) - at)) ? uint64_t(uintptr_t(part + at)) : 0;
  }
  return 0;
}

}  // namespace

void _writeRealTimeAdapterAddresses(uint8_t* buffer, const RealTimeAdapter* adapters, int32_t n, uint8_t* next,
                                    uint8_t* names) {
  for (int32_t j = 0; j < n; ++j) {
    uint8_t* entry = buffer + size_t(j) * kAdapterAddressesBytes;
    uint8_t* description = names + size_t(j) * kRealTimeAdapterDescriptionBytes;
    std::memset(entry, 0, kAdapterAddressesBytes);
    std::memcpy(description, kRealTimeAdapterDescription, kRealTimeAdapterDescriptionBytes);
    uint8_t* following = j + 1 < n ? entry + kAdapterAddressesBytes : next;
    _store64(entry + kAdapterAddressesNext, uint64_t(uintptr_t(following)));
    _store64(entry + kAdapterAddressesDescription, uint64_t(uintptr_t(description)));
    std::memcpy(entry + kAdapterAddressesPhysicalAddress, adapters[j].mac, kMacAddressBytes);
    const uint32_t length = kMacAddressBytes;
    std::memcpy(entry + kAdapterAddressesPhysicalAddressLength, &length, 4);
  }
}

uint8_t* _adoptApplicationAdapterAddresses(uint8_t* part, int32_t bytes, uint64_t remote) {
  if (part == nullptr || bytes < kAdapterAddressesBytes) return nullptr;
  // First the records, each taking its bytes, so that no two overlap and
  // no string lies in one.
  _Claims records(bytes);
  records.take(0, kAdapterAddressesBytes);
  uint8_t* entry = part;
  while (true) {
    for (int32_t offset : kClearedPointers) _store64(entry + offset, 0);
    for (int32_t offset : kClearedLengths) std::memset(entry + offset, 0, 4);
    const int64_t at = _offsetIn(_load64(entry + kAdapterAddressesNext), remote, bytes);
    const bool taken = at >= 0 && records.take(uint64_t(at), kAdapterAddressesBytes);
    _store64(entry + kAdapterAddressesNext, taken ? uint64_t(uintptr_t(part + at)) : 0);
    if (!taken) break;
    entry = part + at;
  }
  for (entry = part; entry != nullptr; entry = reinterpret_cast<uint8_t*>(uintptr_t(_load64(entry + kAdapterAddressesNext)))) {
    _store64(entry + kAdapterAddressesAdapterName,
             _adoptString<char>(_load64(entry + kAdapterAddressesAdapterName), remote, part, bytes, records));
    _store64(entry + kAdapterAddressesDescription,
             _adoptString<char16_t>(_load64(entry + kAdapterAddressesDescription), remote, part, bytes, records));
  }
  return part;
}

}  // namespace QXC::W32
