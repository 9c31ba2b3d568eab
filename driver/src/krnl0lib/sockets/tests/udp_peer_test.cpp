// UDP sockets against the Linux stack in a namespace of the test's own: echoes
// of 1 to 65,507 bytes both ways, the limits refused, and the fragments of a
// 3000-byte datagram as tshark reads them.
#include "../../network/tests/command_output.h"
#include "../../network/tests/wire_pump.h"
#include "krnl0lib/network/ethertypedispatcher.h"
#include "krnl0lib/network/ipv4.h"
#include "krnl0lib/network/ipv6.h"
#include "krnl0lib/sockets/rawsocket.h"
#include "krnl0lib/sockets/udpsocket.h"
#include "net/linux_bridge.h"
#include "net/pcap_writer.h"

#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <fstream>
#include <future>
#include <string>

namespace QXC {
namespace {

using Bytes = std::vector<uint8_t>;

// Names of this run only: other trees run peer tests at the same time.
const std::string kRunTag = std::to_string(getpid() % 100000);
// The run tag joins every name, so two runs with different tags share no namespace and no
// interface.
const std::string kNamespace = "o28n" + kRunTag;
// Linux allows 15 characters in an interface name: four letters and at most five digits of the
// reduced process id make nine.
const std::string kHostEnd = "o28h" + kRunTag;
const std::string kPeerEnd = "o28p" + kRunTag;
const char* kPython = "/usr/bin/python3";
// Our address and the peer's lie in the same /16, so each side reaches the other on the link
// without a gateway.
const uint8_t kOurs[4] = {169, 254, 28, 1};
const uint8_t kMask[4] = {255, 255, 0, 0};
const char* kPeerText = "169.254.28.2";
const uint8_t kPeer[4] = {169, 254, 28, 2};
constexpr int kPeerPort = 7000;
constexpr int kOurPort = 5028;
// Sizes at the edges: 1472 + 8 + 20 = 1500 just fits one packet, 3000 takes three fragments, and
// 65507 + 8 + 20 = 65535 is the largest IPv4 total length.
const int kSizes[] = {1, 1472, 3000, 65507};

// echo[6] COUNT READY: answers COUNT datagrams to their sender.
// send[6] HOST PORT SIZES: sends each size and expects it back unchanged.
// cast HOST:PORT:TAG...: one byte TAG to each, broadcasts allowed.
// The veth end leaves UDP checksums to an offload that a packet socket never
// sees done: the script turns it off (ETHTOOL_STXCSUM) so the wire carries
// real checksums.
const char* kPeerScript = R"(import array, fcntl, os, socket, struct, sys
mode = sys.argv[1]
device = os.environ['PEER_DEVICE'].encode()
v6 = mode.endswith('6')
s = socket.socket(socket.AF_INET6 if v6 else socket.AF_INET, socket.SOCK_DGRAM)
off = array.array('I', [0x17, 0])
fcntl.ioctl(s, 0x8946, struct.pack('16sQ', device, off.buffer_info()[0]))
s.setsockopt(socket.SOL_SOCKET, socket.SO_RCVBUF, 4 << 20)
s.settimeout(10)
scope = socket.if_nametoindex(device.decode())
def at(host, port):
    return (host, port, 0, scope) if v6 else (host, port)
if mode == 'cast':
    s.setsockopt(socket.SOL_SOCKET, socket.SO_BROADCAST, 1)
    s.setsockopt(socket.SOL_SOCKET, socket.SO_BINDTODEVICE, device)
    for target in sys.argv[2:]:
        host, port, tag = target.split(':')
        s.sendto(bytes([int(tag)]), (host, int(port)))
elif mode.startswith('echo'):
    s.bind(at('fe80::28:2' if v6 else '169.254.28.2', 7000))
    open(sys.argv[3], 'w').close()
    for _ in range(int(sys.argv[2])):
        d, a = s.recvfrom(70000)
        s.sendto(d, a)
else:
    for n in map(int, sys.argv[4].split(',')):
        d = bytes((i * 7 + n) & 255 for i in range(n))
        s.sendto(d, at(sys.argv[2], int(sys.argv[3])))
        e, a = s.recvfrom(70000)
        if e != d:
            sys.exit('echo of %d bytes came back as %d bytes' % (n, len(e)))
)";

// The same formula as in the script's send mode, so each side can check the other's data without
// exchanging it. The length is mixed in, so different sizes start differently: pattern(3) is 3,
// 10, 17.
Bytes pattern(int n) {
  Bytes d(static_cast<size_t>(n));
  for (int i = 0; i < n; ++i) d[size_t(i)] = uint8_t((i * 7 + n) & 255);
  return d;
}

// Joins a Linux network namespace to the in-memory switch through a bridge, and puts the driver's
// own stack on the same switch. Python programs in the namespace play the peer while the test's
// task pumps frames; a capture of the switch can be read afterwards.
class UdpPeerFixture : public NetFixture {
 protected:
  void SetUp() override {
    // The base comes first even for a run that is skipped, because googletest calls TearDown after
    // a skipped SetUp as well.
    NetFixture::SetUp();
    if (geteuid() != 0) GTEST_SKIP() << "network namespaces need root";
    // The namespace brings the host end that the bridge opens further down, so it has to exist
    // first.
    peer = std::make_unique<net::PeerNamespace>(kNamespace, kHostEnd, kPeerEnd, "169.254.28.2/16");
    ASSERT_TRUE(peer->ready());
    const std::string base = "/tmp/orvane_udp_peer_" + std::to_string(getpid());
    capturePath = base + ".pcap";
    script = base + ".py";
    ready = base + ".ready";
    log = base + ".log";
    // The temporary stream closes at the end of this statement, so the script is complete on disk
    // before Python is started.
    std::ofstream(script) << kPeerScript;
    capture = std::make_unique<net::PcapWriter>(capturePath);
    ASSERT_TRUE(capture->isOpen());
    // The capture is attached before the bridge joins the switch, so the bridge's first frames are
    // recorded too.
    wire.setCapture(capture.get());
    bridge = std::make_unique<net::LinuxBridge>(wire, kHostEnd);
    ASSERT_TRUE(bridge->isOpen());
  }
  void TearDown() override {
    // The switch holds a plain pointer to the writer, so it is cleared before the writer is
    // destroyed.
    wire.setCapture(nullptr);
    bridge.reset();
    capture.reset();
    for (const std::string& f : {capturePath, script, ready, log}) {
      // The paths are still empty when SetUp stopped early, as it does without root.
      if (!f.empty()) std::remove(f.c_str());
    }
    // The namespace goes after the bridge that had its host end open.
    peer.reset();
    NetFixture::TearDown();
  }

