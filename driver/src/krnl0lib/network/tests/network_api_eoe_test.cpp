// An EtherCAT slave with Ethernet over EtherCAT, given as the connection of
// QX_openNetworkAdapterEx, becomes the handle's EoE adapter: frames go out as
// EoE fragments through the slave's mailbox and come in from its EoE
// channel; a second open of the slave is refused; the slave's handle stays
// held while the adapter uses it. A slave of another device type is no EoE
// device: the open gives a virtual adapter.
#include "krnl0lib/network/eoenicadapter.h"
#include "krnl0lib/network/krnlnetworkadapter.h"
#include "krnl0lib/network/networkapi.h"
#include "krnl0lib/network/nullnicadapter.h"
#include "network_api_fixture.h"

#include <cstring>
#include <vector>

namespace QXC {
namespace {

constexpr int32_t Q = QXF_NO_CHECK;
const uint8_t kBroadcast[6] = {0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF};

class RecordingMailbox : public EcatMailbox {
 public:
  bool isReady() override { return true; }
  int32_t size() override { return 128; }
  bool sendMessage(uint16_t, uint8_t type, const uint8_t* data, int32_t length) override {
    if (type == kMailboxTypeEoe) messages.emplace_back(data, data + length);
    return true;
  }
  void enableEoeReception(bool on) override { receptionOn = on; }
  std::vector<std::vector<uint8_t>> messages;
  volatile bool receptionOn = false;
};

// What the EtherCAT administration hands an application for a slave: a
// handle object that is the slave's EtherCAT device.
class SlaveHandle : public KrnlHandle, public EtherCatDevice {
 public:
  static constexpr int32_t kType = kTypeUserHandle;
  SlaveHandle(int32_t type, const _string<char>& name, uint32_t flags, uint32_t device, bool* gone)
      : KrnlHandle(type, name, flags), eoe(&mailbox, 0x1001), gone(gone) {
    deviceType = device;
  }
  ~SlaveHandle() override { *gone = true; }
  bool isOperational() override { return true; }
  EoeInterface* getEoeInterface() override { return &eoe; }
  RecordingMailbox mailbox;
  EoeInterface eoe;
  bool* gone;
};

class NetworkEoe : public NetworkApiFixture {
 protected:
  SlaveHandle* newSlave(uint32_t deviceType) {
    SlaveHandle* slave = nullptr;
    EXPECT_EQ(_allocHandle(&slave, _string<char>(), 0u, deviceType, &slaveGone_), 0);
    return slave;
  }
  KrnlNetworkAdapter* object(int32_t h) { return static_cast<KrnlNetworkAdapter*>(handles_->reference(h).get()); }

  bool slaveGone_ = false;
};

TEST_F(NetworkEoe, AnEoeSlaveAsTheConnectionCarriesFramesThroughItsMailbox) {
  inTask([&] {
    SlaveHandle* slave = newSlave(kEcatDeviceTypeEoe);
    ASSERT_NE(slave, nullptr);
    QXNetworkAdapterConfig c{};
    c.structSize = sizeof c;
    c.recvPoolLength = 8;
    c.sendPoolLength = 8;
    int32_t h = 0, second = 0;
    ASSERT_EQ(QX_openNetworkAdapterEx(&h, slave->handle, &c, 0), 0);
    auto* adapter = dynamic_cast<EoeNicAdapter*>(object(h)->adapter());
    ASSERT_NE(adapter, nullptr);
    EXPECT_TRUE(slave->mailbox.receptionOn);
    // The slave's EoE channel is the first open's alone.
    EXPECT_EQ(QX_openNetworkAdapterEx(&second, slave->handle, &c, 0), 0x10190000);
    EXPECT_TRUE(reported(0x10190000, "Eoe interface already used"));
    EXPECT_EQ(second, 0);

    // Out: a 200-byte frame in fragments of at most 96 bytes.
    QXNetworkPacket p{24, 0, 0, 0};
    ASSERT_EQ(QX_requestNetworkPacket(h, &p, 0), 0);
    auto* bytes = reinterpret_cast<uint8_t*>(p.pData);
    std::memcpy(bytes, kBroadcast, 6);
    std::memcpy(bytes + 6, adapter->macAddress, 6);
    for (int i = 12; i < 200; ++i) bytes[i] = uint8_t(i);
    p.length = 200;
    ASSERT_EQ(QX_sendNetworkPacket(h, &p, 0), 0);
    ASSERT_TRUE(awaitInTask([&] { return slave->mailbox.messages.size() == 3; }));
    std::vector<uint8_t> joined;
    for (const auto& m : slave->mailbox.messages) joined.insert(joined.end(), m.begin() + 4, m.end());
    ASSERT_EQ(joined.size(), 200u);
    EXPECT_EQ(joined[199], 199);

    // In: a frame the administration reassembled from the slave.
    QXNetworkPacket none{24, 0, 0, 0};
    EXPECT_EQ(QX_recvNetworkPacket(h, &none, Q), 0x170B0000);
    std::vector<uint8_t> frame(90, 0x5A);
    std::memcpy(frame.data(), kBroadcast, 6);
    ASSERT_TRUE(slave->eoe.deliver(frame.data(), int32_t(frame.size())));
    QXNetworkPacket in{24, 0, 0, 0};
    ASSERT_TRUE(awaitInTask([&] { return QX_recvNetworkPacket(h, &in, Q) == 0; }));
    EXPECT_EQ(in.length, 90);
    EXPECT_EQ(reinterpret_cast<uint8_t*>(in.pData)[89], 0x5A);
    EXPECT_EQ(QX_releaseNetworkPacket(h, &in, 0), 0);

    // The slave's handle closed while the adapter uses it: the slave stays
    // until the adapter's handle goes, then the channel is free and the
    // slave deleted.
    _close(slave, true);
    EXPECT_FALSE(slaveGone_);
    EXPECT_TRUE(slave->mailbox.receptionOn);
    EXPECT_EQ(QX_closeNetwork(h, 0), 0);
    EXPECT_TRUE(slaveGone_);
  });
}

TEST_F(NetworkEoe, ASlaveOfAnotherDeviceTypeGivesAVirtualAdapter) {
  inTask([&] {
    SlaveHandle* slave = newSlave(0x100);
    ASSERT_NE(slave, nullptr);
    others_.push_back(slave);
    int32_t h = 0;
    ASSERT_EQ(QX_openNetworkAdapterEx(&h, slave->handle, nullptr, 0), 0);
    EXPECT_NE(dynamic_cast<NullNicAdapter*>(object(h)->adapter()), nullptr);
    EXPECT_FALSE(slave->mailbox.receptionOn);
    EXPECT_EQ(QX_closeNetwork(h, 0), 0);
  });
}

}  // namespace
}  // namespace QXC
