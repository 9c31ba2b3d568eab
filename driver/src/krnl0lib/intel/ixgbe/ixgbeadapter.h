// The network adapter of the Intel 10 gigabit controllers of the 82599, X540
// and X550 families (driver kind 6).
#pragma once

#include "krnl0lib/intel/ixgbe/ixgbemac.h"
#include "krnl0lib/network/networkadapter.h"

namespace QXC {

// Passes most of the interface on to the MAC object it owns, using receive queue 0 and send queue
// 0. The capability answers given inline are constants and hold without an open device.
class IntelXGbeNicAdapter final : public NetworkAdapter {
 public:
  IntelXGbeNicAdapter(DeviceNode* node, uint32_t flags);
  ~IntelXGbeNicAdapter() override;

  // The factory's constructor for driver kind 6.
  static NetworkAdapter* construct(DeviceNode* node, uint32_t flags);

  void linkChanged() override;
  void setMulticastList(const uint8_t (*addresses)[6], int count) override;
  int getMaxFrameSize() override;
  int getBufferSize() override;
  int getRxPacketBufferSize() override;
  int setFlowControlConfig(const void* record) override;
  int getFlowControlConfig(void* record) override;
  int getTimestampBits() override { return 64; }
  int64_t readSystemTime() override;
  int64_t readTxTimestamp() override;
  bool supportsFlowControl() override { return true; }
  bool offloadChecksum() override { return true; }
  bool supportsHwTimestamp() override { return false; }
  bool supportsPtpTimestamp() override;
  bool hasGvspReceiver() override { return false; }
  int open() override;
  int start() override;
  void stop() override;
  bool postRxBuffer(Packet* packet) override;
  bool takeRxPacket(Packet** out) override;
  bool isRxRingFull() override;
  void forceRxInterrupt() override;
  bool sendPacket(Packet* packet) override;
  bool takeSentPacket(Packet** out) override;
  bool isTxRingFull() override;
  void forceTxInterrupt() override;
  void setMacAddress(const uint8_t* address) override;
  bool isLinkUp() override;
  uint32_t getLinkState() override;
  int readStatistic(uint32_t index, uint64_t* value) override;

  // The interrupt routine: true when a queue or link cause was found.
  bool onInterrupt();

  // Owned. Created by open(), deleted and set back to null by stop().
  IXGbeMac* mac = nullptr;
  uint16_t deviceId;
  // The MAC holds a pointer to this member, so it must stay in place for as long as mac exists.
  IXGbeConfig xgbeConfig = {};
  // Counted up with a relaxed atomic add in onInterrupt() whenever there is a MAC, even if no
  // cause is set.
  volatile uint32_t interrupts = 0;

 private:
  PciNode* _pciNode() const;
  // start() and stop() both build their delegate here, so the same object and method are named
  // when the interrupt is activated and when it is removed.
  _Delegate<bool()> _handler() { return _Delegate<bool()>(this, &IntelXGbeNicAdapter::onInterrupt); }
  void _unmaskCauses(uint32_t fired);
  bool interruptActive = false;
};

}  // namespace QXC
