// An application of the user-mode library exchanges frames with the Linux
// network stack in a namespace of the test's own, through the I210 opened
// by name, over the wire and a veth pair: 10,000 frames each way, written
// and read in place through the application's view of the packets, counted
// at both ends and in the adapter's statistics.
#include "kernel/handle.h"
#include "krnl0lib/network/krnlnetworkadapter.h"
#include "net/command_output.h"
#include "net/linux_bridge.h"
#include "network_app_nic_fixture.h"

#include <unistd.h>

#include <cstdio>
#include <cstdlib>

namespace orvane_test {
namespace {

constexpr int kFrames = 10000;
constexpr uint16_t kTestType = 0x88B5;  // local experimental EtherTypes: frames
constexpr uint16_t kAckType = 0x88B6;   // and the application's acknowledgements
constexpr int kWindow = 64;
constexpr int32_t kUser = QXF_USER_EXEC;
// Statistic ids: good octets received and sent, unicast frames received.
constexpr int32_t kOctetsReceived = 1, kOctetsSent = 2, kUnicastReceived = 3;

class NetworkAppPeer : public NetworkAppNic {};

uint64_t peerCounter(const std::string& ns, const std::string& interface, const char* counter) {
  const std::string text = net::runAndRead("ip netns exec " + ns + " cat /sys/class/net/" + interface +
                                           "/statistics/" + counter);
  return std::strtoull(text.c_str(), nullptr, 10);
}

bool parseMac(const std::string& text, uint8_t* mac) {
  unsigned b[6];
  if (std::sscanf(text.c_str(), "%x:%x:%x:%x:%x:%x", &b[0], &b[1], &b[2], &b[3], &b[4], &b[5]) != 6) return false;
  for (int i = 0; i < 6; ++i) mac[i] = uint8_t(b[i]);
  return true;
}

TEST_F(NetworkAppPeer, TenThousandFramesEachWayWithTheLinuxStackReadInPlace) {
  if (geteuid() != 0) GTEST_SKIP() << "network namespaces need root";
  const std::string tag = std::to_string(getpid() % 100000);
  const std::string ns = "onap" + tag, hostEnd = "onaph" + tag, peerEnd = "onapp" + tag;
  net::PeerNamespace peer(ns, hostEnd, peerEnd, "169.254.27.2/16");
  ASSERT_TRUE(peer.ready());
  net::LinuxBridge bridge(wire_, hostEnd);
  ASSERT_TRUE(bridge.isOpen());
  uint8_t peerMac[6] = {};
  ASSERT_TRUE(parseMac(net::runAndRead("ip netns exec " + ns + " cat /sys/class/net/" + peerEnd + "/address"), peerMac));

  win32::ProcessThread in(*app_);
  QXNetworkAdapterConfig c = config(256);
  int32_t h = 0;
  ASSERT_EQ(::QX_openNetworkAdapter(&h, kDevice, &c, QXF_SHARED), 0) << reports();
  QXNetworkAdapterState state{};
  state.structSize = sizeof state;
  for (int i = 0; i < 2000 && (state.linkState & 1) == 0; ++i) {
    ASSERT_EQ(::QX_getNetworkAdapterState(h, &state, 0), 0);
    usleep(1000);
  }
  ASSERT_EQ(state.linkState & 1, 1u) << "the link came up";
  // The counters start from the open.
  for (int32_t id : {kOctetsReceived, kOctetsSent, kUnicastReceived}) {
    uint64_t value = 0;
    ASSERT_EQ(::QX_getNetworkStatistic(h, id, &value, QXF_ABORT), 0);
  }

  // To the peer: each frame is written in place at its application address.
  const uint64_t peerBefore = peerCounter(ns, peerEnd, "rx_packets");
  for (int i = 0; i < kFrames; ++i) {
    QXNetworkPacket p{24, 0, 0, 0};
    int32_t code = 0;
    for (int tries = 0; tries < 100000 && (code = ::QX_requestNetworkPacket(h, &p, kUser | QXF_NO_CHECK)) != 0;
         ++tries) {
      usleep(50);
    }
    ASSERT_EQ(code, 0) << "frame " << i;
    auto* frame = reinterpret_cast<uint8_t*>(p.pData);
    std::memcpy(frame, peerMac, 6);
    std::memcpy(frame + 6, kStationMac, 6);
    frame[12] = uint8_t(kTestType >> 8);
    frame[13] = uint8_t(kTestType);
    std::memset(frame + 14, 0, 46);
    std::memcpy(frame + 14, &i, sizeof i);
    p.length = 60;
    ASSERT_EQ(::QX_sendNetworkPacket(h, &p, kUser), 0) << "frame " << i;
  }
  uint64_t peerReceived = 0;
  for (int i = 0; i < 500 && (peerReceived = peerCounter(ns, peerEnd, "rx_packets") - peerBefore) < uint64_t(kFrames);
       ++i) {
    usleep(10000);
  }
  EXPECT_GE(peerReceived, uint64_t(kFrames));

  // From the peer: a raw socket in the namespace sends bursts of kWindow
  // frames, each after the application acknowledged the one before, so that
  // the handle's receive pool never runs dry however slow the machine is;
  // the application reads each frame where the adapter put it.
  char mac[13];
  std::snprintf(mac, sizeof mac, "%02x%02x%02x%02x%02x%02x", kStationMac[0], kStationMac[1], kStationMac[2],
                kStationMac[3], kStationMac[4], kStationMac[5]);
  const std::string script =
      "import socket\n"
      "s=socket.socket(socket.AF_PACKET,socket.SOCK_RAW,socket.htons(0x88b6))\n"
      "s.bind(('" + peerEnd + "',0))\n"
      "s.settimeout(20)\n"
      "me=bytes.fromhex('" + std::string(mac) + "')\n"
      "src=bytes.fromhex(open('/sys/class/net/" + peerEnd + "/address').read().strip().replace(':',''))\n"
      "for i in range(" + std::to_string(kFrames) + "):\n"
      "  s.send(me+src+b'\\x88\\xb5'+i.to_bytes(4,'big')+bytes(42))\n"
      "  if i%" + std::to_string(kWindow) + "==" + std::to_string(kWindow - 1) + ":\n"
      "    while True:\n"
      "      f=s.recv(2048)\n"
      "      if f[6:12]==me and f[12:14]==b'\\x88\\xb6': break\n";
  const std::string path = "/tmp/orvane_app_peer_" + tag + ".py";
  FILE* file = std::fopen(path.c_str(), "w");
  ASSERT_NE(file, nullptr);
  std::fputs(script.c_str(), file);
  std::fclose(file);
  QXNetworkPacket none{24, 0, 0, 0};
  ASSERT_EQ(::QX_recvNetworkPacket(h, &none, kUser | QXF_NO_CHECK), 0x170B0000) << "the receive API is in use";
  const std::string command = "ip netns exec " + ns + " python3 " + path + " &";
  ASSERT_EQ(std::system(command.c_str()), 0);
  int received = 0, idle = 0;
  uint32_t expected = 0;
  bool inOrder = true;
  while (received < kFrames && idle < 15000) {
    QXNetworkPacket p{24, 0, 0, 0};
    if (::QX_recvNetworkPacket(h, &p, kUser | QXF_NO_CHECK) != 0) {
      ++idle;
      usleep(200);
      continue;
    }
    idle = 0;
    const auto* frame = reinterpret_cast<const uint8_t*>(p.pData);
    if (p.length >= 18 && (frame[12] << 8 | frame[13]) == kTestType) {
      const uint32_t n = uint32_t(frame[14]) << 24 | uint32_t(frame[15]) << 16 | uint32_t(frame[16]) << 8 | frame[17];
      inOrder = inOrder && n == expected;
      expected = n + 1;
      ++received;
    }
    ASSERT_EQ(::QX_releaseNetworkPacket(h, &p, kUser), 0);
    if (received % kWindow == 0) {
      QXNetworkPacket ack{24, 0, 0, 0};
      ASSERT_EQ(::QX_requestNetworkPacket(h, &ack, kUser | QXF_WAIT), 0);
      auto* bytes = reinterpret_cast<uint8_t*>(ack.pData);
      std::memset(bytes, 0, 60);
      std::memcpy(bytes, peerMac, 6);
      std::memcpy(bytes + 6, kStationMac, 6);
      bytes[12] = uint8_t(kAckType >> 8);
      bytes[13] = uint8_t(kAckType);
      ack.length = 60;
      ASSERT_EQ(::QX_sendNetworkPacket(h, &ack, kUser), 0);
    }
  }
  std::remove(path.c_str());
  QXNetworkAdapterState after{};
  after.structSize = sizeof after;
  ASSERT_EQ(::QX_getNetworkAdapterState(h, &after, 0), 0);
  uint64_t missed = 0, noDescriptors = 0;
  ::QX_getNetworkStatistic(h, 9, &missed, QXF_NO_CHECK);
  ::QX_getNetworkStatistic(h, 25, &noDescriptors, QXF_NO_CHECK);
  EXPECT_EQ(received, kFrames) << "handle drops " << after.dropCount << ", missed " << missed
                               << ", no descriptors " << noDescriptors;
  EXPECT_TRUE(inOrder) << "frames arrive in the order sent";

  // The adapter counted both directions since the reset; every id reads.
  uint64_t octetsSent = 0, octetsReceived = 0, unicastReceived = 0;
  ASSERT_EQ(::QX_getNetworkStatistic(h, kOctetsSent, &octetsSent, 0), 0);
  ASSERT_EQ(::QX_getNetworkStatistic(h, kOctetsReceived, &octetsReceived, 0), 0);
  ASSERT_EQ(::QX_getNetworkStatistic(h, kUnicastReceived, &unicastReceived, 0), 0);
  EXPECT_GE(octetsSent, uint64_t(kFrames) * 60);
  EXPECT_GE(octetsReceived, uint64_t(kFrames) * 60);
  EXPECT_GE(unicastReceived, uint64_t(kFrames));
  for (int32_t id = 1; id <= 25; ++id) {
    uint64_t value = 0;
    const int32_t code = ::QX_getNetworkStatistic(h, id, &value, QXF_NO_CHECK);
    EXPECT_TRUE(code == 0 || code == 0x10550000) << "id " << id;
  }
  // Every packet is home before the close: the sent ones once the adapter
  // gave them back.
  auto* object = static_cast<QXC::KrnlNetworkAdapter*>(QXC::_handleSvc()->reference(h).get());
  ASSERT_NE(object, nullptr);
  for (int i = 0; i < 2000 && object->sendPool.freeCount() != object->sendPool.total; ++i) usleep(1000);
  EXPECT_EQ(object->sendPool.freeCount(), object->sendPool.total);
  EXPECT_EQ(object->recvPool.freeCount(), object->recvPool.total);
  EXPECT_EQ(object->lent.count(), 0);
  EXPECT_EQ(::QX_closeNetwork(h, 0), 0);
}

}  // namespace
}  // namespace orvane_test
