// The ring layer of the XHCI driver: the register view of a controller,
// TRB rings in DMA memory with their producer state, the single-TRB
// submission with a completion slot per index (command ring, control ring),
// and the queueing of multi-TRB packets on bulk and isochronous rings.
#pragma once

#include "kernel/pcinode.h"
#include "krnl0lib/devices/xhci/xhcidefs.h"

#include <cstdint>

namespace QXC {

class PciNode;

#pragma pack(push, 1)
// One TRB as it lies in a ring, and the caller's record of a submission
// (the event TRB is copied over it when it completes).
struct XhciTrb {
  uint32_t dw[4];

  uint64_t pointer() const { return uint64_t(dw[0]) | uint64_t(dw[1]) << 32; }
  uint32_t type() const { return (dw[3] >> xhci::kTrbTypeShift) & 0x3F; }
  uint8_t completionCode() const { return uint8_t(dw[2] >> 24); }
  uint32_t residual() const { return dw[2] & xhci::kResidualMask; }
  uint8_t slotId() const { return uint8_t(dw[3] >> xhci::kTrbSlotShift); }
  uint32_t endpointId() const { return (dw[3] >> xhci::kTrbEndpointShift) & 0x1F; }
};
#pragma pack(pop)
static_assert(sizeof(XhciTrb) == 16);

// A packet of an endpoint pool: a 96-byte header followed by its data.
struct alignas(16) XhciPacket {
  void* queueNode;            // the lock-free queue's spare-node word
  XhciPacket* inFlightNext;   // in-flight list link
  void* applicationAddress;   // 0 when not mapped
  XhciPacket* kernelAddress;  // the packet itself
  uint64_t dataPhysical;
  void* owningQueue;  // _LockFreeQueueEx<XhciPacket>* the packet returns to
  int32_t bufferSize;
  int32_t length;
  int32_t firstTrb;
  int32_t trbCount;
  uint8_t reserved[32];

  uint8_t* data() { return reinterpret_cast<uint8_t*>(this) + sizeof(XhciPacket); }
  static XhciPacket* fromData(void* data) {
    return reinterpret_cast<XhciPacket*>(static_cast<uint8_t*>(data) - sizeof(XhciPacket))->kernelAddress;
  }
};
static_assert(sizeof(XhciPacket) == 96);

// The register view of one controller: the BAR 0 mapping and the bases of
// the operational, runtime and doorbell registers inside it.
class XhciAccess {
 public:
  XhciAccess() = default;
  // Binds to BAR 0 of the controller's node; false without a memory BAR or
  // when its offsets put registers outside it.
  bool bind(PciNode* node);

  uint32_t readCapability(uint32_t offset) const { return bar()->read32(offset); }
  uint32_t readOperational(uint32_t offset) const { return bar()->read32(_rel(operationalBase) + offset); }
  void writeOperational(uint32_t offset, uint32_t value) const { bar()->write32(_rel(operationalBase) + offset, value); }
  uint64_t readOperational64(uint32_t offset) const;
  void writeOperational64(uint32_t offset, uint64_t value) const;
  uint32_t readRuntime(uint32_t offset) const { return bar()->read32(_rel(runtimeBase) + offset); }
  void writeRuntime(uint32_t offset, uint32_t value) const { bar()->write32(_rel(runtimeBase) + offset, value); }
  void writeRuntime64(uint32_t offset, uint64_t value) const;
  void writeDoorbell(uint32_t index, uint32_t value) const {
    bar()->write32(_rel(doorbellBase) + index * 4, value);
  }
  HwAccess* bar() const { return capabilities; }

  PciNode* controllerNode = nullptr;
  HwAccess* capabilities = nullptr;
  uint32_t pageSize = 0;
  uint64_t capabilityBase = 0;
  uint64_t operationalBase = 0;
  uint64_t runtimeBase = 0;
  uint64_t doorbellBase = 0;
  uint32_t hcsParams1 = 0;  // as bind checked the registers against it

 private:
  uint32_t _rel(uint64_t base) const { return uint32_t(base - capabilityBase); }
};

// A lock that a real-time task or a Windows thread can hold (re-entrant for
// its owner); waiters sleep in 100 us steps.
class XhciMutex {
 public:
  void request();
  // Takes the lock only when nobody (the caller included) holds it.
  bool tryRequest();
  void release();
  bool heldByCaller() const;

