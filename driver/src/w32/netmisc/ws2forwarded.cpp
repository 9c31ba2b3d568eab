// The sockets exports that the application's Windows Sockets answers. Each
// call's records are copied into blocks of the calling task's connection,
// never more than the sizes that cross (an address 16 bytes, an fd_set its
// count's entries, a buffer its length), and the answer's last error
// becomes the calling thread's.
#include "w32/netmisc/apiws2.h"

#include "cpl/errorreport.h"
#include "qxerror.h"
#include "w32/core/w32forward.h"
#include "w32/netmisc/ws2wire.h"

#include <cstring>

namespace QXC::W32 {

namespace {

constexpr const char* kSource = "w32\\netmisc\\ws2forwarded";
constexpr const char* kWs2Dll = "Ws2_32.dll";

// A caller's buffer of len bytes as a block; none (null crosses) when the
// buffer or the length is empty.
void* _sized(const void* buffer, int32_t len) { return len > 0 ? const_cast<void*>(buffer) : nullptr; }

// The bytes of a caller's fd_set that cross, 0 for none; false when the set
// names more sockets than any set holds.
bool _fdSetBytes(const void* set, int32_t* bytes) {
  *bytes = 0;
  if (set == nullptr) return true;
  uint32_t count = 0;
  std::memcpy(&count, set, sizeof count);
  *bytes = _ws2FdSetBytes(count);
  return *bytes != 0;
}

int32_t _low32(uint64_t value) { return int32_t(uint32_t(value)); }

}  // namespace

uint64_t ApiWs2::socket(int32_t af, int32_t type, int32_t protocol) {
  return _forward(kWs2Dll, "socket", {_rpcValue4(uint32_t(af)), _rpcValue4(uint32_t(type)),
                                      _rpcValue4(uint32_t(protocol))});
}

int32_t ApiWs2::closesocket(uint64_t s) { return _low32(_forward(kWs2Dll, "closesocket", {_rpcValue8(s)})); }

int32_t ApiWs2::connect(uint64_t s, const void* name, int32_t namelen) {
  // Only the SOCKADDR_IN's bytes cross, and never more than the caller gave;
  // one too short for its family reaches the application as null.
  int32_t bytes = namelen < kWs2SockaddrInBytes ? namelen : kWs2SockaddrInBytes;
  if (name == nullptr || bytes < int32_t(sizeof(uint16_t))) bytes = 0;
  if (bytes > 0) {
    uint16_t family = 0;
    std::memcpy(&family, name, sizeof family);
    if (family != kWs2AfInet) {
      _reportError(kWs2NotSupported, "W32::ApiWs2::connect; socket=%p, family=%d NOT IMPLEMENTED", kSource, __LINE__,
                   reinterpret_cast<void*>(uintptr_t(s)), int32_t(family));
      return kWs2SocketError;
    }
  }
  RpcBuffer address(bytes > 0 ? const_cast<void*>(name) : nullptr, bytes, RpcBuffer::kIn);
  return _low32(_forward(kWs2Dll, "connect",
                         {_rpcValue8(s), _rpcBuffer(address), _rpcValue4(uint32_t(bytes > 0 ? bytes : namelen))}));
}

int32_t ApiWs2::listen(uint64_t s, int32_t backlog) {
  return _low32(_forward(kWs2Dll, "listen", {_rpcValue8(s), _rpcValue4(uint32_t(backlog))}));
}

int32_t ApiWs2::shutdown(uint64_t s, int32_t how) {
  return _low32(_forward(kWs2Dll, "shutdown", {_rpcValue8(s), _rpcValue4(uint32_t(how))}));
}

int32_t ApiWs2::recv(uint64_t s, void* buf, int32_t len, int32_t flags) {
  RpcBuffer data(_sized(buf, len), len, RpcBuffer::kInOut);
  return _low32(_forward(kWs2Dll, "recv",
                         {_rpcValue8(s), _rpcBuffer(data), _rpcValue4(uint32_t(len)), _rpcValue4(uint32_t(flags))}));
}

int32_t ApiWs2::send(uint64_t s, const void* buf, int32_t len, int32_t flags) {
  RpcBuffer data(_sized(buf, len), len, RpcBuffer::kIn);
  return _low32(_forward(kWs2Dll, "send",
                         {_rpcValue8(s), _rpcBuffer(data), _rpcValue4(uint32_t(len)), _rpcValue4(uint32_t(flags))}));
}

int32_t ApiWs2::getsockopt(uint64_t s, int32_t level, int32_t optname, void* optval, int32_t* optlen) {
  // The option's size is read once, before the call; without optlen no
  // option buffer crosses either.
  int32_t size = 0;
  if (optlen != nullptr) std::memcpy(&size, optlen, sizeof size);
  RpcBuffer value(_sized(optval, size), size, RpcBuffer::kInOut);
  RpcBuffer length(optlen, int32_t(sizeof *optlen), RpcBuffer::kInOut);
  return _low32(_forward(kWs2Dll, "getsockopt",
                         {_rpcValue8(s), _rpcValue4(uint32_t(level)), _rpcValue4(uint32_t(optname)),
                          _rpcBuffer(value), _rpcBuffer(length)}));
}

int32_t ApiWs2::setsockopt(uint64_t s, int32_t level, int32_t optname, const void* optval, int32_t optlen) {
  RpcBuffer value(_sized(optval, optlen), optlen, RpcBuffer::kIn);
  return _low32(_forward(kWs2Dll, "setsockopt",
                         {_rpcValue8(s), _rpcValue4(uint32_t(level)), _rpcValue4(uint32_t(optname)),
                          _rpcBuffer(value), _rpcValue4(uint32_t(optlen))}));
}

int32_t ApiWs2::ioctlsocket(uint64_t s, int32_t cmd, uint32_t* argp) {
  int32_t bytes = 0;
  switch (uint32_t(cmd)) {
    case kWs2Fionbio:
    case kWs2Fionread:
    case kWs2Siocatmark:
      bytes = int32_t(sizeof *argp);
      break;
    case kWs2SioRoutingInterfaceQuery:
      bytes = kWs2RoutingQueryBytes;
      break;
    default:
      return kWs2SocketError;
  }
  RpcBuffer argument(argp, bytes, RpcBuffer::kInOut);
  return _low32(_forward(kWs2Dll, "ioctlsocket", {_rpcValue8(s), _rpcValue4(uint32_t(cmd)), _rpcBuffer(argument)}));
}

int32_t ApiWs2::select(int32_t nfds, void* readfds, void* writefds, void* exceptfds, const void* timeout) {
  int32_t readBytes = 0;
  int32_t writeBytes = 0;
  int32_t exceptBytes = 0;
  if (!_fdSetBytes(readfds, &readBytes) || !_fdSetBytes(writefds, &writeBytes) ||
      !_fdSetBytes(exceptfds, &exceptBytes)) {
    return kWs2SocketError;
  }
  RpcBuffer reads(readfds, readBytes, RpcBuffer::kInOut);
  RpcBuffer writes(writefds, writeBytes, RpcBuffer::kInOut);
  RpcBuffer excepts(exceptfds, exceptBytes, RpcBuffer::kInOut);
  RpcBuffer limit(const_cast<void*>(timeout), kWs2TimevalBytes, RpcBuffer::kIn);
  return _low32(_forward(kWs2Dll, "select",
                         {_rpcValue4(uint32_t(nfds)), _rpcBuffer(reads), _rpcBuffer(writes), _rpcBuffer(excepts),
                          _rpcBuffer(limit)}));
}

int32_t ApiWs2::__WSAFDIsSet(uint64_t fd, void* set) {
  int32_t bytes = 0;
  if (!_fdSetBytes(set, &bytes)) return 0;
  RpcBuffer block(set, bytes, RpcBuffer::kInOut);
  return _low32(_forward(kWs2Dll, "__WSAFDIsSet", {_rpcValue4(uint32_t(fd)), _rpcBuffer(block)}));
}

uint32_t ApiWs2::inet_addr(const char* cp) {
  RpcBuffer text(cp);
  return uint32_t(_forward(kWs2Dll, "inet_addr", {_rpcBuffer(text)}));
}

int32_t ApiWs2::gethostname(char* name, int32_t namelen) {
  RpcBuffer buffer(_sized(name, namelen), namelen, RpcBuffer::kInOut);
  return _low32(_forward(kWs2Dll, "gethostname", {_rpcBuffer(buffer), _rpcValue4(uint32_t(namelen))}));
}

// The application's WSADATA comes back whole, lpVendorInfo as its
// WSAStartup left it.
int32_t ApiWs2::WSAStartup(uint16_t version, void* data) {
  RpcBuffer record(data, kWs2WsaDataBytes, RpcBuffer::kInOut);
  return _low32(_forward(kWs2Dll, "WSAStartup", {_rpcValue4(version), _rpcBuffer(record)}));
}

int32_t ApiWs2::WSACleanup() { return _low32(_forward(kWs2Dll, "WSACleanup", {})); }

int32_t ApiWs2::WSAGetLastError() { return _low32(_forward(kWs2Dll, "WSAGetLastError", {})); }

void ApiWs2::WSASetLastError(int32_t error) { _forward(kWs2Dll, "WSASetLastError", {_rpcValue4(uint32_t(error))}); }

}  // namespace QXC::W32
