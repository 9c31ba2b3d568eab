// The network adapter of the RTL8169/8168/8101 family (driver kind 2): two
// rings of 1024 descriptors with the ownership bit, the receive buffers and
// sent frames being the packets' own.
#pragma once

#include "kclosure.h"
#include "krnl0lib/network/networkadapter.h"
#include "krnl0lib/othernics/rtl81xx/rtl81xxcard.h"

namespace QXC {

class Realtek1000NicAdapter final : public NetworkAdapter {
 public:
  Realtek1000NicAdapter(PciNode* node, uint32_t flags);
  ~Realtek1000NicAdapter() override;

  // The factory's constructor for driver kind 2.
  static NetworkAdapter* construct(DeviceNode* node, uint32_t flags);

  void setMulticastList(const uint8_t (*addresses)[6], int count) override;
  int getMaxFrameSize() override;
  int getBufferSize() override;
  int open() override;
  int start() override;
  void stop() override;
  bool postRxBuffer(Packet* packet) override;
  bool takeRxPacket(Packet** out) override;
  bool isRxRingFull() override;
  bool sendPacket(Packet* packet) override;
  bool takeSentPacket(Packet** out) override;
  bool isTxRingFull() override;
  void setMacAddress(const uint8_t* address) override;
  bool isLinkUp() override;
  uint32_t getLinkState() override;

  // The interrupt closure: false when the status read 0.
  bool handleInterrupt();

  Rtl81xxCard* card = nullptr;
  uint8_t ownsCard = 0;

 private:
  _Delegate<bool()> _handler() { return _Delegate<bool()>(this, &Realtek1000NicAdapter::handleInterrupt); }
  void _dropInFlight();
  bool interruptActive_ = false;
};

}  // namespace QXC
