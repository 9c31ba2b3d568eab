// End-to-end reception of one camera stream: the camera model on the virtual
// wire sends 640x480 Mono8 blocks at 200 per second, once to the driver (its
// adapter, IPv4, UDP and GVSP receiver on the simulated machine) and once to
// aravis's arv-camera-test-0.8 in a network namespace; frames, lost packets
// and CPU time per frame side by side; then the same at the highest rate the
// model's description allows, at which the model sends as fast as it can. The driver's CPU time is that of the
// receive passes on its dedicated CPU; aravis's is its process's user and
// system time. Runs as root (the namespace); without it, the driver only.
#include "../driver/src/krnl0lib/camera/tests/gev_camera_wire.h"
#include "net/command_output.h"
#include "net/linux_bridge.h"
#include "summary_row.h"
#include "workload.h"

#include <time.h>
#include <unistd.h>

#include <cstdio>
#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstring>
#include <thread>
#include <vector>

namespace QXC {
namespace {

namespace gev = cameras::gev;
constexpr uint32_t kWidth = 640, kHeight = 480;
const uint64_t kFrames = bench::workload<uint64_t>(1000, 20);
// The maximum of AcquisitionFrameRate in the model's description.
constexpr float kModelHighestRate = 100000.0f;

double threadCpu() {
  timespec t;
  clock_gettime(CLOCK_THREAD_CPUTIME_ID, &t);
  return double(t.tv_sec) + double(t.tv_nsec) * 1e-9;
}

long counter(const std::string& out, const std::string& name) {
  const auto at = out.find(name + " ");
  if (at == std::string::npos) return -1;
  const auto equals = out.find('=', at);
  return equals == std::string::npos ? -1 : std::strtol(out.c_str() + equals + 1, nullptr, 10);
}

// What copying one block's payload costs alone: a writer thread stands for the
// wire, filling frame buffers of a receive pool's size as DMA would, and this
// thread copies each packet's payload into the next of 16 block buffers, as
// the reassembly does. Its CPU time per block, in seconds.
double copyAlone(uint32_t blockBytes, uint32_t payloadPerPacket, uint32_t blocks) {
  constexpr uint32_t kPoolPackets = 1024, kFrameBuffer = 1536, kBuffers = 16;
  const uint32_t packets = (blockBytes + payloadPerPacket - 1) / payloadPerPacket;
  std::vector<uint8_t> pool(size_t(kPoolPackets) * kFrameBuffer);
  std::vector<std::vector<uint8_t>> buffers(kBuffers, std::vector<uint8_t>(blockBytes));
  std::atomic<uint32_t> written{0}, copied{0};
  std::thread wire([&] {
    for (uint32_t b = 0; b < blocks; ++b) {
      while (copied.load(std::memory_order_acquire) < b) std::this_thread::yield();
      for (uint32_t i = 0; i < packets; ++i) {
        uint8_t* frame = &pool[size_t((b * packets + i) % kPoolPackets) * kFrameBuffer];
        std::memset(frame, int(b + i), kFrameBuffer);
      }
      written.store(b + 1, std::memory_order_release);
    }
  });
  double cpu = 0;
  for (uint32_t b = 0; b < blocks; ++b) {
    while (written.load(std::memory_order_acquire) <= b) std::this_thread::yield();
    const double before = threadCpu();
    uint8_t* block = buffers[b % kBuffers].data();
    for (uint32_t i = 0; i < packets; ++i) {
      const uint8_t* frame = &pool[size_t((b * packets + i) % kPoolPackets) * kFrameBuffer];
      const uint32_t n = std::min(payloadPerPacket, blockBytes - i * payloadPerPacket);
      std::memcpy(block + size_t(i) * payloadPerPacket, frame + 50, n);
    }
    cpu += threadCpu() - before;
    copied.store(b + 1, std::memory_order_release);
  }
  wire.join();
  return cpu / blocks;
}

// The same copy with the wire's timing: each packet is copied as soon as the
// writer thread has written it (past its cache, as the test wire writes as
// DMA does), as the receive pass meets the frames that the camera model's
// thread has just put into the ring. Only the copies are timed (host clock, with
// the cost of an empty bracket taken off), not the wait for the next packet.
double copyBehindWriter(uint32_t blockBytes, uint32_t payloadPerPacket, uint32_t blocks) {
  constexpr uint32_t kRing = 256, kFrameBuffer = 1536, kBuffers = 16;
  const uint32_t packets = (blockBytes + payloadPerPacket - 1) / payloadPerPacket;
  std::vector<uint8_t> ring(size_t(kRing) * kFrameBuffer);
  std::vector<std::vector<uint8_t>> buffers(kBuffers, std::vector<uint8_t>(blockBytes));
  const uint64_t total = uint64_t(blocks) * packets;
  std::atomic<uint64_t> written{0}, copied{0};
  const std::vector<uint8_t> frames[2] = {std::vector<uint8_t>(kFrameBuffer, 0x5A),
                                          std::vector<uint8_t>(kFrameBuffer, 0xA5)};
  std::thread wire([&] {
    for (uint64_t i = 0; i < total; ++i) {
      while (i - copied.load(std::memory_order_acquire) >= kRing) std::this_thread::yield();
      WireAdapter::dmaWrite(&ring[size_t(i % kRing) * kFrameBuffer], frames[i % 2].data(), kFrameBuffer);
      written.store(i + 1, std::memory_order_release);
    }
  });
  auto now = [] { return std::chrono::steady_clock::now(); };
  std::chrono::nanoseconds spent{0}, empty{0};
  for (uint64_t i = 0; i < total; ++i) {
    while (written.load(std::memory_order_acquire) <= i) __builtin_ia32_pause();
    const uint32_t b = uint32_t(i / packets), k = uint32_t(i % packets);
    const uint32_t n = std::min(payloadPerPacket, blockBytes - k * payloadPerPacket);
    const auto e0 = now();
    const auto e1 = now();
    std::memcpy(buffers[b % kBuffers].data() + size_t(k) * payloadPerPacket, &ring[size_t(i % kRing) * kFrameBuffer] + 50,
                n);
    const auto e2 = now();
    empty += e1 - e0;
    spent += e2 - e1;
    copied.store(i + 1, std::memory_order_release);
  }
  wire.join();
  return std::max(double((spent - empty).count()), 0.0) * 1e-9 / blocks;
}

class EndToEnd : public GevWire {
 protected:
  void SetUp() override {
    GevWire::SetUp();
    // The pump notes the CPU time of its receive passes.
    stopPump = true;
    run([] {});
    stopPump = false;
    pump = task(150, _Delegate<void()>([this] {
      while (!stopPump) {
        // Each read of the thread's CPU clock is a system call: an empty
        // interval measured the same way gives what the reads add to a pass.
        const double empty = threadCpu();
        const double before = threadCpu();
        adapter->_receivePass();
        receiveCpu += threadCpu() - before;
        clockCpu += before - empty;
        ++passes;
        adapter->_sendPass();
        Task::current()->waitForWakeup(200);
      }
    }), kCpuB);
    pump->trigger();
    pace = bench::workload(1, 5);  // the smoke run only needs the rows
  }
  // Streams rate blocks/s for kFrames blocks to the driver, then to aravis;
  // prints the figures and the summary row.
  void measure(float rate, bool expectLossless);
  double receiveCpu = 0;
  double clockCpu = 0;  // the empty intervals' CPU time
  uint64_t passes = 0;
};

void EndToEnd::measure(float rate, bool expectLossless) {
  cameras::GigeCameraConfig c = cameraConfig();
  c.width = kWidth, c.height = kHeight;
  c.frameRate = rate;
  makeCamera(c);
  // Ids of the frames delivered, kept without an allocation per frame.
  std::vector<uint64_t> delivered;
  delivered.reserve(kFrames * 2);
  size_t dropped = 0;
  double cpuAtStart = 0, cpuAtEnd = 0, clockAtStart = 0, clockAtEnd = 0;
  int64_t virtualAtStart = 0, virtualAtEnd = 0;
  uint64_t passesAtStart = 0, passesAtEnd = 0;
  run([&] {
    GevInterface iface(gev);
    GevDevice* device = discoverAndOpen(iface);
    ASSERT_NE(device, nullptr);
    GenTlStream* opened = nullptr;
    ASSERT_EQ(device->openStream(GenTlText("STREAM0"), &opened), 0);
    auto* s = static_cast<GevStream*>(opened);
    for (int i = 0; i < 16; ++i) {
      auto* b = new gvsptest::HeapBuffer(int32_t(kWidth * kHeight));
      b->stream = s;
      s->bufferMapMutex.request(0);
      s->announced.insert(reinterpret_cast<uintptr_t>(b->getBase()), b);
      s->bufferMapMutex.release();
      s->queueBuffer(b);
    }
    s->installBufferHandler(GenTlBufferHandler([&](GenTlStream* st) {
      GenTlBuffer* out = nullptr;
      while (st->popOutputBuffer(&out) == 0) {
        delivered.push_back(out->getFrameId());
        st->queueBuffer(out);
      }
      return 0;
    }));
    s->installErrorHandler(GenTlStreamErrorHandler([&](GenTlStream*, GenTlErrorEvent*) {
      ++dropped;
      return 0;
    }));
    ASSERT_EQ(s->start(0), 0);
    cpuAtStart = receiveCpu, clockAtStart = clockCpu, passesAtStart = passes;
    virtualAtStart = _taskMasterTime();
    ASSERT_EQ(device->controlChannel->writeReg(gev::kAcquisitionStart, 1, false), 0);
    waitUntil([&] { return camera->blocksSent() >= kFrames; }, 60'000 * kMs);
    virtualAtEnd = _taskMasterTime();
    device->controlChannel->writeReg(gev::kAcquisitionStop, 1, false);
    sleepFor(200 * kMs);
    cpuAtEnd = receiveCpu, clockAtEnd = clockCpu, passesAtEnd = passes;
    delete s;
    delete device;
  });
  // The payload per packet of the size the stream settled on: IP, UDP and
  // the GVSP header (standard or extended ids) come off.
  const uint32_t packetSize = camera->registerValue(gev::kScps) & 0xFFFF;
  const uint32_t payloadPerPacket = packetSize > 64 ? packetSize - 20 - 8 - 20 : 1400;
  const double copyCpu = copyAlone(kWidth * kHeight, payloadPerPacket, uint32_t(bench::workload(500, 10)));
  const double copyBehind = copyBehindWriter(kWidth * kHeight, payloadPerPacket, uint32_t(bench::workload(500, 10)));
  // Leader, payload packets and trailer.
  const double packetsPerFrame = double((kWidth * kHeight + payloadPerPacket - 1) / payloadPerPacket + 2);
  std::sort(delivered.begin(), delivered.end());
  delivered.erase(std::unique(delivered.begin(), delivered.end()), delivered.end());
  const uint64_t sent = camera->blocksSent();
  const double virtualSeconds = double(virtualAtEnd - virtualAtStart) * 1e-7;
  const double frames = double(std::max<size_t>(delivered.size(), 1));
  const double measuredCpu = (cpuAtEnd - cpuAtStart) / frames;
  const double clockReads = (clockAtEnd - clockAtStart) / frames;
  const double passesPerFrame = double(passesAtEnd - passesAtStart) / frames;
  // Calibrated: what the clock reads themselves add is taken off.
  const double driverCpu = std::max(measuredCpu - clockReads, 0.0);

  long arvFrames = -1, arvMissing = -1;
  double arvCpu = -1;
  if (geteuid() == 0 && access("/usr/bin/arv-camera-test-0.8", X_OK) == 0) {
    camera.reset();
    const std::string tag = std::to_string(getpid() % 100000);
    net::PeerNamespace peer("oe2e" + tag, "oe2eh" + tag, "oe2ep" + tag, "169.254.100.2/16");
    net::LinuxBridge bridge(wire, "oe2eh" + tag);
    cameras::GigeCameraConfig host = c;
    host.clock = nullptr;  // aravis keeps host time
    camera = std::make_unique<cameras::GigeCameraModel>(wire, host);
    const double seconds = std::min(double(kFrames) / host.frameRate, 5.0) + 1.0;
    const std::string out = net::runAndRead(
        "ip netns exec oe2e" + tag + " /usr/bin/time -f 'cpu %U %S' timeout -s INT " + std::to_string(int(seconds) + 1) +
        " arv-camera-test-0.8 -n 169.254.100.1 -j always -i 1500 2>&1");
    arvFrames = counter(out, "n_completed_buffers");
    arvMissing = counter(out, "n_missing_packets");
    double user = 0, system = 0;
    const auto at = out.find("cpu ");
    if (at != std::string::npos && std::sscanf(out.c_str() + at, "cpu %lf %lf", &user, &system) == 2 && arvFrames > 0)
      arvCpu = (user + system) / double(arvFrames);
    camera.reset();
  }

  std::printf("\nEnd-to-end reception of %ux%u Mono8 at %.0f blocks/s asked of the camera model\n", kWidth, kHeight,
              double(c.frameRate));
  std::printf("%-34s %14.1f %14s\n", "blocks per second sent", virtualSeconds > 0 ? double(sent) / virtualSeconds : 0.0,
              "");
  std::printf("%-34s %14s %14s\n", "", "driver", "arv-camera-test");
  std::printf("%-34s %14zu %14ld\n", "frames completed", delivered.size(), arvFrames);
  std::printf("%-34s %14zu %14ld\n", "lost packets / dropped blocks", dropped, arvMissing);
  std::printf("%-34s %14.1f %14.1f\n", "CPU time per frame (us)", driverCpu * 1e6, arvCpu < 0 ? -1.0 : arvCpu * 1e6);
  std::printf("%-34s %14.1f %14s\n", "  as measured, clock reads in (us)", measuredCpu * 1e6, "");
  std::printf("%-34s %14.1f %14s\n", "  receive passes per frame", passesPerFrame, "");
  std::printf("%-34s %14.0f %14s\n", "  per packet (ns)", driverCpu * 1e9 / packetsPerFrame, "");
  std::printf("%-34s %14.1f %14s\n", "copy alone, per frame (us)", copyCpu * 1e6, "");
  std::printf("%-34s %14.1f %14s\n", "copy right behind the wire (us)", copyBehind * 1e6, "");
  std::printf("(copy alone: the block's payload copied out of %u-byte packets that another thread wrote,\n"
              " into 16 rotating buffers, as the reassembly copies it; the bound of any receiver that copies)\n",
              packetSize);
  std::printf("(copy right behind the wire: the same, each packet copied as soon as the other thread wrote it\n"
              " past its cache as the wire does, as the receive pass meets the camera model's frames)\n");
  std::printf("(driver: CPU time of its receive passes only, each bracketed by reads of the thread's CPU clock,\n"
              " a system call each, whose empty bracket's CPU time is taken off; the dedicated CPU's waits\n"
              " between passes, idle or spinning, are not counted; aravis: its process's user and system time)\n");
  std::printf("(driver: until %llu blocks were sent; aravis: for %d s of the same stream; -1: did not run)\n",
              (unsigned long long)sent, int(std::min(double(kFrames) / c.frameRate, 5.0) + 2.0));
  std::printf("\n");
  const bool lossless = dropped == 0 && delivered.size() == sent;
  const std::string at = rate >= kModelHighestRate ? "the model's highest rate, " +
                                                         bench::figure(virtualSeconds > 0 ? double(sent) / virtualSeconds : 0) +
                                                         " blocks/s"
                                                   : bench::figure(c.frameRate) + " blocks/s";
  bench::printSummaryRow("GVSP end to end, " + std::to_string(kWidth) + "x" + std::to_string(kHeight) + " at " + at,
                         bench::figure(driverCpu * 1e6, 1) + " us CPU per frame, " + std::to_string(dropped) + " lost",
                         "at most half of aravis's CPU per frame, 0 lost",
                         arvCpu < 0 ? std::string("aravis did not run")
                                    : "aravis " + bench::figure(arvCpu * 1e6, 1) + " us per frame, " +
                                          std::to_string(arvMissing) + " missing packets",
                         lossless && arvCpu > 0 && driverCpu <= arvCpu / 2);
  bench::printSummaryRow("GVSP end to end, bound at " + at + ": the block's copy right behind the wire",
                         bench::figure(copyBehind * 1e6, 1) + " us of the driver's " +
                             bench::figure(driverCpu * 1e6, 1) + " us per frame",
                         "at most half of aravis's CPU per frame",
                         arvCpu < 0 ? std::string("aravis did not run")
                                    : "aravis " + bench::figure(arvCpu * 1e6, 1) + " us per frame",
                         arvCpu > 0 && copyBehind <= arvCpu / 2);
  bench::printSummaryRow("GVSP end to end, bound at " + at + ": the block's copy alone",
                         bench::figure(copyCpu * 1e6, 1) + " us of the driver's " + bench::figure(driverCpu * 1e6, 1) +
                             " us per frame",
                         "at most half of aravis's CPU per frame",
                         arvCpu < 0 ? std::string("aravis did not run")
                                    : "aravis " + bench::figure(arvCpu * 1e6, 1) + " us per frame",
                         arvCpu > 0 && copyCpu <= arvCpu / 2);
  if (expectLossless) {
    EXPECT_EQ(delivered.size(), sent);
  }
}

TEST_F(EndToEnd, DriverBesideAravis) { measure(200, true); }

// No loss is asserted here: the figures say what was lost.
TEST_F(EndToEnd, AtTheModelsHighestRate) { measure(kModelHighestRate, false); }

}  // namespace
}  // namespace QXC
