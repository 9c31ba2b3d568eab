// The application's iphlpapi.dll over getifaddrs: the adapter lists, the
// interface rows and table, and the network parameters (the host's name and
// the name servers of its resolver configuration).
#include "win32/iphlpapi.h"

#include <arpa/inet.h>
#include <ifaddrs.h>
#include <linux/if_packet.h>
#include <net/if.h>
#include <netinet/in.h>
#include <sys/ioctl.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <map>
#include <mutex>
#include <set>
#include <sstream>
#include <string>
#include <vector>

namespace win32::iphlpapi {
namespace {

// IP_ADAPTER_INFO of 64-bit code.
constexpr size_t kRecordBytes = 704;
// Byte offsets into one record, each following from the field widths: the name at 12 takes 260
// bytes, so the description starts at 272, and its 132 bytes lead to the address length at 404.
constexpr size_t kNext = 0;
constexpr size_t kAdapterName = 12;
constexpr size_t kDescription = 272;
constexpr size_t kNameBytes = 260;
constexpr size_t kDescriptionBytes = 132;
constexpr size_t kAddressLength = 404;
constexpr size_t kAddress = 408;
constexpr size_t kIndex = 416;
constexpr size_t kType = 420;
// The address texts are 16 bytes each, the mask directly after its address. The lists they belong
// to are 48-byte records that begin with an 8-byte link, so these offsets point just past the
// link.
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

// One host interface. address and mask stay in network byte order; a zero address means that no
// IPv4 address was found, and mac stays zero unless the hardware address has six bytes.
struct Adapter {
  std::string name;
  uint8_t mac[6] = {};
  uint32_t index = 0;
  in_addr address{};
  in_addr mask{};
  unsigned flags = 0;
};

// Merges the per-family entries of getifaddrs into one Adapter per interface name. The AF_PACKET
// entry creates the adapter and a later AF_INET entry completes it, so an IPv4 entry whose name
// has not been seen yet is skipped. A failed getifaddrs gives an empty list, which callers can't
// tell from a host without adapters.
std::vector<Adapter> hostAdapters() {
  std::map<std::string, Adapter> byName;
  // The map sorts by name; this keeps the order in which the host listed the interfaces.
  std::vector<std::string> order;
  ifaddrs* list = nullptr;
  if (getifaddrs(&list) != 0) return {};
  for (ifaddrs* i = list; i != nullptr; i = i->ifa_next) {
    // ifa_addr can be null for an interface without an address, so it is tested before sa_family
    // is read.
    if (i->ifa_addr == nullptr || (i->ifa_flags & IFF_LOOPBACK) != 0) continue;
    const std::string name = i->ifa_name;
    if (i->ifa_addr->sa_family == AF_PACKET) {
      // Must come before byName[name], which creates the entry and would make the count 1.
      if (byName.count(name) == 0) order.push_back(name);
      Adapter& a = byName[name];
      a.name = name;
      a.flags = i->ifa_flags;
      a.index = if_nametoindex(i->ifa_name);
      const auto* link = reinterpret_cast<const sockaddr_ll*>(i->ifa_addr);
      if (link->sll_halen == 6) std::memcpy(a.mac, link->sll_addr, 6);
    } else if (i->ifa_addr->sa_family == AF_INET && byName.count(name) != 0 && byName[name].address.s_addr == 0) {
      // Reached only while the address is still zero, so the first IPv4 address of an interface is
      // kept and later ones are passed over.
      Adapter& a = byName[name];
      a.address = reinterpret_cast<const sockaddr_in*>(i->ifa_addr)->sin_addr;
      if (i->ifa_netmask != nullptr) a.mask = reinterpret_cast<const sockaddr_in*>(i->ifa_netmask)->sin_addr;
    }
  }
  // The sockaddr pointers lead into this list, so it is freed only after all values have been
  // copied out.
  freeifaddrs(list);
  std::vector<Adapter> adapters;
  for (const std::string& name : order) adapters.push_back(byName[name]);
  return adapters;
}

// Clears the field and cuts the text to size - 1 bytes, so a terminator always remains: a field of
// 16 holds at most 15 characters. size must be at least 1.
void putText(uint8_t* field, size_t size, const std::string& text) {
  std::memset(field, 0, size);
  std::memcpy(field, text.c_str(), std::min(text.size(), size - 1));
}

void putAddress(uint8_t* field, in_addr address) {
  char text[INET_ADDRSTRLEN] = {};
  inet_ntop(AF_INET, &address, text, sizeof text);
  putText(field, 16, text);
}

// MIB_IF_ROW2 of 64-bit code.
constexpr size_t kRowLuid = 0;
constexpr size_t kRowIndex = 8;
constexpr size_t kRowAlias = 28;
constexpr size_t kRowDescription = 542;
// In UTF-16 units, terminator included: 257 units are 514 bytes, which takes the alias from 28 to
// 542 and the description from there to 1056.
constexpr size_t kRowTextUnits = 257;
constexpr size_t kRowPhysicalLength = 1056;
// Both hardware address fields are 32 bytes wide, 1060 to 1092 and 1092 to 1124; fillRow writes
// the first six bytes of each.
constexpr size_t kRowPhysical = 1060;
constexpr size_t kRowPermanentPhysical = 1092;
constexpr size_t kRowMtu = 1124;
constexpr size_t kRowType = 1128;
constexpr size_t kRowAccessType = 1144;
constexpr size_t kRowFlags = 1152;
constexpr size_t kRowOperStatus = 1156;
constexpr size_t kRowAdminStatus = 1160;
constexpr size_t kRowMediaConnectState = 1164;
constexpr size_t kRowConnectionType = 1184;
constexpr uint32_t kIfTypeEthernet = 6;    // IF_TYPE_ETHERNET_CSMACD
constexpr uint32_t kAccessBroadcast = 2;   // NET_IF_ACCESS_BROADCAST
constexpr uint32_t kConnectionDedicated = 1;
constexpr uint8_t kHardwareInterface = 0x01;
constexpr uint8_t kConnectorPresent = 0x04;

// Turns each byte into one unit and keeps the last unit zero. The cast through unsigned char stops
// sign extension: byte 0xE9 becomes 0x00E9, not 0xFFE9.
void putWide(uint8_t* field, size_t units, const std::string& text) {
  std::memset(field, 0, units * 2);
  for (size_t i = 0; i < text.size() && i + 1 < units; ++i) {
    const char16_t c = char16_t(static_cast<unsigned char>(text[i]));
    std::memcpy(field + 2 * i, &c, 2);
  }
}

// Asks the kernel through a short-lived datagram socket, which serves only as a handle for the
// ioctl. 1500 is the answer when the socket or the request fails.
uint32_t mtuOf(const std::string& name) {
  ifreq request{};
  std::strncpy(request.ifr_name, name.c_str(), IFNAMSIZ - 1);
  const int s = socket(AF_INET, SOCK_DGRAM, 0);
  if (s < 0) return 1500;
  const bool known = ioctl(s, SIOCGIFMTU, &request) == 0;
  close(s);
  return known ? uint32_t(request.ifr_mtu) : 1500;
}

// NET_LUID: the interface type in the top 16 bits, its index in the 24
// bits below them.
uint64_t luidOf(const Adapter& a) { return (uint64_t(kIfTypeEthernet) << 48) | (uint64_t(a.index & 0xFFFFFF) << 24); }

// Clears the whole row first, so fields not set below read as zero. A caller that keeps its search
// keys in the same row must have copied them out before.
void fillRow(uint8_t* row, const Adapter& a) {
  std::memset(row, 0, kIfRow2Bytes);
  const uint64_t luid = luidOf(a);
  std::memcpy(row + kRowLuid, &luid, 8);
  std::memcpy(row + kRowIndex, &a.index, 4);
  putWide(row + kRowAlias, kRowTextUnits, a.name);
  putWide(row + kRowDescription, kRowTextUnits, a.name);
  const uint32_t six = 6, mtu = mtuOf(a.name);
  std::memcpy(row + kRowPhysicalLength, &six, 4);
  std::memcpy(row + kRowPhysical, a.mac, 6);
  std::memcpy(row + kRowPermanentPhysical, a.mac, 6);
  std::memcpy(row + kRowMtu, &mtu, 4);
  std::memcpy(row + kRowType, &kIfTypeEthernet, 4);
  std::memcpy(row + kRowAccessType, &kAccessBroadcast, 4);
  row[kRowFlags] = kHardwareInterface | kConnectorPresent;
  const uint32_t up = 1, down = 2, connected = 1, disconnected = 2;
  // The operational and media states follow IFF_RUNNING, the administrative one IFF_UP. An
  // interface that is up but not running thus reports 1 for admin status and 2 for both others.
  std::memcpy(row + kRowOperStatus, (a.flags & IFF_RUNNING) != 0 ? &up : &down, 4);
  std::memcpy(row + kRowAdminStatus, (a.flags & IFF_UP) != 0 ? &up : &down, 4);
  std::memcpy(row + kRowMediaConnectState, (a.flags & IFF_RUNNING) != 0 ? &connected : &disconnected, 4);
  std::memcpy(row + kRowConnectionType, &kConnectionDedicated, 4);
}

// The tables GetIfTable2Ex handed out: FreeMibTable frees only those.
std::mutex tablesLock;
// Callers hold tablesLock. The set is allocated once and never destroyed, so a call during process
// exit still finds it.
std::set<void*>& tables() {
  static auto* kept = new std::set<void*>;
  return *kept;
}

}  // namespace

// Returns the addresses in network byte order and in the order of the lines, ready for in_addr.
std::vector<uint32_t> nameServers(std::istream& configuration) {
  std::vector<uint32_t> servers;
  std::string line;
  // A resolver uses at most three; lines are bounded by the stream's reads.
  for (int lines = 0; lines < 4096 && servers.size() < kMaxNameServers && std::getline(configuration, line); ++lines) {
    std::istringstream words(line);
    std::string keyword, address;
    // Blank lines and lines of one word fail the extraction; words after the address are ignored.
    if (!(words >> keyword >> address) || keyword != "nameserver") continue;
    in_addr parsed{};
    // An IPv6 server does not parse as AF_INET, so it is skipped and does not count towards the
    // limit.
    if (inet_pton(AF_INET, address.c_str(), &parsed) == 1) servers.push_back(parsed.s_addr);
  }
  return servers;
}

// Meant to be called twice: a null or short buffer gets the needed size in *sizePointer, 1408
// bytes for two adapters, and the next call fills it. The adapters are listed afresh each time, so
// the size can grow between the calls. On success *sizePointer is left as it was.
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
    // The link is an absolute address inside the caller's buffer, so the records can't be moved
    // afterwards. The last link is 0.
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
  // These hide the file-level constants of the same names and differ from them: kNext is 8 here
  // but 0 in GetAdaptersInfo.
  constexpr size_t kRecord = 448, kNext = 8, kAdapterName = 16, kDescription = 64, kFriendlyName = 72,
                   kPhysical = 80, kPhysicalLength = 88, kMtu = 96, kIfType = 100, kOperStatus = 104;
  if (sizePointer == nullptr) return ERROR_INVALID_PARAMETER;
  if (family != kAfUnspec && family != kAfInet) return ERROR_INVALID_PARAMETER;
  const std::vector<Adapter> adapters = hostAdapters();
  if (adapters.empty()) return ERROR_NO_DATA;
  // The records, then for each its narrow name and its wide description.
  size_t needed = adapters.size() * kRecord;
  // Each character and the terminator take one narrow byte and two wide ones: "eth0" needs 5 * 3 =
  // 15. With one adapter that makes 448 + 15 = 463, rounded up to 464 below.
  for (const Adapter& a : adapters) needed += (a.name.size() + 1) * 3;
  needed = (needed + 7) & ~size_t(7);
  if (addresses == nullptr || *sizePointer < needed) {
    *sizePointer = uint32_t(needed);
    return ERROR_BUFFER_OVERFLOW;
  }
  auto* buffer = static_cast<uint8_t*>(addresses);
  std::memset(buffer, 0, needed);
  // Write position for the names, starting behind the last record. It must advance by exactly what
  // the size loop counted, or the texts would run past the needed bytes.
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
    // The description and the friendly name point to the same wide text.
    std::memcpy(record + kFriendlyName, &description, 8);
    // Runs up to and including size(), so the terminator is widened too.
    for (size_t i = 0; i <= a.name.size(); ++i) {
      const char16_t c = char16_t(static_cast<unsigned char>(a.name.c_str()[i]));
      std::memcpy(text + 2 * i, &c, 2);
    }
    text += (a.name.size() + 1) * 2;
    std::memcpy(record + kPhysical, a.mac, 6);
    // MTU and status are constants here, whereas fillRow takes them from the host.
    const uint32_t six = 6, mtu = 1500, up = 1;  // IfOperStatusUp
    std::memcpy(record + kPhysicalLength, &six, 4);
    std::memcpy(record + kMtu, &mtu, 4);
    std::memcpy(record + kIfType, &kEthernet, 4);
    std::memcpy(record + kOperStatus, &up, 4);
  }
  return ERROR_SUCCESS;
}

