// The layers against the Linux stack in a namespace of the test's own: ARP
// and ping both ways with 4008-byte echoes in fragments, VLAN and QinQ
// devices, forged ARP replies from scapy; the capture checked with tshark.
#include "krnl0lib/network/vlan.h"
#include "layer_frames.h"
#include "command_output.h"
#include "net/linux_bridge.h"
#include "net/pcap_writer.h"
#include "vlan_peer_script.h"
#include "wire_pump.h"

#include <unistd.h>

#include <array>
#include <cstdio>
#include <fstream>
#include <future>
#include <string>

namespace QXC {
namespace {

using frames::Bytes;

// Names of this process's own: a second run beside it (another checkout's
// suite) would otherwise delete the pair from under it as left-overs.
const std::string kRun = std::to_string(getpid() % 100000);
const std::string kNamespace = "orvane26-" + kRun;
// An interface name in Linux holds at most 15 characters. The prefix of 7 and the up to 5 digits
// that the modulo leaves of the process id make 12, so a longer prefix has little room.
const std::string kHostEnd = "orvh26-" + kRun;
const std::string kPeerEnd = "orvp26-" + kRun;
// Debian's interpreter, which has scapy, whatever python3 the PATH names.
const char* kPython = "/usr/bin/python3";

struct Interface {
  const char* what;
  uint8_t ours[4];
  uint8_t peer[4];
  uint8_t mask[4];
  std::vector<uint32_t> vlans;  // outermost first
};

// std::to_string promotes the bytes to int, so they print as decimal numbers. The result has to
// match the text of ping, ip and tshark exactly, since the tests search their output for it.
std::string dotted(const uint8_t* a) {
  return std::to_string(a[0]) + "." + std::to_string(a[1]) + "." + std::to_string(a[2]) + "." + std::to_string(a[3]);
}
std::string colons(const uint8_t* m) {
  // Six pairs of digits and five colons are 17 characters, plus the terminating zero. Lower-case
  // hex with leading zeros is how ip neigh prints an address, and the tests look for this text
  // there.
  char text[18];
  std::snprintf(text, sizeof text, "%02x:%02x:%02x:%02x:%02x:%02x", m[0], m[1], m[2], m[3], m[4], m[5]);
  return text;
}
class LayerPeerFixture : public NetFixture {
 protected:
  void SetUp() override {
    NetFixture::SetUp();
    // A skip or a failed ASSERT here keeps the test body from running, but TearDown still runs, so
    // it has to cope with members that were never set.
    if (geteuid() != 0) GTEST_SKIP() << "network namespaces need root";
    peer = std::make_unique<net::PeerNamespace>(kNamespace, kHostEnd, kPeerEnd, "169.254.26.2/16");
    ASSERT_TRUE(peer->ready());
    capturePath = "/tmp/orvane_layer_peer_" + std::to_string(getpid()) + ".pcap";
    capture = std::make_unique<net::PcapWriter>(capturePath);
    ASSERT_TRUE(capture->isOpen());
    // The capture is set before the bridge opens, so that the file holds the traffic from its
    // first frame on.
    wire.setCapture(capture.get());
    bridge = std::make_unique<net::LinuxBridge>(wire, kHostEnd);
    ASSERT_TRUE(bridge->isOpen());
  }
  void TearDown() override {
    // The wire has only a plain pointer to the writer and must let go of it before the writer is
    // destroyed. The bridge goes before the namespace because it works on the host end of that
    // pair.
    wire.setCapture(nullptr);
    bridge.reset();
    capture.reset();
    if (!capturePath.empty()) std::remove(capturePath.c_str());
    peer.reset();
    NetFixture::TearDown();
  }

