// An adapter on the virtual wire, for tests and benchmarks: its controller
// rings are served by a port of the platform's switch.
#pragma once

#include "krnl0lib/network/networkadapter.h"
#include "machine/cpu.h"
#include "machine/device_access.h"
#include "machine/instructions.h"
#include "net/switch.h"

#include <immintrin.h>

#include <atomic>
#include <cstring>
#include <deque>
#include <mutex>
#include <vector>

namespace QXC {

class WireAdapter : public NetworkAdapter, public net::SwitchPort {
 public:
  // The default ring holds a camera's burst of a whole block.
  explicit WireAdapter(net::Switch& wire, uint8_t lastByte, size_t ringSize = 256)
      : NetworkAdapter(nullptr, 0), wire(wire), ringSize(ringSize) {
    port = wire.attach(this);
    address[5] = lastByte;
  }
  ~WireAdapter() override {
    wire.detach(port);
    if (configured) close();
  }

  // The wire side, on the sender's thread. As a controller's DMA would, the
  // frame goes straight into the next posted buffer, so the receive task
  // neither copies it nor frees it; only without a free buffer does it wait
  // in a queue (and then so do the frames behind it, to keep their order).
  // Senders meet on the lock; the receive side reads the ring's indices
  // without it, as a driver reads descriptors the controller wrote back.
  void deliver(const uint8_t* frame, uint32_t length) override {
    machine::detail::DeviceAccess access;  // a sender may be a task
    std::lock_guard<std::mutex> guard(lock);
    ++delivered;
    if (incoming.empty() && _fillNext(frame, length)) return;
    incoming.emplace_back(frame, frame + length);
    waiting.store(incoming.size(), std::memory_order_release);
  }

  void setMulticastList(const uint8_t (*)[6], int) override {}
  int open() override {
    std::memcpy(macAddress, address, 6);
    return 0;
  }
  // The adapter's close: the posted buffers go back to their pool.
  void stop() override {
    ReceiveHold hold(receiveBusy);
    machine::detail::DeviceAccess access;
    std::lock_guard<std::mutex> guard(lock);
    const uint64_t end = postIndex.load(std::memory_order_relaxed);
    for (uint64_t i = takeIndex.load(std::memory_order_relaxed); i < end; ++i) ring[i % ringSize].packet->dropRef();
    takeIndex.store(end, std::memory_order_relaxed);
    fillIndex.store(end, std::memory_order_relaxed);
  }
  // The receive side: a test's pump and the adapter's receive task (started
  // by a released stack lock) may both run a pass. The one that finds the
  // other inside the ring takes nothing and posts nothing this time, which
  // ends its pass or its refill; the other goes on and serves the ring. So
  // neither spins (with no interrupts to hold back), and the senders never
  // wait for it.
  bool postRxBuffer(Packet* p) override {
    ReceiveTry entered(receiveBusy);
    if (!entered) return false;
    const uint64_t at = postIndex.load(std::memory_order_relaxed);
    if (at - takeIndex.load(std::memory_order_relaxed) >= ringSize) return false;
    ring[at % ringSize].packet = p;
    postIndex.store(at + 1, std::memory_order_release);
    return true;
  }
  bool takeRxPacket(Packet** out) override {
    *out = nullptr;
    ReceiveTry entered(receiveBusy);
    if (!entered) return false;
    const uint64_t at = takeIndex.load(std::memory_order_relaxed);
    if (at == fillIndex.load(std::memory_order_acquire)) {
      // Frames that found no buffer wait for the ones posted since.
      if (waiting.load(std::memory_order_acquire) == 0) return false;
      machine::detail::DeviceAccess access;
      std::lock_guard<std::mutex> guard(lock);
      while (!incoming.empty() && _fillNext(incoming.front().data(), uint32_t(incoming.front().size())))
        incoming.pop_front();
      waiting.store(incoming.size(), std::memory_order_release);
      if (at == fillIndex.load(std::memory_order_relaxed)) return false;
    }
    const Slot slot = ring[at % ringSize];
    takeIndex.store(at + 1, std::memory_order_relaxed);
    *out = slot.packet;
    return slot.good;
  }
  bool isRxRingFull() override {
    return postIndex.load(std::memory_order_relaxed) - takeIndex.load(std::memory_order_relaxed) >= ringSize;
  }
  bool sendPacket(Packet* p) override {
    wire.transmit(port, p->data, p->length);
    done.push_back(p);
    return true;
  }
  bool takeSentPacket(Packet** out) override {
    *out = nullptr;
    if (done.empty()) return false;
    *out = done.front();
    done.pop_front();
    return true;
  }
  bool isTxRingFull() override { return false; }
  void setMacAddress(const uint8_t*) override {}
  bool isLinkUp() override { return true; }
  uint32_t getLinkState() override { return kLinkUp | kLink1G; }

