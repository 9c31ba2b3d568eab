// The adapters without a controller of their own, and the factory's choice.
#include "krnl0lib/network/adapterfactory.h"
#include "krnl0lib/network/eoenicadapter.h"
#include "krnl0lib/network/networkclock.h"
#include "krnl0lib/network/nullnicadapter.h"
#include "test_adapter.h"

namespace QXC {
namespace {

// Exercises the adapters the factory can hand out without a network controller, the factory's
// choice and failure paths, the cutting of frames into EoE fragments and the widening of a clock's
// counter. Tests that touch the stack run their body through inTask, because the stack's locks
// belong to tasks. The models stand in for the slave: SlaveModel joins a recording mailbox to a
// real EoeInterface, so what the adapter sends can be read back as messages. Teardown order
// matters throughout: packets return to their pool, the pool is emptied, the consumers let go, and
// the adapter is released last.
const uint8_t kBroadcast[6] = {0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF};

TEST_F(NetFixture, NullAdapterLoopsFramesBackToTheOtherConsumers) {
  inTask([&] {
    _Ptr<Device> holder;
    ASSERT_EQ(createNetworkAdapter(&holder, nullptr, nullptr, plainConfig(), 0), 0);
    auto* adapter = dynamic_cast<NullNicAdapter*>(holder.get());
    ASSERT_NE(adapter, nullptr);
    EXPECT_EQ(adapter->macAddress[5], 0x05);
    _NetRef ra(new RecordingConsumer()), rb(new RecordingConsumer());
    auto* a = static_cast<RecordingConsumer*>(ra.get());
    auto* b = static_cast<RecordingConsumer*>(rb.get());
    ASSERT_EQ(a->attach(adapter), 0);
    ASSERT_EQ(b->attach(adapter), 0);
    PacketPool tx;
    ASSERT_EQ(tx.allocateFor(a, 2), 0);
    struct Case {
      const uint8_t* destination;
      size_t atA, atB;
    };
    // The counts are running totals, since the recorders are not cleared between cases: the
    // broadcast takes b from 0 to 1, the frame to b makes it 2, and the frame that a addresses to
    // itself leaves both counts as they were.
    for (Case c : {Case{kBroadcast, 0, 1}, Case{b->macAddress, 0, 2}, Case{a->macAddress, 0, 2}}) {
      Packet* p = tx.request();
      auto f = frameTo(c.destination, 42);
      std::memcpy(p->data, f.data(), f.size());
      p->length = 42;
      a->send(p);
      EXPECT_EQ(a->frames.size(), c.atA);
      EXPECT_EQ(b->frames.size(), c.atB);
    }
    EXPECT_EQ(b->frames[0].size(), 42u) << "short frames are not lengthened";
    // Two packets served three sends, so the third request already depended on an earlier packet
    // having come back.
    EXPECT_EQ(tx.freeCount(), 2);
    tx.freeAll();
    ra.reset();
    rb.reset();
    holder.reset();
  });
}

TEST_F(NetFixture, NullAdapterSizes) {
  inTask([&] {
    struct Case {
      uint32_t flags;
      int maxFrame, buffer;
    };
    for (Case c : {Case{0, 1518, 1536}, Case{kOpenFlagJumbo, 16362, 16384}}) {
      _Ptr<Device> holder;
      ASSERT_EQ(createNetworkAdapter(&holder, nullptr, nullptr, plainConfig(), c.flags), 0);
      auto* adapter = dynamic_cast<NullNicAdapter*>(holder.get());
      EXPECT_EQ(adapter->getMaxFrameSize(), c.maxFrame);
      EXPECT_EQ(adapter->getBufferSize(), c.buffer);
      EXPECT_EQ(adapter->getLinkState(), 0x20001u);
    }
  });
}

// A slave mailbox model: records every message, can be made unready.
class MailboxModel : public EcatMailbox {
 public:
  bool isReady() override { return ready; }
  int32_t size() override { return mailboxSize; }
  bool sendMessage(uint16_t address, uint8_t type, const uint8_t* data, int32_t length) override {
    // A refusal comes before the recording, so messages holds accepted ones only.
    if (refuse) return false;
    // The bytes are copied, so a message stays readable after the sender reuses its buffer.
    messages.push_back({address, type, std::vector<uint8_t>(data, data + length)});
    return true;
  }
  void enableEoeReception(bool on) override { receptionOn = on; }
  struct Message {
    uint16_t address;
    uint8_t type;
    std::vector<uint8_t> bytes;
  };
  bool ready = true, refuse = false, receptionOn = false;
  int32_t mailboxSize = 128;
  std::vector<Message> messages;
};

// A slave whose deviceType is what makes the factory pick the EoE adapter; a test changes that
// field to get another choice.
class SlaveModel : public EtherCatDevice {
 public:
  SlaveModel() : eoe(&mailbox, 0x1001) { deviceType = kEcatDeviceTypeEoe; }
  bool isOperational() override { return operational; }
  EoeInterface* getEoeInterface() override { return &eoe; }
  // Declared before eoe, which keeps a pointer to it: members are built in this order and
  // destroyed in reverse, so the mailbox outlives its channel.
  MailboxModel mailbox;
  EoeInterface eoe;
  bool operational = true;
};

TEST(EoeFragments, FrameIsCutIntoMailboxSizedFragmentsWithTheirHeaders) {
  struct Case {
    int32_t frame;
    int32_t mailbox;
    // Data bytes of each fragment without its 4 header bytes. With a mailbox of 128, 96 bytes of
    // data fit, while the next multiple of 32 would make 4 + 128 = 132. For 1514 bytes that gives
    // 15 fragments of 96 (1440) and a last one of 74.
    std::vector<int32_t> fragmentData;
    // The whole frame's length in units of 32 bytes, rounded up: 1514 gives 48, 128 gives 4 and 60
    // gives 2.
    uint32_t firstSizeUnits;
  };
  const Case cases[] = {
      {1514, 128, {96, 96, 96, 96, 96, 96, 96, 96, 96, 96, 96, 96, 96, 96, 96, 74}, 48},
      {128, 128, {96, 32}, 4},
      {60, 128, {60}, 2},
  };
  for (const Case& c : cases) {
    MailboxModel mailbox;
    mailbox.mailboxSize = c.mailbox;
    EoeInterface eoe(&mailbox, 0x1001);
    std::vector<uint8_t> frame(size_t(c.frame));
    // The pattern repeats only after 256 bytes, so neighbouring fragments differ and a swapped one
    // shows up in the joined frame.
    for (size_t i = 0; i < frame.size(); ++i) frame[i] = uint8_t(i);
    ASSERT_TRUE(eoe.send(frame.data(), c.frame));
    ASSERT_EQ(mailbox.messages.size(), c.fragmentData.size()) << c.frame;
    std::vector<uint8_t> joined;
    for (size_t n = 0; n < mailbox.messages.size(); ++n) {
      const auto& m = mailbox.messages[n];
      EXPECT_EQ(m.type, kMailboxTypeEoe);
      EXPECT_EQ(m.address, 0x1001);
      ASSERT_EQ(int32_t(m.bytes.size()), 4 + c.fragmentData[n]);
      // The header is two little-endian words. The first has the type in bits 0 to 3 and the
      // last-fragment flag in bit 8; the second has the fragment number in bits 0 to 5, the size
      // or offset in bits 6 to 11 and the frame number from bit 12.
      const uint16_t word0 = uint16_t(m.bytes[0] | m.bytes[1] << 8);
      const uint16_t word1 = uint16_t(m.bytes[2] | m.bytes[3] << 8);
      EXPECT_EQ(word0 & 0xF, 0) << "fragment type";
      EXPECT_EQ((word0 >> 8) & 1, n + 1 == mailbox.messages.size() ? 1 : 0) << "last fragment";
      EXPECT_EQ(word1 & 0x3F, n) << "fragment number";
      // The first fragment carries the total size, the later ones their offset. joined still holds
      // only the earlier fragments here, so its size is that offset: fragment 2 starts at byte
      // 192, which is 6 units.
      EXPECT_EQ(uint32_t(word1 >> 6 & 0x3F), n == 0 ? c.firstSizeUnits : uint32_t(joined.size() / 32))
          << "size or offset";
      EXPECT_EQ(word1 >> 12, 0) << "frame number";
      joined.insert(joined.end(), m.bytes.begin() + 4, m.bytes.end());
    }
    EXPECT_EQ(joined, frame);
  }
}

TEST(EoeFragments, UnreadyOrRefusingMailboxSendsNothing) {
  MailboxModel mailbox;
  EoeInterface eoe(&mailbox, 1);
  uint8_t frame[200] = {};
  mailbox.ready = false;
  EXPECT_FALSE(eoe.send(frame, 200));
  EXPECT_TRUE(mailbox.messages.empty());
  mailbox.ready = true;
  mailbox.refuse = true;
  EXPECT_FALSE(eoe.send(frame, 200));
}

TEST_F(NetFixture, EoeAdapterBindsTheSlaveOnceAndReportsUnsentFramesWithLengthZero) {
  // Lives outside the task body so that it outlasts the adapter, which uses its channel and
  // mailbox until it closes.
  SlaveModel slave;
  inTask([&] {
    _Ptr<Device> first, second;
    ASSERT_EQ(createNetworkAdapter(&first, nullptr, &slave, plainConfig(), 0), 0);
    auto* adapter = dynamic_cast<EoeNicAdapter*>(first.get());
    ASSERT_NE(adapter, nullptr);
    EXPECT_TRUE(slave.mailbox.receptionOn);
    EXPECT_EQ(createNetworkAdapter(&second, nullptr, &slave, plainConfig(), 0), int(QXERROR_ALREADY_IN_USE));
    EXPECT_TRUE(reportedText(int32_t(QXERROR_ALREADY_IN_USE), "Eoe interface already used"));
    EXPECT_FALSE(second);

    // A frame from the slave reaches a consumer.
    _NetRef rc(new RecordingConsumer());
    auto* c = static_cast<RecordingConsumer*>(rc.get());
    ASSERT_EQ(c->attach(adapter), 0);
    auto f = frameTo(kBroadcast, 70, 4);
    ASSERT_TRUE(slave.eoe.deliver(f.data(), 70));
    // Run directly, so that the frame has reached the consumer by the next line without waiting
    // for the adapter's own task.
    adapter->_receivePass();
    ASSERT_EQ(c->frames.size(), 1u);
    EXPECT_EQ(c->frames[0], f);
    std::vector<uint8_t> tooLong(4000);
    EXPECT_FALSE(slave.eoe.deliver(tooLong.data(), 4000)) << "longer than a buffer";

    // Sending while the slave is not operational.
    PacketPool tx;
    ASSERT_EQ(tx.allocate(adapter, 1), 0);
    Packet* p = tx.request();
    std::memcpy(p->data, f.data(), 70);
    p->length = 70;
    // Must come before the send, since the send tasks may take the frame up as soon as it is
    // queued.
    slave.operational = false;
    adapter->send(p);
    // The EoE send task fails the frame and the adapter's send task takes it back.
    ASSERT_TRUE(awaitInTask([&] { return tx.freeCount() == 1; }));
    // The packet can still be read because its pool keeps it until freeAll.
    EXPECT_EQ(p->length, 0u) << "handed back as sent with length 0";
    EXPECT_EQ(adapter->inFlight, 0);
    EXPECT_TRUE(slave.mailbox.messages.empty());
    EXPECT_EQ(tx.freeCount(), 1);
    tx.freeAll();
    rc.reset();
    // The pool and the consumer are gone by now, so the adapter closes within this call and its
    // effect on the slave can be checked right after.
    first.reset();
    EXPECT_FALSE(slave.mailbox.receptionOn);
    EXPECT_EQ(slave.eoe.inUse, 0) << "closing frees the channel for the next user";
  });
}

// A node that sets nothing but its driver kind: enough for the factory to choose by, but it gives
// a driver no device id to recognise.
class KindNode : public VeloraNode {
 public:
  explicit KindNode(uint32_t kind) { driverKind = kind; }
};

TEST_F(NetFixture, FactoryChoosesByDeviceAndDriverKind) {
  SlaveModel eoeSlave;
  SlaveModel otherSlave;
  otherSlave.deviceType = 0x110;
  inTask([&] {
    struct Case {
      const char* what;
      uint32_t kind;  // 0: no node
      EtherCatDevice* ecat;
      int32_t result;
      bool isNull, isEoe;
      // Rows that leave it out get this text; it is looked at only when result is not 0.
      const char* message = "Device not supported";
    };
    const Case cases[] = {
        {"nothing", 0, nullptr, 0, true, false},
        {"EoE slave", 0, &eoeSlave, 0, false, true},
        {"another EtherCAT device", 0, &otherSlave, 0, true, false},
        {"kind 9", 9, nullptr, int32_t(kDeviceNotSupported), false, false},
        {"kind 12", 12, nullptr, int32_t(kDeviceNotSupported), false, false},
        // The Pro/1000 driver (installed as the driver entry installs it)
        // refuses a node without a device id it knows.
        {"Intel e1000 without a PCI node", kKindIntelPro1000, nullptr, int32_t(0x10410000), false, false,
         "Specified controller not supported!"},
    };
    _registerAdapterDriver(kKindIntelPro1000, &_newIntelPro1000NicAdapter);
    for (const Case& c : cases) {
      _Ptr<DeviceNode> node;
      if (c.kind != 0) node = new KindNode(c.kind);
      _Ptr<Device> out;
      EXPECT_EQ(createNetworkAdapter(&out, node.get(), c.ecat, plainConfig(), 0), c.result) << c.what;
      // After a failure out is empty, and a dynamic_cast of null gives null, so the failing rows
      // expect false for both adapter types.
      EXPECT_EQ(dynamic_cast<NullNicAdapter*>(out.get()) != nullptr, c.isNull) << c.what;
      EXPECT_EQ(dynamic_cast<EoeNicAdapter*>(out.get()) != nullptr, c.isEoe) << c.what;
      if (c.result != 0) {
        EXPECT_TRUE(reportedText(c.result, c.message)) << c.what;
      }
    }
  });
}

TEST_F(NetFixture, FactoryBuildsARegisteredDriverAndDropsItWhenConfigureFails) {
  // Static because a member function of a local class cannot use the enclosing function's
  // automatic variables.
  static int destroyed = 0;
  struct FailingAdapter : TestAdapter {
    // TestAdapter's open returns this value, so construction succeeds and the failure comes only
    // when the adapter is opened.
    FailingAdapter() { openResult = int(QXERROR_NOT_READY); }
    ~FailingAdapter() override { ++destroyed; }
  };
  // The kind's own driver comes back afterwards.
  int rows = 0;
  const AdapterDriverRow* table = _adapterDriverTable(&rows);
  AdapterConstructor previous = nullptr;
  for (int i = 0; i < rows; ++i) {
    if (table[i].driverKind == kKindIntelGbe) previous = table[i].construct;
  }
  // The lambda captures nothing, which lets it convert to the plain function pointer the table
  // stores.
  _registerAdapterDriver(kKindIntelGbe, [](DeviceNode*, uint32_t) -> NetworkAdapter* { return new FailingAdapter(); });
  inTask([&] {
    _Ptr<DeviceNode> node(new KindNode(kKindIntelGbe));
    _Ptr<Device> out;
    EXPECT_EQ(createNetworkAdapter(&out, node.get(), nullptr, plainConfig(), 0), int(QXERROR_NOT_READY));
    EXPECT_TRUE(reportedText(int32_t(QXERROR_NOT_READY), "Failed to create NetworkAdapter"));
    EXPECT_FALSE(out);
    EXPECT_EQ(destroyed, 1);
  });
  // inTask returns only after its body has ended, so the factory call above is over before the row
  // changes back.
  _registerAdapterDriver(kKindIntelGbe, previous);
}

TEST(NetworkClockRange, WidthGivesMaskAndHalfRangeAndWideningFollowsWraps) {
  NetworkClock clock(nullptr, nullptr, 40);
  EXPECT_EQ(clock.counterMask, (int64_t(1) << 40) - 1);
  EXPECT_EQ(clock.halfRange, (int64_t(1) << 39) - 1);
  NetworkClock narrow(nullptr, nullptr, 8);
  struct Step {
    int64_t raw, wide;
  };
  // The counter runs forward less than half a period per stamp across a wrap;
  // then stamps arrive late, one of them from before the wrap.
  for (Step s : {Step{0x10, 0x10}, Step{0x70, 0x70}, Step{0xD0, 0xD0}, Step{0x20, 0x120}, Step{0x80, 0x180},
                 Step{0x40, 0x140}, Step{0xF0, 0xF0}, Step{0x30, 0x130}}) {
    // One clock takes all the steps, so each result depends on the stamp before it. With 8 bits
    // the half range is 127: from 0xD0 to 0x20 is 80 forward modulo 256, giving 0x120. From 0x80
    // to 0x40 would be 192 forward, so it counts as 64 back, from 0x180 to 0x140, and 0xF0 then
    // lies 80 further back, before the wrap.
    EXPECT_EQ(narrow.widen(s.raw), s.wide) << std::hex << s.raw;
  }
}

}  // namespace
}  // namespace QXC
