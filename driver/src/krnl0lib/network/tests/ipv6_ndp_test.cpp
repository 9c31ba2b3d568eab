// IPv6 and NDP on the test adapter: the fixed header and group addresses,
// fragments on send and reassembly in any order, echo replies, answers to
// solicitations, held datagrams, the solicitation count-down in virtual time,
// and a neighbour cache that takes only answers it asked for.
#include "krnl0lib/network/icmpv6.h"
#include "krnl0lib/network/ipv6.h"
#include "krnl0lib/network/ndp.h"
#include "krnl0lib/network/vlan.h"
#include "krnl0lib/realtime/realtimer.h"
#include "ipv6_frames.h"
#include "layer_fixture.h"

namespace QXC {
namespace {

using frames::Bytes;
using frames::kOurIp6;
using frames::kPeerIp6;

// Differs from kPeerMac, so the bytes read back from the cache tell which advertisement was taken.
const uint8_t kForgedMac[6] = {0x02, 0x66, 0x66, 0x66, 0x66, 0x66};
// On the same link as our address and the peer's but equal to neither, so a frame about it
// concerns a third host.
const uint8_t kStrangerIp6[16] = {0xFE, 0x80, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0x26, 0, 0x77};
const uint8_t kAllNodes[16] = {0xFF, 0x02, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1};

// A test calls makeIpv6 inside a task before using any other helper here, as ip6, ndp, recorder6
// and sendPool are null until then. Frames go in through receive and what the stack sends comes
// back from collect. Datagrams that IPv6 passes up end in recorder6. The offsets in the static
// frame helpers are for untagged Ethernet frames.
class Ipv6Fixture : public LayerFixture {
 protected:
  // Goes from the top of the stack down, the reverse of the order of creation: the send pool, the
  // raw-IP consumer, IPv6, then the VLAN it may stand on. The base class takes its own part down
  // last, since these layers are attached to it.
  void TearDown() override {
    inTask([&] {
      // Still null when a test never called makeIpv6, or when an ASSERT in it returned before the
      // pool was made.
      if (sendPool != nullptr) {
        sendPool->freeAll();
        delete sendPool;
      }
      raw6.reset();
      ip6Ref.reset();
      vlan.reset();
    });
    LayerFixture::TearDown();
  }

  // IPv6 on the MAC consumer with a raw-IP recorder and a pool to send from
  // (from inside a task).
  void makeIpv6(NetConsumer* parent = nullptr) {
    _NetRef dispatcher;
    // An ASSERT here leaves only makeIpv6, not the test body that called it, so after a failure
    // the caller goes on with members that may be null.
    ASSERT_EQ((parent != nullptr ? parent : mac)->getDispatcher(NetConsumer::kIpv6, &dispatcher), 0);
    Ipv6Config c{};
    std::memcpy(c.address, kOurIp6, 16);
    ASSERT_EQ(static_cast<EtherTypeDispatcher*>(dispatcher.get())->createIpv6(&ip6Ref, c), 0);
    // Plain pointers borrowed from the references: ip6 and ndp are valid only as long as ip6Ref
    // holds the consumer.
    ip6 = static_cast<Ipv6*>(ip6Ref.get());
    ndp = static_cast<Ndp*>(ip6->ndp.get());
    // The creator puts a RecordingProtocol where a raw-IP consumer would be made, which is why the
    // cast of raw6 below is valid.
    ASSERT_EQ(ip6->rawShareMaster->getOrCreate(&raw6, NetShareMaster::Creator([](SharedNetConsumer** out) {
                *out = new RecordingProtocol();
                return 0;
              })),
              0);
    recorder6 = static_cast<RecordingProtocol*>(raw6.get());
    sendPool = new PacketPool();
    ASSERT_EQ(sendPool->allocateFor(ip6, kSendPoolPackets), 0);
  }
  // Without this call an echo request still reaches raw IP but gets no reply; the echo test checks
  // both states.
  void enableEcho() {
    QXNetworkIcmpConfig c{0, 1, 1};
    ASSERT_EQ(ip6->setIcmpConfig(c), 0);
  }

