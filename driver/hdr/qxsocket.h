// The records of the two socket interfaces: the IP socket records with their
// size words, and the classic 8-byte IPv4 address with the protocol codes and
// option flags of QX_openSocket.
#pragma once

#include <cstddef>
#include <cstdint>

#pragma pack(push, 1)
struct QXIpSocketAddress {
  int32_t structSize;  // 40
  int32_t type;        // 0 raw, 1 UDP, 2 TCP client, 3 TCP server, 4 TCP listen
  int32_t port;        // host order
  int32_t protocol;
  int32_t reserved;
  int32_t family;  // 4 or 6
  uint8_t address[16];  // network order; IPv4 in the first 4 bytes
};
static_assert(sizeof(QXIpSocketAddress) == 40);
static_assert(offsetof(QXIpSocketAddress, family) == 20);

struct QXIpSocketConfig {
  int32_t structSize;  // 24
  uint32_t flags;      // bit 0 broadcast, bit 1 fast retransmit
  int32_t reserved;
  int32_t mtu;  // 0: 1500
  int32_t recvPacketCount;
  int32_t sendPacketCount;
};
static_assert(sizeof(QXIpSocketConfig) == 24);

struct QXIpSocketState {
  int32_t structSize;  // 16
  int32_t connected;
  int32_t mtu;
  int32_t reserved;
};
static_assert(sizeof(QXIpSocketState) == 16);

struct QXSocketAddr {
  uint16_t family;   // written as 4
  uint16_t port;     // network order; raw sockets: the IP protocol
  uint32_t address;  // bytes in network order
};
static_assert(sizeof(QXSocketAddr) == 8);
#pragma pack(pop)

constexpr int32_t QX_IP_SOCKET_RAW = 0;
constexpr int32_t QX_IP_SOCKET_UDP = 1;
constexpr int32_t QX_IP_SOCKET_TCP_CLIENT = 2;
constexpr int32_t QX_IP_SOCKET_TCP_SERVER = 3;
constexpr int32_t QX_IP_SOCKET_TCP_LISTEN = 4;
constexpr uint32_t QX_IP_SOCKET_BROADCAST = 0x1;
constexpr uint32_t QX_IP_SOCKET_FAST_RETRANSMIT = 0x2;
constexpr int32_t QX_IP_SOCKET_SET_MTU = 1;

constexpr int32_t QX_PROTOCOL_RAW = 0;
constexpr int32_t QX_PROTOCOL_UDP = 1;
constexpr int32_t QX_PROTOCOL_TCP = 2;
constexpr uint32_t QX_SOCKET_TCP_CLIENT = 0x20;
constexpr uint32_t QX_SOCKET_TCP_SERVER = 0x40;
constexpr uint32_t QX_SOCKET_FAST_RETRANSMIT = 0x800;
constexpr uint32_t QX_SOCKET_SEND_CHECKSUM = 0x200000;
constexpr uint32_t QX_SOCKET_CHECK_RECEIVED = 0x400000;
constexpr uint32_t QX_SOCKET_BROADCAST = 0x800000;
constexpr uint32_t QX_SOCKET_ACCEPT_NO_WAIT = 0x1;
constexpr uint32_t QX_SOCKET_ACCEPT_WAIT_10S = 0x400;
