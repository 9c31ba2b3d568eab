// The network adapter of the MoreThanIP MAC board (driver kind 11): frames
// copied between the packets and two rings in host memory, an interrupt on
// received and sent frames, the BroadR-Reach PHY variant set up for a fixed
// role, and the board's time-stamp counter on both directions.
#pragma once

#include "kernel/packet.h"
#include "krnl0lib/network/networkadapter.h"

namespace QXC {

struct MoreThanIpMac {
  static void* operator new(size_t size) { return _allocBlock(size); }
  static void operator delete(void* p) { _freeBlock(p); }

  struct List {
    uint32_t count = 0;
    Packet* head = nullptr;
    Packet* tail = nullptr;
    void append(Packet* p);
    Packet* pop();
  };

  volatile uint8_t* window0 = nullptr;
  volatile uint8_t* window1 = nullptr;
  PciNode* node = nullptr;
  void* txMemory = nullptr;
  uint8_t ownsTx = 0;
  void* rxMemory = nullptr;
  uint8_t ownsRx = 0;
  uint8_t* txRing = nullptr;
  uint8_t* rxRing = nullptr;
  List txList, rxList;
  uint32_t txHead = 0, txTail = 0, rxHead = 0, rxTail = 0;
  uint8_t broadRReach = 0;
  uint8_t txStampValid = 0;
  uint64_t txStamp = 0;
  const NetAdapterConfig* options = nullptr;
};

class MoreThanIpNicAdapter final : public NetworkAdapter {
 public:
  MoreThanIpNicAdapter(DeviceNode* node, uint32_t flags) : NetworkAdapter(node, flags) {}
  ~MoreThanIpNicAdapter() override;

  static NetworkAdapter* construct(DeviceNode* node, uint32_t flags);

  void setMulticastList(const uint8_t (*)[6], int) override {}
  int getTimestampBits() override { return 32; }
  int64_t readSystemTime() override;
  int64_t readTxTimestamp() override;
  bool supportsHwTimestamp() override { return true; }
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
  uint32_t getLinkState() override { return isLinkUp() ? kLinkUp | kLink100M : 0; }
  int readStatistic(uint32_t id, uint64_t* value) override;

  bool handleInterrupt();
  int32_t initMac(uint8_t* address);

  MoreThanIpMac* mac = nullptr;

 private:
  PciNode* _pciNode() const;
  _Delegate<bool()> _handler() { return _Delegate<bool()>(this, &MoreThanIpNicAdapter::handleInterrupt); }
  uint16_t _phy(uint32_t reg);
  void _setPhy(uint32_t reg, uint16_t value);
  bool interruptActive = false;
};

}  // namespace QXC
