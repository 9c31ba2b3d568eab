// The network adapter of the Intel 8254x, 8257x, ICH and PCH gigabit
// controllers: one receive and one transmit ring, the interrupt handler,
// link state, flow control, PTP time and statistics, with the model-specific
// work delegated to one MAC object.
#pragma once

#include "e1000mac.h"
#include "krnl0lib/network/networkadapter.h"

namespace QXC {

class IntelPro1000NicAdapter final : public NetworkAdapter {
 public:
  IntelPro1000NicAdapter(DeviceNode* node, uint32_t flags, uint16_t deviceId);
  ~IntelPro1000NicAdapter() override;

  void linkChanged() override;
  void setMulticastList(const uint8_t (*addresses)[6], int count) override;
  int getMaxFrameSize() override { return int(mac->maxFrame); }
  int getBufferSize() override { return int(mac->bufferSize); }
  int getRxPacketBufferSize() override { return int(mac->rxPacketBuffer); }
  int setFlowControlConfig(const void* record) override;
  int getFlowControlConfig(void* record) override;
  int getTimestampBits() override { return 64; }
  int64_t readSystemTime() override;
  int64_t readTxTimestamp() override;
  bool supportsFlowControl() override { return true; }
  bool supportsPtpTimestamp() override;
  int open() override;
  int start() override;
  void stop() override;
  bool postRxBuffer(Packet* packet) override { return mac->rxQueues.data[0]->post(packet); }
  bool takeRxPacket(Packet** out) override;
  bool isRxRingFull() override { return mac->rxQueues.data[0]->isFull(); }
  bool sendPacket(Packet* packet) override { return mac->txQueues.data[0]->post(packet); }
  bool takeSentPacket(Packet** out) override;
  bool isTxRingFull() override { return mac->txQueues.data[0]->isFull(); }
  void setMacAddress(const uint8_t* address) override;
  bool isLinkUp() override { return mac != nullptr && mac->phy != nullptr && mac->phy->isLinkUp(); }
  uint32_t getLinkState() override;
  int readStatistic(uint32_t id, uint64_t* value) override;

  // The interrupt routine: true when the cause was this adapter's.
  bool _interrupt();
  uint32_t _interruptMask() const;
  bool _usesMsi() const;
  PciNode* _pciNode() const { return static_cast<PciNode*>(deviceNode); }

  E1000MacBase* mac = nullptr;
  uint16_t deviceId;
};

// The adapter factory's constructor of the kind.
NetworkAdapter* _newIntelPro1000NicAdapter(DeviceNode* node, uint32_t flags);

}  // namespace QXC
