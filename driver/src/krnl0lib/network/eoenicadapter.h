// An EtherCAT slave's Ethernet-over-EtherCAT channel as an Ethernet adapter:
// frames travel as EoE fragments through the slave's mailbox.
#pragma once

#include "krnl0lib/network/ecatdevice.h"
#include "krnl0lib/network/networkadapter.h"

namespace QXC {

constexpr int32_t kEoeMaxTxQueue = 256;
constexpr int32_t kEoeSendTaskPriority = 1;

class EoeNicAdapter : public NetworkAdapter {
 public:
  EoeNicAdapter(EtherCatDevice* device, uint32_t flags);
  ~EoeNicAdapter() override;

  void setMulticastList(const uint8_t (*)[6], int) override {}
  int open() override;
  void stop() override;
  bool postRxBuffer(Packet* packet) override;
  bool takeRxPacket(Packet** out) override;
  bool isRxRingFull() override { return false; }
  bool sendPacket(Packet* packet) override;
  bool takeSentPacket(Packet** out) override;
  bool isTxRingFull() override { return txQueue.size() > kEoeMaxTxQueue; }
  void setMacAddress(const uint8_t*) override {}
  bool isLinkUp() override { return true; }
  uint32_t getLinkState() override { return kLinkUp | kLink100M; }

  // One pass of the EoE send task.
  void _eoeSendPass();
  // The closures given to the slave's EoE channel.
  uint8_t* _nextBuffer();
  void _received(uint8_t* buffer, int32_t length);

  EtherCatDevice* device;
  _LockFreeQueueEx<Packet> rxBuffers;
  _LockFreeQueueEx<Packet> received;
  _LockFreeQueueEx<Packet> txQueue;
  _LockFreeQueueEx<Packet> sent;
  RealTimeTask* eoeSendTask;
};

}  // namespace QXC
