// The application's part of an adapter list (GetAdaptersInfo's or, when the
// first byte is odd, GetAdaptersAddresses'), or when the first byte is 2
// modulo 4 a FIXED_INFO of GetNetworkParams with its DNS server chain, on
// bytes of the input's choice: adopting it must never read or write outside
// the part, every link it leaves must lead to a whole record inside it
// (never into the FIXED_INFO) and every name it leaves must end inside it.
#include "w32/netmisc/adapteraddresses.h"
#include "w32/netmisc/adapterinfo.h"
#include "w32/netmisc/networkparams.h"

#include <cstdlib>
#include <cstring>
#include <vector>

namespace {

constexpr uint64_t kRemote = 0x7F00'0000'0000;

void checkInside(const uint8_t* part, size_t bytes, const uint8_t* link, size_t record) {
  uint64_t p = 0;
  std::memcpy(&p, link, 8);
  if (p == 0) return;
  const uint64_t start = uint64_t(uintptr_t(part));
  if (p < start || p + record > start + bytes) std::abort();
}

template <typename Char>
void checkString(const uint8_t* part, size_t bytes, const uint8_t* field) {
  uint64_t p = 0;
  std::memcpy(&p, field, 8);
  if (p == 0) return;
  const uint64_t start = uint64_t(uintptr_t(part));
  if (p < start || p >= start + bytes) std::abort();
  for (uint64_t at = p; at + sizeof(Char) <= start + bytes; at += sizeof(Char)) {
    Char c;
    std::memcpy(&c, reinterpret_cast<const void*>(uintptr_t(at)), sizeof c);
    if (c == 0) return;
  }
  std::abort();
}

void addresses(std::vector<uint8_t>& part) {
  using namespace QXC::W32;
  uint8_t* first = _adoptApplicationAdapterAddresses(part.data(), int32_t(part.size()), kRemote);
  int walked = 0;
  for (uint8_t* entry = first; entry != nullptr; ++walked) {
    if (walked > int(part.size() / kAdapterAddressesBytes)) std::abort();  // a loop
    checkInside(part.data(), part.size(), entry + kAdapterAddressesNext, kAdapterAddressesBytes);
    checkString<char>(part.data(), part.size(), entry + kAdapterAddressesAdapterName);
    checkString<char16_t>(part.data(), part.size(), entry + kAdapterAddressesDescription);
    uint64_t next = 0;
    std::memcpy(&next, entry + kAdapterAddressesNext, 8);
    entry = reinterpret_cast<uint8_t*>(uintptr_t(next));
  }
}

void networkParams(std::vector<uint8_t>& part) {
  using namespace QXC::W32;
  _adoptApplicationNetworkParams(part.data(), int32_t(part.size()), kRemote);
  if (part.size() < size_t(kFixedInfoBytes)) return;
  const uint64_t start = uint64_t(uintptr_t(part.data()));
  const uint8_t* at = part.data() + kFixedInfoDnsServerList;
  for (size_t walked = 0;; ++walked) {
    if (walked > part.size() / kIpAddrStringBytes) std::abort();  // a loop
    checkInside(part.data(), part.size(), at, kIpAddrStringBytes);
    uint64_t next = 0;
    std::memcpy(&next, at, 8);
    if (next == 0) return;
    if (next < start + kFixedInfoBytes) std::abort();  // into the record itself
    at = reinterpret_cast<const uint8_t*>(uintptr_t(next));
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  // The application's links are near its block: the input's words are
  // offsets from where the application saw it, often inside.
  std::vector<uint8_t> part(data, data + size);
  for (size_t at = 0; at + 8 <= part.size(); at += 8) {
    uint64_t word = 0;
    std::memcpy(&word, part.data() + at, 8);
    if (word != 0 && word < 0x10000) word += kRemote;
    std::memcpy(part.data() + at, &word, 8);
  }
  if (size > 0 && (data[0] & 3) == 2) {
    networkParams(part);
    return 0;
  }
  if (size > 0 && (data[0] & 1) != 0) {
    addresses(part);
    return 0;
  }
  using namespace QXC::W32;
  uint8_t* first = _adoptApplicationAdapterInfo(part.data(), int32_t(part.size()), kRemote, 0);
  for (uint8_t* entry = first; entry != nullptr;) {
    checkInside(part.data(), part.size(), entry + kAdapterInfoNext, kAdapterInfoRecordBytes);
    checkInside(part.data(), part.size(), entry + kAdapterInfoIpAddressList, kIpAddrStringBytes);
    checkInside(part.data(), part.size(), entry + kAdapterInfoGatewayList, kIpAddrStringBytes);
    uint64_t next = 0;
    std::memcpy(&next, entry + kAdapterInfoNext, 8);
    entry = reinterpret_cast<uint8_t*>(uintptr_t(next));
  }
  return 0;
}
