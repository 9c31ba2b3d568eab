/*
 * Moves packets between the driver and the controller over descriptor rings. A queue allocates its
 * ring, writes a context that tells the controller where the ring lies, and then starts from index
 * 0. Posting fills the descriptor at tail, links the packet behind last and writes the new tail
 * register. Taking looks at the packet in first, checks the descriptor it was posted with, and
 * advances head once the controller has marked it done. The packet list and the ring therefore
 * have to stay in the same order, and the ring must exist before the first post. No lock is taken
 * here.
 */
#include "krnl0lib/intel/i40e/i40gbequeue.h"

#include "cpl/errorreport.h"
#include "hw/clocks.h"
#include "hw/memory.h"
#include "hw/pager.h"
#include "krnl0lib/intel/i40e/i40gbemac.h"

#include <cstring>

namespace QXC {

using namespace i40gbe;

namespace {
constexpr const char* kSource = "src/krnl0lib/intel/i40e/i40gbequeue";
constexpr uint32_t kRingAlignment = 4096;

void store64(uint8_t* p, uint64_t v) { std::memcpy(p, &v, 8); }
// The acquire load reads done bit, length and error bits in one go, so they belong to the same
// write-back.
uint64_t volatileLoad64(const uint8_t* p) {
  return __atomic_load_n(reinterpret_cast<const uint64_t*>(p), __ATOMIC_ACQUIRE);
}
}  // namespace

// Clears bits as well as setting them, so a field can be rewritten in a used context. Width may be
// at most 64, because value is shifted by up to width - 1. Bit 89, for example, lands in byte 11
// under mask 0x02.
void _setContextBits(uint8_t* context, uint32_t low, uint32_t width, uint64_t value) {
  for (uint32_t i = 0; i < width; ++i) {
    const uint32_t bit = low + i;
    const uint8_t mask = uint8_t(1u << (bit & 7));
    if ((value >> i) & 1) {
      context[bit >> 3] |= mask;
    } else {
      context[bit >> 3] &= uint8_t(~mask);
    }
  }
}

I40GbeQueue::I40GbeQueue(I40GbeMac* mac) : I40GbeAccess(mac->pciNode, mac->access), mac(mac) {}

// Frees ringBlock, not ring, since ring was rounded up from it. The derived destructor has run by
// then, so the queue disable comes before the memory goes.
I40GbeQueue::~I40GbeQueue() {
  if (ringOwned != 0) Memory::free(nullptr, ringBlock);
}

// Works once per queue: a second call fails while ringBlock is set. Failures are reported twice,
// first the cause and then the ring concerned.
int32_t I40GbeQueue::_allocateRing(const char* what) {
  if (ringBlock != nullptr) {
    _reportError(QXERROR_ALREADY_IN_USE, "Buffer is already allocated", kSource, __LINE__);
    return _reportError(QXERROR_ALREADY_IN_USE, "Failed to allocate %s descriptors", kSource, __LINE__, what);
  }
  PciNode* node = mac->pciNode;
  void* block = Memory::allocDevice(nullptr, node != nullptr ? node->dmaAdapter : nullptr, kRingBytes + kRingAlignment);
  if (block == nullptr) {
    _reportError(QXERROR_NO_MEMORY, "Failed to allocate dma buffer memory", kSource, __LINE__);
    return _reportError(QXERROR_NO_MEMORY, "Failed to allocate %s descriptors", kSource, __LINE__, what);
  }
  // The spare 4096 bytes leave room for rounding up: a block at 0x10010 gives a ring at 0x11000
  // that still ends inside the allocation.
  const uintptr_t aligned = (reinterpret_cast<uintptr_t>(block) + kRingAlignment - 1) & ~uintptr_t(kRingAlignment - 1);
  ringBlock = block;
  ringOwned = 1;
  ring = reinterpret_cast<uint8_t*>(aligned);
  std::memset(ring, 0, kRingBytes);
  ringPhysical = uint64_t(PhysicalAddress::init(ring).QuadPart);
  ringBytes = int32_t(kRingBytes);
  ringSize = kRingSize;
  return 0;
}

// The parameter first is a register bank offset and hides the packet list member of the same name.
// The condition also holds once the registers are unreachable, so a removed board does not use up
// all the polls.
bool I40GbeQueue::_awaitEnabled(uint32_t first, bool enabled) {
  // A gone board reads all ones, which never shows a queue disabled.
  auto condition = [this, first, enabled] {
    return ((_barRead(bank(first)) & kQueueEnabled) != 0) == enabled || !registersReachable();
  };
  _Delegate<bool()> poll(condition);
  return _pollUntil(poll.closure(), kEnablePolls, 100 * kMillisecond);
}

// Links through the packet's own backlogLink, so a packet must not sit in another list that uses
// this field while it is posted.
void I40GbeQueue::_append(Packet* packet) {
  packet->backlogLink = nullptr;
  if (last != nullptr) {
    last->backlogLink = packet;
  } else {
    first = packet;
  }
  last = packet;
  ++inFlightCount;
}

// The list must not be empty, as first is dereferenced unchecked. Clearing last with the final
// packet keeps the next append from linking to a packet already handed back.
Packet* I40GbeQueue::_unlinkFirst() {
  Packet* p = first;
  first = p->backlogLink;
  if (first == nullptr) last = nullptr;
  p->backlogLink = nullptr;
  --inFlightCount;
  return p;
}

// ---- receive -------------------------------------------------------------------------

void I40GbeRxQueue::buildContext(uint8_t* c, uint64_t ringPhysical, int32_t ringSize, int32_t bufferSize) {
  std::memset(c, 0, kRxContextBytes);
  // The base is stored in units of 128 bytes, which loses nothing because the ring is aligned to
  // 4096.
  _setContextBits(c, 32, 57, ringPhysical / 128);
  _setContextBits(c, 89, 13, uint64_t(ringSize));
  // Also in units of 128 bytes: 2048 becomes 16 and 9728 becomes 76. A remainder would be dropped
  // here, while the field at bit 174 holds the full byte count.
  _setContextBits(c, 102, 7, uint64_t(bufferSize) / 128);
  _setContextBits(c, 117, 1, 1);  // strip the CRC
  _setContextBits(c, 119, 1, 1);
  _setContextBits(c, 174, 14, uint64_t(bufferSize));
  _setContextBits(c, 198, 1, 1);
  _setContextBits(c, 201, 1, 1);
}

// Prepares the ring and its context but, unlike the transmit side's create, does not request the
// enable.
int32_t I40GbeRxQueue::init() {
  const int32_t code = _allocateRing("rx");
  if (code != 0) return code;
  buildContext(mac->hostMemoryCache.rxContext(), ringPhysical, ringSize, mac->bufferSize);
  // The context must be in memory before a register write can make the controller look at it. The
  // register read that follows the tail write pushes it out to the device.
  __atomic_thread_fence(__ATOMIC_RELEASE);
  _barWrite(bank(kRxTail), 0);
  GLGEN_STAT.read();
  return 0;
}

I40GbeRxQueue::~I40GbeRxQueue() {
  if (mappedBase != 0) {
    _barWrite(bank(kRxEnable), 0);
    GLGEN_STAT.read();
    if (!_awaitEnabled(kRxEnable, false)) _reportError(QXERROR_TIMEOUT, "Failed to enable rx queue", kSource, __LINE__);
  }
}

// One slot stays empty so that head == tail can only mean an empty ring; 4095 packets fit. On
// false nothing was written and the packet remains the caller's.
bool I40GbeRxQueue::post(Packet* packet) {
  const int32_t following = (tail + 1) % ringSize;
  if (following == head) return false;
  uint8_t* d = descriptor(tail);
  store64(d, packet->dataPhysicalAddress);
  // Clears the done bit left by the slot's previous use, which take would otherwise read as a
  // finished frame.
  store64(d + 8, 0);
  packet->driverDescriptor = d;
  _append(packet);
  // The descriptor has to be visible before the tail register hands it over.
  __atomic_thread_fence(__ATOMIC_RELEASE);
  _barWrite(bank(kRxTail), uint32_t(following));
  tail = following;
  return true;
}

// There are three outcomes. False with a null out means nothing has arrived, false with a packet
// means a frame was rejected and its buffer is returned, and true means a good frame. Callers must
// look at out even on false.
bool I40GbeRxQueue::take(Packet** out) {
  *out = nullptr;
  if (first == nullptr) return false;
  const uint8_t* d = static_cast<const uint8_t*>(first->driverDescriptor);
  const uint64_t status = volatileLoad64(d + 8);
  if ((status & kRxDone) == 0) return false;
  Packet* p = _unlinkFirst();
  // The slot is released before the error checks, so a bad frame cannot block the ring.
  head = (head + 1) % ringSize;
  *out = p;
  if (status & kRxError) return false;
  // Only whole frames that fit the buffer go up: frames are never chained.
  const uint32_t length = uint32_t((status >> kRxLengthShift) & kRxLengthMask);
  if ((status & kRxEndOfPacket) == 0 || length > uint32_t(mac->bufferSize)) {
    p->length = 0;
    return false;
  }
  p->length = length;
  p->checksumError = (status & kRxIpChecksumError) ? 1 : 0;
  if (status & kRxTimestampLatched) {
    // Bits 5 and 6 select one of four latches. A status of 0xC3 gives index 2, whose halves are
    // read at 0x85100 and 0x85080.
    const uint32_t index = uint32_t(status >> kRxTimestampIndexShift) & 3;
    uint64_t stamp = 0;
    if (PRTTSYN_STAT_1.read() & (1u << index)) {
      const uint64_t low = _barRead(kRxTimeLow + kRxTimeStride * index);
      const uint64_t high = _barRead(kRxTimeHigh + kRxTimeStride * index);
      stamp = high << 32 | low;
    }
    p->timestamp = stamp;
    p->timestampValid = 1;
  }
  return true;
}

// ---- transmit ------------------------------------------------------------------------

void I40GbeTxQueue::buildContext(uint8_t* c, uint64_t ringPhysical, int32_t ringSize, bool ptpTimestamps,
                                 uint32_t queueSetHandle) {
  std::memset(c, 0, kTxContextBytes);
  _setContextBits(c, 30, 1, 1);  // a new context
  _setContextBits(c, 32, 57, ringPhysical / 128);
  _setContextBits(c, 90, 1, ptpTimestamps ? 1 : 0);
  // Needs all 13 bits, since 4096 is one more than 12 bits can hold.
  _setContextBits(c, 161, 13, uint64_t(ringSize));
  _setContextBits(c, 980, 10, queueSetHandle);
}

// Order matters: context, zeroed head and tail, control word, pre-disable cleared, and only then
// the enable request. After a timeout the ring stays allocated until the destructor.
int32_t I40GbeTxQueue::create() {
  const int32_t code = _allocateRing("tx");
  if (code != 0) return code;
  const bool ptp = mac->configuration->flags[NetAdapterConfig::kPtpTimestamps] != 0;
  buildContext(mac->hostMemoryCache.txContext(), ringPhysical, ringSize, ptp, mac->vsi.queueSetHandle);
  __atomic_thread_fence(__ATOMIC_RELEASE);
  _barWrite(bank(kTxHead), 0);
  _barWrite(bank(kTxTail), 0);
  _barWrite(bank(kTxControl), 2 | (mac->pfNumber & 0xF) << 2);
  GLGEN_STAT.read();
  // The pre-disable registers count queues across the device, 128 to a register, unlike bank(),
  // which uses the function's own index. Queue 130 is entry 2 of the register at 0xE6504.
  const uint32_t g = uint32_t(mac->queueFirst + queueIndex);
  _barWrite(kTxPreDisable + 4 * (g / 128), (g % 128) | kPreDisableClear);
  GLGEN_STAT.read();
  _barWrite(bank(kTxEnable), kQueueEnableRequest);
  GLGEN_STAT.read();
  if (!_awaitEnabled(kTxEnable, true)) return _reportError(QXERROR_TIMEOUT, "Failed to enable tx queue", kSource, __LINE__);
  return 0;
}

// A queue whose ring was never allocated touches no registers. Otherwise the pre-disable is
// announced and given 200 microseconds before the enable request is dropped.
I40GbeTxQueue::~I40GbeTxQueue() {
  if (mappedBase != 0 && ring != nullptr) {
    const uint32_t g = uint32_t(mac->queueFirst + queueIndex);
    _barWrite(kTxPreDisable + 4 * (g / 128), (g % 128) | kPreDisableSet);
    GLGEN_STAT.read();
    _delay(200 * kMicrosecond);
    _barWrite(bank(kTxEnable), 0);
    GLGEN_STAT.read();
    if (!_awaitEnabled(kTxEnable, false)) _reportError(QXERROR_TIMEOUT, "Failed to enable tx queue", kSource, __LINE__);
  }
}

// A packet that wants a time stamp uses two slots. With tail at 4095 the context goes into slot
// 4095, the data into slot 0, and tail becomes 1.
bool I40GbeTxQueue::post(Packet* packet) {
  int32_t at = tail;
  if (packet->txTimestampRequest != 0) {
    // The context and the data descriptor go in together or not at all.
    const int32_t afterContext = (at + 1) % ringSize;
    if (afterContext == head || (afterContext + 1) % ringSize == head) return false;
    uint8_t* c = descriptor(at);
    store64(c, 0);
    store64(c + 8, kTxContextTimestamp);
    at = afterContext;
  }
  const int32_t following = (at + 1) % ringSize;
  if (following == head) return false;
  uint8_t* d = descriptor(at);
  store64(d, packet->dataPhysicalAddress);
  store64(d + 8, uint64_t(packet->length & kTxLengthMask) << kTxLengthShift | kTxDataCommand);
  // Points at the data descriptor even when a context precedes it, because that is the one take
  // polls.
  packet->driverDescriptor = d;
  _append(packet);
  __atomic_thread_fence(__ATOMIC_RELEASE);
  _barWrite(bank(kTxTail), uint32_t(following));
  tail = following;
  return true;
}

bool I40GbeTxQueue::take(Packet** out) {
  *out = nullptr;
  if (first == nullptr) return false;
  const uint8_t* d = static_cast<const uint8_t*>(first->driverDescriptor);
  // The low four bits of byte 8 are the descriptor type. They are 0 as posted (0x70070) and 0xF
  // once the controller is done.
  if ((__atomic_load_n(d + 8, __ATOMIC_ACQUIRE) & 0xF) != kTxDoneType) return false;
  // Must give the same answer as at post time; if txTimestampRequest changed in between, head
  // would move by the wrong number of slots.
  const bool stamped = first->txTimestampRequest != 0;
  *out = _unlinkFirst();
  head = (head + 1 + (stamped ? 1 : 0)) % ringSize;
  return true;
}

}  // namespace QXC
