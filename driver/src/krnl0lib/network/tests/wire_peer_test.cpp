// Frames between the adapter base and the Linux network stack in a namespace
// of the test's own, over the switch and a veth pair; the capture decodes in
// tshark without errors.
#include "command_output.h"
#include "layer_frames.h"
#include "net/linux_bridge.h"
#include "net/pcap_writer.h"
#include "test_adapter.h"
#include "wire_adapter.h"

#include <unistd.h>

#include <array>
#include <cstdio>
#include <string>

namespace QXC {
namespace {

// Both addresses lie in the /16 that the peer namespace is given below, so the Linux stack answers
// directly, without a route.
const uint8_t kOurIp[4] = {169, 254, 25, 1};
const uint8_t kPeerIp[4] = {169, 254, 25, 2};
const uint8_t kBroadcast[6] = {0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF};

// Builds a 42-byte frame: 14 bytes of Ethernet header and 28 of ARP. The target hardware address
// at bytes 32 to 37 stays zero, since that is what the request asks for.
std::vector<uint8_t> arpRequest(const uint8_t* ourMac) {
  std::vector<uint8_t> f(42, 0);
  std::memcpy(&f[0], kBroadcast, 6);
  std::memcpy(&f[6], ourMac, 6);
  f[12] = 0x08, f[13] = 0x06;                    // EtherType ARP
  f[14] = 0, f[15] = 1, f[16] = 0x08, f[17] = 0;  // Ethernet, IPv4
  f[18] = 6, f[19] = 4, f[20] = 0, f[21] = 1;     // sizes, request
  std::memcpy(&f[22], ourMac, 6);
  std::memcpy(&f[28], kOurIp, 4);
  std::memcpy(&f[38], kPeerIp, 4);
  return f;
}

// Builds a 74-byte frame: 14 Ethernet, 20 IPv4, 8 ICMP header and 32 payload bytes. The vector
// starts zeroed, so fields not set here are zero, including both checksum fields while their sums
// are taken.
std::vector<uint8_t> echoRequest(const uint8_t* ourMac, const uint8_t* peerMac) {
  std::vector<uint8_t> f(14 + 20 + 8 + 32, 0);
  std::memcpy(&f[0], peerMac, 6);
  std::memcpy(&f[6], ourMac, 6);
  f[12] = 0x08, f[13] = 0x00;
  uint8_t* ip = &f[14];
  ip[0] = 0x45;                         // version, header length
  ip[3] = uint8_t(20 + 8 + 32);         // total length
  ip[5] = 0x25;                         // identification
  ip[8] = 64, ip[9] = 1;                // TTL, ICMP
  std::memcpy(ip + 12, kOurIp, 4);
  std::memcpy(ip + 16, kPeerIp, 4);
  // The sum must be taken after the other header fields are set and while bytes 10 and 11 are
  // still zero; a later change to the header would make Linux drop the packet.
  uint16_t c = frames::checksum(ip, 20);
  ip[10] = uint8_t(c >> 8), ip[11] = uint8_t(c);
  uint8_t* icmp = ip + 20;
  icmp[0] = 8;                          // echo request
  icmp[5] = 0x25, icmp[7] = 1;          // identifier, sequence
  for (int i = 0; i < 32; ++i) icmp[8 + i] = uint8_t('a' + i % 26);
  // The ICMP checksum covers header and payload, 8 + 32 = 40 bytes, so the payload has to be
  // filled in before it.
  c = frames::checksum(icmp, 40);
  icmp[2] = uint8_t(c >> 8), icmp[3] = uint8_t(c);
  return f;
}

// Resolves the peer's MAC address by ARP, pings it with the answer, and then has tshark judge the
// frames that crossed the switch. The traffic runs inside a task; the capture is examined after
// the adapter and its consumer have been let go.
TEST_F(NetFixture, ArpAndPingWithTheLinuxStackInANamespaceDecodeInTshark) {
  if (geteuid() != 0) GTEST_SKIP() << "network namespaces need root";
  net::PeerNamespace peer("orvane25", "orvh25", "orvp25", "169.254.25.2/16");
  ASSERT_TRUE(peer.ready());
  // The process id in the name keeps test runs that overlap from writing to one file.
  const std::string capturePath = "/tmp/orvane_wire_peer_" + std::to_string(getpid()) + ".pcap";
  net::Switch wire;
  // Held by pointer so that the writer can be destroyed before tshark opens the file, while the
  // switch itself lives on.
  auto capture = std::make_unique<net::PcapWriter>(capturePath);
  ASSERT_TRUE(capture->isOpen());
  wire.setCapture(capture.get());
  net::LinuxBridge bridge(wire, "orvh25");
  ASSERT_TRUE(bridge.isOpen());

  // A failed ASSERT inside the lambda returns from the lambda alone. These flags tell the test
  // body afterwards how far the exchange came.
  bool gotArpReply = false, gotEchoReply = false;
  inTask([&] {
    auto* adapter = new WireAdapter(wire, 0x00);
    _Ptr<Device> holder(static_cast<Device*>(adapter));
    ASSERT_EQ(adapter->configure(plainConfig()), 0);
    _NetRef ref(new RecordingConsumer());
    auto* me = static_cast<RecordingConsumer*>(ref.get());
    ASSERT_EQ(me->attach(adapter), 0);
    PacketPool tx;
    ASSERT_EQ(tx.allocateFor(me, 4), 0);
    auto sendFrame = [&](const std::vector<uint8_t>& f) {
      Packet* p = tx.request();
      std::memcpy(p->data, f.data(), f.size());
      p->length = uint32_t(f.size());
      me->send(p);
    };
    // Waits for a frame that matches, polling the receive path; bounded.
    auto awaitFrame = [&](auto match) -> const std::vector<uint8_t>* {
      // Up to 3000 passes with a pause of at least 1 ms after each, so a missing answer costs
      // three seconds or more and then yields nullptr. Each round scans the recorded frames from
      // the first one, so a match recorded by an earlier pass is found too.
      for (int i = 0; i < 3000; ++i) {
        adapter->_receivePass();
        for (const auto& f : me->frames) {
          if (match(f)) return &f;
        }
        usleep(1000);
      }
      return nullptr;
    };
    sendFrame(arpRequest(me->macAddress));
    const auto* reply = awaitFrame([](const std::vector<uint8_t>& f) {
      // An ARP reply (operation 2) whose sender address is the peer's. The size test comes first
      // because it keeps the fixed offsets, up to byte 31, inside the frame.
      return f.size() >= 42 && f[12] == 0x08 && f[13] == 0x06 && f[21] == 2 && std::memcmp(&f[28], kPeerIp, 4) == 0;
    });
    ASSERT_NE(reply, nullptr) << "no ARP reply from the namespace";
    gotArpReply = true;
    uint8_t peerMac[6];
    // The sender hardware address of the reply. It is copied out because reply points into
    // me->frames, which further receive passes work on.
    std::memcpy(peerMac, &(*reply)[22], 6);
    sendFrame(echoRequest(me->macAddress, peerMac));
    const auto* echo = awaitFrame([](const std::vector<uint8_t>& f) {
      // Byte 23 is the IP protocol (14 + 9), 1 for ICMP. Byte 34 is the ICMP type (14 + 20, for a
      // header without options), 0 for an echo reply.
      return f.size() >= 42 && f[12] == 0x08 && f[13] == 0x00 && f[23] == 1 && f[34] == 0;
    });
    ASSERT_NE(echo, nullptr) << "no echo reply";
    gotEchoReply = true;
    // The wire adapter keeps transmitted packets in its done queue until they are taken back, so
    // one more send pass is made before all four packets are expected home in the pool.
    adapter->_sendPass();
    EXPECT_TRUE(awaitInTask([&] { return tx.freeCount() == 4; }));
    tx.freeAll();
    // The consumer's reference goes before the adapter it is attached to.
    ref.reset();
    holder.reset();
  });
  // The switch lets go of the writer before it is destroyed, so no later frame can reach a writer
  // that is gone.
  wire.setCapture(nullptr);
  capture.reset();
  ASSERT_TRUE(gotArpReply && gotEchoReply);

  // Error output is merged in, so if tshark is missing or fails, its message appears in the text
  // of the failed expectation.
  const std::string protocols = runAndRead("tshark -r " + capturePath + " -T fields -e frame.protocols 2>&1");
  EXPECT_NE(protocols.find("eth:ethertype:arp"), std::string::npos) << protocols;
  EXPECT_NE(protocols.find("eth:ethertype:ip:icmp"), std::string::npos) << protocols;
  const std::string summary = runAndRead("tshark -r " + capturePath + " 2>&1");
  EXPECT_NE(summary.find("Echo (ping) reply"), std::string::npos) << summary;
  // No frame in error, and the filter itself was understood (exit status 0).
  const std::string errors = runAndRead("tshark -r " + capturePath +
                                        " -Y '_ws.expert.severity == error || _ws.malformed' 2>/dev/null; echo status=$?");
  EXPECT_EQ(errors, "status=0\n") << "frames tshark finds in error";
  // The checks on tshark's output are EXPECTs, so the file is removed even when one of them fails.
  std::remove(capturePath.c_str());
}

}  // namespace
}  // namespace QXC
