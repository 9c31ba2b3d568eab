// A stack on the test adapter: MAC consumer, EtherType dispatcher, IPv4 with
// ARP and a raw-IP recorder, with the wire side's inject and collect.
#pragma once

#include "krnl0lib/realtime/realtimer.h"
#include "layer_frames.h"

namespace QXC {

inline const uint8_t kOurIp[4] = {169, 254, 26, 1};
inline const uint8_t kPeerIp[4] = {169, 254, 26, 2};
inline const uint8_t kPeerMac[6] = {0x02, 0xAA, 0x00, 0x00, 0x00, 0x02};
inline const uint8_t kMask16[4] = {255, 255, 0, 0};
inline const uint8_t kBroadcastMac[6] = {0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF};
inline const uint8_t kZeroMac[6] = {};

// The test adapter that notes the master time at which each frame went to
// its ring (the sender's time, not when a test looked).
class StampingAdapter : public TestAdapter {
 public:
  explicit StampingAdapter(int txRingSize) : TestAdapter(txRingSize) {}
  bool sendPacket(Packet* p) override {
    const bool taken = TestAdapter::sendPacket(p);
    if (taken) stamps.emplace_back(_taskMasterTime(), std::vector<uint8_t>(p->data, p->data + p->length));
    return taken;
  }
  std::vector<std::pair<int64_t, std::vector<uint8_t>>> stamps;
};

class LayerFixture : public NetFixture {
 protected:
  void SetUp() override {
    NetFixture::SetUp();
    adapter = new StampingAdapter(256);
    holder = static_cast<Device*>(adapter);
    inTask([&] {
      ASSERT_EQ(adapter->configure(plainConfig()), 0);
      macRef = _NetRef(new MacConsumer());
      mac = static_cast<MacConsumer*>(macRef.get());
      ASSERT_EQ(mac->attach(adapter), 0);
    });
  }
  void TearDown() override {
    inTask([&] {
      raw.reset();
      ipRef.reset();
      macRef.reset();
      holder.reset();
    });
    NetFixture::TearDown();
  }

  // Runs body as a task below the ARP task's priority, so that the retry
  // passes run whenever the body waits, while the virtual clock moves on.
  // Timers never fire early but may run late on a loaded machine: timed
  // checks bound from below.
  template <typename Body>
  void inLowTask(Body body) {
    inTask(body, 8);
  }

  // IPv4 on the MAC consumer with a raw-IP recorder (from inside a task).
  void makeIpv4(const uint8_t* gateway = nullptr, bool verify = true) {
    _NetRef dispatcher;
    ASSERT_EQ(mac->getDispatcher(NetConsumer::kIpv4, &dispatcher), 0);
    Ipv4Config c{};
    std::memcpy(c.address, kOurIp, 4);
    std::memcpy(c.subnetMask, kMask16, 4);
    if (gateway != nullptr) std::memcpy(c.gateway, gateway, 4);
    ASSERT_EQ(static_cast<EtherTypeDispatcher*>(dispatcher.get())->createIpv4(&ipRef, c, verify), 0);
    ip = static_cast<Ipv4*>(ipRef.get());
    arp = static_cast<Arp*>(ip->arp.get());
    ASSERT_EQ(ip->rawShareMaster->getOrCreate(&raw, NetShareMaster::Creator([](SharedNetConsumer** out) {
                *out = new RecordingProtocol();
                return 0;
              })),
              0);
    recorder = static_cast<RecordingProtocol*>(raw.get());
  }
  void enableIcmp() {
    QXNetworkIcmpConfig c{0, 1, 1};
    ASSERT_EQ(ip->setIcmpConfig(c), 0);
  }

  // The wire side.
  void receive(const frames::Bytes& frame) {
    ASSERT_TRUE(adapter->inject(frame));
    adapter->_receivePass();
  }
  std::vector<frames::Bytes> collect() {
    // The test adapter's ring is the ARP task's too: no pass may cut in while
    // the test walks it.
    Task* self = Task::current();
    const int32_t was = self->basePriority;
    self->setPriority(kAdapterTaskPriority);
    adapter->completeAll();
    adapter->_sendPass();
    auto out = adapter->sentFrames;
    adapter->sentFrames.clear();
    self->setPriority(was);
    return out;
  }
  static bool isArpRequestFor(const frames::Bytes& f, const uint8_t* ip) {
    return f.size() >= 42 && frames::be16(&f[12]) == 0x0806 && frames::be16(&f[20]) == 1 &&
           std::memcmp(&f[38], ip, 4) == 0;
  }
  // Resolves the peer: a datagram waits for ARP, the peer answers.
  void resolvePeer() {
    sendDatagram(kPeerIp, 17, frames::Bytes(8, 0x11));
    receive(frames::arp(mac->macAddress, 2, kPeerMac, kPeerIp, mac->macAddress, kOurIp));
  }
  int sendDatagram(const uint8_t* to, int protocol, const frames::Bytes& payload, const uint8_t* from = kOurIp,
                   int mtu = kDefaultMtu, int checksumPosition = kNoChecksumPosition) {
    Packet* p = ip->fragmentPool.request();
    IpPacket* view = ip->allocView(p);
    auto source = _Delegate<Packet*()>([this] { return ip->fragmentPool.request(); });
    if (!IpPacket::fillChain(view, nullptr, 0, payload.data(), uint32_t(payload.size()), source, mtu)) return -1;
    return ip->sendTo(view, IpAddress::fromV4(from), IpAddress::fromV4(to), protocol, int(payload.size()),
                      checksumPosition, mtu);
  }

  StampingAdapter* adapter = nullptr;
  _Ptr<Device> holder;
  _NetRef macRef, ipRef, raw;
  MacConsumer* mac = nullptr;
  Ipv4* ip = nullptr;
  Arp* arp = nullptr;
  RecordingProtocol* recorder = nullptr;
};

}  // namespace QXC
