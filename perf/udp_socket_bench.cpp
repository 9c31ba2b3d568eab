// UDP datagrams per second received by a socket of the driver's stack on a
// dedicated CPU: a ring adapter in memory hands UDP frames to the receive
// pass, which takes them through the MAC consumer, the EtherType dispatcher,
// IPv4 and the UDP consumer into the socket's queue, from which the task
// takes each datagram with recvFrom. Beside it, Linux's own UDP receive of the
// same stream: the same datagrams sent over the loop-back interface and taken
// with recvfrom.
//
//   perf_udp_socket [--datagrams N] [--payload BYTES] [--batch N]
#include "dedicated_cpu.h"
#include "kernel/task.h"
#include "krnl0lib/network/ethertypedispatcher.h"
#include "krnl0lib/network/ipv4.h"
#include "krnl0lib/network/macconsumer.h"
#include "krnl0lib/network/networkadapter.h"
#include "krnl0lib/sockets/udpsocket.h"
#include "latency_figures.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <thread>
#include <vector>

namespace {

using namespace QXC;

const uint8_t kOurIp[4] = {169, 254, 40, 1};
const uint8_t kPeerIp[4] = {169, 254, 40, 2};
constexpr uint16_t kPort = 5040;

// Packets circulate through posted: postRxBuffer queues an empty buffer and takeRxPacket pops the
// oldest, fills it with the one prepared frame and hands it over. The caller sets pending before a
// receive pass to fix how many frames that pass can deliver.
class RingAdapter : public NetworkAdapter {
 public:
  RingAdapter() : NetworkAdapter(nullptr, 0) {}
  // Closing has to happen here, because virtual calls made from the base destructor would no
  // longer reach this class's overrides.
  ~RingAdapter() override {
    if (configured) close();
  }
  void setMulticastList(const uint8_t (*)[6], int) override {}
  int open() override {
    const uint8_t mac[6] = {0x02, 0, 0, 0, 0x40, 0};
    std::memcpy(macAddress, mac, 6);
    return 0;
  }
  // Drops one reference for each buffer still queued. Packets already handed out by takeRxPacket
  // have left the deque, so they are not released a second time.
  void stop() override {
    for (Packet* p : posted) p->dropRef();
    posted.clear();
  }
  bool postRxBuffer(Packet* p) override {
    posted.push_back(p);
    return true;
  }
  bool takeRxPacket(Packet** out) override {
    *out = nullptr;
    // With no buffer posted, pending stays as it is, and main overwrites it for the next batch.
    // Frames not delivered in their own pass are therefore lost and show up as a shortfall in
    // taken.
    if (pending == 0 || posted.empty()) return false;
    --pending;
    Packet* p = posted.front();
    posted.pop_front();
    // The posted buffer must have room for the whole frame, at most 14 + 20 + 8 + 1472 = 1514
    // bytes.
    std::memcpy(p->data, frame.data(), frame.size());
    p->length = uint32_t(frame.size());
    *out = p;
    return true;
  }
  // postRxBuffer accepts buffers without a limit, so this threshold is the only sign of a full
  // ring that a caller gets.
  bool isRxRingFull() override { return posted.size() >= 256; }
  bool sendPacket(Packet*) override { return false; }
  bool takeSentPacket(Packet** out) override {
    *out = nullptr;
    return false;
  }
  bool isTxRingFull() override { return true; }
  void setMacAddress(const uint8_t*) override {}
  bool isLinkUp() override { return true; }
  uint32_t getLinkState() override { return kLinkUp | kLink1G; }

