/*
 * Passes packets to and from the controller through circular arrays of 16-byte descriptors shared
 * by DMA. allocateRing supplies the zeroed memory and sets count, the divisor of the index
 * arithmetic, so it must succeed before init and post. post fills the descriptor at tail and then
 * moves the tail register; take looks at the descriptor at head and gives its packet back once the
 * controller has marked it. Nothing here takes a lock, so calls on one ring must not overlap.
 */
#include "e1000queue.h"

#include "cpl/errorreport.h"
#include "e1000mac.h"
#include "hw/memory.h"
#include "hw/pager.h"

#include <cstring>

namespace QXC {

using namespace e1000;

namespace {
constexpr const char* kSource = "src/krnl0lib/e1000";
}

E1000Queue::~E1000Queue() {
  _dropAll();
  if (blockOwned != 0) _freeDmaBlock(block);
}

int32_t E1000Queue::allocateRing(PciNode* node) {
  const uint32_t bytes = kE1000RingCount * kE1000DescriptorBytes;
  DmaAdapter* adapter = node != nullptr ? node->dmaAdapter : nullptr;
  void* memory = adapter != nullptr ? Memory::allocDevice(nullptr, adapter, bytes + kE1000RingAlignment) : nullptr;
  if (memory == nullptr) return _reportError(QXERROR_NO_MEMORY, "Failed to alloc descriptor memory", kSource, __LINE__);
  // Rounds up to a multiple of 256: an address ending in 0x010 moves up to 0x100. The extra 256
  // bytes requested above keep all 16384 descriptor bytes inside the block.
  const uintptr_t aligned =
      (reinterpret_cast<uintptr_t>(memory) + kE1000RingAlignment - 1) & ~uintptr_t(kE1000RingAlignment - 1);
  std::memset(reinterpret_cast<void*>(aligned), 0, bytes);
  // The old block goes only after the new one is in hand, so a failed call leaves the previous
  // ring in place. block keeps the unrounded pointer, which is the one to free.
  if (blockOwned != 0) _freeDmaBlock(block);
  block = memory;
  blockOwned = 1;
  ring = reinterpret_cast<uint8_t*>(aligned);
  ringPhys = uint64_t(PhysicalAddress::init(ring).QuadPart);
  count = kE1000RingCount;
  return 0;
}

void E1000Queue::_program(uint32_t base) {
  write(base + kRingAddressLow, uint32_t(ringPhys));
  write(base + kRingAddressHigh, uint32_t(ringPhys >> 32));
  write(base + kRingLength, count * kE1000DescriptorBytes);
  write(base + kRingHead, 0);
  write(base + kRingTail, 0);
}

void E1000Queue::_dropAll() {
  while (inFlight > 0) {
    Packet* p = slots[head];
    slots[head] = nullptr;
    head = (head + 1) % count;
    --inFlight;
    if (p != nullptr) p->dropRef();
  }
  // Matches the zero head and tail that _program writes next; the two sides must start from the
  // same index.
  head = tail = 0;
}

// ---- receive -------------------------------------------------------------------

void E1000RxQueue::init() {
  _dropAll();
  _program(_block());
}

// The ring takes over the caller's reference: none is added here, and _dropAll drops it. On false
// the caller still holds the packet.
bool E1000RxQueue::post(Packet* packet) {
  // One slot stays empty, so at most 1023 packets are posted; with all 1024 used, head would equal
  // tail and the ring would look empty.
  if (isFull()) return false;
  auto* d = reinterpret_cast<volatile E1000RxDescriptor*>(ring) + tail;
  d->address = packet->dataPhysicalAddress;
  d->length = 0;
  d->checksum = 0;
  // Clears the marks of the previous lap, which take would otherwise read as a new frame.
  d->status = 0;
  d->errors = 0;
  d->special = 0;
  slots[tail] = packet;
  ++inFlight;
  tail = (tail + 1) % count;
  // The descriptor must be visible before the tail write hands it to the controller.
  __atomic_thread_fence(__ATOMIC_RELEASE);
  write(_block() + kRingTail, tail);
  return true;
}

// False means either nothing ready, with *out untouched, or a bad frame, with *out set and its
// packet now the caller's. Preset *out to null to tell them apart.
bool E1000RxQueue::take(Packet** out) {
  if (inFlight == 0) return false;
  auto* d = reinterpret_cast<volatile E1000RxDescriptor*>(ring) + head;
  const uint8_t status = d->status;
  if ((status & (kRxStatusDone | kRxStatusEop)) == 0) return false;
  // Keeps the reads of length and errors from moving ahead of the status check.
  __atomic_thread_fence(__ATOMIC_ACQUIRE);
  Packet* p = slots[head];
  slots[head] = nullptr;
  head = (head + 1) % count;
  --inFlight;
  // A length past the buffer is a controller fault: never hand out more
  // than the buffer holds.
  const uint32_t length = d->length;
  const uint32_t limit = mac->bufferSize;
  p->length = length <= limit ? length : limit;
  *out = p;
  // Done without end of packet is the first piece of a frame spread over
  // descriptors (our buffers never need that): it is no frame of its own.
  return (d->errors & (kRxErrorCrc | kRxErrorData)) == 0 && length <= limit && (status & kRxStatusEop) != 0;
}

// ---- transmit ------------------------------------------------------------------

void E1000TxQueue::init() {
  extended = mac->hasExtendedTxDescriptors() ? 1 : 0;
  _dropAll();
  _program(_block());
}

bool E1000TxQueue::post(Packet* packet) {
  if (isFull()) return false;
  auto* d = reinterpret_cast<volatile E1000TxDescriptor*>(ring) + tail;
  d->address = packet->dataPhysicalAddress;
  // The mask keeps an oversized length out of the command bits above it.
  uint64_t command = uint64_t(packet->length & 0xFFFF);
  if (extended != 0) {
    command |= kTxExtendedCommand;
    if (packet->txTimestampRequest != 0) command |= kTxTimestamp;
  } else {
    command |= kTxLegacyCommand;
  }
  // This write also clears kTxDescriptorDone from the previous lap, since no command word contains
  // bit 32.
  d->command = command;
  slots[tail] = packet;
  ++inFlight;
  tail = (tail + 1) % count;
  __atomic_thread_fence(__ATOMIC_RELEASE);
  write(_block() + kRingTail, tail);
  return true;
}

bool E1000TxQueue::take(Packet** out) {
  if (inFlight == 0) return false;
  auto* d = reinterpret_cast<volatile E1000TxDescriptor*>(ring) + head;
  if ((d->command & kTxDescriptorDone) == 0) return false;
  *out = slots[head];
  // The reference passes to the caller; an emptied slot cannot be released again by _dropAll.
  slots[head] = nullptr;
  head = (head + 1) % count;
  --inFlight;
  return true;
}

}  // namespace QXC
