// The receive and transmit queue of the 40 GbE adapter: one ring of 4096
// 16-byte descriptors each, with the packets whose descriptors the
// controller owns, oldest first. Their contexts live in the host memory
// cache; enable, tail and head registers are reached through the mapped BAR.
#pragma once

#include "kernel/packet.h"
#include "kptr.h"
#include "krnl0lib/intel/i40e/i40gbeaccess.h"
#include "krnl0lib/intel/i40e/i40gberegs.h"

namespace QXC {

class I40GbeMac;

class I40GbeQueue : public I40GbeAccess, public SmartObj {
 public:
  explicit I40GbeQueue(I40GbeMac* mac);
  ~I40GbeQueue() override;
  virtual int32_t init() = 0;
  virtual bool post(Packet* packet) = 0;
  virtual bool take(Packet** out) = 0;

  bool isFull() const { return (tail + 1) % ringSize == head; }
  uint8_t* descriptor(int32_t index) { return ring + uint32_t(index) * 16; }
  // The queue's register of a per-queue bank in the mapped BAR.
  uint32_t bank(uint32_t first) const { return first + 4 * uint32_t(queueIndex); }
  // Polls a queue enable register for its status bit.
  bool _awaitEnabled(uint32_t first, bool enabled);

  int32_t queueIndex = 0;
  int32_t ringSize = i40gbe::kRingSize;
  int32_t tail = 0;
  int32_t head = 0;
  int32_t inFlightCount = 0;
  Packet* first = nullptr;
  Packet* last = nullptr;
  I40GbeMac* mac;
  void* ringBlock = nullptr;
  uint8_t ringOwned = 0;
  uint8_t* ring = nullptr;
  uint64_t ringPhysical = 0;
  int32_t ringBytes = 0;

 protected:
  // what names the queue in the reports ("rx" or "tx").
  int32_t _allocateRing(const char* what);
  void _append(Packet* packet);
  Packet* _unlinkFirst();
};

class I40GbeRxQueue final : public I40GbeQueue {
 public:
  using I40GbeQueue::I40GbeQueue;
  ~I40GbeRxQueue() override;
  int32_t init() override;
  bool post(Packet* packet) override;
  bool take(Packet** out) override;
  // The 32-byte receive queue context.
  static void buildContext(uint8_t* context, uint64_t ringPhysical, int32_t ringSize, int32_t bufferSize);
};

class I40GbeTxQueue final : public I40GbeQueue {
 public:
  using I40GbeQueue::I40GbeQueue;
  ~I40GbeTxQueue() override;
  int32_t init() override { return create(); }
  int32_t create();
  bool post(Packet* packet) override;
  bool take(Packet** out) override;
  // The 128-byte transmit queue context.
  static void buildContext(uint8_t* context, uint64_t ringPhysical, int32_t ringSize, bool ptpTimestamps,
                           uint32_t queueSetHandle);
};

// Sets width bits of a little-endian bit field starting at bit low.
void _setContextBits(uint8_t* context, uint32_t low, uint32_t width, uint64_t value);

}  // namespace QXC
