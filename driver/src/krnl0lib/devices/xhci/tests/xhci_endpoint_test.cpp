/*
 * Runs traffic over the bulk endpoints of the simulated serial adapter and checks the bytes, the
 * packet pool, the ring state and the reported errors. A test opens an endpoint on the configured
 * device, moves data with the shared helpers and compares what the model recorded with the
 * driver's own counters. Driver calls that may wait go through run, which moves the virtual clock
 * on meanwhile. Packets are borrowed from a pool of fixed size, so several checks ask who holds a
 * packet after a success, a halt, a refusal or a drop.
 */
#include "xhci_fixture.h"

#include <cstring>
#include <algorithm>

namespace orvane_test {
namespace {

using namespace QXC;
using namespace QXC::xhci;

class XhciEndpointTest : public XhciFixture {
 protected:
  void SetUp() override {
    // The base set-up starts the controller that openSerial works on, so it has to come first.
    XhciFixture::SetUp();
    openSerial();
  }
  // Returns the code of the first step that fails, or 0. If transmit refuses the packet it is not
  // released here, so the pool stays one short.
  int32_t send(XhciEndPoint* out, const std::vector<uint8_t>& bytes) {
    int32_t code = -1;
    run([&] {
      void* data = nullptr;
      code = out->requestPacket(&data);
      if (code != 0) return;
      // The copy is cut to the packet size but transmit gets the full length, so an oversized
      // request reaches the driver's check without writing past the packet.
      std::memcpy(data, bytes.data(), std::min(bytes.size(), size_t(out->packetSize)));
      code = out->transmit(data, int32_t(bytes.size()));
    });
    return code;
  }
  // An empty result means that receive had nothing to give or that the packet had length 0.
  std::vector<uint8_t> take(XhciEndPoint* in) {
    std::vector<uint8_t> bytes;
    run([&] {
      void* data = nullptr;
      int32_t length = 0;
      if (in->receive(&data, &length) != 0) return;
      // The bytes are copied out first, because the packet's memory goes back to the pool on
      // release.
      bytes.assign(static_cast<uint8_t*>(data), static_cast<uint8_t*>(data) + length);
      XhciEndPoint::releasePacket(data);
    });
    return bytes;
  }
  // Bytes rise by 7 modulo 256, so seed 1 gives 1, 8, 15; a lost or shifted byte shows up in the
  // comparison.
  static std::vector<uint8_t> pattern(size_t n, uint8_t seed) {
    std::vector<uint8_t> v(n);
    for (size_t i = 0; i < n; ++i) v[i] = uint8_t(seed + i * 7);
    return v;
  }
};

TEST_F(XhciEndpointTest, BulkOutAndInCarryTheBytes) {
  XhciEndPoint* out = open(0x01);
  XhciEndPoint* in = open(0x82);
  ASSERT_NE(out, nullptr);
  ASSERT_NE(in, nullptr);
  EXPECT_EQ(send(out, pattern(10, 1)), 0);
  EXPECT_EQ(serial_.sent(), pattern(10, 1));
  EXPECT_EQ(out->transmittedCount, 1);
  EXPECT_EQ(out->pool.queue.size(), 16);  // the packet came back
  EXPECT_TRUE(take(in).empty());           // nothing yet (and polling from now on)
  serial_.feed(pattern(20, 3));
  EXPECT_EQ(take(in), pattern(20, 3));
  EXPECT_EQ(in->receivedCount, 1);
  // Wrong directions.
  void* data = nullptr;
  int32_t length = 0;
  run([&] {
    EXPECT_EQ(in->transmit(nullptr, 1), QXERROR_NOT_SUPPORTED);
    EXPECT_EQ(out->receive(&data, &length), QXERROR_NOT_SUPPORTED);
    EXPECT_EQ(in->requestPacket(&data), QXERROR_NOT_SUPPORTED);
  });
  EXPECT_TRUE(reported(QXERROR_NOT_SUPPORTED, "Cannot request XHCI-packets on receive endpoint"));
}

TEST_F(XhciEndpointTest, OversizedTransmitIsRefused) {
  XhciEndPoint* out = open(0x01);
  ASSERT_NE(out, nullptr);
  EXPECT_EQ(send(out, pattern(65, 0)), 0x10462000);
  EXPECT_TRUE(reported(0x10462000, "Transmit size bigger than packet size"));
}

TEST_F(XhciEndpointTest, AHaltedOutEndpointReportsOnceAndRecoversAfterReset) {
  XhciEndPoint* out = open(0x01);
  ASSERT_NE(out, nullptr);
  std::vector<int32_t> errors;
  out->errorHandler = _Delegate<void(int32_t)>([&](int32_t code) { errors.push_back(code); });
  serial_.stallNext(0x01);
  // The 0 says only that the packet was accepted; the stall arrives separately through
  // errorHandler.
  EXPECT_EQ(send(out, pattern(8, 0)), 0);
  EXPECT_EQ(out->halted, 1);
  EXPECT_EQ(errors, std::vector<int32_t>{int32_t(0x2A050006)});
  EXPECT_TRUE(reported(QXERROR_TRANSFER, "Packet xmit error"));
  EXPECT_EQ(out->pool.queue.size(), 16);  // the failed packet went back to the pool
  EXPECT_EQ(send(out, pattern(8, 0)), QXERROR_TRANSFER);
  EXPECT_TRUE(reported(QXERROR_TRANSFER, "Endpoint in halted state - clear stall or reset nessecary"));
  EXPECT_EQ(out->pool.queue.size(), 15);  // a refused transmit leaves its packet with the caller
  run([&] { EXPECT_EQ(out->reset(), 0); });
  EXPECT_EQ(out->halted, 0);
  EXPECT_FALSE(serial_.halted(0x01));  // CLEAR_FEATURE reached the device
  EXPECT_EQ(send(out, pattern(8, 9)), 0);
  EXPECT_EQ(serial_.sent(), pattern(8, 9));
  // Neither the refused transmit nor the one after the reset called the handler again.
  EXPECT_EQ(errors.size(), 1u);
}

TEST_F(XhciEndpointTest, AHaltedInEndpointRecoversAndReceivesAgain) {
  XhciEndPoint* in = open(0x82);
  ASSERT_NE(in, nullptr);
  // Packets that arrive before the first receive call go back to the pool, so this empty call
  // makes the endpoint keep what comes later.
  EXPECT_TRUE(take(in).empty());
  serial_.stallNext(0x82);
  serial_.feed(pattern(5, 0));  // the kick finds the stall first
  run([&] { controller_->pollEvents(); });
  EXPECT_EQ(in->halted, 1);
  EXPECT_EQ(in->receiveErrors, 1);
  run([&] { EXPECT_EQ(in->clearHalt(), 0); });
  EXPECT_EQ(in->halted, 0);
  // Adds no bytes: the five fed before the stall are still waiting in the model, and they are what
  // take returns.
  serial_.feed({});
  EXPECT_EQ(take(in), pattern(5, 0));
}

TEST_F(XhciEndpointTest, TrafficWrapsTheTransferRingAtIndex1023) {
  XhciEndPoint* out = open(0x01, 64, 8);
  ASSERT_NE(out, nullptr);
  XhciTransferRing* ring = out->control->ring;
  std::vector<uint8_t> expected;
  for (int i = 0; i < 1030; ++i) {
    const std::vector<uint8_t> bytes = pattern(4, uint8_t(i));
    ASSERT_EQ(send(out, bytes), 0) << i;
    expected.insert(expected.end(), bytes.begin(), bytes.end());
    // 1023 sends have filled indices 0 to 1022, one entry each, and the producer stands at the
    // last index with its first cycle value.
    if (i == 1022) {
      EXPECT_EQ(ring->enqueue, 1023);
      EXPECT_EQ(ring->cycle, 1);
    }
    // Index 1023 takes no packet: the 1024th send lands at index 0 with the cycle bit flipped to
    // 0, which leaves enqueue at 1.
    if (i == 1023) {
      EXPECT_EQ(ring->cycle, 0);
      EXPECT_EQ(ring->enqueue, 1);
      EXPECT_EQ(ring->trbs[0].dw[3] & kTrbCycle, 0u);
    }
  }
  EXPECT_EQ(serial_.sent(), expected);
  EXPECT_EQ(out->transmittedCount, 1030);
}

TEST_F(XhciEndpointTest, A200000ByteTransferGoesAsOneTdOfFourPieces) {
  XhciEndPoint* out = open(0x01, 200000, 2);
  ASSERT_NE(out, nullptr);
  const std::vector<uint8_t> bytes = pattern(200000, 5);
  ASSERT_EQ(send(out, bytes), 0);
  EXPECT_EQ(serial_.sentPackets(), std::vector<size_t>{200000});
  EXPECT_EQ(serial_.sent(), bytes);
  const XhciTrb* trbs = out->control->ring->trbs;
  // 3 x 65536 + 3392 = 200000. The field above kTrbTdSizeShift counts the pieces still to come: 3,
  // 2, 1, 0.
  const uint32_t lengths[] = {65536, 65536, 65536, 3392};
  for (int i = 0; i < 4; ++i) {
    EXPECT_EQ(trbs[i].dw[2] & kTrbLengthMask, lengths[i]);
    EXPECT_EQ(trbs[i].dw[2] >> kTrbTdSizeShift, uint32_t(3 - i));
  }
  EXPECT_EQ(out->transmittedCount, 1);
}

TEST_F(XhciEndpointTest, AReceivedPacketWithoutASpareIsDropped) {
  XhciEndPoint* in = open(0x82, 64, 1);
  ASSERT_NE(in, nullptr);
  std::vector<int32_t> errors;
  std::vector<void*> kept;
  in->errorHandler = _Delegate<void(int32_t)>([&](int32_t code) { errors.push_back(code); });
  // The handler keeps every packet, so the pool runs dry.
  in->setHandler(_Delegate<void(void*, void*, int32_t)>([&](void*, void* data, int32_t) { kept.push_back(data); }),
                 true);
  serial_.feed(pattern(10, 0));
  run([&] { controller_->pollEvents(); });
  serial_.feed(pattern(10, 1));
  run([&] { controller_->pollEvents(); });
  EXPECT_EQ(kept.size(), 1u);
  EXPECT_EQ(errors, std::vector<int32_t>{QXERROR_USB_DROPPED});
  EXPECT_EQ(in->droppedCount, 1);
  EXPECT_TRUE(reported(QXERROR_NO_MEMORY, "Packet dropped"));
  // Packets given to the handler stay with it until released, so the test hands them back before
  // the endpoint goes.
  for (void* data : kept) XhciEndPoint::releasePacket(data);
}

TEST_F(XhciEndpointTest, ThreeHundredPacketsTakeTwoBlocks) {
  XhciEndPoint* out = open(0x01, 64, 300);
  ASSERT_NE(out, nullptr);
  EXPECT_EQ(out->control->blockCount, 2);  // 256 and 44
  // The packets of both blocks share one pool queue.
  EXPECT_EQ(out->pool.queue.size(), 300);
}

TEST_F(XhciEndpointTest, AnEventOfNoInFlightPacketEndsTheDrainUntouched) {
  XhciEndPoint* in = open(0x82, 64, 4);
  ASSERT_NE(in, nullptr);
  XhciEndPointControl* control = in->control;
  ASSERT_EQ(control->inFlightCount, 4);
  XhciTrb event{};
  const uint64_t stray = control->ring->physicalOf(100);  // no packet was posted there
  event.dw[0] = uint32_t(stray);
  event.dw[1] = uint32_t(stray >> 32);
  // The low bits stay 0, so the event claims a complete transfer; only its address fails to match
  // a posted packet.
  event.dw[2] = uint32_t(kCodeSuccess) << 24;
  event.dw[3] = kTrbTransferEvent << kTrbTypeShift;
  run([&] { control->postEvent(event); });
  EXPECT_EQ(control->inFlightCount, 4);
  // The head still has its full 64 bytes, so the stray event was not booked on the oldest packet.
  EXPECT_EQ(control->inFlightHead->length, 64);
  EXPECT_EQ(in->receivedCount, 0);
}

}  // namespace
}  // namespace orvane_test
