// Frames per second through the network adapter base with one consumer: a
// ring adapter in memory hands frames to the receive pass, which refills the
// ring and fans each frame out to a consumer that reads one byte of it. Beside
// it, a plain loop copies the same frames into one buffer and reads the same
// byte; the ratio of the two is the stack's overhead per frame.
//
//   perf_network_adapter [--frames N] [--length BYTES] [--batch N]
#include "dedicated_cpu.h"
#include "kernel/task.h"
#include "krnl0lib/network/macconsumer.h"
#include "krnl0lib/network/networkadapter.h"
#include "latency_figures.h"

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

// Receive and transmit rings as queues; the "controller" copies a frame into
// the next posted buffer as its DMA would.
class RingAdapter : public NetworkAdapter {
 public:
  RingAdapter() : NetworkAdapter(nullptr, 0) {}
  ~RingAdapter() override {
    if (configured) close();
  }
  void setMulticastList(const uint8_t (*)[6], int) override {}
  int open() override {
    const uint8_t mac[6] = {0x02, 0, 0, 0, 0x42, 0};
    std::memcpy(macAddress, mac, 6);
    return 0;
  }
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
    if (pending == 0 || posted.empty()) return false;
    --pending;
    Packet* p = posted.front();
    posted.pop_front();
    std::memcpy(p->data, frame, length);
    p->length = length;
    *out = p;
    return true;
  }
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
  const uint8_t* frame = nullptr;
  uint32_t length = 0;
  int pending = 0;
};

class CountingConsumer : public MacConsumer {
 public:
  void receive(Packet* packet) override { sum += packet->data[packet->length - 1]; }
  uint64_t sum = 0;
};

}  // namespace

int main(int argc, char** argv) {
  int frames = 1'000'000;
  int length = 1514;
  int batch = 32;
  for (int i = 1; i + 1 < argc; i += 2) {
    if (!strcmp(argv[i], "--frames")) frames = atoi(argv[i + 1]);
    if (!strcmp(argv[i], "--length")) length = atoi(argv[i + 1]);
    if (!strcmp(argv[i], "--batch")) batch = atoi(argv[i + 1]);
  }
  if (length < 60 || length > 1514 || batch < 1 || frames < batch) {
    fprintf(stderr, "length 60..1514, batch >= 1, frames >= batch\n");
    return 2;
  }

  bench::DedicatedCpu ground;
  RealTimeDispatcher* dispatcher = ground.start();
  if (dispatcher == nullptr) return 1;
  _setDefaultDispatcher(dispatcher);

  std::vector<uint8_t> frame(size_t(length), 0x5A);
  std::memset(frame.data(), 0xFF, 6);  // broadcast: every consumer takes it
  frame[size_t(length) - 1] = 1;

  int64_t stackNs = 0, copyNs = 0;
  uint64_t stackSum = 0, copySum = 0;
  int configureResult = -1;
  std::atomic<bool> done{false};
  RealTimeTask runner(
      _Delegate<void()>([&] {
        auto* adapter = new RingAdapter();
        _Ptr<Device> holder(static_cast<Device*>(adapter));
        NetAdapterConfig config{};
        configureResult = adapter->configure(config);
        if (configureResult == 0) {
          adapter->frame = frame.data();
          adapter->length = uint32_t(length);
          _NetRef ref(new CountingConsumer());
          auto* consumer = static_cast<CountingConsumer*>(ref.get());
          consumer->attach(adapter);
          const int64_t start = bench::monotonicNs();
          for (int sent = 0; sent < frames; sent += batch) {
            adapter->pending = std::min(batch, frames - sent);
            adapter->_receivePass();
          }
          stackNs = bench::monotonicNs() - start;
          stackSum = consumer->sum;
          ref.reset();
        }
        holder.reset();

        // The same frames copied into one buffer and read, without the stack.
        std::vector<uint8_t> buffer(2048);
        const int64_t copyStart = bench::monotonicNs();
        for (int n = 0; n < frames; ++n) {
          std::memcpy(buffer.data(), frame.data(), size_t(length));
          copySum += reinterpret_cast<volatile uint8_t*>(buffer.data())[length - 1];
        }
        copyNs = bench::monotonicNs() - copyStart;
        done = true;
      }),
      100, 0x10000, nullptr, dispatcher);
  runner.trigger();
  while (!done) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  runner.kill(0);
  _setDefaultDispatcher(nullptr);
  if (configureResult != 0) {
    fprintf(stderr, "configure failed: %08x\n", unsigned(configureResult));
    return 1;
  }

  const double stackFps = double(frames) * 1e9 / double(stackNs);
  const double copyFps = double(frames) * 1e9 / double(copyNs);
  printf("Frames through the adapter base, one consumer (%d frames of %d bytes, %d per receive pass)\n\n", frames,
         length, batch);
  printf("%-40s %14s %12s\n", "path", "frames/s", "ns/frame");
  printf("%-40s %14.0f %12.1f\n", "adapter base: ring, pool, fan-out", stackFps, double(stackNs) / frames);
  printf("%-40s %14.0f %12.1f\n", "plain copy loop", copyFps, double(copyNs) / frames);
  printf("%-40s %14.2f\n", "overhead (copy rate / stack rate)", copyFps / stackFps);
  printf("%-40s %14s\n", "frames seen by the consumer", stackSum == copySum ? "all" : "MISSING");
  return stackSum == copySum ? 0 : 1;
}