  std::deque<Packet*> posted;
  std::vector<uint8_t> frame;
  int pending = 0;
};

// Internet checksum over big-endian 16-bit words, with an odd last byte taken as the high half of
// a word. Carries are folded back in before the complement: FF FF 00 02 sums to 0x10001, folds to
// 0x0002 and returns 0xFFFD.
uint16_t sum16(const uint8_t* p, size_t n) {
  uint32_t s = 0;
  for (size_t i = 0; i + 1 < n; i += 2) s += uint32_t(p[i] << 8 | p[i + 1]);
  if (n & 1) s += uint32_t(p[n - 1] << 8);
  while (s >> 16) s = (s & 0xFFFF) + (s >> 16);
  return uint16_t(~s);
}

// One UDP datagram of payload bytes from the peer to our port, checksums right.
std::vector<uint8_t> udpFrame(const uint8_t* mac, int payload) {
  // The zero fill matters: both checksum fields must be zero while their sums are taken, and bytes
  // not set below, such as the low byte of EtherType 0x0800, rely on it.
  std::vector<uint8_t> f(size_t(14 + 20 + 8 + payload), 0);
  std::memcpy(&f[0], mac, 6);
  f[6] = 0x02, f[11] = 0x02;
  f[12] = 0x08;
  uint8_t* ip = &f[14];
  ip[0] = 0x45;
  const uint16_t total = uint16_t(20 + 8 + payload);
  ip[2] = uint8_t(total >> 8), ip[3] = uint8_t(total);
  ip[8] = 64, ip[9] = 17;
  std::memcpy(ip + 12, kPeerIp, 4);
  std::memcpy(ip + 16, kOurIp, 4);
  // Must follow every other write to the IP header, since the sum covers all 20 bytes.
  const uint16_t h = sum16(ip, 20);
  ip[10] = uint8_t(h >> 8), ip[11] = uint8_t(h);
  uint8_t* u = ip + 20;
  u[0] = 0x13, u[1] = 0x88;
  u[2] = uint8_t(kPort >> 8), u[3] = uint8_t(kPort);
  // The UDP length includes its own 8-byte header: a payload of 1472 gives 1480, stored as 05 C8.
  u[4] = uint8_t((8 + payload) >> 8), u[5] = uint8_t(8 + payload);
  for (int i = 0; i < payload; ++i) u[8 + i] = uint8_t(i);
  // The UDP checksum also covers a pseudo header that is never sent: both addresses, a zero byte,
  // protocol 17 and the UDP length, 12 bytes in all, followed by the UDP header and payload.
  std::vector<uint8_t> pseudo(size_t(12 + 8 + payload), 0);
  std::memcpy(&pseudo[0], kPeerIp, 4);
  std::memcpy(&pseudo[4], kOurIp, 4);
  pseudo[9] = 17, pseudo[10] = u[4], pseudo[11] = u[5];
  std::memcpy(&pseudo[12], u, size_t(8 + payload));
  const uint16_t c = sum16(pseudo.data(), pseudo.size());
  u[6] = uint8_t(c >> 8), u[7] = uint8_t(c);
  return f;
}

// Linux: datagrams sent over the loop-back interface by one thread and taken
// by this one; the receive buffer is large so that few are dropped, and only
// those taken count.
struct LinuxResult {
  int64_t received = 0;
  int64_t ns = 0;
};
LinuxResult linuxReceive(int datagrams, int payload) {
  LinuxResult r;
  int in = socket(AF_INET, SOCK_DGRAM, 0), out = socket(AF_INET, SOCK_DGRAM, 0);
  // Asks for 16 MiB; the kernel may grant less, depending on its configured limit.
  int size = 16 << 20;
  setsockopt(in, SOL_SOCKET, SO_RCVBUF, &size, sizeof size);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  // Port 0 lets the kernel choose a free port. getsockname then writes the chosen one back into a,
  // which the sender uses as its destination.
  a.sin_port = 0;
  if (bind(in, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) return r;
  socklen_t length = sizeof a;
  getsockname(in, reinterpret_cast<sockaddr*>(&a), &length);
  // Without this 200 ms limit, a single dropped datagram would leave the loop below waiting
  // forever, as it would never reach its count.
  timeval limit{0, 200000};
  setsockopt(in, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
  std::vector<uint8_t> data(size_t(payload), 0x5A), buffer(65536);
  std::thread sender([&] {
    for (int i = 0; i < datagrams; ++i) sendto(out, data.data(), data.size(), 0, reinterpret_cast<sockaddr*>(&a), sizeof a);
  });
  const int64_t start = bench::monotonicNs();
  int64_t last = start;
  while (r.received < datagrams) {
    // Only a negative result ends the loop, because an empty datagram makes recv return 0 and
    // still counts.
    if (recv(in, buffer.data(), buffer.size(), 0) < 0) break;
    ++r.received;
    // Stamped after each datagram, so the final wait that ends in a timeout is not part of the
    // measured time.
    last = bench::monotonicNs();
  }
  r.ns = last - start;
  // The loop can end while the sender is still running. It uses out, a and data by reference, so
  // it must finish before the sockets are closed and the locals go away.
  sender.join();
  close(in);
  close(out);
  return r;
}

}  // namespace

int main(int argc, char** argv) {
  int datagrams = 500'000;
  int payload = 1472;
  int batch = 32;
  for (int i = 1; i + 1 < argc; i += 2) {
    if (!strcmp(argv[i], "--datagrams")) datagrams = atoi(argv[i + 1]);
    if (!strcmp(argv[i], "--payload")) payload = atoi(argv[i + 1]);
    if (!strcmp(argv[i], "--batch")) batch = atoi(argv[i + 1]);
  }
  // 1472 is the largest payload that fits a 1500-byte IP packet after 20 bytes of IP and 8 of UDP
  // header. The batch limit of 128 stays below the 256 packets configured for the socket, which is
  // drained only after a full pass.
  if (payload < 0 || payload > 1472 || batch < 1 || batch > 128 || datagrams < batch) {
    fprintf(stderr, "payload 0..1472, batch 1..128, datagrams >= batch\n");
    return 2;
  }

  bench::DedicatedCpu ground;
  RealTimeDispatcher* dispatcher = ground.start();
  if (dispatcher == nullptr) return 1;
  _setDefaultDispatcher(dispatcher);

  // The task writes these plain variables and main reads them only after seeing done, whose atomic
  // store makes the earlier writes visible.
  int64_t stackNs = 0, taken = 0, bytes = 0;
  int setupResult = -1;
  std::atomic<bool> done{false};
  RealTimeTask runner(
      _Delegate<void()>([&] {
        auto* adapter = new RingAdapter();
        _Ptr<Device> holder(static_cast<Device*>(adapter));
        NetAdapterConfig config{};
        // Each later step runs only while setupResult is 0, so the first failure skips the rest,
        // including the measurement, and its code is what main prints.
        setupResult = adapter->configure(config);
        _NetRef mac, dispatcherRef, ip, socket;
        if (setupResult == 0) {
          mac = _NetRef(new MacConsumer());
          setupResult = static_cast<MacConsumer*>(mac.get())->attach(adapter);
        }
        if (setupResult == 0) setupResult = mac->getDispatcher(NetConsumer::kIpv4, &dispatcherRef);
        if (setupResult == 0) {
          Ipv4Config c{};
          std::memcpy(c.address, kOurIp, 4);
          const uint8_t mask[4] = {255, 255, 0, 0};
          std::memcpy(c.subnetMask, mask, 4);
          setupResult = static_cast<EtherTypeDispatcher*>(dispatcherRef.get())->createIpv4(&ip, c, true);
        }
        if (setupResult == 0) {
          SocketConfig s{};
          s.checkReceived = 1;
          s.recvPacketCount = 256;
          s._setLocalAddress(IpAddress::fromV4(kOurIp));
          s.port = kPort;
          socket = _NetRef(new UdpSocket(static_cast<Ip*>(ip.get()), s));
          setupResult = static_cast<UdpSocket*>(socket.get())->create();
        }
        if (setupResult == 0) {
          auto* s = static_cast<UdpSocket*>(socket.get());
          // The frame is addressed to the consumer's own MAC address, so it can be built only once
          // the consumer is attached.
          adapter->frame = udpFrame(static_cast<MacConsumer*>(mac.get())->macAddress, payload);
          std::vector<uint8_t> buffer(2048);
          SocketAddress from{};
          const int64_t start = bench::monotonicNs();
          // The last pass takes the remainder: 100 datagrams in batches of 32 run as 32, 32, 32
          // and 4.
          for (int sent = 0; sent < datagrams; sent += batch) {
            adapter->pending = std::min(batch, datagrams - sent);
            adapter->_receivePass();
            int n = 0;
            // Empties the socket before the next pass; any nonzero result ends the draining. The
            // time taken covers the adapter's frame copy, the receive pass and these calls, but
            // not the setup.
            while (s->recvFrom(&from, buffer.data(), int(buffer.size()), &n) == 0) {
              ++taken;
              bytes += n;
            }
          }
          stackNs = bench::monotonicNs() - start;
        }
        // Released from the top of the stack down, each layer before the one it was built on, and
        // all inside the task before done lets main go on.
        socket.reset();
        ip.reset();
        dispatcherRef.reset();
        mac.reset();
        holder.reset();
        done = true;
      }),
      100, 0x10000, nullptr, dispatcher);
  runner.trigger();
  while (!done) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  runner.kill(0);
  _setDefaultDispatcher(nullptr);
  if (setupResult != 0) {
    fprintf(stderr, "stack setup failed: %08x\n", unsigned(setupResult));
    return 1;
  }
  const LinuxResult host = linuxReceive(datagrams, payload);

  printf("UDP datagrams received (%d datagrams of %d payload bytes; %d frames per receive pass)\n\n", datagrams,
         payload, batch);
  printf("%-46s %12s %14s %10s\n", "receiver", "received", "datagrams/s", "ns each");
  printf("%-46s %12lld %14.0f %10.1f\n", "driver socket on a dedicated CPU (recvFrom)", (long long)taken,
         double(taken) * 1e9 / double(stackNs), double(stackNs) / double(taken > 0 ? taken : 1));
  printf("%-46s %12lld %14.0f %10.1f\n", "Linux UDP socket over loop-back (recv)", (long long)host.received,
         host.ns > 0 ? double(host.received) * 1e9 / double(host.ns) : 0.0,
         double(host.ns) / double(host.received > 0 ? host.received : 1));
  // Succeeds only if the driver's socket delivered every datagram at full length, by default
  // 500,000 and 736,000,000 bytes. Losses in the Linux run do not affect the exit code.
  return taken == datagrams && bytes == int64_t(datagrams) * payload ? 0 : 1;
}
