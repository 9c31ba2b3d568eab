// The network adapter of one PGC1000 port (driver kind 0x1009): the
// port's MAC while open, its network rings for the stack, and the GVSP
// receiver that the camera service's PGC1000 stream link uses.
#pragma once

#include "krnl0lib/network/networkadapter.h"
#include "krnl0lib/othernics/pgc1000/pgc1000mac.h"

namespace QXC {

class Plc2NicAdapter final : public NetworkAdapter {
 public:
  Plc2NicAdapter(DeviceNode* portNode, uint32_t flags);
  ~Plc2NicAdapter() override;

  // The factory's constructor for driver kind 0x1009 (node: the port node).
  static NetworkAdapter* construct(DeviceNode* node, uint32_t flags);

  void setMulticastList(const uint8_t (*)[6], int) override {}
  int getMaxFrameSize() override { return mac != nullptr ? int(mac->maxFrameSize) : 0x2FFC; }
  int getBufferSize() override { return mac != nullptr ? int(mac->bufferSize) : 0x3000; }
  bool hasGvspReceiver() override { return true; }
  int open() override;
  int start() override;
  void stop() override;
  bool postRxBuffer(Packet* packet) override { return mac != nullptr && mac->postRxBuffer(packet); }
  bool takeRxPacket(Packet** out) override;
  bool isRxRingFull() override { return mac == nullptr || mac->isRxRingFull(); }
  bool sendPacket(Packet* packet) override { return mac != nullptr && mac->sendPacket(packet); }
  bool takeSentPacket(Packet** out) override;
  bool isTxRingFull() override { return mac == nullptr || mac->isTxRingFull(); }
  void setMacAddress(const uint8_t* address) override;
  bool isLinkUp() override { return mac != nullptr && mac->isLinkUp() != 0; }
  uint32_t getLinkState() override { return mac != nullptr ? mac->isLinkUp() : 0; }

  void onMacEvent(uint32_t events);

  // The GVSP receiver.
  GvspPacket* takeGvspBuffer(bool force) { return mac != nullptr ? mac->takeGvspBuffer(force) : nullptr; }
  bool postGvspBuffer(GvspPacket* packet) { return mac != nullptr && mac->postGvspBuffer(packet); }
  int32_t setGvspStreamTarget(const uint8_t* camera, const uint8_t* host, uint16_t udpPort);
  // Replaces the GVSP notification (the interrupt guard held exclusively,
  // so no interrupt calls a closure being replaced).
  void setGvspNotification(const _Delegate<void()>& closure);
  // The card's firmware value (0 while closed).
  uint32_t firmwareValue() const;
  // The port's GVSP test-packet information: cleared, and read (non-zero
  // once the card saw a test packet of the stream).
  void clearTestPacketInfo();
  uint32_t readTestPacketInfo();
  // Resets the port's GVSP receive FIFOs (descriptors, leader, trailer and
  // payload channels): the card lets go of every posted buffer.
  void resetGvspFifos();

  Pgc1000Mac* mac = nullptr;
  _Delegate<void()> gvspNotification;

 private:
  void _replaceEventClosure(const _Delegate<void(uint32_t)>& closure);
};

}  // namespace QXC
