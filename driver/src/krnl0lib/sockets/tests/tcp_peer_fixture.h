// TCP against the Linux stack in a namespace of the test's own, over the
// platform's wire bridged to a veth pair: the driver's IPv4 stack on a wire
// adapter served by a pump task, a Python peer, loss and reordering on the
// wire, and a capture for tshark. The virtual clock follows
// the wall clock here, so that our timers and Linux's run at one pace.
#pragma once

#include "../../network/tests/command_output.h"
#include "../../network/tests/test_adapter.h"
#include "../../network/tests/wire_adapter.h"
#include "krnl0lib/network/ethertypedispatcher.h"
#include "krnl0lib/network/ipv4.h"
#include "krnl0lib/sockets/tcprolesockets.h"
#include "net/linux_bridge.h"
#include "net/pcap_writer.h"
#include "net/veth_offloads.h"

#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <fstream>
#include <future>
#include <string>
#include <thread>

namespace QXC {

inline const uint8_t kTcpOurs[4] = {169, 254, 29, 1};
inline const uint8_t kTcpPeer[4] = {169, 254, 29, 2};
inline const uint8_t kTcpMask[4] = {255, 255, 0, 0};

// server PORT N READY OUT: accepts one connection, reads N bytes, sends N,
//   then waits for the other side's close.
// client HOST PORT N OUT: connects, sends N bytes, reads N, closes first.
// OUT receives "<sha256 received> <sha256 sent>".
inline const std::string kTcpPeerScript = std::string(net::kVethOffloadsOff) + R"(import hashlib, os, random, sys
mode, dev = sys.argv[1], sys.argv[2]
args = sys.argv[3:]
offloads_off(dev)
def receive(c, n):
    h, got = hashlib.sha256(), 0
    while got < n:
        d = c.recv(min(65536, n - got))
        if not d:
            sys.exit('closed after %d of %d bytes' % (got, n))
        h.update(d)
        got += len(d)
    return h.hexdigest()
def send(c, n, seed):
    data = random.Random(seed).randbytes(n)
    c.sendall(data)
    return hashlib.sha256(data).hexdigest()
if mode == 'server':
    port, n, ready, out = int(args[0]), int(args[1]), args[2], args[3]
    s = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
    s.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
    s.bind(('169.254.29.2', port))
    s.listen(1)
    s.settimeout(120)
    open(ready, 'w').close()
    c, _ = s.accept()
    c.settimeout(120)
    got = receive(c, n)
    sent = send(c, n, 2)
    if c.recv(1) != b'':
        sys.exit('data after the transfer')
    c.close()
else:
    host, port, n, out = args[0], int(args[1]), int(args[2]), args[3]
    c = socket.create_connection((host, port), timeout=120)
    sent = send(c, n, 3)
    got = receive(c, n)
    c.close()
open(out, 'w').write(got + ' ' + sent)
)";

class TcpPeerFixture : public NetFixture {
 protected:
  void SetUp() override {
    NetFixture::SetUp();
    if (geteuid() != 0) GTEST_SKIP() << "network namespaces need root";
    const std::string tag = std::to_string(getpid() % 100000);
    nsName = "orvtcp" + tag;
    hostEnd = "orvth" + tag;
    peerEnd = "orvtp" + tag;
    peer = std::make_unique<net::PeerNamespace>(nsName, hostEnd, peerEnd, "169.254.29.2/16");
    ASSERT_TRUE(peer->ready());
    // Our segments carry no time stamps, so once segments are resent Linux
    // gets no round-trip sample and keeps doubling its timer (from 3 s when
    // the handshake lost a frame): on a wire that loses one frame in ten, one
    // segment lost a few times in a row would hold a transfer for minutes.
    // Where the kernel lets a namespace cap the timer, it is capped at 3 s.
    std::system(("ip netns exec " + nsName + " sysctl -qw net.ipv4.tcp_rto_max_ms=3000 2>/dev/null").c_str());
    base = "/tmp/orvane_tcp_peer_" + tag;
    std::ofstream(base + ".py") << kTcpPeerScript;
    capture = std::make_unique<net::PcapWriter>(base + ".pcap");
    ASSERT_TRUE(capture->isOpen());
    wire.setCapture(capture.get());
    bridge = std::make_unique<net::LinuxBridge>(wire, hostEnd);
    ASSERT_TRUE(bridge->isOpen());
  }
  void TearDown() override {
    wire.setCapture(nullptr);
    bridge.reset();
    capture.reset();
    for (const char* suffix : {".py", ".pcap", ".ready", ".out", ".log", ".ours"}) {
      std::remove((base + suffix).c_str());
    }
    peer.reset();
    NetFixture::TearDown();
  }

  // Loss and reordering of that percentage on the wire, both ways.
  void impair(int percent) { wire.setImpairment(percent, percent, 0x29u + uint32_t(percent)); }

  // Runs body as a task while the virtual clock follows the wall clock.
  template <typename Body>
  void inPacedTask(Body body) {
    std::atomic<bool> done{false};
    RealTimeTask* t = task(100, [&] {
      body();
      done = true;
    });
    t->trigger();
    auto last = std::chrono::steady_clock::now();
    while (!done) {
      std::this_thread::sleep_for(std::chrono::microseconds(200));
      const auto now = std::chrono::steady_clock::now();
      const int64_t units = std::chrono::duration_cast<std::chrono::nanoseconds>(now - last).count() / 100;
      if (units > 0) {
        advance(units);
        last = now;
      }
    }
  }

