// The E810 receive and transmit queues: one ring of 4096 descriptors each,
// with the packets whose descriptors the controller owns, oldest first.
#pragma once

#include "kernel/packet.h"
#include "kernel/pcinode.h"
#include "kptr.h"
#include "krnl0lib/intel/ice/iceaccess.h"
#include "krnl0lib/intel/ice/iceregs.h"

#include <cstdint>

namespace QXC::I100Gbe {

class Mac;

class Queue : public Access, public SmartObj {
 public:
  explicit Queue(Mac* owner);
  ~Queue() override;
  virtual int32_t init() = 0;
  virtual bool post(Packet* packet) = 0;
  virtual bool take(Packet** out) = 0;

  bool isFull() const { return (tail + 1) % ringSize == head; }
  uint8_t* descriptor(int32_t index, uint32_t bytes) { return static_cast<uint8_t*>(ring.address) + index * bytes; }

  int32_t queueIndex = 0;
  int32_t ringSize = kRingSize;
  int32_t tail = 0;
  int32_t head = 0;
  struct InFlight {
    int32_t count;
    Packet* first;
    Packet* last;
  } inFlight = {0, nullptr, nullptr};
  Mac* mac;
  _DmaBuffer<4096> ring;

 protected:
  // Allocates the ring; 0 or the reported code.
  int32_t _allocateRing(int32_t bytes, const char* failure);
  void _append(Packet* packet);
  Packet* _unlinkFirst();
  // Hands the packets still on the ring back to their pools.
  void _dropInFlight();
};

class RxQueue final : public Queue {
 public:
  using Queue::Queue;
  ~RxQueue() override;
  int32_t init() override;
  bool post(Packet* packet) override;
  bool take(Packet** out) override;
  int32_t start();

  // The 32-byte receive queue context of a ring (as eight 32-bit words).
  static void buildContext(uint32_t (&words)[kRxQueueContextWords], uint64_t ringPhysical, int32_t ringSize,
                           int32_t bufferSize);
};

class TxQueue final : public Queue {
 public:
  using Queue::Queue;
  ~TxQueue() override;
  int32_t init() override;
  bool post(Packet* packet) override;
  bool take(Packet** out) override;

  // The 22-byte transmit queue context.
  struct ContextFields {
    uint64_t ringPhysical;
    uint32_t portNumber, pfNumber, vsiNumber;
    bool timestamps;
    int32_t ringSize, queueIndex;
  };
  static void buildContext(uint8_t (&context)[22], const ContextFields& fields);

  // The firmware took the queue: destruction disables it there.
  bool added = false;
};

}  // namespace QXC::I100Gbe