// row is both question and answer: the two keys are copied out before fillRow clears it. When
// nothing matches, the row stays untouched.
DWORD GetIfEntry2(void* row) {
  if (row == nullptr) return ERROR_INVALID_PARAMETER;
  auto* bytes = static_cast<uint8_t*>(row);
  uint64_t luid = 0;
  uint32_t index = 0;
  std::memcpy(&luid, bytes + kRowLuid, 8);
  std::memcpy(&index, bytes + kRowIndex, 4);
  // The LUID names the interface when it is set, else the index does.
  for (const Adapter& a : hostAdapters()) {
    // Index 3 has the LUID 0x0006000003000000: type 6 from bit 48 up, the index from bit 24 up.
    if (luid != 0 ? luid == luidOf(a) : index == a.index) {
      fillRow(bytes, a);
      return ERROR_SUCCESS;
    }
  }
  return ERROR_FILE_NOT_FOUND;
}

// Levels 0 and 1 give the same table. A host without adapters still gets a table, with a count of
// 0, where GetAdaptersInfo answers ERROR_NO_DATA.
DWORD GetIfTable2Ex(uint32_t level, void** table) {
  constexpr uint32_t kMibIfTableRaw = 1;
  if (table == nullptr || level > kMibIfTableRaw) return ERROR_INVALID_PARAMETER;
  const std::vector<Adapter> adapters = hostAdapters();
  // Two adapters take 8 + 2 * 1352 = 2712 bytes. calloc also zeroes the four bytes between the
  // count and the first row.
  auto* block = static_cast<uint8_t*>(std::calloc(1, kIfTable2Head + adapters.size() * kIfRow2Bytes));
  if (block == nullptr) return ERROR_NOT_ENOUGH_MEMORY;
  const uint32_t count = uint32_t(adapters.size());
  std::memcpy(block, &count, 4);
  for (size_t j = 0; j < adapters.size(); ++j) fillRow(block + kIfTable2Head + j * kIfRow2Bytes, adapters[j]);
  {
    // The block is registered before the caller sees it, so FreeMibTable will know it. The lock
    // covers only the insertion, not the system calls made by fillRow.
    std::lock_guard guard(tablesLock);
    tables().insert(block);
  }
  *table = block;
  return ERROR_SUCCESS;
}

