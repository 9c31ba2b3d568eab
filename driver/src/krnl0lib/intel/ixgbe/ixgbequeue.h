// The receive and transmit queues of the ixgbe adapter: one ring of 0x3000
// advanced descriptors each (the formats of the igbe rings), with the packets
// whose descriptors the controller owns.
#pragma once

#include "kernel/packet.h"
#include "kptr.h"
#include "krnl0lib/intel/ixgbe/ixgbechip.h"

namespace QXC {

// Keeps one descriptor ring per queue and computes the addresses of the registers that control it.
// The shared base holds the ring memory, its two indices and the list of packets in flight, while
// the two final classes supply set-up, shutdown, posting and completion for their direction. Ring
// indices, packet list and count describe the same packets, so they have to change together.
class IXGbeMac;

// 0x3000 is 12288 descriptors; at 16 bytes each the ring takes 0x30000 bytes, the length the tests
// expect in RDLEN and TDLEN.
constexpr int32_t kIXGbeRingSize = 0x3000;
constexpr uint32_t kIXGbeDescriptorBytes = 16;

namespace ixgbe {
// Register of queue n in a block that continues at highBase from queue 64.
inline uint32_t queueRegister(uint32_t lowBase, uint32_t highBase, uint32_t n) {
  // Queues lie 0x40 apart in both blocks: RDBAL is 0x1FC0 for queue 63 and 0xD000 for queue 64.
  return n < 64 ? lowBase + 0x40 * n : highBase + 0x40 * (n - 64);
}
inline uint32_t RDBAL(uint32_t n) { return queueRegister(0x1000, 0xD000, n); }
inline uint32_t RDBAH(uint32_t n) { return queueRegister(0x1004, 0xD004, n); }
inline uint32_t RDLEN(uint32_t n) { return queueRegister(0x1008, 0xD008, n); }
inline uint32_t RDH(uint32_t n) { return queueRegister(0x1010, 0xD010, n); }
inline uint32_t RDT(uint32_t n) { return queueRegister(0x1018, 0xD018, n); }
inline uint32_t RXDCTL(uint32_t n) { return queueRegister(0x1028, 0xD028, n); }
inline uint32_t RXQ_DROP(uint32_t n) { return queueRegister(0x102C, 0xD02C, n); }
// The first sixteen queues use a compact table with a stride of 4: queue 15 is at 0x213C, queue 16
// at 0x1414.
inline uint32_t SRRCTL(uint32_t n) { return n <= 15 ? 0x2100 + 4 * n : queueRegister(0x1014, 0xD014, n); }
inline uint32_t DCA_RXCTRL(uint32_t n) { return n <= 15 ? 0x2200 + 4 * n : queueRegister(0x100C, 0xD00C, n); }
// Transmit registers run on without a second block, so queue 64 is at 0x7000.
inline uint32_t TDBAL(uint32_t n) { return 0x6000 + 0x40 * n; }
inline uint32_t TDBAH(uint32_t n) { return 0x6004 + 0x40 * n; }
inline uint32_t TDLEN(uint32_t n) { return 0x6008 + 0x40 * n; }
inline uint32_t DCA_TXCTRL(uint32_t n) { return 0x600C + 0x40 * n; }
inline uint32_t TDH(uint32_t n) { return 0x6010 + 0x40 * n; }
inline uint32_t TDT(uint32_t n) { return 0x6018 + 0x40 * n; }
inline uint32_t TXDCTL(uint32_t n) { return 0x6028 + 0x40 * n; }
inline uint32_t TDWBAL(uint32_t n) { return 0x6038 + 0x40 * n; }
inline uint32_t TDWBAH(uint32_t n) { return 0x603C + 0x40 * n; }

constexpr uint32_t kTxdctlEnable = 0x02010120, kSrrctlOneBuffer = 0x02000000, kRxdctlLengthEnable = 0x8000;
constexpr uint32_t kRxEndOfPacket = 0x2;
constexpr uint32_t kRxDone = 0x1, kRxTimestamp = 0x10000, kRxIpChecksumError = 0x80000000, kRxErrors = 0x3B800000;
}  // namespace ixgbe

class IXGbeQueue : public IXGbeChip, public SmartObj {
 public:
  IXGbeQueue(IXGbeMac* mac, uint32_t bufferSize);
  ~IXGbeQueue() override;
  virtual bool init() = 0;
  virtual bool disable() = 0;
  virtual bool post(Packet* packet) = 0;
  virtual bool take(Packet** out) = 0;

  bool allocateRing();
  // One slot stays empty, because a completely filled ring would have tail equal to head and look
  // like an empty one. With 12288 slots, 12287 can be used; tail 12287 wraps to 0 in the
  // comparison.
  bool isFull() const { return (tail + 1) % ringSize == head; }
  // The index is neither wrapped nor checked, so callers keep it from 0 to ringSize - 1.
  uint8_t* descriptor(int32_t index) { return ring + uint32_t(index) * kIXGbeDescriptorBytes; }
  // Packets still on the ring go back to their pools.
  void dropInFlight();

  HwAccess* registers;
  int32_t queueIndex = 0;
  int32_t ringSize = kIXGbeRingSize;
  void* dmaBlock = nullptr;
  uint8_t dmaOwned = 0;
  uint8_t* ring = nullptr;
  uint64_t ringPhysical = 0;
  int32_t tail = 0;
  int32_t head = 0;
  int32_t inFlightCount = 0;
  // Whoever keeps ownership of posted packets has to clear both ends and inFlightCount before the
  // queue goes, as the tests do.
  Packet* first = nullptr;
  Packet* last = nullptr;
  IXGbeMac* mac;
  uint32_t bufferSize;

 protected:
  void _append(Packet* packet);
  Packet* _unlinkFirst();
  bool _pollEnable(uint32_t offset, bool set, int64_t interval);
};

class IXGbeTxQueue final : public IXGbeQueue {
 public:
  using IXGbeQueue::IXGbeQueue;
  bool init() override;
  bool disable() override;
  bool post(Packet* packet) override;
  bool take(Packet** out) override;
};

class IXGbeRxQueue final : public IXGbeQueue {
 public:
  using IXGbeQueue::IXGbeQueue;
  bool init() override;
  bool disable() override;
  bool post(Packet* packet) override;
  bool take(Packet** out) override;
};

}  // namespace QXC