 private:
  static uint64_t _caller();
  volatile uint64_t owner_ = 0;
  int32_t depth_ = 0;
};

class XhciMutexGuard {
 public:
  explicit XhciMutexGuard(XhciMutex& mutex) : mutex_(mutex) { mutex_.request(); }
  ~XhciMutexGuard() { mutex_.release(); }
  XhciMutexGuard(const XhciMutexGuard&) = delete;
  XhciMutexGuard& operator=(const XhciMutexGuard&) = delete;

 private:
  XhciMutex& mutex_;
};

// Sleeps for units of 100 ns on the caller's clock (a task on its task
// timer, a Windows thread with a kernel delay).
void _xhciSleep(int32_t units);

class XhciRingBase : public XhciAccess {
 public:
  XhciRingBase() = default;
  virtual ~XhciRingBase();
  XhciRingBase(const XhciRingBase&) = delete;
  XhciRingBase& operator=(const XhciRingBase&) = delete;

  static void* operator new(size_t size) { return _allocBlock(size); }
  static void operator delete(void* ring) { _freeBlock(ring); }

  // Allocates count TRBs of DMA memory of the controller and makes the last
  // one the Link TRB; 0 or "Failed to alloc dma buffer memory".
  int32_t _allocate(int32_t count);
  uint64_t physicalOf(int32_t index) const { return trbPhysical + uint64_t(index) * xhci::kTrbSize; }
  // The TRB index of a physical address in the ring; -1 outside.
  int32_t indexOf(uint64_t physical) const;

  void* block = nullptr;
  uint8_t ownsBlock = 0;
  XhciTrb* trbs = nullptr;
  uint64_t trbPhysical = 0;
  int32_t sizeBytes = 0;
};

class XhciTransferRing : public XhciRingBase {
 public:
  // count TRBs; doorbell register doorbellIndex gets target + 1 (DCI).
  int32_t init(int32_t count, int32_t doorbellIndex, int32_t target);
  void ringDoorbell() const { writeDoorbell(uint32_t(doorbellIndex), uint32_t(doorbellTarget + 1)); }
  // Enqueue 0, dequeue 0, cycle 1, every TRB but the Link TRB zeroed.
  void reset();
  // TRBs that can still be written before the ring is full.
  int32_t freeTrbs() const;
  // The controller finished the TRB at index: everything up to it is free.
  void consumed(int32_t index);
  // Writes one TRB at the enqueue index with the cycle bit (after the Link
  // step); false when full.
  bool _put(const XhciTrb& trb, bool insideTd = false);

  int32_t enqueue = 0;
  uint8_t cycle = 1;
  // The oldest index the controller may still own (one past the last
  // reported TRB).
  int32_t dequeue = 0;
  int32_t doorbellIndex = 0;
  int32_t doorbellTarget = 0;
  int32_t trbCount = 0;

 protected:
  void _linkStep(bool insideTd);
};

// A ring whose submissions are single TRBs with a completion slot each: the
// command ring and a device's control ring.
class XhciSlotRing : public XhciTransferRing {
 public:
  ~XhciSlotRing() override;
  int32_t init(int32_t count, int32_t doorbellIndex, int32_t target);
  // Copies record (with the cycle bit) into the ring, remembers it for the
  // index and returns the index's cleared completion slot; null when full.
  volatile int64_t* enqueueSingle(XhciTrb* record);
  // An event for the TRB at physical: copies it over the caller's record
  // and signals the slot; false when no submission waits there.
  bool complete(const XhciTrb& event);
  void reset();

  volatile int64_t* slots = nullptr;
  XhciTrb** records = nullptr;
  uint8_t* statusStage = nullptr;  // per index: the TRB ends a control transfer
};

class XhciNormalTransferRing : public XhciTransferRing {
 public:
  // Queues the packet whole as one TD; false when it cannot be queued.
  virtual bool queuePacket(XhciPacket* packet);

 protected:
  virtual uint32_t _typeWord() const = 0;
};

class XhciBulkTransferRing final : public XhciNormalTransferRing {
 protected:
  uint32_t _typeWord() const override { return xhci::kTrbNormal << xhci::kTrbTypeShift; }
};

class XhciIsochronTransferRing final : public XhciNormalTransferRing {
 protected:
  uint32_t _typeWord() const override {
    return xhci::kTrbIsoch << xhci::kTrbTypeShift | xhci::kTrbStartIsochAsap;
  }
};

}  // namespace QXC
