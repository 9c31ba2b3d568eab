// Frames per second sent through an Intel driver on its register model:
// frames of a pool of 256 handed to the adapter as fast as its transmit ring
// gives the packets back, counted where they reach a station on the wire.
// The path is the whole one: a consumer's send on a real-time task, the
// driver's ring, the model's DMA and the wire, the transmit interrupt and the
// driver handing each packet back to its pool.
#pragma once

#include "host_signal.h"
#include "summary_row.h"
#include "workload.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <string>
#include <thread>
#include <utility>
#include <vector>

namespace QXC {

class CountingConsumer : public MacConsumer {
 public:
  CountingConsumer() : MacConsumer(false) {}
  void receive(Packet*) override { count.fetch_add(1, std::memory_order_relaxed); }
  std::atomic<int> count{0};
};

// A station on the wire that counts what reaches it.
struct CountingStation : net::SwitchPort {
  void deliver(const uint8_t*, uint32_t) override { frames.fetch_add(1, std::memory_order_relaxed); }
  std::atomic<int> frames{0};
};

// The transmit ring as the driver left it, for the rows of the model alone:
// its memory and size in 16-byte descriptors, the next slot, the tail
// register, and how a sent descriptor is made the driver's again (what the
// model wrote back cleared).
struct TransmitRing {
  uint8_t* ring = nullptr;
  uint32_t size = 0;
  uint32_t tail = 0;
  uint32_t tailRegister = 0;
  void (*unsend)(uint8_t* descriptor) = nullptr;
};

// The family's name and the line rate it is measured against.
struct TransmitRateLabels {
  const char* family;
  const char* model;
  const char* lineName;
  int lineRate;  // 1,514-byte frames per second
};

// Fixture: a family's IntelModelFixture.
template <class Fixture>
class ModelTransmitRate : public Fixture {
 protected:
  const int kFrames = bench::workload(50000, 2000);
  static constexpr uint32_t kLength = 1514;
  static constexpr int kTxPool = 256;
  static constexpr int kSendSample = 8;
  static constexpr int kModelBurst = 64;
  // The transmit interrupt interval a user picks for throughput (100 ns
  // units): the controller's throttle then gathers the packets sent within
  // it under one interrupt, and the ring still has room for all of them.
  static constexpr uint32_t kThroughputSendInterval = 500;
  // The one the adapter is opened with: a family whose model honours it
  // sets kThroughputSendInterval; 0 opens with the plain configuration.
  uint32_t sendInterval_ = 0;

  NetAdapterConfig transmitConfig() const {
    NetAdapterConfig c = Fixture::plainConfig();
    c.txInterruptInterval = sendInterval_;
    return c;
  }
  // ", transmit interrupt interval 50 us" for the rows' names, or nothing.
  std::string intervalSuffix() const {
    if (sendInterval_ == 0) return "";
    return ", transmit interrupt interval " + bench::figure(sendInterval_ / 10.0) + " us";
  }

  static double secondsSince(std::chrono::steady_clock::time_point start) {
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  }

  struct TransmitResult {
    int frames = 0;  // on the wire
    double seconds = 0;
    int waits = 0;       // sleeps of the sender for a packet back from the ring
    int interrupts = 0;  // the model's interrupts meanwhile
    uint64_t delivered = 0;  // interrupts the machine's CPUs took meanwhile, of every source
    uint64_t heldBack = 0;   // of them first held back (host code or a model's lock) and tried again
    double signalNs = 0;  // a host signal round trip in the same run
    // The send calls alone: the driver's ring, the tail write and the
    // model's DMA and wire, which all run inside the call, and the
    // interrupts that land in it (every kSendSample-th call timed, so that
    // the clock reads do not weigh on the rate, and scaled up). Of them the
    // calls that took no interrupt: the path itself.
    double sendSeconds = 0;
    double quietSeconds = 0;
    int quietCalls = 0;
    double sendBound() const { return sendSeconds > 0 ? frames / sendSeconds : 0.0; }
    double quietBound() const { return quietSeconds > 0 ? quietCalls / quietSeconds : 0.0; }
    // The model alone, fed descriptors straight into the ring: one tail write
    // a frame (its register path and transmit engine), and one per burst of
    // kModelBurst frames (the engine and the wire).
    double modelPerWrite = 0, modelPerBurst = 0;
    int modelFrames = 0;  // of them on the wire
    double rate() const { return seconds > 0 ? frames / seconds : 0.0; }
    double interruptsPerFrame() const { return frames > 0 ? double(interrupts) / frames : 0.0; }
    // The rate that the interrupts' host signals alone allow.
    double signalBound() const {
      const double perFrame = interruptsPerFrame() * signalNs;
      return perFrame > 0 ? 1e9 / perFrame : 0.0;
    }
  };

