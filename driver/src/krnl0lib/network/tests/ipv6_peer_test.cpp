// IPv6 and NDP against the Linux stack in a namespace of the test's own, on
// link-local addresses: ping both ways with 4008-byte echoes in fragments,
// neighbour resolution both ways, forged advertisements from scapy; the
// capture checked with tshark.
#include "command_output.h"
#include "ipv6_frames.h"
#include "krnl0lib/network/icmpv6.h"
#include "krnl0lib/network/ipv6.h"
#include "krnl0lib/network/ndp.h"
#include "net/linux_bridge.h"
#include "net/pcap_writer.h"
#include "wire_pump.h"

#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <future>
#include <string>

namespace QXC {
namespace {

using frames::Bytes;
using frames::kOurIp6;
using frames::kPeerIp6;

const char* kNamespace = "orvane26v6";
const char* kHostEnd = "orvh26v6";
const char* kPeerEnd = "orvp26v6";
const char* kOurText = "fe80::26:1";
const char* kPeerText = "fe80::26:2";
// Debian's interpreter, which has scapy, whatever python3 the PATH names.
const char* kPython = "/usr/bin/python3";

std::string colons(const uint8_t* m) {
  char text[18];
  std::snprintf(text, sizeof text, "%02x:%02x:%02x:%02x:%02x:%02x", m[0], m[1], m[2], m[3], m[4], m[5]);
  return text;
}

class Ipv6PeerFixture : public NetFixture {
 protected:
  void SetUp() override {
    NetFixture::SetUp();
    if (geteuid() != 0) GTEST_SKIP() << "network namespaces need root";
    peer = std::make_unique<net::PeerNamespace>(kNamespace, kHostEnd, kPeerEnd, "169.254.36.2/16");
    ASSERT_TRUE(peer->ready());
    // IPv6 on the peer's end only, with our link-local address and nothing
    // made up by the kernel: no generated address, no duplicate probe, no
    // router solicitations.
    const std::string dev = kPeerEnd;
    ASSERT_EQ(peer->run("ip link set dev " + dev + " addrgenmode none"), 0);
    ASSERT_EQ(peer->run("sysctl -qw net.ipv6.conf.all.disable_ipv6=0"), 0);
    ASSERT_EQ(peer->run("sysctl -qw net.ipv6.conf." + dev + ".router_solicitations=0"), 0);
    ASSERT_EQ(peer->run("sysctl -qw net.ipv6.conf." + dev + ".accept_dad=0"), 0);
    ASSERT_EQ(peer->run("sysctl -qw net.ipv6.conf." + dev + ".disable_ipv6=0"), 0);
    ASSERT_EQ(peer->run("ip -6 addr add " + std::string(kPeerText) + "/64 dev " + dev + " nodad"), 0);
    capturePath = "/tmp/orvane_ipv6_peer_" + std::to_string(getpid()) + ".pcap";
    capture = std::make_unique<net::PcapWriter>(capturePath);
    ASSERT_TRUE(capture->isOpen());
    wire.setCapture(capture.get());
    bridge = std::make_unique<net::LinuxBridge>(wire, kHostEnd);
    ASSERT_TRUE(bridge->isOpen());
  }
  void TearDown() override {
    wire.setCapture(nullptr);
    bridge.reset();
    capture.reset();
    if (!capturePath.empty()) std::remove(capturePath.c_str());
    peer.reset();
    NetFixture::TearDown();
  }

  // inTask with the virtual clock held to the wall clock's pace: a resolved
  // neighbour then cannot age into a refresh (which would rightly take an
  // advertisement) while a peer program starts.
  template <typename Body>
  void inPacedTask(Body body) {
    std::atomic<bool> done{false};
    RealTimeTask* t = task(100, [&] {
      body();
      done = true;
    });
    t->trigger();
    while (!done) {
      advance(10000);
      usleep(1000);
    }
  }

