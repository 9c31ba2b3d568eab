// The network adapter of the Intel E810 100 Gbit/s controller (driver kind 8).
#pragma once

#include "krnl0lib/intel/ice/icemac.h"
#include "krnl0lib/network/networkadapter.h"

namespace QXC {

class Intel100GbeNicAdapter final : public NetworkAdapter {
 public:
  Intel100GbeNicAdapter(DeviceNode* node, uint32_t flags);
  ~Intel100GbeNicAdapter() override;

  // The factory's constructor for driver kind 8.
  static NetworkAdapter* construct(DeviceNode* node, uint32_t flags);

  void linkChanged() override;
  void setMulticastList(const uint8_t (*)[6], int) override {}
  int getMaxFrameSize() override;
  int getBufferSize() override;
  int getRxPacketBufferSize() override;
  int setFlowControlConfig(const void* record) override;
  int getFlowControlConfig(void* record) override;
  int getTimestampBits() override { return 40; }
  int64_t readSystemTime() override { return 0; }
  int64_t readTxTimestamp() override;
  // Open programs the pauses of connectionParams and, with ptpTimestamps, the
  // PHY timer of the transmit stamps: configure must let both through.
  bool supportsFlowControl() override { return true; }
  bool offloadChecksum() override { return false; }
  bool supportsHwTimestamp() override { return false; }
  bool supportsPtpTimestamp() override { return true; }
  int readModuleData(void*, int, int) override { return QXERROR_NOT_SUPPORTED; }
  bool hasGvspReceiver() override { return false; }
  int open() override;
  int start() override;
  void stop() override;
  bool postRxBuffer(Packet* packet) override;
  bool takeRxPacket(Packet** out) override;
  bool isRxRingFull() override;
  void forceRxInterrupt() override {}
  bool sendPacket(Packet* packet) override;
  bool takeSentPacket(Packet** out) override;
  bool isTxRingFull() override;
  void forceTxInterrupt() override {}
  void setMacAddress(const uint8_t* address) override;
  bool isLinkUp() override;
  uint32_t getLinkState() override;
  int readStatistic(uint32_t id, uint64_t* value) override;

  // The MAC's events: bit 0 transmit, bit 1 receive, bit 2 link.
  void onMacEvent(uint32_t flags);

  I100Gbe::Mac* mac = nullptr;
  uint16_t deviceId;

 private:
  PciNode* _pciNode() const;
};

}  // namespace QXC
