// The receive and transmit descriptor rings of the Pro/1000 controllers.
#pragma once

#include "e1000chip.h"
#include "kernel/packet.h"
#include "kptr.h"

namespace QXC {

class E1000MacBase;

constexpr uint32_t kE1000RingCount = 1024;
constexpr uint32_t kE1000DescriptorBytes = 16;
constexpr uint32_t kE1000RingAlignment = 256;

#pragma pack(push, 1)
struct E1000RxDescriptor {
  uint64_t address;
  uint16_t length;
  uint16_t checksum;
  uint8_t status;
  uint8_t errors;
  uint16_t special;
};
struct E1000TxDescriptor {
  uint64_t address;
  uint64_t command;  // length, type, command; done bit written by the controller
};
#pragma pack(pop)
static_assert(sizeof(E1000RxDescriptor) == kE1000DescriptorBytes);
static_assert(sizeof(E1000TxDescriptor) == kE1000DescriptorBytes);

class E1000Queue : public E1000Chip, public SmartObj {
 public:
  E1000Queue(HwAccess* regs, E1000MacBase* mac) : E1000Chip(regs), mac(mac) {}
  ~E1000Queue() override;
  static void* operator new(size_t size) { return _allocBlock(size); }
  static void operator delete(void* p) { _freeBlock(p); }

  virtual void init() = 0;
  virtual bool post(Packet* packet) = 0;
  virtual bool take(Packet** out) = 0;

  // Device memory for 1024 descriptors; 0 or a reported code.
  int32_t allocateRing(PciNode* node);
  bool isFull() const { return (tail + 1) % count == head; }
  // Programs base, length, head and tail of the block at base.
  void _program(uint32_t base);
  // Drops the packets still on the ring.
  void _dropAll();

  uint32_t index = 0;
  uint32_t count = 0;
  void* block = nullptr;
  uint8_t blockOwned = 0;
  uint8_t* ring = nullptr;
  uint64_t ringPhys = 0;
  uint32_t tail = 0;
  uint32_t head = 0;
  uint32_t inFlight = 0;
  // The packet of each descriptor slot, in ring order (head..tail).
  Packet* slots[kE1000RingCount] = {};
  E1000MacBase* mac;
};

class E1000RxQueue final : public E1000Queue {
 public:
  using E1000Queue::E1000Queue;
  void init() override;
  bool post(Packet* packet) override;
  bool take(Packet** out) override;
  uint32_t _block() const { return index < 4 ? e1000::kRxRingBase + e1000::kRingStride * index
                                              : e1000::kRxRingBaseHigh + e1000::kRingStrideHigh * index; }
};

class E1000TxQueue final : public E1000Queue {
 public:
  using E1000Queue::E1000Queue;
  void init() override;
  bool post(Packet* packet) override;
  bool take(Packet** out) override;
  uint32_t _block() const { return index < 4 ? e1000::kTxRingBase + e1000::kRingStride * index
                                              : e1000::kTxRingBaseHigh + e1000::kRingStrideHigh * index; }

  uint8_t extended = 0;
};

}  // namespace QXC