  // IPv6 with its echo responder on a MAC consumer of the adapter, a raw-IP
  // recorder and a pool to send from.
  struct Stack {
    _NetRef mac, ip, raw;
    PacketPool* pool = nullptr;
    Ipv6* ipv6() const { return static_cast<Ipv6*>(ip.get()); }
    Ndp* ndp() const { return static_cast<Ndp*>(ipv6()->ndp.get()); }
    RecordingProtocol* recorder() const { return static_cast<RecordingProtocol*>(raw.get()); }
  };
  void build(Stack& s, WireAdapter* adapter) {
    s.mac = _NetRef(new MacConsumer());
    ASSERT_EQ(static_cast<MacConsumer*>(s.mac.get())->attach(adapter), 0);
    _NetRef dispatcher;
    ASSERT_EQ(s.mac->getDispatcher(NetConsumer::kIpv6, &dispatcher), 0);
    Ipv6Config c{};
    std::memcpy(c.address, kOurIp6, 16);
    ASSERT_EQ(static_cast<EtherTypeDispatcher*>(dispatcher.get())->createIpv6(&s.ip, c), 0);
    QXNetworkIcmpConfig icmp{0, 1, 1};
    ASSERT_EQ(s.ipv6()->setIcmpConfig(icmp), 0);
    ASSERT_EQ(s.ipv6()->rawShareMaster->getOrCreate(&s.raw, NetShareMaster::Creator([](SharedNetConsumer** out) {
                *out = new RecordingProtocol();
                return 0;
              })),
              0);
    s.pool = new PacketPool();
    ASSERT_EQ(s.pool->allocateFor(s.ipv6(), kPoolPackets), 0);
  }
  void tearDownStack(Stack& s, WireAdapter* adapter) {
    EXPECT_TRUE(pumpWire(adapter, [&] { return s.pool->freeCount() == kPoolPackets; }));
    s.pool->freeAll();
    delete s.pool;
    s.raw.reset();
    s.ip.reset();
    s.mac.reset();
  }
  // Runs command while the stack keeps answering; its exit status.
  int whilePumping(WireAdapter* adapter, const std::string& command) {
    return pumpWhile(adapter, [&] { return system(command.c_str()); }, 20000);
  }
  std::string inNamespace(const std::string& command) {
    return std::string("ip netns exec ") + kNamespace + " " + command;
  }
  // An echo request from the stack to the peer; the stack computes the checksum.
  void ping(Stack& s, uint16_t sequence, size_t dataBytes) {
    Bytes echo = {128, 0, 0, 0};
    const Bytes body = frames::echo6Body(0x2626, sequence, dataBytes);
    echo.insert(echo.end(), body.begin(), body.end());
    Packet* p = s.pool->request();
    ASSERT_NE(p, nullptr);
    IpPacket* view = s.ipv6()->allocView(p);
    ASSERT_TRUE(IpPacket::fillChain(view, nullptr, 0, echo.data(), uint32_t(echo.size()),
                                    _Delegate<Packet*()>([&s] { return s.pool->request(); }), kDefaultMtu));
    ASSERT_EQ(s.ipv6()->sendTo(view, _ipv6Address(kOurIp6), _ipv6Address(kPeerIp6), kProtocolIcmpv6,
                               int(echo.size()), kIcmpv6ChecksumPosition, kDefaultMtu),
              0);
  }
  static bool hasEchoReply(RecordingProtocol* r, uint16_t sequence, size_t dataBytes) {
    const Bytes body = frames::echo6Body(0x2626, sequence, dataBytes);
    for (const auto& d : r->datagrams) {
      if (d.size() == body.size() + 4 && d[0] == 129 && Bytes(d.begin() + 4, d.end()) == body) return true;
    }
    return false;
  }

