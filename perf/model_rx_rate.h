// Frames per second received through an Intel driver on its register model,
// beside the model's own maximum rate: the same frames DMA'd into the same
// ring while a bare loop gives each descriptor straight back, with no driver
// work at all. The gap is the driver's (and the stack's) share.
//
// The driver row runs the whole path: the model's message interrupt, the
// adapter's interrupt routine on a dedicated CPU, its receive task taking the
// ring and refilling it, and a consumer that counts. The sender keeps at most
// 768 frames ahead of the consumer, so the ring never overflows; a second
// driver row sends at line rate without waiting and counts what is dropped.
#pragma once

#include "machine/physical_memory.h"
#include "model_tx_rate.h"
#include "summary_row.h"
#include "workload.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <thread>
#include <vector>

namespace QXC {

// The receive ring's registers of a family, and its length in descriptors.
struct ReceiveRing {
  uint32_t baseLow, baseHigh, head, tail;
  uint32_t length;
};

// The family's name and the line rate it is measured against.
struct ReceiveRateLabels {
  const char* family;
  const char* model;
  const char* lineName;
  int lineRate;  // 1,514-byte frames per second
};

// Fixture: a family's IntelModelFixture.
template <class Fixture>
class ModelReceiveRate : public ModelTransmitRate<Fixture> {
 protected:
  using Base = ModelTransmitRate<Fixture>;
  using Base::kFrames;
  using Base::kLength;
  using Base::secondsSince;

