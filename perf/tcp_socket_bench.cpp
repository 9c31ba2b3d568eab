// TCP throughput between a socket of the driver's stack on a dedicated CPU
// and Linux, over the platform's wire bridged to a veth pair into a network
// namespace, both ways; beside it Linux to Linux over a veth pair between two
// namespaces, the same kind of link. What bounds the driver's rows is
// printed below them: the dedicated CPU's busy share, its time per full
// frame beside the link's alone, and the frames and interrupts of each way.
// Needs root (namespaces); every name and address is the run's own and goes
// again at the end.
//
//   perf_tcp_socket [--megabytes N]
#include "../driver/src/krnl0lib/network/tests/wire_adapter.h"
#include "dedicated_cpu.h"
#include "kernel/task.h"
#include "krnl0lib/network/ethertypedispatcher.h"
#include "krnl0lib/network/ipv4.h"
#include "krnl0lib/network/macconsumer.h"
#include "krnl0lib/network/networkadapter.h"
#include "krnl0lib/sockets/tcprolesockets.h"
#include "latency_figures.h"
#include "machine/device_access.h"
#include "net/command_output.h"
#include "net/linux_bridge.h"
#include "net/switch.h"
#include "net/veth_offloads.h"
#include "summary_row.h"
#include "workload.h"

#include <arpa/inet.h>
#include <linux/if_packet.h>
#include <net/ethernet.h>
#include <net/if.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <fstream>
#include <future>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace {

using namespace QXC;

const uint8_t kOurIp[4] = {169, 254, 31, 1};
const uint8_t kPeerIp[4] = {169, 254, 31, 2};
constexpr int kLinuxPort = 7031;
constexpr int kOurPort = 7032;

// sink PORT READY: reads one connection to its end; prints bytes, seconds and
// the segments the namespace's stack retransmitted meanwhile.
// source HOST PORT BYTES: sends BYTES and closes; prints the same.
// DEV is the veth end to turn offloads off on, or '-' between two namespaces.
const std::string kScript = std::string(net::kVethOffloadsOff) + R"(import socket, sys, time
mode, dev = sys.argv[1], sys.argv[2]
def retransmitted():
    rows = [l.split() for l in open('/proc/net/snmp') if l.startswith('Tcp:')]
    return int(rows[1][rows[0].index('RetransSegs')])
before = retransmitted()
if dev != '-':
    offloads_off(dev)
if mode == 'sink':
    s = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
    s.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
    s.bind((sys.argv[3], int(sys.argv[4])))
    s.listen(1)
    open(sys.argv[5], 'w').close()
    c, _ = s.accept()
    n, start = 0, time.monotonic()
    while True:
        d = c.recv(1 << 20)
        if not d:
            break
        n += len(d)
    print(n, time.monotonic() - start, retransmitted() - before)
else:
    c = socket.create_connection((sys.argv[3], int(sys.argv[4])), timeout=60)
    data = bytes(1 << 20)
    start, left = time.monotonic(), int(sys.argv[5])
    while left > 0:
        c.sendall(data[:min(left, len(data))])
        left -= min(left, len(data))
    c.shutdown(socket.SHUT_WR)
    c.recv(1)
    print(int(sys.argv[5]), time.monotonic() - start, retransmitted() - before)
)";

