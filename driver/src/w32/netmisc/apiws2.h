// ws2_32.dll for kernel DLLs: the sockets are the application's own, so the
// socket calls travel to the application's Windows Sockets; the byte-order
// conversions, the IPv4 text parsers, connect's family check and
// ioctlsocket's command filter run here.
#pragma once

#include "w32/core/w32exports.h"

#include <cstdint>

namespace QXC::W32 {

class ApiWs2 : public ExportProvider {
 public:
  static constexpr FixedText kLibrary{"ws2_32.dll"};
  const char* dllName() const override { return kLibrary.text; }
  void registerExports() override;

  // Native.
  static QXC_W32_MS uint32_t htonl(uint32_t value);
  static QXC_W32_MS uint32_t htons(uint32_t value);
  static QXC_W32_MS int32_t inet_pton(int32_t family, const char* text, void* address);
  static QXC_W32_MS int32_t InetPtonW(int32_t family, const char16_t* text, void* address);

  // Forwarded to the application's Ws2_32.dll.
  static QXC_W32_MS uint64_t socket(int32_t af, int32_t type, int32_t protocol);
  static QXC_W32_MS int32_t closesocket(uint64_t s);
  static QXC_W32_MS int32_t connect(uint64_t s, const void* name, int32_t namelen);
  static QXC_W32_MS int32_t listen(uint64_t s, int32_t backlog);
  static QXC_W32_MS int32_t shutdown(uint64_t s, int32_t how);
  static QXC_W32_MS int32_t recv(uint64_t s, void* buf, int32_t len, int32_t flags);
  static QXC_W32_MS int32_t send(uint64_t s, const void* buf, int32_t len, int32_t flags);
  static QXC_W32_MS int32_t getsockopt(uint64_t s, int32_t level, int32_t optname, void* optval, int32_t* optlen);
  static QXC_W32_MS int32_t setsockopt(uint64_t s, int32_t level, int32_t optname, const void* optval,
                                       int32_t optlen);
  static QXC_W32_MS int32_t ioctlsocket(uint64_t s, int32_t cmd, uint32_t* argp);
  static QXC_W32_MS int32_t select(int32_t nfds, void* readfds, void* writefds, void* exceptfds,
                                   const void* timeout);
  static QXC_W32_MS int32_t __WSAFDIsSet(uint64_t fd, void* set);
  static QXC_W32_MS uint32_t inet_addr(const char* cp);
  static QXC_W32_MS int32_t gethostname(char* name, int32_t namelen);
  static QXC_W32_MS int32_t WSAStartup(uint16_t version, void* data);
  static QXC_W32_MS int32_t WSACleanup();
  static QXC_W32_MS int32_t WSAGetLastError();
  static QXC_W32_MS void WSASetLastError(int32_t error);
};

}  // namespace QXC::W32

// ntohl and ntohs are the very functions htonl and htons.
#define QXC_W32_BODY_ws2Htonl(Self, name) (&::QXC::W32::ApiWs2::htonl)
#define QXC_W32_BODY_ws2Htons(Self, name) (&::QXC::W32::ApiWs2::htons)
