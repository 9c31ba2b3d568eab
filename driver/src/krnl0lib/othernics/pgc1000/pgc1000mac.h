// One port of a PGC1000 card: its share of the card (Pgc1000Function), the
// network receive and transmit rings, the GVSP ring that carries whole
// camera blocks, and the port's part of the card interrupt.
#pragma once

#include "kernel/packet.h"
#include "qxerror.h"
#include "klockfree.h"
#include "krnl0lib/network/networkadapter.h"
#include "krnl0lib/othernics/pgc1000/gvsppacket.h"
#include "krnl0lib/othernics/pgc1000/pgc1000device.h"

namespace QXC {

constexpr QXError kPgc1000PortBlocked = qxErrorCode(QXERROR_NOT_READY, 1);
constexpr QXError kPgc1000LinkTimeout = QXERROR_TIMEOUT;
constexpr QXError kPgc1000NoLink = QXERROR_NOT_READY;
constexpr QXError kPgc1000RingTooSmall = qxErrorCode(QXERROR_NOT_SUPPORTED, 0x26);

// A port's hold on the shared card object.
class Pgc1000Function : public Pgc1000Access {
 public:
  // portNode: the card's interface node of the port (its parent is the PCI node).
  explicit Pgc1000Function(DeviceNode* portNode);
  ~Pgc1000Function() override;

  int32_t createDevice(const Pgc1000Device::Config* config);
  // The card object, null before createDevice.
  Pgc1000Device* device() const { return card.get(); }

  uint64_t registerBase;
  DeviceNode* portNode;
  _Ptr<Pgc1000Device> card;
};

class Pgc1000Mac final : public Pgc1000Function {
 public:
  Pgc1000Mac(DeviceNode* portNode, const NetAdapterConfig* options);
  ~Pgc1000Mac() override;

  static void* operator new(size_t size) { return _allocBlock(size); }
  static void operator delete(void* p) { _freeBlock(p); }

  int32_t setupLink(uint8_t* macOut);
  int32_t configureMac();
  void handleInterrupt(uint32_t status);
  void setMacAddress(const uint8_t* address);
  uint32_t isLinkUp();

  bool postRxBuffer(Packet* packet);
  bool takeRxPacket(Packet** out);
  bool isRxRingFull() const;
  bool sendPacket(Packet* packet);
  bool takeSentPacket(Packet** out);
  bool isTxRingFull() const;

  bool postGvspBuffer(GvspPacket* packet);
  GvspPacket* takeGvspBuffer(bool force);
  // Packets given back to the ring (posted and not yet taken).
  uint32_t gvspPosted() const { return __atomic_load_n(&gvspPostedCount, __ATOMIC_ACQUIRE); }

  struct PacketList {
    uint32_t count = 0;
    Packet* head = nullptr;
    Packet* tail = nullptr;
    void append(Packet* p);
    Packet* pop();
  };

  int32_t port;
  const NetAdapterConfig* options;
  uint32_t bufferSize = 0;
  uint32_t maxFrameSize = 0;
  uint8_t macAddress[6] = {};
  _Delegate<void(uint32_t)> eventClosure;
  int32_t txRingSize = 0;
  PacketList txList;
  _DmaBuffer<4096> txRing;
  int32_t txHead = 0, txTail = 0;
  int32_t rxRingSize = 0;
  _DmaBuffer<4096> rxRing;
  int32_t rxHead = 0, rxTail = 0;
  PacketList rxList;
  _DmaBuffer<4096> gvspRing;
  int32_t gvspRingSize = 0;
  int32_t gvspHead = 0, gvspTail = 0;
  _LockFreeQueueEx<GvspPacket> gvspQueue;
  volatile uint32_t gvspPostedCount = 0;
  Pgc1000DmaChannel* txChannel = nullptr;
  Pgc1000DmaChannel* rxChannels[7] = {};

 private:
  _Delegate<void(uint32_t)> _handler() { return _Delegate<void(uint32_t)>(this, &Pgc1000Mac::handleInterrupt); }
  volatile uint64_t* _descriptor(_DmaBuffer<4096>& ring, int32_t index) {
    return static_cast<volatile uint64_t*>(ring.address) + 2 * index;
  }
  int32_t _ringSize(uint64_t depth, const char* which);
  bool handlerAdded = false;
};

}  // namespace QXC
