// TCP sockets on the test adapter, with the peer played by the test: segments
// built byte by byte and injected, and the socket's segments read back from
// the adapter's ring with the master time at which each went out.
#pragma once

#include "socket_fixture.h"
#include "krnl0lib/sockets/tcprolesockets.h"
#include "krnl0lib/sockets/tcpsequence.h"

#include <functional>

namespace QXC {

namespace tcpwire {
constexpr uint8_t FIN = 0x01, SYN = 0x02, RST = 0x04, PSH = 0x08, ACK = 0x10;
}

// One segment as the socket sent it.
struct SentSegment {
  int64_t time;
  uint16_t sourcePort, destinationPort;
  uint32_t seq, ack;
  uint8_t flags;
  uint16_t window;
  frames::Bytes options;
  frames::Bytes data;
  bool checksumRight;
};

class TcpFixture : public SocketFixture {
 protected:
  static constexpr uint16_t kPeerPort = 40000;
  static constexpr uint16_t kListenPort = 8000;

  static SocketConfig tcpConfig(int32_t port, int32_t role, int32_t recv = 64, int32_t sendCount = 64) {
    SocketConfig c = udpConfig(kOurIp, port, false, recv, sendCount);
    c.protocol = kProtocolTcp;
    c.tcpRole = role;
    return c;
  }

  template <typename T>
  T* made(_NetRef& ref, const SocketConfig& c) {
    int result = -1;
    ref = makeSocket<T>(c, &result);
    EXPECT_EQ(result, 0);
    return static_cast<T*>(ref.get());
  }

  // A segment from the peer with a right checksum (options padded by the caller).
  frames::Bytes segment(uint16_t from, uint16_t to, uint32_t seq, uint32_t ack, uint8_t flags, uint16_t window,
                        const frames::Bytes& data = {}, const frames::Bytes& options = {}, bool goodSum = true) {
    frames::Bytes t(20, 0);
    frames::put16(&t[0], from);
    frames::put16(&t[2], to);
    put32(&t[4], seq);
    put32(&t[8], ack);
    t[12] = uint8_t(((20 + options.size()) / 4) << 4);
    t[13] = flags;
    frames::put16(&t[14], window);
    t.insert(t.end(), options.begin(), options.end());
    t.insert(t.end(), data.begin(), data.end());
    frames::Bytes pseudo(kPeerIp, kPeerIp + 4);
    pseudo.insert(pseudo.end(), kOurIp, kOurIp + 4);
    pseudo.push_back(0), pseudo.push_back(6);
    pseudo.push_back(uint8_t(t.size() >> 8)), pseudo.push_back(uint8_t(t.size()));
    pseudo.insert(pseudo.end(), t.begin(), t.end());
    uint16_t sum = frames::checksum(pseudo.data(), pseudo.size());
    frames::put16(&t[16], goodSum ? sum : uint16_t(sum ^ 0x5A5A));
    return frames::ipv4(frames::ethernet(mac->macAddress, kPeerMac, 0x0800), kPeerIp, kOurIp, 6, t);
  }
  static frames::Bytes synOptions(uint16_t mssValue, int shift) {
    frames::Bytes o = {2, 4, uint8_t(mssValue >> 8), uint8_t(mssValue)};
    if (shift >= 0) o.insert(o.end(), {1, 3, 3, uint8_t(shift)});
    return o;
  }
  static void put32(uint8_t* p, uint32_t v) {
    p[0] = uint8_t(v >> 24), p[1] = uint8_t(v >> 16), p[2] = uint8_t(v >> 8), p[3] = uint8_t(v);
  }
  static uint32_t be32(const uint8_t* p) { return uint32_t(p[0]) << 24 | uint32_t(p[1]) << 16 | uint32_t(p[2]) << 8 | p[3]; }

  // The TCP segments sent since the last call, in order.
  std::vector<SentSegment> sent() {
    collect();
    std::vector<SentSegment> out;
    bool arpAsked = false;
    // The adapter's send path appends under its transmit lock.
    std::vector<std::pair<int64_t, frames::Bytes>> stamps;
    {
      _SpinGuard guard(adapter->txLock);
      stamps.assign(adapter->stamps.begin() + long(std::min(stampsSeen, adapter->stamps.size())), adapter->stamps.end());
    }
    for (size_t k = 0; k < stamps.size(); ++k) {
      const size_t i = k;
      const frames::Bytes& f = stamps[i].second;
      if (isArpRequestFor(f, kPeerIp)) arpAsked = true;
      if (f.size() < 54 || frames::be16(&f[12]) != 0x0800 || f[23] != 6) continue;
      const size_t ipLength = size_t(f[14] & 0xF) * 4;
      const size_t total = frames::be16(&f[16]);
      const uint8_t* t = &f[14 + ipLength];
      const size_t tcpLength = total - ipLength;
      const size_t offset = size_t(t[12] >> 4) * 4;
      SentSegment s{};
      s.time = stamps[i].first;
      s.sourcePort = frames::be16(t);
      s.destinationPort = frames::be16(t + 2);
      s.seq = be32(t + 4);
      s.ack = be32(t + 8);
      s.flags = t[13];
      s.window = frames::be16(t + 14);
      s.options.assign(t + 20, t + offset);
      s.data.assign(t + offset, t + tcpLength);
      frames::Bytes pseudo(&f[26], &f[34]);
      pseudo.push_back(0), pseudo.push_back(6);
      pseudo.push_back(uint8_t(tcpLength >> 8)), pseudo.push_back(uint8_t(tcpLength));
      pseudo.insert(pseudo.end(), t, t + tcpLength);
      s.checksumRight = frames::checksum(pseudo.data(), pseudo.size()) == 0;
      out.push_back(s);
    }
    stampsSeen += stamps.size();
    // The peer answers ARP as a host would (entries age while a case runs).
    if (arpAsked) receive(frames::arp(mac->macAddress, 2, kPeerMac, kPeerIp, mac->macAddress, kOurIp));
    return out;
  }
  // Waits (virtual time) until a segment matching wanted went out; returns it.
  bool awaitSent(const std::function<bool(const SentSegment&)>& wanted, SentSegment* found = nullptr) {
    return awaitInTask([&] {
      for (const SentSegment& s : sent()) {
        pending.push_back(s);
      }
      for (size_t i = 0; i < pending.size(); ++i) {
        if (wanted(pending[i])) {
          if (found != nullptr) *found = pending[i];
          pending.erase(pending.begin(), pending.begin() + long(i) + 1);
          return true;
        }
      }
      return false;
    });
  }
  void forget() {
    sent();
    pending.clear();
  }

  size_t stampsSeen = 0;
  std::vector<SentSegment> pending;
};

}  // namespace QXC