  // The Ethernet header is the same for each frame, from kPeerMac to our MAC. Only the IPv6 part
  // varies with the arguments.
  Bytes fromPeer(uint8_t nextHeader, const Bytes& payload, uint8_t hopLimit = 255,
                 const uint8_t* to = kOurIp6) {
    return frames::ipv6(frames::ethernet(mac->macAddress, kPeerMac, 0x86DD), kPeerIp6, to, nextHeader, payload,
                        hopLimit);
  }
  Bytes solicitation(const uint8_t* target, const uint8_t* sourceIp = kPeerIp6, const uint8_t* sourceMac = kPeerMac,
                     uint8_t hopLimit = 255) {
    // The IPv6 destination is the solicited-node group of the target, for fe80::26:1 the group
    // ff02::1:ff26:1, while the Ethernet destination is our own MAC rather than the 33:33 group
    // address.
    uint8_t group[16];
    frames::solicitedNode(target, group);
    // The checksum covers the source and the group, so both must be the addresses that go into the
    // IPv6 header below. Option 1 carries the sender's link-layer address.
    const Bytes m = frames::icmpv6(135, 0, frames::ndpBody(0, target, 1, sourceMac), sourceIp, group);
    return frames::ipv6(frames::ethernet(mac->macAddress, sourceMac, 0x86DD), sourceIp, group, 58, m, hopLimit);
  }
  // An answer as the target itself would give it: target is also the IPv6 source, and targetMac is
  // both the Ethernet source and the content of option 2. Flags 0x60 are solicited (0x40) and
  // override (0x20).
  Bytes advertisement(const uint8_t* target, const uint8_t* targetMac) {
    const Bytes m = frames::icmpv6(136, 0, frames::ndpBody(0x60, target, 2, targetMac), target, kOurIp6);
    return frames::ipv6(frames::ethernet(mac->macAddress, targetMac, 0x86DD), target, kOurIp6, 58, m);
  }
  static bool isSolicitationFor(const Bytes& f, const uint8_t* target) {
    // 86 bytes are 14 of Ethernet, 40 of IPv6, 24 of solicitation and 8 of address option. Next
    // header is at 14 + 6 = 20, the ICMPv6 type at 54 and the target at 54 + 8 = 62. The length is
    // tested first so that the other reads stay inside the frame.
    return f.size() >= 86 && frames::be16(&f[12]) == 0x86DD && f[20] == 58 && f[54] == 135 &&
           std::memcmp(&f[62], target, 16) == 0;
  }
  // 54 bytes hold the Ethernet and the fixed IPv6 header, so a caller may read the next header at
  // 20 after this returns true.
  static bool isIpv6(const Bytes& f) { return f.size() >= 54 && frames::be16(&f[12]) == 0x86DD; }
  // Resolves the peer: a datagram waits for NDP, the peer answers.
  void resolvePeer() {
    // Needs an empty neighbour cache, as the wait below is for a size of exactly one. The
    // solicitation and the released datagram are left among the sent frames, so a test that counts
    // frames calls collect() first to discard them.
    ASSERT_EQ(sendDatagram6(kPeerIp6, 17, Bytes(8, 0x11)), 0);
    ASSERT_TRUE(awaitInTask([&] { return ndp->table.map.size() == 1; }));
    receive(advertisement(kPeerIp6, kPeerMac));
  }
  // Returns -1 when the pool has no packet or the chain cannot be filled, otherwise the result of
  // sendTo. A result of 0 does not mean that the datagram has left: it may wait for neighbour
  // resolution or be dropped later.
  int sendDatagram6(const uint8_t* to, int protocol, const Bytes& payload, const uint8_t* from = kOurIp6) {
    Packet* p = sendPool->request();
    if (p == nullptr) return -1;
    IpPacket* view = ip6->allocView(p);
    // fillChain draws the further packets of a long payload from here: 4008 bytes need three
    // packets, the one requested above and two from this delegate.
    auto source = _Delegate<Packet*()>([this] { return sendPool->request(); });
    if (!IpPacket::fillChain(view, nullptr, 0, payload.data(), uint32_t(payload.size()), source, kDefaultMtu)) {
      return -1;
    }
    // No checksum position is given because the payloads are plain patterns that the tests expect
    // to find unchanged on the wire.
    return ip6->sendTo(view, _ipv6Address(from), _ipv6Address(to), protocol, int(payload.size()),
                       kNoChecksumPosition, kDefaultMtu);
  }
  static Bytes pattern(size_t n) {
    Bytes b(n);
    // i * 13 alone repeats every 256 bytes; adding i / 256 shifts each block by one, so data
    // misplaced by 256 bytes is noticed. Byte 0 is 0, while byte 256 is 3328 + 1, which is 1 after
    // the cut to eight bits.
    for (size_t i = 0; i < n; ++i) b[i] = uint8_t(i * 13 + i / 256);
    return b;
  }
  // The fragments of payload as Linux cuts them for MTU 1500: 1448 bytes each.
  std::vector<Bytes> fragmentsOf(const Bytes& payload, uint32_t id, uint8_t nextHeader = 17) {
    std::vector<Bytes> out;
    // 1500 less 40 for IPv6 and 8 for the fragment header leaves 1452, and 1448 is the largest
    // multiple of 8 within it. 4008 bytes give pieces of 1448, 1448 and 1112 at offsets 0, 1448
    // and 2896. An empty payload gives no fragments.
    for (size_t at = 0; at < payload.size(); at += 1448) {
      const size_t n = std::min<size_t>(1448, payload.size() - at);
      // The more flag is set while data remains after this piece: 2896 + 1112 equals 4008, so the
      // third piece carries it clear.
      out.push_back(frames::fragment6(frames::ethernet(mac->macAddress, kPeerMac, 0x86DD), kPeerIp6, kOurIp6,
                                      nextHeader, Bytes(payload.begin() + long(at), payload.begin() + long(at + n)),
                                      uint32_t(at), at + n < payload.size(), id));
    }
    return out;
  }
  // The ICMPv6 message of a sent frame checks out against its pseudo-header.
  static bool icmpv6ChecksumHolds(const Bytes& f) {
    // The message length is taken from the payload length field at 18, so the frame must really
    // hold that many bytes and have no extension header before ICMPv6.
    const Bytes m(f.begin() + 54, f.begin() + 54 + frames::be16(&f[18]));
    // The sum runs over the stored checksum as well, so an intact message gives zero.
    return frames::checksum6(&f[22], &f[38], 58, m) == 0;
  }