  // Moves frames both ways until done holds; bounded.
  template <typename Done>
  bool pump(Done done, int limitMs = 10000) {
    // Works on the current adapter, so a test has to create one before its first pump.
    return pumpWire(adapter, done, limitMs);
  }
  // Runs the script inside the namespace through a shell. The device name travels in the
  // environment, and the output replaces the log of the previous command, which is printed when an
  // exit status is wrong.
  std::string peerCommand(const std::string& arguments) {
    return "ip netns exec " + kNamespace + " env PEER_DEVICE=" + kPeerEnd + " " + kPython + " " + script + " " +
           arguments + " >" + log + " 2>&1";
  }
  // The next datagram on the socket, once one is there.
  Bytes awaitDatagram(UdpSocket* s, SocketAddress* from) {
    // The probe with a null buffer leaves a datagram in the queue and reports its size, so the
    // buffer can be made to measure before the second call takes it. This holds for sizes above 0,
    // which the tests here keep to. A timeout gives an empty result, which then fails the caller's
    // comparison.
    int size = 0;
    if (!pump([&] { return s->recvFrom(nullptr, nullptr, 0, &size) == 0; })) return {};
    Bytes b(static_cast<size_t>(size));
    EXPECT_EQ(s->recvFrom(from, b.data(), size, &size), 0);
    return b;
  }

