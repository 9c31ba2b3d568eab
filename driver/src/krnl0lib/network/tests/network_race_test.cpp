// Races on the network stack, each on both dedicated CPUs at once and for many
// rounds: adapter and VLAN calls (frames both ways, state, statistics, a wait
// for a send packet) while another task closes the handle; links joining an
// aggregator while it sends; IPv4 and ICMP configuration changing while the
// receive path reads it. Run under AddressSanitizer and ThreadSanitizer too.
#include "krnl0lib/network/krnlnetworkadapter.h"
#include "krnl0lib/network/linkaggregation.h"
#include "krnl0lib/network/networkapi.h"
#include "layer_fixture.h"
#include "network_api_fixture.h"
#include "race_fixture.h"

#include <cstring>

namespace QXC {
namespace {

constexpr int32_t Q = QXF_NO_CHECK;
constexpr int kRounds = 60;
constexpr int kMaxCalls = 100000;
constexpr int32_t kSendPool = 4;

bool invalidHandle(int32_t code) { return qxErrorIs(code, QXERROR_INVALID_HANDLE); }

// ---- calls racing a close --------------------------------------------------------------

class NetworkCloseRace : public RaceFixture<NetworkApiFixture> {
 protected:
  // One call of the caller's loop, chosen by turn; its result.
  static int32_t oneCall(int32_t h, int turn, bool adapter) {
    QXNetworkPacket p{24, 0, 0, 0};
    switch (turn % 4) {
      case 0: {
        int32_t code = QX_requestNetworkPacket(h, &p, Q);
        if (code != 0) return code;
        auto* frame = reinterpret_cast<uint8_t*>(p.pData);
        std::memset(frame, 0xFF, 6);
        std::memset(frame + 6, 0, 54);
        frame[12] = 0x88, frame[13] = 0xB5;
        p.length = 60;
        return QX_sendNetworkPacket(h, &p, Q);
      }
      case 1: {
        int32_t code = QX_recvNetworkPacket(h, &p, Q);
        if (code != 0) return code;
        return QX_releaseNetworkPacket(h, &p, Q);
      }
      case 2: {
        if (!adapter) return QX_execNetworkCommand(h, QX_NETWORK_GET_IP_CONFIG, nullptr, Q);
        QXNetworkAdapterState state{};
        state.structSize = sizeof state;
        return QX_getNetworkAdapterState(h, &state, Q);
      }
      default: {
        if (!adapter) return QX_recvNetworkPacket(h, &p, Q);
        uint64_t value = 0;
        return QX_getNetworkStatistic(h, 0, &value, Q);
      }
    }
  }
};

TEST_F(NetworkCloseRace, CallsRacingACloseEndWithAnErrorAndTheHandleGoesAfterTheLastCall) {
  struct Row {
    const char* what;
    bool vlan;
    bool waits;  // the caller ends up waiting for a send packet
  };
  const Row rows[] = {
      {"adapter: frames, state, statistics", false, false},
      {"VLAN: frames and commands", true, false},
      {"adapter: a wait for a send packet", false, true},
      {"VLAN: a wait for a send packet", true, true},
  };
  for (const Row& r : rows) {
    for (int round = 0; round < kRounds; ++round) {
      int32_t adapter = 0, vlan = 0;
      inTask([&] {
        QXNetworkAdapterConfig c{};
        c.structSize = sizeof c;
        c.recvPoolLength = 8;
        c.sendPoolLength = kSendPool;
        ASSERT_EQ(QX_openNetworkAdapterEx(&adapter, 0, &c, 0), 0);
        if (r.vlan) {
          QXNetworkVlanConfig v{sizeof(QXNetworkVlanConfig), 7, 0, 0, 8, kSendPool};
          ASSERT_EQ(QX_openNetworkVlan(&vlan, adapter, &v, 0), 0);
        }
      });
      ASSERT_NE(adapter, 0) << r.what;
      const int32_t h = r.vlan ? vlan : adapter;
      ASSERT_NE(h, 0) << r.what;
      std::atomic<int> calls{0};
      std::atomic<int32_t> last{0}, closed{-1};
      std::atomic<bool> aborted{false};
      const bool ended = race(
          [&] {
            for (int i = 0; i < kMaxCalls; ++i) {
              int32_t code;
              if (r.waits) {
                // Packets are requested and kept: the pool runs dry and the
                // request waits, until the close ends the wait.
                QXNetworkPacket p{24, 0, 0, 0};
                code = QX_requestNetworkPacket(h, &p, Q | QXF_WAIT);
                if (qxErrorIs(code, QXERROR_ABORTED)) aborted = true;
              } else {
                code = oneCall(h, i, !r.vlan);
              }
              calls.fetch_add(1);
              if (invalidHandle(code)) {
                last = code;
                return;
              }
            }
          },
          [&] {
            // The close comes at another point of the caller's loop each round.
            const int before = r.waits ? kSendPool : round % 7;
            within([&] { return calls.load() >= before; });
            if (r.waits) {
              // The close has to find the caller inside its request (marked
              // as waiting, asleep or about to be), not before it: a close
              // ahead of the request is answered by the handle check alone.
              _HandleRef held = handles_->reference(h);
              auto* queue = static_cast<KrnlNetworkQueue*>(held.get());
              within([&] { return __atomic_load_n(&queue->requesterWaiting, __ATOMIC_SEQ_CST) != 0; });
            }
            if (r.waits && round % 3 != 0) Task::current()->waitForWakeup(1000 * (round % 3));
            closed = QX_closeNetwork(h, 0);
          });
      ASSERT_TRUE(ended) << r.what << ", round " << round << ": a call still runs or waits after the close";
      EXPECT_EQ(closed.load(), 0) << r.what << ", round " << round;
      EXPECT_TRUE(invalidHandle(last.load())) << r.what << ", round " << round << ": the caller met the close";
      if (r.waits) EXPECT_TRUE(aborted.load()) << r.what << ", round " << round << ": the wait ended with the close";
      if (r.vlan) {
        inTask([&] { EXPECT_EQ(QX_closeNetwork(adapter, 0), 0); });
      }
      // Every handle object went, the last one with the caller's last call.
      EXPECT_EQ(packets_->adapterCount(), 0) << r.what << ", round " << round;
      EXPECT_EQ(handles_->reference(h).get(), nullptr);
      if (HasFailure()) return;
    }
  }
}

// ---- a handle turned into an aggregator while it sends ------------------------------------

// The aggregation rebinds the handle's stack access (its pools, lent frames
// and views go and come back): it waits for a moment when no call runs on
// the handle and none of its frames is lent, and the calls that come
// meanwhile wait for it, so no call finds its packets or pools gone.
TEST_F(NetworkCloseRace, AHandleAggregatedWhileItSendsKeepsEveryAccessItUses) {
  for (int round = 0; round < kRounds; ++round) {
    int32_t adapter = 0, link = 0;
    inTask([&] {
      QXNetworkAdapterConfig c{};
      c.structSize = sizeof c;
      c.recvPoolLength = 8;
      c.sendPoolLength = kSendPool;
      ASSERT_EQ(QX_openNetworkAdapterEx(&adapter, 0, &c, 0), 0);
      ASSERT_EQ(QX_openNetworkAdapterEx(&link, 0, &c, 0), 0);
    });
    std::atomic<int> calls{0};
    std::atomic<int32_t> wrong{0}, aggregated{-1};
    std::atomic<bool> stop{false};
    const bool ended = race(
        [&] {
          for (int i = 0; i < kMaxCalls && !stop.load(); ++i) {
            const int32_t code = oneCall(adapter, i % 2 == 0 ? 0 : 2, true);
            calls.fetch_add(1);
            // Now and then the sender pauses with no frame lent.
            if (i % 8 == 7) Task::current()->waitForWakeup(10);
            if (code != 0 && !qxErrorIs(code, QXERROR_NO_PACKETS)) wrong = code;
          }
        },
        [&] {
          within([&] { return calls.load() >= round % 5; });
          // Refused while a call runs on the handle or holds a frame of it;
          // it goes through between two of the sender's calls.
          for (int tries = 0; tries < kMaxCalls; ++tries) {
            const int32_t code = QX_aggregateNetworkAdapter(adapter, link, Q);
            if (code != int32_t(kAdapterInUse)) {
              aggregated = code;
              break;
            }
            if (tries % 16 == 15) Task::current()->waitForWakeup(100);
          }
          within([&] { return calls.load() >= round % 5 + 8; });
          stop = true;
        });
    ASSERT_TRUE(ended) << "round " << round;
    EXPECT_EQ(aggregated.load(), 0) << "round " << round;
    EXPECT_EQ(wrong.load(), 0) << "round " << round << std::hex << ": " << wrong.load();
    inTask([&] {
      EXPECT_EQ(QX_closeNetwork(link, 0), 0);
      EXPECT_EQ(QX_closeNetwork(adapter, 0), 0);
    });
    if (HasFailure()) return;
  }
}

// ---- links joining an aggregator while it sends -------------------------------------------

class AggregationRace : public RaceFixture<NetFixture> {
 protected:
  void SetUp() override {
    RaceFixture<NetFixture>::SetUp();
    if (IsSkipped()) return;
    for (int i = 0; i < 4; ++i) {
      auto* a = new TestAdapter(256);
      adapters.push_back(a);
      holders.emplace_back(static_cast<Device*>(a));
    }
    inTask([&] {
      for (TestAdapter* a : adapters) ASSERT_EQ(a->configure(plainConfig()), 0);
    });
  }
  void TearDown() override {
    if (!IsSkipped()) inTask([&] { holders.clear(); });
    RaceFixture<NetFixture>::TearDown();
  }
  std::vector<TestAdapter*> adapters;
  std::vector<_Ptr<Device>> holders;
};

TEST_F(AggregationRace, ASenderSeesEveryJoiningLinkWholeOrNotAtAll) {
  constexpr int kFrames = 48;
  for (int round = 0; round < kRounds; ++round) {
    _NetRef aggregatorRef;
    std::vector<_NetRef> linkRefs;
    PacketPool pool;
    inTask([&] {
      auto* aggregator = new LinkAggregator();
      aggregatorRef = _NetRef(aggregator);
      ASSERT_EQ(aggregator->attach(adapters[0]), 0);
      for (int i = 1; i <= 3; ++i) {
        auto* link = new LinkRedirector();
        linkRefs.emplace_back(link);
        ASSERT_EQ(link->attach(adapters[size_t(i)]), 0);
      }
      ASSERT_EQ(pool.allocateFor(aggregator, kFrames), 0);
    });
    auto* aggregator = static_cast<LinkAggregator*>(aggregatorRef.get());
    std::vector<int32_t> joined(3, -2);
    const bool ended = race(
        [&] {
          for (int n = 0; n < kFrames; ++n) {
            Packet* p = pool.request();
            if (p == nullptr) return;
            std::memset(p->data, 0xFF, 6);
            p->data[14] = uint8_t(n);
            p->length = 60;
            p->linkIndex = -1;
            aggregator->send(p);
          }
        },
        [&] {
          for (int i = 0; i < 3; ++i) {
            if ((round + i) % 2 != 0) Task::current()->waitForWakeup(100);
            auto* link = static_cast<LinkRedirector*>(linkRefs[size_t(i)].get());
            joined[size_t(i)] = link->redirect(aggregator) == 0 ? link->linkIndex : -1;
          }
        });
    ASSERT_TRUE(ended) << "round " << round;
    EXPECT_EQ(joined, (std::vector<int32_t>{0, 1, 2})) << "round " << round;
    EXPECT_EQ(aggregator->linkCount, 3);
    size_t onLinks = 0;
    for (int i = 1; i <= 3; ++i) onLinks += adapters[size_t(i)]->order.size();
    EXPECT_TRUE(adapters[0]->order.empty()) << "round " << round << ": the aggregator sends only over its links";
    EXPECT_EQ(onLinks, size_t(aggregator->framesSent)) << "round " << round << ": every counted frame left on a link";
    inTask([&] {
      for (int i = 1; i <= 3; ++i) {
        adapters[size_t(i)]->completeAll();
        adapters[size_t(i)]->_sendPass();
        adapters[size_t(i)]->order.clear();
      }
      pool.freeAll();
      aggregatorRef.reset();
      linkRefs.clear();
    });
    if (HasFailure()) return;
  }
}

// ---- configuration changing under the receive path -----------------------------------------

// Reads the layer's configuration where the receive path delivers a datagram
// and counts each reading that is neither of the two whole configurations.
class ConfigProbe : public ProtocolConsumer {
 public:
  void dispatch(IpPacket*) override {
    Ipv4Config seen;
    std::memcpy(&seen, &layer->config, sizeof seen);
    const bool whole = std::memcmp(&seen, first, sizeof seen) == 0 || std::memcmp(&seen, second, sizeof seen) == 0;
    __atomic_add_fetch(whole ? &readings : &mixed, 1, __ATOMIC_SEQ_CST);
  }
  Ipv4* layer = nullptr;
  const Ipv4Config* first = nullptr;
  const Ipv4Config* second = nullptr;
  int32_t readings = 0;
  int32_t mixed = 0;
};

class ConfigRace : public RaceFixture<LayerFixture> {};

TEST_F(ConfigRace, TheReceivePathSeesOnlyWholeConfigurationsAndALiveResponder) {
  const Ipv4Config configs[2] = {
      {{169, 254, 26, 1}, {255, 255, 0, 0}, {169, 254, 0, 1}},
      {{169, 254, 27, 9}, {255, 255, 255, 0}, {169, 254, 27, 254}},
  };
  _NetRef probeRef;
  ConfigProbe* probe = nullptr;
  inTask([&] {
    _NetRef dispatcher;
    ASSERT_EQ(mac->getDispatcher(NetConsumer::kIpv4, &dispatcher), 0);
    ASSERT_EQ(static_cast<EtherTypeDispatcher*>(dispatcher.get())->createIpv4(&ipRef, configs[0], true), 0);
    ip = static_cast<Ipv4*>(ipRef.get());
    ASSERT_EQ(ip->rawShareMaster->getOrCreate(&probeRef, NetShareMaster::Creator([&](SharedNetConsumer** out) {
                probe = new ConfigProbe();
                *out = probe;
                return 0;
              })),
              0);
    probe->layer = ip;
    probe->first = &configs[0];
    probe->second = &configs[1];
  });
  ASSERT_NE(probe, nullptr);
  const frames::Bytes eth = frames::ethernet(mac->macAddress, kPeerMac, 0x0800);
  // An echo request the responder parses but does not answer: no frame of
  // the receive path competes with the test for the adapter's ring. Both go
  // to the limited broadcast, which the layer takes in under either
  // configuration.
  const uint8_t allOnes[4] = {255, 255, 255, 255};
  const frames::Bytes echo = frames::ipv4(eth, kPeerIp, allOnes, 1, frames::icmpEcho(8, 1, 1, 16));
  const frames::Bytes datagram = frames::ipv4(eth, kPeerIp, allOnes, 253, frames::Bytes(16, 0x5A));
  constexpr int kPasses = 4000;
  std::atomic<bool> receiving{true};
  std::atomic<int> changes{0};
  const bool ended = race(
      [&] {
        for (int n = 0; n < 100 * kPasses && receiving.load(); ++n) {
          ip->setConfig(configs[n % 2]);
          const QXNetworkIcmpConfig icmp{0, uint8_t(n % 3 != 0), 0};
          EXPECT_EQ(ip->setIcmpConfig(icmp), 0);
          changes.fetch_add(1);
        }
      },
      [&] {
        // The receive pass runs at the adapter tasks' priority: none of them
        // cuts in on the adapter's rings meanwhile.
        within([&] { return changes.load() > 0; });
        for (int n = 0; n < kPasses; ++n) {
          adapter->inject(n % 2 == 0 ? echo : datagram);
          adapter->_receivePass();
        }
        receiving = false;
      },
      kAdapterTaskPriority);
  ASSERT_TRUE(ended);
  EXPECT_GT(probe->readings, 0) << "the receive path delivered datagrams while the configuration changed";
  EXPECT_GT(changes.load(), 1);
  EXPECT_EQ(probe->mixed, 0) << "a reading mixed two configurations";
  inTask([&] { probeRef.reset(); });
}

// A sender works out the broadcast address from the configuration, outside
// the stack lock, while the configuration changes.
TEST_F(ConfigRace, SendersSeeOnlyWholeConfigurations) {
  const Ipv4Config configs[2] = {
      {{169, 254, 26, 1}, {255, 255, 0, 0}, {169, 254, 0, 1}},
      {{169, 254, 27, 9}, {255, 255, 255, 0}, {169, 254, 27, 254}},
  };
  inTask([&] {
    _NetRef dispatcher;
    ASSERT_EQ(mac->getDispatcher(NetConsumer::kIpv4, &dispatcher), 0);
    ASSERT_EQ(static_cast<EtherTypeDispatcher*>(dispatcher.get())->createIpv4(&ipRef, configs[0], true), 0);
    ip = static_cast<Ipv4*>(ipRef.get());
  });
  ASSERT_NE(ip, nullptr);
  // The broadcast address of each whole configuration; a mix of the first's
  // address and the second's mask gives 169.254.26.255.
  const uint8_t whole[2][4] = {{169, 254, 255, 255}, {169, 254, 27, 255}};
  constexpr int kReads = 400000;
  std::atomic<bool> reading{true};
  std::atomic<int> changes{0};
  int mixed = 0;
  const bool ended = race(
      [&] {
        for (int n = 0; reading.load(); ++n) {
          ip->setConfig(configs[n % 2]);
          changes.fetch_add(1);
        }
      },
      [&] {
        within([&] { return changes.load() > 0; });
        for (int n = 0; n < kReads; ++n) {
          IpAddress broadcast;
          ip->getBroadcastAddress(&broadcast);
          if (std::memcmp(broadcast.ipv4(), whole[0], 4) != 0 && std::memcmp(broadcast.ipv4(), whole[1], 4) != 0)
            ++mixed;
        }
        reading = false;
      });
  ASSERT_TRUE(ended);
  EXPECT_GT(changes.load(), 1);
  EXPECT_EQ(mixed, 0) << "a sender mixed two configurations";
}

}  // namespace
}  // namespace QXC