  static constexpr int32_t kSendPoolPackets = 16;
  // These references keep the consumers alive until TearDown. Of the pointers below, only sendPool
  // is owned by the fixture and deleted there.
  _NetRef ip6Ref, raw6, vlan;
  Ipv6* ip6 = nullptr;
  Ndp* ndp = nullptr;
  RecordingProtocol* recorder6 = nullptr;
  PacketPool* sendPool = nullptr;
};

// A group address needs no neighbour entry, as its MAC is 33:33 followed by the low four bytes of
// the address: ff02::1 becomes 33:33:00:00:00:01. The datagram can therefore leave at once, as the
// only frame.
TEST_F(Ipv6Fixture, DatagramsToGroupsGoTo3333WithoutSolicitingAndCarryTheFixedHeader) {
  const uint8_t unset[16] = {};
  inTask([&] {
    makeIpv6();
    ASSERT_EQ(sendDatagram6(kAllNodes, 17, pattern(10), unset), 0);
    auto sent = collect();
    ASSERT_EQ(sent.size(), 1u) << "no solicitation for a group";
    const Bytes& f = sent[0];
    const uint8_t group[6] = {0x33, 0x33, 0, 0, 0, 1};
    EXPECT_EQ(Bytes(f.begin(), f.begin() + 6), Bytes(group, group + 6));
    EXPECT_EQ(Bytes(f.begin() + 6, f.begin() + 12), Bytes(mac->macAddress, mac->macAddress + 6));
    EXPECT_EQ(frames::be16(&f[12]), 0x86DD);
    EXPECT_EQ(frames::be32(&f[14]), 0x60000000u) << "version 6, class and flow 0";
    EXPECT_EQ(frames::be16(&f[18]), 10) << "payload length";
    EXPECT_EQ(f[20], 17) << "next header";
    EXPECT_EQ(f[21], 255) << "hop limit";
    EXPECT_EQ(Bytes(f.begin() + 22, f.begin() + 38), Bytes(kOurIp6, kOurIp6 + 16)) << "unset source: ours";
    EXPECT_EQ(Bytes(f.begin() + 38, f.begin() + 54), Bytes(kAllNodes, kAllNodes + 16));
    EXPECT_EQ(Bytes(f.begin() + 54, f.end()), pattern(10));
    EXPECT_TRUE(ndp->table.map.empty());
    // IPv6 has no broadcast, yet the call must still fill in a whole address: the kind has to be
    // V6 and all 16 bytes zero.
    IpAddress none;
    ip6->getBroadcastAddress(&none);
    EXPECT_EQ(none.kind, IpAddress::V6);
    EXPECT_EQ(Bytes(_ipv6Bytes(none), _ipv6Bytes(none) + 16), Bytes(16, 0)) << "no broadcast in IPv6";
  });
}

TEST_F(Ipv6Fixture, A4008BytePayloadLeavesAsThreeFragmentsOf1448_1448_1112) {
  inTask([&] {
    makeIpv6();
    resolvePeer();
    // Discards the solicitation and the datagram of resolvePeer, so that sent[0] below is the
    // first fragment.
    collect();
    const Bytes payload = pattern(4008);
    ASSERT_EQ(sendDatagram6(kPeerIp6, 17, payload), 0);
    auto sent = collect();
    ASSERT_EQ(sent.size(), 3u);
    struct Expect {
      uint16_t data;
      uint16_t offset;  // 8-byte units
      bool more;
    };
    // Offsets count 8-byte units: 1448 / 8 = 181 and 2896 / 8 = 362. Only the last piece has the
    // more flag clear.
    const Expect expect[] = {{1448, 0, true}, {1448, 181, true}, {1112, 362, false}};
    Bytes joined;
    for (size_t i = 0; i < 3; ++i) {
      const Bytes& f = sent[i];
      EXPECT_EQ(Bytes(f.begin(), f.begin() + 6), Bytes(kPeerMac, kPeerMac + 6)) << i;
      EXPECT_EQ(frames::be16(&f[18]), expect[i].data + 8) << "payload length with the fragment header " << i;
      EXPECT_EQ(f[20], 44) << "fragment header follows " << i;
      EXPECT_EQ(f[54], 17) << "the datagram's next header " << i;
      // The field holds the offset in its upper 13 bits and the more flag in bit 0, hence the
      // shift by three here and the mask on the next line.
      EXPECT_EQ(frames::be16(&f[56]) >> 3, expect[i].offset) << i;
      EXPECT_EQ((frames::be16(&f[56]) & 1) != 0, expect[i].more) << i;
      EXPECT_EQ(frames::be32(&f[58]), frames::be32(&sent[0][58])) << "one identification";
      // 62 is 14 + 40 + 8, the bytes before the fragment data. A full fragment is thus 1510 bytes,
      // of which 1496 count against the MTU of 1500.
      EXPECT_EQ(f.size(), 62u + expect[i].data) << i;
      joined.insert(joined.end(), f.begin() + 62, f.end());
    }
    EXPECT_EQ(joined, payload);
    EXPECT_EQ(sent[0].size(), 1510u) << "within the 1500-byte MTU";
    // All three packets of the chain must return to the pool. The count is awaited, as sending
    // need not have finished with them when the frames are recorded.
    EXPECT_TRUE(awaitInTask([&] { return sendPool->freeCount() == kSendPoolPackets; }));
  });
}

TEST_F(Ipv6Fixture, FragmentsInAnyOrderAndRepeatedAreDeliveredOnceInOffsetOrder) {
  const Bytes payload = pattern(4008);
  struct Case {
    const char* what;
    std::vector<int> order;  // fragment indices as they arrive
  };
  const Case cases[] = {
      {"in order", {0, 1, 2}},
      {"reverse", {2, 1, 0}},
      {"middle repeated", {0, 1, 1, 2}},
      {"last repeated first", {2, 2, 0, 1}},
  };
  // Each case takes the next identification, so a piece of one case cannot join the datagram of
  // another on the shared IPv6 consumer.
  uint32_t id = 0x26000000;
  for (const Case& c : cases) {
    inTask([&] {
      // The cases share one consumer, made in the first pass. This has to come before the pool
      // count is read below.
      if (ip6 == nullptr) makeIpv6();
      recorder6->datagrams.clear();
      recorder6->viewCounts.clear();
      const int32_t full = ip6->fragmentPool.freeCount();
      auto fragments = fragmentsOf(payload, ++id);
      for (int i : c.order) receive(fragments[size_t(i)]);
      ASSERT_EQ(recorder6->datagrams.size(), 1u) << c.what;
      EXPECT_EQ(recorder6->datagrams[0], payload) << c.what;
      // The datagram goes up as a chain of one view per fragment, and a repeated fragment adds
      // none: the order 0, 1, 1, 2 brings four frames but still three views.
      EXPECT_EQ(recorder6->viewCounts[0], 3) << c.what;
      EXPECT_TRUE(ip6->reassembly.empty()) << c.what;
      EXPECT_EQ(ip6->fragmentPool.freeCount(), full) << c.what << ": the fragments went home";
    });
  }
}

TEST_F(Ipv6Fixture, FragmentsThatLieAboutTheirSizeAreNotReassembled) {
  inTask([&] {
    makeIpv6();
    struct Case {
      const char* what;
      Bytes frame;
    };
    Bytes pastFrame = fromPeer(17, pattern(30));
    // The header now claims 400 bytes while the frame carries 30.
    frames::put16(&pastFrame[18], 400);
    // The first frame is still correct here and is only the raw material for odd below. The second
    // ends at 65528 + 16 = 65544, beyond the 65535 bytes a datagram can have. The last has 4 bytes
    // where the fragment header needs 8.
    const Case cases[] = {
        {"not whole 8-byte units", fragmentsOf(pattern(1500), 1)[0]},
        {"past 64 KB", frames::fragment6(frames::ethernet(mac->macAddress, kPeerMac, 0x86DD), kPeerIp6, kOurIp6, 17,
                                         pattern(16), 65528, true, 2)},
        {"payload length past the frame", pastFrame},
        {"fragment header cut", fromPeer(44, Bytes(4, 0))},
    };
    // The first fragment of a 1500-byte payload is 1448 bytes, a whole
    // number of units: cut it to 1447 to make it lie.
    Bytes odd = cases[0].frame;
    // The last byte goes and the payload length drops with it, from 1456 to 1455, so the two still
    // agree. What remains wrong is only the piece of 1447 bytes, 180 units and 7 bytes over, with
    // the more flag set.
    odd.pop_back();
    frames::put16(&odd[18], uint16_t(frames::be16(&odd[18]) - 1));
    for (const Bytes& f : {odd, cases[1].frame, cases[2].frame, cases[3].frame}) receive(f);
    EXPECT_TRUE(recorder6->datagrams.empty());
    // Nothing may be kept either: a refused fragment must not open a reassembly entry that would
    // wait for the rest.
    EXPECT_TRUE(ip6->reassembly.empty());
  });
}

TEST_F(Ipv6Fixture, FragmentsThatOverlapOrReachPastTheLastAreNotReassembled) {
  // Offset and length are in bytes. The offsets have to be multiples of 8, because fragment6 masks
  // off the lower bits.
  struct Piece {
    uint32_t offset;
    uint32_t length;
    bool more;
  };
  struct Case {
    const char* what;
    std::vector<Piece> pieces;
    size_t delivered;
    // Fragments still in the pool's debt after the last piece. A conflicting piece discards the
    // datagram collected so far, and the pieces after it begin a new, incomplete one under the
    // same identification.
    int32_t held;
  };
  // In the second case the 800-byte piece conflicts with the 1448 bytes at offset 0 and both go,
  // then the pieces at 1448 and 2896 stay: 2 held. In the third the piece from 1000 to 1800
  // overlaps two others, and only the last piece is left: 1 held. In the fourth the end is known
  // to be 4008 when data at 4008 arrives, then two pieces follow: 2 held. An empty piece is merely
  // ignored, so the first case completes.
  const Case cases[] = {
      {"zero-length first fragment", {{0, 0, true}, {0, 1448, true}, {1448, 1448, true}, {2896, 1112, false}}, 1, 0},
      {"same offset, another length", {{0, 1448, true}, {0, 800, true}, {1448, 1448, true}, {2896, 1112, false}}, 0,
       2},
      {"overlap at another offset", {{0, 1448, true}, {1448, 1448, true}, {1000, 800, true}, {2896, 1112, false}}, 0,
       1},
      {"data past the last fragment", {{2896, 1112, false}, {4008, 8, true}, {0, 1448, true}, {1448, 1448, true}}, 0,
       2},
  };
  // Long enough for the farthest piece, which ends at 4008 + 8 = 4016.
  const Bytes whole = pattern(4100);
  uint32_t id = 0x26005000;
  inTask([&] { makeIpv6(); });
  for (const Case& c : cases) {
    inTask([&] {
      recorder6->datagrams.clear();
      // Taken anew for each case, since the incomplete datagrams of the earlier cases still hold
      // their fragments.
      const int32_t freeBefore = ip6->fragmentPool.freeCount();
      ++id;
      for (const Piece& p : c.pieces) {
        const Bytes part(whole.begin() + long(p.offset), whole.begin() + long(p.offset + p.length));
        receive(frames::fragment6(frames::ethernet(mac->macAddress, kPeerMac, 0x86DD), kPeerIp6, kOurIp6, 17, part,
                                  p.offset, p.more, id));
      }
      ASSERT_EQ(recorder6->datagrams.size(), c.delivered) << c.what;
      if (c.delivered == 1) EXPECT_EQ(recorder6->datagrams[0], Bytes(whole.begin(), whole.begin() + 4008)) << c.what;
      EXPECT_EQ(freeBefore - ip6->fragmentPool.freeCount(), c.held) << c.what;
    });
  }
}

// Pushing out the oldest datagram when the pool runs dry frees that one
// datagram, keeps the age list and the map in step, and the pool comes back.
TEST_F(Ipv6Fixture, AFullFragmentPoolPushesOutTheOldestDatagramAndOnlyIt) {
  inTask([&] {
    makeIpv6();
    const int32_t full = ip6->fragmentPool.freeCount();
    // These pieces all belong to datagram 1 and all carry the more flag, so it cannot complete.
    // They leave a single packet free.
    for (int32_t i = 0; i < full - 1; ++i) {
      receive(frames::fragment6(frames::ethernet(mac->macAddress, kPeerMac, 0x86DD), kPeerIp6, kOurIp6, 17,
                                Bytes(8, uint8_t(i)), uint32_t(i) * 8, true, 1));
    }
    // Datagram 2 takes the last free packet; datagram 3 finds none and forces datagram 1 out. Each
    // newcomer holds one fragment, which gives the two entries and the full - 2 free packets
    // checked below.
    for (uint32_t id : {2u, 3u}) {
      receive(frames::fragment6(frames::ethernet(mac->macAddress, kPeerMac, 0x86DD), kPeerIp6, kOurIp6, 17,
                                Bytes(8, 0), 0, true, id));
    }
    EXPECT_EQ(ip6->reassembly.size(), 2) << "the second and third datagram";
    EXPECT_EQ(ip6->ageList.size(), ip6->reassembly.size());
    EXPECT_EQ(ip6->fragmentPool.freeCount(), full - 2) << "the first datagram's fragments went home";
    // Each age record must lead to an entry that exists. A stale record would make a later
    // push-out look for a datagram that is gone.
    for (const auto& record : ip6->ageList) EXPECT_NE(ip6->reassembly.find(record.key), ip6->reassembly.end());
  });
}

TEST_F(Ipv6Fixture, AnIncompleteDatagramAgesOutAfterSixtySecondsAndItsFragmentsGoHome) {
  inLowTask([&] {
    makeIpv6();
    const int32_t full = ip6->fragmentPool.freeCount();
    // Fragments 0 and 2 go in now; 1 is held back until the datagram has aged out.
    auto fragments = fragmentsOf(pattern(4008), 7);
    receive(fragments[0]);
    receive(fragments[2]);
    EXPECT_EQ(ip6->reassembly.size(), 1);
    EXPECT_EQ(ip6->fragmentPool.freeCount(), full - 2);
    // The clock counts 10,000,000 to the second, so the loop below waits one second more than the
    // lifetime.
    const int64_t start = _taskMasterTime();
    while (_taskMasterTime() - start < kIpv6ReassemblyLifetime + 10000000) Task::current()->waitForWakeup(1000000);
    // The first of two pieces, so datagram 8 stays incomplete as well. The checks follow its
    // arrival and so do not depend on whether ageing is driven by time alone or by the next
    // fragment.
    receive(fragmentsOf(pattern(2000), 8)[0]);
    EXPECT_EQ(ip6->reassembly.size(), 1) << "only the new datagram";
    EXPECT_EQ(ip6->reassembly.begin()->key.identification, 8u);
    // The missing piece comes too late to complete datagram 7 and starts a fresh entry instead.
    // With the one fragment of datagram 8 that makes two packets out of the pool.
    receive(fragments[1]);
    EXPECT_TRUE(recorder6->datagrams.empty()) << "the aged datagram is gone";
    EXPECT_EQ(ip6->fragmentPool.freeCount(), full - 2);
  });
}

TEST_F(Ipv6Fixture, EchoRequestsAreAnsweredOnlyWhenConfiguredAndAlwaysReachRawIp) {
  inTask([&] {
    makeIpv6();
    resolvePeer();
    collect();
    // Not configured: the raw-IP consumer sees the echo, nobody answers.
    receive(fromPeer(58, frames::icmpv6(128, 0, frames::echo6Body(0x2626, 1, 56), kPeerIp6, kOurIp6)));
    EXPECT_EQ(recorder6->datagrams.size(), 1u);
    EXPECT_TRUE(collect().empty());
    enableEcho();
    struct Case {
      const char* what;
      size_t data;
      bool corrupt;
      size_t replyFrames;
    };
    const Case cases[] = {
        {"56 bytes", 56, false, 1},
        {"4000 bytes in fragments", 4000, false, 3},
        {"bad checksum", 56, true, 0},
    };
    // Also serves as the identification of a fragmented request, so it has to differ from case to
    // case.
    uint16_t sequence = 10;
    for (const Case& c : cases) {
      recorder6->datagrams.clear();
      Bytes m = frames::icmpv6(128, 0, frames::echo6Body(0x2626, ++sequence, c.data), kPeerIp6, kOurIp6);
      // Flips one bit of the checksum and leaves the message itself alone.
      if (c.corrupt) m[2] ^= 0x10;
      // The messages have 8 bytes more than their data: 64 bytes travel in one frame, 4008 as
      // three fragments. The reply has the same length and so takes the same number of frames.
      if (m.size() > 1452) {
        for (const Bytes& f : fragmentsOf(m, sequence, 58)) receive(f);
      } else {
        receive(fromPeer(58, m));
      }
      EXPECT_EQ(recorder6->datagrams.size(), c.corrupt ? 0u : 1u) << c.what << ": a bad message reaches no one";
      auto sent = collect();
      ASSERT_EQ(sent.size(), c.replyFrames) << c.what;
      if (sent.empty()) continue;
      Bytes reply;
      for (const Bytes& f : sent) {
        EXPECT_EQ(Bytes(f.begin() + 22, f.begin() + 38), Bytes(kOurIp6, kOurIp6 + 16)) << c.what;
        EXPECT_EQ(Bytes(f.begin() + 38, f.begin() + 54), Bytes(kPeerIp6, kPeerIp6 + 16)) << c.what;
        // Next header 44 means that a fragment header of 8 bytes stands before the data. The
        // pieces are joined in the order they were sent.
        const size_t header = f[20] == 44 ? 62 : 54;
        reply.insert(reply.end(), f.begin() + long(header), f.end());
      }
      ASSERT_EQ(reply.size(), m.size()) << c.what;
      EXPECT_EQ(reply[0], 129) << c.what;
      // Compared from byte 4 on, because the type and the checksum before it differ between
      // request and reply.
      EXPECT_EQ(Bytes(reply.begin() + 4, reply.end()), Bytes(m.begin() + 4, m.end())) << "identifier, sequence, data";
      // The pseudo-header now has our address as source and the peer's as destination, the reverse
      // of the request.
      EXPECT_EQ(frames::checksum6(kOurIp6, kPeerIp6, 58, reply), 0) << c.what;
    }
  });
}

// The reply must take its destination MAC from the option in the solicitation, because the sender
// is not in the cache and must not be put there.
TEST_F(Ipv6Fixture, ASolicitationForOurAddressIsAnsweredToItsOwnMacWithoutEnteringTheSender) {
  inTask([&] {
    makeIpv6();
    receive(solicitation(kOurIp6));
    auto sent = collect();
    ASSERT_EQ(sent.size(), 1u);
    const Bytes& f = sent[0];
    EXPECT_EQ(Bytes(f.begin(), f.begin() + 6), Bytes(kPeerMac, kPeerMac + 6)) << "learnt from the option";
    EXPECT_EQ(f[21], 255);
    EXPECT_EQ(Bytes(f.begin() + 38, f.begin() + 54), Bytes(kPeerIp6, kPeerIp6 + 16));
    // 24 bytes of advertisement and 8 of option. The ASSERT stops the test before the reads up to
    // byte 85 if the message is shorter.
    ASSERT_EQ(frames::be16(&f[18]), 32);
    EXPECT_EQ(f[54], 136) << "advertisement";
    EXPECT_EQ(f[58], 0x60) << "solicited and override";
    EXPECT_EQ(Bytes(f.begin() + 62, f.begin() + 78), Bytes(kOurIp6, kOurIp6 + 16)) << "target";
    EXPECT_EQ(f[78], 2) << "target link-layer address option";
    // The option length counts units of 8 bytes: two bytes of type and length, then six of MAC.
    EXPECT_EQ(f[79], 1);
    EXPECT_EQ(Bytes(f.begin() + 80, f.begin() + 86), Bytes(mac->macAddress, mac->macAddress + 6));
    EXPECT_TRUE(icmpv6ChecksumHolds(f));
    // Anyone can send a solicitation: it names no neighbour for the cache.
    uint8_t peer[6];
    EXPECT_NE(ndp->table.lookup(kPeerIp6, peer), 0);
    EXPECT_TRUE(ndp->table.map.empty());
    // A datagram to the sender asks for it first.
    ASSERT_EQ(sendDatagram6(kPeerIp6, 17, pattern(20)), 0);
    // A cached sender would have got the datagram itself here; the solicitation shows that the
    // question really is asked first.
    sent = collect();
    ASSERT_EQ(sent.size(), 1u);
    EXPECT_TRUE(isSolicitationFor(sent[0], kPeerIp6));
  });
}

TEST_F(Ipv6Fixture, NeighbourMessagesThatFailTheChecksAreIgnored) {
  const uint8_t unspecified[16] = {};
  inTask([&] {
    makeIpv6();
    uint8_t group[16];
    frames::solicitedNode(kOurIp6, group);
    Bytes shortBody = frames::ndpBody(0, kOurIp6, 1, kPeerMac);
    // Leaves the flags, the reserved bytes and the target. With the 4 bytes that icmpv6 puts in
    // front, the message has 24.
    shortBody.resize(20);  // no option: 24 bytes of message
    Bytes badSum = solicitation(kOurIp6);
    // The ICMPv6 message begins at 54, so byte 56 is the high byte of its checksum.
    badSum[56] ^= 0x01;
    struct Case {
      const char* what;
      Bytes frame;
    };
    // The short message and the hop limit 64 frame have correct checksums, so they must be caught
    // by their own checks. A router lowers the hop limit, so only 255 shows that a neighbour
    // message has not crossed one.
    const Case cases[] = {
        {"24-byte solicitation",
         frames::ipv6(frames::ethernet(mac->macAddress, kPeerMac, 0x86DD), kPeerIp6, group, 58,
                      frames::icmpv6(135, 0, shortBody, kPeerIp6, group))},
        {"wrong checksum", badSum},
        {"hop limit 64: from off the link", solicitation(kOurIp6, kPeerIp6, kPeerMac, 64)},
        {"another host's address", solicitation(kStrangerIp6)},
        {"duplicate-address probe", solicitation(kOurIp6, unspecified)},
    };
    for (const Case& c : cases) {
      receive(c.frame);
      EXPECT_TRUE(collect().empty()) << c.what;
      EXPECT_TRUE(ndp->table.map.empty()) << c.what;
      EXPECT_TRUE(recorder6->datagrams.empty()) << c.what << ": neighbour discovery goes nowhere else";
    }
  });
}

TEST_F(Ipv6Fixture, DatagramsToAnUnknownNeighbourShareOneResolutionAndLeaveInOrder) {
  inTask([&] {
    makeIpv6();
    ASSERT_EQ(sendDatagram6(kPeerIp6, 17, Bytes(10, 1)), 0);
    ASSERT_EQ(sendDatagram6(kPeerIp6, 17, Bytes(10, 2)), 0) << "the second sender waits too";
    // Both datagrams are held, though they wait on a single cache entry.
    EXPECT_EQ(ndp->pending.size(), 2);
    std::vector<Bytes> solicitations;
    // collect() hands over each frame once, so the solicitations are put aside inside the
    // condition; otherwise they would be lost by the time the wait ends.
    ASSERT_TRUE(awaitInTask([&] {
      for (const Bytes& f : collect()) {
        if (isSolicitationFor(f, kPeerIp6)) solicitations.push_back(f);
      }
      return !solicitations.empty();
    }));
    const Bytes& ns = solicitations[0];
    // 33:33 and the low four bytes of the solicited-node group, which for fe80::26:2 is
    // ff02::1:ff26:2.
    const uint8_t group[6] = {0x33, 0x33, 0xFF, 0x26, 0x00, 0x02};
    EXPECT_EQ(Bytes(ns.begin(), ns.begin() + 6), Bytes(group, group + 6)) << "solicited-node group";
    uint8_t groupIp[16];
    frames::solicitedNode(kPeerIp6, groupIp);
    EXPECT_EQ(Bytes(ns.begin() + 38, ns.begin() + 54), Bytes(groupIp, groupIp + 16));
    EXPECT_EQ(ns[78], 1) << "source link-layer address option";
    EXPECT_EQ(Bytes(ns.begin() + 80, ns.begin() + 86), Bytes(mac->macAddress, mac->macAddress + 6));
    EXPECT_TRUE(icmpv6ChecksumHolds(ns));
    receive(advertisement(kPeerIp6, kPeerMac));
    std::vector<Bytes> datagrams;
    for (const Bytes& f : collect()) {
      if (isIpv6(f) && f[20] == 17) datagrams.push_back(f);
    }
    ASSERT_EQ(datagrams.size(), 2u);
    // Byte 54 is the first payload byte, and the two datagrams were filled with 1 and 2 to be told
    // apart.
    EXPECT_EQ(datagrams[0][54], 1) << "in their order";
    EXPECT_EQ(datagrams[1][54], 2);
    for (const Bytes& f : datagrams) EXPECT_EQ(Bytes(f.begin(), f.begin() + 6), Bytes(kPeerMac, kPeerMac + 6));
    EXPECT_EQ(ndp->pending.size(), 0);
  });
}

TEST_F(Ipv6Fixture, AnUnansweredNeighbourIsSolicitedFiveTimesThenItsDatagramsAreDroppedAndGoHome) {
  inLowTask([&] {
    makeIpv6();
    const int64_t start = _taskMasterTime();
    ASSERT_EQ(sendDatagram6(kPeerIp6, 17, Bytes(10, 1)), 0);
    // 3000 bytes are cut into 1448, 1448 and 104. With the datagram before it, four frames are
    // waiting.
    ASSERT_EQ(sendDatagram6(kPeerIp6, 17, pattern(3000)), 0) << "a datagram in three fragments";
    // ndp->dropped counts frames, not datagrams, so 4 means that both are gone. The limit of 30
    // seconds only keeps a failure from hanging the test.
    while (_taskMasterTime() - start < 300000000 && ndp->dropped != 4) {
      collect();
      Task::current()->waitForWakeup(100000);
    }
    const int64_t droppedAt = _taskMasterTime() - start;
    std::vector<int64_t> solicitations;
    // The loop above has already emptied collect(), but adapter->stamps still has the frames with
    // the times at which they were sent.
    for (const auto& [at, frame] : adapter->stamps) {
      if (isSolicitationFor(frame, kPeerIp6)) solicitations.push_back(at - start);
    }
    ASSERT_EQ(solicitations.size(), 5u) << "five solicitations, then the drop";
    // Once a second from the first on (a loaded machine may run one late, never early). The
    // times count from the send: the first one's own stamp may come late, as the send task
    // hands it on while the clock runs.
    for (size_t k = 1; k < 5; ++k) {
      // Allows 10 ms less than the full seconds: the third solicitation, k = 2, may not come
      // before 19,900,000 after the send.
      EXPECT_GE(solicitations[k], int64_t(k) * 10000000 - 100000) << "solicitation " << k + 1;
    }
    EXPECT_EQ(ndp->dropped, 4) << "one frame, then three fragments";
    EXPECT_EQ(ndp->pending.size(), 0);
    EXPECT_TRUE(ndp->table.map.empty());
    // The fifth solicitation is due after four seconds and the drop one second later, hence five
    // seconds less the same 10 ms.
    EXPECT_GE(droppedAt, 50000000 - 100000) << "dropped a pass after the fifth";
    EXPECT_EQ(sendPool->freeCount(), kSendPoolPackets) << "every packet of the dropped chain went home";
  });
}

TEST_F(Ipv6Fixture, OnlySolicitedAdvertisementsEnterTheCacheAndResolvedEntriesAreRefreshed) {
  inLowTask([&] {
    makeIpv6();
    // Unsolicited: no entry appears.
    receive(advertisement(kStrangerIp6, kForgedMac));
    EXPECT_TRUE(ndp->table.map.empty());
    resolvePeer();
    ASSERT_EQ(ndp->table.map.size(), 1);
    collect();
    // A forged advertisement for a resolved neighbour changes nothing.
    receive(advertisement(kPeerIp6, kForgedMac));
    uint8_t now[6];
    ASSERT_EQ(ndp->table.lookup(kPeerIp6, now), 0);
    EXPECT_EQ(Bytes(now, now + 6), Bytes(kPeerMac, kPeerMac + 6));

    // Past its lifetime the entry is solicited again while it stays in use.
    const int64_t resolvedAt = ndp->table.map.find(_ipv6Key(kPeerIp6))->value.resolvedAt;
    const int64_t start = _taskMasterTime();
    bool refreshed = false;
    while (!refreshed && _taskMasterTime() - start < kNeighbourLifetime + 300000000) {
      for (const auto& f : collect()) refreshed = refreshed || isSolicitationFor(f, kPeerIp6);
      if (!refreshed) Task::current()->waitForWakeup(1000000);
    }
    ASSERT_TRUE(refreshed);
    EXPECT_GE(_taskMasterTime() - resolvedAt, kNeighbourLifetime);
    // While the refresh is unanswered the old MAC stays usable, so the datagram leaves at once and
    // is not held.
    ASSERT_EQ(sendDatagram6(kPeerIp6, 17, Bytes(10, 4)), 0);
    std::vector<Bytes> datagrams;
    for (const auto& f : collect()) {
      if (isIpv6(f) && f[20] == 17) datagrams.push_back(f);
    }
    ASSERT_EQ(datagrams.size(), 1u) << "still resolved while refreshing";
    EXPECT_EQ(Bytes(datagrams[0].begin(), datagrams[0].begin() + 6), Bytes(kPeerMac, kPeerMac + 6));
    // The neighbour answers from a new address: taken, as it was asked.
    receive(advertisement(kPeerIp6, kForgedMac));
    ASSERT_EQ(ndp->table.lookup(kPeerIp6, now), 0);
    EXPECT_EQ(Bytes(now, now + 6), Bytes(kForgedMac, kForgedMac + 6));
    EXPECT_EQ(ndp->table.map.find(_ipv6Key(kPeerIp6))->value.refreshing, 0);
  });
}

TEST_F(Ipv6Fixture, ASolicitationClaimingAKnownNeighbourUnderAnotherMacLeavesItAsItIs) {
  inLowTask([&] {
    makeIpv6();
    resolvePeer();
    collect();
    // The forged MAC is in the option and in the Ethernet source, under the peer's IPv6 address.
    // Were this to start a refresh, the advertisement below would count as its answer and replace
    // the peer's MAC.
    receive(solicitation(kOurIp6, kPeerIp6, kForgedMac));
    // No question is asked about the neighbour, so the forger's advertisement
    // that follows answers nothing.
    for (const auto& f : collect()) EXPECT_FALSE(isSolicitationFor(f, kPeerIp6));
    receive(advertisement(kPeerIp6, kForgedMac));
    uint8_t now[6];
    ASSERT_EQ(ndp->table.lookup(kPeerIp6, now), 0);
    EXPECT_EQ(Bytes(now, now + 6), Bytes(kPeerMac, kPeerMac + 6)) << "the known address stays in use";
    const auto& entry = ndp->table.map.find(_ipv6Key(kPeerIp6))->value;
    // Not only the MAC but the state too must be untouched, so that no later advertisement finds a
    // question open.
    EXPECT_EQ(entry.state, kNeighbourResolved);
    EXPECT_EQ(entry.refreshing, 0);
  });
}

TEST_F(Ipv6Fixture, TheNeighbourCacheIsBoundedAgainstManySolicitationsAndDestinations) {
  inTask([&] {
    makeIpv6();
    // 2000 solicitations from distinct sources add nothing.
    for (int i = 0; i < 2000; ++i) {
      uint8_t source[16];
      std::memcpy(source, kPeerIp6, 16);
      // Two bytes carry i, so the sources stay distinct beyond 256: i = 300 gives byte 12 the
      // value 1 and byte 15 the value 44.
      source[12] = uint8_t(i >> 8), source[15] = uint8_t(i);
      receive(solicitation(kOurIp6, source));
      collect();
    }
    EXPECT_TRUE(ndp->table.map.empty());
    // Datagrams to more neighbours than the cache holds: the cache stops at
    // its bound and the datagrams beyond it are dropped, their packets home.
    for (int i = 0; i < kNeighbourCacheEntries + 20; ++i) {
      uint8_t to[16];
      std::memcpy(to, kPeerIp6, 16);
      to[12] = uint8_t(i >> 8), to[15] = uint8_t(i + 3);
      // sendTo reports 0 even for a neighbour the full cache has no room for; that loss shows only
      // in ndp->dropped.
      ASSERT_EQ(sendDatagram6(to, 17, Bytes(8, 1)), 0) << i;
      collect();
      // An unresolved datagram keeps its packet, and the send pool has just 16, so the held one is
      // given up before the next send. Its cache entry stays, which lets the cache fill to the
      // bound.
      ndp->flushPending();
    }
    EXPECT_EQ(ndp->table.map.size(), kNeighbourCacheEntries);
    // The 20 sends beyond the bound must each be dropped, which makes this a lower limit.
    EXPECT_GE(ndp->dropped, 20);
    EXPECT_EQ(sendPool->freeCount(), kSendPoolPackets);
    EXPECT_EQ(ndp->pool.freeCount(), kNdpPoolPackets) << "the solicitations went out";
  });
}

TEST_F(Ipv6Fixture, EchoIsAnsweredOnlyForOurAddressAndToAHost) {
  const uint8_t unspecified[16] = {};
  const uint8_t loopback[16] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1};
  const uint8_t global[16] = {0x20, 0x01, 0x0D, 0xB8, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 9};
  const uint8_t group[16] = {0xFF, 0x02, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0x10};
  struct Case {
    const char* what;
    const uint8_t* from;
    const uint8_t* to;
    size_t replies;
  };
  const Case cases[] = {
      {"ours, from the peer", kPeerIp6, kOurIp6, 1},
      {"to all nodes", kPeerIp6, kAllNodes, 0},
      {"to a stranger", kPeerIp6, kStrangerIp6, 0},
      {"to a global address", kPeerIp6, global, 0},
      {"to loopback", kPeerIp6, loopback, 0},
      {"from a group", group, kOurIp6, 0},
      {"from the unspecified address", unspecified, kOurIp6, 0},
      {"from loopback", loopback, kOurIp6, 0},
      {"from ourselves", kOurIp6, kOurIp6, 0},
  };
  inTask([&] {
    makeIpv6();
    enableEcho();
    resolvePeer();
    collect();
    // Only the peer is known at this point. An attempt to reply to one of the foreign sources
    // would add an entry, even if no frame had gone out yet.
    const size_t ndpBefore = ndp->table.map.size();
    for (const Case& c : cases) {
      // The checksum is made for the addresses of each case, so a missing reply is due to the
      // addresses and not to a damaged message.
      const Bytes m = frames::icmpv6(128, 0, frames::echo6Body(0x2626, 1, 16), c.from, c.to);
      // The Ethernet header stays that of the peer and ours throughout, so even a request for a
      // foreign address gets as far as the IPv6 layer.
      receive(frames::ipv6(frames::ethernet(mac->macAddress, kPeerMac, 0x86DD), c.from, c.to, 58, m));
      auto sent = collect();
      ASSERT_EQ(sent.size(), c.replies) << c.what;
      if (c.replies == 0) continue;
      EXPECT_EQ(Bytes(sent[0].begin() + 22, sent[0].begin() + 38), Bytes(kOurIp6, kOurIp6 + 16)) << c.what;
      EXPECT_TRUE(icmpv6ChecksumHolds(sent[0]));
    }
    EXPECT_EQ(size_t(ndp->table.map.size()), ndpBefore) << "no neighbour asked for";
  });
}

TEST_F(Ipv6Fixture, OnAVlanNeighbourDiscoveryAndDatagramsCarryTheTag) {
  inTask([&] {
    auto* v = new VlanConsumer(100, 0, false);
    // The reference takes the consumer over before anything can fail, and TearDown releases it
    // after IPv6, which stands on it.
    vlan = _NetRef(v);
    ASSERT_EQ(v->attachTo(mac), 0);
    makeIpv6(v);
    uint8_t group[16];
    frames::solicitedNode(kOurIp6, group);
    const Bytes m = frames::icmpv6(135, 0, frames::ndpBody(0, kOurIp6, 1, kPeerMac), kPeerIp6, group);
    receive(frames::ipv6(frames::ethernet(mac->macAddress, kPeerMac, 0x86DD, {{0x8100, 100}}), kPeerIp6, group, 58,
                         m));
    auto sent = collect();
    ASSERT_EQ(sent.size(), 1u);
    // The tag puts 4 bytes after the MAC addresses and moves all later offsets: the next header is
    // at 24, the ICMPv6 type at 58 and fragment data at 66. The untagged helpers such as
    // isSolicitationFor therefore do not fit here.
    const Bytes& f = sent[0];
    EXPECT_EQ(frames::be16(&f[12]), 0x8100);
    // The low 12 bits of the tag are the VLAN number; the bits above them are not part of it.
    EXPECT_EQ(frames::be16(&f[14]) & 0xFFF, 100);
    EXPECT_EQ(frames::be16(&f[16]), 0x86DD);
    EXPECT_EQ(f[18] >> 4, 6);
    EXPECT_EQ(f[58], 136) << "an advertisement behind the tag";
    EXPECT_EQ(Bytes(f.begin(), f.begin() + 6), Bytes(kPeerMac, kPeerMac + 6));
    const Bytes payload = pattern(3000);
    // The solicitation answered above did not make the peer known, so the datagram is held and a
    // solicitation goes out first.
    ASSERT_EQ(sendDatagram6(kPeerIp6, 17, payload), 0);
    sent = collect();
    ASSERT_EQ(sent.size(), 1u);
    EXPECT_EQ(sent[0][58], 135) << "a solicitation behind the tag";
    const Bytes answer = frames::icmpv6(136, 0, frames::ndpBody(0x60, kPeerIp6, 2, kPeerMac), kPeerIp6, kOurIp6);
    receive(frames::ipv6(frames::ethernet(mac->macAddress, kPeerMac, 0x86DD, {{0x8100, 100}}), kPeerIp6, kOurIp6, 58,
                         answer));
    sent = collect();
    // 3000 bytes leave as 1448, 1448 and 104, each frame with its own tag.
    ASSERT_EQ(sent.size(), 3u) << "fragments behind the tag";
    Bytes joined;
    for (const Bytes& g : sent) {
      EXPECT_EQ(frames::be16(&g[14]) & 0xFFF, 100);
      EXPECT_EQ(g[24], 44);
      joined.insert(joined.end(), g.begin() + 66, g.end());
    }
    EXPECT_EQ(joined, payload);
  });
}

TEST_F(Ipv6Fixture, AChainNotCutForFragmentsIsRefusedAndItsPacketsGoHome) {
  inTask([&] {
    makeIpv6();
    // Two views of 1000 bytes without room for fragment headers.
    Packet* a = sendPool->request();
    // The pool is fresh and has 16 packets, so both requests succeed.
    Packet* b = sendPool->request();
    auto* first = static_cast<Ipv6Packet*>(ip6->allocView(a));
    auto* second = static_cast<Ipv6Packet*>(ip6->allocView(b));
    // The lengths are set by hand instead of through fillChain, so the views are not laid out for
    // fragments. The 2000 bytes together exceed the MTU and could leave only as fragments.
    first->payloadLength = second->payloadLength = 1000;
    first->nextView = second;
    // sendTo takes the chain over even when it refuses it: both packets must be back in the pool
    // afterwards without the caller freeing them. The refusal also has to come before the
    // neighbour lookup, or an entry for the peer would remain in the cache.
    EXPECT_EQ(ip6->sendTo(first, _ipv6Address(kOurIp6), _ipv6Address(kPeerIp6), 17, 2000, kNoChecksumPosition,
                          kDefaultMtu),
              int(QXERROR_FEATURE_NOT_SUPPORTED));
    EXPECT_TRUE(collect().empty());
    EXPECT_TRUE(ndp->table.map.empty()) << "nothing was resolved for it";
    EXPECT_EQ(sendPool->freeCount(), kSendPoolPackets);
  });
}

}  // namespace
}  // namespace QXC
