// The layers against a hostile host: scapy in a namespace of the test's own
// sends group after group of crafted traffic (malformed IPv4 and IPv6,
// overlapping, oversized and endless fragments, forged ARP and NDP). After
// each group Linux still pings the stack over IPv4 and IPv6, a fragmented
// UDP datagram still arrives, every fragment-pool packet is free or held by
// a datagram in reassembly, the receive pool is whole again, and no forged
// answer moved a neighbour.
#include "command_output.h"
#include "hostile_peer_script.h"
#include "ipv6_frames.h"
#include "krnl0lib/network/icmpv6.h"
#include "krnl0lib/network/ipv6.h"
#include "krnl0lib/network/ndp.h"
#include "layer_frames.h"
#include "net/linux_bridge.h"
#include "wire_pump.h"

#include <unistd.h>

#include <cstdio>
#include <fstream>
#include <future>
#include <string>

namespace QXC {
namespace {

using frames::Bytes;

// A network namespace, joined to the test's software switch by a bridge, plays the remote host for
// a stack that runs inside the test process. The fixture prepares the namespace's addresses,
// writes the script to a temporary file and opens the bridge; the test then stacks adapter, MAC,
// IPv4 and IPv6 on the same switch. Commands in the namespace go through peerRuns, which pumps the
// adapter meanwhile, because the stack could not answer a ping otherwise. A first round of checks
// fills the neighbour tables and proves the setup; the same checks then follow each group of
// hostile traffic.
const char* kNamespace = "orvane51";
const char* kHostEnd = "orvh51";
const char* kPeerEnd = "orvp51";
const char* kPython = "/usr/bin/python3";
const uint8_t kOurIp[4] = {169, 254, 51, 1};
// The same address as kOurIp in text: the stack is configured from the bytes, the commands get the
// text, so the two must change together.
const char* kOurText = "169.254.51.1";
const char* kPeerText = "169.254.51.2";
const uint8_t kOurIp6[16] = {0xFE, 0x80, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0x51, 0, 1};
const char* kOurText6 = "fe80::51:1";
const char* kPeerText6 = "fe80::51:2";
// Equal to the script's own sender address, so the kernel's frames and the script's ordinary ones
// come from one MAC and only the forged ones carry another.
const char* kPeerMacText = "02:51:00:00:00:02";

// Needs root and scapy, and skips the test when either is absent. Both are checked before anything
// is created, so a skipped run leaves peer and bridge null and script empty, which TearDown must
// cope with because it runs after a skip too.
class HostilePeerFixture : public NetFixture {
 protected:
  void SetUp() override {
    NetFixture::SetUp();
    if (geteuid() != 0) GTEST_SKIP() << "network namespaces need root";
    if (system((std::string(kPython) + " -c 'import scapy.all' 2>/dev/null").c_str()) != 0) {
      GTEST_SKIP() << "scapy is not installed (scripts/bootstrap installs it)";
    }
    // The /16 is the same subnet as the mask given to the stack in the test, so each side takes
    // the other for a direct neighbour and asks for its MAC.
    peer = std::make_unique<net::PeerNamespace>(kNamespace, kHostEnd, kPeerEnd, std::string(kPeerText) + "/16");
    ASSERT_TRUE(peer->ready());
    const std::string dev = kPeerEnd;
    ASSERT_EQ(peer->run("ip link set dev " + dev + " address " + kPeerMacText), 0);
    // Must come before IPv6 is enabled on the device below: the kernel would otherwise make a
    // link-local address of its own, and pings could leave from that instead of kPeerText6.
    ASSERT_EQ(peer->run("ip link set dev " + dev + " addrgenmode none"), 0);
    ASSERT_EQ(peer->run("sysctl -qw net.ipv6.conf.all.disable_ipv6=0"), 0);
    ASSERT_EQ(peer->run("sysctl -qw net.ipv6.conf." + dev + ".router_solicitations=0"), 0);
    // With duplicate address detection off here and nodad on the address, fe80::51:2 is usable at
    // once; a tentative address could not be the source of the first ping.
    ASSERT_EQ(peer->run("sysctl -qw net.ipv6.conf." + dev + ".accept_dad=0"), 0);
    ASSERT_EQ(peer->run("sysctl -qw net.ipv6.conf." + dev + ".disable_ipv6=0"), 0);
    ASSERT_EQ(peer->run("ip -6 addr add " + std::string(kPeerText6) + "/64 dev " + dev + " nodad"), 0);
    // The process id keeps two test processes from writing over each other's script.
    script = "/tmp/orvane_hostile_peer_" + std::to_string(getpid()) + ".py";
    // The temporary stream is closed at the end of this statement, so the file is complete before
    // Python opens it.
    std::ofstream(script) << kHostilePeerScript;
    // Opens the host end of the pair, so the namespace that comes with it has to be ready first.
    bridge = std::make_unique<net::LinuxBridge>(wire, kHostEnd);
    ASSERT_TRUE(bridge->isOpen());
  }
  // Goes backwards through SetUp: the bridge lets go of the host end before the namespace is taken
  // down.
  void TearDown() override {
    bridge.reset();
    if (!script.empty()) std::remove(script.c_str());
    peer.reset();
    NetFixture::TearDown();
  }