  // The stack for one interface: IPv4 with ICMP answering on the MAC
  // consumer or on the VLANs stacked on it, and a raw-IP recorder.
  struct Stack {
    // Members are destroyed last to first: the recorder, then IPv4, then the VLANs below them.
    std::vector<_NetRef> vlans;
    _NetRef ip, raw;
    Ipv4* ipv4() const { return static_cast<Ipv4*>(ip.get()); }
    Arp* arp() const { return static_cast<Arp*>(ipv4()->arp.get()); }
    RecordingProtocol* recorder() const { return static_cast<RecordingProtocol*>(raw.get()); }
  };
  // Works from the adapter upwards: each VLAN attaches to the one before it, and IPv4 goes on the
  // innermost. With vlans {10, 20}, VLAN 10 sits on the MAC consumer, VLAN 20 on VLAN 10, and IPv4
  // on VLAN 20; with an empty list IPv4 sits on the MAC consumer itself. The result comes back
  // through s because the ASSERT macros need a void function.
  void build(Stack& s, NetConsumer* mac, const Interface& i) {
    NetConsumer* parent = mac;
    for (uint32_t id : i.vlans) {
      auto* v = new VlanConsumer(id, 0, false);
      // The reference is stored before attachTo, so that v has an owner even when the ASSERT
      // returns. It also keeps v alive while parent points to it as a plain pointer.
      s.vlans.emplace_back(v);
      ASSERT_EQ(v->attachTo(parent), 0);
      parent = v;
    }
    _NetRef dispatcher;
    ASSERT_EQ(parent->getDispatcher(NetConsumer::kIpv4, &dispatcher), 0);
    // The gateway stays zero: each peer address lies in the same subnet as ours, so the tests need
    // no route.
    Ipv4Config c{};
    std::memcpy(c.address, i.ours, 4);
    std::memcpy(c.subnetMask, i.mask, 4);
    ASSERT_EQ(static_cast<EtherTypeDispatcher*>(dispatcher.get())->createIpv4(&s.ip, c, true), 0);
    QXNetworkIcmpConfig icmp{0, 1, 1};
    ASSERT_EQ(s.ipv4()->setIcmpConfig(icmp), 0);
    ASSERT_EQ(s.ipv4()->rawShareMaster->getOrCreate(&s.raw, NetShareMaster::Creator([](SharedNetConsumer** out) {
                *out = new RecordingProtocol();
                return 0;
              })),
              0);
  }
  // Runs command in the namespace while the stack keeps answering.
  int peerRuns(WireAdapter* adapter, const std::string& command) {
    // The command blocks until it ends, and a ping ends with 0 only if the stack answers
    // meanwhile. So it must not be called straight from the task that drives the stack.
    return pumpWhile(adapter, [&] { return peer->run(command); }, 20000);
  }
  // An echo request from the stack to the peer of i.
  void ping(Stack& s, PacketPool& pool, const Interface& i, uint16_t sequence, size_t dataBytes) {
    // Builds the whole ICMP message, checksum included, which is why sendTo gets
    // kNoChecksumPosition. With dataBytes 4000 the message has 8 + 4000 = 4008 bytes.
    Bytes echo = frames::icmpEcho(8, 0x2626, sequence, dataBytes);
    Packet* p = pool.request();
    ASSERT_NE(p, nullptr);
    IpPacket* view = s.ipv4()->allocView(p);
    // One packet does not hold a large echo; fillChain draws the further ones from the same pool
    // through the delegate.
    ASSERT_TRUE(IpPacket::fillChain(view, nullptr, 0, echo.data(), uint32_t(echo.size()),
                                    _Delegate<Packet*()>([&pool] { return pool.request(); }), kDefaultMtu));
    ASSERT_EQ(s.ipv4()->sendTo(view, IpAddress::fromV4(i.ours), IpAddress::fromV4(i.peer), kProtocolIcmp,
                               int(echo.size()), kNoChecksumPosition, kDefaultMtu),
              0);
  }
  static bool hasEchoReply(RecordingProtocol* r, uint16_t sequence, size_t dataBytes) {
    // The expected reply differs from the request in its type, 0 instead of 8, and so in its
    // checksum. Size and type are compared, then everything from byte 4 on: identifier, sequence
    // and data. Bytes 1 to 3, code and checksum, are left out. The recorder keeps old datagrams,
    // so each ping of a test needs a sequence number of its own.
    const Bytes expected = frames::icmpEcho(0, 0x2626, sequence, dataBytes);
    for (const auto& d : r->datagrams) {
      if (d.size() == expected.size() && d[0] == 0 && Bytes(d.begin() + 4, d.end()) == Bytes(expected.begin() + 4, expected.end())) {
        return true;
      }
    }
    return false;
  }

