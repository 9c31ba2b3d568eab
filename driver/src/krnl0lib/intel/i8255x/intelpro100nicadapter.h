// The network adapter of the Intel 8255x 10/100 controllers (driver kind 3):
// receive frame descriptors and transmit command blocks sit in the 16 bytes
// in front of each packet's data, chained as packets are posted and sent.
#pragma once

#include "krnl0lib/intel/i8255x/i8255xregs.h"
#include "krnl0lib/intel/i8255x/intel8255xcard.h"
#include "krnl0lib/network/networkadapter.h"

namespace QXC {

class IntelPro100NicAdapter final : public NetworkAdapter, public Intel8255xCard {
 public:
  IntelPro100NicAdapter(PciNode* node, uint32_t flags);
  ~IntelPro100NicAdapter() override;

  // The factory's constructor for driver kind 3.
  static NetworkAdapter* construct(DeviceNode* node, uint32_t flags);

  void setMulticastList(const uint8_t (*addresses)[6], int count) override;
  int open() override;
  int start() override { return 0; }
  void stop() override;
  bool postRxBuffer(Packet* packet) override;
  bool takeRxPacket(Packet** out) override;
  bool isRxRingFull() override { return rxRing.full(); }
  bool sendPacket(Packet* packet) override;
  bool takeSentPacket(Packet** out) override;
  bool isTxRingFull() override { return txRing.full(); }
  void setMacAddress(const uint8_t* address) override;
  bool isLinkUp() override;
  uint32_t getLinkState() override;

  // The interrupt routine: true when a cause was found.
  bool onInterrupt();

  // Packets handed to the controller, oldest first.
  struct InFlightRing {
    static constexpr uint32_t kElement = sizeof(Packet*);
    static constexpr uint32_t kBytes = kElement * i8255x::kInFlightPackets;

    bool allocate();
    void release();
    bool full() const { return count == i8255x::kInFlightPackets; }
    bool empty() const { return count == 0; }
    Packet* oldest() const { return *reinterpret_cast<Packet* const*>(array + readOffset); }
    void append(Packet* packet);
    Packet* remove();

    uint8_t* array = nullptr;
    volatile int32_t count = 0;
    uint32_t readOffset = 0;
    uint32_t writeOffset = 0;
  };

  volatile uint32_t ruState = kRuNotRunning;
  uint8_t* lastRfd = nullptr;
  volatile uint32_t cuRunning = 0;
  uint8_t* lastTcb = nullptr;
  uint32_t pendingTcb = 0;
  SpinLock receiveLock;
  SpinLock transmitLock;
  InFlightRing rxRing;
  InFlightRing txRing;

  static constexpr uint32_t kRuNotRunning = 2, kRuRunning = 3;

 private:
  // Under the receive lock: restarts the receive unit at the oldest posted
  // descriptor when it stopped.
  void _checkReceiveUnit();
  // Under the transmit lock: starts the command unit at a transmit block,
  // after a short wait when status (the status byte) shows it not idle.
  void _startCommandUnit(uint32_t tcbPhysical, uint8_t status);
  _Delegate<bool()> _handler() { return _Delegate<bool()>(this, &IntelPro100NicAdapter::onInterrupt); }
  bool interruptActive = false;
};

}  // namespace QXC
