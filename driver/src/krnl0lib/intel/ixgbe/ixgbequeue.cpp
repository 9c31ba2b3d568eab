/*
 * Runs the transmit and receive descriptor rings of an ixgbe controller. A ring is allocated
 * first, then init() programs and enables the queue, and after that post() hands packets to the
 * hardware and take() collects finished ones. Packets in flight form a linked list in the same
 * order as their descriptors, so only the oldest is ever checked for completion. The tail index
 * moves when a packet is posted and the head when one is taken; a full ring keeps one slot free,
 * because equal indexes mean empty. There is no locking here, so callers must serialise access to
 * a queue.
 */
#include "krnl0lib/intel/ixgbe/ixgbequeue.h"

#include "cpl/errorreport.h"
#include "hw/clocks.h"
#include "hw/memory.h"
#include "hw/pager.h"
#include "krnl0lib/intel/igbe/igbequeue.h"
#include "krnl0lib/intel/ixgbe/ixgbemac.h"
#include "krnl0lib/intel/ixgbe/ixgberegs.h"

#include <cstring>

namespace QXC {

using namespace ixgbe;

namespace {
constexpr const char* kSource = "src/krnl0lib/intel/ixgbe/ixgbequeue";
// The extra 0x100 bytes leave room to move the start up to a 256-byte boundary, which takes at
// most 255.
constexpr uint32_t kRingAllocation = 0x30100, kRingAlignment = 256, kRingBytes = 0x30000;
constexpr int kEnablePolls = 10;

void store32(uint8_t* p, uint32_t v) { std::memcpy(p, &v, 4); }
void store64(uint8_t* p, uint64_t v) { std::memcpy(p, &v, 8); }
uint32_t load32(const uint8_t* p) {
  uint32_t v;
  std::memcpy(&v, p, 4);
  return v;
}
// The acquire order keeps later reads of the same descriptor from running ahead of the status word
// that says they are valid.
uint32_t volatileLoad32(const uint8_t* p) { return __atomic_load_n(reinterpret_cast<const uint32_t*>(p), __ATOMIC_ACQUIRE); }
}  // namespace

IXGbeQueue::IXGbeQueue(IXGbeMac* mac, uint32_t bufferSize) : registers(mac->registers), mac(mac), bufferSize(bufferSize) {}

// Packets go first, because their driverDescriptor pointers lead into the ring memory freed after
// them.
IXGbeQueue::~IXGbeQueue() {
  dropInFlight();
  if (dmaOwned != 0) Memory::free(nullptr, dmaBlock);
}

bool IXGbeQueue::allocateRing() {
  void* block = Memory::allocDevice(nullptr, mac->node != nullptr ? mac->node->dmaAdapter : nullptr, kRingAllocation);
  if (block == nullptr) {
    _reportError(QXERROR_NO_MEMORY, "Failed to alloc descriptor memory", kSource, __LINE__);
    return false;
  }
  const uintptr_t aligned = (reinterpret_cast<uintptr_t>(block) + kRingAlignment - 1) & ~uintptr_t(kRingAlignment - 1);
  std::memset(reinterpret_cast<void*>(aligned), 0, kRingBytes);
  // The old block is freed only once the new one exists, so a failed allocation leaves the
  // previous ring in place. dmaBlock keeps the unaligned pointer, the one that has to be freed.
  if (dmaOwned != 0) Memory::free(nullptr, dmaBlock);
  dmaBlock = block;
  dmaOwned = 1;
  ring = reinterpret_cast<uint8_t*>(aligned);
  ringPhysical = uint64_t(PhysicalAddress::init(ring).QuadPart);
  ringSize = kIXGbeRingSize;
  return true;
}

// Drops the queue's reference to each listed packet. The link is read before dropRef, as the
// packet may be gone afterwards. Head and tail stay as they are, so the queue needs init() before
// it is used again.
void IXGbeQueue::dropInFlight() {
  while (first != nullptr) {
    Packet* p = first;
    first = p->backlogLink;
    p->backlogLink = nullptr;
    p->dropRef();
  }
  last = nullptr;
  inFlightCount = 0;
}

void IXGbeQueue::_append(Packet* packet) {
  packet->backlogLink = nullptr;
  if (last != nullptr) {
    last->backlogLink = packet;
  } else {
    first = packet;
  }
  last = packet;
  ++inFlightCount;
}

// The list must not be empty. Head advances together with the list and wraps: with 8 slots, 7 is
// followed by 0.
Packet* IXGbeQueue::_unlinkFirst() {
  Packet* p = first;
  first = p->backlogLink;
  if (first == nullptr) last = nullptr;
  p->backlogLink = nullptr;
  --inFlightCount;
  head = (head + 1) % ringSize;
  return p;
}

// Waits for the enable bit to reach the wanted state, ten intervals at most, with one last look
// after the final delay.
bool IXGbeQueue::_pollEnable(uint32_t offset, bool set, int64_t interval) {
  for (int i = 0; i < kEnablePolls; ++i) {
    if (((rd(registers, offset) & QUEUE_ENABLE) != 0) == set) return true;
    _delay(interval);
  }
  return ((rd(registers, offset) & QUEUE_ENABLE) != 0) == set;
}

// ---- transmit ------------------------------------------------------------------------

bool IXGbeTxQueue::init() {
  const uint32_t n = uint32_t(queueIndex);
  wr(registers, TXDCTL(n), QUEUE_SOFTWARE_FLUSH);
  wr(registers, TDBAL(n), uint32_t(ringPhysical));
  wr(registers, TDBAH(n), uint32_t(ringPhysical >> 32));
  wr(registers, TDLEN(n), uint32_t(ringSize) * kIXGbeDescriptorBytes);
  // No head write-back: completion is read from the descriptors.
  wr(registers, TDWBAH(n), 0);
  wr(registers, TDWBAL(n), 0);
  wr(registers, TDH(n), 0);
  wr(registers, TDT(n), 0);
  tail = head = 0;
  wr(registers, TXDCTL(n), kTxdctlEnable);
  // One context for the IPv4 header checksum. Its slot never comes back as a
  // packet and stays counted as taken, so the ring holds two fewer packets
  // than descriptors.
  uint8_t* d = descriptor(tail);
  store32(d, igbe::kTxContextLengths);
  store32(d + 4, 0);
  store32(d + 8, igbe::kTxContextCommand);
  store32(d + 12, igbe::kTxContextL4);
  // Tail is now 1 while head stays 0, so head runs one slot behind the oldest packet. With 8
  // descriptors, posts fill slots 1 to 6 and the next is refused.
  tail = (tail + 1) % ringSize;
  wr(registers, TDT(n), uint32_t(tail));
  return _pollEnable(TXDCTL(n), true, kMillisecond);
}

bool IXGbeTxQueue::disable() {
  const uint32_t n = uint32_t(queueIndex);
  wr(registers, TXDCTL(n), rd(registers, TXDCTL(n)) & ~QUEUE_ENABLE);
  return _pollEnable(TXDCTL(n), false, 10 * kMicrosecond);
}

// Returns false on a full ring before touching the packet, which then stays with the caller.
bool IXGbeTxQueue::post(Packet* packet) {
  const int32_t next = (tail + 1) % ringSize;
  if (next == head) return false;
  uint8_t* d = descriptor(tail);
  IgbeTxQueue::fillDescriptor(d, packet);
  packet->driverDescriptor = d;
  _append(packet);
  // The descriptor is complete before the controller may look at it.
  __atomic_thread_fence(__ATOMIC_RELEASE);
  // The register takes the slot after the last filled one, so writing it hands over the descriptor
  // just built.
  wr(registers, TDT(uint32_t(queueIndex)), uint32_t(next));
  tail = next;
  return true;
}

bool IXGbeTxQueue::take(Packet** out) {
  *out = nullptr;
  if (first == nullptr) return false;
  const uint8_t* d = static_cast<const uint8_t*>(first->driverDescriptor);
  if ((volatileLoad32(d + 12) & igbe::kTxDone) == 0) return false;
  *out = _unlinkFirst();
  return true;
}

// ---- receive -------------------------------------------------------------------------

bool IXGbeRxQueue::init() {
  const uint32_t n = uint32_t(queueIndex);
  // The queue is stopped before its base, length and indexes are rewritten beneath it.
  disable();
  wr(registers, RDBAL(n), uint32_t(ringPhysical));
  wr(registers, RDBAH(n), uint32_t(ringPhysical >> 32));
  wr(registers, RDLEN(n), uint32_t(ringSize) * kIXGbeDescriptorBytes);
  wr(registers, RDH(n), 0);
  wr(registers, RDT(n), 0);
  tail = head = 0;
  // The buffer size is given in units of 1024 bytes: 2048 becomes 2.
  wr(registers, SRRCTL(n), bufferSize / 1024 | kSrrctlOneBuffer);
  wr(registers, RXQ_DROP(n), rd(registers, RXQ_DROP(n)) & ~1u);
  if (mac->type == kIXGbeX540 || mac->type == kIXGbeX550) {
    // Replaces the low 14 bits with the size less one, 0x7FF for 2048. The enable write below
    // reads the register back, so it keeps them.
    wr(registers, RXDCTL(n), (rd(registers, RXDCTL(n)) & ~0x3FFFu) | ((bufferSize - 1) & 0x3FFF) | kRxdctlLengthEnable);
  }
  wr(registers, RXDCTL(n), rd(registers, RXDCTL(n)) | QUEUE_ENABLE);
  return _pollEnable(RXDCTL(n), true, kMillisecond);
}

bool IXGbeRxQueue::disable() {
  const uint32_t n = uint32_t(queueIndex);
  wr(registers, RXDCTL(n), rd(registers, RXDCTL(n)) & ~QUEUE_ENABLE);
  return _pollEnable(RXDCTL(n), false, 10 * kMicrosecond);
}

bool IXGbeRxQueue::post(Packet* packet) {
  const int32_t next = (tail + 1) % ringSize;
  if (next == head) return false;
  uint8_t* d = descriptor(tail);
  // Clearing also wipes the done flag left from the slot's last use, which take() would otherwise
  // read as a new frame.
  std::memset(d, 0, kIXGbeDescriptorBytes);
  store64(d, packet->dataPhysicalAddress);
  packet->driverDescriptor = d;
  _append(packet);
  __atomic_thread_fence(__ATOMIC_RELEASE);
  wr(registers, RDT(uint32_t(queueIndex)), uint32_t(next));
  tail = next;
  return true;
}

// Has three outcomes: false with *out null means nothing has arrived, false with a packet means a
// bad frame whose buffer the caller must still reuse or release, and true means a good frame.
bool IXGbeRxQueue::take(Packet** out) {
  *out = nullptr;
  if (first == nullptr) return false;
  const uint8_t* d = static_cast<const uint8_t*>(first->driverDescriptor);
  const uint32_t status = volatileLoad32(d + 8);
  if ((status & kRxDone) == 0) return false;
  Packet* p = _unlinkFirst();
  *out = p;
  const uint32_t length = load32(d + 12) & 0xFFFF;
  // Only whole frames that fit the buffer go up: frames are never chained.
  if ((status & kRxEndOfPacket) == 0 || length > bufferSize) {
    p->length = 0;
    return false;
  }
  p->length = length;
  p->checksumError = (status & kRxIpChecksumError) ? 1 : 0;
  p->timestampValid = 0;
  // The flag ties the stamp to this frame, and the valid bit shows that the shared stamp registers
  // hold one; both are required.
  if ((status & kRxTimestamp) && (rd(registers, TSYNCRXCTL) & TSYNC_VALID)) {
    const uint32_t lo = rd(registers, RXSTMPL);
    const uint32_t hi = rd(registers, RXSTMPH);
    p->timestamp = mac->convertTime(lo, hi);
    p->timestampValid = 1;
  }
  return (status & kRxErrors) == 0;
}

}  // namespace QXC
