// The E810 command queue and rings on the model, below an opened adapter: a
// send queue the firmware does not drain holds 255 commands, the receive
// ring 4095 buffers, and a stamped frame needs two free transmit slots.
#include "ice_model_fixture.h"

#include "devices/ice/ice_registers.h"

#include <vector>

namespace QXC {
namespace {

using namespace I100Gbe;
namespace model = devices::ice;

// Tests the command queue and both rings directly on a Mac built in the test body, without opening
// an adapter. Both tests reset the Mac and create its admin queue before using anything else, then
// fill a ring until it refuses. A refused entry must leave the ring as it was, so the tests
// compare the free descriptor and the position before and after the call.
class IceQueues : public IceModelFixture {
 protected:
  // The Mac gets a pointer to this configuration; as a fixture member it outlives the Mac local to
  // the test body.
  NetAdapterConfig config_ = plainConfig();
};

TEST_F(IceQueues, AFullSendQueueHolds255CommandsAndRefusesTheNextUntouched) {
  whileAdvancing([&] {
    Mac mac(node_, 0x1592, &config_, kInterruptRealTime);
    ASSERT_EQ(mac.reset(), 0);
    ASSERT_EQ(mac.adminQueue.create(node_), 0);
    model_->setFirmwareRunning(false);
    // Queue shutdowns are not waited for, so nothing completes them here.
    for (int i = 0; i < kCommandEntries - 1; ++i) {
      CommandDescriptor d = {};
      d.opcode = kQueueShutdown;
      ASSERT_EQ(mac.adminQueue.sendCommandPoll(&d, true), 0) << i;
    }
    // One of the 256 entries stays free, because a 256th command would wrap next from 255 to 0,
    // where it started, and a full ring would look like an empty one.
    EXPECT_EQ(mac.adminQueue.next, kCommandEntries - 1);
    EXPECT_EQ(model_->peek(model::kAdminRegisters.atqt), uint32_t(kCommandEntries - 1));
    ReportedErrors::clear();
    const int reportsBefore = ReportedErrors::count();
    uint8_t before[kDescriptorBytes];
    // Entry 255 is the free slot that the refused command would have used.
    std::memcpy(before, mac.adminQueue.sendEntry(kCommandEntries - 1), sizeof before);
    CommandDescriptor d = {};
    d.opcode = kGetVersion;
    // Get Version would be waited for, so the out-of-memory code instead of a time-out shows that
    // the ring is tested before any waiting.
    EXPECT_EQ(mac.adminQueue.sendCommandPoll(&d, true), int(QXERROR_NO_MEMORY));
    EXPECT_EQ(std::memcmp(before, mac.adminQueue.sendEntry(kCommandEntries - 1), sizeof before), 0);
    EXPECT_EQ(ReportedErrors::count(), reportsBefore) << "a full ring is not reported";
    EXPECT_EQ(mac.adminQueue.next, kCommandEntries - 1);
    mac.adminQueue.switchToEventMode();
    EXPECT_EQ(mac.adminQueue.sendCommand(&d, true), int(QXERROR_NO_MEMORY)) << "event mode tests the ring the same way";
    // Runs before mac leaves its scope, so its destruction meets a running firmware.
    model_->setFirmwareRunning(true);
  });
}

TEST_F(IceQueues, TheReceiveRingTakes4095BuffersAndAStampedFrameNeedsTwoSlots) {
  whileAdvancing([&] {
    Mac mac(node_, 0x1592, &config_, kInterruptRealTime);
    ASSERT_EQ(mac.reset(), 0);
    ASSERT_EQ(mac.adminQueue.create(node_), 0);
    ASSERT_EQ(mac.infoBuffer.allocate(node_, kInfoBufferBytes), 0);
    ASSERT_EQ(mac.linkStatusBuffer.allocate(node_, kLinkStatusBytes), 0);
    // The transmit queue hangs below the scheduler node the link set-up finds.
    ASSERT_EQ(mac._getSwitchConfiguration(), 0) << reports();
    ASSERT_EQ(mac.setupLink(), 0) << reports();
    // Packets 0 to 4094 fill the receive ring and 0 to 4093 are used again for transmit; 4096 is
    // the stamped frame and 4097 the last plain one. The vector is declared before both queues and
    // so outlives them.
    std::vector<Packet> packets(kRingSize + 2);
    for (size_t i = 0; i < packets.size(); ++i) packets[i].dataPhysicalAddress = 0x100000 + i * 0x800;

    _Ptr<RxQueue> rx(new RxQueue(&mac));
    ASSERT_EQ(rx->init(), 0) << reports();
    int posted = 0;
    while (posted < kRingSize && rx->post(&packets[size_t(posted)])) ++posted;
    // The loop would allow 4096 posts, so stopping at 4095 is the refusal of post itself.
    EXPECT_EQ(posted, kRingSize - 1);
    EXPECT_TRUE(rx->isFull());
    EXPECT_EQ(model_->peek(model::kQrxTail), uint32_t(kRingSize - 1));
    rx->inFlight = {0, nullptr, nullptr};  // the test's packets belong to no pool

    _Ptr<TxQueue> tx(new TxQueue(&mac));
    ASSERT_EQ(tx->init(), 0) << reports();
    // 4094 frames of one descriptor leave 4096 - 1 - 4094 = 1 usable slot.
    for (int i = 0; i < kRingSize - 2; ++i) ASSERT_TRUE(tx->post(&packets[size_t(i)])) << i;
    Packet& stamped = packets[size_t(kRingSize)];
    stamped.txTimestampRequest = 1;
    const int32_t tail = tx->tail;
    uint8_t before[kTxDescriptorBytes];
    std::memcpy(before, tx->descriptor(tail, kTxDescriptorBytes), sizeof before);
    // The context and data descriptors need two slots, so post has to refuse before writing the
    // first of them.
    EXPECT_FALSE(tx->post(&stamped)) << "one slot left";
    EXPECT_EQ(tx->tail, tail);
    EXPECT_EQ(std::memcmp(before, tx->descriptor(tail, kTxDescriptorBytes), sizeof before), 0);
    EXPECT_EQ(tx->inFlight.count, kRingSize - 2);
    EXPECT_TRUE(tx->post(&packets[size_t(kRingSize + 1)])) << "an unstamped frame still fits";
    EXPECT_TRUE(tx->isFull());
    tx->inFlight = {0, nullptr, nullptr};
  });
}

}  // namespace
}  // namespace QXC
