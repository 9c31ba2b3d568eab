// The receive and transmit queues of the igbe adapter: one ring of 1024
// advanced descriptors each, with the packets whose descriptors the
// controller owns.
#pragma once

#include "kernel/packet.h"
#include "kptr.h"
#include "krnl0lib/intel/igbe/igbechip.h"

namespace QXC {

class IgbeMac;

// One slot stays empty, so at most 1023 descriptors are outstanding.
constexpr int32_t kIgbeRingSize = 1024;
constexpr uint32_t kIgbeDescriptorBytes = 16;

// Advanced descriptor words.
namespace igbe {
constexpr uint8_t kTxDataType = 0x30, kTxTimestamp = 0x08, kTxCommand = 0x2B;
// kTxDone is tested in the same word, at byte 12, that carries the options and the payload length
// when posted.
constexpr uint32_t kTxUseContext = 0x80, kTxInsertIpChecksum = 0x100, kTxPayloadShift = 14, kTxDone = 0x1;
constexpr uint32_t kTxContextLengths = 0x00001C14, kTxContextCommand = 0x20200400, kTxContextL4 = 0x00000800;
constexpr uint32_t kRxEndOfPacket = 0x2;
// Bits of the status word at byte 8 of a finished receive descriptor; the length is in the word
// after it.
constexpr uint32_t kRxDone = 0x1, kRxTimestampInPacket = 0x8000, kRxTimestampLatched = 0x10000,
                   kRxHeaderOverflow = 0x800000, kRxIpChecksumError = 0x40000000, kRxError = 0x80000000;
constexpr uint32_t kRxTimestampHeader = 16;
constexpr uint32_t kTxdctlEnable = 0x02010108, kRxdctlEnable = 0x02010808;
constexpr uint32_t kSrrctlOneBuffer = 0x02000000, kSrrctl16K = 16, kSrrctlTimestamp = 0x40000000;
}  // namespace igbe

// A ring and the list of packets posted to it. The queue links packets but does not free them; its
// destructor releases only the ring memory.
class IgbeQueue : public IgbeChip, public SmartObj {
 public:
  explicit IgbeQueue(IgbeMac* mac);
  ~IgbeQueue() override;
  virtual bool init() = 0;
  virtual bool post(Packet* packet) = 0;
  virtual bool take(Packet** out) = 0;

  bool allocateRing();
  // Equal indices mean an empty ring, so full is one slot earlier: with head 0, tail 1023 is full.
  bool isFull() const { return (tail + 1) % ringSize == head; }
  uint8_t* descriptor(int32_t index) { return ring + uint32_t(index) * kIgbeDescriptorBytes; }
  // Register blocks of the queues lie 0x100 apart: TDT is 0x3818 for queue 0 and 0x3918 for queue
  // 1.
  uint32_t reg(uint32_t base) const { return base + 0x100 * uint32_t(queueIndex); }

  HwAccess* registers;
  int32_t queueIndex = 0;
  int32_t ringSize = kIgbeRingSize;
  void* dmaBlock = nullptr;
  // Nonzero once dmaBlock must be freed by this queue.
  uint8_t dmaOwned = 0;
  uint8_t* ring = nullptr;
  uint64_t ringPhysical = 0;
  // Next slot to fill; the tail register is written with the same index.
  int32_t tail = 0;
  // Slot of the oldest packet not yet taken back, advanced by software and not read from the
  // controller.
  int32_t head = 0;
  int32_t inFlightCount = 0;
  // Oldest posted packet; the list runs through backlogLink in posting order, which is also the
  // order of take().
  Packet* first = nullptr;
  Packet* last = nullptr;
  IgbeMac* mac;

 protected:
  void _append(Packet* packet);
  Packet* _unlinkFirst();
};

class IgbeTxQueue final : public IgbeQueue {
 public:
  using IgbeQueue::IgbeQueue;
  bool init() override;
  bool post(Packet* packet) override;
  bool take(Packet** out) override;
  // The data descriptor for packet (16 bytes).
  static void fillDescriptor(uint8_t* d, Packet* packet);
};

class IgbeRxQueue final : public IgbeQueue {
 public:
  using IgbeQueue::IgbeQueue;
  bool init() override;
  bool post(Packet* packet) override;
  bool take(Packet** out) override;

  // Copied from the configuration by init(); changing it while buffers are posted would make their
  // addresses disagree with SRRCTL.
  uint8_t timestampInBuffer = 0;
};

}  // namespace QXC