  // Destruction runs from the bottom up, so the bridge, which was built on the wire, goes before
  // it, and the namespace goes last.
  std::unique_ptr<net::PeerNamespace> peer;
  net::Switch wire;
  std::unique_ptr<net::PcapWriter> capture;
  std::unique_ptr<net::LinuxBridge> bridge;
  std::string capturePath;
};

TEST_F(LayerPeerFixture, PingAndArpBothWaysWithLinuxIncluding4008ByteEchoesInFragments) {
  const Interface interfaces[] = {
      {"plain", {169, 254, 26, 1}, {169, 254, 26, 2}, {255, 255, 0, 0}, {}},
  };
  uint8_t ourMac[6] = {};
  // An ASSERT inside the lambda leaves only the lambda; the checks on the capture below still run.
  inTaskAtWallClockPace([&] {
    auto* adapter = new WireAdapter(wire, 0x26);
    // The holder owns the adapter; the plain pointer is good until holder.reset() at the end of
    // the task.
    _Ptr<Device> holder(static_cast<Device*>(adapter));
    ASSERT_EQ(adapter->configure(plainConfig()), 0);
    _NetRef macRef(new MacConsumer());
    auto* mac = static_cast<MacConsumer*>(macRef.get());
    ASSERT_EQ(mac->attach(adapter), 0);
    std::memcpy(ourMac, mac->macAddress, 6);
    std::vector<Stack> stacks(std::size(interfaces));
    for (size_t i = 0; i < stacks.size(); ++i) build(stacks[i], mac, interfaces[i]);
    for (size_t i = 0; i < stacks.size(); ++i) {
      const Interface& in = interfaces[i];
      // Linux asks for us and pings, small and 4008 bytes of ICMP.
      EXPECT_EQ(peerRuns(adapter, "ping -c 2 -i 0.2 -W 2 " + dotted(in.ours) + " >/dev/null"), 0) << in.what;
      // The request itself arrives in fragments, so a reply shows that the stack reassembled it,
      // and the reply has to be fragmented in turn.
      EXPECT_EQ(peerRuns(adapter, "ping -c 1 -W 2 -s 4000 " + dotted(in.ours) + " >/dev/null"), 0) << in.what;
      // We ask for Linux (the first echo waits for ARP) and ping it.
      PacketPool pool;
      ASSERT_EQ(pool.allocateFor(stacks[i].ipv4(), 8), 0);
      ping(stacks[i], pool, in, 1, 56);
      ping(stacks[i], pool, in, 2, 4000);
      EXPECT_TRUE(pumpWire(adapter, [&] {
        return hasEchoReply(stacks[i].recorder(), 1, 56) && hasEchoReply(stacks[i].recorder(), 2, 4000);
      })) << in.what;
      // Both ends are checked: first our ARP cache for the peer, then the kernel's neighbour table
      // for our MAC address.
      auto entry = stacks[i].arp()->cache.find(_ipv4Key(in.peer));
      ASSERT_NE(entry, stacks[i].arp()->cache.end()) << in.what;
      EXPECT_EQ(entry->value.state, kArpResolved) << in.what;
      const std::string neighbour = runAndRead(std::string("ip netns exec ") + kNamespace + " ip neigh show " + dotted(in.ours));
      EXPECT_NE(neighbour.find(colons(ourMac)), std::string::npos) << in.what << ": " << neighbour;
      // The replies can be in before all sent packets are back in the pool. Only when all 8 are
      // free again may the pool be emptied.
      EXPECT_TRUE(pumpWire(adapter, [&] { return pool.freeCount() == 8; }));
      pool.freeAll();
    }
    // Released from the top down and still inside the task: the IP stacks, then the MAC consumer,
    // then the adapter under them.
    stacks.clear();
    macRef.reset();
    holder.reset();
  });
  // The writer is closed before tshark opens the file. TearDown repeats both calls, which does
  // nothing on an empty pointer.
  wire.setCapture(nullptr);
  capture.reset();

  // Fragments as tshark reads them: length, offset in 8-byte units, more-fragments,
  // both ways on each interface.
  const std::string fragments = runAndRead("tshark -r " + capturePath +
                                           " -Y 'ip.flags.mf == 1 || ip.frag_offset > 0' -T fields -e ip.src"
                                           " -e ip.len -e ip.frag_offset -e ip.flags.mf 2>/dev/null");
  for (const Interface& in : interfaces) {
    for (const uint8_t* from : {in.ours, in.peer}) {
      // The 4008 bytes split into 1480 + 1480 + 1048, each behind a 20-byte header: lengths 1500,
      // 1500 and 1068. The offsets are 0, 1480 / 8 = 185 and 2960 / 8 = 370, and only the last has
      // more-fragments clear. The leading tab ends the address, so that a longer one starting with
      // the same digits does not match.
      for (const char* shape : {"\t1500\t0\t1", "\t1500\t185\t1", "\t1068\t370\t0"}) {
        EXPECT_NE(fragments.find(dotted(from) + shape), std::string::npos)
            << in.what << " from " << dotted(from) << shape << "\n" << fragments;
      }
    }
  }
  const std::string errors = runAndRead("tshark -r " + capturePath +
                                        " -Y '_ws.expert.severity == error || _ws.malformed' 2>/dev/null; echo status=$?");
  // A matching frame would print a line ahead of the status, and a tshark that failed would give
  // another status, so one comparison covers both.
  EXPECT_EQ(errors, "status=0\n") << "frames tshark finds in error";
}

TEST_F(LayerPeerFixture, VlanAndQinQFramesInteroperateBothWaysWithATaggedPeer) {
  if (system((std::string(kPython) + " -c 'import scapy.all' 2>/dev/null").c_str()) != 0) {
    GTEST_SKIP() << "scapy is not installed (scripts/bootstrap installs it)";
  }
  const std::string script = "/tmp/orvane_vlan_peer_" + std::to_string(getpid()) + ".py";
  const std::string ready = "/tmp/orvane_vlan_peer_" + std::to_string(getpid()) + ".ready";
  const std::string log = "/tmp/orvane_vlan_peer_" + std::to_string(getpid()) + ".log";
  // The temporary stream closes at the end of the statement, so the script is complete on disk
  // before Python starts.
  std::ofstream(script) << kVlanPeerScript;
  // Room for a full-sized datagram behind two tags on both ends of the pair.
  ASSERT_EQ(system((std::string("ip link set ") + kHostEnd + " mtu 1508").c_str()), 0);
  // Each tag takes 4 bytes: 1500 + 2 * 4 = 1508. The peer's end has moved into the namespace and
  // has to be set from there.
  ASSERT_EQ(peer->run(std::string("ip link set ") + kPeerEnd + " mtu 1508"), 0);
  struct Tagged {
    Interface in;
    // The same tags as in.vlans, outermost first, as type:id pairs for the script.
    const char* tags;
  };
  const Tagged cases[] = {
      {{"802.1Q 100", {169, 254, 100, 1}, {169, 254, 100, 2}, {255, 255, 255, 0}, {100}}, "8100:100"},
      {{"802.1ad 10 + 802.1Q 20", {169, 254, 120, 1}, {169, 254, 120, 2}, {255, 255, 255, 0}, {10, 20}},
       "88a8:10,8100:20"},
  };
  inTaskAtWallClockPace([&] {
    auto* adapter = new WireAdapter(wire, 0x28);
    _Ptr<Device> holder(static_cast<Device*>(adapter));
    ASSERT_EQ(adapter->configure(plainConfig()), 0);
    _NetRef macRef(new MacConsumer());
    auto* mac = static_cast<MacConsumer*>(macRef.get());
    ASSERT_EQ(mac->attach(adapter), 0);
    for (const Tagged& c : cases) {
      Stack s;
      build(s, mac, c.in);
      // Each run truncates the log, so a failure message shows the output of the latest run only.
      auto command = [&](const char* mode) {
        return std::string("ip netns exec ") + kNamespace + " " + kPython + " " + script + " " + kPeerEnd + " " +
               mode + " " + dotted(c.in.ours) + " " + dotted(c.in.peer) + " " + c.tags + " " + ready + " >" + log +
               " 2>&1";
      };
      // The peer asks for us and pings us.
      std::remove(ready.c_str());
      EXPECT_EQ(pumpWhile(adapter, [&] { return system(command("ask").c_str()); }, 20000), 0)
          << c.in.what << ": the peer's ARP and echo got tagged answers\n"
                                  << runAndRead("cat " + log);
      // We ask for the peer and ping it once it listens.
      std::remove(ready.c_str());
      // The script runs on a thread of its own, so that this task can go on pumping. It creates
      // the ready file once it listens; the old file was removed above, as it would end the wait
      // at once.
      auto answering = std::async(std::launch::async, [&] { return system(command("answer").c_str()); });
      ASSERT_TRUE(pumpWire(adapter, [&] { return access(ready.c_str(), F_OK) == 0; }, 20000)) << c.in.what;
      PacketPool pool;
      ASSERT_EQ(pool.allocateFor(s.ipv4(), 8), 0);
      ping(s, pool, c.in, 1, 56);
      ping(s, pool, c.in, 2, 4000);
      EXPECT_TRUE(pumpWire(adapter, [&] {
        return hasEchoReply(s.recorder(), 1, 56) && hasEchoReply(s.recorder(), 2, 4000);
      })) << c.in.what;
      // Keeps the stack running until the script ends, since get() alone would block this task.
      // The result can be ignored: get() waits in any case and gives the exit status.
      pumpWire(adapter, [&] { return isReady(answering); }, 20000);
      EXPECT_EQ(answering.get(), 0) << c.in.what << ": our tagged echoes\n" << runAndRead("cat " + log);
      EXPECT_TRUE(pumpWire(adapter, [&] { return pool.freeCount() == 8; }));
      pool.freeAll();
    }
    macRef.reset();
    holder.reset();
  });
  std::remove(script.c_str());
  std::remove(ready.c_str());
  std::remove(log.c_str());
  wire.setCapture(nullptr);
  capture.reset();
  const std::string protocols = runAndRead("tshark -r " + capturePath + " -T fields -e frame.protocols 2>/dev/null");
  // The leading "eth:" matters: in a doubly tagged frame ieee8021ad follows it, so such a frame
  // cannot satisfy the two checks for a single tag.
  EXPECT_NE(protocols.find("eth:ethertype:vlan:ethertype:arp"), std::string::npos) << protocols;
  EXPECT_NE(protocols.find("eth:ethertype:vlan:ethertype:ip:icmp"), std::string::npos) << protocols;
  EXPECT_NE(protocols.find("eth:ethertype:ieee8021ad:ethertype:vlan:ethertype:arp"), std::string::npos) << protocols;
  EXPECT_NE(protocols.find("eth:ethertype:ieee8021ad:ethertype:vlan:ethertype:ip:icmp"), std::string::npos)
      << protocols;
  // The protocol names show how the tags nest but not their ids, which this filter checks.
  const std::string outer = runAndRead("tshark -r " + capturePath +
                                       " -Y 'ieee8021ad.id == 10 && vlan.id == 20' 2>/dev/null | wc -l");
  EXPECT_GT(std::stoi(outer), 0) << "service tag 10 around customer tag 20 on the wire";
  const std::string errors = runAndRead("tshark -r " + capturePath +
                                        " -Y '_ws.expert.severity == error || _ws.malformed' 2>/dev/null; echo status=$?");
  EXPECT_EQ(errors, "status=0\n") << "frames tshark finds in error";
}

TEST_F(LayerPeerFixture, ForgedArpRepliesFromScapyDoNotChangeTheCache) {
  if (system((std::string(kPython) + " -c 'import scapy.all' 2>/dev/null").c_str()) != 0) {
    GTEST_SKIP() << "scapy is not installed (scripts/bootstrap installs it)";
  }
  const Interface in = {"plain", {169, 254, 26, 1}, {169, 254, 26, 2}, {255, 255, 0, 0}, {}};
  const uint8_t stranger[4] = {169, 254, 26, 77};
  inTaskAtWallClockPace([&] {
    auto* adapter = new WireAdapter(wire, 0x27);
    _Ptr<Device> holder(static_cast<Device*>(adapter));
    ASSERT_EQ(adapter->configure(plainConfig()), 0);
    _NetRef macRef(new MacConsumer());
    auto* mac = static_cast<MacConsumer*>(macRef.get());
    ASSERT_EQ(mac->attach(adapter), 0);
    Stack s;
    build(s, mac, in);
    PacketPool pool;
    ASSERT_EQ(pool.allocateFor(s.ipv4(), 8), 0);
    ping(s, pool, in, 1, 56);
    ASSERT_TRUE(pumpWire(adapter, [&] { return hasEchoReply(s.recorder(), 1, 56); }));
    uint8_t realMac[6];
    // A copy of the address, so that the comparison after the forgeries would notice an
    // overwritten entry.
    std::memcpy(realMac, s.arp()->cache.find(_ipv4Key(in.peer))->value.mac, 6);
    // Forged replies, unicast to us: one for the resolved peer, one for an
    // address nobody asked for.
    const std::string forge = std::string("ip netns exec ") + kNamespace + " " + kPython +
                              " -c \"from scapy.all import Ether, ARP, sendp\n"
                              "for ip in ('" + dotted(in.peer) + "', '" + dotted(stranger) + "'):\n"
                              "  sendp(Ether(dst='" + colons(mac->macAddress) + "', src='02:66:66:66:66:66')/"
                              "ARP(op=2, hwsrc='02:66:66:66:66:66', psrc=ip, hwdst='" + colons(mac->macAddress) +
                              "', pdst='" + dotted(in.ours) + "'), iface='" + kPeerEnd + "', verbose=0)\"";
    const int before = adapter->delivered;
    ASSERT_EQ(pumpWhile(adapter, [&] { return system(forge.c_str()); }, 20000), 0);
    // Without this wait the cache checks could pass simply because the forgeries had not arrived
    // yet. Other frames may be counted too, hence at least two.
    EXPECT_TRUE(pumpWire(adapter, [&] { return adapter->delivered >= before + 2; }));
    auto entry = s.arp()->cache.find(_ipv4Key(in.peer));
    ASSERT_NE(entry, s.arp()->cache.end());
    EXPECT_EQ(Bytes(entry->value.mac, entry->value.mac + 6), Bytes(realMac, realMac + 6));
    EXPECT_EQ(s.arp()->cache.find(_ipv4Key(stranger)), s.arp()->cache.end());
    // Echoes still reach the real peer.
    ping(s, pool, in, 2, 56);
    // Had the cache taken the forged address, this echo would go to a MAC address that Linux does
    // not own, and no reply would come.
    EXPECT_TRUE(pumpWire(adapter, [&] { return hasEchoReply(s.recorder(), 2, 56); }));
    EXPECT_TRUE(pumpWire(adapter, [&] { return pool.freeCount() == 8; }));
    pool.freeAll();
    // s would otherwise live to the end of the lambda, past the MAC consumer and the adapter it
    // stands on.
    s = Stack();
    macRef.reset();
    holder.reset();
  });
  wire.setCapture(nullptr);
  capture.reset();
  const std::string forged = runAndRead("tshark -r " + capturePath +
                                        " -Y 'arp.opcode == 2 && arp.src.hw_mac == 02:66:66:66:66:66' 2>/dev/null | wc -l");
  // Shows that the cache withstood replies that were really sent. The filter on the forged address
  // leaves out the peer's genuine replies.
  EXPECT_EQ(forged, "2\n") << "both forged replies were on the wire";
}

}  // namespace
}  // namespace QXC