  std::unique_ptr<net::PeerNamespace> peer;
  net::Switch wire;
  std::unique_ptr<net::PcapWriter> capture;
  // The driver's side of the wire: adapter, MAC consumer and IPv4 layer.
  struct Ipv4Stack {
    // References to each layer from the device up to IPv4; they are what close() gives back in
    // reverse order.
    _Ptr<Device> holder;
    _NetRef macRef, dispatcher, ipRef;
    // Borrowed from ipRef, so it may be used only until close().
    Ipv4* ip = nullptr;
    // Gives the stack up from the top down.
    void close() {
      ipRef.reset();
      dispatcher.reset();
      macRef.reset();
      holder.reset();
    }
  };
  // Builds the stack from the device up. An ASSERT in here returns from this function alone, not
  // from the test, so callers check that ip is set before they go on.
  void openIpv4(uint8_t macByte, Ipv4Stack& s) {
    adapter = new WireAdapter(wire, macByte);
    // Handed to the holder before the first check that can return early.
    s.holder = _Ptr<Device>(static_cast<Device*>(adapter));
    ASSERT_EQ(adapter->configure(plainConfig()), 0);
    s.macRef = _NetRef(new MacConsumer());
    ASSERT_EQ(static_cast<MacConsumer*>(s.macRef.get())->attach(adapter), 0);
    ASSERT_EQ(s.macRef->getDispatcher(NetConsumer::kIpv4, &s.dispatcher), 0);
    Ipv4Config c{};
    std::memcpy(c.address, kOurs, 4);
    std::memcpy(c.subnetMask, kMask, 4);
    ASSERT_EQ(static_cast<EtherTypeDispatcher*>(s.dispatcher.get())->createIpv4(&s.ipRef, c, true), 0);
    s.ip = static_cast<Ipv4*>(s.ipRef.get());
  }

