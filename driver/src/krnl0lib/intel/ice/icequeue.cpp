/*
 * Sets up, fills, empties and shuts down the receive and transmit descriptor rings that the
 * controller shares with the driver. init() allocates a ring and describes it to the hardware, by
 * registers for receive and by a firmware command for transmit; a receive queue then also needs
 * start(). post() writes a descriptor at tail, appends the packet to the in-flight list and moves
 * the hardware tail. take() looks only at the oldest in-flight packet and advances head, so list
 * order and ring order must stay the same. Destructors disable the hardware queue before the base
 * class releases the remaining packets.
 */
#include "krnl0lib/intel/ice/icequeue.h"

#include "cpl/errorreport.h"
#include "hw/clocks.h"
#include "krnl0lib/intel/ice/icemac.h"

#include <cstring>

namespace QXC::I100Gbe {

namespace {
constexpr const char* kSource = "src/krnl0lib/intel/ice/icequeue";

void store64(uint8_t* p, uint64_t v) { std::memcpy(p, &v, 8); }
// The acquire order keeps later reads, such as those of the packet data, from being done ahead of
// this look at memory the controller writes.
uint64_t volatileLoad64(const uint8_t* p) {
  return __atomic_load_n(reinterpret_cast<const uint64_t*>(p), __ATOMIC_ACQUIRE);
}

// Sets bits lo .. lo + width - 1 of a little-endian bit string.
template <size_t N>
void setBits(uint8_t (&bytes)[N], uint32_t lo, uint32_t width, uint64_t value) {
  // Bits are only ORed in, so the array must start zeroed; value bits beyond width are dropped.
  // For example, value 4096 at lo 89 sets bit 89 + 12 = 101, which is bit 5 of byte 12.
  for (uint32_t i = 0; i < width; ++i) {
    const uint32_t b = lo + i;
    if ((value >> i) & 1) bytes[b / 8] |= uint8_t(1u << (b % 8));
  }
}
}  // namespace

Queue::Queue(Mac* owner) : Access(*owner), mac(owner) {}

// Runs after the derived destructor has dealt with the hardware queue, and before the ring member
// itself is destroyed.
Queue::~Queue() { _dropInFlight(); }

int32_t Queue::_allocateRing(int32_t bytes, const char* failure) {
  const int32_t code = ring.allocate(mac->node, bytes);
  if (code != 0) return _reportError(code, failure, kSource, __LINE__);
  ringSize = kRingSize;
  // Equal indexes mean an empty ring, which is why post() must never let tail catch up with head.
  tail = head = 0;
  return 0;
}

// Takes no reference of its own: the caller's passes to the queue. The list runs through
// backlogLink, so the packet must not be on another list that uses that field.
void Queue::_append(Packet* packet) {
  packet->backlogLink = nullptr;
  if (inFlight.last != nullptr) {
    inFlight.last->backlogLink = packet;
  } else {
    inFlight.first = packet;
  }
  inFlight.last = packet;
  ++inFlight.count;
}

Packet* Queue::_unlinkFirst() {
  Packet* p = inFlight.first;
  inFlight.first = p->backlogLink;
  if (inFlight.first == nullptr) inFlight.last = nullptr;
  p->backlogLink = nullptr;
  p->driverDescriptor = nullptr;
  --inFlight.count;
  return p;
}

void Queue::_dropInFlight() {
  while (inFlight.first != nullptr) _unlinkFirst()->dropRef();
}

// ---- receive ----------------------------------------------------------------------------

void RxQueue::buildContext(uint32_t (&words)[kRxQueueContextWords], uint64_t ringPhysical, int32_t ringSize,
                           int32_t bufferSize) {
  uint8_t c[32] = {};
  // The ring address is stored in units of 128 bytes, so 0x10000 becomes 0x200; the ring must be
  // aligned accordingly.
  setBits(c, 32, 57, ringPhysical / 128);
  setBits(c, 89, 13, uint32_t(ringSize));
  setBits(c, 102, 7, uint32_t(bufferSize) / 128);
  setBits(c, 116, 1, 1);  // 32-byte descriptors
  setBits(c, 117, 1, 1);  // strip the CRC
  setBits(c, 119, 1, 1);
  setBits(c, 174, 14, uint32_t(bufferSize));  // largest frame accepted
  setBits(c, 198, 1, 1);
  setBits(c, 201, 1, 1);
  std::memcpy(words, c, sizeof c);
}

int32_t RxQueue::init() {
  const int32_t code = _allocateRing(kRxRingBytes, "Failed to allocate rx descriptors");
  if (code != 0) return code;
  const bool ptp = mac->configuration->flags[NetAdapterConfig::kPtpTimestamps] != 0;
  regs->QRXFLXP_CNTXT[queueIndex].write(ptp ? kFlexProfilePtp : kFlexProfile);
  uint32_t words[kRxQueueContextWords];
  buildContext(words, ring.physicalAddress, ringSize, mac->bufferSize);
  for (uint32_t w = 0; w < kRxQueueContextWords; ++w) {
    // The words of one queue lie a stride apart, with neighbouring queues 4 bytes from each other:
    // word 3 of queue 2 is at base + 8 + 3 * stride.
    regs->access->write32(kRxQueueContext + 4 * uint32_t(queueIndex) + kRxQueueContextWordStride * w, words[w]);
  }
  regs->QRX_TAIL[queueIndex].write(0);
  return 0;
}

int32_t RxQueue::start() {
  regs->QINT_RQCTL[queueIndex].write(kQintRqctlEnable);
  // Reading any register forces the posted write before it out to the controller; the value is not
  // needed.
  regs->GLGEN_STAT.read();
  regs->QRX_ITR[queueIndex].write(0);
  regs->GLGEN_STAT.read();
  const uint32_t control = regs->QRX_CTRL[queueIndex].read();
  // A queue that already reports itself enabled counts as success and is left alone.
  if (control & kQrxCtrlStatus) return 0;
  regs->QRX_CTRL[queueIndex].write(control | kQrxCtrlEnable);
  regs->GLGEN_STAT.read();
  auto enabled = [this] { return (regs->QRX_CTRL[queueIndex].readDirect() & kQrxCtrlStatus) != 0; };
  _Delegate<bool()> condition(enabled);
  if (!_pollUntil(condition.closure(), kQueuePolls, kResetPollInterval)) {
    return _reportError(QXERROR_TIMEOUT, "Failed to enable rx queue", kSource, __LINE__);
  }
  return 0;
}

RxQueue::~RxQueue() {
  // Without a ring, init() never got as far as the registers, so there is nothing to undo.
  if (ring.address == nullptr) return;
  regs->QINT_RQCTL[queueIndex].write(0);
  regs->GLGEN_STAT.read();
  regs->QRX_CTRL[queueIndex].write(0);
  regs->GLGEN_STAT.read();
  // A gone board reads all ones, which never shows the queue disabled.
  auto disabled = [this] {
    return (regs->QRX_CTRL[queueIndex].readDirect() & kQrxCtrlStatus) == 0 || !regs->registersReachable();
  };
  _Delegate<bool()> condition(disabled);
  if (!_pollUntil(condition.closure(), kQueuePolls, kResetPollInterval)) {
    _reportError(QXERROR_TIMEOUT, "Failed to disable rx queue", kSource, __LINE__);
  }
}

bool RxQueue::post(Packet* packet) {
  const int32_t following = (tail + 1) % ringSize;
  // One slot always stays empty to tell full from empty: with 4096 slots, tail 4095 and head 0 the
  // ring is full. On false the packet is untouched and still the caller's.
  if (following == head) return false;
  uint8_t* d = descriptor(tail, kRxDescriptorBytes);
  // Also wipes the done bit left from the previous lap, which take() would otherwise mistake for a
  // new frame.
  std::memset(d, 0, kRxDescriptorBytes);
  store64(d, packet->dataPhysicalAddress);
  packet->driverDescriptor = d;
  _append(packet);
  // The descriptor is complete before the controller may look at it.
  __atomic_thread_fence(__ATOMIC_RELEASE);
  regs->QRX_TAIL[queueIndex].write(uint32_t(following));
  tail = following;
  return true;
}

// False has two meanings. With *out untouched, nothing is ready; with *out set, the frame was bad
// but its packet has left the queue and the caller must deal with it. The caller therefore has to
// clear *out first.
bool RxQueue::take(Packet** out) {
  if (inFlight.first == nullptr) return false;
  const uint8_t* d = static_cast<const uint8_t*>(inFlight.first->driverDescriptor);
  // A single load, so the done bit, the error bits and the length all come from the same state of
  // the descriptor.
  const uint64_t status = volatileLoad64(d + 8);
  if ((status & kRxDone) == 0) return false;
  Packet* p = _unlinkFirst();
  head = (head + 1) % ringSize;
  *out = p;
  if (status & kRxErrors) return false;
  // Only whole frames that fit the buffer go up: frames are never chained.
  const uint32_t length = uint32_t((status >> kRxLengthShift) & kRxLengthMask);
  if ((status & kRxEndOfPacket) == 0 || length > uint32_t(mac->bufferSize)) {
    p->length = 0;
    return false;
  }
  p->length = length;
  p->checksumError = (status & kRxIpChecksumError) ? 1 : 0;
  p->timestampValid = 0;
  return true;
}

// ---- transmit ---------------------------------------------------------------------------

void TxQueue::buildContext(uint8_t (&c)[22], const ContextFields& f) {
  std::memset(c, 0, sizeof c);
  setBits(c, 0, 57, f.ringPhysical / 128);
  setBits(c, 57, 3, f.portNumber);
  setBits(c, 65, 3, f.pfNumber);
  setBits(c, 78, 2, 2);  // function type: physical function
  setBits(c, 80, 10, f.vsiNumber);
  setBits(c, 90, 1, f.timestamps ? 1 : 0);
  setBits(c, 135, 13, uint32_t(f.ringSize));
  setBits(c, 152, 1, 1);
  setBits(c, 153, 11, uint32_t(f.queueIndex));
  setBits(c, 164, 1, 1);
}

int32_t TxQueue::init() {
  int32_t code = _allocateRing(kTxRingBytes, "Failed to allocate tx descriptors");
  if (code != 0) return code;
  // The Mac's buffer is shared with other commands, the destructor's among them, so it is cleared
  // and refilled for each use.
  uint8_t* b = static_cast<uint8_t*>(mac->infoBuffer.address);
  std::memset(b, 0, 56);
  std::memcpy(b, &mac->schedulerParent, 4);
  b[4] = 1;
  const uint16_t index = uint16_t(queueIndex);
  std::memcpy(b + 8, &index, 2);
  uint8_t context[22];
  buildContext(context, {ring.physicalAddress, mac->portNumber, mac->pfNumber, mac->vsiNumber,
                         mac->configuration->flags[NetAdapterConfig::kPtpTimestamps] != 0, ringSize, queueIndex});
  // The context fills bytes 16 to 37 of the 56-byte record; the bytes set below lie beyond it.
  std::memcpy(b + 16, context, sizeof context);
  b[41] = 7;
  b[46] = 4;
  b[50] = 4;
  CommandDescriptor d = {};
  d.opcode = kAddTxLanQueue;
  d.flags = kFlagsSendBuffer;
  d.params[0] = 1;
  d.setBuffer(mac->infoBuffer.physicalAddress, 56);
  code = mac->_command(d);
  if (code != 0) {
    _reportError(code, "Add Tx Lan Queue command failed", kSource, __LINE__);
    return _reportError(code, "Failed to add TX queue", kSource, __LINE__);
  }
  regs->QINT_TQCTL[queueIndex].write(kQintTqctlEnable);
  regs->GLGEN_STAT.read();
  // Set only once the firmware has accepted the queue, so that the destructor sends no disable
  // command for one it never took.
  added = true;
  return 0;
}

// Sends a command through the Mac, whose admin queue and info buffer must still exist; the Mac
// declares its queues after both, so they are destroyed first.
TxQueue::~TxQueue() {
  if (ring.address == nullptr) return;
  regs->QINT_TQCTL[queueIndex].write(0);
  regs->GLGEN_STAT.read();
  if (!added) return;
  uint8_t* b = static_cast<uint8_t*>(mac->infoBuffer.address);
  std::memset(b, 0, 12);
  std::memcpy(b, &mac->schedulerParent, 4);
  b[4] = 1;
  const uint16_t index = uint16_t(queueIndex & 0x7FFF);
  std::memcpy(b + 8, &index, 2);
  CommandDescriptor d = {};
  d.opcode = kDisableTxLanQueue;
  d.flags = kFlagsSendBuffer;
  d.params[0] = 0x08;
  d.params[1] = 1;
  d.params[2] = 0x00;
  d.params[3] = 0xC8;
  d.setBuffer(mac->infoBuffer.physicalAddress, 12);
  const int32_t code = mac->_command(d);
  if (code != 0) _reportError(code, "Disable Tx Lan Queue command failed", kSource, __LINE__);
}

// A packet wanting a timestamp takes two slots, a context descriptor followed by its data
// descriptor; others take one.
bool TxQueue::post(Packet* packet) {
  const bool stamp = packet->txTimestampRequest != 0;
  int32_t at = tail;
  if (stamp) {
    const int32_t following = (at + 1) % ringSize;
    // Both slots are checked before anything is written: with 4096 slots, tail 4094 and head 0, a
    // stamped packet is refused while a plain one still fits.
    if (following == head || (following + 1) % ringSize == head) return false;
  }
  if ((tail + 1) % ringSize == head) return false;
  if (stamp) {
    uint8_t* c = descriptor(at, kTxDescriptorBytes);
    store64(c, 0);
    store64(c + 8, kTxContextTimestamp);
    at = (at + 1) % ringSize;
  }
  uint8_t* d = descriptor(at, kTxDescriptorBytes);
  store64(d, packet->dataPhysicalAddress);
  store64(d + 8, (uint64_t(packet->length) & kTxLengthMask) << kTxLengthShift | kTxDataCommand);
  // Points at the data descriptor, not the context one, because take() looks there for completion.
  packet->driverDescriptor = d;
  _append(packet);
  const int32_t following = (at + 1) % ringSize;
  __atomic_thread_fence(__ATOMIC_RELEASE);
  // One doorbell write publishes both descriptors of a stamped packet, so the controller never
  // sees the context without its data.
  regs->QTX_COMM_DBELL[queueIndex].write(uint32_t(following));
  tail = following;
  return true;
}

bool TxQueue::take(Packet** out) {
  if (inFlight.first == nullptr) return false;
  const uint8_t* d = static_cast<const uint8_t*>(inFlight.first->driverDescriptor);
  if ((__atomic_load_n(d + 8, __ATOMIC_ACQUIRE) & 0xF) != kTxDone) return false;
  // Must still hold the value post() saw, or head would drift from the ring: a stamped packet
  // moves head from 10 to 12, a plain one to 11.
  const bool stamped = inFlight.first->txTimestampRequest != 0;
  *out = _unlinkFirst();
  head = (head + 1) % ringSize;
  if (stamped) head = (head + 1) % ringSize;
  return true;
}

}  // namespace QXC::I100Gbe
