// The network adapter of the Intel X710, XL710, XXV710 and X722 controllers
// (driver kind 7): everything controller-specific is in its MAC.
#pragma once

#include "krnl0lib/intel/i40e/i40gbemac.h"
#include "krnl0lib/network/networkadapter.h"

namespace QXC {

// Owns its MAC through a plain pointer. The pointer is null before open and after stop, so new
// methods need the same null check as the existing ones.
class Intel40GbeNicAdapter final : public NetworkAdapter {
 public:
  Intel40GbeNicAdapter(DeviceNode* node, uint32_t flags);
  ~Intel40GbeNicAdapter() override;

  // The factory's constructor for driver kind 7.
  static NetworkAdapter* construct(DeviceNode* node, uint32_t flags);

  void linkChanged() override;
  // The list is ignored, and nothing is programmed from it.
  void setMulticastList(const uint8_t (*)[6], int) override {}
  int getMaxFrameSize() override;
  int getBufferSize() override;
  int getRxPacketBufferSize() override;
  int setFlowControlConfig(const void* record) override;
  int getFlowControlConfig(void* record) override;
  // Stamps are joined from two 32-bit register halves, so they use the full 64 bits.
  int getTimestampBits() override { return 64; }
  int64_t readSystemTime() override;
  int64_t readTxTimestamp() override;
  bool supportsFlowControl() override { return true; }
  bool offloadChecksum() override { return false; }
  bool supportsHwTimestamp() override { return false; }
  bool supportsPtpTimestamp() override { return true; }
  int readModuleData(void* buffer, int offset, int length) override;
  bool hasGvspReceiver() override { return false; }
  int open() override;
  int start() override;
  void stop() override;
  bool postRxBuffer(Packet* packet) override;
  bool takeRxPacket(Packet** out) override;
  bool isRxRingFull() override;
  // Does nothing, so a caller cannot count on an interrupt following; the same holds for
  // forceTxInterrupt.
  void forceRxInterrupt() override {}
  bool sendPacket(Packet* packet) override;
  bool takeSentPacket(Packet** out) override;
  bool isTxRingFull() override;
  void forceTxInterrupt() override {}
  void setMacAddress(const uint8_t* address) override;
  bool isLinkUp() override;
  uint32_t getLinkState() override;
  int readStatistic(uint32_t id, uint64_t* value) override;

  // The MAC's event flags: 1 transmit, 2 receive, 4 link.
  void onMacEvent(uint32_t flags);

  // Created by open and deleted by stop, by the destructor through stop, or by the next open.
  I40GbeMac* mac = nullptr;
  // Zero when the node is null or not a PCI node.
  uint16_t deviceId;

 private:
  PciNode* _pciNode() const;
};

}  // namespace QXC
