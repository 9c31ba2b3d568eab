// GVSP reception on one core: recorded stream datagrams (1 MiB Mono8 blocks
// in 1500-byte packets, as a camera sends them) fed straight to the stream
// receiver's datagram hook, with packets and bytes per second beside the
// 10 GbE line rate for 1500-byte packets.
#include "kernel/packet.h"
#include "krnl0lib/camera/gevbuffer.h"
#include "krnl0lib/camera/gevstream.h"
#include "krnl0lib/camera/gvspreceiver.h"
#include "krnl0lib/realtime/realtimer.h"
#include "summary_row.h"
#include "workload.h"

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <vector>

namespace {

using namespace QXC;

constexpr uint32_t kWidth = 1024, kHeight = 1024;
constexpr uint32_t kPacketSize = 1500;                 // SCPS: IP + UDP + GVSP + payload
// 20 bytes of IP, 8 of UDP and 8 of GVSP header come off, leaving 1464. A 1048576-byte block thus
// needs 717 payload packets, the last carrying 352 bytes.
constexpr uint32_t kPerPacket = kPacketSize - 36;       // payload of one packet
const uint32_t kBlocks = bench::workload(64u, 2u);  // recorded blocks, fed round and round
const uint32_t kRounds = bench::workload(30u, 1u);
// 10 GbE: 1500-byte IP packets take 1538 bytes of line time each.
constexpr double kLineRatePackets = 10e9 / 8 / 1538;

// A buffer on heap memory: the driver's mapped memory is not what is measured.
class BenchBuffer : public GevBuffer {
 public:
  // The id words are sized for packets of as little as 64 bytes, plus leader and trailer, rounded
  // up to whole 64-bit words: 1048576 bytes give 16384 + 2 ids, hence 257 words. They start
  // zeroed.
  explicit BenchBuffer(int32_t bytes) : memory_(size_t(bytes)) {
    driverAddress = applicationAddress = memory_.data();
    size = bytes;
    storedIdWords = uint32_t(bytes / 64 + 2 + 63) / 64;
    storedIds = new uint64_t[storedIdWords]();
  }
  // memory_ is destroyed before the base destructor runs, so the base must not find a pointer into
  // it.
  ~BenchBuffer() override { driverAddress = nullptr; }

 private:
  std::vector<uint8_t> memory_;
};

// Stands in for the network link: whatever the receiver sends is dropped and reported as 0, and
// datagrams come only from main's direct calls.
class BenchReceiver : public GvspReceiver {
 public:
  using GvspReceiver::GvspReceiver;
  uint32_t localIpv4() override { return 0; }
  uint16_t localPort() override { return 0; }
  int32_t sendDatagram(uint32_t, uint16_t, const void*, int32_t) override { return 0; }
  void releaseLink() override {}
};

// Network byte order: 0x1234 is stored as 12 34. Higher bits are cut off by the casts, which put32
// relies on when it passes v whole for the low half.
void put16(uint8_t* p, uint32_t v) { p[0] = uint8_t(v >> 8), p[1] = uint8_t(v); }
void put32(uint8_t* p, uint32_t v) { put16(p, v >> 16), put16(p + 2, v); }

// One datagram in a packet of its own, with its IPv4 view, as the IP layer
// hands it over: the header block and, behind it, the frame buffer.
IpPacket* datagram(uint64_t block, uint8_t format, uint32_t id, const uint8_t* data, uint32_t length) {
  // Header block and frame share one allocation with the Packet at its start, so freeing the
  // packet pointer releases both. The largest frame here, 14 + 36 + 1464 = 1514 bytes, fits the
  // 2048.
  void* m = std::aligned_alloc(64, kPacketHeaderBytes + 2048);
  auto* p = static_cast<Packet*>(m);
  p->init(m, static_cast<uint8_t*>(m) + kPacketHeaderBytes, nullptr, 0);
  uint8_t* ip = p->data + 14;
  // Addresses, ports, checksums and the GVSP status are left zero; only the fields set below carry
  // values.
  std::memset(ip, 0, 36);
  ip[0] = 0x45;
  put16(ip + 2, 36 + length);
  ip[9] = 17;
  uint8_t* udp = ip + 20;
  // The UDP length counts its own 8 bytes and the 8 of the GVSP header besides the data.
  put16(udp + 4, 16 + length);
  uint8_t* g = udp + 8;
  // The header has 16 bits for the block id, ample for the ids recorded here, 1 to 64.
  put16(g + 2, uint32_t(block));
  g[4] = format;
  g[5] = uint8_t(id >> 16), g[6] = uint8_t(id >> 8), g[7] = uint8_t(id);
  std::memcpy(g + 8, data, length);
  p->length = 14 + 36 + length;
  auto* view = new (p->allocView(sizeof(Ipv4Packet))) Ipv4Packet(p);
  view->totalLength = uint16_t(36 + length);
  view->protocol = 17;
  // 14 bytes of Ethernet plus 20 of IPv4 header: the offset points at the UDP header, not at the
  // GVSP data.
  view->payloadOffset = 34;
  return view;
}

double cpuSeconds() {
  timespec t;
  clock_gettime(CLOCK_THREAD_CPUTIME_ID, &t);
  return double(t.tv_sec) + double(t.tv_nsec) * 1e-9;
}

}  // namespace

