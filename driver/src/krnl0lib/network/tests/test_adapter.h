// A small adapter on the adapter base whose controller rings are queues in
// memory: the test puts frames on the wire side of the receive ring and
// completes or refuses transmissions, and consumers that record what reaches
// them. Together with a simulated PC whose test bodies run as real-time tasks.
#pragma once

#include "../../realtime/tests/core/realtime_fixture.h"
#include "krnl0lib/network/macaddresstable.h"
#include "krnl0lib/network/macconsumer.h"
#include "krnl0lib/network/networkadapter.h"
#include "machine/cpu.h"
#include "machine/instructions.h"

#include <atomic>
#include <chrono>
#include <cstring>
#include <deque>
#include <mutex>
#include <thread>
#include <vector>

namespace QXC {

class TestAdapter : public NetworkAdapter {
 public:
  explicit TestAdapter(int txRingSize = 4, uint32_t flags = 0) : NetworkAdapter(nullptr, flags), txRingSize(txRingSize) {}
  ~TestAdapter() override {
    if (configured) close();
  }

  void setMulticastList(const uint8_t (*addresses)[6], int count) override { filterLoads.push_back(count); }
  int open() override {
    const uint8_t mac[6] = {0x02, 0x00, 0x00, 0x00, 0x10, 0x00};
    std::memcpy(macAddress, mac, 6);
    return openResult;
  }
  void stop() override {
    stopped = true;
    for (Packet* p : posted) p->dropRef();
    posted.clear();
    for (Packet* p : ring) p->dropRef();
    ring.clear();
    for (Packet* p : done) p->dropRef();
    done.clear();
  }
  bool postRxBuffer(Packet* p) override {
    RxRingHold hold(rxRingBusy);
    if (int(posted.size()) >= rxRingSize) return false;
    posted.push_back(p);
    return true;
  }
  bool takeRxPacket(Packet** out) override {
    RxRingHold hold(rxRingBusy);
    *out = nullptr;
    if (arrived.empty()) return false;
    *out = arrived.front().first;
    bool good = arrived.front().second;
    arrived.pop_front();
    return good;
  }
  bool isRxRingFull() override {
    RxRingHold hold(rxRingBusy);
    return int(posted.size()) >= rxRingSize;
  }
  bool sendPacket(Packet* p) override {
    if (refuseNext > 0) {
      --refuseNext;
      return false;
    }
    if (int(ring.size()) >= txRingSize) return false;
    ring.push_back(p);
    order.push_back(int(p->data[14]));
    return true;
  }
  bool takeSentPacket(Packet** out) override {
    *out = nullptr;
    if (done.empty()) return false;
    *out = done.front();
    done.pop_front();
    return true;
  }
  bool isTxRingFull() override { return int(ring.size()) >= txRingSize; }
  void setMacAddress(const uint8_t*) override {}
  bool isLinkUp() override { return true; }
  uint32_t getLinkState() override { return kLinkUp | kLink1G; }
  bool supportsFlowControl() override { return flowControl; }

  // The wire side: a frame lands in the next posted buffer (false: none posted).
  bool inject(const std::vector<uint8_t>& frame, bool good = true) {
    RxRingHold hold(rxRingBusy);
    if (posted.empty()) return false;
    Packet* p = posted.front();
    posted.pop_front();
    std::memcpy(p->data, frame.data(), frame.size());
    p->length = uint32_t(frame.size());
    arrived.emplace_back(p, good);
    return true;
  }
  // The controller finished every frame on its transmit ring.
  void completeAll() {
    for (Packet* p : ring) {
      sentFrames.emplace_back(p->data, p->data + p->length);
      done.push_back(p);
    }
    ring.clear();
  }

  // The wire side and the adapter's receive task may use the receive ring at
  // once (a test's own receive pass beside the task that a released stack
  // lock starts), as a controller and its driver do: a short spin guards it,
  // with the holder's interrupts masked so that no task of its CPU can cut in
  // and spin on it.
  struct RxRingHold {
    explicit RxRingHold(std::atomic_flag& busy)
        : busy(busy), masked(machine::currentCpu() != nullptr && machine::interruptsEnabled()) {
      if (masked) machine::disableInterrupts();
      while (busy.test_and_set(std::memory_order_acquire)) {
      }
    }
    ~RxRingHold() {
      busy.clear(std::memory_order_release);
      if (masked) machine::enableInterrupts();
    }
    std::atomic_flag& busy;
    const bool masked;
  };
  std::atomic_flag rxRingBusy = ATOMIC_FLAG_INIT;

