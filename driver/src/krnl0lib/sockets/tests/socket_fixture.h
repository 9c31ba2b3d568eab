// Sockets on a stack of the test adapter: IPv4 without a raw recorder, so
// that raw sockets own the layer's raw slot, and UDP frames from the peer.
#pragma once

#include "../../network/tests/layer_fixture.h"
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
