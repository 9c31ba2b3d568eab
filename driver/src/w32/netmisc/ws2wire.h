// What crosses between a kernel DLL's sockets calls and the application's
// Windows Sockets: the fixed sizes of the records that travel, the address
// family this side checks and the ioctlsocket commands it lets through.
#pragma once

#include <cstdint>

namespace QXC::W32 {

constexpr int32_t kWs2AfInet = 2;               // AF_INET
constexpr int32_t kWs2SocketError = -1;         // SOCKET_ERROR
constexpr int32_t kWs2NotSupported = 50;        // ERROR_NOT_SUPPORTED, connect's report
constexpr int32_t kWs2SockaddrInBytes = 16;     // SOCKADDR_IN
constexpr int32_t kWs2TimevalBytes = 8;         // two 32-bit fields
constexpr int32_t kWs2WsaDataBytes = 408;       // WSADATA, 64-bit layout
constexpr int32_t kWs2RoutingQueryBytes = 16;   // the SOCKADDR_IN of SIO_ROUTING_INTERFACE_QUERY

// A kernel DLL's fd_set: a 32-bit count, 4 bytes of padding, then 8-byte
// SOCKET entries. The usual block carries the count and 31 entries whole.
constexpr int32_t kWs2FdSetHeaderBytes = 8;
constexpr int32_t kWs2FdSetBlockBytes = 260;
constexpr int32_t kWs2FdSetEntryBytes = 8;
// The most sockets a set may name: a larger count is no set a caller built.
constexpr uint32_t kWs2FdSetLargest = 1024;

// The ioctlsocket commands that reach the application.
constexpr uint32_t kWs2Fionbio = 0x8004667E;
constexpr uint32_t kWs2Fionread = 0x4004667F;
constexpr uint32_t kWs2Siocatmark = 0x40047307;
constexpr uint32_t kWs2SioRoutingInterfaceQuery = 0xC8000014;

// The bytes of a set that travel: the usual 260-byte block, or the count's
// entries whole when the set holds more than that block carries; 0 when the
// count is beyond any set.
inline int32_t _ws2FdSetBytes(uint32_t count) {
  if (count > kWs2FdSetLargest) return 0;
  const int32_t whole = kWs2FdSetHeaderBytes + int32_t(count) * kWs2FdSetEntryBytes;
  return whole > kWs2FdSetBlockBytes ? whole : kWs2FdSetBlockBytes;
}

}  // namespace QXC::W32
