// The network adapter of the RTL8139 family (driver kind 1): the controller
// receives into one contiguous ring that frames are copied out of, and sends
// from four transmit slots that point at the packets' own buffers.
#pragma once

#include "kclosure.h"
#include "krnl0lib/network/networkadapter.h"
#include "krnl0lib/othernics/rtl8139/rtl8139card.h"

namespace QXC {

// A fixed ring of packet pointers, filled by one side and emptied by the
// other: the count is the only field both touch.
class PacketPointerRing {
 public:
  static constexpr uint32_t kElement = sizeof(Packet*);

  bool allocate(uint32_t capacity);
  void release();
  bool allocated() const { return array_ != nullptr; }
  bool full() const { return __atomic_load_n(&count_, __ATOMIC_ACQUIRE) >= int32_t(capacity_); }
  bool empty() const { return __atomic_load_n(&count_, __ATOMIC_ACQUIRE) == 0; }
  int32_t count() const { return __atomic_load_n(&count_, __ATOMIC_ACQUIRE); }
  Packet* oldest() const { return *reinterpret_cast<Packet* const*>(array_ + readOffset_); }
  void append(Packet* packet);
  Packet* remove();

 private:
  uint8_t* array_ = nullptr;
  uint32_t capacity_ = 0;
  uint32_t readOffset_ = 0;
  uint32_t writeOffset_ = 0;
  volatile int32_t count_ = 0;
};

class Realtek100NicAdapter final : public NetworkAdapter {
 public:
  Realtek100NicAdapter(PciNode* node, uint32_t flags);
  ~Realtek100NicAdapter() override;

  // The factory's constructor for driver kind 1.
  static NetworkAdapter* construct(DeviceNode* node, uint32_t flags);

  void setMulticastList(const uint8_t (*addresses)[6], int count) override;
  int open() override;
  void stop() override;
  bool postRxBuffer(Packet* packet) override;
  bool takeRxPacket(Packet** out) override;
  bool isRxRingFull() override { return posted.full(); }
  bool sendPacket(Packet* packet) override;
  bool takeSentPacket(Packet** out) override;
  bool isTxRingFull() override { return sent.full(); }
  void setMacAddress(const uint8_t* address) override;
  bool isLinkUp() override;
  uint32_t getLinkState() override { return isLinkUp() ? kLinkUp | kLink100M : 0; }

  // The interrupt routine: true when a status word other than 0 was read.
  bool handleInterrupt();

  Rtl8139Card card;
  uint8_t nextTxSlot = 0;
  Packet* txSlots[4] = {};
  PacketPointerRing posted;
  PacketPointerRing sent;

 private:
  void _resetReceiver();
  void _releaseRings();
  _Delegate<bool()> _handler() { return _Delegate<bool()>(this, &Realtek100NicAdapter::handleInterrupt); }
  bool interruptActive_ = false;
};

}  // namespace QXC