  // Runs body as a real-time task, as inTask does, while this thread keeps
  // the virtual clock at the wall clock's pace, to the microsecond: the
  // controller's throttle interval and the sender's waits then last what
  // they last on hardware instead of passing in one step of the clock.
  template <typename Body>
  void inTaskAtRealPace(Body body) {
    std::atomic<bool> done{false};
    RealTimeTask* t = this->task(100, [&] {
      body();
      done = true;
    });
    t->trigger();
    // Whole microseconds: an advance takes the clock's locks, which the CPU
    // arming a throttle timer takes too.
    constexpr uint64_t kStep = machine::Clock::kUnitsPerSecond / 1'000'000;
    machine::Clock& clock = this->machine_->clock();
    const uint64_t start = clock.now();
    uint64_t reached = start;
    const auto begin = std::chrono::steady_clock::now();
    while (!done) {
      const auto elapsed = std::chrono::steady_clock::now() - begin;
      const uint64_t micros = uint64_t(std::chrono::duration_cast<std::chrono::microseconds>(elapsed).count());
      if (start + micros * kStep > reached) {
        reached = start + micros * kStep;
        clock.advanceTo(reached);
      }
      std::this_thread::yield();
    }
  }

  // Interrupts taken and held back by all the machine's CPUs so far.
  std::pair<uint64_t, uint64_t> cpuInterrupts() {
    uint64_t delivered = 0, held = 0;
    for (size_t i = 0; i < this->machine_->cpuCount(); ++i) {
      delivered += this->machine_->cpu(i).stats().interruptsDelivered.load();
      held += this->machine_->cpu(i).stats().interruptsHeldInHostCode.load();
    }
    return {delivered, held};
  }

  // kFrames broadcast frames sent by sender from a pool of kTxPool packets,
  // until they all reached station (or a bound of waits ran out).
  TransmitResult transmitFromPool(MacConsumer* sender, CountingStation& station) {
    TransmitResult result;
    inTaskAtRealPace([&] {
      PacketPool tx;
      if (tx.allocateFor(sender, kTxPool) != 0) return;
      std::vector<uint8_t> out(kLength, 0x22);
      std::memset(out.data(), 0xFF, 6);
      std::memcpy(&out[6], Fixture::kStationMac, 6);
      out[12] = 0x88, out[13] = 0xB5;
      const int before = station.frames.load();
      const int interruptsBefore = this->model_->interruptsSent();
      const auto [deliveredBefore, heldBefore] = cpuInterrupts();
      const auto begin = std::chrono::steady_clock::now();
      for (int sent = 0; sent < kFrames; ++sent) {
        Packet* p;
        for (int i = 0; (p = tx.request()) == nullptr && i < 1'000'000; ++i) {
          Task::current()->waitForWakeup(1);
          ++result.waits;
        }
        if (p == nullptr) break;
        std::memcpy(p->data, out.data(), kLength);
        p->length = kLength;
        if (sent % kSendSample == 0) {
          const uint64_t taken = cpuInterrupts().first;
          const auto sendStart = std::chrono::steady_clock::now();
          sender->send(p);
          const double seconds = secondsSince(sendStart);
          result.sendSeconds += seconds * kSendSample;
          if (cpuInterrupts().first == taken) {
            result.quietSeconds += seconds;
            ++result.quietCalls;
          }
        } else {
          sender->send(p);
        }
      }
      for (int i = 0; i < 1'000'000 && station.frames.load() - before < kFrames; ++i) Task::current()->waitForWakeup(1);
      result.seconds = secondsSince(begin);
      result.frames = station.frames.load() - before;
      result.interrupts = this->model_->interruptsSent() - interruptsBefore;
      const auto [deliveredAfter, heldAfter] = cpuInterrupts();
      result.delivered = deliveredAfter - deliveredBefore;
      result.heldBack = heldAfter - heldBefore;
      for (int i = 0; i < 1'000'000 && tx.freeCount() < kTxPool; ++i) Task::current()->waitForWakeup(1);
      tx.freeAll();
    });
    result.signalNs = bench::hostSignalRoundTripNs();
    return result;
  }

