// The network adapter of the CX5000's EtherCAT master MAC (driver kind 10):
// frames through two DMA windows of 2048-byte slots and two FIFO registers;
// the MAC raises no interrupt, so a poll task armed 20 µs after activity
// wakes the adapter's tasks.
#pragma once

#include "krnl0lib/network/networkadapter.h"
#include "krnl0lib/othernics/cx5000/cx5000mac.h"
#include "krnl0lib/othernics/cx5000/cx5000regs.h"

namespace QXC {

class BeckhoffCx5000NicAdapter final : public NetworkAdapter {
 public:
  BeckhoffCx5000NicAdapter(DeviceNode* node, uint32_t flags);
  ~BeckhoffCx5000NicAdapter() override;

  static NetworkAdapter* construct(DeviceNode* node, uint32_t flags);

  void setMulticastList(const uint8_t (*)[6], int) override {}
  int open() override;
  int start() override;
  void stop() override;
  bool postRxBuffer(Packet* packet) override;
  bool takeRxPacket(Packet** out) override;
  bool isRxRingFull() override { return mac == nullptr || mac->freeRx.count == 0; }
  bool sendPacket(Packet* packet) override;
  bool takeSentPacket(Packet** out) override;
  bool isTxRingFull() override { return mac == nullptr || mac->freeTx.count == 0; }
  void setMacAddress(const uint8_t* address) override;
  bool isLinkUp() override;
  uint32_t getLinkState() override { return isLinkUp() ? kLinkUp | kLink100M : 0; }

  void poll();

  Cx5000Mac* mac = nullptr;
  RealTimeTask* pollTask;
  volatile uint8_t frameMarker = 0;

 private:
  PciNode* _pciNode() const;
  void _armPoll() { pollTask->startTimer(-cx5000::kPollDelay, 0); }
};

}  // namespace QXC