  // Both rows, printed as a table; sender is the source address of the frames.
  // txRingOf (null: no rows of the model alone) gives the transmit ring.
  void measure(const ReceiveRing& ring, const ReceiveRateLabels& labels, const uint8_t (&sender)[6],
               TransmitRing (*txRingOf)(typename Fixture::Adapter*) = nullptr) {
    typename Fixture::Adapter* adapter = nullptr;
    _Ptr<Device> holder;
    // The receive interval stays 0: only the transmit vector is throttled.
    ASSERT_EQ(this->openAdapter(adapter, holder, this->transmitConfig()), 0) << Fixture::reports();
    _NetRef ref(new CountingConsumer());
    auto* counter = static_cast<CountingConsumer*>(ref.get());
    this->inTask([&] {
      ASSERT_TRUE(this->awaitInTask([&] { return adapter->isLinkUp(); }));
      ASSERT_EQ(counter->attach(adapter), 0);
    });

    CountingStation station;
    const int port = this->wire_.attach(&station);
    std::vector<uint8_t> frame = frameTo(Fixture::kStationMac, int(kLength), 0x11);
    std::memcpy(&frame[6], sender, 6);

    auto& model = *this->model_;
    const int droppedBefore = model.framesDropped();
    const int interruptsBefore = model.interruptsSent();
    auto start = std::chrono::steady_clock::now();
    for (int sent = 0; sent < kFrames; ++sent) {
      while (sent - counter->count.load(std::memory_order_relaxed) >= 768) std::this_thread::yield();
      this->wire_.transmit(port, frame.data(), kLength);
    }
    while (counter->count.load() < kFrames && secondsSince(start) < 120) std::this_thread::yield();
    const double driverSeconds = secondsSince(start);
    const int driverFrames = counter->count.load();
    const int driverDropped = model.framesDropped() - droppedBefore;
    const int driverInterrupts = model.interruptsSent() - interruptsBefore;

    // At line rate with a sender that never waits for the consumer: what the
    // driver does not take in time the model drops, and is counted.
    const int countedBefore = counter->count.load();
    const int droppedBeforeLine = model.framesDropped();
    const double frameTime = 1.0 / labels.lineRate;
    // The sender also notes the longest time the consumer's count stood
    // still while frames waited for it: what drops frames at line rate.
    double longestStall = 0, countMovedAt = 0;
    int lastCount = counter->count.load();
    start = std::chrono::steady_clock::now();
    for (int sent = 0; sent < kFrames; ++sent) {
      double now;
      while ((now = secondsSince(start)) < sent * frameTime) {
      }
      const int count = counter->count.load(std::memory_order_relaxed);
      if (count != lastCount || count - countedBefore + model.framesDropped() - droppedBeforeLine >= sent) {
        lastCount = count;
        countMovedAt = now;
      } else if (now - countMovedAt > longestStall) {
        longestStall = now - countMovedAt;
      }
      this->wire_.transmit(port, frame.data(), kLength);
    }
    const double offeredRate = kFrames / secondsSince(start);
    // Until every frame is either counted or dropped, or the count stood
    // still for half a second.
    for (int last = -1, still = 0; still < 500;) {
      const int now = counter->count.load() - countedBefore;
      if (now + model.framesDropped() - droppedBeforeLine >= kFrames) break;
      still = now == last ? still + 1 : 0;
      last = now;
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    const int lineFrames = counter->count.load() - countedBefore;
    const int lineDropped = model.framesDropped() - droppedBeforeLine;

    // Transmit: frames of a pool sent to the station as fast as the ring
    // hands the packets back.
    typename Base::TransmitResult tx = this->transmitFromPool(counter, station);
    if (txRingOf != nullptr) this->measureModelAlone(txRingOf(adapter), station, tx);

    // The model alone: no interrupt, no task; each written-back descriptor is
    // posted again with its buffer and the tail moved past it.
    this->inTask([&] { ref.reset(); });
    machine::PciFunctionModel& f = *this->machine_->pci().function(0, this->placement_.slot, 0);
    f.writeConfig(f.msiCapability() + 2, 2, 0);
    // The buffers the driver left posted; a slot it had not refilled (its
    // address was written over) borrows the first posted buffer.
    machine::PhysicalMemory& memory = this->machine_->memory();
    const uint64_t ringBase = uint64_t(model.peek(ring.baseHigh)) << 32 | model.peek(ring.baseLow);
    std::vector<uint8_t> posted(size_t(ring.length) * 16, 0);
    for (uint32_t i = 0; i < ring.length; ++i) std::memcpy(&posted[i * 16], memory.toKernel(ringBase + i * 16), 16);
    const uint8_t* spare = nullptr;
    for (uint32_t i = 0; i < ring.length && spare == nullptr; ++i) {
      uint64_t address;
      std::memcpy(&address, &posted[i * 16], 8);
      if (address != 0) spare = &posted[i * 16];
    }
    ASSERT_NE(spare, nullptr) << "the driver left buffers posted";
    const std::vector<uint8_t> borrowed(spare, spare + 16);
    for (uint32_t i = 0; i < ring.length; ++i) {
      uint64_t address;
      std::memcpy(&address, &posted[i * 16], 8);
      if (address == 0) std::memcpy(&posted[i * 16], borrowed.data(), 16);
      std::memcpy(memory.toKernel(ringBase + i * 16), &posted[i * 16], 16);
    }
    const uint32_t head0 = model.peek(ring.head);
    model.writeRegister(ring.tail, (head0 + ring.length - 1) % ring.length);
    start = std::chrono::steady_clock::now();
    for (int i = 0; i < kFrames; ++i) {
      const uint32_t slot = model.peek(ring.head);
      model.deliver(frame.data(), kLength);
      std::memcpy(memory.toKernel(ringBase + slot * 16), &posted[slot * 16], 16);
      model.writeRegister(ring.tail, slot);
    }
    const double modelSeconds = secondsSince(start);
    this->wire_.detach(port);

    std::printf("\n%s receive on the %s model, %u-byte frames%s\n", labels.family, labels.model, kLength,
                this->sendInterval_ != 0 ? (" (transmit row" + this->intervalSuffix() + ")").c_str() : "");
    std::printf("%-34s %10s %14s %9s\n", "path", "frames", "frames/s", "dropped");
    std::printf("%-34s %10d %14.0f %9d\n", "driver (interrupt, task, consumer)", driverFrames,
                driverFrames / driverSeconds, driverDropped);
    std::printf("%-34s %10d %14.0f %9d\n", "driver, sender at line rate", lineFrames, offeredRate, lineDropped);
    std::printf("%-34s %10d %14.0f %9s\n", "model alone (bare re-arm loop)", kFrames, kFrames / modelSeconds, "-");
    std::printf("%-34s %10d %14.0f %9s\n", "driver transmit (pool, ring, wire)", tx.frames, tx.rate(), "-");
    std::printf("%-34s %10d %14.0f %9s\n", "model alone, a tail write a frame", kFrames, tx.modelPerWrite, "-");
    std::printf("%-34s %10d %14.0f %9s\n", "model alone, a tail write a burst", kFrames, tx.modelPerBurst, "-");
    std::printf("%-34s %10s %14d %9s\n", labels.lineName, "-", labels.lineRate, "-");
    std::printf("driver row: %d interrupts, %.2f a frame, %.2f us a frame\n", driverInterrupts,
                driverFrames > 0 ? double(driverInterrupts) / driverFrames : 0.0,
                driverFrames > 0 ? driverSeconds * 1e6 / driverFrames : 0.0);
    std::printf("sender at line rate: the consumer's count stood still for at most %.0f us (%.0f frames' time;"
                " %d receive buffers posted)\n",
                longestStall * 1e6, longestStall * labels.lineRate, int(kMaxPostedRxBuffers));
    std::printf("driver share of the cost per frame: %.0f%%\n",
                100.0 * (1.0 - (driverSeconds == 0 ? 0 : modelSeconds / driverSeconds)));
    std::printf("driver at %.1f%% of %s\n", 100.0 * driverFrames / driverSeconds / labels.lineRate, labels.lineName);
    this->printTransmitWaits(tx);
    const double driverRate = driverFrames / driverSeconds;
    bench::printSummaryRow(std::string(labels.family) + " receive, " + std::to_string(kLength) + "-byte frames",
                           bench::figure(driverRate) + " frames/s, " + std::to_string(driverDropped) + " dropped",
                           std::string("at or above ") + labels.lineName,
                           std::string(labels.lineName) + " " + std::to_string(labels.lineRate) + "; model alone " +
                               bench::figure(kFrames / modelSeconds) + " frames/s",
                           driverRate >= labels.lineRate && driverFrames == kFrames);
    this->printTransmitRow({labels.family, labels.model, labels.lineName, labels.lineRate}, tx);
    bench::printSummaryRow(std::string(labels.family) + " receive at line rate, sender not waiting",
                           std::to_string(lineFrames) + " of " + std::to_string(kFrames) + " received, " +
                               std::to_string(lineDropped) + " dropped",
                           "none dropped",
                           "offered " + bench::figure(offeredRate) + " frames/s; consumer stood still at most " +
                               bench::figure(longestStall * 1e6) + " us (" +
                               bench::figure(longestStall * labels.lineRate) + " frames' time, " +
                               std::to_string(kMaxPostedRxBuffers) + " buffers posted)",
                           lineDropped == 0 && lineFrames == kFrames);

    this->closeAdapter(holder);
  }
};

}  // namespace QXC