  // The rows of the model alone on the ring the driver left: the last
  // frame's descriptor sent again and again, kFrames times with one tail
  // write each, then kFrames times in bursts of kModelBurst under one tail
  // write. The function's interrupt is off meanwhile: no driver runs.
  void measureModelAlone(const TransmitRing& r, CountingStation& station, TransmitResult& result) {
    if (r.ring == nullptr || r.size < 2 * kModelBurst) return;
    machine::PciFunctionModel& f = *this->machine_->pci().function(0, this->placement_.slot, 0);
    const uint32_t msiControl = f.msiCapability() + 2;
    const uint32_t control = f.readConfig(msiControl, 2);
    f.writeConfig(msiControl, 2, control & ~uint32_t(machine::pci::kMsiEnable));
    uint8_t sample[16];
    std::memcpy(sample, r.ring + 16 * ((r.tail + r.size - 1) % r.size), 16);
    r.unsend(sample);
    uint32_t tail = r.tail;
    const auto put = [&] {
      std::memcpy(r.ring + 16 * tail, sample, 16);
      tail = (tail + 1) % r.size;
    };
    const int before = station.frames.load();
    auto start = std::chrono::steady_clock::now();
    for (int i = 0; i < kFrames; ++i) {
      put();
      this->model_->writeRegister(r.tailRegister, tail);
    }
    result.modelPerWrite = kFrames / secondsSince(start);
    start = std::chrono::steady_clock::now();
    for (int i = 0; i < kFrames; i += kModelBurst) {
      for (int j = 0; j < kModelBurst; ++j) put();
      this->model_->writeRegister(r.tailRegister, tail);
    }
    result.modelPerBurst = (kFrames + kModelBurst - 1) / kModelBurst * kModelBurst / secondsSince(start);
    result.modelFrames = station.frames.load() - before;
    f.writeConfig(msiControl, 2, control);
  }

  // What bounds the rate: the sender sleeps a timer tick whenever every
  // packet is out, and each interrupt of the model reaches the dedicated CPU
  // as a host signal.
  void printTransmitWaits(const TransmitResult& tx) {
    std::printf("sender slept %d times for a packet back; %d interrupts, %.2f a frame, %.1f us a frame\n",
                tx.waits, tx.interrupts, tx.interruptsPerFrame(), tx.frames > 0 ? tx.seconds * 1e6 / tx.frames : 0.0);
    std::printf("the CPUs took %llu interrupts meanwhile (%.2f a frame), %llu of them first held back\n",
                (unsigned long long)tx.delivered, tx.frames > 0 ? double(tx.delivered) / tx.frames : 0.0,
                (unsigned long long)tx.heldBack);
    std::printf("bound: a host signal round trip alone takes %.0f ns; at %.2f interrupts a frame that caps the rate"
                " at %.0f frames/s before any driver work\n",
                tx.signalNs, tx.interruptsPerFrame(), tx.signalBound());
    std::printf("bound: the send calls alone (ring, tail write, the model's DMA and wire, the interrupts landing in"
                " them) take %.2f us a frame, which caps the rate at %.0f frames/s; the rest is the pool and the task\n",
                tx.frames > 0 ? tx.sendSeconds * 1e6 / tx.frames : 0.0, tx.sendBound());
    if (tx.quietCalls > 0) {
      std::printf("bound: a send call that took no interrupt takes %.2f us (%d of the timed calls), %.0f frames/s\n",
                  1e6 / tx.quietBound(), tx.quietCalls, tx.quietBound());
    }
    if (tx.modelPerWrite > 0) {
      std::printf("bound: the model alone takes %.2f us a frame with one tail write each, %.2f us in bursts of %d"
                  " under one tail write (%d frames on the wire)\n",
                  1e6 / tx.modelPerWrite, tx.modelPerBurst > 0 ? 1e6 / tx.modelPerBurst : 0.0, kModelBurst,
                  tx.modelFrames);
    }
    std::printf("\n");
  }

