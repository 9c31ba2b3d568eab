// GetAdaptersInfo of the application over getifaddrs.
#include "win32/iphlpapi.h"

#include <arpa/inet.h>
#include <ifaddrs.h>
#include <linux/if_packet.h>
#include <net/if.h>
#include <netinet/in.h>

#include <cstdio>
#include <cstring>
#include <map>
#include <string>
#include <vector>

namespace win32::iphlpapi {
namespace {

// IP_ADAPTER_INFO of 64-bit code.
constexpr size_t kRecordBytes = 704;
constexpr size_t kNext = 0;
constexpr size_t kAdapterName = 12;
constexpr size_t kDescription = 272;
constexpr size_t kNameBytes = 260;
constexpr size_t kDescriptionBytes = 132;
constexpr size_t kAddressLength = 404;
constexpr size_t kAddress = 408;
constexpr size_t kIndex = 416;
constexpr size_t kType = 420;
constexpr size_t kIpAddress = 448;
constexpr size_t kIpMask = 464;
constexpr size_t kGatewayAddress = 496;
constexpr size_t kGatewayMask = 512;
constexpr size_t kDhcpServerAddress = 544;
constexpr size_t kDhcpServerMask = 560;
constexpr size_t kPrimaryWins = 600;
constexpr size_t kPrimaryWinsMask = 616;
constexpr size_t kSecondaryWins = 648;
constexpr size_t kSecondaryWinsMask = 664;
constexpr uint32_t kEthernet = 6;  // MIB_IF_TYPE_ETHERNET

struct Adapter {
  std::string name;
  uint8_t mac[6] = {};
  uint32_t index = 0;
  in_addr address{};
  in_addr mask{};
};

std::vector<Adapter> hostAdapters() {
  std::map<std::string, Adapter> byName;
  std::vector<std::string> order;
  ifaddrs* list = nullptr;
  if (getifaddrs(&list) != 0) return {};
  for (ifaddrs* i = list; i != nullptr; i = i->ifa_next) {
    if (i->ifa_addr == nullptr || (i->ifa_flags & IFF_LOOPBACK) != 0) continue;
    const std::string name = i->ifa_name;
    if (i->ifa_addr->sa_family == AF_PACKET) {
      if (byName.count(name) == 0) order.push_back(name);
      Adapter& a = byName[name];
      a.name = name;
      a.index = if_nametoindex(i->ifa_name);
      const auto* link = reinterpret_cast<const sockaddr_ll*>(i->ifa_addr);
      if (link->sll_halen == 6) std::memcpy(a.mac, link->sll_addr, 6);
    } else if (i->ifa_addr->sa_family == AF_INET && byName.count(name) != 0 && byName[name].address.s_addr == 0) {
      Adapter& a = byName[name];
      a.address = reinterpret_cast<const sockaddr_in*>(i->ifa_addr)->sin_addr;
      if (i->ifa_netmask != nullptr) a.mask = reinterpret_cast<const sockaddr_in*>(i->ifa_netmask)->sin_addr;
    }
  }
  freeifaddrs(list);
  std::vector<Adapter> adapters;
  for (const std::string& name : order) adapters.push_back(byName[name]);
  return adapters;
}

void putText(uint8_t* field, size_t size, const std::string& text) {
  std::memset(field, 0, size);
  std::memcpy(field, text.c_str(), std::min(text.size(), size - 1));
}

void putAddress(uint8_t* field, in_addr address) {
  char text[INET_ADDRSTRLEN] = {};
  inet_ntop(AF_INET, &address, text, sizeof text);
  putText(field, 16, text);
}

}  // namespace

DWORD GetAdaptersInfo(void* adapterInfo, uint32_t* sizePointer) {
  if (sizePointer == nullptr) return ERROR_INVALID_PARAMETER;
  const std::vector<Adapter> adapters = hostAdapters();
  if (adapters.empty()) return ERROR_NO_DATA;
  const size_t needed = adapters.size() * kRecordBytes;
  if (adapterInfo == nullptr || *sizePointer < needed) {
    *sizePointer = uint32_t(needed);
    return ERROR_BUFFER_OVERFLOW;
  }
  auto* buffer = static_cast<uint8_t*>(adapterInfo);
  std::memset(buffer, 0, needed);
  const in_addr none{};
  for (size_t j = 0; j < adapters.size(); ++j) {
    uint8_t* record = buffer + j * kRecordBytes;
    const Adapter& a = adapters[j];
    const uint64_t next = j + 1 < adapters.size() ? uint64_t(uintptr_t(record + kRecordBytes)) : 0;
    std::memcpy(record + kNext, &next, 8);
    putText(record + kAdapterName, kNameBytes, a.name);
    putText(record + kDescription, kDescriptionBytes, a.name);
    const uint32_t length = 6;
    std::memcpy(record + kAddressLength, &length, 4);
    std::memcpy(record + kAddress, a.mac, 6);
    std::memcpy(record + kIndex, &a.index, 4);
    std::memcpy(record + kType, &kEthernet, 4);
    putAddress(record + kIpAddress, a.address);
    putAddress(record + kIpMask, a.mask);
    for (size_t field : {kGatewayAddress, kGatewayMask, kDhcpServerAddress, kDhcpServerMask, kPrimaryWins,
                         kPrimaryWinsMask, kSecondaryWins, kSecondaryWinsMask}) {
      putAddress(record + field, none);
    }
  }
  return ERROR_SUCCESS;
}

DWORD GetAdaptersAddresses(uint32_t family, uint32_t, void*, void* addresses, uint32_t* sizePointer) {
  constexpr uint32_t kAfUnspec = 0, kAfInet = 2;
  constexpr size_t kRecord = 448, kNext = 8, kAdapterName = 16, kDescription = 64, kFriendlyName = 72,
                   kPhysical = 80, kPhysicalLength = 88, kMtu = 96, kIfType = 100, kOperStatus = 104;
  if (sizePointer == nullptr) return ERROR_INVALID_PARAMETER;
  if (family != kAfUnspec && family != kAfInet) return ERROR_INVALID_PARAMETER;
  const std::vector<Adapter> adapters = hostAdapters();
  if (adapters.empty()) return ERROR_NO_DATA;
  // The records, then for each its narrow name and its wide description.
  size_t needed = adapters.size() * kRecord;
  for (const Adapter& a : adapters) needed += (a.name.size() + 1) * 3;
  needed = (needed + 7) & ~size_t(7);
  if (addresses == nullptr || *sizePointer < needed) {
    *sizePointer = uint32_t(needed);
    return ERROR_BUFFER_OVERFLOW;
  }
  auto* buffer = static_cast<uint8_t*>(addresses);
  std::memset(buffer, 0, needed);
  uint8_t* text = buffer + adapters.size() * kRecord;
  for (size_t j = 0; j < adapters.size(); ++j) {
    uint8_t* record = buffer + j * kRecord;
    const Adapter& a = adapters[j];
    const uint32_t length = uint32_t(kRecord);
    std::memcpy(record, &length, 4);
    std::memcpy(record + 4, &a.index, 4);
    const uint64_t next = j + 1 < adapters.size() ? uint64_t(uintptr_t(record + kRecord)) : 0;
    std::memcpy(record + kNext, &next, 8);
    const uint64_t name = uint64_t(uintptr_t(text));
    std::memcpy(record + kAdapterName, &name, 8);
    std::memcpy(text, a.name.c_str(), a.name.size() + 1);
    text += a.name.size() + 1;
    const uint64_t description = uint64_t(uintptr_t(text));
    std::memcpy(record + kDescription, &description, 8);
    std::memcpy(record + kFriendlyName, &description, 8);
    for (size_t i = 0; i <= a.name.size(); ++i) {
      const char16_t c = char16_t(static_cast<unsigned char>(a.name.c_str()[i]));
      std::memcpy(text + 2 * i, &c, 2);
    }
    text += (a.name.size() + 1) * 2;
    std::memcpy(record + kPhysical, a.mac, 6);
    const uint32_t six = 6, mtu = 1500, up = 1;  // IfOperStatusUp
    std::memcpy(record + kPhysicalLength, &six, 4);
    std::memcpy(record + kMtu, &mtu, 4);
    std::memcpy(record + kIfType, &kEthernet, 4);
    std::memcpy(record + kOperStatus, &up, 4);
  }
  return ERROR_SUCCESS;
}

}  // namespace win32::iphlpapi

namespace win32 {

ModuleExports iphlpapiExports() {
  return {{"GetAdaptersInfo", reinterpret_cast<void*>(&iphlpapi::GetAdaptersInfo)},
          {"GetAdaptersAddresses", reinterpret_cast<void*>(&iphlpapi::GetAdaptersAddresses)}};
}

}  // namespace win32
