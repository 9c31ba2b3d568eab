// Sockets on a stack of the test adapter: IPv4 without a raw recorder, so
// that raw sockets own the layer's raw slot, and UDP frames from the peer.
#pragma once

#include "../../network/tests/ipv6_frames.h"
#include "../../network/tests/layer_fixture.h"
#include "krnl0lib/network/ipv6.h"
#include "krnl0lib/sockets/ipprotocol.h"
#include "krnl0lib/sockets/rawsocket.h"
#include "krnl0lib/sockets/socketsvc.h"
#include "krnl0lib/sockets/udpsocket.h"

namespace QXC {

class SocketFixture : public LayerFixture {
 protected:
  void makeIp() {
    _NetRef dispatcher;
    ASSERT_EQ(mac->getDispatcher(NetConsumer::kIpv4, &dispatcher), 0);
    Ipv4Config c{};
    std::memcpy(c.address, kOurIp, 4);
    std::memcpy(c.subnetMask, kMask16, 4);
    ASSERT_EQ(static_cast<EtherTypeDispatcher*>(dispatcher.get())->createIpv4(&ipRef, c, true), 0);
    ip = static_cast<Ipv4*>(ipRef.get());
    arp = static_cast<Arp*>(ip->arp.get());
  }

  // IPv6 on the MAC consumer at fe80::26:1 (from inside a task).
  void makeIp6() {
    _NetRef dispatcher;
    ASSERT_EQ(mac->getDispatcher(NetConsumer::kIpv6, &dispatcher), 0);
    Ipv6Config c{};
    std::memcpy(c.address, frames::kOurIp6, 16);
    ASSERT_EQ(static_cast<EtherTypeDispatcher*>(dispatcher.get())->createIpv6(&ip6Ref, c), 0);
    ip6 = static_cast<Ipv6*>(ip6Ref.get());
  }
  // A UDP datagram from the peer over IPv6, with its checksum or the one given.
  frames::Bytes udp6From(uint16_t sourcePort, uint16_t destinationPort, const frames::Bytes& data,
                         int checksum = -1) {
    frames::Bytes u(8);
    frames::put16(&u[0], sourcePort);
    frames::put16(&u[2], destinationPort);
    frames::put16(&u[4], uint16_t(8 + data.size()));
    u.insert(u.end(), data.begin(), data.end());
    uint16_t sum = frames::checksum6(frames::kPeerIp6, frames::kOurIp6, 17, u);
    if (sum == 0) sum = 0xFFFF;
    frames::put16(&u[6], checksum >= 0 ? uint16_t(checksum) : sum);
    return frames::ipv6(frames::ethernet(mac->macAddress, kPeerMac, 0x86DD), frames::kPeerIp6, frames::kOurIp6, 17,
                        u);
  }

  static SocketConfig udpConfig(const uint8_t* address, int32_t port, bool broadcast = false, int32_t recv = 64,
                                int32_t sendCount = 64) {
    SocketConfig c{};
    c.broadcast = broadcast ? 1 : 0;
    c.sendChecksum = 1;
    c.checkReceived = 1;
    c.recvPacketCount = recv;
    c.sendPacketCount = sendCount;
    c._setLocalAddress(IpAddress::fromV4(address));
    c.port = port;
    return c;
  }
  // A created UDP socket (empty reference and the code when creation failed).
  template <typename T = UdpSocket>
  _NetRef makeSocket(const SocketConfig& c, int* result = nullptr) {
    auto* s = new T(ip, c);
    _NetRef ref(s);
    const int r = s->create();
    if (result != nullptr) *result = r;
    if (r != 0) ref.reset();
    return ref;
  }

  // A UDP datagram from the peer with a right checksum (or the one given).
  frames::Bytes udpFrom(const uint8_t* to, uint16_t sourcePort, uint16_t destinationPort,
                        const frames::Bytes& data, int checksum = -1, int lengthField = -1) {
    frames::Bytes u(8);
    frames::put16(&u[0], sourcePort);
    frames::put16(&u[2], destinationPort);
    frames::put16(&u[4], uint16_t(lengthField >= 0 ? lengthField : int(8 + data.size())));
    u.insert(u.end(), data.begin(), data.end());
    if (checksum < 0) {
      frames::Bytes pseudo(kPeerIp, kPeerIp + 4);
      pseudo.insert(pseudo.end(), to, to + 4);
      pseudo.push_back(0), pseudo.push_back(17);
      pseudo.push_back(uint8_t(u.size() >> 8)), pseudo.push_back(uint8_t(u.size()));
      pseudo.insert(pseudo.end(), u.begin(), u.end());
      uint16_t sum = frames::checksum(pseudo.data(), pseudo.size());
      frames::put16(&u[6], sum == 0 ? 0xFFFF : sum);
    } else {
      frames::put16(&u[6], uint16_t(checksum));
    }
    const bool group = to[3] == 255;
    return frames::ipv4(frames::ethernet(group ? kBroadcastMac : mac->macAddress, kPeerMac, 0x0800), kPeerIp, to,
                        17, u);
  }
  _NetRef ip6Ref;
  Ipv6* ip6 = nullptr;

  static frames::Bytes pattern(size_t n, uint8_t seed = 0) {
    frames::Bytes b(n);
    for (size_t i = 0; i < n; ++i) b[i] = uint8_t(i * 7 + seed + i / 251);
    return b;
  }
  // The next datagram of socket s (empty on NO_DATA).
  static frames::Bytes take(Socket* s, SocketAddress* from = nullptr) {
    int size = 0;
    if (s->recvFrom(nullptr, nullptr, 0, &size) != 0) return {};
    frames::Bytes b(size_t(size) + 1);
    SocketAddress a{};
    EXPECT_EQ(s->recvFrom(&a, b.data(), int(b.size()), &size), 0);
    b.resize(size_t(size));
    if (from != nullptr) *from = a;
    return b;
  }
};

}  // namespace QXC
