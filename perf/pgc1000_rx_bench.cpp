// The PGC1000 frame grabber on its register model: frames per second
// received through a port's network ring (interrupt, receive task,
// consumer) and GVSP blocks per second completed by the card's assembler
// and taken back through the port's GVSP ring (interrupt, notification,
// task, repost), each beside the model alone driven by a bare loop with no
// driver work at all.
#include "../driver/src/krnl0lib/othernics/pgc1000/tests/pgc1000_model_fixture.h"

#include "model_rx_rate.h"
#include "paced_receive.h"

#include <chrono>
#include <cstdio>
#include <thread>
#include <vector>

namespace QXC {
namespace {

namespace dp = devices::pgc1000;

// The same two addresses appear three times: as bytes in each frame's IP header, as arguments of
// setGvspStreamTarget, and as 32-bit words written to the model's registers in the last part of
// the test. Change them together, or the stream set up will no longer be the one the frames carry.
constexpr uint8_t kCameraIp[4] = {169, 254, 64, 2}, kHostIp[4] = {169, 254, 64, 1};
constexpr uint16_t kStreamPort = 50000;
// One block carries 8 x 1400 = 11200 payload bytes, which is also the size allocated for each
// record's payload buffer.
constexpr int kPayloadPackets = 8, kPacketPayload = 1400;

// One GVSP datagram of the stream in an Ethernet frame (checksums left 0:
// the card does not look at them).
std::vector<uint8_t> gvspFrame(const uint8_t* to, uint16_t block, uint8_t format, uint32_t packetId, size_t payload) {
  // Ethernet, IPv4, UDP and GVSP headers, then the payload: 1450 bytes for a 1400-byte payload.
  // The fill value survives only in the payload, since every header byte is written below.
  std::vector<uint8_t> f(14 + 20 + 8 + 8 + payload, 0x3C);
  std::memcpy(&f[0], to, 6);
  const uint8_t from[6] = {0x02, 0x4F, 0x52, 0x56, 0x00, 0x40};
  std::memcpy(&f[6], from, 6);
  f[12] = 0x08, f[13] = 0x00;
  uint8_t* ip = &f[14];
  std::memset(ip, 0, 20);
  ip[0] = 0x45;
  // The IP length leaves out the Ethernet header and the UDP length also leaves out the IP header,
  // both high byte first. A 1400-byte payload gives 1436 (0x05, 0x9C) and 1416 (0x05, 0x88).
  const size_t ipLength = f.size() - 14;
  ip[2] = uint8_t(ipLength >> 8), ip[3] = uint8_t(ipLength);
  ip[8] = 64, ip[9] = 17;
  std::memcpy(ip + 12, kCameraIp, 4);
  std::memcpy(ip + 16, kHostIp, 4);
  uint8_t* udp = ip + 20;
  udp[0] = 0x0F, udp[1] = 0x00;
  udp[2] = uint8_t(kStreamPort >> 8), udp[3] = uint8_t(kStreamPort);
  const size_t udpLength = ipLength - 20;
  udp[4] = uint8_t(udpLength >> 8), udp[5] = uint8_t(udpLength), udp[6] = 0, udp[7] = 0;
  uint8_t* g = udp + 8;
  // GVSP header, high byte first: a zero status, the 16-bit block number, the packet format and
  // the 24-bit packet number.
  g[0] = 0, g[1] = 0, g[2] = uint8_t(block >> 8), g[3] = uint8_t(block), g[4] = format;
  g[5] = uint8_t(packetId >> 16), g[6] = uint8_t(packetId >> 8), g[7] = uint8_t(packetId);
  return f;
}

// The ten frames of one block in sending order: the leader (format 1) as packet 0, the payload
// (format 3) as packets 1 to 8, the trailer (format 2) as packet 9.
std::vector<std::vector<uint8_t>> blockFrames(const uint8_t* to, uint16_t block) {
  std::vector<std::vector<uint8_t>> frames;
  frames.push_back(gvspFrame(to, block, 1, 0, 36));
  for (int i = 1; i <= kPayloadPackets; ++i) frames.push_back(gvspFrame(to, block, 3, uint32_t(i), kPacketPayload));
  frames.push_back(gvspFrame(to, block, 2, kPayloadPackets + 1, 8));
  return frames;
}

class Pgc1000ReceiveRate : public Pgc1000ModelFixture {
 protected:
  const int kFrames = bench::workload(50000, 2000);
  const int kBlocks = bench::workload(20000, 300);
  static constexpr uint32_t kLength = 1514;
};

// The driver is measured first and closed before the bare loops write the same card's registers,
// so the two never compete for it. The GVSP records outlive the adapter, because the model part
// borrows the buffers of one of them.
TEST_F(Pgc1000ReceiveRate, DriverBesideTheModelAlone) {
  Plc2NicAdapter* adapter = nullptr;
  _Ptr<Device> holder;
  ASSERT_EQ(openPort(0, adapter, holder), 0) << reports();
  _NetRef ref(new CountingConsumer());
  // A borrowed pointer: ref owns the consumer, so counter must not be used after ref is reset.
  auto* counter = static_cast<CountingConsumer*>(ref.get());
  inTask([&] { ASSERT_EQ(counter->attach(adapter), 0); });
  DiscardingStation station;
  const int port = wire_.attach(&station);
  std::vector<uint8_t> frame = frameTo(adapter->macAddress, int(kLength), 0x11);
  // Bytes 6 to 11 are the Ethernet source address, set here to a sender different from the adapter
  // the frame is addressed to.
  const uint8_t sender[6] = {0x02, 0xAA, 0x00, 0x00, 0x00, 0x64};
  std::memcpy(&frame[6], sender, 6);

  // Network receive: the sender keeps at most 192 frames ahead (the ring
  // holds 255).
  const PacedReceive paced = sendPaced(wire_, port, frame, kLength, kFrames, 192, *counter, *model_,
                                       [] { std::this_thread::yield(); });
  const double driverSeconds = paced.seconds;
  const int driverFrames = paced.frames;
  const int driverDropped = paced.dropped;

  // GVSP: block records posted to the card, taken back and posted again by
  // a task that the port's GVSP notification wakes.
  const int ring = adapter->mac->gvspRingSize;
  std::vector<GvspPacket*> records;
  whileAdvancing([&] {
    for (int i = 0; i < ring - 1; ++i) {
      auto* p = new GvspPacket();
      if (p->leader.allocate(node_, 4096) != 0 || p->trailer.allocate(node_, 4096) != 0 ||
          p->payload.allocate(node_, kPayloadPackets * kPacketPayload) != 0)
        break;
      records.push_back(p);
    }
  });
  // The loop above stops at the first failed allocation, so a shortage shows up here instead of as
  // a smaller ring in the figures.
  ASSERT_EQ(int(records.size()), ring - 1);
  adapter->setGvspStreamTarget(kCameraIp, kHostIp, kStreamPort);
  for (GvspPacket* p : records) ASSERT_TRUE(adapter->postGvspBuffer(p));
  // Written by the task and read by the sending thread. It is only a count and publishes no other
  // data, so relaxed order is enough.
  std::atomic<int> taken{0};
  RealTimeTask* taker = task(150, _Delegate<void()>([&] {
    // Draining until null lets one wake-up serve several completed blocks. A block is counted
    // before its record is posted again, so the sender can briefly see room that is not there yet;
    // the spare records cover that.
    while (GvspPacket* p = adapter->takeGvspBuffer(false)) {
      taken.fetch_add(1, std::memory_order_relaxed);
      adapter->postGvspBuffer(p);
    }
  }));
  adapter->setGvspNotification(_Delegate<void()>([taker] { taker->trigger(); }));
  const int noSlotBefore = model_->blocksDropped();
  auto start = std::chrono::steady_clock::now();
  // The pacing leaves at most ring - 4 blocks outstanding, against ring - 1 posted records. With a
  // ring of 64 that is 60 blocks for 63 records, three to spare. After 120 s neither wait holds
  // any longer, so a stall ends the run with a short count.
  for (int b = 0; b < kBlocks; ++b) {
    while (b - taken.load(std::memory_order_relaxed) >= ring - 4 && secondsSince(start) < 120) std::this_thread::yield();
    // Block numbers run from 1 to 65535 and skip 0 on wrapping: b = 65534 gives 65535, b = 65535
    // gives 1.
    for (const auto& f : blockFrames(adapter->macAddress, uint16_t(b % 0xFFFF + 1)))
      wire_.transmit(port, f.data(), uint32_t(f.size()));
  }
  while (taken.load() < kBlocks && secondsSince(start) < 120) std::this_thread::yield();
  const double gvspSeconds = secondsSince(start);
  const int gvspBlocks = taken.load();
  const int gvspNoSlot = model_->blocksDropped() - noSlotBefore;
  // The notification is emptied before the reset, so later completions do not wake the taker
  // through it. The loop then takes records until none comes back, before the adapter is closed;
  // records still owns them.
  adapter->setGvspNotification(_Delegate<void()>());
  adapter->resetGvspFifos();
  while (adapter->takeGvspBuffer(true) != nullptr) {
  }

  // The blocks for the model alone need the port's address after the adapter has been closed,
  // hence the copy.
  uint8_t station0[6];
  std::memcpy(station0, adapter->macAddress, 6);
  inTask([&] { ref.reset(); });
  closeAdapter(holder);

  // The model alone: a bare loop hands the card a buffer for each frame and
  // a slot for each block, straight through its registers.
  _DmaBuffer<4096> descriptors, buffer;
  whileAdvancing([&] {
    ASSERT_EQ(descriptors.allocate(node_, 4096), 0);
    ASSERT_EQ(buffer.allocate(node_, 0x3000), 0);
  });
  dp::Pgc1000Model& model = *model_;
  model.access(dp::kRxDmaControl, 4, 1);
  const uint32_t rxBase = dp::kRxBaseAddress;
  start = std::chrono::steady_clock::now();
  for (int i = 0; i < kFrames; ++i) {
    // Channel registers lie 8 bytes apart from rxBase. Every frame gets the same descriptor and
    // buffer, as the contents are never read, and goes straight into port 0 without crossing the
    // wire.
    model.access(rxBase + 8 * dp::kChNetDescriptor, 8, descriptors.physicalAddress);
    model.access(rxBase + 8 * dp::kChNetData, 8, buffer.physicalAddress);
    model.receive(0, frame.data(), kLength);
  }
  const double modelSeconds = secondsSince(start);

  const uint32_t stream = dp::kStreamBase;
  model.access(stream + dp::kHostIp, 4, uint32_t(169) << 24 | 254u << 16 | 64u << 8 | 1u);
  model.access(stream + dp::kCameraIp, 4, uint32_t(169) << 24 | 254u << 16 | 64u << 8 | 2u);
  model.access(stream + dp::kGvspPort, 4, kStreamPort);
  model.access(stream + dp::kPayloadSize, 4, 0x5A00000);
  // Every block lands in this one record, which is free for it since the adapter was drained
  // above.
  GvspPacket* slot = records.front();
  const int modelCompletedBefore = model.blocksCompleted();
  // Sixteen blocks are built ahead and reused in turn, so the timed loop below spends nothing on
  // building frames and neighbouring blocks still differ in number.
  std::vector<std::vector<std::vector<uint8_t>>> blocks;
  for (int b = 0; b < 16; ++b) blocks.push_back(blockFrames(station0, uint16_t(b + 1)));
  start = std::chrono::steady_clock::now();
  for (int b = 0; b < kBlocks; ++b) {
    model.access(rxBase + 8 * dp::kChGvspDescriptor, 8, descriptors.physicalAddress);
    model.access(rxBase + 8 * dp::kChLeader, 8, slot->leader.physicalAddress);
    model.access(rxBase + 8 * dp::kChTrailer, 8, slot->trailer.physicalAddress);
    model.access(rxBase + 8 * dp::kChPayload, 8, slot->payload.physicalAddress);
    for (const auto& f : blocks[size_t(b % 16)]) model.receive(0, f.data(), uint32_t(f.size()));
  }
  const double modelGvspSeconds = secondsSince(start);
  // Taken from the model's own counter rather than assumed to be kBlocks, so the printed rate
  // covers only blocks it really completed.
  const int modelBlocks = model.blocksCompleted() - modelCompletedBefore;
  // The station is a local of this test while the wire belongs to the fixture, so it has to come
  // off before the test returns.
  wire_.detach(port);
  whileAdvancing([&] {
    for (GvspPacket* p : records) delete p;
  });

  std::printf("\nPGC1000 receive on the frame grabber model, %u-byte frames; blocks of %d x %d payload bytes\n",
              kLength, kPayloadPackets, kPacketPayload);
  std::printf("%-40s %10s %14s %9s\n", "path", "count", "per second", "dropped");
  std::printf("%-40s %10d %14.0f %9d\n", "driver frames (interrupt, task, consumer)", driverFrames,
              driverFrames / driverSeconds, driverDropped);
  std::printf("%-40s %10d %14.0f %9s\n", "model alone frames (bare re-arm loop)", kFrames, kFrames / modelSeconds, "-");
  std::printf("%-40s %10d %14.0f %9d\n", "driver blocks (interrupt, task, repost)", gvspBlocks,
              gvspBlocks / gvspSeconds, gvspNoSlot);
  std::printf("%-40s %10d %14.0f %9s\n", "model alone blocks (bare re-arm loop)", modelBlocks,
              modelBlocks / modelGvspSeconds, "-");
  std::printf("\n");
  bench::printSummaryRow("PGC1000 receive, " + std::to_string(kLength) + "-byte frames",
                         bench::figure(driverFrames / driverSeconds) + " frames/s, " + std::to_string(driverDropped) +
                             " dropped",
                         "every frame received", "model alone " + bench::figure(kFrames / modelSeconds) + " frames/s",
                         driverFrames == kFrames && driverDropped == 0);
  // The row counts as met only if every block sent was taken back and the model found a slot for
  // each; a run cut off by the time limit misses the first condition.
  bench::printSummaryRow("PGC1000 GVSP blocks completed",
                         bench::figure(gvspBlocks / gvspSeconds) + " blocks/s, " + std::to_string(gvspNoSlot) +
                             " without a buffer",
                         "every block taken back",
                         "model alone " + bench::figure(modelBlocks / modelGvspSeconds) + " blocks/s",
                         gvspBlocks == kBlocks && gvspNoSlot == 0);
}

}  // namespace
}  // namespace QXC
