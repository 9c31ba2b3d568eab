// ARP on the test adapter: next hops by address class, the pending queue,
// the retry table and the drop in virtual time, answers, and a cache that
// takes only answers to its own questions and refreshes what it resolved.
#include "krnl0lib/realtime/realtimer.h"
#include "layer_fixture.h"

namespace QXC {
namespace {

using frames::Bytes;

class ArpFixture : public LayerFixture {};

TEST_F(ArpFixture, DestinationMacByAddressClassAndNextHop) {
  const uint8_t gateway[4] = {169, 254, 0, 1};
  struct Case {
    const char* what;
    uint8_t destination[4];
    bool withGateway;
    Bytes mac;           // written at once; empty: ARP asks
    uint8_t asked[4];    // the address ARP asks for
  };
  const Case cases[] = {
      {"mDNS group", {224, 0, 0, 251}, false, {0x01, 0x00, 0x5E, 0x00, 0x00, 0xFB}, {}},
      {"SSDP group", {239, 255, 255, 250}, false, {0x01, 0x00, 0x5E, 0x7F, 0xFF, 0xFA}, {}},
      {"limited broadcast", {255, 255, 255, 255}, false, {0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF}, {}},
      {"directed broadcast", {169, 254, 255, 255}, false, {0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF}, {}},
      {"off subnet via gateway", {10, 1, 2, 3}, true, {}, {169, 254, 0, 1}},
      {"off subnet without gateway", {10, 1, 2, 3}, false, {}, {10, 1, 2, 3}},
      {"on subnet with gateway", {169, 254, 26, 9}, true, {}, {169, 254, 26, 9}},
  };
  for (const Case& c : cases) {
    inTask([&] {
      ipRef.reset();
      raw.reset();
      makeIpv4(c.withGateway ? gateway : nullptr);
      collect();  // what the previous case's layer still sent
      ASSERT_EQ(sendDatagram(c.destination, 17, Bytes(20, 0x33)), 0);
      auto sent = collect();
      ASSERT_GE(sent.size(), 1u) << c.what;
      if (!c.mac.empty()) {
        ASSERT_EQ(sent.size(), 1u) << c.what << ": no ARP traffic";
        EXPECT_EQ(Bytes(sent[0].begin(), sent[0].begin() + 6), c.mac) << c.what;
        EXPECT_EQ(frames::be16(&sent[0][12]), 0x0800) << c.what;
      } else {
        // The request, and the first retry pass's when it ran already.
        for (const auto& f : sent) {
          EXPECT_TRUE(isArpRequestFor(f, c.asked)) << c.what;
          EXPECT_EQ(Bytes(f.begin(), f.begin() + 6), Bytes(kBroadcastMac, kBroadcastMac + 6));
        }
        EXPECT_EQ(arp->pending.size(), 1) << c.what;
        arp->flushPending();
      }
    });
  }
}

TEST_F(ArpFixture, FramesWaitingForOneAddressShareItsRequestAndLeaveInOrderOnTheReply) {
  inTask([&] {
    makeIpv4();
    ASSERT_EQ(sendDatagram(kPeerIp, 17, Bytes(10, 1)), 0);
    ASSERT_EQ(sendDatagram(kPeerIp, 17, Bytes(10, 2)), 0);
    auto sent = collect();
    ASSERT_GE(sent.size(), 1u);
    for (const auto& f : sent) EXPECT_TRUE(isArpRequestFor(f, kPeerIp)) << "only requests: both frames wait";
    EXPECT_EQ(arp->cache.size(), 1) << "one entry for both";
    EXPECT_EQ(Bytes(sent[0].begin() + 22, sent[0].begin() + 28), Bytes(mac->macAddress, mac->macAddress + 6));
    EXPECT_EQ(Bytes(sent[0].begin() + 28, sent[0].begin() + 32), Bytes(kOurIp, kOurIp + 4));
    receive(frames::arp(mac->macAddress, 2, kPeerMac, kPeerIp, mac->macAddress, kOurIp));
    sent = collect();
    ASSERT_EQ(sent.size(), 2u);
    for (int i = 0; i < 2; ++i) {
      EXPECT_EQ(Bytes(sent[size_t(i)].begin(), sent[size_t(i)].begin() + 6), Bytes(kPeerMac, kPeerMac + 6));
      EXPECT_EQ(sent[size_t(i)][34], i + 1) << "queue order";
    }
  });
}

TEST_F(ArpFixture, AnUnansweredAddressIsAskedSixTimesInFourSecondsThenItsFramesAreDropped) {
  inLowTask([&] {
    makeIpv4();
    const int64_t start = _taskMasterTime();
    ASSERT_EQ(sendDatagram(kPeerIp, 17, Bytes(10, 1)), 0);
    ASSERT_EQ(sendDatagram(kPeerIp, 17, Bytes(10, 2)), 0);
    // In 10 ms steps; the bound leaves room for passes a loaded machine runs late.
    while (_taskMasterTime() - start < 300000000 && arp->dropped != 2) {
      collect();
      Task::current()->waitForWakeup(100000);
    }
    int64_t droppedAt = _taskMasterTime() - start;
    std::vector<int64_t> requests;
    for (const auto& [at, frame] : adapter->stamps) {
      if (isArpRequestFor(frame, kPeerIp)) requests.push_back(at - start);
    }
    ASSERT_EQ(requests.size(), 6u) << "six requests, then the drop";
    // The retry passes are due once a second from the first request on (a
    // loaded machine may run one late, never early): the sixth request four
    // seconds on, the frames dropped at the pass a second after it. The times
    // count from the send: the first request's own stamp may come late, as
    // the send task hands it on while the clock runs.
    for (size_t k = 2; k < 6; ++k) {
      EXPECT_GE(requests[k], int64_t(k - 1) * 10000000 - 100000) << "request " << k + 1;
    }
    EXPECT_EQ(arp->dropped, 2);
    EXPECT_EQ(arp->pending.size(), 0);
    EXPECT_TRUE(arp->cache.empty());
    EXPECT_GE(droppedAt, 50000000 - 100000) << "dropped at the pass after the sixth request";
  });
}

TEST_F(ArpFixture, OnlyAnswersToOwnQuestionsEnterTheCacheAndResolvedEntriesAreRefreshed) {
  const uint8_t forgedMac[6] = {0x02, 0x66, 0x66, 0x66, 0x66, 0x66};
  const uint8_t stranger[4] = {169, 254, 26, 77};
  inLowTask([&] {
    makeIpv4();
    // Unsolicited: no entry appears.
    receive(frames::arp(mac->macAddress, 2, forgedMac, stranger, mac->macAddress, kOurIp));
    EXPECT_TRUE(arp->cache.empty());
    resolvePeer();
    ASSERT_EQ(arp->cache.size(), 1);
    collect();
    // A forged reply for a resolved address changes nothing.
    receive(frames::arp(mac->macAddress, 2, forgedMac, kPeerIp, mac->macAddress, kOurIp));
    ASSERT_EQ(sendDatagram(kPeerIp, 17, Bytes(10, 3)), 0);
    auto sent = collect();
    ASSERT_EQ(sent.size(), 1u);
    EXPECT_EQ(Bytes(sent[0].begin(), sent[0].begin() + 6), Bytes(kPeerMac, kPeerMac + 6));

    // Past its lifetime the entry is asked for again while it stays in use.
    // Measured from when the entry was resolved, not from here: a loaded
    // machine may spend a while between the two.
    const int64_t resolvedAt = arp->cache.find(_ipv4Key(kPeerIp))->value.resolvedAt;
    const int64_t start = _taskMasterTime();
    bool refreshed = false;
    while (!refreshed && _taskMasterTime() - start < kArpEntryLifetime + 300000000) {
      for (const auto& f : collect()) refreshed = refreshed || isArpRequestFor(f, kPeerIp);
      if (!refreshed) Task::current()->waitForWakeup(1000000);
    }
    ASSERT_TRUE(refreshed);
    EXPECT_GE(_taskMasterTime() - resolvedAt, kArpEntryLifetime);
    ASSERT_EQ(sendDatagram(kPeerIp, 17, Bytes(10, 4)), 0);
    std::vector<Bytes> datagrams;
    for (const auto& f : collect()) {
      if (frames::be16(&f[12]) == 0x0800) datagrams.push_back(f);  // a further refresh request may be among them
    }
    ASSERT_EQ(datagrams.size(), 1u) << "still resolved while refreshing";
    EXPECT_EQ(Bytes(datagrams[0].begin(), datagrams[0].begin() + 6), Bytes(kPeerMac, kPeerMac + 6));
    // The neighbour answers from a new address: taken, as it was asked.
    receive(frames::arp(mac->macAddress, 2, forgedMac, kPeerIp, mac->macAddress, kOurIp));
    EXPECT_EQ(arp->cache.find(_ipv4Key(kPeerIp))->value.state, kArpResolved);
    EXPECT_EQ(Bytes(arp->cache.find(_ipv4Key(kPeerIp))->value.mac, arp->cache.find(_ipv4Key(kPeerIp))->value.mac + 6),
              Bytes(forgedMac, forgedMac + 6));
  });
}

TEST_F(ArpFixture, RefreshWithoutAnswerForgetsTheNeighbour) {
  inLowTask([&] {
    makeIpv4();
    resolvePeer();
    collect();
    const int64_t start = _taskMasterTime();
    while (!arp->cache.empty() && _taskMasterTime() - start < kArpEntryLifetime + 300000000) {
      collect();
      Task::current()->waitForWakeup(1000000);
    }
    EXPECT_TRUE(arp->cache.empty());
    EXPECT_GE(_taskMasterTime() - start, kArpEntryLifetime + 40000000);
  });
}

TEST_F(ArpFixture, RequestsForOwnAndFurtherAddressesAreAnsweredAndOthersAreNot) {
  const uint8_t further[4] = {169, 254, 26, 50};
  const uint8_t other[4] = {169, 254, 26, 51};
  inTask([&] {
    makeIpv4();
    arp->setFurtherAddress(further);
    struct Case {
      const char* what;
      Bytes frame;
      bool answered;
      const uint8_t* answeredFor;
    };
    const Case cases[] = {
        {"own address", frames::arp(kBroadcastMac, 1, kPeerMac, kPeerIp, kZeroMac, kOurIp), true, kOurIp},
        {"further address", frames::arp(kBroadcastMac, 1, kPeerMac, kPeerIp, kZeroMac, further), true, further},
        {"other address", frames::arp(kBroadcastMac, 1, kPeerMac, kPeerIp, kZeroMac, other), false, nullptr},
        {"reverse request for our MAC", frames::arp(kBroadcastMac, 3, kPeerMac, kPeerIp, mac->macAddress, other),
         true, kOurIp},
        {"reverse request for another MAC", frames::arp(kBroadcastMac, 3, kPeerMac, kPeerIp, kPeerMac, other), false,
         nullptr},
        {"opcode 4", frames::arp(kBroadcastMac, 4, kPeerMac, kPeerIp, kZeroMac, kOurIp), false, nullptr},
    };
    for (const Case& c : cases) {
      receive(c.frame);
      auto sent = collect();
      ASSERT_EQ(sent.size(), c.answered ? 1u : 0u) << c.what;
      if (!c.answered) continue;
      const Bytes& r = sent[0];
      EXPECT_EQ(Bytes(r.begin(), r.begin() + 6), Bytes(kPeerMac, kPeerMac + 6)) << c.what;
      EXPECT_EQ(frames::be16(&r[20]), 2) << c.what;
      EXPECT_EQ(Bytes(r.begin() + 22, r.begin() + 28), Bytes(mac->macAddress, mac->macAddress + 6)) << c.what;
      EXPECT_EQ(Bytes(r.begin() + 28, r.begin() + 32), Bytes(c.answeredFor, c.answeredFor + 4)) << c.what;
      EXPECT_EQ(Bytes(r.begin() + 32, r.begin() + 38), Bytes(kPeerMac, kPeerMac + 6)) << c.what;
      EXPECT_EQ(Bytes(r.begin() + 38, r.begin() + 42), Bytes(kPeerIp, kPeerIp + 4)) << c.what;
    }
    EXPECT_TRUE(arp->cache.empty()) << "requests teach the cache nothing";
    arp->setFurtherAddress(kZeroMac);
    receive(frames::arp(kBroadcastMac, 1, kPeerMac, kPeerIp, kZeroMac, further));
    EXPECT_TRUE(collect().empty()) << "cleared";
  });
}

// Echo requests from more spoofed sources than the cache holds: the cache
// stops at its bound, and the answers beyond it are dropped, their packets
// home, with no request for them.
TEST_F(ArpFixture, TheCacheIsBoundedAgainstAnswersToManySources) {
  inTask([&] {
    makeIpv4();
    enableIcmp();
    collect();
    const uint32_t droppedBefore = arp->dropped;
    for (int i = 0; i < kArpCacheEntries + 20; ++i) {
      const uint8_t source[4] = {169, 254, uint8_t(100 + i / 250), uint8_t(1 + i % 250)};
      receive(frames::ipv4(frames::ethernet(mac->macAddress, kPeerMac, 0x0800), source, kOurIp, 1,
                           frames::icmpEcho(8, 0x4242, uint16_t(i), 8)));
      collect();
      arp->flushPending();
    }
    EXPECT_EQ(arp->cache.size(), kArpCacheEntries);
    EXPECT_EQ(arp->dropped - droppedBefore, 20u);
    EXPECT_TRUE(awaitInTask([&] { return static_cast<Icmp*>(ip->icmp.get())->pool.freeCount() == kIcmpPoolPackets; }));
    EXPECT_EQ(arp->pool.freeCount(), kArpPoolPackets) << "the requests went out";
  });
}

}  // namespace
}  // namespace QXC
