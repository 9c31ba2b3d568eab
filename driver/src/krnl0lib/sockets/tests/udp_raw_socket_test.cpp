// UDP and raw sockets on the test adapter: the UDP consumer's life, port and
// address tables, the delivery table of unicast and broadcasts, the size probe
// and the kept datagram, received checks, pool limits on both paths, lengths,
// fragments, and raw sockets by protocol.
#include "socket_fixture.h"
#include "krnl0lib/network/nullnicadapter.h"

namespace QXC {
namespace {

using frames::Bytes;

// The unspecified address: a socket bound to it names no address of its own.
const uint8_t kAnyIp[4] = {0, 0, 0, 0};
// The directed broadcast of 169.254/16, the subnet of our address.
const uint8_t kDirected[4] = {169, 254, 255, 255};
// The limited broadcast, which belongs to no subnet.
const uint8_t kAllOnes[4] = {255, 255, 255, 255};

// The IPv4 layer keeps one UDP consumer for all its sockets. The test follows the child pointer
// from empty, through two sockets that share it, and back to empty.
TEST_F(SocketFixture, TheFirstUdpSocketCreatesTheConsumerAndTheLastTakesItAway) {
  inTask([&] {
    makeIp();
    EXPECT_EQ(ip->udpShareMaster->child(), nullptr);
    _NetRef a = makeSocket(udpConfig(kOurIp, 5000));
    ASSERT_TRUE(a);
    NetConsumer* first = ip->udpShareMaster->child();
    ASSERT_NE(first, nullptr);
    // Port 0 asks for a dynamic port, which is read back from the socket afterwards.
    _NetRef b = makeSocket(udpConfig(kOurIp, 0));
    ASSERT_TRUE(b);
    EXPECT_EQ(ip->udpShareMaster->child(), first) << "shared by the second socket";
    const int32_t dynamic = static_cast<UdpSocket*>(b.get())->port;
    EXPECT_GE(dynamic, kFirstDynamicPort);
    // The pool is named after the port that was assigned, not after the 0 in the configuration.
    EXPECT_STREQ(static_cast<UdpSocket*>(b.get())->recvPool.name, ("UDP_" + std::to_string(dynamic) + "_Rx").c_str());
    a.reset();
    // One socket is still attached, so the consumer has to stay.
    EXPECT_EQ(ip->udpShareMaster->child(), first);
    b.reset();
    EXPECT_EQ(ip->udpShareMaster->child(), nullptr) << "gone with the last socket";
    // Asks for the former dynamic port by number: this succeeds only if the destroyed socket gave
    // it back, and it brings up a consumer again.
    _NetRef c = makeSocket(udpConfig(kOurIp, dynamic));
    ASSERT_TRUE(c) << "the destroyed socket's port is free again";
    EXPECT_NE(ip->udpShareMaster->child(), nullptr);
  });
}

// Two refusals with the same code: one for a taken pair of address and port, one for a dynamic
// port that is already reserved.
TEST_F(SocketFixture, ASecondSocketOnATakenAddressAndPortFailsAndTheFirstKeepsReceiving) {
  inTask([&] {
    makeIp();
    _NetRef first = makeSocket(udpConfig(kOurIp, 5000));
    ASSERT_TRUE(first);
    int result = 0;
    _NetRef second = makeSocket(udpConfig(kOurIp, 5000), &result);
    EXPECT_EQ(result, QXERROR_ALREADY_IN_USE);
    EXPECT_TRUE(reportedText(QXERROR_ALREADY_IN_USE, "Failed to attach to parent"));
    _NetRef dynamicTwice = makeSocket(udpConfig(kOurIp, 50001));
    ASSERT_TRUE(dynamicTwice);
    // The address differs from that of the holder, so the pair itself would be new; the
    // reservation goes by port number alone.
    _NetRef third = makeSocket(udpConfig(kAnyIp, 50001), &result);
    EXPECT_EQ(result, QXERROR_ALREADY_IN_USE) << "a reserved dynamic port is refused before the tables";
    // The failed attempt must not have removed or replaced the first socket's entry on its way
    // out.
    receive(udpFrom(kOurIp, 7, 5000, pattern(20)));
    EXPECT_EQ(take(static_cast<Socket*>(first.get())), pattern(20));
  });
}

// Goes through the delivery table with three sockets alive at once, then switches broadcast
// reception at run time.
TEST_F(SocketFixture, UnicastAndBroadcastsReachTheSocketsTheTablesName) {
  inTask([&] {
    makeIp();
    _NetRef bound = makeSocket(udpConfig(kOurIp, 5000));
    _NetRef any = makeSocket(udpConfig(kAnyIp, 5001, true));
    _NetRef both = makeSocket(udpConfig(kOurIp, 5002, true));
    ASSERT_TRUE(bound && any && both);
    // Plain pointers borrowed from the references above, in the order that receiver counts in.
    Socket* sockets[3] = {static_cast<Socket*>(bound.get()), static_cast<Socket*>(any.get()),
                          static_cast<Socket*>(both.get())};
    struct Case {
      const uint8_t* to;
      uint16_t port;
      int receiver;  // index into sockets, -1 none
    };
    // A socket on any address gets no unicast here, only broadcasts; a bound socket gets
    // broadcasts only once they are switched on.
    const Case cases[] = {
        {kOurIp, 5000, 0},    {kDirected, 5000, -1}, {kAllOnes, 5000, -1},  // bound, no broadcast
        {kOurIp, 5001, -1},   {kDirected, 5001, 1},  {kAllOnes, 5001, 1},   // any address, broadcast on
        {kOurIp, 5002, 2},    {kDirected, 5002, 2},  {kAllOnes, 5002, 2},   // bound, broadcast on
        {kOurIp, 5003, -1},   {kDirected, 5003, -1},                          // nobody's port
    };
    uint8_t tag = 0;
    for (const Case& c : cases) {
      // A fresh value for each case, so a datagram left over from an earlier one cannot pass for
      // the expected one.
      ++tag;
      receive(udpFrom(c.to, 7, c.port, Bytes(4, tag)));
      // Every socket is emptied in each case, those that should have nothing included.
      for (int i = 0; i < 3; ++i) {
        const Bytes got = take(sockets[i]);
        if (i == c.receiver) {
          EXPECT_EQ(got, Bytes(4, tag)) << "socket " << i << " case " << int(tag);
        } else {
          EXPECT_TRUE(got.empty()) << "socket " << i << " case " << int(tag);
        }
      }
    }
    // Broadcast reception switched on a port whose entry is another's fails.
    _NetRef other = makeSocket(udpConfig(kAnyIp, 5002));
    // Creation succeeds although port 5002 is in use: the address is another one and broadcasts
    // are off, so no entry collides yet.
    ASSERT_TRUE(other);
    auto* o = static_cast<UdpSocket*>(other.get());
    // The broadcast entry of port 5002 belongs to the third socket, and the flag has to stay 0
    // after the refusal.
    EXPECT_FALSE(o->setBroadcast(true));
    EXPECT_EQ(o->broadcastOn, 0);
    auto* b = static_cast<UdpSocket*>(bound.get());
    // Port 5000 has no broadcast entry, so this one can be added. Taking it out again below stops
    // the broadcasts at once.
    EXPECT_TRUE(b->setBroadcast(true));
    receive(udpFrom(kAllOnes, 7, 5000, Bytes(3, 0x77)));
    EXPECT_EQ(take(b), Bytes(3, 0x77));
    EXPECT_TRUE(b->setBroadcast(false));
    receive(udpFrom(kAllOnes, 7, 5000, Bytes(3, 0x78)));
    EXPECT_TRUE(take(b).empty());
  });
}

// Reads the first datagram in three ways: the probe and the short buffer must leave it in place,
// and the full read takes it. Only then may the second one appear.
TEST_F(SocketFixture, TheSizeProbeAndAShortBufferLeaveTheDatagramFirstInTheQueue) {
  inTask([&] {
    makeIp();
    _NetRef ref = makeSocket(udpConfig(kOurIp, 5000));
    auto* s = static_cast<Socket*>(ref.get());
    int size = -1;
    // An empty queue is an error code even for a probe, so a result of 0 tells the caller that a
    // datagram is there.
    EXPECT_EQ(s->recvFrom(nullptr, nullptr, 0, &size), QXERROR_NO_DATA);
    receive(udpFrom(kOurIp, 4321, 5000, pattern(100, 1)));
    receive(udpFrom(kOurIp, 4322, 5000, pattern(50, 2)));
    EXPECT_EQ(s->recvFrom(nullptr, nullptr, 0, &size), 0);
    EXPECT_EQ(size, 100);
    // One byte less than the 100 waiting: the call fails as a whole and does not hand over a cut
    // datagram.
    Bytes buffer(99);
    EXPECT_EQ(s->recvFrom(nullptr, buffer.data(), 99, &size), QXERROR_NO_MEMORY);
    SocketAddress from{};
    EXPECT_EQ(take(s, &from), pattern(100, 1)) << "still first";
    EXPECT_EQ(from.port, 4321);
    EXPECT_EQ(from.protocol, kProtocolUdp);
    EXPECT_EQ(std::memcmp(from.address.ipv4(), kPeerIp, 4), 0);
    EXPECT_EQ(take(s), pattern(50, 2));
    // A waiting datagram occupies a packet of the pool, so a full count shows that neither the
    // probe nor the failed read kept one.
    EXPECT_EQ(s->recvPool.freeCount(), 64) << "every packet back in the socket's pool";
  });
}

// An empty datagram has nothing to copy, so a probe of length 0 already counts as its full read
// and removes it.
TEST_F(SocketFixture, TheSizeProbeNamesTheSenderAndAnEmptyDatagramIsTakenByALengthOfZero) {
  inTask([&] {
    makeIp();
    _NetRef ref = makeSocket(udpConfig(kOurIp, 5000));
    auto* s = static_cast<Socket*>(ref.get());
    receive(udpFrom(kOurIp, 4400, 5000, {}));
    receive(udpFrom(kOurIp, 4401, 5000, pattern(10, 3)));
    struct Probe {
      const char* what;
      bool withBuffer;
      int length;
      int size;
      uint16_t port;
    };
    // The order of the probes matters: the first takes the empty datagram, and the other two then
    // look at the 10-byte one without removing it. A null buffer makes a probe even with a length
    // of 16.
    uint8_t buffer[16];
    // Each probe leaves a sender the caller can copy into its record.
    for (const Probe& p : {Probe{"the empty one, null buffer", false, 0, 0, 4400},
                           Probe{"the next, null buffer", false, 16, 10, 4401},
                           Probe{"the next, length 0", true, 0, 10, 4401}}) {
      SocketAddress from{};
      int size = -1;
      EXPECT_EQ(s->recvFrom(&from, p.withBuffer ? buffer : nullptr, p.length, &size), 0) << p.what;
      EXPECT_EQ(size, p.size) << p.what;
      EXPECT_EQ(from.port, p.port) << p.what;
      ASSERT_EQ(from.address.kind, IpAddress::V4) << p.what;
      EXPECT_EQ(std::memcmp(from.address.ipv4(), kPeerIp, 4), 0) << p.what;
    }
    EXPECT_EQ(take(s), pattern(10, 3)) << "the empty datagram went with its probe";
    // With a null size pointer too, the call reports the empty queue by its code.
    EXPECT_EQ(s->recvFrom(nullptr, nullptr, 0, nullptr), QXERROR_NO_DATA);
    EXPECT_EQ(s->recvPool.freeCount(), 64);
  });
}

TEST_F(SocketFixture, ReceivedChecksumAndLengthAreVerifiedWhenAsked) {
  inTask([&] {
    makeIp();
    struct Case {
      const char* what;
      int checksum;     // -1 right
      int lengthField;  // -1 right
      bool check;
      bool kept;
    };
    // 24 data bytes and the 8-byte header make 32, so a length field of 40 claims more than
    // arrived. That row sends checksum 0, which over IPv4 means none was computed, so the length
    // check alone must refuse it.
    const Case cases[] = {
        {"right", -1, -1, true, true},
        {"wrong checksum", 0x1234, -1, true, false},
        {"checksum 0 is not verified", 0, -1, true, true},
        {"length field too long", 0, 40, true, false},
        {"wrong checksum, checks off", 0x1234, -1, false, true},
    };
    for (const Case& c : cases) {
      SocketConfig config = udpConfig(kOurIp, 5000);
      config.checkReceived = c.check ? 1 : 0;
      // A new socket for each case on the same port, which works because the one before is
      // destroyed at the end of its round.
      _NetRef ref = makeSocket(config);
      ASSERT_TRUE(ref) << c.what;
      // The MAC's counter runs on across the cases, so each one compares the difference.
      const uint32_t dropped = mac->framesDropped;
      receive(udpFrom(kOurIp, 7, 5000, pattern(24), c.checksum, c.lengthField));
      // A refused datagram leaves the queue empty, and the read then gives size 0.
      EXPECT_EQ(take(static_cast<Socket*>(ref.get())).size(), c.kept ? 24u : 0u) << c.what;
      EXPECT_EQ(mac->framesDropped - dropped, c.kept ? 0u : 1u) << c.what;
    }
    EXPECT_TRUE(reportedText(QXERROR_INTERNAL, "UDP checksum error"));
    EXPECT_TRUE(reportedText(QXERROR_INTERNAL, "UDP invalid length"));
  });
}

// Over IPv4 a zero field means that no checksum was sent; IPv6 has no such exception, so zero
// counts as wrong like any other bad value.
TEST_F(SocketFixture, OverIpv6AZeroUdpChecksumIsRefused) {
  inTask([&] {
    makeIp6();
    // Starts from the IPv4 defaults; the local address is then replaced by the IPv6 one.
    SocketConfig config = udpConfig(kOurIp, 5000);
    uint16_t words[8];
    std::memcpy(words, frames::kOurIp6, sizeof words);
    config._setLocalAddress(IpAddress::fromV6(words));
    // Built directly on the IPv6 layer, so the second step, create(), has to be called by hand
    // before the socket can receive.
    auto* u = new UdpSocket(ip6, config);
    _NetRef ref(u);
    ASSERT_EQ(u->create(), 0);
    struct Case {
      const char* what;
      int checksum;
      bool kept;
    };
    for (const Case& c : {Case{"right checksum", -1, true}, Case{"zero field", 0, false},
                          Case{"wrong checksum", 0x1234, false}}) {
      receive(udp6From(7, 5000, pattern(24), c.checksum));
      EXPECT_EQ(take(u).size(), c.kept ? 24u : 0u) << c.what;
    }
    EXPECT_TRUE(reportedText(QXERROR_INTERNAL, "UDP checksum error"));
    // The socket goes before the layer that it was built on.
    ref.reset();
    ip6Ref.reset();
  });
}

// Sends four datagrams to pools of 0 and 2 packets, which leaves 4 and 2 drops.
TEST_F(SocketFixture, AFullReceivePoolDropsArrivalsAndCountsThem) {
  inTask([&] {
    makeIp();
    for (int32_t poolSize : {0, 2}) {
      _NetRef ref = makeSocket(udpConfig(kOurIp, 5000, false, poolSize));
      auto* s = static_cast<UdpSocket*>(ref.get());
      for (int i = 0; i < 4; ++i) receive(udpFrom(kOurIp, 7, 5000, Bytes(10, uint8_t(i))));
      EXPECT_EQ(s->recvDrops, uint32_t(4 - poolSize)) << poolSize;
      EXPECT_TRUE(reportedText(QXERROR_NO_PACKETS, "UdpSocket: receive pool empty"));
      // The earliest arrivals are the ones kept: a full pool turns the new datagram away and does
      // not push out an old one.
      for (int i = 0; i < poolSize; ++i) EXPECT_EQ(take(s), Bytes(10, uint8_t(i)));
      EXPECT_TRUE(take(s).empty());
      // Each packet of the adapter is either free or posted for receiving, so the sum falls short
      // of the total if a drop loses one.
      EXPECT_EQ(adapter->rxPool.freeCount() + int32_t(adapter->posted.size()), adapter->rxPool.total)
          << "the adapter's pool lost nothing to the drops";
    }
  });
}

// Each case creates a socket with its own send pool, sends one datagram, counts the frames and
// puts the fragments together again.
TEST_F(SocketFixture, SendLengthsFragmentsAndPoolCodes) {
  inTask([&] {
    makeIp();
    // The peer's address is resolved and the frames of that exchange are collected beforehand, so
    // the counts below hold only the datagram's own.
    resolvePeer();
    collect();
    struct Case {
      int length;
      int sendPackets;
      int result;
      size_t frames;
    };
    // With its 8-byte header a datagram is cut into pieces of 1480: 1472 gives one, 1473 gives
    // 1481 bytes and so two, 65507 gives 65,515 bytes and so 45. A pool that runs short midway and
    // one that is empty from the start report different codes, and neither lets a frame out.
    const Case cases[] = {
        {1, 4, 0, 1},
        {1472, 4, 0, 1},
        {1473, 4, 0, 2},
        {3000, 4, 0, 3},
        {3000, 2, kSocketNoFragmentPacket, 0},
        {10, 0, QXERROR_NO_PACKETS, 0},
        {65507, 48, 0, 45},
        {65508, 48, kSocketBadLength, 0},
        {-1, 4, kSocketBadLength, 0},
    };
    for (const Case& c : cases) {
      _NetRef ref = makeSocket(udpConfig(kOurIp, 5000, false, 4, c.sendPackets));
      auto* s = static_cast<Socket*>(ref.get());
      // A length of -1 would turn into a huge size_t, so the data is made empty for it.
      const Bytes data = pattern(size_t(std::max(c.length, 0)));
      SocketAddress to{IpAddress::fromV4(kPeerIp), kProtocolUdp, 6000};
      int sent = -1;
      EXPECT_EQ(s->sendTo(to, data.data(), c.length, &sent), c.result) << c.length;
      const auto out = collect();
      EXPECT_EQ(out.size(), c.frames) << c.length;
      // Holds for the refused sends too: packets already taken for the first fragments have to be
      // returned.
      EXPECT_EQ(s->sendPool.freeCount(), c.sendPackets) << c.length << ": send packets go home";
      if (c.result != 0 || out.empty()) continue;
      EXPECT_EQ(sent, c.length);
      // Reassemble: fragment offsets, UDP header and the data.
      Bytes payload;
      for (const auto& f : out) {
        // Byte 20 of the frame is the flags and offset field, 14 + 6. The mask removes the three
        // flag bits, and the rest counts units of 8 bytes: 185 gives 1480.
        const size_t offset = (frames::be16(&f[20]) & 0x1FFF) * 8u;
        // Each fragment has to start where the one before ended, which shows that they leave in
        // order, without a gap or an overlap.
        ASSERT_EQ(offset, payload.size());
        // The data begins at 14 + 20 = 34 and ends by the IP total length, not by the frame's end,
        // because a short frame may carry padding.
        payload.insert(payload.end(), f.begin() + 34, f.begin() + 14 + frames::be16(&f[16]));
      }
      // The UDP header appears once, in the first fragment, so the whole is 8 bytes longer than
      // the data.
      ASSERT_EQ(payload.size(), size_t(c.length) + 8);
      EXPECT_EQ(frames::be16(&payload[0]), 5000);
      EXPECT_EQ(frames::be16(&payload[2]), 6000);
      EXPECT_EQ(frames::be16(&payload[4]), c.length + 8);
      EXPECT_EQ(Bytes(payload.begin() + 8, payload.end()), data);
    }
    EXPECT_TRUE(reportedText(kSocketBadLength, "Invalid length parameter"));
    EXPECT_TRUE(reportedText(kSocketNoFragmentPacket, "No packets available"));
  });
}

TEST_F(SocketFixture, TheMtuIsBoundedByTheFrameBuffersOfTheAdapterBelow) {
  inTask([&] {
    // Jumbo sizes only where the adapter's buffers hold them.
    struct Limit {
      int maxFrame, buffer, mtu;
    };
    // In the first and last rows the limit is 18 bytes below the smaller bound: 1518 - 18 = 1500
    // for the frame size, and 2048 - 18 = 2030 for the buffer although frames of 9018 would be
    // allowed.
    for (const Limit& l : {Limit{1518, 1536, 1500}, Limit{kJumboMaxFrameSize, kJumboBufferSize, 16344},
                           Limit{9018, 2048, 2030}}) {
      _Ptr<Device> held(static_cast<Device*>(new NullNicAdapter(0, l.maxFrame, l.buffer)));
      EXPECT_EQ(_mtuLimitOf(static_cast<NullNicAdapter*>(held.get())), l.mtu) << l.maxFrame << "/" << l.buffer;
    }
    makeIp();
    struct Case {
      int32_t mtu;
      bool made;
    };
    // Both edges with their neighbours: 68, the smallest MTU that IPv4 permits, passes and 67 does
    // not; 1500 is the limit of this adapter and 1501 is past it.
    for (const Case& c : {Case{-1, false}, Case{19, false}, Case{67, false}, Case{68, true}, Case{1500, true},
                          Case{1501, false}, Case{9000, false}}) {
      SocketConfig config = udpConfig(kOurIp, 5000);
      config.mtu = c.mtu;
      int result = -1;
      _NetRef ref = makeSocket(config, &result);
      EXPECT_EQ(bool(ref), c.made) << c.mtu;
      if (!c.made) EXPECT_EQ(result, QXERROR_BAD_PARAMETER) << c.mtu;
    }
    EXPECT_TRUE(reportedText(QXERROR_BAD_PARAMETER, "Invalid value for MTU"));
  });
}

// Creation refuses an MTU this large, so the test writes the field of a finished socket to show
// that the send path keeps a bound of its own.
TEST_F(SocketFixture, ADatagramNeverRunsPastTheFrameBufferWhateverTheSocketsMtu) {
  inTask([&] {
    makeIp();
    resolvePeer();
    collect();
    _NetRef ref = makeSocket(udpConfig(kOurIp, 5000, false, 4, 8));
    auto* s = static_cast<Socket*>(ref.get());
    SocketAddress to{IpAddress::fromV4(kPeerIp), kProtocolUdp, 6000};
    const Bytes data = pattern(3000);
    // An MTU past the buffers: the datagram is cut at what a buffer holds.
    s->mtu = 9000;
    int sent = 0;
    ASSERT_EQ(s->sendTo(to, data.data(), 3000, &sent), 0);
    const auto out = collect();
    ASSERT_FALSE(out.empty());
    Bytes payload;
    for (const auto& f : out) {
      // Compared with the buffer and not with 1500, since the fragments may be as large as the
      // buffer allows.
      EXPECT_LE(f.size(), size_t(adapter->getBufferSize()));
      payload.insert(payload.end(), f.begin() + 34, f.begin() + 14 + frames::be16(&f[16]));
    }
    // The first 8 bytes are the UDP header; equality of the rest shows that nothing was lost at
    // the cuts.
    EXPECT_EQ(Bytes(payload.begin() + 8, payload.end()), data);
    // One below the IP header would wrap the room: nothing goes out.
    for (int32_t tiny : {0, 10, 19, 20}) {
      s->mtu = tiny;
      EXPECT_NE(s->sendTo(to, data.data(), 100, &sent), 0) << tiny;
      EXPECT_TRUE(collect().empty()) << tiny;
    }
    // One successful and four refused sends later, all 8 packets are back.
    EXPECT_EQ(s->sendPool.freeCount(), 8);
  });
}

// Three sockets listen at once: raw for every protocol, raw for ICMP, and a plain UDP socket. A
// datagram may reach several of them, and none takes it away from the others.
TEST_F(SocketFixture, RawSocketsSeeTheirProtocolOrEveryOne) {
  inTask([&] {
    makeIp();
    SocketConfig all = udpConfig(kOurIp, 0);
    // Protocol 0 on a raw socket stands for every protocol.
    all.protocol = 0;
    SocketConfig icmpOnly = all;
    icmpOnly.protocol = kProtocolIcmp;
    _NetRef every = makeSocket<RawSocket>(all);
    _NetRef icmp = makeSocket<RawSocket>(icmpOnly);
    _NetRef udp = makeSocket(udpConfig(kOurIp, 5000));
    ASSERT_TRUE(every && icmp && udp);
    // The name carries no port, since raw sockets have none.
    EXPECT_STREQ(static_cast<Socket*>(every.get())->recvPool.name, "IP_Rx");
    receive(udpFrom(kOurIp, 7, 5000, Bytes(6, 1)));
    const Bytes echo = frames::icmpEcho(8, 1, 1, 16);
    receive(frames::ipv4(frames::ethernet(mac->macAddress, kPeerMac, 0x0800), kPeerIp, kOurIp, 1, echo));
    receive(frames::ipv4(frames::ethernet(mac->macAddress, kPeerMac, 0x0800), kPeerIp, kOurIp, 6, Bytes(20, 6)));
    SocketAddress from{};
    // A raw socket gets the transport header too: 8 + 6 = 14 bytes, where the UDP socket gets 6.
    EXPECT_EQ(take(static_cast<Socket*>(every.get()), &from).size(), 14u) << "the UDP datagram with its header";
    EXPECT_EQ(from.protocol, kProtocolUdp);
    // Raw delivery leaves the port at 0 even for a UDP datagram.
    EXPECT_EQ(from.port, 0);
    EXPECT_EQ(take(static_cast<Socket*>(every.get()), &from), echo);
    EXPECT_EQ(from.protocol, kProtocolIcmp);
    EXPECT_EQ(take(static_cast<Socket*>(every.get()), &from), Bytes(20, 6));
    EXPECT_EQ(from.protocol, kProtocolTcp);
    EXPECT_EQ(take(static_cast<Socket*>(icmp.get()), &from), echo);
    EXPECT_TRUE(take(static_cast<Socket*>(icmp.get())).empty());
    EXPECT_EQ(take(static_cast<Socket*>(udp.get())), Bytes(6, 1)) << "the UDP socket got it too";
    // Raw send: the payload as given under the protocol of the address.
    resolvePeer();
    collect();
    // Protocol 99 goes into the IP header as given, and the port stays 0 because nothing on this
    // path uses it.
    SocketAddress to{IpAddress::fromV4(kPeerIp), 99, 0};
    EXPECT_EQ(static_cast<Socket*>(every.get())->sendTo(to, echo.data(), int(echo.size()), nullptr), 0);
    const auto out = collect();
    ASSERT_EQ(out.size(), 1u);
    // Byte 23 is 14 + 9, the protocol field of the IP header.
    EXPECT_EQ(out[0][23], 99);
    EXPECT_EQ(Bytes(out[0].begin() + 34, out[0].begin() + 34 + long(echo.size())), echo);
    // 65516 + 20 = 65536, one too many. Without a UDP header the raw limit is 65515, 8 more than
    // for a UDP socket.
    Bytes big(65516);
    EXPECT_EQ(static_cast<Socket*>(every.get())->sendTo(to, big.data(), 65516, nullptr), kSocketBadLength);
  });
}

// Holds the handler in its first run while five more datagrams arrive, then counts how often it
// runs again.
TEST_F(SocketFixture, ArrivalsDuringAHandlerRunCauseOneMoreRunNotOnePerDatagram) {
  // Both flags live outside the task's lambda, so they outlast the socket and the handler that
  // refers to them.
  std::atomic<int> runs{0};
  std::atomic<bool> release{false};
  inTask([&] {
    makeIp();
    _NetRef ref = makeSocket(udpConfig(kOurIp, 5000));
    auto* s = static_cast<Socket*>(ref.get());
    s->setRecvHandler(_Delegate<void()>([&] {
      ++runs;
      while (!release) Task::current()->waitForWakeup(10000);
    }));
    receive(udpFrom(kOurIp, 7, 5000, Bytes(1, 1)));
    // The handler must already be running before more is sent; otherwise the later arrivals could
    // be covered by the first run.
    ASSERT_TRUE(awaitInTask([&] { return runs == 1; }));
    for (int i = 0; i < 5; ++i) receive(udpFrom(kOurIp, 7, 5000, Bytes(1, 2)));
    // The second run finds the flag already set and returns without waiting.
    release = true;
    ASSERT_TRUE(awaitInTask([&] { return runs == 2; }));
    // Gives a wrong third run time to show itself before the count is checked for the last time.
    for (int i = 0; i < 50; ++i) Task::current()->waitForWakeup(10000);
    EXPECT_EQ(runs, 2);
    // The handler read nothing, so all six datagrams are still queued and are taken out here.
    while (!take(s).empty()) {
    }
  });
}

}  // namespace
}  // namespace QXC
