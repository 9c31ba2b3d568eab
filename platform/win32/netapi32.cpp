/*
 * Reports the host's network interfaces as transport records in one heap block. Enumeration first
 * gathers the interfaces as strings, then sizes and fills a single allocation and notes its
 * address in a set shared under a mutex. The release function frees only addresses found in that
 * set, so blocks must come back through it and not through free.
 */
#include "win32/netapi32.h"

#include <ifaddrs.h>
#include <linux/if_packet.h>
#include <net/if.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <set>
#include <string>
#include <vector>

namespace win32::netapi32 {
namespace {

// WKSTA_TRANSPORT_INFO_0 of 64-bit code.
constexpr size_t kRecordBytes = 32;
// Byte offsets within a record: two 8-byte string pointers, then a 4-byte flag. Bytes not written
// stay zero.
constexpr size_t kName = 8;
constexpr size_t kAddress = 16;
constexpr size_t kWanIsh = 24;

struct Transport {
  std::u16string name;
  std::u16string address;
};

// Widens byte by byte without decoding, which suits ASCII text.
std::u16string wide(const std::string& text) { return std::u16string(text.begin(), text.end()); }

std::vector<Transport> hostTransports() {
  std::vector<Transport> transports;
  ifaddrs* list = nullptr;
  if (getifaddrs(&list) != 0) return transports;
  for (ifaddrs* i = list; i != nullptr; i = i->ifa_next) {
    // An AF_PACKET entry carries the hardware address; an interface's IP entries would list it
    // again. ifa_addr may be null, so that is tested first.
    if (i->ifa_addr == nullptr || i->ifa_addr->sa_family != AF_PACKET || (i->ifa_flags & IFF_LOOPBACK) != 0) continue;
    const auto* link = reinterpret_cast<const sockaddr_ll*>(i->ifa_addr);
    char mac[13] = {};
    // Each pass writes two digits and a terminator that the next pass overwrites; the last lands
    // in mac[12]. A hardware address that is not six bytes long becomes twelve zeros.
    for (int b = 0; b < 6; ++b) std::snprintf(mac + 2 * b, 3, "%02X", link->sll_halen == 6 ? link->sll_addr[b] : 0);
    transports.push_back({wide(std::string("\\Device\\NetBT_Tcpip_") + i->ifa_name), wide(mac)});
  }
  freeifaddrs(list);
  return transports;
}

std::mutex buffersLock;
std::set<void*>& buffers() {
  static auto* kept = new std::set<void*>;
  return *kept;
}

}  // namespace

DWORD NetWkstaTransportEnum(const char16_t* /*serverName: the local workstation*/, uint32_t level, void** bufptr,
                            uint32_t /*prefMaxLen: all fit*/, uint32_t* entriesRead, uint32_t* totalEntries,
                            uint32_t* resumeHandle) {
  if (bufptr == nullptr || entriesRead == nullptr || totalEntries == nullptr) return ERROR_INVALID_PARAMETER;
  if (level != 0) return ERROR_INVALID_LEVEL;
  const std::vector<Transport> transports = hostTransports();
  // The records, then their strings.
  size_t bytes = transports.size() * kRecordBytes;
  for (const Transport& t : transports) bytes += (t.name.size() + 1 + t.address.size() + 1) * 2;
  // At least one byte is requested, so that with no interfaces a null result still means lack of
  // memory and the caller gets a block it can release.
  auto* block = static_cast<uint8_t*>(std::calloc(1, bytes > 0 ? bytes : 1));
  if (block == nullptr) return ERROR_NOT_ENOUGH_MEMORY;
  uint8_t* text = block + transports.size() * kRecordBytes;
  // Stores the string's address in the field, copies the string with its terminator, and moves
  // text on to the next free byte.
  auto put = [&](uint8_t* field, const std::u16string& s) {
    const uint64_t at = uint64_t(uintptr_t(text));
    std::memcpy(field, &at, 8);
    std::memcpy(text, s.c_str(), (s.size() + 1) * 2);
    text += (s.size() + 1) * 2;
  };
  for (size_t j = 0; j < transports.size(); ++j) {
    uint8_t* record = block + j * kRecordBytes;
    put(record + kName, transports[j].name);
    put(record + kAddress, transports[j].address);
    const BOOL wanIsh = 1;
    std::memcpy(record + kWanIsh, &wanIsh, 4);
  }
  {
    std::lock_guard guard(buffersLock);
    buffers().insert(block);
  }
  *bufptr = block;
  *entriesRead = uint32_t(transports.size());
  *totalEntries = uint32_t(transports.size());
  if (resumeHandle != nullptr) *resumeHandle = 0;
  return NERR_Success;
}

DWORD NetApiBufferFree(void* buffer) {
  if (buffer == nullptr) return NERR_Success;
  std::lock_guard guard(buffersLock);
  // Erasing before freeing, under the lock, makes a second release of the same pointer fail here
  // and not reach free.
  if (buffers().erase(buffer) == 0) return ERROR_INVALID_PARAMETER;
  std::free(buffer);
  return NERR_Success;
}

}  // namespace win32::netapi32

namespace win32 {

ModuleExports netapi32Exports() {
  return {{"NetWkstaTransportEnum", reinterpret_cast<void*>(&netapi32::NetWkstaTransportEnum)},
          {"NetApiBufferFree", reinterpret_cast<void*>(&netapi32::NetApiBufferFree)}};
}

}  // namespace win32