  std::unique_ptr<net::LinuxBridge> bridge;
  std::string capturePath, script, ready, log;
  // Not an owner: the test's holder keeps the device, and pump() reaches it through this pointer.
  WireAdapter* adapter = nullptr;
};

TEST_F(UdpPeerFixture, EchoesUpTo65507BytesBothWaysTheLimitsRefusedAnd3000BytesInThreeFragments) {
  inTask([&] {
    Ipv4Stack stack;
    openIpv4(0x28, stack);
    ASSERT_NE(stack.ip, nullptr);
    auto* ip = stack.ip;

    SocketConfig config{};
    // Checksums are on in both directions, so the data check also covers what Linux computed and
    // what it accepted from us.
    config.sendChecksum = 1;
    config.checkReceived = 1;
    config.recvPacketCount = 128;
    // The largest datagram is 65,515 bytes with its UDP header and leaves in 45 fragments of at
    // most 1480 bytes, which 64 send packets cover.
    config.sendPacketCount = 64;
    config._setLocalAddress(IpAddress::fromV4(kOurs));
    config.port = kOurPort;
    _NetRef socketRef(new UdpSocket(ip, config));
    auto* s = static_cast<UdpSocket*>(socketRef.get());
    ASSERT_EQ(s->create(), 0);

    // Ours to Linux's echo, each size waiting for its echo.
    std::remove(ready.c_str());
    // The shell command blocks until the peer exits, so it runs on a thread of its own while this
    // task keeps the frames moving.
    auto echo = std::async(std::launch::async, [&] {
      return system(peerCommand("echo " + std::to_string(std::size(kSizes)) + " " + ready).c_str());
    });
    // The script creates the ready file after its bind. Sending earlier could hit a port that
    // nobody has opened yet; the old file was removed so that it cannot answer for the new run.
    ASSERT_TRUE(pump([&] { return access(ready.c_str(), F_OK) == 0; }));
    const SocketAddress to{IpAddress::fromV4(kPeer), kProtocolUdp, kPeerPort};
    for (int n : kSizes) {
      const Bytes data = pattern(n);
      int sent = 0;
      ASSERT_EQ(s->sendTo(to, data.data(), n, &sent), 0) << n;
      EXPECT_EQ(sent, n);
      SocketAddress from{};
      // Each echo is awaited before the next size goes out, so one datagram is under way at a time
      // and a mismatch points at its size.
      EXPECT_EQ(awaitDatagram(s, &from), data) << n << " bytes echoed by Linux";
      EXPECT_EQ(from.port, kPeerPort);
      EXPECT_EQ(std::memcmp(from.address.ipv4(), kPeer, 4), 0);
    }
    // Waiting in get() straight away would stop the pump, and with it the frames the peer still
    // needs in order to finish.
    pump([&] { return isReady(echo); });
    EXPECT_EQ(echo.get(), 0) << runAndRead("cat " + log);

    // Linux's datagrams to ours, echoed by the socket.
    std::string sizes;
    // Gives "1,1472,3000,65507", which the script splits at the commas.
    for (int n : kSizes) sizes += (sizes.empty() ? "" : ",") + std::to_string(n);
    auto client = std::async(std::launch::async, [&] {
      return system(peerCommand(std::string("send 169.254.28.1 ") + std::to_string(kOurPort) + " " + sizes).c_str());
    });
    for (int n : kSizes) {
      SocketAddress from{};
      const Bytes got = awaitDatagram(s, &from);
      EXPECT_EQ(got, pattern(n)) << n << " bytes from Linux";
      // The answer goes to the sender address just received, because the client's port is picked
      // by Linux. The client compares the echo itself and exits with an error if it differs.
      ASSERT_EQ(s->sendTo(from, got.data(), int(got.size()), nullptr), 0);
    }
    pump([&] { return isReady(client); });
    EXPECT_EQ(client.get(), 0) << runAndRead("cat " + log);

    // One byte over the IPv4 limit, and a datagram with a packet too few.
    Bytes big(65508);
    // 65508 + 8 + 20 = 65536, which the 16-bit total length of IPv4 cannot hold.
    EXPECT_EQ(s->sendTo(to, big.data(), 65508, nullptr), kSocketBadLength);
    config.port = kOurPort + 1;
    // 3000 bytes need three fragments, so two packets are one short. The second socket takes the
    // next port because the first still holds its own.
    config.sendPacketCount = 2;
    _NetRef small(new UdpSocket(ip, config));
    ASSERT_EQ(static_cast<UdpSocket*>(small.get())->create(), 0);
    EXPECT_EQ(static_cast<UdpSocket*>(small.get())->sendTo(to, big.data(), 3000, nullptr), kSocketNoFragmentPacket);
    // Polled, because packets may still be on their way back after the last send; 64 is the count
    // the socket was created with.
    EXPECT_TRUE(pump([&] { return s->sendPool.freeCount() == 64; })) << "every send packet home";
    // Both sockets go before the stack, since they were built on its plain ip pointer.
    small.reset();
    socketRef.reset();
    stack.close();
  });
  // The writer is closed here so that tshark reads a complete file. TearDown repeats both steps,
  // which does nothing on an empty pointer.
  wire.setCapture(nullptr);
  capture.reset();

  // The 3000-byte datagrams (3008 with the UDP header) both ways: 1480 + 1480
  // + 48 payload bytes, offsets 0, 185 and 370 in 8-byte units.
  const std::string fragments = runAndRead("tshark -r " + capturePath +
                                           " -Y 'ip.flags.mf == 1 || ip.frag_offset > 0' -T fields -e ip.src"
                                           " -e ip.len -e ip.frag_offset -e ip.flags.mf 2>/dev/null");
  for (const char* from : {"169.254.28.1", kPeerText}) {
    // The lengths include the 20-byte IP header: 1480 + 20 = 1500 and 48 + 20 = 68. The offsets
    // are 1480 / 8 = 185 and 2960 / 8 = 370.
    for (const char* shape : {"\t1500\t0\t1", "\t1500\t185\t1", "\t68\t370\t0"}) {
      EXPECT_NE(fragments.find(std::string(from) + shape), std::string::npos) << from << shape << "\n" << fragments;
    }
  }
  const std::string reassembled = runAndRead("tshark -r " + capturePath +
                                             " -Y 'udp.length == 3008' -T fields -e ip.src 2>/dev/null");
  // An exact comparison: it fixes the order of the four datagrams and leaves no room for a fifth,
  // such as the one refused for lack of packets.
  EXPECT_EQ(reassembled, std::string("169.254.28.1\n") + kPeerText + "\n" + kPeerText + "\n169.254.28.1\n")
      << "ours to Linux, its echo, Linux to ours, our echo";
}

// Sends one tagged byte to each pair of destination and port, then compares what every socket
// collected with the table. Delivery to a wrong socket fails just as a lost datagram does.
TEST_F(UdpPeerFixture, LinuxUnicastAndBroadcastsReachTheSocketsTheTablesNameAndRawSocketsSeeTheirProtocol) {
  const uint8_t kAny[4] = {};
  struct Bound {
    const uint8_t* address;
    int32_t port;
    bool broadcast;
  };
  // A plain bound socket, a broadcast socket on any address, and a bound one with broadcasts on;
  // the index here is the receiver number in the cases.
  const Bound bound[] = {{kOurs, 5100, false}, {kAny, 5101, true}, {kOurs, 5102, true}};
  struct Case {
    const char* to;
    int32_t port;
    int receiver;  // index into bound, -1 none
  };
  const Case cases[] = {
      {"169.254.28.1", 5100, 0},     {"169.254.255.255", 5100, -1}, {"255.255.255.255", 5100, -1},
      {"169.254.28.1", 5101, -1},    {"169.254.255.255", 5101, 1},  {"255.255.255.255", 5101, 1},
      {"169.254.28.1", 5102, 2},     {"169.254.255.255", 5102, 2},  {"255.255.255.255", 5102, 2},
  };
  inTask([&] {
    Ipv4Stack stack;
    openIpv4(0x29, stack);
    ASSERT_NE(stack.ip, nullptr);
    auto* ip = stack.ip;
    // Kept in the order of bound, so that one index serves both.
    std::vector<_NetRef> sockets;
    for (const Bound& b : bound) {
      SocketConfig config{};
      config.broadcast = b.broadcast ? 1 : 0;
      config.checkReceived = 1;
      config.recvPacketCount = 16;
      config._setLocalAddress(IpAddress::fromV4(b.address));
      config.port = b.port;
      sockets.emplace_back(new UdpSocket(ip, config));
      ASSERT_EQ(static_cast<UdpSocket*>(sockets.back().get())->create(), 0);
    }
    SocketConfig rawConfig{};
    rawConfig.recvPacketCount = 16;
    rawConfig._setLocalAddress(IpAddress::fromV4(kOurs));
    // Protocol 1 is ICMP.
    rawConfig.protocol = 1;
    _NetRef raw(new RawSocket(ip, rawConfig));
    ASSERT_EQ(static_cast<RawSocket*>(raw.get())->create(), 0);

    std::string targets;
    for (size_t i = 0; i < std::size(cases); ++i) {
      targets += std::string(" ") + cases[i].to + ":" + std::to_string(cases[i].port) + ":" + std::to_string(i + 1);
    }
    auto cast = std::async(std::launch::async, [&] {
      const int sent = system(peerCommand("cast" + targets).c_str());
      // Our layer answers no echo: the ping only has to leave.
      peer->run("ping -c 1 -W 1 -s 32 169.254.28.1 >/dev/null");
      return sent;
    });
    pump([&] { return isReady(cast); });
    EXPECT_EQ(cast.get(), 0) << runAndRead("cat " + log);
    pump([] { return false; }, 100);  // what is still on its way
    // All tags a socket received, in order of arrival; they are drained only after the senders
    // have finished.
    std::vector<std::vector<int>> got(std::size(bound));
    for (size_t i = 0; i < std::size(bound); ++i) {
      auto* s = static_cast<UdpSocket*>(sockets[i].get());
      uint8_t tag = 0;
      int n = 0;
      while (s->recvFrom(nullptr, &tag, 1, &n) == 0) got[i].push_back(tag);
    }
    for (size_t k = 0; k < std::size(cases); ++k) {
      for (size_t i = 0; i < std::size(bound); ++i) {
        // Checked for every case at every socket, so the -1 rows demand that the tag turns up
        // nowhere.
        const bool there = std::find(got[i].begin(), got[i].end(), int(k + 1)) != got[i].end();
        EXPECT_EQ(there, cases[k].receiver == int(i)) << cases[k].to << ":" << cases[k].port << " at socket " << i;
      }
    }
    auto* r = static_cast<RawSocket*>(raw.get());
    uint8_t icmp[64] = {};
    int n = 0;
    SocketAddress from{};
    ASSERT_EQ(r->recvFrom(&from, icmp, sizeof icmp, &n), 0) << "Linux's echo request";
    // The ping's 32 data bytes and the 8-byte ICMP header; the IP header is not handed over.
    EXPECT_EQ(n, 40);
    // Type 8 is an echo request.
    EXPECT_EQ(icmp[0], 8);
    EXPECT_EQ(from.protocol, 1);
    EXPECT_EQ(r->recvFrom(nullptr, nullptr, 0, &n), QXERROR_NO_DATA) << "no UDP datagram reached the ICMP socket";
    raw.reset();
    sockets.clear();
    stack.close();
  });
}

// The IPv6 payload length leaves out the 40-byte IP header, so the limit is 65535 - 8 = 65527,
// which is 20 more than over IPv4.
TEST_F(UdpPeerFixture, EchoesUpTo65527BytesBothWaysOverIpv6AndOneMoreRefused) {
  const std::string dev = kPeerEnd;
  // Automatic addresses are turned off before IPv6 is enabled on the device, so that the kernel
  // does not add a link-local address beside the one given below.
  ASSERT_EQ(peer->run("ip link set dev " + dev + " addrgenmode none"), 0);
  ASSERT_EQ(peer->run("sysctl -qw net.ipv6.conf.all.disable_ipv6=0"), 0);
  ASSERT_EQ(peer->run("sysctl -qw net.ipv6.conf." + dev + ".router_solicitations=0"), 0);
  // Without duplicate address detection the address is usable at once; a tentative one would make
  // the script's bind fail.
  ASSERT_EQ(peer->run("sysctl -qw net.ipv6.conf." + dev + ".accept_dad=0"), 0);
  ASSERT_EQ(peer->run("sysctl -qw net.ipv6.conf." + dev + ".disable_ipv6=0"), 0);
  ASSERT_EQ(peer->run("ip -6 addr add fe80::28:2/64 dev " + dev + " nodad"), 0);
  const uint8_t ours[16] = {0xFE, 0x80, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0x28, 0, 1};
  const uint8_t theirs[16] = {0xFE, 0x80, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0x28, 0, 2};
  // The bytes are copied as they lie, so each word keeps network order whatever the host's own
  // order is.
  auto v6 = [](const uint8_t* bytes) {
    uint16_t words[8];
    std::memcpy(words, bytes, sizeof words);
    return IpAddress::fromV6(words);
  };
  // 1452 + 8 + 40 = 1500 just fits one packet; 65527 is the largest.
  const int sizes[] = {1, 1452, 3000, 65527};
  // Set as the last step of the task. A failed ASSERT inside returns before it, so the check at
  // the end fails as well.
  std::atomic<bool> done{false};
  // The virtual clock keeps the wall clock's pace, so that a resolved
  // neighbour does not age while a peer program starts.
  RealTimeTask* t = task(100, [&] {
    adapter = new WireAdapter(wire, 0x2A);
    _Ptr<Device> holder(static_cast<Device*>(adapter));
    ASSERT_EQ(adapter->configure(plainConfig()), 0);
    _NetRef macRef(new MacConsumer());
    ASSERT_EQ(static_cast<MacConsumer*>(macRef.get())->attach(adapter), 0);
    _NetRef dispatcher, ipRef;
    ASSERT_EQ(macRef->getDispatcher(NetConsumer::kIpv6, &dispatcher), 0);
    Ipv6Config c{};
    std::memcpy(c.address, ours, 16);
    ASSERT_EQ(static_cast<EtherTypeDispatcher*>(dispatcher.get())->createIpv6(&ipRef, c), 0);
    SocketConfig config{};
    // UDP over IPv6 requires a checksum, and Linux by default drops a datagram whose field is
    // zero.
    config.sendChecksum = 1;
    config.checkReceived = 1;
    config.recvPacketCount = 128;
    config.sendPacketCount = 64;
    config._setLocalAddress(v6(ours));
    config.port = kOurPort;
    _NetRef socketRef(new UdpSocket(static_cast<Ip*>(ipRef.get()), config));
    auto* s = static_cast<UdpSocket*>(socketRef.get());
    ASSERT_EQ(s->create(), 0);

    std::remove(ready.c_str());
    auto echo = std::async(std::launch::async, [&] {
      return system(peerCommand("echo6 " + std::to_string(std::size(sizes)) + " " + ready).c_str());
    });
    ASSERT_TRUE(pump([&] { return access(ready.c_str(), F_OK) == 0; }));
    // No interface is named on our side; the script has to add a scope id, because Linux needs one
    // for link-local addresses.
    const SocketAddress to{v6(theirs), kProtocolUdp, kPeerPort};
    for (int n : sizes) {
      const Bytes data = pattern(n);
      ASSERT_EQ(s->sendTo(to, data.data(), n, nullptr), 0) << n;
      SocketAddress from{};
      EXPECT_EQ(awaitDatagram(s, &from), data) << n << " bytes echoed by Linux over IPv6";
      EXPECT_EQ(from.port, kPeerPort);
      EXPECT_EQ(from.address.kind, IpAddress::V6);
    }
    pump([&] { return isReady(echo); });
    EXPECT_EQ(echo.get(), 0) << runAndRead("cat " + log);

    std::string list;
    for (int n : sizes) list += (list.empty() ? "" : ",") + std::to_string(n);
    auto client = std::async(std::launch::async, [&] {
      return system(peerCommand("send6 fe80::28:1 " + std::to_string(kOurPort) + " " + list).c_str());
    });
    for (int n : sizes) {
      SocketAddress from{};
      const Bytes got = awaitDatagram(s, &from);
      EXPECT_EQ(got, pattern(n)) << n << " bytes from Linux over IPv6";
      ASSERT_EQ(s->sendTo(from, got.data(), int(got.size()), nullptr), 0);
    }
    pump([&] { return isReady(client); });
    EXPECT_EQ(client.get(), 0) << runAndRead("cat " + log);

    // 65528 + 8 = 65536, one more than the 16-bit payload length can hold.
    Bytes big(65528);
    EXPECT_EQ(s->sendTo(to, big.data(), 65528, nullptr), kSocketBadLength);
    // Released from the top down and inside the task, before done tells the outer loop to stop
    // driving the clock.
    socketRef.reset();
    ipRef.reset();
    dispatcher.reset();
    macRef.reset();
    holder.reset();
    done = true;
  });
  t->trigger();
  // Each round moves the virtual clock a step and sleeps 1 ms, so 120,000 rounds give the task at
  // least two minutes before the test gives up.
  for (int i = 0; i < 120000 && !done; ++i) {
    advance(10000);
    usleep(1000);
  }
  EXPECT_TRUE(done);
}

}  // namespace
}  // namespace QXC