  net::Switch& wire;
  int port;
  uint8_t address[6] = {0x02, 0x00, 0x00, 0x00, 0x25, 0x00};
  const size_t ringSize;

  // One descriptor of the receive ring: the posted buffer and, once the wire
  // has filled it, whether the frame fit.
  struct Slot {
    Packet* packet = nullptr;
    bool good = false;
  };
  // Under the lock: the next posted buffer takes the frame; a frame longer
  // than its buffer is a bad frame, never copied past it.
  bool _fillNext(const uint8_t* frame, uint32_t length) {
    const uint64_t at = fillIndex.load(std::memory_order_relaxed);
    if (at == postIndex.load(std::memory_order_acquire)) return false;
    Slot& slot = ring[at % ringSize];
    slot.good = _copyInto(slot.packet, frame, length);
    fillIndex.store(at + 1, std::memory_order_release);
    return true;
  }
  bool _copyInto(Packet* p, const uint8_t* frame, uint32_t length) {
    if (length > uint32_t(getBufferSize())) return false;
    dmaWrite(p->data, frame, length);
    p->length = length;
    return true;
  }
  // Writes as a controller's DMA does: past the sender's cache, into memory.
  // A plain copy would leave every line of the frame in the sending thread's
  // cache, and the receive pass, on another core, would then pay for each
  // of them twice (the read, and the write of the buffer's next use) as a
  // transfer between cores that no bus-mastering device causes. The caller
  // publishes the frame with a release store after this.
  static void dmaWrite(uint8_t* to, const uint8_t* from, uint32_t length) {
    uint32_t i = 0;
    const uint32_t head = uint32_t(-reinterpret_cast<uintptr_t>(to) & 15);
    if (head != 0) {
      const uint32_t n = head < length ? head : length;
      std::memcpy(to, from, n);
      i = n;
    }
    for (; i + 16 <= length; i += 16)
      _mm_stream_si128(reinterpret_cast<__m128i*>(to + i), _mm_loadu_si128(reinterpret_cast<const __m128i*>(from + i)));
    if (i < length) std::memcpy(to + i, from + i, length - i);
    _mm_sfence();
  }

  // The close's hold: it waits, with the holder's interrupts masked so that
  // no task of its CPU can cut in and spin on it.
  struct ReceiveHold {
    explicit ReceiveHold(std::atomic_flag& busy)
        : busy(busy), masked(machine::currentCpu() != nullptr && machine::interruptsEnabled()) {
      if (masked) machine::disableInterrupts();
      while (busy.test_and_set(std::memory_order_acquire)) {
      }
    }
    ~ReceiveHold() {
      busy.clear(std::memory_order_release);
      if (masked) machine::enableInterrupts();
    }
    std::atomic_flag& busy;
    const bool masked;
  };
  struct ReceiveTry {
    explicit ReceiveTry(std::atomic_flag& busy) : busy(busy), entered(!busy.test_and_set(std::memory_order_acquire)) {}
    ~ReceiveTry() {
      if (entered) busy.clear(std::memory_order_release);
    }
    explicit operator bool() const { return entered; }
    std::atomic_flag& busy;
    const bool entered;
  };
  std::atomic_flag receiveBusy = ATOMIC_FLAG_INIT;

  // Buffers posted, filled and taken so far: taken <= filled <= posted <=
  // taken + ring size. The receive side (under its hold) moves posted and
  // taken, the senders (under the lock) filled.
  std::vector<Slot> ring = std::vector<Slot>(ringSize);
  std::atomic<uint64_t> postIndex{0};
  std::atomic<uint64_t> fillIndex{0};
  std::atomic<uint64_t> takeIndex{0};
  std::mutex lock;
  std::deque<std::vector<uint8_t>> incoming;
  std::atomic<size_t> waiting{0};  // frames in incoming
  std::deque<Packet*> done;
  std::atomic<int> delivered{0};
};

}  // namespace QXC