// The link alone: 1514-byte frames (a full TCP segment's size) sent from a
// host thread through a packet socket on the bridge's veth end into the
// namespace, as the bridge sends the driver's frames, each one system call.
// They are UDP broadcasts to the discard port, which the namespace's stack
// takes in and drops. Bytes are counted as TCP payload (1460 per frame).
double linkAloneRate(const std::string& interface, int frames) {
  const int s = ::socket(AF_PACKET, SOCK_RAW | SOCK_CLOEXEC, htons(ETH_P_ALL));
  if (s < 0) return 0;
  sockaddr_ll address{};
  address.sll_family = AF_PACKET;
  address.sll_protocol = htons(ETH_P_ALL);
  address.sll_ifindex = int(if_nametoindex(interface.c_str()));
  if (address.sll_ifindex == 0 || ::bind(s, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) {
    ::close(s);
    return 0;
  }
  uint8_t frame[1514] = {};
  std::memset(frame, 0xFF, 6);  // broadcast
  const uint8_t source[6] = {0x02, 0, 0, 0, 0x31, 0x01};
  std::memcpy(frame + 6, source, 6);
  frame[12] = 0x08, frame[13] = 0x00;  // IPv4
  uint8_t* ip = frame + 14;
  ip[0] = 0x45;
  const uint16_t total = 1500;
  ip[2] = uint8_t(total >> 8), ip[3] = uint8_t(total);
  ip[6] = 0x40;  // don't fragment
  ip[8] = 64, ip[9] = 17;  // UDP
  std::memcpy(ip + 12, kOurIp, 4);
  const uint8_t broadcast[4] = {169, 254, 255, 255};
  std::memcpy(ip + 16, broadcast, 4);
  uint32_t sum = 0;
  for (int i = 0; i < 20; i += 2) sum += uint32_t(ip[i] << 8 | ip[i + 1]);
  while (sum >> 16) sum = (sum & 0xFFFF) + (sum >> 16);
  ip[10] = uint8_t(~sum >> 8), ip[11] = uint8_t(~sum);
  uint8_t* udp = ip + 20;
  udp[0] = 0x1B, udp[1] = 0x77;  // source port 7031
  udp[3] = 9;                    // discard
  udp[4] = uint8_t((total - 20) >> 8), udp[5] = uint8_t(total - 20);  // checksum 0: none
  const int64_t start = bench::monotonicNs();
  int sent = 0;
  for (int i = 0; i < frames; ++i) {
    if (::send(s, frame, sizeof frame, 0) == ssize_t(sizeof frame)) ++sent;
  }
  const double seconds = double(bench::monotonicNs() - start) / 1e9;
  ::close(s);
  return seconds > 0 ? double(sent) * 1460 / seconds / 1e6 : 0;
}

struct Figures {
  double bytes = 0;
  double seconds = 0;
  long retransmitted = -1;  // by the Linux end; -1: not known
  double busySeconds = -1;  // the dedicated CPU's host thread on a host core; -1: not known
  // The driver's adapter's frames each way and the dedicated CPU's interrupts.
  uint64_t framesOut = 0, framesIn = 0, interrupts = 0;
  double rate() const { return seconds > 0 ? bytes / seconds / 1e6 : 0; }
  double busyShare() const { return seconds > 0 && busySeconds >= 0 ? busySeconds / seconds : -1; }
  // Busy time per 1460 bytes of payload.
  double microsecondsPerFrame() const { return bytes > 0 && busySeconds >= 0 ? busySeconds / (bytes / 1460) * 1e6 : 0; }
};

// CPU time of the calling host thread: from a task, the dedicated CPU's
// thread, with the system calls of the bridge's sends that run on it (the
// namespace's stack takes a frame in on the sender's thread).
double threadCpuSeconds() {
  timespec t{};
  clock_gettime(CLOCK_THREAD_CPUTIME_ID, &t);
  return double(t.tv_sec) + double(t.tv_nsec) / 1e9;
}

// What the dedicated CPU spent and handled from start on (busy time, frames
// and interrupts), taken at the end of a transfer.
struct CpuMark {
  double busy;
  uint64_t out, in, interrupts;
  static CpuMark now(WireAdapter* nic, machine::Cpu& cpu) {
    return {threadCpuSeconds(), nic->txPackets, nic->rxPackets, cpu.stats().interruptsDelivered.load()};
  }
  void since(const CpuMark& start, Figures* f) const {
    f->busySeconds = busy - start.busy;
    f->framesOut = out - start.out;
    f->framesIn = in - start.in;
    f->interrupts = interrupts - start.interrupts;
  }
};

Figures parse(const std::string& line) {
  Figures f;
  if (sscanf(line.c_str(), "%lf %lf %ld", &f.bytes, &f.seconds, &f.retransmitted) < 2) return Figures{};
  return f;
}

int system(const std::string& command) { return std::system(command.c_str()); }

}  // namespace