  int txRingSize;
  int rxRingSize = 64;
  int refuseNext = 0;
  int openResult = 0;
  bool flowControl = false;
  bool stopped = false;
  std::deque<Packet*> posted, ring, done;
  std::deque<std::pair<Packet*, bool>> arrived;
  std::vector<int> order;  // byte 14 of each frame given to the ring
  std::vector<std::vector<uint8_t>> sentFrames;
  std::vector<int> filterLoads;
};

// Records what reaches it; keeps nothing beyond receive.
class RecordingConsumer : public MacConsumer {
 public:
  explicit RecordingConsumer(bool promiscuous = false) : MacConsumer(promiscuous) {}
  void receive(Packet* packet) override {
    frames.emplace_back(packet->data, packet->data + packet->length);
  }
  void linkChanged() override { ++linkChanges; }
  std::vector<std::vector<uint8_t>> frames;
  int linkChanges = 0;
};

inline std::vector<uint8_t> frameTo(const uint8_t* destination, int length, uint8_t tag = 0) {
  std::vector<uint8_t> f(size_t(length), 0xA5);
  std::memcpy(f.data(), destination, 6);
  f[12] = 0x08;
  f[13] = 0x00;
  if (length > 14) f[14] = tag;
  return f;
}

class NetFixture : public RealTimeFixture {
 protected:
  void SetUp() override {
    RealTimeFixture::SetUp();
    MacAddressTable::instance().clear();
  }
  void TearDown() override {
    MacAddressTable::instance().clear();
    RealTimeFixture::TearDown();
  }

  // Runs body as a real-time task of priority (the stack's locks are owned
  // by tasks) while this thread moves the virtual clock on by step (0: the
  // clock holds still, for bodies that must not see time pass). With
  // clockOnIdle set, a step is taken only while the dedicated CPUs are quiet,
  // so no virtual time passes while the host keeps a task away: a body that
  // looks at the stack after an event sees the state of that event, and no
  // timer of the stack runs in between.
  template <typename Body>
  void inTask(Body body, int priority = 100, int64_t step = 10000) {
    std::atomic<bool> done{false};
    RealTimeTask* t = task(priority, [&] {
      body();
      done = true;
    });
    t->trigger();
    while (!done) {
      if (step > 0 && (!clockOnIdle || quiet())) advance(step);
      std::this_thread::yield();
    }
  }
  bool clockOnIdle = false;

  // As inTask, for bodies that talk to a program outside (scapy, the Linux
  // stack): it runs on the wall clock, so the virtual clock moves on by 1 ms
  // per real millisecond and never faster. Spinning ahead, a peer's frames a
  // few tens of ms apart would arrive virtual minutes apart, past every
  // lifetime (IPv4 reassembly: 30 s) the stack keeps.
  template <typename Body>
  void inTaskAtWallClockPace(Body body, int priority = 100) {
    constexpr int64_t kStep = 10000;  // 1 ms in 100 ns units
    std::atomic<bool> done{false};
    RealTimeTask* t = task(priority, [&] {
      body();
      done = true;
    });
    t->trigger();
    auto due = std::chrono::steady_clock::now();
    while (!done) {
      advance(kStep);
      due += std::chrono::milliseconds(1);
      std::this_thread::sleep_until(due);
    }
  }

  // From inside a test task: sleeps in 1 ms steps of the virtual clock (so
  // lower tasks run) until condition holds; bounded.
  template <typename Condition>
  static bool awaitInTask(Condition condition) {
    for (int i = 0; i < 20000; ++i) {
      if (condition()) return true;
      Task::current()->waitForWakeup(10000);
    }
    return condition();
  }

  static NetAdapterConfig plainConfig() {
    NetAdapterConfig c{};
    return c;
  }
};

}  // namespace QXC
