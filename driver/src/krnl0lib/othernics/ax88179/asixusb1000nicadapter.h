// The network adapter of the ASIX AX88179 USB 3 gigabit controller (driver
// kind 0x1005): it reaches the controller only through USB on the driver's
// own XHCI host, with vendor requests for registers and PHY, an interrupt
// endpoint for link changes and bulk endpoints for the frames.
#pragma once

#include "krnl0lib/network/networkadapter.h"
#include "krnl0lib/othernics/ax88179/ax88179nic.h"

namespace QXC {

class AsixUsb1000NicAdapter final : public NetworkAdapter {
 public:
  AsixUsb1000NicAdapter(DeviceNode* node, uint32_t flags) : NetworkAdapter(node, flags) {}
  ~AsixUsb1000NicAdapter() override;

  static NetworkAdapter* construct(DeviceNode* node, uint32_t flags);

  void setMulticastList(const uint8_t (*)[6], int) override {}
  int getMaxFrameSize() override;
  int getBufferSize() override;
  int open() override;
  void stop() override;
  bool postRxBuffer(Packet* packet) override;
  bool takeRxPacket(Packet** out) override;
  bool isRxRingFull() override { return false; }
  bool sendPacket(Packet* packet) override;
  bool takeSentPacket(Packet** out) override;
  bool isTxRingFull() override;
  void setMacAddress(const uint8_t* address) override;
  bool isLinkUp() override { return nic != nullptr && nic->linkUp != 0; }
  uint32_t getLinkState() override;

  Ax88179Nic* nic = nullptr;
};

}  // namespace QXC
