// Endpoints of a configured USB device: the endpoint control that owns the
// transfer ring, the packet pools, the in-flight list and the drain of its
// transfer events, and the user's endpoint with its pool, queues, closures
// and halt recovery.
#pragma once

#include "kclosure.h"
#include "kscopeguard.h"
#include "klockfree.h"
#include "kptr.h"
#include "krnl0lib/devices/xhci/xhciring.h"

#include <cstdint>

namespace QXC {

class DeviceNode;
class Task;
class XhciController;
class XhciDevice;
class XhciDeviceControl;

using XhciPacketQueue = _LockFreeQueueEx<XhciPacket>;

// Entered by every operation, taken whole by destruction: the count of
// running calls; bit 30 while a destroyer waits; -1 taken.
class XhciUseCounter {
 public:
  bool enter();
  void leave() { __atomic_sub_fetch(&word_, 1, __ATOMIC_SEQ_CST); }
  void takeExclusive();

 private:
  volatile int32_t word_ = 0;
};

class XhciEndPointControl;

class XhciPacketPool {
 public:
  XhciEndPointControl* control = nullptr;
  XhciPacketQueue queue;
};

class XhciEndPointControl {
 public:
  static constexpr int32_t kMaxBlockPackets = 256;
  static constexpr int32_t kFifoRecords = 1024;
  static constexpr int32_t kTaskPriority = 192;
  static constexpr int32_t kTaskStack = 65536;
  static constexpr int32_t kTaskStopLimit = 5000000;  // 0.5 s

  XhciEndPointControl(XhciDeviceControl* device, uint32_t dci);
  ~XhciEndPointControl();
  XhciEndPointControl(const XhciEndPointControl&) = delete;
  XhciEndPointControl& operator=(const XhciEndPointControl&) = delete;

  static void* operator new(size_t size) { return _allocBlock(size); }
  static void operator delete(void* control) { _freeBlock(control); }

  void addReference() { __atomic_add_fetch(&references, 1, __ATOMIC_SEQ_CST); }
  void release();

  // endpoint: the 7-byte endpoint descriptor; companion: the SuperSpeed
  // companion or null.
  int32_t init(const uint8_t* endpoint, const uint8_t* companion);
  int32_t configure();
  // count packets of size bytes into queue: spare packets first, then new
  // blocks of DMA memory.
  int32_t alloc(XhciPacketQueue* queue, int32_t size, int32_t count);
  int32_t stop();
  // Drops the device list's reference; the packet blocks go with the last one.
  void free();

  // A transfer event of this endpoint (from the core's event routing): into
  // the FIFO, drained by the endpoint's own task (in the caller's context
  // while no real-time processor runs).
  void postEvent(const XhciTrb& event);
  void drain();
  void _drainTask();
  void _stopTask();
  // IN: free receive packets onto the ring; OUT: waiting transmit packets.
  void postReceive();
  void queueTransmit();
  // Reset Endpoint, then the ring reset and every in-flight packet home.
  int32_t resetControl();
  // Set TR Dequeue Pointer to the ring start; IN endpoints post receives.
  int32_t restart();
  void _returnInFlight();
  static void _returnPacket(XhciPacket* packet);

  XhciAccess access;
  volatile int32_t references = 1;
  XhciNormalTransferRing* ring = nullptr;
  uint8_t ownsRing = 0;
  uint8_t endpointDescriptor[7] = {};
  uint8_t companionDescriptor[6] = {};
  uint8_t hasCompanion = 0;
  XhciDeviceControl* deviceControl;
  XhciController* controller;
  int32_t dciMinusOne;
  int32_t address = 0;
  uint8_t context64 = 0;
  uint8_t in = 0;
  int32_t maxPacket = 0;
  int32_t transferType = 0;
  XhciPacketPool receivePool;
  XhciPacketQueue transmitQueue;
  int32_t inFlightCount = 0;
  XhciPacket* inFlightHead = nullptr;
  XhciPacket* inFlightTail = nullptr;
  XhciMutex mutex;
  _Delegate<void(XhciPacket*, int32_t)> completion;
  uint8_t stopped = 0;
  XhciUseCounter use;
  Task* task = nullptr;
  volatile uint32_t drainedInTask = 0;  // events taken by the task, for the record
  XhciTrb* fifo = nullptr;
  volatile int32_t fifoCount = 0;
  int32_t fifoRead = 0;
  int32_t fifoWrite = 0;
  XhciPacketQueue spare;
  struct Block {
    void* kernel;
    void* application;
  };
  Block* blocks = nullptr;
  int32_t blockCount = 0;
  int32_t blockCapacity = 0;
};

class XhciEndPoint : public SmartObj {
 public:
  XhciEndPoint(XhciDevice* device, int32_t address, int32_t packetSize, int32_t packetCount, bool map);
  ~XhciEndPoint() override;

  static void* operator new(size_t size) { return _allocBlock(size); }
  static void operator delete(void* endpoint) { _freeBlock(endpoint); }

  int32_t init();
  int32_t requestPacket(void** data);
  int32_t transmit(void* data, int32_t length);
  int32_t receive(void** data, int32_t* length);
  // Gives a packet (by its data address) back to its owning queue.
  static void releasePacket(void* data);
  void setHandler(const _Delegate<void(void*, void*, int32_t)>& handler, bool consume);
  int32_t reset();
  // Stops the endpoint's ring; reset makes it run again.
  int32_t stop();
  int32_t clearHalt();
  int32_t ringDoorbell();

  void _transmitted(XhciPacket* packet, int32_t result);
  void _received(XhciPacket* packet, int32_t result);

  XhciAccess access;
  uint8_t* traceId = nullptr;
  XhciDevice* device;
  DeviceNode* node = nullptr;
  XhciEndPointControl* control = nullptr;
  XhciPacketPool pool;
  XhciPacketQueue* receiveQueue = nullptr;
  uint8_t ownsReceiveQueue = 0;
  int32_t address;
  int32_t packetSize;
  int32_t packetCount;
  uint8_t in;
  int32_t transferType = 0;
  uint8_t map;
  volatile int32_t transmittedCount = 0;
  volatile int32_t transmitErrors = 0;
  volatile int32_t receivedCount = 0;
  volatile int32_t receiveErrors = 0;
  volatile int32_t droppedCount = 0;
  _Delegate<void()> lowWater;
  _Delegate<void()> allFree;
  _Delegate<void(XhciPacket*, int32_t)> transmittedHandler;
  _Delegate<void(void*, void*, int32_t)> receiveHandler;
  _Delegate<void(int32_t)> errorHandler;
  uint8_t consume = 0;
  uint8_t polling = 0;
  volatile uint8_t halted = 0;
  XhciUseCounter use;
};

}  // namespace QXC