int main() {
  // Nanoseconds divided by 100, so the driver's timer sees 100 ns units. It is installed before
  // the stream and receiver are created.
  LocalRealTimer::_clock = [] {
    return int64_t(std::chrono::steady_clock::now().time_since_epoch().count() / 100);
  };
  std::vector<IpPacket*> recorded;
  std::vector<uint8_t> image(kWidth * kHeight);
  for (size_t i = 0; i < image.size(); ++i) image[i] = uint8_t(i * 7);
  uint64_t payloadBytes = 0;
  for (uint64_t b = 1; b <= kBlocks; ++b) {
    uint8_t leader[36] = {};
    put16(leader + 2, 1);
    put32(leader + 12, 0x01080001);
    put32(leader + 16, kWidth);
    put32(leader + 20, kHeight);
    recorded.push_back(datagram(b, 1, 0, leader, sizeof leader));
    // Packet ids run on within a block: leader 0, payload 1 to 717, and the trailer takes the
    // value id has after the loop, 718.
    uint32_t id = 1;
    for (size_t at = 0; at < image.size(); at += kPerPacket, ++id) {
      const uint32_t n = uint32_t(std::min<size_t>(kPerPacket, image.size() - at));
      recorded.push_back(datagram(b, 3, id, image.data() + at, n));
      payloadBytes += n;
    }
    uint8_t trailer[8] = {};
    put16(trailer + 2, 1);
    put32(trailer + 4, kHeight);
    recorded.push_back(datagram(b, 2, id, trailer, sizeof trailer));
  }

  GevStream stream(nullptr, 0);
  auto* receiver = new BenchReceiver(&stream);
  uint8_t parcelId = 0;
  receiver->createPool(1, &parcelId);
  stream.link = receiver;
  // The stream's state is set by hand, without opening a device or calling start, because
  // datagrams are fed straight into the receiver.
  stream.started = 1;
  stream.packetSize = int32_t(kPacketSize);
  std::vector<BenchBuffer*> buffers;
  for (int i = 0; i < 4; ++i) {
    buffers.push_back(new BenchBuffer(int32_t(image.size())));
    buffers.back()->stream = &stream;
    stream.queueBuffer(buffers.back());
  }
  uint64_t delivered = 0;
  // Drains every finished buffer and queues it again at once, which lets four buffers serve any
  // number of blocks.
  stream.installBufferHandler(GenTlBufferHandler([&](GenTlStream* s) {
    GenTlBuffer* out;
    while (s->popOutputBuffer(&out) == 0) {
      ++delivered;
      s->queueBuffer(out);
    }
    return 0;
  }));

  // Touches the recorded packets and the buffers once before timing. The count is then reset so
  // that only the timed rounds enter the result.
  for (IpPacket* d : recorded) receiver->onDatagram(d);  // warm-up round
  delivered = 0;
  const auto start = std::chrono::steady_clock::now();
  const double cpuStart = cpuSeconds();
  for (uint32_t r = 0; r < kRounds; ++r)
    for (IpPacket* d : recorded) receiver->onDatagram(d);
  const double cpu = cpuSeconds() - cpuStart;
  const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  // A full round is 64 blocks of 719 packets, 46016 in all, leaders and trailers included; the
  // byte figure counts image data only.
  const double packets = double(recorded.size()) * kRounds;
  const double bytes = double(payloadBytes) * kRounds;

  std::printf("GVSP reception on one core: %u blocks of %ux%u Mono8 in %u-byte packets, %u rounds\n", kBlocks, kWidth,
              kHeight, kPacketSize, kRounds);
  std::printf("%-28s %16s %16s\n", "", "packets/s", "payload MB/s");
  std::printf("%-28s %16.0f %16.1f\n", "onDatagram", packets / seconds, bytes / seconds / 1e6);
  // About 812744 packets/s times 1464 payload bytes, some 1190 MB/s, so both rows compare payload
  // with payload.
  std::printf("%-28s %16.0f %16.1f\n", "10 GbE line rate", kLineRatePackets, kLineRatePackets * kPerPacket / 1e6);
  std::printf("%-28s %16.2f\n", "ratio to line rate", packets / seconds / kLineRatePackets);
  std::printf("blocks delivered %llu of %llu, CPU time per block %.1f us, per packet %.0f ns\n",
              (unsigned long long)delivered, (unsigned long long)(kBlocks * kRounds), cpu / double(delivered) * 1e6,
              cpu / packets * 1e9);
  std::printf("\n");
  bench::printSummaryRow("GVSP reassembly on one core", bench::figure(packets / seconds) + " packets/s",
                         "at least 10 GbE line rate", "line rate " + bench::figure(kLineRatePackets) + " packets/s",
                         packets / seconds >= kLineRatePackets);
  // The stream is a local destroyed on return, after the receiver and buffers are gone, so its
  // link and announced map are emptied beforehand.
  stream.link = nullptr;
  delete receiver;
  for (BenchBuffer* b : buffers) delete b;
  stream.announced.clear();
  for (IpPacket* d : recorded) std::free(d->packet);
  LocalRealTimer::_clock = nullptr;
  // The exit code reflects complete delivery, not speed: one block missing or extra in the timed
  // rounds makes it 1.
  return delivered == uint64_t(kBlocks) * kRounds ? 0 : 1;
}