  // Runs command in the namespace while the stack keeps answering; its exit
  // status, and its output in out.
  int peerRuns(WireAdapter* adapter, const std::string& command, std::string* out = nullptr) {
    const std::string log = "/tmp/orvane_hostile_peer_" + std::to_string(getpid()) + ".log";
    // The lambda blocks in system() for as long as the command runs. It yields a wait status, so a
    // script that exits with 1 gives 256 there, and callers compare with 0 only.
    const int result = pumpWhile(adapter, [&] {
      return system((std::string("ip netns exec ") + kNamespace + " " + command + " >" + log + " 2>&1").c_str());
    }, 60000);
    // Read before the log is removed on the next line; both output streams of the command are in
    // it.
    if (out != nullptr) *out = runAndRead("cat " + log);
    std::remove(log.c_str());
    return result;
  }
  // Counts the packets linked through nextView, which is how many pool packets one unfinished
  // datagram keeps. A null chain counts as 0.
  int32_t held(IpPacket* chain) {
    int32_t n = 0;
    for (IpPacket* v = chain; v != nullptr; v = v->nextView) ++n;
    return n;
  }

  std::unique_ptr<net::PeerNamespace> peer;
  // Declared before the bridge that is built on it, so it is destroyed after it.
  net::Switch wire;
  std::unique_ptr<net::LinuxBridge> bridge;
  std::string script;
};

// Takes the peer's MACs once the stack is known to work, then runs the five groups in turn on the
// same layers, without a restart between them, so damage left by one group would also show in the
// rounds after it.
TEST_F(HostilePeerFixture, CraftedTrafficGroupByGroupLeavesPingUdpAndThePoolsWhole) {
  inTask([&] {
    auto* adapter = new WireAdapter(wire, 0x51);
    _Ptr<Device> holder(static_cast<Device*>(adapter));
    ASSERT_EQ(adapter->configure(plainConfig()), 0);
    _NetRef macRef(new MacConsumer());
    auto* mac = static_cast<MacConsumer*>(macRef.get());
    ASSERT_EQ(mac->attach(adapter), 0);
    _NetRef dispatcher, ip4Ref, ip6Ref, raw4, raw6;
    ASSERT_EQ(mac->getDispatcher(NetConsumer::kIpv4, &dispatcher), 0);
    auto* types = static_cast<EtherTypeDispatcher*>(dispatcher.get());
    Ipv4Config c4{};
    std::memcpy(c4.address, kOurIp, 4);
    const uint8_t mask[4] = {255, 255, 0, 0};
    std::memcpy(c4.subnetMask, mask, 4);
    ASSERT_EQ(types->createIpv4(&ip4Ref, c4, true), 0);
    Ipv6Config c6{};
    std::memcpy(c6.address, kOurIp6, 16);
    ASSERT_EQ(types->createIpv6(&ip6Ref, c6), 0);
    auto* ip4 = static_cast<Ipv4*>(ip4Ref.get());
    auto* ip6 = static_cast<Ipv6*>(ip6Ref.get());
    auto* ndp = static_cast<Ndp*>(ip6->ndp.get());
    const QXNetworkIcmpConfig echo{0, 1, 1};
    ASSERT_EQ(ip4->setIcmpConfig(echo), 0);
    ASSERT_EQ(ip6->setIcmpConfig(echo), 0);
    // A recording protocol on the raw side of each IP layer lets the test look at whole
    // reassembled datagrams without a UDP layer.
    auto recorder = NetShareMaster::Creator([](SharedNetConsumer** out) {
      *out = new RecordingProtocol();
      return 0;
    });
    ASSERT_EQ(ip4->rawShareMaster->getOrCreate(&raw4, recorder), 0);
    ASSERT_EQ(ip6->rawShareMaster->getOrCreate(&raw6, recorder), 0);
    auto* seen4 = static_cast<RecordingProtocol*>(raw4.get());
    // Taken before any traffic is pumped; every later round waits for the free count to come back
    // to this number.
    const int32_t rxPool = adapter->rxPool.freeCount();
    const std::string macText = [&] {
      // Six pairs of digits and five colons are 17 characters, plus the terminating null.
      char text[18];
      const uint8_t* m = mac->macAddress;
      std::snprintf(text, sizeof text, "%02x:%02x:%02x:%02x:%02x:%02x", m[0], m[1], m[2], m[3], m[4], m[5]);
      return std::string(text);
    }();

    // The stack answers and reaches the peer before anything hostile comes.
    auto stillWorks = [&](const char* after) {
      EXPECT_EQ(peerRuns(adapter, std::string("ping -c 2 -i 0.2 -W 2 ") + kOurText), 0) << after << ": IPv4 ping";
      // 3000 data bytes and the 8-byte ICMP header make 3008, which at MTU 1500 travel as 1480 +
      // 1480 + 48. One ping thus needs reassembly on the way in and fragmentation on the way out.
      EXPECT_EQ(peerRuns(adapter, std::string("ping -c 1 -W 2 -s 3000 ") + kOurText), 0)
          << after << ": IPv4 ping in fragments";
      // A link-local address says nothing about its interface, so ping needs the device after the
      // percent sign.
      EXPECT_EQ(peerRuns(adapter, std::string("ping -6 -c 2 -i 0.2 -W 2 ") + kOurText6 + "%" + kPeerEnd), 0)
          << after << ": IPv6 ping";
      // Without this a datagram recorded in an earlier round would satisfy the check below.
      seen4->datagrams.clear();
      std::string out;
      const std::string udp = std::string(kPython) + " " + script + " " + kPeerEnd + " udp " + macText + " " +
                              kOurText + " " + kPeerText + " " + kOurText6 + " " + kPeerText6;
      EXPECT_EQ(peerRuns(adapter, udp, &out), 0) << after << "\n" << out;
      // The script may end before its last fragment has reached the stack, so the wire is pumped
      // until the datagram shows up.
      EXPECT_TRUE(pumpWire(adapter, [&] {
        for (const auto& d : seen4->datagrams) {
          // The recorder sees the UDP header too: 8 bytes, then 16 * 200 = 3200 of payload.
          if (d.size() == 8 + 3200 && std::memcmp(&d[8], "orvane-udp-check", 16) == 0) return true;
        }
        return false;
      })) << after << ": a fragmented UDP datagram arrives";
      // Every fragment-pool packet is free or in a datagram still in reassembly.
      int32_t in4 = 0, in6 = 0;
      {
        const bool taken = ip4->reassemblyLock.request();
        for (auto it = ip4->reassembly.begin(); it != ip4->reassembly.end(); it.increment()) in4 += held(it->value);
        // Each datagram in the map has one entry in the age list. Both are read under the lock, so
        // the two sizes belong to the same moment.
        EXPECT_EQ(ip4->ageList.size(), ip4->reassembly.size()) << after;
        if (taken) ip4->reassemblyLock.release();
      }
      {
        const bool taken = ip6->reassemblyLock.request();
        for (auto it = ip6->reassembly.begin(); it != ip6->reassembly.end(); it.increment()) in6 += held(it->value);
        EXPECT_EQ(ip6->ageList.size(), ip6->reassembly.size()) << after;
        if (taken) ip6->reassemblyLock.release();
      }
      // Unfinished datagrams may stay after a fragment group, so the free count alone proves
      // nothing. The sum does: a leaked packet makes it too small, one returned twice too large.
      EXPECT_EQ(ip4->fragmentPool.freeCount() + in4, kFragmentPoolPackets) << after;
      EXPECT_EQ(ip6->fragmentPool.freeCount() + in6, kIpv6FragmentPoolPackets) << after;
      EXPECT_TRUE(pumpWire(adapter, [&] { return adapter->rxPool.freeCount() == rxPool; })) << after << ": receive pool";
      // The forged group solicits from 2000 source addresses, so a table that took in each sender
      // would outgrow this limit.
      EXPECT_LE(ndp->table.map.size(), kNeighbourCacheEntries) << after;
    };
    // This round also makes the stack learn the peer's MAC, which the lookups below depend on.
    stillWorks("at the start");
    uint8_t peerMac4[6] = {}, peerMac6[6] = {};
    auto arpEntry = static_cast<Arp*>(ip4->arp.get())->cache.find(_ipv4Key(frames::Bytes{169, 254, 51, 2}.data()));
    ASSERT_NE(arpEntry, static_cast<Arp*>(ip4->arp.get())->cache.end());
    std::memcpy(peerMac4, arpEntry->value.mac, 6);
    uint8_t peer6[16] = {0xFE, 0x80, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0x51, 0, 2};
    // Zero means the peer was found. The result is kept because the comparison at the end makes
    // sense only if there was an address to compare with.
    const int32_t known6 = ndp->table.lookup(peer6, peerMac6);

    for (const char* group : {"malformed4", "fragments4", "malformed6", "fragments6", "forged"}) {
      std::string out;
      // The arguments follow the order in which the script unpacks them: interface, group, our
      // MAC, then our and the peer's address for IPv4 and for IPv6.
      const std::string command = std::string(kPython) + " " + script + " " + kPeerEnd + " " + group + " " + macText +
                                  " " + kOurText + " " + kPeerText + " " + kOurText6 + " " + kPeerText6;
      EXPECT_EQ(peerRuns(adapter, command, &out), 0) << group << ": answers the stack must not give\n" << out;
      stillWorks(group);
    }
    // The forged ARP and NDP answers moved no neighbour.
    arpEntry = static_cast<Arp*>(ip4->arp.get())->cache.find(_ipv4Key(frames::Bytes{169, 254, 51, 2}.data()));
    // Looked up afresh, since the cache has been in use since the first lookup. The entry must
    // still exist: a forged answer may neither change it nor push it out.
    ASSERT_NE(arpEntry, static_cast<Arp*>(ip4->arp.get())->cache.end());
    EXPECT_EQ(std::memcmp(arpEntry->value.mac, peerMac4, 6), 0);
    uint8_t now6[6] = {};
    if (known6 == 0 && ndp->table.lookup(peer6, now6) == 0) EXPECT_EQ(std::memcmp(now6, peerMac6, 6), 0);
    // fe80::77:1 is the source of the second of the 2000 solicitations (i = 1), so finding it
    // would mean that a solicitation alone creates an entry.
    EXPECT_EQ(ndp->table.lookup(frames::Bytes{0xFE, 0x80, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0x77, 0, 1}.data(), now6),
              QXERROR_BAD_INDEX)
        << "no solicitation entered its sender";

    // Released from the top of the stack down, and still inside the task: the protocols, the IP
    // layers, the dispatcher, the MAC and last the adapter.
    raw4.reset();
    raw6.reset();
    ip6Ref.reset();
    ip4Ref.reset();
    dispatcher.reset();
    macRef.reset();
    holder.reset();
  });
}

}  // namespace
}  // namespace QXC
