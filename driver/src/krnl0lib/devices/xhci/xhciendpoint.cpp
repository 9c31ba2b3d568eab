// Endpoint controls and endpoints: packet pools, posting and draining,
// completions, halt recovery.
#include "krnl0lib/devices/xhci/xhciendpoint.h"

#include "cpl/errorreport.h"
#include "hw/hardware.h"
#include "kernel/task.h"
#include "kernel/taskdispatcher.h"
#include "krnl0lib/devices/xhci/xhcicontroller.h"
#include "krnl0lib/devices/xhci/xhcidevice.h"
#include "krnl0lib/realtime/parcelsvc.h"
#include "qxerror.h"

#include <cstring>

namespace QXC {

namespace {
// Runs USB endpoints over XHCI transfer rings. A shared, reference-counted control holds the ring,
// the DMA packet blocks and the event FIFO, and an endpoint opened by a user borrows that control
// and installs a completion on it. Packets travel from a queue to the ring and the in-flight list,
// and an event passed to postEvent leads drain to match it to the oldest packet, run the
// completion and post more. A packet goes home through its owningQueue, so changing that field
// moves it between pools. The control's mutex guards the ring and the in-flight list; a control
// must be initialised before it is configured or opened, and a halted endpoint goes through
// resetControl before restart.
constexpr const char* kSource = "src/krnl0lib/xhciprotocol";
constexpr int32_t kPostLimit = 1024;
constexpr uint8_t kParcelTransmitted = 18;
constexpr uint8_t kParcelReceived = 19;
constexpr uint8_t kParcelDropped = 20;
constexpr int32_t kHaltSettle = 10000;  // 1 ms
constexpr int32_t kRequestClearFeature = 1;
constexpr int32_t kRequestSetFeature = 3;
constexpr int32_t kRecipientEndpoint = 2;
constexpr int32_t kFeatureEndpointHalt = 0;
constexpr uint32_t kSlotContextEntriesShift = 27;
constexpr uint32_t kAddSlot = 1u << 0;

// Puts the endpoint number in bits 1 to 4 and the direction in bit 0, so 0x81 gives 3 and 0x02
// gives 4. Callers index tables with the result minus one.
uint32_t dciOf(int32_t address) { return uint32_t((address << 1) & 0x1F) | uint32_t(address >> 7 & 1); }

// __builtin_clz is undefined for zero, hence the separate case. An input of 80 gives 6.
int32_t floorLog2(uint32_t value) { return value == 0 ? 0 : 31 - __builtin_clz(value); }
int32_t clampValue(int32_t value, int32_t low, int32_t high) { return value < low ? low : value > high ? high : value; }
}  // namespace

using namespace xhci;

// ---- use counter --------------------------------------------------------------------

bool XhciUseCounter::enter() {
  int32_t seen = __atomic_load_n(&word_, __ATOMIC_ACQUIRE);
  // A negative word means exclusive ownership and bit 0x40000000 means an owner is waiting; both
  // turn new users away. A failed exchange reloads seen, so the test runs again on the fresh
  // value.
  while (seen >= 0 && (seen & 0x40000000) == 0) {
    if (__atomic_compare_exchange_n(&word_, &seen, seen + 1, false, __ATOMIC_SEQ_CST, __ATOMIC_ACQUIRE)) return true;
  }
  return false;
}

// Closes the counter for good: the flag stops new entries, then the word becomes -1 once the user
// count under the flag is zero. With two users inside, the word is 0x40000002 and must fall to
// 0x40000000 first. A caller that is itself counted as a user would wait forever.
void XhciUseCounter::takeExclusive() {
  // OR leaves a word of -1 unchanged, so a second call finds -1 below and returns at once.
  __atomic_or_fetch(&word_, 0x40000000, __ATOMIC_SEQ_CST);
  for (;;) {
    int32_t expected = 0x40000000;
    if (__atomic_compare_exchange_n(&word_, &expected, -1, false, __ATOMIC_SEQ_CST, __ATOMIC_ACQUIRE)) return;
    if (expected == -1) return;
    _xhciSleep(kHaltSettle);
  }
}

// ---- endpoint control -------------------------------------------------------------

XhciEndPointControl::XhciEndPointControl(XhciDeviceControl* device, uint32_t dci)
    : access(device->controller->access), deviceControl(device), controller(device->controller),
      dciMinusOne(int32_t(dci) - 1) {
  // The control keeps its controller referenced for its whole life; the destructor gives this
  // reference back as its last step.
  controller->addReference();
  context64 = controller->context64;
  receivePool.control = this;
  fifo = static_cast<XhciTrb*>(_allocBlock(sizeof(XhciTrb) * kFifoRecords));
}

XhciEndPointControl::~XhciEndPointControl() {
  // The task runs drain on the FIFO, the ring and the queues, so it has to be gone before any of
  // them is torn down.
  _stopTask();
  // No packet lives on after its block.
  while (spare.pop() != nullptr) {
  }
  while (receivePool.queue.pop() != nullptr) {
  }
  while (transmitQueue.pop() != nullptr) {
  }
  // Packet headers lie inside these blocks, which is why the queues are emptied first: afterwards
  // their links would point into freed memory.
  for (int32_t i = 0; i < blockCount; ++i) _freeDmaBlock(blocks[i].kernel);
  _freeBlock(blocks);
  if (ownsRing != 0) delete ring;
  _freeBlock(fifo);
  controller->release();
}

void XhciEndPointControl::release() {
  if (__atomic_sub_fetch(&references, 1, __ATOMIC_SEQ_CST) == 0) delete this;
}

// Copies the descriptors, so the caller's buffers need not outlive the call, then creates the ring
// that configure later takes its dequeue address from. After a failure the partly built control
// still owns its ring and task, and the destructor frees them.
int32_t XhciEndPointControl::init(const uint8_t* endpoint, const uint8_t* companion) {
  if (deviceControl == nullptr) {
    _reportError(QXERROR_XHCI_COMMAND, "No device control", kSource, __LINE__);
    return _reportError(QXERROR_XHCI_COMMAND, "Failed to create endpoint control", kSource, __LINE__);
  }
  std::memcpy(endpointDescriptor, endpoint, sizeof endpointDescriptor);
  hasCompanion = companion != nullptr ? 1 : 0;
  if (companion != nullptr) std::memcpy(companionDescriptor, companion, sizeof companionDescriptor);
  address = endpoint[2];
  in = (address & 0x80) != 0 ? 1 : 0;
  // Bits 0 to 10 are the packet size; configure reads the burst bits above them from the saved
  // descriptor. A field of 0x1400 gives 1024 here.
  maxPacket = int32_t((endpoint[4] | endpoint[5] << 8) & 0x7FF);
  transferType = endpoint[3] & 3;
  if (transferType == kTransferIsochronous)
    ring = new XhciIsochronTransferRing();
  else
    ring = new XhciBulkTransferRing();
  ownsRing = 1;
  // The completions run in the endpoint's own task once real-time
  // processors run; before, in the context that routed the event.
  if (task == nullptr && Hardware::realTimeError() == 0 && _targetDispatcher() != nullptr)
    task = new RealTimeTask(_Delegate<void()>(this, &XhciEndPointControl::_drainTask), kTaskPriority, kTaskStack,
                            nullptr, nullptr);
  ring->bind(controller->node);
  if (ring->init(kTransferRingTrbs, deviceControl->slotId, dciMinusOne) != 0) {
    _reportError(QXERROR_XHCI_COMMAND, "Failed to init transfer ring", kSource, __LINE__);
    return _reportError(QXERROR_XHCI_COMMAND, "Failed to create endpoint control", kSource, __LINE__);
  }
  return 0;
}

// Fills the device's input context for this endpoint but issues no command, so nothing reaches the
// controller until the caller submits that context. The ring must already exist, because its
// physical address goes in as the dequeue pointer.
int32_t XhciEndPointControl::configure() {
  if (deviceControl == nullptr) {
    _reportError(QXERROR_XHCI_COMMAND, "No device control", kSource, __LINE__);
    return _reportError(QXERROR_XHCI_COMMAND, "Failed to configure endpoint control", kSource, __LINE__);
  }
  const uint32_t dci = uint32_t(dciMinusOne + 1);
  const uint8_t speed = deviceControl->portSpeed;
  const uint32_t interval = endpointDescriptor[6];
  const uint32_t wMaxPacketSize = uint32_t(endpointDescriptor[4] | endpointDescriptor[5] << 8);
  const uint32_t burstBits = (wMaxPacketSize >> 11) & 3;
  const bool periodic = transferType == kTransferIsochronous || transferType == kTransferInterrupt;

  uint32_t type;
  switch (transferType) {
    case kTransferControl: type = kEpControl; break;
    case kTransferIsochronous: type = in != 0 ? kEpIsochIn : kEpIsochOut; break;
    case kTransferBulk: type = in != 0 ? kEpBulkIn : kEpBulkOut; break;
    default: type = in != 0 ? kEpInterruptIn : kEpInterruptOut; break;
  }
  int32_t intervalField = 0;
  if (speed == kSpeedFull && transferType == kTransferIsochronous) {
    // The field is an exponent of 125 us periods, while a full-speed isochronous interval is an
    // exponent of 1 ms frames, hence the shift by three less one. An interval of 1 gives 3, and
    // 2^3 * 125 us is 1 ms.
    intervalField = interval == 0 ? 3 : clampValue(int32_t(interval) + 2, 0, 18);
  } else if ((speed == kSpeedFull && transferType == kTransferInterrupt) || (speed == kSpeedLow && periodic)) {
    // Here the descriptor counts milliseconds, so it is multiplied by 8 to get 125 us units and
    // rounded down to a power of two. An interval of 10 gives 80, then 6, which is a period of 8
    // ms.
    intervalField = interval == 0 ? 0 : clampValue(floorLog2(interval * 8), 3, 10);
  } else if (speed == kSpeedHigh && periodic) {
    // High-speed periodic endpoints already give an exponent, counted from one: an interval of 4
    // becomes 3, eight microframes or 1 ms.
    intervalField = interval == 0 ? 0 : clampValue(int32_t(interval) - 1, 0, 15);
  } else if (speed == kSpeedHigh) {
    intervalField = clampValue(floorLog2(interval), 0, 15);
  } else if (speed == kSpeedSuper && periodic) {
    intervalField = interval == 0 ? 0 : clampValue(int32_t(interval) - 1, 0, 15);
  }
  uint32_t esit = 0;
  if (transferType != kTransferControl && transferType != kTransferBulk) {
    // Bytes moved per service interval. SuperSpeed takes them from the companion descriptor, or 0
    // without one; other speeds multiply the packet size by the transactions per microframe. A
    // wMaxPacketSize of 0x1400 has burst bits 2 and size 1024, giving 3 * 1024 = 3072.
    esit = speed == kSpeedSuper ? (hasCompanion != 0 ? uint32_t(companionDescriptor[4] | companionDescriptor[5] << 8) : 0)
                                : (burstBits + 1) * (wMaxPacketSize & 0x7FF);
  }
  const uint32_t mult =
      speed == kSpeedSuper && transferType == kTransferIsochronous && hasCompanion != 0 ? companionDescriptor[3] & 3 : 0;
  uint32_t burst = 0;
  if (speed == kSpeedSuper)
    burst = hasCompanion != 0 ? companionDescriptor[2] : 0;
  else if (speed == kSpeedHigh && periodic)
    burst = burstBits;

  uint32_t* control = deviceControl->inputEntry(0);
  std::memset(control, 0, deviceControl->contextSize());
  // The add flags name the contexts the controller is to read: bit 0 for the slot and bit dci for
  // this endpoint. For dci 3 the value is 9. The drop flags in control[0] stay zero from the
  // memset.
  control[1] = 1u << dci | kAddSlot;
  // The slot context comes along so that its context entries cover the
  // new endpoint.
  uint32_t* slot = deviceControl->inputEntry(1);
  std::memcpy(slot, deviceControl->outputMemory.address, deviceControl->contextSize());
  const uint32_t entries = slot[0] >> kSlotContextEntriesShift;
  // The entry count is only raised, never lowered, so endpoints with a higher dci stay covered.
  // With 5 entries, dci 3 leaves the count alone and dci 7 makes it 7.
  if (entries < dci) slot[0] = (slot[0] & ~(0x1Fu << kSlotContextEntriesShift)) | dci << kSlotContextEntriesShift;
  slot[3] = 0;  // the controller owns the address and state fields
  // The input context has the control entry in front and the slot entry at 1, so an endpoint's
  // entry sits one place after its dci.
  uint32_t* context = deviceControl->inputEntry(dci + 1);
  std::memset(context, 0, deviceControl->contextSize());
  context[0] = mult << 8 | uint32_t(intervalField) << 16 | (esit >> 16) << 24;
  context[1] = 3u << 1 | type << 3 | burst << 8 | uint32_t(maxPacket) << 16;
  // The low bit of the dequeue pointer carries the cycle state the controller starts with. It has
  // to agree with the ring's state after init or reset, or the controller would misjudge which
  // TRBs are ready.
  const uint64_t dequeue = ring->trbPhysical | kDequeueCycle;
  context[2] = uint32_t(dequeue);
  context[3] = uint32_t(dequeue >> 32);
  // The low half is the average TRB length and the high half the low 16 bits of the interval
  // payload, whose upper bits went into context[0].
  context[4] = (esit & 0xFFFF) | (esit & 0xFFFF) << 16;
  return 0;
}

// Gives queue count packets with at least size bytes of buffer each, taking spares first and
// cutting the rest from new DMA blocks. On failure the packets already pushed stay in the queue,
// and their blocks stay with the control until it is destroyed.
int32_t XhciEndPointControl::alloc(XhciPacketQueue* queue, int32_t size, int32_t count) {
  while (count > 0) {
    XhciPacket* p = spare.pop();
    if (p == nullptr) break;
    if (p->bufferSize < size) {
      // A spare of an earlier, smaller opening stays a spare.
      spare.push(p);
      break;
    }
    p->owningQueue = queue;
    queue->push(p);
    --count;
  }
  // Header and data lie side by side, rounded up to 16 bytes so that each following packet stays
  // aligned: a sum of 600 becomes 608.
  const int32_t stride = int32_t((sizeof(XhciPacket) + uint32_t(size) + 15) & ~15u);
  while (count > 0) {
    int32_t n = count < kMaxBlockPackets ? count : kMaxBlockPackets;
    void* block = nullptr;
    void* address = nullptr;
    uint64_t physical = 0;
    // A large contiguous block may not be available, so the request is halved until one fits. A
    // try for 8 packets goes on to 4, 2 and 1, and only a failure at 1 ends in the error; the
    // outer loop allocates what is still lacking.
    while (n > 0 && _allocateDmaBuffer(controller->node, n * stride, 16, &block, &address, &physical) != 0) {
      block = nullptr;
      n /= 2;
    }
    if (n == 0)
      return _reportError(qxErrorCode(QXERROR_NO_MEMORY, 2), "Failed to allocate DMA memory", kSource, __LINE__);
    if (blockCount == blockCapacity) {
      const int32_t capacity = blockCapacity == 0 ? 4 : blockCapacity * 2;
      auto* grown = static_cast<Block*>(_allocBlock(sizeof(Block) * size_t(capacity)));
      if (blockCount != 0) std::memcpy(grown, blocks, sizeof(Block) * size_t(blockCount));
      _freeBlock(blocks);
      blocks = grown;
      blockCapacity = capacity;
    }
    // The block is recorded before its packets are handed out, since the destructor frees blocks
    // from this list alone.
    blocks[blockCount++] = {block, nullptr};
    for (int32_t i = 0; i < n; ++i) {
      auto* p = reinterpret_cast<XhciPacket*>(static_cast<uint8_t*>(address) + int64_t(i) * stride);
      std::memset(p, 0, sizeof(XhciPacket));
      p->kernelAddress = p;
      // The controller is given the data address, so the header in front of it is skipped.
      p->dataPhysical = physical + uint64_t(i) * uint64_t(stride) + sizeof(XhciPacket);
      p->owningQueue = queue;
      p->bufferSize = size;
      queue->push(p);
    }
    count -= n;
  }
  return 0;
}

int32_t XhciEndPointControl::stop() {
  const int32_t code = _xhciStopEndpoint(controller, deviceControl->slotId, uint32_t(dciMinusOne + 1));
  return code == 0 ? 0 : _reportError(code, "Failed to stop endpoint", kSource, __LINE__);
}

void XhciEndPointControl::free() {
  // Waits until the counted users have left and bars new ones before the reference is dropped.
  use.takeExclusive();
  // The packet blocks go with the last reference: an endpoint that is still
  // open keeps using its packets after its device was deconfigured.
  release();
}

// The queue is looked up at the moment of return, so a packet whose owner was exchanged in
// _received goes to its new pool.
void XhciEndPointControl::_returnPacket(XhciPacket* packet) {
  static_cast<XhciPacketQueue*>(packet->owningQueue)->push(packet);
}

// Empties the in-flight list without running completions, so users get no callback for these
// packets. The callers hold the mutex, as the list and its count are changed here.
void XhciEndPointControl::_returnInFlight() {
  while (XhciPacket* p = inFlightHead) {
    inFlightHead = p->inFlightNext;
    p->inFlightNext = nullptr;
    _returnPacket(p);
  }
  inFlightTail = nullptr;
  inFlightCount = 0;
}

// Hands a transfer event to the drain side. When the FIFO is full, the event is reported and
// discarded.
void XhciEndPointControl::postEvent(const XhciTrb& event) {
  if (__atomic_load_n(&fifoCount, __ATOMIC_ACQUIRE) == kFifoRecords) {
    _reportError(QXERROR_NO_MEMORY, "Endpoint event FIFO full", kSource, __LINE__);
    return;
  }
  fifo[fifoWrite] = event;
  fifoWrite = (fifoWrite + 1) % kFifoRecords;
  // The count rises only after the record is written, with release order, so a reader that sees
  // the new count with acquire order also sees the whole record.
  __atomic_add_fetch(&fifoCount, 1, __ATOMIC_RELEASE);
  if (task != nullptr)
    task->trigger();
  else
    drain();
}

void XhciEndPointControl::_drainTask() {
  // Adds the events waiting at entry; events that arrive while drain is running are handled by it
  // but not counted in this pass.
  __atomic_add_fetch(&drainedInTask, uint32_t(__atomic_load_n(&fifoCount, __ATOMIC_ACQUIRE)), __ATOMIC_RELAXED);
  drain();
}

// Asks the task to end, reschedules it so that it can notice, and kills it only if it has not
// stopped within kTaskStopLimit.
void XhciEndPointControl::_stopTask() {
  if (task == nullptr) return;
  // A task that never ran has nothing to leave.
  if (!(task->dormant && !task->isActive())) {
    task->stopTimer();
    task->requestAbort();
    task->reschedule();
    if (!task->pollStopped(kTaskStopLimit)) task->kill(0);
  }
  delete task;
  task = nullptr;
}

// Takes events in order and matches each to the head of the in-flight list, since the ring
// completes packets in the order they were queued. Once a packet is finished, the freed ring space
// is refilled at once by postReceive or queueTransmit.
void XhciEndPointControl::drain() {
  while (__atomic_load_n(&fifoCount, __ATOMIC_ACQUIRE) > 0) {
    const XhciTrb event = fifo[fifoRead];
    fifoRead = (fifoRead + 1) % kFifoRecords;
    __atomic_sub_fetch(&fifoCount, 1, __ATOMIC_RELEASE);
    XhciPacket* packet = nullptr;
    bool complete = false;
    int32_t result = 0;
    {
      XhciMutexGuard hold(mutex);
      const int32_t index = ring->indexOf(event.pointer());
      XhciPacket* head = inFlightHead;
      const int32_t usable = ring->trbCount - 1;
      // Distance of the event's TRB from the packet's first one, allowing for wrap; the ring's
      // last slot is left out. With 16 TRBs, a packet of 4 starting at 13 uses 13, 14, 0 and 1, so
      // an event at 1 gives (1 - 13 + 15) % 15 = 3, its last TRB.
      const int32_t offset = head != nullptr && index >= 0 ? (index - head->firstTrb + usable) % usable : -1;
      if (head == nullptr || index < 0 || index >= usable || offset >= head->trbCount) return;
      ring->consumed(index);
      const uint8_t code = event.completionCode();
      const bool failed = code != kCodeSuccess && code != kCodeShortPacket && code != kCodeStopped;
      // An error ends the TD: the controller reports nothing for its other TRBs.
      if (offset == head->trbCount - 1 || failed) {
        complete = true;
        inFlightHead = head->inFlightNext;
        head->inFlightNext = nullptr;
        if (inFlightHead == nullptr) inFlightTail = nullptr;
        --inFlightCount;
      }
      packet = head;
      if (code == kCodeStopped) {
        // A stopped transfer goes back to its owner without a completion, so stopping an endpoint
        // is not seen as a transfer error.
        if (complete) _returnPacket(packet);
        return;
      }
      if (code == kCodeSuccess || code == kCodeShortPacket) {
        result = 0;
      } else if (code == kCodeTransactionError || code == kCodeStall) {
        result = _reportError(QXERROR_USB_ENDPOINT + code, "Transfer Error", kSource, __LINE__);
      } else {
        result = _reportError(QXERROR_XHCI + code, "XHCI Error", kSource, __LINE__);
      }
      const int32_t residual = int32_t(event.residual());
      // The residual is what was not transferred: 512 bytes asked with a residual of 100 leave
      // 412. A residual above the length gives 0 instead of a negative length.
      packet->length = residual > packet->length ? 0 : packet->length - residual;
    }
    if (!complete) continue;
    // The mutex was released at the end of the block above, so a handler can call back into
    // transmit, which takes it again. The completion now owns the packet and must return or queue
    // it.
    if (!completion.isDefault())
      completion(packet, result);
    else
      _returnPacket(packet);
    if (in != 0)
      postReceive();
    else
      queueTransmit();
  }
}

// Moves free receive packets onto the ring until the pool is empty, the ring refuses one or
// kPostLimit is reached. The doorbell rings once for the whole batch.
void XhciEndPointControl::postReceive() {
  XhciMutexGuard hold(mutex);
  int32_t posted = 0;
  for (; posted < kPostLimit; ++posted) {
    XhciPacket* p = receivePool.queue.pop();
    if (p == nullptr) break;
    // A completion shrinks length to the bytes received, so the full buffer size is restored
    // before the packet is offered again.
    p->length = p->bufferSize;
    if (!ring->queuePacket(p)) {
      receivePool.queue.push(p);
      break;
    }
    p->inFlightNext = nullptr;
    if (inFlightTail != nullptr)
      inFlightTail->inFlightNext = p;
    else
      inFlightHead = p;
    inFlightTail = p;
    ++inFlightCount;
  }
  if (posted != 0) ring->ringDoorbell();
}

// Posts waiting packets in order. When the ring is full the rest stay in transmitQueue, and drain
// calls this again after a completion.
void XhciEndPointControl::queueTransmit() {
  XhciMutexGuard hold(mutex);
  int32_t queued = 0;
  for (; queued < kPostLimit; ++queued) {
    XhciPacket* p = transmitQueue.pop();
    if (p == nullptr) break;
    if (!ring->queuePacket(p)) {
      // Rounds up to the number of TRBs the data needs: one byte more than kMaxPieceLength takes
      // two. This tells a packet too big for the ring at any time from one that only has to wait.
      const int32_t pieces = int32_t((int64_t(p->length) + kMaxPieceLength - 1) / kMaxPieceLength);
      if (pieces == 0 || pieces >= ring->trbCount) {
        // A packet no ring can carry goes back to its pool.
        _reportError(QXERROR_BAD_VALUE, "Packet does not fit the transfer ring", kSource, __LINE__);
        _returnPacket(p);
        continue;
      }
      // No room now: it goes first once a completion makes room.
      transmitQueue.push(p);
      // The queue appends at the end, so the others are rotated behind the refused packet.
      // Refusing A with B and C waiting gives B, C, A; moving two to the end gives A, B, C again
      // and keeps the transmit order.
      for (int32_t n = transmitQueue.size() - 1; n > 0; --n) {
        XhciPacket* later = transmitQueue.pop();
        if (later == nullptr) break;
        transmitQueue.push(later);
      }
      break;
    }
    p->inFlightNext = nullptr;
    if (inFlightTail != nullptr)
      inFlightTail->inFlightNext = p;
    else
      inFlightHead = p;
    inFlightTail = p;
    ++inFlightCount;
  }
  if (queued != 0) ring->ringDoorbell();
}

// The controller's endpoint is reset before the ring is rewound, so the ring is not changed under
// a failed command. In-flight packets go back to their pools without a completion; the endpoint
// needs restart before it is used again.
int32_t XhciEndPointControl::resetControl() {
  const int32_t code = _xhciResetEndpoint(controller, deviceControl->slotId, uint32_t(dciMinusOne + 1));
  if (code != 0) return _reportError(code, "Failed to reset endpoint", kSource, __LINE__);
  XhciMutexGuard hold(mutex);
  ring->reset();
  _returnInFlight();
  return 0;
}

int32_t XhciEndPointControl::restart() {
  // The ring was rewound to its first TRB, so the controller's dequeue pointer has to be moved
  // there too; otherwise it would look for work where the old transfers ended.
  const int32_t code = _xhciSetDequeue(controller, deviceControl->slotId, uint32_t(dciMinusOne + 1),
                                       ring->trbPhysical | kDequeueCycle);
  if (code != 0) return _reportError(code, "Failed to restart endpoint", kSource, __LINE__);
  if (in != 0) postReceive();
  return 0;
}

// ---- endpoint ------------------------------------------------------------------------

XhciEndPoint::XhciEndPoint(XhciDevice* owner, int32_t endpointAddress, int32_t size, int32_t count, bool mapped)
    : access(owner->access), device(owner), address(endpointAddress), packetSize(size), packetCount(count),
      in((endpointAddress & 0x80) != 0 ? 1 : 0), map(mapped ? 1 : 0) {
  // Holds the device for the life of the endpoint; the destructor uses it and releases it last.
  _RefCounting<XhciDevice>::addRef(device);
  node = device->usbNode;
  if (device->deviceControl != nullptr) traceId = &device->deviceControl->controller->traceId;
}

// Binds the endpoint to the control that the current configuration made for its address, and
// allocates its packets. A receive endpoint gets packetCount packets twice, one set for its own
// pool and one for the ring, because _received exchanges one for the other.
int32_t XhciEndPoint::init() {
  if (!use.enter()) return QXERROR_NOT_READY;
  ScopeGuard leave([this] { use.leave(); });
  // Only the direction bit and the four number bits may be set, and address 0 is refused.
  if (address == 0 || (address & ~0x8F) != 0)
    return _reportError(qxErrorCode(QXERROR_BAD_VALUE, 2), "Invalid Endpoint address", kSource, __LINE__);
  const uint32_t dci = dciOf(address);
  XhciEndPointControl* found = device->deviceControl != nullptr ? device->deviceControl->endpointTable[dci - 1] : nullptr;
  if (found == nullptr) return _reportError(qxErrorCode(QXERROR_NOT_FOUND, 2), "Invalid Endpoint", kSource, __LINE__);
  control = found;
  control->addReference();
  transferType = control->transferType;
  if (packetSize == 0) packetSize = control->maxPacket;
  if (packetSize < 0 || packetSize > int32_t(kTrbLengthMask) * 512)
    return _reportError(qxErrorCode(QXERROR_NOT_READY, 2), "Invalid packet size", kSource, __LINE__);
  pool.control = control;
  if (control->alloc(&pool.queue, packetSize, packetCount) != 0)
    return _reportError(qxErrorCode(QXERROR_BUFFER_FULL, 2), "Failed to allocate pool", kSource, __LINE__);
  if (in == 0) {
    control->completion = _Delegate<void(XhciPacket*, int32_t)>([this](XhciPacket* p, int32_t r) { _transmitted(p, r); });
    return 0;
  }
  receiveQueue = new (_allocBlock(sizeof(XhciPacketQueue))) XhciPacketQueue();
  ownsReceiveQueue = 1;
  control->completion = _Delegate<void(XhciPacket*, int32_t)>([this](XhciPacket* p, int32_t r) { _received(p, r); });
  if (control->alloc(&control->receivePool.queue, packetSize, packetCount) != 0) {
    _reportError(QXERROR_NO_MEMORY, "Failed to allocate receive pool", kSource, __LINE__);
    return _reportError(QXERROR_NO_MEMORY, "Failed to init receive", kSource, __LINE__);
  }
  // An earlier endpoint on this control has closed and stopped it. Ring, in-flight list and the
  // controller's dequeue pointer all go back to the start before packets are posted.
  if (control->stopped != 0) {
    {
      XhciMutexGuard hold(control->mutex);
      control->ring->reset();
      control->_returnInFlight();
    }
    const int32_t code = _xhciSetDequeue(control->controller, control->deviceControl->slotId, dci,
                                         control->ring->trbPhysical | kDequeueCycle);
    if (code != 0) {
      _reportError(code, "Failed to restart endpoint control", kSource, __LINE__);
      return _reportError(code, "Failed to init receive", kSource, __LINE__);
    }
    control->stopped = 0;
  }
  control->postReceive();
  return 0;
}

XhciEndPoint::~XhciEndPoint() {
  // Waits for calls such as transmit and stop to leave, so that none of them is using the control
  // while it is taken apart.
  use.takeExclusive();
  if (control != nullptr) {
    // Completions go to this object, so they are removed first; from here drain returns finished
    // packets straight to their queues.
    control->completion = _Delegate<void(XhciPacket*, int32_t)>();
    control->stop();
    while (XhciPacket* p = control->receivePool.queue.pop()) control->spare.push(p);
    control->stopped = 1;
  }
  if (receiveQueue != nullptr) {
    while (XhciPacket* p = receiveQueue->pop()) XhciEndPointControl::_returnPacket(p);
  }
  if (control != nullptr) {
    while (XhciPacket* p = pool.queue.pop()) control->spare.push(p);
  }
  // The same address test as in init, because an address that fails it has no valid index to
  // release.
  if (address != 0 && (address & ~0x8F) == 0) device->_releaseDci(int32_t(dciOf(address)) - 1);
  device->_unlinkEndPoint(this);
  if (ownsReceiveQueue != 0) {
    receiveQueue->~XhciPacketQueue();
    _freeBlock(receiveQueue);
  }
  // May be the last reference and free the blocks, so the queues above are emptied before it.
  if (control != nullptr) control->release();
  _RefCounting<XhciDevice>::release(device);
}

// Takes a packet out of the pool and hands out its data area. It returns to the pool through
// transmit's completion or, if unsent, through releasePacket.
int32_t XhciEndPoint::requestPacket(void** data) {
  if (in != 0)
    return _reportError(QXERROR_NOT_SUPPORTED, "Cannot request XHCI-packets on receive endpoint", kSource, __LINE__);
  XhciPacket* p = pool.queue.pop();
  if (p == nullptr)
    return _reportError(qxErrorCode(QXERROR_NO_MEMORY, 0xA), "No more packets available", kSource, __LINE__);
  *data = p->data();
  return 0;
}

// Sends a buffer obtained from requestPacket. Lengths from 0 to packetSize are accepted, and after
// a transfer error calls are refused until reset clears halted.
int32_t XhciEndPoint::transmit(void* data, int32_t length) {
  if (in != 0) return _reportError(QXERROR_NOT_SUPPORTED, "Cannot transmit on receive endpoint", kSource, __LINE__);
  if (halted != 0)
    return _reportError(QXERROR_TRANSFER, "Endpoint in halted state - clear stall or reset nessecary", kSource,
                        __LINE__);
  if (length < 0 || length > packetSize)
    return _reportError(qxErrorCode(QXERROR_BAD_VALUE, 2), "Transmit size bigger than packet size", kSource, __LINE__);
  if (!use.enter()) return QXERROR_NOT_READY;
  ScopeGuard leave([this] { use.leave(); });
  if (control == nullptr) return QXERROR_DEVICE_GONE;
  // The header is found by stepping back from the data pointer, so data must be exactly the
  // address that requestPacket gave out.
  XhciPacket* p = data != nullptr ? XhciPacket::fromData(data) : nullptr;
  // Only a packet of this endpoint's pool can be sent.
  if (p == nullptr || p->owningQueue != &pool.queue || p->data() != data)
    return _reportError(QXERROR_BAD_PARAMETER, "Not a packet of this endpoint", kSource, __LINE__);
  p->length = length;
  control->transmitQueue.push(p);
  control->queueTransmit();
  // The caller takes the events that its transfer may already have
  // produced (or waits while the event thread takes them), unless it runs
  // inside the event handling already, as a completion handler does.
  if (!control->controller->eventMutex.heldByCaller()) control->controller->pollEvents();
  return 0;
}

int32_t XhciEndPoint::receive(void** data, int32_t* length) {
  if (in == 0) return _reportError(QXERROR_NOT_SUPPORTED, "Cannot receive on transmit endpoint", kSource, __LINE__);
  if (halted != 0)
    return _reportError(QXERROR_TRANSFER, "Endpoint in halted state - clear stall or reset nessecary", kSource,
                        __LINE__);
  // Set before the events are polled: without a handler, _received keeps packets only when polling
  // is on. Packets that arrive before the first call go straight back to the pool.
  polling = 1;
  if (control != nullptr && !control->controller->eventMutex.heldByCaller()) control->controller->pollEvents();
  XhciPacket* p = receiveQueue->pop();
  if (p == nullptr) return QXERROR_NO_DATA;
  *data = p->data();
  *length = p->length;
  return 0;
}

void XhciEndPoint::releasePacket(void* data) { XhciEndPointControl::_returnPacket(XhciPacket::fromData(data)); }

// With consumeFlag set, a packet leaves receiveQueue after the handler without going back to the
// pool, so the handler's side returns it with releasePacket. Otherwise it stays queued for
// receive.
void XhciEndPoint::setHandler(const _Delegate<void(void*, void*, int32_t)>& handler, bool consumeFlag) {
  receiveHandler = handler;
  consume = consumeFlag ? 1 : 0;
}

void XhciEndPoint::_transmitted(XhciPacket* packet, int32_t result) {
  if (result != 0) {
    XhciEndPointControl::_returnPacket(packet);
    __atomic_add_fetch(&transmitErrors, 1, __ATOMIC_SEQ_CST);
    // The exchange lets only the first error since the last reset reach the handler; later ones
    // are just counted.
    if (__atomic_exchange_n(&halted, uint8_t(1), __ATOMIC_SEQ_CST) == 0) {
      _reportError(QXERROR_TRANSFER, "Packet xmit error", kSource, __LINE__);
      if (!errorHandler.isDefault()) errorHandler(result);
    }
  } else {
    if (!transmittedHandler.isDefault()) transmittedHandler(packet, result);
    ParcelSvc::postParcel(kParcelTransmitted, traceId != nullptr ? *traceId : 0, 1, uint32_t(packet->length));
    // Returned after the handler has run, since another sender could take the packet as soon as it
    // is in the pool.
    XhciEndPointControl::_returnPacket(packet);
    __atomic_add_fetch(&transmittedCount, 1, __ATOMIC_SEQ_CST);
  }
  const int32_t free = pool.queue.size();
  // Both levels are tested for equality, so each fires when the pool stands exactly there: with 8
  // packets, at 4 and at 8 free.
  if (free == packetCount / 2 && !lowWater.isDefault()) lowWater();
  if (free == packetCount && !allFree.isDefault()) allFree();
}

void XhciEndPoint::_received(XhciPacket* packet, int32_t result) {
  if (result != 0) {
    __atomic_add_fetch(&receiveErrors, 1, __ATOMIC_SEQ_CST);
    XhciEndPointControl::_returnPacket(packet);
    if (__atomic_exchange_n(&halted, uint8_t(1), __ATOMIC_SEQ_CST) == 0) {
      _reportError(QXERROR_TRANSFER, "Packet receive error", kSource, __LINE__);
      if (!errorHandler.isDefault()) errorHandler(result);
    }
    return;
  }
  // Each arrival costs one spare so that the ring keeps its number of packets. With packetCount 4,
  // four packets held by the user empty the pool and the fifth arrival is dropped, its packet
  // going back to the ring's pool.
  XhciPacket* spare = pool.queue.pop();
  if (spare == nullptr) {
    _reportError(QXERROR_NO_MEMORY, "Packet dropped", kSource, __LINE__);
    ParcelSvc::postParcel(kParcelDropped, traceId != nullptr ? *traceId : 0, 1, uint32_t(packet->length));
    __atomic_add_fetch(&droppedCount, 1, __ATOMIC_SEQ_CST);
    XhciEndPointControl::_returnPacket(packet);
    if (!errorHandler.isDefault()) errorHandler(QXERROR_USB_DROPPED);
    return;
  }
  // The received packet joins the endpoint's pool, the spare takes its
  // place in the ring's pool.
  spare->owningQueue = packet->owningQueue;
  packet->owningQueue = &pool.queue;
  XhciEndPointControl::_returnPacket(spare);
  ParcelSvc::postParcel(kParcelReceived, traceId != nullptr ? *traceId : 0, 1, uint32_t(packet->length));
  __atomic_add_fetch(&receivedCount, 1, __ATOMIC_SEQ_CST);
  if (receiveHandler.isDefault()) {
    if (polling != 0)
      receiveQueue->push(packet);
    else
      XhciEndPointControl::_returnPacket(packet);
    return;
  }
  receiveQueue->push(packet);
  receiveHandler(nullptr, packet->data(), packet->length);
  if (consume != 0) receiveQueue->pop();
}

// Recovers from a halt in a fixed order: controller endpoint and ring, then the device's halt
// feature, then the new dequeue pointer. halted is cleared last, so transmit and receive stay
// refused if a step fails.
int32_t XhciEndPoint::reset() {
  if (control == nullptr) return QXERROR_DEVICE_GONE;
  int32_t code = control->resetControl();
  if (code != 0) return _reportError(code, "Failed to reset endpoint control", kSource, __LINE__);
  const int32_t clear[4] = {kRecipientEndpoint, kRequestClearFeature, kFeatureEndpointHalt, address};
  code = device->controlRequest(clear, nullptr, 0, nullptr);
  if (code != 0) {
    _reportError(code, "Failed to clear feature on endpoint", kSource, __LINE__);
    return _reportError(code, "Failed to clear stall", kSource, __LINE__);
  }
  code = control->restart();
  if (code != 0) return _reportError(code, "Failed to restart endpoint control", kSource, __LINE__);
  __atomic_store_n(&halted, uint8_t(0), __ATOMIC_SEQ_CST);
  return 0;
}

int32_t XhciEndPoint::stop() {
  if (!use.enter()) return QXERROR_NOT_READY;
  ScopeGuard leave([this] { use.leave(); });
  if (control == nullptr) return QXERROR_DEVICE_GONE;
  return control->stop();
}

// Sets the halt feature on the device, waits 1 ms, then lets reset clear both sides. The doorbell
// at the end makes the controller look at the ring again.
int32_t XhciEndPoint::clearHalt() {
  const int32_t set[4] = {kRecipientEndpoint, kRequestSetFeature, kFeatureEndpointHalt, address};
  const int32_t code = device->controlRequest(set, nullptr, 0, nullptr);
  if (code != 0) _reportError(code, "Failed to set feature on endpoint", kSource, __LINE__);
  _xhciSleep(kHaltSettle);
  reset();
  const int32_t clear[4] = {kRecipientEndpoint, kRequestClearFeature, kFeatureEndpointHalt, address};
  device->controlRequest(clear, nullptr, 0, nullptr);
  ringDoorbell();
  return 0;
}

int32_t XhciEndPoint::ringDoorbell() {
  if (control == nullptr) return QXERROR_DEVICE_GONE;
  control->ring->ringDoorbell();
  return 0;
}

}  // namespace QXC
