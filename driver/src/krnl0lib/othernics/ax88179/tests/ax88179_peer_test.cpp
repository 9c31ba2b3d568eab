// The AX88179 opened by an application against the Linux stack in a network
// namespace of the test's own, over the wire and a veth pair: Linux answers
// ARP and ping, then 10,000 frames go each way, counted at both ends.
#include "../../../network/tests/layer_frames.h"
#include "ax88179_app_fixture.h"
#include "net/command_output.h"
#include "net/linux_bridge.h"

#include <cstdio>
#include <cstdlib>

namespace orvane_test {
namespace {

namespace frames = QXC::frames;
constexpr int kFrames = 10000;
constexpr uint16_t kTestType = 0x88B5;  // local experimental EtherTypes: frames
constexpr uint16_t kAckType = 0x88B6;   // and the application's acknowledgements
constexpr int kWindow = 64;
constexpr int32_t kUser = QXF_USER_EXEC;

class Ax88179Peer : public Ax88179App {
 protected:
  // Waits for a free send packet, fills it and passes it on. The first call that fails gives the
  // return code, so 0 means the adapter accepted the frame, not that it reached the peer.
  int32_t send(int32_t h, const std::vector<uint8_t>& f) {
    QXNetworkPacket p{24, 0, 0, 0};
    int32_t code = ::QX_requestNetworkPacket(h, &p, kUser | QXF_WAIT);
    if (code != 0) return code;
    std::memcpy(reinterpret_cast<void*>(p.pData), f.data(), f.size());
    p.length = int32_t(f.size());
    return ::QX_sendNetworkPacket(h, &p, kUser);
  }
  // The first received frame that match accepts (bounded wait); empty when none.
  template <typename Match>
  std::vector<uint8_t> awaitFrame(int32_t h, Match match) {
    // Only empty polls count towards the limit, about 2 seconds in all. Frames that match refuses
    // are released and dropped without restarting the wait.
    for (int idle = 0; idle < 4000;) {
      QXNetworkPacket p{24, 0, 0, 0};
      if (::QX_recvNetworkPacket(h, &p, kUser | QXF_NO_CHECK) != 0) {
        ++idle;
        usleep(500);
        continue;
      }
      const auto* bytes = reinterpret_cast<const uint8_t*>(p.pData);
      // Copied before the release, because the packet's memory goes back to the pool and may then
      // hold another frame.
      std::vector<uint8_t> f(bytes, bytes + p.length);
      ::QX_releaseNetworkPacket(h, &p, kUser);
      if (match(f)) return f;
    }
    return {};
  }
};

// Runs inside the namespace, where the peer's interface lives. Text that is not a number, such as
// empty output, reads as 0.
uint64_t peerCounter(const std::string& ns, const std::string& interface, const char* counter) {
  const std::string text = net::runAndRead("ip netns exec " + ns + " cat /sys/class/net/" + interface +
                                           "/statistics/" + counter);
  return std::strtoull(text.c_str(), nullptr, 10);
}

TEST_F(Ax88179Peer, ArpPingAndTenThousandFramesEachWayWithTheLinuxStack) {
  if (geteuid() != 0) GTEST_SKIP() << "network namespaces need root";
  // The process id keeps parallel runs apart, and at most five digits keep the interface names at
  // 9 characters, within the 15 that Linux allows.
  const std::string tag = std::to_string(getpid() % 100000);
  const std::string ns = "oaxn" + tag, hostEnd = "oaxh" + tag, peerEnd = "oaxp" + tag;
  net::PeerNamespace peer(ns, hostEnd, peerEnd, "169.254.79.2/16");
  ASSERT_TRUE(peer.ready());
  net::LinuxBridge bridge(wire_, hostEnd);
  ASSERT_TRUE(bridge.isOpen());
  const uint8_t ourIp[4] = {169, 254, 79, 1}, peerIp[4] = {169, 254, 79, 2};

  win32::ProcessThread in(*app_);
  // 256 receive packets hold four bursts of kWindow frames, so a burst fits even when the loop
  // below is slow to read.
  QXNetworkAdapterConfig c = config(256);
  int32_t h = 0;
  ASSERT_EQ(::QX_openNetworkAdapter(&h, kAsix, &c, QXF_SHARED), 0) << reports();
  ASSERT_TRUE(linkBecomes(h, true));

  // ARP and ping, answered by Linux.
  const uint8_t broadcast[6] = {0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF}, unknown[6] = {};
  // Asked again a few times: a loaded host may bring the namespace's end up
  // after the first request has gone by.
  std::vector<uint8_t> reply;
  for (int attempt = 0; attempt < 5 && reply.empty(); ++attempt) {
    ASSERT_EQ(send(h, frames::arp(broadcast, 1, kAsixMac, ourIp, unknown, peerIp)), 0);
    reply = awaitFrame(h, [&](const std::vector<uint8_t>& f) {
      // An ARP reply from the peer: 14 bytes of Ethernet header and 28 of ARP make 42, with the
      // EtherType at 12, the operation at 20 (2 is a reply) and the sender's IP address at 28.
      return f.size() >= 42 && frames::be16(&f[12]) == 0x0806 && frames::be16(&f[20]) == 2 &&
             std::memcmp(&f[28], peerIp, 4) == 0;
    });
  }
  ASSERT_FALSE(reply.empty()) << "no ARP reply from the namespace";
  uint8_t peerMac[6];
  // The sender's hardware address stands at offset 22, just before its IP address; all later
  // frames to the peer use it.
  std::memcpy(peerMac, &reply[22], 6);
  ASSERT_EQ(send(h, frames::ipv4(frames::ethernet(peerMac, kAsixMac, 0x0800), ourIp, peerIp, 1,
                                 frames::icmpEcho(8, 0x79, 1, 32))),
            0);
  EXPECT_FALSE(awaitFrame(h, [](const std::vector<uint8_t>& f) {
                 // With a 20-byte IP header the protocol is at 23 (1 is ICMP) and the ICMP type at
                 // 34, where 0 answers the request's type 8.
                 return f.size() >= 42 && frames::be16(&f[12]) == 0x0800 && f[23] == 1 && f[34] == 0;
               }).empty())
      << "no echo reply";

  // To the peer: counted by the peer's interface.
  const uint64_t peerBefore = peerCounter(ns, peerEnd, "rx_packets");
  for (int i = 0; i < kFrames; ++i) {
    std::vector<uint8_t> f = frames::ethernet(peerMac, kAsixMac, kTestType);
    // 60 bytes is the smallest Ethernet frame without its check sequence.
    f.resize(60, 0);
    std::memcpy(&f[14], &i, sizeof i);
    ASSERT_EQ(send(h, f), 0) << "frame " << i;
  }
  uint64_t peerReceived = 0;
  // The counter is read against peerBefore, so the ARP and ping traffic does not count. Up to 500
  // reads, 10 ms apart, give the frames time to cross the bridge.
  for (int i = 0; i < 500 && (peerReceived = peerCounter(ns, peerEnd, "rx_packets") - peerBefore) < uint64_t(kFrames);
       ++i) {
    usleep(10000);
  }
  // At least, not exactly: the interface counts every packet it receives, not just those of
  // kTestType.
  EXPECT_GE(peerReceived, uint64_t(kFrames));

  // From the peer: a raw socket in the namespace sends bursts of kWindow
  // frames, each after the application acknowledged the one before.
  char mac[13];
  // 12 hex digits and the terminator fill the 13 bytes.
  std::snprintf(mac, sizeof mac, "%02x%02x%02x%02x%02x%02x", kAsixMac[0], kAsixMac[1], kAsixMac[2], kAsixMac[3],
                kAsixMac[4], kAsixMac[5]);
  // Each frame is 14 bytes of header, a 4-byte big-endian number and 42 zero bytes, 60 in all. The
  // socket is opened for the acknowledgement type only, and its 20 second timeout ends the script
  // if an acknowledgement never comes. 10,000 frames make 156 full bursts; the last 16 frames need
  // no acknowledgement.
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
  const std::string path = "/tmp/orvane_ax88179_peer_" + tag + ".py";
  FILE* file = std::fopen(path.c_str(), "w");
  ASSERT_NE(file, nullptr);
  std::fputs(script.c_str(), file);
  std::fclose(file);
  // The trailing & lets the shell return at once, so this thread can receive and acknowledge while
  // the script runs. The result checked below therefore says nothing about how the script itself
  // ends.
  const std::string command = "ip netns exec " + ns + " python3 " + path + " &";
  ASSERT_EQ(std::system(command.c_str()), 0);
  int received = 0, idle = 0;
  uint32_t expected = 0;
  bool inOrder = true;
  // Any received frame resets idle, so the loop gives up only after 15,000 empty polls in a row,
  // at least 3 seconds of silence.
  while (received < kFrames && idle < 15000) {
    QXNetworkPacket p{24, 0, 0, 0};
    if (::QX_recvNetworkPacket(h, &p, kUser | QXF_NO_CHECK) != 0) {
      ++idle;
      usleep(200);
      continue;
    }
    idle = 0;
    const auto* frame = reinterpret_cast<const uint8_t*>(p.pData);
    if (p.length >= 18 && frames::be16(&frame[12]) == kTestType) {
      const uint32_t n = uint32_t(frame[14]) << 24 | uint32_t(frame[15]) << 16 | uint32_t(frame[16]) << 8 | frame[17];
      // After a gap, expected picks up from the number that did arrive, while inOrder stays false
      // for good.
      inOrder = inOrder && n == expected;
      expected = n + 1;
      ++received;
    }
    ASSERT_EQ(::QX_releaseNetworkPacket(h, &p, kUser), 0);
    // The script pauses after number 63, the 64th frame, which is when received reaches 64 and the
    // acknowledgement goes out. The test for 0 keeps unrelated frames from triggering one before
    // the first burst.
    if (received % kWindow == 0 && received != 0) {
      std::vector<uint8_t> ack = frames::ethernet(peerMac, kAsixMac, kAckType);
      ack.resize(60, 0);
      ASSERT_EQ(send(h, ack), 0);
    }
  }
  std::remove(path.c_str());
  EXPECT_EQ(received, kFrames) << "model drops " << asix_.framesDropped();
  EXPECT_TRUE(inOrder) << "frames arrive in the order sent";
  EXPECT_EQ(::QX_closeNetwork(h, 0), 0);
}

}  // namespace
}  // namespace orvane_test
