// The socket records that cross from a kernel DLL to the application, on
// bytes of the input's choice: the block this side makes of an fd_set or an
// address (sized by the count or namelen the caller wrote) and the
// application's Windows Sockets reading it must agree, so that no read
// leaves the block whatever the caller's record says.
#include "../ws2wire.h"
#include "win32/winsock.h"

#include <cstdint>
#include <cstring>
#include <vector>

namespace {

// The application's socket the records may name (never connected to
// anything that sends).
uint64_t ourSocket() {
  static const uint64_t s = [] {
    unsigned char data[408];
    win32::winsock::WSAStartup(0x0202, data);
    return win32::winsock::socket(2, 2, 0);  // AF_INET, SOCK_DGRAM
  }();
  return s;
}

// The block as the kernel DLL side builds it: the caller's bytes, as many
// as cross.
std::vector<uint8_t> block(const uint8_t* data, size_t size, size_t bytes) {
  std::vector<uint8_t> out(bytes, 0);
  std::memcpy(out.data(), data, size < bytes ? size : bytes);
  return out;
}

void fdSet(const uint8_t* data, size_t size) {
  if (size < 4) return;
  uint32_t count = 0;
  std::memcpy(&count, data, 4);
  const int32_t bytes = QXC::W32::_ws2FdSetBytes(count);
  if (bytes == 0) return;  // refused before anything crosses
  std::vector<uint8_t> set = block(data, size, size_t(bytes));
  // Where the input names socket 1, the application's socket stands.
  const uint64_t s = ourSocket();
  for (size_t at = QXC::W32::kWs2FdSetHeaderBytes; at + 8 <= set.size(); at += 8) {
    uint64_t entry = 0;
    std::memcpy(&entry, set.data() + at, 8);
    if (entry == 1) std::memcpy(set.data() + at, &s, 8);
  }
  win32::winsock::__WSAFDIsSet(uint32_t(s), set.data());
  const int32_t zero[2] = {0, 0};
  std::vector<uint8_t> writes = set;
  win32::winsock::select(0, set.data(), writes.data(), nullptr, zero);
}

void address(const uint8_t* data, size_t size) {
  if (size < 4) return;
  int32_t namelen = 0;
  std::memcpy(&namelen, data, 4);
  int32_t bytes = namelen < QXC::W32::kWs2SockaddrInBytes ? namelen : QXC::W32::kWs2SockaddrInBytes;
  if (bytes < 2) return;  // crosses as null
  std::vector<uint8_t> name = block(data + 4, size - 4, size_t(bytes));
  // Only the loopback range: a datagram socket's connect sends nothing, but
  // the fuzzer keeps to this host all the same.
  if (bytes >= 8) name[4] = 127;
  win32::winsock::connect(ourSocket(), name.data(), bytes);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 1) return 0;
  if (data[0] & 1) {
    address(data + 1, size - 1);
  } else {
    fdSet(data + 1, size - 1);
  }
  return 0;
}
