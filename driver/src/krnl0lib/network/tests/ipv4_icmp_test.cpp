// IPv4 and ICMP on the test adapter: header checks, fragmentation on send,
// reassembly in any order with repeated fragments and ageing, echo replies.
#include "krnl0lib/realtime/realtimer.h"
#include "layer_fixture.h"

namespace QXC {
namespace {

using frames::Bytes;

// Frames built by hand go into an IPv4 layer through receive(), and the tests judge it by the
// datagrams its raw recorder gets and by the frames that collect() returns. Nearly all work runs
// inside a task, and makeIpv4 has to come before anything that touches ip, arp or recorder. Tests
// that count sent frames first resolve the peer and collect once, so that address resolution is
// not counted as output. Fragment tests also watch the layer's reassembly map and the free count
// of its fragment pool, which together show what a rejected or unfinished datagram leaves behind.
class Ipv4Fixture : public LayerFixture {
 protected:
  // The last argument is the header's whole flags and offset field: 0x2000 means more fragments
  // follow, and the low 13 bits are the offset in 8-byte units. Zero is an unfragmented datagram.
  Bytes fromPeer(const Bytes& payload, uint8_t protocol = 17, uint16_t id = 0x1234, uint16_t fragment = 0) {
    return frames::ipv4(frames::ethernet(mac->macAddress, kPeerMac, 0x0800), kPeerIp, kOurIp, protocol, payload, id,
                        fragment);
  }
  // The i / 256 term keeps the bytes from repeating every 256, so a fragment put in the wrong
  // place is noticed. Byte 0 is 0, while byte 1480, where the second fragment starts, is 45 (1480
  // * 13 leaves 40, plus 5).
  static Bytes pattern(size_t n) {
    Bytes b(n);
    for (size_t i = 0; i < n; ++i) b[i] = uint8_t(i * 13 + i / 256);
    return b;
  }
  // The three fragments of a 4008-byte payload as a sender with MTU 1500 cuts them.
  std::vector<Bytes> fragmentsOf(const Bytes& payload, uint16_t id) {
    std::vector<Bytes> out;
    // For 4008 bytes the loop runs at 0, 1480 and 2960 and cuts 1480, 1480 and 1048 bytes. Every
    // piece but the last must be a multiple of 8, since offsets count in eights.
    for (size_t at = 0; at < payload.size(); at += 1480) {
      const size_t n = std::min<size_t>(1480, payload.size() - at);
      const bool more = at + n < payload.size();
      // The fields for a 4008-byte payload are 0x2000, 0x20B9 (offset 185) and 0x0172 (offset 370,
      // no more fragments).
      out.push_back(fromPeer(Bytes(payload.begin() + long(at), payload.begin() + long(at + n)), 17, id,
                             uint16_t((more ? 0x2000 : 0) | at / 8)));
    }
    return out;
  }
};

TEST_F(Ipv4Fixture, HeaderChecksumIsVerifiedWhenAskedAndBadDatagramsAreCounted) {
  struct Case {
    const char* what;
    bool verify;
    bool corrupt;
    size_t delivered;
    uint32_t dropped;
  };
  const Case cases[] = {
      {"good, verified", true, false, 1, 0},
      {"bad, verified", true, true, 0, 1},
      {"bad, not verified", false, true, 1, 0},
  };
  for (const Case& c : cases) {
    inTask([&] {
      // The verify setting is passed when the layer is made, so each case drops the old layer, its
      // raw protocol first, and builds a new one.
      raw.reset();
      ipRef.reset();
      makeIpv4(nullptr, c.verify);
      // The MAC outlives the cases and keeps counting, so only the difference belongs to this
      // case.
      const uint32_t droppedBefore = mac->framesDropped;
      Bytes f = fromPeer(pattern(30));
      // Byte 10 of the IPv4 header, after 14 bytes of Ethernet, is the high byte of the checksum.
      // Address, length and data stay intact, so the unverified case can still expect the whole
      // payload.
      if (c.corrupt) f[14 + 10] ^= 0x40;
      receive(f);
      EXPECT_EQ(recorder->datagrams.size(), c.delivered) << c.what;
      EXPECT_EQ(mac->framesDropped - droppedBefore, c.dropped) << c.what;
      if (c.delivered == 1) EXPECT_EQ(recorder->datagrams[0], pattern(30)) << c.what;
    });
  }
}

TEST_F(Ipv4Fixture, FramesThatLieAboutTheirLengthAreNotRead) {
  inTask([&] {
    makeIpv4();
    Bytes longer = fromPeer(pattern(30));
    // The field at 14 + 2 now claims 1400 bytes, while the datagram in the frame has 20 + 30 = 50.
    frames::put16(&longer[16], 1400);  // total length past the frame
    // The checksum is made right again, with its own field zero while it is computed; otherwise
    // the datagram could be dropped for the checksum and the length check would go untested.
    longer[24] = longer[25] = 0;
    frames::put16(&longer[24], frames::checksum(&longer[14], 20));
    receive(longer);
    Bytes shortHeader = fromPeer(pattern(30));
    // The low half of the byte counts 4-byte words: 4 * 4 = 16 is less than the 20 bytes every
    // IPv4 header has.
    shortHeader[14] = 0x44;  // IHL 4: 16 bytes
    receive(shortHeader);
    EXPECT_TRUE(recorder->datagrams.empty());
  });
}

TEST_F(Ipv4Fixture, A4008BytePayloadLeavesAsThreeFragmentsWithTheInterfaceAddress) {
  const uint8_t unset[4] = {};
  inTask([&] {
    makeIpv4();
    resolvePeer();
    // Throws away the frames from resolving the peer, so the next collect() returns the three
    // fragments alone.
    collect();
    const Bytes payload = pattern(4008);
    ASSERT_EQ(sendDatagram(kPeerIp, 17, payload, unset), 0);
    auto sent = collect();
    ASSERT_EQ(sent.size(), 3u);
    struct Expect {
      uint16_t payload;
      uint16_t offset;  // 8-byte units
      bool more;
    };
    // 1480 / 8 = 185 and 2960 / 8 = 370, and the three payloads add up to 4008.
    const Expect expect[] = {{1480, 0, true}, {1480, 185, true}, {1048, 370, false}};
    Bytes joined;
    for (size_t i = 0; i < 3; ++i) {
      const uint8_t* h = &sent[i][14];
      EXPECT_EQ(Bytes(sent[i].begin(), sent[i].begin() + 6), Bytes(kPeerMac, kPeerMac + 6));
      EXPECT_EQ(h[0], 0x45);
      EXPECT_EQ(frames::be16(h + 2), expect[i].payload + 20) << i;
      // Compared with the first fragment's identification (14 + 4 = 18), because the receiver
      // joins fragments by it.
      EXPECT_EQ(frames::be16(h + 4), frames::be16(&sent[0][18])) << "one identification";
      EXPECT_EQ(frames::be16(h + 6) & 0x1FFF, expect[i].offset) << i;
      EXPECT_EQ((frames::be16(h + 6) & 0x2000) != 0, expect[i].more) << i;
      EXPECT_EQ(frames::be16(h + 6) & 0x4000, 0) << "DF never set";
      EXPECT_EQ(h[8], 128);
      // Summing a header together with its stored checksum gives 0 when that checksum is right.
      EXPECT_EQ(frames::checksum(h, 20), 0) << "header checksum " << i;
      EXPECT_EQ(Bytes(h + 12, h + 16), Bytes(kOurIp, kOurIp + 4)) << "source 0.0.0.0 became the interface's";
      joined.insert(joined.end(), h + 20, h + 20 + expect[i].payload);
    }
    EXPECT_EQ(joined, payload);
    // A full frame: 14 bytes of Ethernet, 20 of IPv4 and 1480 of payload.
    EXPECT_EQ(sent[0].size(), 1514u);
  });
}

// The transport checksum covers the source the datagram leaves with: an
// unset source is the interface's address in the pseudo-header as well.
TEST_F(Ipv4Fixture, TheTransportChecksumOfAnUnsetSourceCoversTheInterfaceAddress) {
  const uint8_t unset[4] = {};
  inTask([&] {
    makeIpv4();
    resolvePeer();
    collect();
    // The last two bytes are the UDP checksum. They start at zero, and the send is expected to
    // fill them in.
    Bytes udp = {0x30, 0x39, 0x30, 0x3A, 0, 0, 0, 0};
    const Bytes data = pattern(40);
    udp.insert(udp.end(), data.begin(), data.end());
    frames::put16(&udp[4], uint16_t(udp.size()));
    ASSERT_EQ(sendDatagram(kPeerIp, 17, udp, unset, kDefaultMtu, 6), 0);
    auto sent = collect();
    ASSERT_EQ(sent.size(), 1u);
    const uint8_t* h = &sent[0][14];
    Bytes pseudo(h + 12, h + 20);  // source and destination as sent
    // Completes the pseudo-header: a zero byte, the protocol, and the UDP length in two bytes. The
    // datagram is 8 + 40 = 48 bytes, so the high byte is 0.
    pseudo.insert(pseudo.end(), {0, 17, 0, uint8_t(udp.size())});
    pseudo.insert(pseudo.end(), h + 20, h + 20 + udp.size());
    EXPECT_EQ(Bytes(h + 12, h + 16), Bytes(kOurIp, kOurIp + 4));
    // In UDP over IPv4 a zero checksum means that none was computed, so it is ruled out
    // separately.
    EXPECT_NE(frames::be16(h + 20 + 6), 0);
    EXPECT_EQ(frames::checksum(pseudo.data(), pseudo.size()), 0) << "checksum over the address sent";
  });
}

TEST_F(Ipv4Fixture, FragmentsInAnyOrderAndRepeatedAreDeliveredOnceInOffsetOrder) {
  const Bytes payload = pattern(4008);
  struct Case {
    const char* what;
    std::vector<int> order;  // fragment indices as they arrive
  };
  // The repeats cover a fragment that is already held, one that arrives before anything else is
  // known, and one whose datagram is already complete.
  const Case cases[] = {
      {"in order", {0, 1, 2}},
      {"reverse", {2, 1, 0}},
      {"middle repeated", {0, 1, 1, 2}},
      {"last repeated first", {2, 2, 0, 1}},
      {"first repeated after completion", {1, 0, 2, 0}},
  };
  // Raised for every case, so a fragment left over from one order cannot complete the datagram of
  // the next.
  uint16_t id = 100;
  for (const Case& c : cases) {
    inTask([&] {
      // One layer serves all cases; a fragment that stays behind in one is still there for the
      // check after the loop.
      if (!ip) makeIpv4();
      recorder->datagrams.clear();
      recorder->viewCounts.clear();
      auto fragments = fragmentsOf(payload, ++id);
      for (int i : c.order) receive(fragments[size_t(i)]);
      ASSERT_EQ(recorder->datagrams.size(), 1u) << c.what;
      EXPECT_EQ(recorder->datagrams[0], payload) << c.what;
      // One view for each distinct fragment: a repeat that was linked in as well would make it 4.
      EXPECT_EQ(recorder->viewCounts[0], 3) << c.what;
      // Orders that do not end in fragment 0 must leave the map empty. In {1, 0, 2, 0} the
      // datagram completes at 2, and the trailing 0 then finds nothing to join and starts a new
      // one.
      EXPECT_TRUE(ip->reassembly.empty() || c.order.back() == 0) << c.what;
    });
  }
  inTask([&] {
    // The late repeat of the last case opened a datagram of its own; all
    // fragments of completed datagrams are back in the pool.
    EXPECT_LE(ip->reassembly.size(), 1);
  });
}

// A fragment as (offset, length, more) of one long pattern, so that every
// fragment of a case carries the datagram's own bytes.
struct Piece {
  // In bytes, and a multiple of 8, because the test divides it by 8 for the header. The largest
  // the field can hold is 8191 * 8 = 65528, which the 64 KB case uses.
  uint32_t offset;
  uint32_t length;
  bool more;
};
// The pieces arrive in the order listed and share one identification, so what comes after a
// dropped datagram starts a new one under the same key.
struct ReassemblyCase {
  const char* what;
  std::vector<Piece> pieces;
  size_t delivered;
  // In "overlap at another offset" two fragments are held, the third overlaps and all of them go,
  // then the last opens a new datagram: 1. In "same offset, another length" the drop comes at the
  // second piece, so two more follow it: 2.
  int32_t held;  // fragments still in reassembly after the case
};
// Overlaps and repeats of another length drop the whole datagram (RFC 5722);
// nothing lies past the last fragment or past 64 KB.
const ReassemblyCase kHostileFragments[] = {
    {"zero-length first fragment", {{0, 0, true}, {0, 1480, true}, {1480, 1480, true}, {2960, 1048, false}}, 1, 0},
    {"same offset, another length", {{0, 1480, true}, {0, 800, true}, {1480, 1480, true}, {2960, 1048, false}}, 0, 2},
    {"overlap at another offset", {{0, 1480, true}, {1480, 1480, true}, {1000, 800, true}, {2960, 1048, false}}, 0, 1},
    {"data past the last fragment", {{2960, 1048, false}, {4008, 8, true}, {0, 1480, true}, {1480, 1480, true}}, 0, 2},
    {"a second, shorter last fragment", {{2960, 1048, false}, {0, 1480, true}, {2960, 8, false}, {1480, 1480, true}}, 0,
     1},
    {"past 64 KB", {{65528, 16, true}}, 0, 0},
    {"not whole 8-byte units", {{0, 1001, true}}, 0, 0},
};

TEST_F(Ipv4Fixture, FragmentsThatOverlapOrReachPastTheDatagramAreNotReassembled) {
  // Long enough for the piece that ends furthest out, 65528 + 16 = 65544.
  const Bytes whole = pattern(65600);
  uint16_t id = 500;
  inTask([&] { makeIpv4(); });
  for (const ReassemblyCase& c : kHostileFragments) {
    inTask([&] {
      recorder->datagrams.clear();
      // Taken anew for each case, because the fragments held by earlier cases are still missing
      // from the pool.
      const int32_t freeBefore = ip->fragmentPool.freeCount();
      ++id;
      for (const Piece& p : c.pieces) {
        const Bytes part(whole.begin() + long(p.offset), whole.begin() + long(p.offset + p.length));
        receive(fromPeer(part, 17, id, uint16_t((p.more ? 0x2000 : 0) | p.offset / 8)));
      }
      ASSERT_EQ(recorder->datagrams.size(), c.delivered) << c.what;
      // The zero-length piece must neither take the place of the real first fragment nor spoil the
      // result, so all 4008 bytes are expected.
      if (c.delivered == 1) EXPECT_EQ(recorder->datagrams[0], Bytes(whole.begin(), whole.begin() + 4008)) << c.what;
      // A rejected piece must return its own packet and those of the datagram it spoiled;
      // otherwise the difference is larger than the case allows.
      EXPECT_EQ(freeBefore - ip->fragmentPool.freeCount(), c.held) << c.what;
    });
  }
}

TEST_F(Ipv4Fixture, AnIncompleteDatagramAgesOutAndItsFragmentsGoHome) {
  inLowTask([&] {
    makeIpv4();
    const int32_t full = ip->fragmentPool.freeCount();
    auto fragments = fragmentsOf(pattern(4008), 7);
    // Fragments 0 and 2 arrive and 1 is kept back, so the datagram cannot complete and holds two
    // packets.
    receive(fragments[0]);
    receive(fragments[2]);
    EXPECT_EQ(ip->reassembly.size(), 1);
    EXPECT_EQ(ip->fragmentPool.freeCount(), full - 2);
    // 31 virtual seconds later any fragment prunes it.
    const int64_t start = _taskMasterTime();
    while (_taskMasterTime() - start < kReassemblyLifetime + 10000000) Task::current()->waitForWakeup(1000000);
    receive(fragmentsOf(pattern(2000), 8)[0]);
    EXPECT_EQ(ip->reassembly.size(), 1) << "only the new datagram";
    // The low 16 bits of the key are the identification, so this tells the new datagram (8) from
    // the aged one (7).
    EXPECT_EQ(ip->reassembly.begin()->key & 0xFFFF, 8u);
    // Would have completed datagram 7 if its other two fragments were still held.
    receive(fragments[1]);
    EXPECT_TRUE(recorder->datagrams.empty()) << "the aged datagram is gone";
    EXPECT_EQ(ip->reassembly.size(), 2) << "its late fragment starts over";
    // One packet for datagram 8 and one for the restarted 7; the two aged fragments are back in
    // the pool.
    EXPECT_EQ(ip->fragmentPool.freeCount(), full - 2);
  });
}

TEST_F(Ipv4Fixture, AFullFragmentPoolPushesOutTheOldestDatagram) {
  inTask([&] { makeIpv4(); });
  // The clock holds still while the pool fills: on a loaded machine the
  // first datagrams would otherwise outlive their lifetime before the check.
  inTask([&] {
    const int32_t full = ip->fragmentPool.freeCount();
    const Bytes first = Bytes(1480, 0x5A);
    // Each first fragment has its own identification and says more will follow, so each opens a
    // datagram and keeps exactly one packet. After full of them the pool is empty.
    for (int32_t id = 0; id < full; ++id) receive(fromPeer(first, 17, uint16_t(id), 0x2000));
    EXPECT_EQ(ip->fragmentPool.freeCount(), 0);
    EXPECT_EQ(ip->reassembly.size(), full);
    // Needs a packet when none is free, which forces the layer to give up a datagram it holds.
    receive(fromPeer(first, 17, uint16_t(full), 0x2000));
    EXPECT_EQ(ip->reassembly.size(), full) << "one in, the oldest out";
    // The key is the source address in the upper 32 bits, then the protocol from bit 16 and the
    // identification below it. Identification 0 came first, so it is the one that must be gone.
    EXPECT_EQ(ip->reassembly.find((uint64_t(_ipv4Key(kPeerIp)) << 32) | (17u << 16) | 0u), ip->reassembly.end());
    EXPECT_NE(ip->reassembly.find((uint64_t(_ipv4Key(kPeerIp)) << 32) | (17u << 16) | uint32_t(full)),
              ip->reassembly.end());
    // A newer datagram still completes (its last fragment pushes out the next oldest).
    receive(fromPeer(Bytes(100, 0x5B), 17, uint16_t(full - 1), 185));
    ASSERT_EQ(recorder->datagrams.size(), 1u);
    // 1480 bytes from the first fragment and 100 from the last, which sits at offset 185 * 8 =
    // 1480.
    EXPECT_EQ(recorder->datagrams[0].size(), 1580u);
  }, 100, 0);
}

TEST_F(Ipv4Fixture, EchoRequestsAreAnsweredWithTheirDataAndBadOnesAreNot) {
  inTask([&] {
    makeIpv4();
    enableIcmp();
    resolvePeer();
    collect();
    struct Case {
      const char* what;
      size_t data;
      bool corrupt;
      size_t replies;  // frames
    };
    // With the 8-byte ICMP header, 4000 data bytes make 4008, so that request arrives as three
    // fragments and its reply leaves as three.
    const Case cases[] = {
        {"56 data bytes", 56, false, 1},
        {"bad ICMP checksum", 56, true, 0},
        {"4000 data bytes", 4000, false, 3},
    };
    for (const Case& c : cases) {
      Bytes echo = frames::icmpEcho(8, 0x4242, 7, c.data);
      // Changes the second data byte after the checksum was computed, so the ICMP checksum fails
      // while the IPv4 header stays right.
      if (c.corrupt) echo[9] ^= 1;
      auto fragments = std::vector<Bytes>();
      if (echo.size() <= 1480) {
        fragments.push_back(fromPeer(echo, 1, 0x77));
      } else {
        for (size_t at = 0; at < echo.size(); at += 1480) {
          const size_t n = std::min<size_t>(1480, echo.size() - at);
          fragments.push_back(fromPeer(Bytes(echo.begin() + long(at), echo.begin() + long(at + n)), 1, 0x78,
                                       uint16_t((at + n < echo.size() ? 0x2000 : 0) | at / 8)));
        }
      }
      // Sent in reverse, so the large request has to be put together from its last fragment
      // backwards before it can be answered.
      for (auto it = fragments.rbegin(); it != fragments.rend(); ++it) receive(*it);
      auto sent = collect();
      ASSERT_EQ(sent.size(), c.replies) << c.what;
      if (c.replies == 0) continue;
      Bytes reply;
      for (const auto& f : sent) {
        EXPECT_EQ(Bytes(f.begin() + 30, f.begin() + 34), Bytes(kPeerIp, kPeerIp + 4)) << c.what;
        EXPECT_EQ(Bytes(f.begin() + 26, f.begin() + 30), Bytes(kOurIp, kOurIp + 4)) << c.what;
        // The payload starts at 14 + 20 = 34 and ends where the IPv4 total length says, so padding
        // at the end of a frame would not get into the reply.
        reply.insert(reply.end(), f.begin() + 34, f.begin() + 14 + frames::be16(&f[16]));
      }
      ASSERT_EQ(reply.size(), echo.size()) << c.what;
      EXPECT_EQ(reply[0], 0) << "echo reply";
      EXPECT_EQ(frames::checksum(reply.data(), reply.size()), 0) << c.what;
      // The first four bytes are type, code and checksum, which differ between request and reply;
      // everything after them must be returned as it came.
      EXPECT_EQ(Bytes(reply.begin() + 4, reply.end()), Bytes(echo.begin() + 4, echo.end()))
          << "identifier, sequence and data unchanged";
    }
  });
}

// Only datagrams for our addresses and broadcasts are taken in; echo is
// answered only for our own address, to a host, so the stack neither answers
// for others nor amplifies, and asks ARP for no martian.
TEST_F(Ipv4Fixture, EchoIsAnsweredOnlyForOurAddressAndToAHost) {
  const uint8_t stranger[4] = {169, 254, 26, 99};
  const uint8_t allOnes[4] = {255, 255, 255, 255};
  const uint8_t directed[4] = {169, 254, 255, 255};
  const uint8_t loopback[4] = {127, 0, 0, 1};
  const uint8_t group[4] = {224, 0, 0, 5};
  const uint8_t unset[4] = {};
  const uint8_t reserved[4] = {240, 0, 0, 1};
  struct Case {
    const char* what;
    const uint8_t* from;
    const uint8_t* to;
    bool reachesRaw;
    size_t replies;
  };
  const Case cases[] = {
      {"ours, from the peer", kPeerIp, kOurIp, true, 1},
      {"to a stranger", kPeerIp, stranger, false, 0},
      {"to loopback", kPeerIp, loopback, false, 0},
      {"to a group", kPeerIp, group, false, 0},
      {"to the limited broadcast", kPeerIp, allOnes, true, 0},
      {"to the directed broadcast", kPeerIp, directed, true, 0},
      {"from the limited broadcast", allOnes, kOurIp, false, 0},
      {"from the directed broadcast", directed, kOurIp, false, 0},
      {"from a group", group, kOurIp, false, 0},
      {"from loopback", loopback, kOurIp, false, 0},
      {"from a reserved address", reserved, kOurIp, false, 0},
      {"from ourselves", kOurIp, kOurIp, false, 0},
      {"from 0.0.0.0", unset, kOurIp, true, 0},
  };
  inTask([&] {
    makeIpv4();
    enableIcmp();
    resolvePeer();
    collect();
    // Read after the peer was resolved, so it already counts the one neighbour a reply needs; a
    // growing cache would mean the stack asked for one of the odd addresses.
    const int32_t cacheBefore = arp->cache.size();
    for (const Case& c : cases) {
      recorder->datagrams.clear();
      // Built directly, as fromPeer fixes both addresses. The Ethernet part stays the same in
      // every case, so only the IPv4 addresses decide the outcome.
      receive(frames::ipv4(frames::ethernet(mac->macAddress, kPeerMac, 0x0800), c.from, c.to, 1,
                           frames::icmpEcho(8, 0x4242, 9, 24)));
      EXPECT_EQ(recorder->datagrams.size(), c.reachesRaw ? 1u : 0u) << c.what;
      auto sent = collect();
      ASSERT_EQ(sent.size(), c.replies) << c.what;
      // The reply must come from the address that was asked.
      if (c.replies == 1) EXPECT_EQ(Bytes(sent[0].begin() + 26, sent[0].begin() + 30), Bytes(c.to, c.to + 4));
    }
    EXPECT_EQ(arp->cache.size(), cacheBefore) << "no martian asked for";
  });
}

TEST_F(Ipv4Fixture, DatagramsToMartiansAreDroppedWithoutAskingArp) {
  const uint8_t unset[4] = {};
  const uint8_t loopback[4] = {127, 0, 0, 1};
  inTask([&] {
    makeIpv4();
    collect();
    // The unset address, loopback and the stack's own address: none of them names a neighbour on
    // the wire.
    for (const uint8_t* to : {unset, loopback, kOurIp}) {
      sendDatagram(to, 17, Bytes(8, 1));
      EXPECT_TRUE(collect().empty());
    }
    // The peer is not resolved in this test, so the cache starts empty and an entry for any of the
    // three destinations would show.
    EXPECT_EQ(arp->cache.size(), 0);
    // One drop for each destination, which shows that the datagrams got as far as ARP and were
    // refused there.
    EXPECT_EQ(arp->dropped, 3);
    EXPECT_EQ(ip->fragmentPool.freeCount(), kFragmentPoolPackets) << "the dropped frames went home";
  });
}

}  // namespace
}  // namespace QXC
