// The EtherType dispatcher and VLANs on the test adapter: frames to the one
// consumer of their EtherType and VLAN id, tags written on the way down.
#include "krnl0lib/network/vlan.h"
#include "layer_fixture.h"

namespace QXC {
namespace {

using frames::Bytes;
using frames::Tag;

// Feeds built frames in at the MAC and records which consumer gets each one and at what VLAN
// level, then sends one frame down through two VLANs and reads its bytes. The recorder keeps
// copies, so the checks can run after receive has returned. The fixture's helpers build a
// consumer, keep a reference to it and attach it with an expected result, so a parent has to be
// made before what sits on it. Recorders gather frames over a whole test, so each case compares
// counts taken before and after its frame.
class RecordingEtherType : public EtherTypeConsumer {
 public:
  explicit RecordingEtherType(uint16_t type) : EtherTypeConsumer(type) {}
  // The answer is kArp whatever the EtherType, yet six recorders attach side by side: the slot
  // follows the type given to the constructor, not this one.
  Type getType() override { return kArp; }
  void receive(Packet* packet) override {
    frames.emplace_back(packet->data, packet->data + packet->length);
    levels.push_back(int(packet->vlanLevel));
  }
  std::vector<Bytes> frames;
  std::vector<int> levels;
};

class EtherTypeFixture : public LayerFixture {
 protected:
  RecordingEtherType* on(NetConsumer* parent, uint16_t type, int expected = 0) {
    auto* c = new RecordingEtherType(type);
    // The reference is taken before attaching, so a consumer that is refused is still released at
    // teardown.
    refs.emplace_back(c);
    EXPECT_EQ(c->attach(parent), expected);
    return c;
  }
  VlanConsumer* vlan(NetConsumer* parent, uint32_t id, uint16_t priority = 0, bool dei = false, int expected = 0) {
    auto* v = new VlanConsumer(id, priority, dei);
    refs.emplace_back(v);
    EXPECT_EQ(v->attachTo(parent), expected);
    return v;
  }
  // The references go newest first, so a consumer is let go before the VLAN it was attached to,
  // and in a task before the base fixture is torn down.
  void TearDown() override {
    inTask([&] {
      while (!refs.empty()) refs.pop_back();
    });
    LayerFixture::TearDown();
  }
  std::vector<_NetRef> refs;
};

TEST_F(EtherTypeFixture, EachEtherTypeReachesOnlyItsSlotAndASecondConsumerOfATypeIsRefused) {
  inTask([&] {
    const uint16_t types[] = {0x0800, 0x0806, 0x86DD, 0x88A4, 0x88F7, 0x88CC};
    std::vector<RecordingEtherType*> consumers;
    for (uint16_t t : types) consumers.push_back(on(mac, t));
    on(mac, 0x0800, int(QXERROR_ALREADY_IN_USE));
    struct Case {
      uint16_t etherType;
      int reached;  // index into consumers, -1 none
    };
    const Case cases[] = {{0x0800, 0}, {0x0806, 1}, {0x86DD, 2}, {0x88A4, 3}, {0x88F7, 4},
                          {0x88CC, -1},  // attached, yet never given a frame
                          {0x1234, -1}};
    for (const Case& c : cases) {
      std::vector<size_t> before;
      for (auto* r : consumers) before.push_back(r->frames.size());
      Bytes f = frames::ethernet(mac->macAddress, kPeerMac, c.etherType);
      f.resize(60, 0);
      receive(f);
      for (size_t i = 0; i < consumers.size(); ++i) {
        // With reached at -1 no index matches, so every consumer must show a difference of 0.
        EXPECT_EQ(consumers[i]->frames.size() - before[i], int(i) == c.reached ? 1u : 0u)
            << std::hex << c.etherType << " at consumer " << i;
      }
    }
  });
}

TEST_F(EtherTypeFixture, StackedVlansDeliverByIdAndLevelAndTagOnTheWayDown) {
  inTask([&] {
    VlanConsumer* outer = vlan(mac, 100);
    VlanConsumer* inner = vlan(outer, 200, 5, true);
    VlanConsumer* zero = vlan(mac, 0);
    VlanConsumer* top = vlan(mac, 4095);
    // An id is taken once per parent: 100 is refused on the MAC a second time.
    vlan(mac, 100, 0, false, int(QXERROR_ALREADY_IN_USE));
    EXPECT_EQ(inner->getVlanLevel(), 2);
    RecordingEtherType* innerIp = on(inner, 0x0800);
    RecordingEtherType* outerIp = on(outer, 0x0800);
    RecordingEtherType* zeroIp = on(zero, 0x0800);
    RecordingEtherType* topIp = on(top, 0x0800);
    struct Case {
      const char* what;
      std::vector<Tag> tags;
      RecordingEtherType* reached;
      int level;
    };
    // The id is the low 12 bits of a tag: 0xB000 | 100 carries PCP 5 and DEI above id 100 and
    // still reaches outerIp. A known outer id is not enough when the inner one is unknown: 100
    // with 201 reaches nobody, not even outerIp.
    const Case cases[] = {
        {"QinQ 100 + 200", {{0x88A8, 100}, {0x8100, 200}}, innerIp, 2},
        {"single 0x88A8 tag as 0x8100", {{0x88A8, 100}}, outerIp, 1},
        {"single 0x8100 tag, PCP and DEI ignored", {{0x8100, 0xB000 | 100}}, outerIp, 1},
        {"id 0", {{0x8100, 0}}, zeroIp, 1},
        {"id 4095", {{0x8100, 4095}}, topIp, 1},
        {"unknown id", {{0x8100, 7}}, nullptr, 0},
        {"unknown inner id", {{0x88A8, 100}, {0x8100, 201}}, nullptr, 0},
    };
    for (const Case& c : cases) {
      std::vector<size_t> before;
      for (auto* r : {innerIp, outerIp, zeroIp, topIp}) before.push_back(r->frames.size());
      Bytes f = frames::ethernet(mac->macAddress, kPeerMac, 0x0800, c.tags);
      f.resize(64, 0);
      receive(f);
      int i = 0;
      // The order must match the list that filled before, as i pairs the two by position.
      for (auto* r : {innerIp, outerIp, zeroIp, topIp}) {
        const size_t got = r->frames.size() - before[size_t(i++)];
        EXPECT_EQ(got, r == c.reached ? 1u : 0u) << c.what;
        // The count is tested first because levels.back() on an empty vector is undefined.
        if (r == c.reached && got == 1) EXPECT_EQ(r->levels.back(), c.level) << c.what;
      }
    }

    // Down: a frame of the inner VLAN's pool gets its EtherType at 20 and both tags.
    PacketPool pool;
    ASSERT_EQ(pool.allocateFor(innerIp, 2), 0);
    Packet* p = pool.request();
    // Only the destination is written by hand; the source MAC, tags and EtherType checked below
    // must be filled in by the code under test.
    std::memcpy(p->data, kPeerMac, 6);
    p->length = 60;
    innerIp->send(p);
    auto sent = collect();
    ASSERT_EQ(sent.size(), 1u);
    // The inner tag is 5 << 13 for the priority, 1 << 12 for DEI and 200 for the id, which makes
    // 0xB0C8, or bytes 0xB0 and 200. Two tags of 4 bytes after the 12 address bytes put the
    // EtherType at 20.
    const Bytes expected = {
        0x88, 0xA8, 0x00, 100,   // outer: service tag, VLAN 100
        0x81, 0x00, 0xB0, 200,   // inner: PCP 5, DEI, VLAN 200
        0x08, 0x00,              // EtherType
    };
    EXPECT_EQ(Bytes(sent[0].begin() + 12, sent[0].begin() + 22), expected);
    EXPECT_EQ(Bytes(sent[0].begin() + 6, sent[0].begin() + 12), Bytes(mac->macAddress, mac->macAddress + 6));
    pool.freeAll();
  });
}

}  // namespace
}  // namespace QXC
