// The adapter base with the in-memory test adapter: frames to consumers and
// back, the address table, fan-out, the backlog order and its failure paths,
// and the open sequence's checks.
#include "krnl0lib/network/ethertypedispatcher.h"
#include "test_adapter.h"

namespace QXC {
namespace {

const uint8_t kBroadcast[6] = {0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF};
const uint8_t kStranger[6] = {0x02, 0x99, 0x99, 0x99, 0x99, 0x99};

// Gives each test a freshly configured adapter. The consumers vector owns the attached consumers,
// while the pointers the tests use are borrowed from it.
class AdapterFixture : public NetFixture {
 protected:
  void SetUp() override {
    NetFixture::SetUp();
    adapter = new TestAdapter();
    // holder keeps the adapter alive; the plain pointer beside it only gives access to the test
    // adapter's own members.
    holder = static_cast<Device*>(adapter);
    inTask([&] { ASSERT_EQ(adapter->configure(plainConfig()), 0); });
  }
  void TearDown() override {
    inTask([&] {
      // Consumers are attached to the adapter, so their references go before the adapter's.
      consumers.clear();
      holder.reset();
    });
    NetFixture::TearDown();
  }
  RecordingConsumer* addConsumer(bool promiscuous = false) {
    auto* c = new RecordingConsumer(promiscuous);
    // The reference is stored before attach(), so the consumer has an owner whatever attach()
    // returns. A test makes a consumer leave by removing its entry.
    consumers.emplace_back(c);
    EXPECT_EQ(c->attach(adapter), 0);
    return c;
  }
  // A frame of n bytes from consumer c (tag in byte 14, class cls).
  Packet* frameFrom(PacketPool& pool, const uint8_t* destination, int n, uint8_t tag, uint32_t cls = 0) {
    // The pool must have a free packet, since the result is used without a check.
    Packet* p = pool.request();
    auto f = frameTo(destination, n, tag);
    std::memcpy(p->data, f.data(), f.size());
    std::memset(p->data + 6, 0, 6);  // left for the sending consumer to fill
    p->length = uint32_t(n);
    p->transmitClass = cls;
    return p;
  }
  TestAdapter* adapter = nullptr;
  _Ptr<Device> holder;
  std::vector<_NetRef> consumers;
};

TEST_F(AdapterFixture, ConsumersGetDerivedAddressesAndASeventhIsRefused) {
  inTask([&] {
    RecordingConsumer* a = addConsumer();
    RecordingConsumer* b = addConsumer();
    // The first consumer has the base address ending in 0x00, and the second has the last byte
    // raised by one.
    EXPECT_EQ(std::vector<uint8_t>(a->macAddress, a->macAddress + 6),
              (std::vector<uint8_t>{0x02, 0x00, 0x00, 0x00, 0x10, 0x00}));
    EXPECT_EQ(std::vector<uint8_t>(b->macAddress, b->macAddress + 6),
              (std::vector<uint8_t>{0x02, 0x00, 0x00, 0x00, 0x10, 0x01}));
    // The second leaves; a third gets its address again.
    consumers.pop_back();
    RecordingConsumer* c = addConsumer();
    EXPECT_EQ(c->macAddress[5], 0x01);
    // a and c with these four make six, the count at which the next attach is refused.
    for (int i = 0; i < 4; ++i) addConsumer();
    EXPECT_EQ(adapter->consumers.size(), 6);
    auto* seventh = new RecordingConsumer();
    // The refused consumer is not in the consumers vector, so this reference is what frees it at
    // the end.
    _NetRef keep(seventh);
    EXPECT_EQ(seventh->attach(adapter), int(QXERROR_NO_MEMORY));
    EXPECT_EQ(adapter->consumers.size(), 6);
    // The refused attach must leave no entry behind in the address table either.
    EXPECT_EQ(MacAddressTable::instance().count(), 6);
  });
}

TEST_F(AdapterFixture, FanOutByDestinationSenderAndPromiscuity) {
  inTask([&] {
    RecordingConsumer* a = addConsumer();
    RecordingConsumer* b = addConsumer();
    RecordingConsumer* spy = addConsumer(true);
    struct Case {
      const char* what;
      const uint8_t* destination;
      NetConsumer* sender;
      std::vector<int> reached;  // counts added at a, b, spy
    };
    // A sender is passed over even when the frame is addressed to it, as the last case shows; the
    // promiscuous consumer gets every frame here because it sends none of them.
    const Case cases[] = {
        {"broadcast", kBroadcast, nullptr, {1, 1, 1}},
        {"broadcast sent by a skips a", kBroadcast, a, {0, 1, 1}},
        {"unicast to b", b->macAddress, nullptr, {0, 1, 1}},
        {"unicast to a stranger", kStranger, nullptr, {0, 0, 1}},
        {"unicast to a from a", a->macAddress, a, {0, 0, 1}},
    };
    for (const Case& c : cases) {
      // The recorded frames add up over the cases, so each case compares with the sizes before it.
      size_t before[3] = {a->frames.size(), b->frames.size(), spy->frames.size()};
      Packet* p = frameFrom(adapter->rxPool, c.destination, 64, 1);
      p->sender = c.sender;
      // Taken while p is already out of the pool, so a free count one higher means that p came
      // back and no consumer kept a reference.
      const int freeBefore = adapter->rxPool.freeCount();
      adapter->receive(p);
      EXPECT_EQ(adapter->rxPool.freeCount(), freeBefore + 1) << c.what << ": the adapter's reference is dropped";
      std::vector<int> got{int(a->frames.size() - before[0]), int(b->frames.size() - before[1]),
                           int(spy->frames.size() - before[2])};
      EXPECT_EQ(got, c.reached) << c.what;
    }
  });
}

TEST_F(AdapterFixture, FramesTravelFromTheRingThroughTheReceiveTaskToConsumersAndBack) {
  inTask([&] {
    RecordingConsumer* a = addConsumer();
    ASSERT_GT(adapter->posted.size(), 0u) << "configure posts receive buffers";
    ASSERT_TRUE(adapter->inject(frameTo(a->macAddress, 100, 9)));
    // Injected with false, this frame has to show up in rxErrors and reach neither the consumer
    // nor rxPackets.
    ASSERT_TRUE(adapter->inject(frameTo(a->macAddress, 100, 10), false));
    // The pass is called directly, so its results can be checked at once without waiting for the
    // receive task.
    adapter->_receivePass();
    ASSERT_EQ(a->frames.size(), 1u);
    EXPECT_EQ(a->frames[0][14], 9);
    EXPECT_EQ(adapter->rxErrors, 1);
    EXPECT_EQ(adapter->rxPackets, 1u);
    EXPECT_EQ(int(adapter->posted.size()), adapter->rxRingSize) << "the ring is refilled";

    // And back down: a consumer's frame leaves through the ring.
    PacketPool tx;
    ASSERT_EQ(tx.allocateFor(a, 2), 0);
    Packet* p = frameFrom(tx, kBroadcast, 42, 3);
    a->send(p);
    ASSERT_EQ(adapter->ring.size(), 1u);
    // The send pass takes back only packets whose sending is complete, so this has to come first.
    adapter->completeAll();
    adapter->_sendPass();
    ASSERT_EQ(adapter->sentFrames.size(), 1u);
    const auto& sent = adapter->sentFrames[0];
    // The 42-byte frame grows to 60, the Ethernet minimum of 64 without its 4-byte check sequence;
    // the 18 added bytes must be zero, not leftovers of an earlier frame.
    EXPECT_EQ(sent.size(), 60u) << "padded";
    // frameFrom() left bytes 6 to 11 zero, so the address found here was filled in on the way
    // down.
    EXPECT_EQ(std::vector<uint8_t>(sent.begin() + 6, sent.begin() + 12),
              std::vector<uint8_t>(a->macAddress, a->macAddress + 6));
    for (size_t i = 42; i < 60; ++i) EXPECT_EQ(sent[i], 0) << i;
    EXPECT_EQ(tx.freeCount(), 2) << "the sent packet is home";
    // The pool's destructor gives nothing back, so freeAll() has to run before tx leaves its
    // scope. It returns without waiting when both packets are home.
    tx.freeAll();
  });
}

TEST_F(AdapterFixture, InterruptsWakeTheReceiveSendAndLinkTasks) {
  inTask([&] {
    RecordingConsumer* a = addConsumer();
    ASSERT_TRUE(adapter->inject(frameTo(a->macAddress, 80, 1)));
    ASSERT_TRUE(adapter->inject(frameTo(kBroadcast, 80, 2)));
    // Here the adapter's own tasks do the work, unlike in the tests that call the passes directly,
    // so each result has to be awaited.
    adapter->triggerReceive();
    ASSERT_TRUE(awaitInTask([&] { return a->frames.size() == 2; }));
    PacketPool tx;
    ASSERT_EQ(tx.allocateFor(a, 1), 0);
    a->send(frameFrom(tx, kBroadcast, 60, 3));
    adapter->completeAll();
    adapter->triggerSend();
    EXPECT_TRUE(awaitInTask([&] { return tx.freeCount() == 1; })) << "the send task took the packet back";
    adapter->triggerLink();
    EXPECT_TRUE(awaitInTask([&] { return a->linkChanges == 1; }));
    tx.freeAll();
  });
}

TEST_F(AdapterFixture, BacklogDrainsClassZeroFirstAndHigherClassesOnlyWhenIdle) {
  inTask([&] {
    PacketPool tx;
    // Filled from the adapter and sent through it directly, so no consumer takes part in the
    // ordering.
    ASSERT_EQ(tx.allocate(adapter, 16), 0);
    // Ring of 4 filled with class-1 frames 1..4; then 2 of class 2 and 2 of class 0 wait.
    for (uint8_t tag : {1, 2, 3, 4}) adapter->send(frameFrom(tx, kBroadcast, 60, tag, 1));
    for (auto [tag, cls] : {std::pair<uint8_t, uint32_t>{20, 2}, {21, 2}, {10, 0}, {11, 0}}) {
      adapter->send(frameFrom(tx, kBroadcast, 60, tag, cls));
    }
    // With the ring full, class 0 has to wait as well; the classes differ only in how the backlog
    // is drained.
    EXPECT_EQ(adapter->backlog[0].count, 2);
    EXPECT_EQ(adapter->backlog[2].count, 2);
    adapter->completeAll();
    adapter->_sendPass();  // class 0 moves at once; class 2 waits while 10 and 11 are in flight
    // Tags 10 and 11 take two of the four places. Two stay free, and still 20 and 21 do not move,
    // because the ring is not idle.
    EXPECT_EQ(adapter->order, (std::vector<int>{1, 2, 3, 4, 10, 11}));
    adapter->completeAll();
    adapter->_sendPass();  // the ring is idle: now class 2
    EXPECT_EQ(adapter->order, (std::vector<int>{1, 2, 3, 4, 10, 11, 20, 21}));
    // A new frame goes to the ring at once whenever there is room, whatever its class.
    adapter->send(frameFrom(tx, kBroadcast, 60, 30, 3));
    // 20 and 21 are still in flight, so the ring has two places left. With no backlog ahead of it,
    // even a class-3 frame need not wait for an idle ring.
    EXPECT_EQ(adapter->order.back(), 30);
    adapter->completeAll();
    adapter->_sendPass();
    EXPECT_EQ(tx.freeCount(), 16);
    tx.freeAll();
  });
}

TEST_F(AdapterFixture, RefusedFramesWaitAtTheHeadAndAFullBacklogDropsAndCounts) {
  inTask([&] {
    PacketPool tx;
    ASSERT_EQ(tx.allocate(adapter, 8), 0);
    // Makes the adapter turn one frame down although its ring has room, which is a different path
    // into the backlog from a full ring.
    adapter->refuseNext = 1;
    adapter->send(frameFrom(tx, kBroadcast, 60, 1));
    EXPECT_EQ(adapter->backlog[0].count, 1) << "kept, not lost";
    // No completion is needed for the retry: the pass itself moves the waiting frame to the ring.
    adapter->_sendPass();
    EXPECT_EQ(adapter->order, (std::vector<int>{1}));
    adapter->completeAll();
    adapter->_sendPass();
    EXPECT_EQ(tx.freeCount(), 8);

    // A full class: the frame is dropped into its pool and counted.
    SpinLock& lock = adapter->txLock;
    // Only the counter is set, with no packets linked behind it. It has to be back at 0 before a
    // later pass works through this class.
    adapter->backlog[3].count = kMaxBacklogPerClass;
    Packet* p = frameFrom(tx, kBroadcast, 60, 2, 3);
    // With no room in the ring, the frame can only go to the backlog, whose class 3 counts as
    // full.
    adapter->txRingSize = 0;
    {
      // _transmit() is called here below send(), so the test takes the transmit lock itself.
      _SpinGuard guard(lock);
      adapter->_transmit(p);
    }
    EXPECT_EQ(adapter->backlogDrops, 1);
    EXPECT_EQ(tx.freeCount(), 8);
    adapter->backlog[3].count = 0;
    adapter->txRingSize = 4;
    tx.freeAll();
  });
}

TEST_F(AdapterFixture, FramesArrivingWhileTheStackIsHeldExclusivelyWaitForItsRelease) {
  inTask([&] {
    RecordingConsumer* a = addConsumer();
    const int freeBefore = adapter->rxPool.freeCount();
    // A consumer coming or going holds the stack: what arrives meanwhile is
    // delivered after, in order.
    _underStackLock(a, [&] {
      // The three packets stay out of rxPool while they are deferred; the free count below shows
      // that they all return after delivery.
      for (uint8_t tag : {1, 2, 3}) adapter->receive(frameFrom(adapter->rxPool, kBroadcast, 64, tag));
      EXPECT_TRUE(a->frames.empty());
    });
    // The deferred frames may be delivered by another task after the lock is released, so the test
    // waits for them.
    ASSERT_TRUE(awaitInTask([&] { return a->frames.size() == 3; }));
    for (uint8_t i = 0; i < 3; ++i) EXPECT_EQ(a->frames[i][14], i + 1);
    // Both counters at zero tell the two outcomes apart: the frames were held back and then
    // delivered, not dropped.
    EXPECT_EQ(adapter->rxDroppedLocked, 0);
    EXPECT_EQ(adapter->deferredCount, 0);
    EXPECT_EQ(adapter->rxPool.freeCount(), freeBefore);
    // Held the same way through the adapter's own consumer list.
    RecordingConsumer* b = nullptr;
    adapter->stackLock.lockExclusive();
    adapter->receive(frameFrom(adapter->rxPool, kBroadcast, 64, 9));
    adapter->stackLock.unlock();
    b = addConsumer();
    ASSERT_TRUE(awaitInTask([&] { return a->frames.size() == 4; }));
    EXPECT_EQ(a->frames[3][14], 9);
    // Frame 9 may be delivered before or after b is attached, so b may have it or not; only its
    // arrival at a is certain.
    EXPECT_TRUE(b->frames.size() <= 1);
    EXPECT_EQ(adapter->rxPool.freeCount(), freeBefore);
  });
}

// A writer that starts to wait in the middle of a receive pass must not wait
// for the pass to end (a steady stream would keep it out for ever): the
// frames after it wait instead.
class WriterOnFirstFrame : public RecordingConsumer {
 public:
  explicit WriterOnFirstFrame(_SharedLock& stack) : stack(stack) {}
  void receive(Packet* packet) override {
    // Recorded first, so the size is 1 only during the first frame. Later frames leave the lock
    // alone, and the second pass can run through.
    RecordingConsumer::receive(packet);
    // As lockExclusive marks the counter while shared holders remain.
    if (frames.size() == 1) __atomic_fetch_or(&stack.value, _SharedLock::ExclusiveWaiting, __ATOMIC_SEQ_CST);
  }
  _SharedLock& stack;
};

TEST_F(AdapterFixture, AWriterWaitingInTheMiddleOfAReceivePassGetsTheStackAtTheNextFrame) {
  inTask([&] {
    // Built by hand because addConsumer() makes plain recording consumers; the vector still owns
    // it.
    auto* a = new WriterOnFirstFrame(adapter->stackLock);
    consumers.emplace_back(a);
    ASSERT_EQ(a->attach(adapter), 0);
    for (uint8_t tag : {1, 2, 3}) ASSERT_TRUE(adapter->inject(frameTo(a->macAddress, 64, tag)));
    adapter->_receivePass();
    // The mark is set while frame 1 is being delivered, so the pass gives up its shared hold
    // before frame 2 and defers 2 and 3.
    ASSERT_EQ(a->frames.size(), 1u);
    EXPECT_EQ(adapter->deferredCount, 2);
    EXPECT_EQ(adapter->stackLock.value, _SharedLock::ExclusiveWaiting) << "no shared holder is left";
    // The writer came and went: the frames held back follow, in order.
    adapter->stackLock.value = 0;
    adapter->_receivePass();
    ASSERT_EQ(a->frames.size(), 3u);
    EXPECT_EQ(a->frames[1][14], 2);
    EXPECT_EQ(a->frames[2][14], 3);
    EXPECT_EQ(adapter->deferredCount, 0);
    EXPECT_EQ(adapter->stackLock.value, 0);
  });
}

TEST_F(AdapterFixture, TheSendPathRefusesFramesLongerThanTheirBufferOrTheWire) {
  inTask([&] {
    PacketPool tx;
    ASSERT_EQ(tx.allocate(adapter, 4), 0);
    // Untagged, 1518 - 4 = 1514 is the last length that passes; one tag moves it to 1518. With six
    // tags the wire would allow 1514 + 24 = 1538, so 1537 has to be refused for its buffer.
    // 0xFFFFFFF0 is so near the top of 32 bits that adding 16 wraps to 0, which must not make it
    // look short.
    struct Case {
      uint32_t length;
      uint32_t vlanLevel;
      bool sent;
    };
    // The largest frame of 1518 bytes has 4 of check sequence; a VLAN tag adds 4.
    for (const Case& c : {Case{1514, 0, true}, Case{1515, 0, false}, Case{1518, 1, true}, Case{1519, 1, false},
                          Case{1537, 6, false}, Case{0xFFFFFFF0u, 0, false}}) {
      Packet* p = frameFrom(tx, kBroadcast, 60, 1);
      // The frame is built with 60 bytes and only its stated length is changed, so the test itself
      // never writes past the buffer.
      p->length = c.length;
      p->vlanLevel = c.vlanLevel;
      const int32_t refused = adapter->txOversize;
      adapter->send(p);
      adapter->completeAll();
      adapter->_sendPass();
      // Counted as a difference, because txOversize keeps growing from case to case.
      EXPECT_EQ(adapter->txOversize - refused, c.sent ? 0 : 1) << c.length;
      EXPECT_EQ(tx.freeCount(), 4) << c.length << ": the packet went home";
    }
    EXPECT_EQ(adapter->sentFrames.size(), 2u);
    tx.freeAll();
  });
}

TEST_F(NetFixture, OpenSequenceRefusesWhatTheDriverCannotDo) {
  inTask([&] {
    // A flag of -1 sets no configuration flag; such a case asks for its feature through connection
    // alone.
    struct Case {
      const char* what;
      int flag;
      uint32_t connection;
      int32_t code;
      const char* message;
    };
    const Case cases[] = {
        {"flow control", -1, 0x10, int32_t(QXERROR_FEATURE_NOT_SUPPORTED),
         "Flow control not supported by the driver for this adapter"},
        {"PTP", NetAdapterConfig::kPtpTimestamps, 0, int32_t(kPtpTimestampNotSupported),
         "PTP hardware timestamping not supported"},
    };
    for (const Case& c : cases) {
      auto* adapter = new TestAdapter();
      // Each round has its own adapter and frees it at the end, so a refused configure() cannot
      // affect the next case.
      _Ptr<Device> holder(static_cast<Device*>(adapter));
      NetAdapterConfig config{};
      if (c.flag >= 0) config.flags[c.flag] = 1;
      config.connection = c.connection;
      EXPECT_EQ(adapter->configure(config), c.code) << c.what;
      // The refusal has to be reported with this text as well as returned as a code.
      EXPECT_TRUE(reportedText(c.code, c.message)) << c.what;
    }
    auto* adapter = new TestAdapter();
    _Ptr<Device> holder(static_cast<Device*>(adapter));
    NetAdapterConfig config{};
    // Receive stamps and hardware stamps are requested together here; for this combination only
    // the returned code is checked.
    config.flags[NetAdapterConfig::kTimestampRx] = 1;
    config.flags[NetAdapterConfig::kHwTimestamps] = 1;
    EXPECT_EQ(adapter->configure(config), int(kHwTimestampNotSupported));
  });
}

TEST_F(AdapterFixture, ConfigurationCheckNamesTheFirstDifference) {
  inTask([&] {
    struct Case {
      const char* what;
      void (*change)(NetAdapterConfig&);
      uint32_t code;
    };
    // Each case changes one field of the configuration the fixture applied. The codes do not
    // follow the flag index by one fixed step: flags 0 and 5 end in index + 1, flags 6 and 9 in
    // index + 2.
    const Case cases[] = {
        {"same", [](NetAdapterConfig&) {}, 0},
        {"promiscuous", [](NetAdapterConfig& c) { c.flags[0] = 1; }, 0x10521001},
        {"require link", [](NetAdapterConfig& c) { c.flags[5] = 1; }, 0x10521006},
        {"jumbo", [](NetAdapterConfig& c) { c.flags[6] = 1; }, 0x10521008},
        {"hardware stamps", [](NetAdapterConfig& c) { c.flags[9] = 1; }, 0x1052100B},
        {"connection", [](NetAdapterConfig& c) { c.connection = 3; }, 0x10522000},
        {"address", [](NetAdapterConfig& c) { c.macAddress[0] = 2; }, 0x10523000},
        {"rx interval", [](NetAdapterConfig& c) { c.rxInterruptInterval = 5; }, 0x10524000},
        {"tx interval", [](NetAdapterConfig& c) { c.txInterruptInterval = 5; }, 0x10525000},
        {"threshold", [](NetAdapterConfig& c) { c.interruptSizeThreshold = 5; }, 0x10526000},
        {"size limit is not compared", [](NetAdapterConfig& c) { c.packetSizeLimit = 9000; }, 0},
    };
    for (const Case& c : cases) {
      // A new copy for each case, so that no earlier change remains to be reported first.
      NetAdapterConfig config = plainConfig();
      c.change(config);
      EXPECT_EQ(uint32_t(adapter->checkConfiguration(config)), c.code) << c.what;
    }
  });
}

}  // namespace
}  // namespace QXC