int main(int argc, char** argv) {
  int megabytes = 64;
  for (int i = 1; i + 1 < argc; i += 2) {
    if (!strcmp(argv[i], "--megabytes")) megabytes = atoi(argv[i + 1]);
  }
  if (geteuid() != 0 || megabytes < 1) {
    fprintf(stderr, "needs root (network namespaces) and --megabytes >= 1\n");
    return 2;
  }
  const int64_t bytes = int64_t(megabytes) << 20;
  const std::string tag = std::to_string(getpid() % 100000);
  const std::string ns = "orvtb" + tag, hostEnd = "orvbh" + tag, peerEnd = "orvbp" + tag;
  const std::string nsA = "orvta" + tag, nsB = "orvtc" + tag, endA = "orvba" + tag, endB = "orvbc" + tag;
  const std::string script = "/tmp/orvane_tcp_bench_" + tag + ".py", ready = script + ".ready";
  std::ofstream(script) << kScript;
  auto py = [&](const std::string& in, const std::string& arguments) {
    return "ip netns exec " + in + " python3 " + script + " " + arguments;
  };

  Figures toLinux, fromLinux, linuxToLinux, linuxFrames;
  double linkRate = 0;
  int failed = 0;
  {
    net::PeerNamespace peer(ns, hostEnd, peerEnd, "169.254.31.2/16");
    net::Switch wire;
    net::LinuxBridge bridge(wire, hostEnd);
    if (!peer.ready() || !bridge.isOpen()) {
      fprintf(stderr, "namespace or bridge not set up\n");
      return 1;
    }
    linkRate = linkAloneRate(hostEnd, bench::workload(200000, 2000));
    bench::DedicatedCpu ground;
    RealTimeDispatcher* dispatcher = ground.start();
    if (dispatcher == nullptr) return 1;
    machine::Cpu& cpu = ground.machine().cpu(1);
    _setDefaultDispatcher(dispatcher);
    std::atomic<bool> done{false}, pumpStop{false}, pumpDone{false};
    WireAdapter* nic = nullptr;
    RealTimeTask pump(
        _Delegate<void()>([&] {
          while (!pumpStop) {
            nic->_receivePass();
            nic->_sendPass();
            Task::current()->waitForWakeup(1000);
          }
          pumpDone = true;
        }),
        190, 0x10000, nullptr, dispatcher);
    RealTimeTask runner(
        _Delegate<void()>([&] {
          nic = new WireAdapter(wire, 0x31, 1024);  // a ring of a 10 GbE NIC
          _Ptr<Device> holder(static_cast<Device*>(nic));
          NetAdapterConfig adapterConfig{};
          _NetRef mac, dispatcherRef, ip;
          int result = nic->configure(adapterConfig);
          if (result == 0) {
            mac = _NetRef(new MacConsumer());
            result = static_cast<MacConsumer*>(mac.get())->attach(nic);
          }
          if (result == 0) result = mac->getDispatcher(NetConsumer::kIpv4, &dispatcherRef);
          if (result == 0) {
            Ipv4Config c{};
            std::memcpy(c.address, kOurIp, 4);
            const uint8_t mask[4] = {255, 255, 0, 0};
            std::memcpy(c.subnetMask, mask, 4);
            result = static_cast<EtherTypeDispatcher*>(dispatcherRef.get())->createIpv4(&ip, c, true);
          }
          if (result == 0) {
            pump.trigger();
            SocketConfig s{};
            s.sendChecksum = 1;
            s.checkReceived = 1;
            s.recvPacketCount = 256;
            s.sendPacketCount = 256;
            s._setLocalAddress(IpAddress::fromV4(kOurIp));
            s.protocol = kProtocolTcp;
            std::vector<uint8_t> data(65536, 0x5A);
            // Ours to Linux: from connect until our FIN is answered.
            std::remove(ready.c_str());
            auto sink = std::async(std::launch::async, [&] {
              return net::runAndRead(py(ns, "sink " + peerEnd + " 169.254.31.2 " + std::to_string(kLinuxPort) + " " +
                                                ready));
            });
            for (int i = 0; i < 3000 && access(ready.c_str(), F_OK) != 0; ++i) Task::current()->waitForWakeup(10000);
            s.tcpRole = 1;
            _NetRef client(new TcpClientSocket(static_cast<Ip*>(ip.get()), s, true));
            auto* c = static_cast<TcpClientSocket*>(client.get());
            const int64_t start = bench::monotonicNs();
            const CpuMark startMark = CpuMark::now(nic, cpu);
            if (c->create() == 0 &&
                c->connect(SocketAddress{IpAddress::fromV4(kPeerIp), kProtocolTcp, kLinuxPort}, kTcpWaitLimited) == 0) {
              for (int64_t left = bytes; left > 0;) {
                int sent = 0;
                if (c->send(data.data(), int(std::min<int64_t>(left, int64_t(data.size()))), &sent, kTcpWait) != 0) break;
                left -= sent;
              }
              c->disconnect();
              toLinux.seconds = double(bench::monotonicNs() - start) / 1e9;
              CpuMark::now(nic, cpu).since(startMark, &toLinux);
            }
            const Figures atSink = parse(sink.get());
            toLinux.bytes = atSink.bytes;
            toLinux.retransmitted = atSink.retransmitted;
            client.reset();
            // Linux to ours: from the accepted connection to the last byte.
            s.tcpRole = 0;
            s.port = kOurPort;
            _NetRef listenRef(new TcpListenSocket(static_cast<Ip*>(ip.get()), s));
            auto* listen = static_cast<TcpListenSocket*>(listenRef.get());
            if (listen->create() == 0) {
              auto source = std::async(std::launch::async, [&] {
                return net::runAndRead(py(ns, "source " + peerEnd + " 169.254.31.1 " + std::to_string(kOurPort) + " " +
                                                  std::to_string(bytes)));
              });
              TcpSocket::ConnectionEntry entry{};
              s.tcpRole = 2;
              _NetRef serverRef(new TcpServerSocket(static_cast<Ip*>(ip.get()), s, true));
              auto* server = static_cast<TcpServerSocket*>(serverRef.get());
              if (listen->waitConnection(&entry, kTcpLongWait) == 0 && server->create() == 0 &&
                  server->acceptConnection(entry) == 0 && server->accept(nullptr, kTcpWaitLimited) == 0) {
                const int64_t begin = bench::monotonicNs();
                const CpuMark beginMark = CpuMark::now(nic, cpu);
                int64_t got = 0;
                while (got < bytes) {
                  int n = 0;
                  if (server->recv(data.data(), int(data.size()), &n, kTcpWait | kTcpWaitLimited | kTcpFirstPiece) != 0) {
                    break;
                  }
                  got += n;
                }
                fromLinux.bytes = double(got);
                fromLinux.seconds = double(bench::monotonicNs() - begin) / 1e9;
                CpuMark::now(nic, cpu).since(beginMark, &fromLinux);
                server->disconnect();
              }
              fromLinux.retransmitted = parse(source.get()).retransmitted;
              serverRef.reset();
            }
            listenRef.reset();
          }
          if (result != 0) fprintf(stderr, "stack setup failed: %08x\n", unsigned(result));
          ip.reset();
          dispatcherRef.reset();
          mac.reset();
          pumpStop = true;
          while (!pumpDone && pump.dormant == 0) Task::current()->waitForWakeup(10000);
          holder.reset();
          done = true;
        }),
        100, 0x10000, nullptr, dispatcher);
    runner.trigger();
    while (!done) std::this_thread::sleep_for(std::chrono::milliseconds(10));
    runner.kill(0);
    pump.kill(0);
    _setDefaultDispatcher(nullptr);
  }

  // Linux to Linux over a veth pair between two namespaces of the run's own.
  if (system("ip netns add " + nsA) == 0 && system("ip netns add " + nsB) == 0 &&
      system("ip link add " + endA + " netns " + nsA + " type veth peer name " + endB + " netns " + nsB) == 0 &&
      system("ip netns exec " + nsA + " ip addr add 169.254.32.1/16 dev " + endA) == 0 &&
      system("ip netns exec " + nsB + " ip addr add 169.254.32.2/16 dev " + endB) == 0 &&
      system("ip netns exec " + nsA + " ip link set " + endA + " up") == 0 &&
      system("ip netns exec " + nsB + " ip link set " + endB + " up") == 0) {
    // Once as Linux runs it (segments of up to 64 KB through the veth), once
    // with the offloads off that the bridge turns off on its veth: every
    // segment a frame of at most 1514 bytes, as on the driver's wire.
    auto linuxRun = [&](const std::string& devA, const std::string& devB, int port) {
      std::remove(ready.c_str());
      auto sink = std::async(std::launch::async, [&] {
        return net::runAndRead(py(nsB, "sink " + devB + " 169.254.32.2 " + std::to_string(port) + " " + ready));
      });
      for (int i = 0; i < 3000 && access(ready.c_str(), F_OK) != 0; ++i) usleep(1000);
      net::runAndRead(py(nsA, "source " + devA + " 169.254.32.2 " + std::to_string(port) + " " + std::to_string(bytes)));
      return parse(sink.get());
    };
    linuxToLinux = linuxRun("-", "-", 7033);
    linuxFrames = linuxRun(endA, endB, 7034);
  } else {
    ++failed;
  }
  system("ip netns del " + nsA + " 2>/dev/null");
  system("ip netns del " + nsB + " 2>/dev/null");
  std::remove(script.c_str());
  std::remove(ready.c_str());

  printf("TCP throughput, %d MB one way per connection\n\n", megabytes);
  printf("%-62s %10s %10s %8s %14s\n", "connection", "MB", "seconds", "MB/s", "Linux resent");
  auto row = [](const char* what, const Figures& f) {
    printf("%-62s %10.1f %10.3f %8.1f %14ld\n", what, f.bytes / 1e6, f.seconds, f.rate(), f.retransmitted);
  };
  row("driver socket (dedicated CPU) -> Linux, wire bridged to veth", toLinux);
  row("Linux -> driver socket (dedicated CPU), wire bridged to veth", fromLinux);
  row("Linux -> Linux, veth pair between two namespaces", linuxToLinux);
  row("Linux -> Linux, same veth pair, offloads off (1514-byte frames)", linuxFrames);
  printf("%-62s %32.1f\n", "link alone: packet socket into the namespace, 1514-byte frames", linkRate);
  // What bounds the driver's rows: its one CPU, and how much of that CPU the
  // link alone takes per frame.
  const double linkMicroseconds = linkRate > 0 ? 1460 / linkRate : 0;
  auto bound = [&](const char* what, const Figures& f) {
    printf("%-62s %9.0f%% busy, %6.2f us a full frame (link alone %.2f us); frames out %llu, in %llu, "
           "interrupts %llu\n",
           what, f.busyShare() * 100, f.microsecondsPerFrame(), linkMicroseconds, static_cast<unsigned long long>(f.framesOut),
           static_cast<unsigned long long>(f.framesIn), static_cast<unsigned long long>(f.interrupts));
  };
  bound("dedicated CPU, driver socket -> Linux", toLinux);
  bound("dedicated CPU, Linux -> driver socket", fromLinux);
  printf("(Linux resent: segments the namespace's end retransmitted; -1: not known)\n");
  printf("(link alone: one send per frame from a host thread, as the bridge sends each frame of the driver;\n"
         " MB/s counted as 1460 bytes of TCP payload a frame)\n");
  printf("(busy: CPU time of the dedicated CPU's host thread over the transfer, with the bridge's sends and the\n"
         " namespace's stack that takes each frame in on that thread; per full frame: that time over the bytes\n"
         " in 1460-byte frames; frames in to the driver's data are mostly the peer's acknowledgements, and the\n"
         " other way the driver's frames out are its acknowledgements, one a run of its segment task: a CPU\n"
         " well below fully busy leaves the acknowledgement clock, not the CPU, as the bound)\n\n");
  bench::printSummaryRow("TCP throughput, both ways",
                         bench::figure(toLinux.rate(), 1) + " MB/s to Linux, " + bench::figure(fromLinux.rate(), 1) +
                             " MB/s from Linux",
                         "at least Linux's", "Linux to Linux " + bench::figure(linuxToLinux.rate(), 1) + " MB/s",
                         toLinux.rate() >= linuxToLinux.rate() && fromLinux.rate() >= linuxToLinux.rate());
  // The yardstick moves segments of up to 64 KB; the driver's wire, like the
  // bridge's veth, carries frames of at most 1514 bytes, each crossing the
  // packet socket between the wire and the namespace once.
  bench::printSummaryRow("TCP throughput, bound: 1514-byte frames",
                         bench::figure(toLinux.rate(), 1) + " MB/s to Linux, " + bench::figure(fromLinux.rate(), 1) +
                             " MB/s from Linux",
                         "at least Linux's over frames of the wire's size",
                         "Linux to Linux, offloads off " + bench::figure(linuxFrames.rate(), 1) +
                             " MB/s; the link alone " + bench::figure(linkRate, 1) + " MB/s",
                         toLinux.rate() >= linuxFrames.rate() && fromLinux.rate() >= linuxFrames.rate());
  // The driver's one CPU carries its stack and the link's sends: busy near
  // all the time, the time per frame beyond the link's is the stack's own.
  bench::printSummaryRow("TCP throughput, bound: the dedicated CPU",
                         bench::figure(toLinux.microsecondsPerFrame(), 2) + " us a frame to Linux (" +
                             bench::figure(toLinux.busyShare() * 100, 0) + "% busy), " +
                             bench::figure(fromLinux.microsecondsPerFrame(), 2) + " us from Linux (" +
                             bench::figure(fromLinux.busyShare() * 100, 0) + "% busy)",
                         "the link's time a frame", "the link alone " + bench::figure(linkMicroseconds, 2) + " us a frame",
                         toLinux.microsecondsPerFrame() <= linkMicroseconds && fromLinux.microsecondsPerFrame() <= linkMicroseconds);
  const bool complete = toLinux.bytes == double(bytes) && fromLinux.bytes == double(bytes) &&
                        linuxToLinux.bytes == double(bytes) && linuxFrames.bytes == double(bytes);
  return complete && failed == 0 ? 0 : 1;
}