  void printTransmitRow(const TransmitRateLabels& labels, const TransmitResult& tx) {
    bench::printSummaryRow(std::string(labels.family) + " transmit, " + std::to_string(kLength) + "-byte frames" +
                               intervalSuffix(),
                           bench::figure(tx.rate()) + " frames/s, " + std::to_string(tx.frames) + " of " +
                               std::to_string(kFrames) + " on the wire",
                           std::string("at or above ") + labels.lineName,
                           std::string(labels.lineName) + " " + std::to_string(labels.lineRate) + "; bound " +
                               bench::figure(tx.interruptsPerFrame(), 2) + " interrupts a frame x host signal " +
                               bench::figure(tx.signalNs) + " ns = " + bench::figure(tx.signalBound()) +
                               " frames/s; send calls alone " + bench::figure(tx.sendBound()) +
                               (tx.quietCalls > 0 ? " (" + bench::figure(tx.quietBound()) + " without an interrupt)"
                                                  : std::string(" (each took an interrupt)")) +
                               " frames/s" +
                               (tx.modelPerWrite > 0 ? "; model alone " + bench::figure(tx.modelPerWrite) +
                                                           " frames/s a tail write, " +
                                                           bench::figure(tx.modelPerBurst) + " in bursts"
                                                     : std::string()),
                           tx.rate() >= labels.lineRate && tx.frames == kFrames);
  }

  // Opens the adapter, sends, prints the table and the summary row.
  void measureTransmit(const TransmitRateLabels& labels, TransmitRing (*ringOf)(typename Fixture::Adapter*)) {
    typename Fixture::Adapter* adapter = nullptr;
    _Ptr<Device> holder;
    ASSERT_EQ(this->openAdapter(adapter, holder, transmitConfig()), 0) << Fixture::reports();
    _NetRef ref(new CountingConsumer());
    auto* sender = static_cast<CountingConsumer*>(ref.get());
    this->inTask([&] {
      ASSERT_TRUE(this->awaitInTask([&] { return adapter->isLinkUp(); }));
      ASSERT_EQ(sender->attach(adapter), 0);
    });
    CountingStation station;
    const int port = this->wire_.attach(&station);
    TransmitResult tx = transmitFromPool(sender, station);
    measureModelAlone(ringOf(adapter), station, tx);
    this->inTask([&] { ref.reset(); });
    this->wire_.detach(port);

    std::printf("\n%s transmit on the %s model, %u-byte frames%s\n", labels.family, labels.model, kLength,
                intervalSuffix().c_str());
    std::printf("%-34s %10s %14s\n", "path", "frames", "frames/s");
    std::printf("%-34s %10d %14.0f\n", "driver transmit (pool, ring, wire)", tx.frames, tx.rate());
    std::printf("%-34s %10d %14.0f\n", "model alone, a tail write a frame", kFrames, tx.modelPerWrite);
    std::printf("%-34s %10d %14.0f\n", "model alone, a tail write a burst", kFrames, tx.modelPerBurst);
    std::printf("%-34s %10s %14d\n", labels.lineName, "-", labels.lineRate);
    std::printf("driver at %.1f%% of %s\n", 100.0 * tx.rate() / labels.lineRate, labels.lineName);
    printTransmitWaits(tx);
    printTransmitRow(labels, tx);
    this->closeAdapter(holder);
  }
};

}  // namespace QXC