  static constexpr int32_t kPoolPackets = 16;
  std::unique_ptr<net::PeerNamespace> peer;
  net::Switch wire;
  std::unique_ptr<net::PcapWriter> capture;
  std::unique_ptr<net::LinuxBridge> bridge;
  std::string capturePath;
};

TEST_F(Ipv6PeerFixture, PingAndNeighbourDiscoveryBothWaysWithLinuxIncluding4008ByteEchoesInFragments) {
  uint8_t ourMac[6] = {};
  inPacedTask([&] {
    auto* adapter = new WireAdapter(wire, 0x36);
    _Ptr<Device> holder(static_cast<Device*>(adapter));
    ASSERT_EQ(adapter->configure(plainConfig()), 0);
    Stack s;
    build(s, adapter);
    std::memcpy(ourMac, static_cast<MacConsumer*>(s.mac.get())->macAddress, 6);
    // We solicit Linux (the first echo waits for the answer) and ping it.
    ping(s, 1, 56);
    ping(s, 2, 4000);
    EXPECT_TRUE(pumpWire(adapter, [&] {
      return hasEchoReply(s.recorder(), 1, 56) && hasEchoReply(s.recorder(), 2, 4000);
    }));
    uint8_t peerMac[6];
    EXPECT_EQ(s.ndp()->table.lookup(kPeerIp6, peerMac), 0) << "Linux answered our solicitation";
    // Linux pings us, small and 4008 bytes of ICMPv6.
    const std::string target = std::string(kOurText) + "%" + kPeerEnd;
    EXPECT_EQ(whilePumping(adapter, inNamespace("ping -6 -c 2 -i 0.2 -W 2 " + target + " >/dev/null")), 0);
    EXPECT_EQ(whilePumping(adapter, inNamespace("ping -6 -c 1 -W 2 -s 4000 " + target + " >/dev/null")), 0);
    const std::string neighbour = runAndRead(inNamespace(std::string("ip -6 neigh show ") + kOurText + " dev " +
                                                         kPeerEnd));
    EXPECT_NE(neighbour.find(colons(ourMac)), std::string::npos) << neighbour;
    tearDownStack(s, adapter);
    holder.reset();
  });
  wire.setCapture(nullptr);
  capture.reset();

  // Fragments as tshark reads them: payload length, offset in 8-byte units,
  // more-fragments; both ways.
  const std::string fragments = runAndRead("tshark -r " + capturePath +
                                           " -Y 'ipv6.fraghdr' -T fields -e ipv6.src -e ipv6.plen"
                                           " -e ipv6.fraghdr.offset -e ipv6.fraghdr.more 2>/dev/null");
  for (const char* from : {kOurText, kPeerText}) {
    for (const char* shape : {"\t1456\t0\t1", "\t1456\t181\t1", "\t1120\t362\t0"}) {
      EXPECT_NE(fragments.find(std::string(from) + shape), std::string::npos)
          << "from " << from << shape << "\n" << fragments;
    }
  }
  // Our solicitation to the solicited-node group and Linux's advertisement.
  const std::string ndp = runAndRead("tshark -r " + capturePath +
                                     " -Y 'icmpv6.type == 135 || icmpv6.type == 136' -T fields -e ipv6.src"
                                     " -e ipv6.dst -e icmpv6.type 2>/dev/null");
  EXPECT_NE(ndp.find(std::string(kOurText) + "\tff02::1:ff26:2\t135"), std::string::npos) << ndp;
  EXPECT_NE(ndp.find(std::string(kPeerText) + "\t" + kOurText + "\t136"), std::string::npos) << ndp;
  const std::string errors = runAndRead("tshark -r " + capturePath +
                                        " -Y '_ws.expert.severity == error || _ws.malformed' 2>/dev/null;"
                                        " echo status=$?");
  EXPECT_EQ(errors, "status=0\n") << "frames tshark finds in error";
}

TEST_F(Ipv6PeerFixture, ForgedNeighbourAdvertisementsFromScapyDoNotChangeTheCache) {
  if (system((std::string(kPython) + " -c 'import scapy.all' 2>/dev/null").c_str()) != 0) {
    GTEST_SKIP() << "scapy is not installed (scripts/bootstrap installs it)";
  }
  const char* stranger = "fe80::26:77";
  inPacedTask([&] {
    auto* adapter = new WireAdapter(wire, 0x37);
    _Ptr<Device> holder(static_cast<Device*>(adapter));
    ASSERT_EQ(adapter->configure(plainConfig()), 0);
    Stack s;
    build(s, adapter);
    ping(s, 1, 56);
    ASSERT_TRUE(pumpWire(adapter, [&] { return hasEchoReply(s.recorder(), 1, 56); }));
    uint8_t realMac[6];
    ASSERT_EQ(s.ndp()->table.lookup(kPeerIp6, realMac), 0);
    // Unsolicited advertisements with override set and the on-link hop
    // limit, unicast to us: one for the resolved peer, one for an address
    // nobody asked for.
    const uint8_t* ours = static_cast<MacConsumer*>(s.mac.get())->macAddress;
    const std::string forge =
        inNamespace(std::string(kPython) +
                    " -c \"from scapy.all import Ether, IPv6, ICMPv6ND_NA, ICMPv6NDOptDstLLAddr, sendp\n"
                    "for ip in ('" + kPeerText + "', '" + stranger + "'):\n"
                    "  sendp(Ether(dst='" + colons(ours) + "', src='02:66:66:66:66:66')/"
                    "IPv6(src=ip, dst='" + kOurText + "', hlim=255)/ICMPv6ND_NA(tgt=ip, R=0, S=0, O=1)/"
                    "ICMPv6NDOptDstLLAddr(lladdr='02:66:66:66:66:66'), iface='" + kPeerEnd + "', verbose=0)\"");
    const int before = adapter->delivered;
    ASSERT_EQ(whilePumping(adapter, forge), 0);
    EXPECT_TRUE(pumpWire(adapter, [&] { return adapter->delivered >= before + 2; }));
    uint8_t now[6];
    ASSERT_EQ(s.ndp()->table.lookup(kPeerIp6, now), 0);
    EXPECT_EQ(Bytes(now, now + 6), Bytes(realMac, realMac + 6));
    uint8_t strangerBytes[16] = {0xFE, 0x80, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0x26, 0, 0x77};
    EXPECT_EQ(s.ndp()->table.map.find(_ipv6Key(strangerBytes)), s.ndp()->table.map.end());
    // Echoes still reach the real peer.
    ping(s, 2, 56);
    EXPECT_TRUE(pumpWire(adapter, [&] { return hasEchoReply(s.recorder(), 2, 56); }));
    tearDownStack(s, adapter);
    holder.reset();
  });
  wire.setCapture(nullptr);
  capture.reset();
  const std::string forged = runAndRead("tshark -r " + capturePath +
                                        " -Y 'icmpv6.type == 136 && eth.src == 02:66:66:66:66:66 && "
                                        "!_ws.malformed && !_ws.expert.severity == error' 2>/dev/null | wc -l");
  EXPECT_EQ(forged, "2\n") << "both forged advertisements were on the wire, well formed";
}

}  // namespace
}  // namespace QXC