  // The driver's side: wire adapter, MAC consumer, IPv4, and the task that
  // moves frames between the adapter and the stack.
  void openStack() {
    adapter = new WireAdapter(wire, 0x29);
    holder = _Ptr<Device>(static_cast<Device*>(adapter));
    ASSERT_EQ(adapter->configure(plainConfig()), 0);
    macRef = _NetRef(new MacConsumer());
    ASSERT_EQ(static_cast<MacConsumer*>(macRef.get())->attach(adapter), 0);
    ASSERT_EQ(macRef->getDispatcher(NetConsumer::kIpv4, &dispatcherRef), 0);
    Ipv4Config c{};
    std::memcpy(c.address, kTcpOurs, 4);
    std::memcpy(c.subnetMask, kTcpMask, 4);
    ASSERT_EQ(static_cast<EtherTypeDispatcher*>(dispatcherRef.get())->createIpv4(&ipRef, c, true), 0);
    ip = static_cast<Ipv4*>(ipRef.get());
    pumpStop = false;
    pumpDone = false;
    task(190, [this] {
      while (!pumpStop) {
        adapter->_receivePass();
        adapter->_sendPass();
        Task::current()->waitForWakeup(2000);
      }
      pumpDone = true;
    })->trigger();
  }
  void closeStack() {
    ipRef.reset();
    dispatcherRef.reset();
    macRef.reset();
    pumpStop = true;
    while (!pumpDone) Task::current()->waitForWakeup(10000);
    holder.reset();
  }

  SocketConfig tcpConfig(int32_t port, int32_t role, int32_t packets) const {
    SocketConfig c{};
    c.sendChecksum = 1;
    c.checkReceived = 1;
    c.recvPacketCount = packets;
    c.sendPacketCount = packets;
    c._setLocalAddress(IpAddress::fromV4(kTcpOurs));
    c.protocol = kProtocolTcp;
    c.tcpRole = role;
    c.port = port;
    return c;
  }

  std::string python(const std::string& mode, const std::string& rest) const {
    return "ip netns exec " + nsName + " python3 " + base + ".py " + mode + " " + peerEnd + " " + rest + " >" +
           base + ".log 2>&1";
  }

  // Sends n bytes of our pattern (kept for the hash) with the wait flag.
  bool sendAll(TcpSocket* s, size_t n, uint8_t seed) {
    std::vector<uint8_t> data(n);
    for (size_t i = 0; i < n; ++i) data[i] = uint8_t(i * 13 + seed + i / 509);
    std::ofstream(base + ".ours", std::ios::binary).write(reinterpret_cast<const char*>(data.data()), long(n));
    size_t done = 0;
    while (done < n) {
      const int piece = int(std::min<size_t>(n - done, 65536));
      int sent = 0;
      if (s->send(data.data() + done, piece, &sent, kTcpWait) != 0) return false;
      done += size_t(sent);
    }
    return true;
  }
  // Receives n bytes (each wait at most 10 s) into the file whose hash is taken.
  bool receiveAll(TcpSocket* s, size_t n) {
    std::vector<uint8_t> data;
    std::vector<uint8_t> buffer(65536);
    int quiet = 0;
    while (data.size() < n) {
      int got = 0;
      const int room = int(std::min<size_t>(buffer.size(), n - data.size()));
      const int r = s->recv(buffer.data(), room, &got, kTcpWait | kTcpWaitLimited | kTcpFirstPiece);
      // A lossy wire can back the peer's timer off for seconds: a few
      // quiet ten-second waits are allowed.
      if (r == QXERROR_NO_DATA && ++quiet < 6) continue;
      if (r != 0) return false;
      quiet = 0;
      data.insert(data.end(), buffer.begin(), buffer.begin() + got);
    }
    std::ofstream(base + ".ours", std::ios::binary).write(reinterpret_cast<const char*>(data.data()), long(n));
    return true;
  }
  std::string ourHash() const {
    std::string line = runAndRead("sha256sum " + base + ".ours");
    return line.substr(0, line.find(' '));
  }
  // Waits (in task time) for a future of the peer's command.
  bool awaitPeer(std::future<int>& f, int seconds = 120) {
    for (int i = 0; i < seconds * 100; ++i) {
      if (f.wait_for(std::chrono::seconds(0)) == std::future_status::ready) return true;
      Task::current()->waitForWakeup(100000);
    }
    return false;
  }
  bool awaitFile(const std::string& path, int seconds = 30) {
    for (int i = 0; i < seconds * 100; ++i) {
      if (access(path.c_str(), F_OK) == 0) return true;
      Task::current()->waitForWakeup(100000);
    }
    return false;
  }
  std::string peerHashes() const { return runAndRead("cat " + base + ".out"); }
  std::string peerLog() const { return runAndRead("cat " + base + ".log"); }
  std::string tshark(const std::string& filterAndFields) const {
    return runAndRead("tshark -r " + base + ".pcap " + filterAndFields + " 2>/dev/null");
  }

  std::string nsName, hostEnd, peerEnd, base;
  std::unique_ptr<net::PeerNamespace> peer;
  net::Switch wire;
  std::unique_ptr<net::PcapWriter> capture;
  std::unique_ptr<net::LinuxBridge> bridge;
  WireAdapter* adapter = nullptr;
  _Ptr<Device> holder;
  _NetRef macRef, dispatcherRef, ipRef;
  Ipv4* ip = nullptr;
  std::atomic<bool> pumpStop{false}, pumpDone{false};
};

}  // namespace QXC