void FreeMibTable(void* memory) {
  std::lock_guard guard(tablesLock);
  // erase reports 0 for an unknown block, for null and for one already released, so a second call
  // frees nothing.
  if (tables().erase(memory) != 0) std::free(memory);
}

// Uses the same two-call pattern as the adapter lists. A configuration that can't be opened gives
// no servers, and the call still succeeds with the DNS entry left zero.
DWORD GetNetworkParams(void* fixedInfo, uint32_t* outBufLen) {
  if (outBufLen == nullptr) return ERROR_INVALID_PARAMETER;
  std::ifstream configuration("/etc/resolv.conf");
  std::vector<uint32_t> servers = nameServers(configuration);
  // The first server sits in the record, each further one after it.
  const size_t extra = servers.size() > 1 ? servers.size() - 1 : 0;
  // Three servers need 600 + 2 * 48 = 696 bytes.
  const size_t needed = kFixedInfoBytes + extra * kIpAddrStringBytes;
  if (fixedInfo == nullptr || *outBufLen < needed) {
    *outBufLen = uint32_t(needed);
    return ERROR_BUFFER_OVERFLOW;
  }
  auto* info = static_cast<uint8_t*>(fixedInfo);
  std::memset(info, 0, needed);
  char host[256] = {};
  // The spare last byte keeps the name terminated even if a long one is cut; on failure the name
  // stays empty.
  gethostname(host, sizeof host - 1);
  std::string name = host, domain;
  // Splits at the first dot: "pc.lan.home" gives the host "pc" and the domain "lan.home". The
  // domain is taken before resize cuts it off.
  if (const size_t dot = name.find('.'); dot != std::string::npos) {
    domain = name.substr(dot + 1);
    name.resize(dot);
  }
  putText(info + kFixedInfoHostName, kFixedInfoNameBytes, name);
  putText(info + kFixedInfoDomainName, kFixedInfoNameBytes, domain);
  for (size_t j = 0; j < servers.size(); ++j) {
    // Server 0 goes to offset 272, server 1 to 600 and server 2 to 648. The address text starts 8
    // bytes into the record, after the link.
    uint8_t* record = j == 0 ? info + kFixedInfoDnsServerList : info + kFixedInfoBytes + (j - 1) * kIpAddrStringBytes;
    in_addr address{};
    address.s_addr = servers[j];
    putAddress(record + 8, address);
    if (j + 1 < servers.size()) {
      // This is where the next round puts server j + 1. The last record keeps the zero link from
      // the memset.
      const uint64_t next = uint64_t(uintptr_t(info + kFixedInfoBytes + j * kIpAddrStringBytes));
      std::memcpy(record, &next, 8);
    }
  }
  const uint32_t broadcast = 1;  // BROADCAST_NODETYPE
  std::memcpy(info + kFixedInfoNodeType, &broadcast, 4);
  return ERROR_SUCCESS;
}

}  // namespace win32::iphlpapi

namespace win32 {

// The casts drop the signatures, so a parameter list that no longer fits what the application
// passes is not noticed here.
ModuleExports iphlpapiExports() {
  return {{"GetAdaptersInfo", reinterpret_cast<void*>(&iphlpapi::GetAdaptersInfo)},
          {"GetAdaptersAddresses", reinterpret_cast<void*>(&iphlpapi::GetAdaptersAddresses)},
          {"GetIfEntry2", reinterpret_cast<void*>(&iphlpapi::GetIfEntry2)},
          {"GetIfTable2Ex", reinterpret_cast<void*>(&iphlpapi::GetIfTable2Ex)},
          {"FreeMibTable", reinterpret_cast<void*>(&iphlpapi::FreeMibTable)},
          {"GetNetworkParams", reinterpret_cast<void*>(&iphlpapi::GetNetworkParams)}};
}

}  // namespace win32
