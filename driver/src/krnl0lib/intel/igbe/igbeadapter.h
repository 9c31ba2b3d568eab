// The network adapter of the Intel gigabit controllers from the 82575 to the
// I226 (driver kind 5).
#pragma once

#include "krnl0lib/intel/igbe/igbemac.h"
#include "krnl0lib/network/networkadapter.h"

namespace QXC {

class IntelGbeNicAdapter final : public NetworkAdapter {
 public:
  IntelGbeNicAdapter(DeviceNode* node, uint32_t flags);
  ~IntelGbeNicAdapter() override;

  // The factory's constructor for driver kind 5.
  static NetworkAdapter* construct(DeviceNode* node, uint32_t flags);

  void linkChanged() override;
  void setMulticastList(const uint8_t (*addresses)[6], int count) override;
  int getMaxFrameSize() override;
  int getBufferSize() override;
  int getRxPacketBufferSize() override;
  int setFlowControlConfig(const void* record) override;
  int getFlowControlConfig(void* record) override;
  int getTimestampBits() override;
  int64_t readSystemTime() override;
  int64_t readTxTimestamp() override;
  bool supportsFlowControl() override { return true; }
  bool offloadChecksum() override { return true; }
  bool supportsHwTimestamp() override;
  bool supportsPtpTimestamp() override { return supportsHwTimestamp(); }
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

  // The interrupt routine: true when any cause was found.
  bool onInterrupt();

  IgbeMac* mac = nullptr;
  uint16_t deviceId;
  IgbeConfig igbeConfig = {};
  // Interrupts taken and the causes they carried (for the statistics of tests and tools).
  volatile uint32_t interrupts = 0;

 private:
  PciNode* _pciNode() const;
  _Delegate<bool()> _handler() { return _Delegate<bool()>(this, &IntelGbeNicAdapter::onInterrupt); }
  bool interruptActive = false;
};

}  // namespace QXC
