#include "xhci_fixture.h"

#include <cstring>
#include <memory>

namespace orvane_test {
namespace {

using namespace QXC;
using namespace QXC::xhci;

class XhciRingTest : public XhciFixture {
 protected:
  void SetUp() override {
    XhciFixture::SetUp();
    ring = std::make_unique<XhciBulkTransferRing>();
    ring->bind(node_);
    ASSERT_EQ(ring->init(kTransferRingTrbs, 1, 1), 0);
  }
  void TearDown() override {
    ring.reset();  // its memory goes back before the driver does
    XhciFixture::TearDown();
  }
  // A packet header whose data lies at a fixed physical address (the ring
  // only writes its address).
  XhciPacket packet(int32_t length) {
    XhciPacket p{};
    p.kernelAddress = &p;
    p.dataPhysical = 0x200000;
    p.length = length;
    p.bufferSize = length;
    return p;
  }
  std::unique_ptr<XhciBulkTransferRing> ring;
};

TEST_F(XhciRingTest, RingMemoryEndsInALinkTrbAndStaysInside64K) {
  EXPECT_EQ(ring->trbPhysical % 64, 0u);
  EXPECT_EQ(ring->trbPhysical >> 16, (ring->trbPhysical + 16 * 1024 - 1) >> 16);
  EXPECT_EQ(ring->sizeBytes, 16 * 1024);
  const XhciTrb& link = ring->trbs[1023];
  EXPECT_EQ(link.pointer(), ring->trbPhysical);
  EXPECT_EQ(link.dw[2], 0u);
  EXPECT_EQ(link.dw[3], kTrbLink << kTrbTypeShift | kTrbToggleCycle | kTrbIoc);  // cycle 0, chain clear
}

TEST_F(XhciRingTest, A200000BytePacketTakesFourNormalTrbsWithTdSizes) {
  XhciPacket p = packet(200000);
  ASSERT_TRUE(ring->queuePacket(&p));
  EXPECT_EQ(p.firstTrb, 0);
  EXPECT_EQ(p.trbCount, 4);
  struct Piece {
    uint32_t length, tdSize;
    bool chain;
  };
  const Piece pieces[] = {{65536, 3, true}, {65536, 2, true}, {65536, 1, true}, {3392, 0, false}};
  for (int i = 0; i < 4; ++i) {
    const XhciTrb& t = ring->trbs[i];
    SCOPED_TRACE(i);
    EXPECT_EQ(t.pointer(), 0x200000u + uint64_t(i) * 65536);
    EXPECT_EQ(t.dw[2] & kTrbLengthMask, pieces[i].length);
    EXPECT_EQ(t.dw[2] >> kTrbTdSizeShift, pieces[i].tdSize);
    EXPECT_EQ(t.type(), kTrbNormal);
    EXPECT_EQ((t.dw[3] & kTrbChain) != 0, pieces[i].chain);
    EXPECT_NE(t.dw[3] & kTrbIoc, 0u);
    EXPECT_NE(t.dw[3] & kTrbIsp, 0u);
    EXPECT_NE(t.dw[3] & kTrbCycle, 0u);
  }
}

TEST_F(XhciRingTest, IsochronousPiecesStartAsap) {
  XhciIsochronTransferRing iso;
  iso.bind(node_);
  ASSERT_EQ(iso.init(kTransferRingTrbs, 1, 2), 0);
  XhciPacket p = packet(100);
  ASSERT_TRUE(iso.queuePacket(&p));
  EXPECT_EQ(iso.trbs[0].type(), kTrbIsoch);
  EXPECT_NE(iso.trbs[0].dw[3] & kTrbStartIsochAsap, 0u);
}

TEST_F(XhciRingTest, PacketsTooLargeOrWithoutRoomAreRefusedWhole) {
  XhciPacket huge = packet(1024 * 65536);
  EXPECT_FALSE(ring->queuePacket(&huge));
  EXPECT_EQ(ring->enqueue, 0);
  // 1022 one-TRB packets fill the ring (one TRB stays free before the
  // dequeue index).
  XhciPacket p = packet(64);
  for (int i = 0; i < 1022; ++i) ASSERT_TRUE(ring->queuePacket(&p)) << i;
  EXPECT_FALSE(ring->queuePacket(&p));
  // The controller finished the first three: a three-piece packet fits, a
  // four-piece one not, and nothing of it is written.
  ring->consumed(2);
  XhciPacket four = packet(4 * 65536);
  const int32_t before = ring->enqueue;
  EXPECT_FALSE(ring->queuePacket(&four));
  EXPECT_EQ(ring->enqueue, before);
  XhciPacket three = packet(3 * 65536);
  EXPECT_TRUE(ring->queuePacket(&three));
}

TEST_F(XhciRingTest, TheTrbAfterIndex1022HandsOverTheLinkAndWritesAtZeroWithToggledCycle) {
  XhciPacket p = packet(64);
  for (int i = 0; i < 1023; ++i) {
    ASSERT_TRUE(ring->queuePacket(&p)) << i;
    ring->consumed(i);
  }
  EXPECT_EQ(ring->enqueue, 1023);
  EXPECT_EQ(ring->trbs[1023].dw[3] & kTrbCycle, 0u);
  const size_t doorbells = model_->doorbellLog().size();
  ASSERT_TRUE(ring->queuePacket(&p));
  EXPECT_EQ(ring->trbs[1023].dw[3] & kTrbCycle, kTrbCycle);  // handed over with cycle 1
  EXPECT_EQ(ring->cycle, 0);
  EXPECT_EQ(p.firstTrb, 0);
  EXPECT_EQ(ring->trbs[0].dw[3] & kTrbCycle, 0u);
  EXPECT_EQ(ring->enqueue, 1);
  const auto log = model_->doorbellLog();
  ASSERT_EQ(log.size(), doorbells + 1);
  EXPECT_EQ(log.back(), std::make_pair(1u, 2u));  // slot 1, DCI 2
}

TEST_F(XhciRingTest, SingleSubmissionsSignalTheirSlotWithTheEvent) {
  XhciSlotRing ring;
  ring.bind(node_);
  ASSERT_EQ(ring.init(256, 1, 0), 0);
  XhciTrb setup{}, status{};
  setup.dw[3] = kTrbSetup << kTrbTypeShift;
  status.dw[3] = kTrbStatus << kTrbTypeShift;
  volatile int64_t* first = ring.enqueueSingle(&setup);
  volatile int64_t* last = ring.enqueueSingle(&status);
  ASSERT_NE(first, nullptr);
  ASSERT_NE(last, nullptr);
  EXPECT_EQ(ring.trbs[0].dw[3] & kTrbCycle, kTrbCycle);
  // A stall reported on the setup TRB ends the transfer: the status TRB's
  // waiter learns it.
  XhciTrb event{};
  event.dw[0] = uint32_t(ring.trbPhysical);
  event.dw[1] = uint32_t(ring.trbPhysical >> 32);
  event.dw[2] = uint32_t(kCodeStall) << 24;
  event.dw[3] = kTrbTransferEvent << kTrbTypeShift;
  EXPECT_TRUE(ring.complete(event));
  EXPECT_EQ(*last, -1);
  EXPECT_EQ(status.completionCode(), kCodeStall);
  // An event for an index without a submission changes nothing.
  event.dw[0] += 5 * 16;
  EXPECT_FALSE(ring.complete(event));
}

TEST_F(XhciRingTest, AFullSlotRingRefusesTheTrb) {
  XhciSlotRing ring;
  ring.bind(node_);
  ASSERT_EQ(ring.init(8, 1, 0), 0);
  XhciTrb records[8]{};
  int taken = 0;
  while (ring.enqueueSingle(&records[taken]) != nullptr) ++taken;
  EXPECT_EQ(taken, 6);
}

}  // namespace
}  // namespace orvane_test
