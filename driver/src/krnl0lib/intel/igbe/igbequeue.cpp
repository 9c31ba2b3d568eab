/*
 * Runs one descriptor ring for each transmit or receive queue. allocateRing() must come first,
 * then init() gives the controller the ring's address, and after that post() and take() form a
 * cycle. post() fills the slot at tail, appends the packet to the list and moves the tail
 * register; take() looks at the oldest packet's descriptor and unlinks it once the controller has
 * marked it done. Slots and list advance together, so the packet at first belongs to the slot at
 * head. No lock guards this state: callers must serialise calls on a queue.
 */
#include "krnl0lib/intel/igbe/igbequeue.h"

#include "cpl/errorreport.h"
#include "hw/clocks.h"
#include "hw/memory.h"
#include "hw/pager.h"
#include "krnl0lib/intel/igbe/igbemac.h"
#include "krnl0lib/intel/igbe/igberegs.h"

#include <cstring>

namespace QXC {

using namespace igbe;

namespace {
constexpr const char* kSource = "src/krnl0lib/intel/igbe/igbequeue";
// The ring takes 1024 * 16 = 0x4000 bytes; the extra 0x100 leave room to move its start up to a
// 256-byte boundary.
constexpr uint32_t kRingAllocation = 0x4100, kRingAlignment = 256, kRingBytes = 0x4000;

void store32(uint8_t* p, uint32_t v) { std::memcpy(p, &v, 4); }
void store64(uint8_t* p, uint64_t v) { std::memcpy(p, &v, 8); }
uint32_t load32(const uint8_t* p) {
  uint32_t v;
  std::memcpy(&v, p, 4);
  return v;
}
// The acquire load keeps later reads of the descriptor from moving ahead of the check of the done
// bit.
uint32_t volatileLoad32(const uint8_t* p) { return __atomic_load_n(reinterpret_cast<const uint32_t*>(p), __ATOMIC_ACQUIRE); }
}  // namespace

IgbeQueue::IgbeQueue(IgbeMac* mac) : registers(mac->registers), mac(mac) {}

IgbeQueue::~IgbeQueue() {
  // Freed by the allocated address, since ring may point up to 255 bytes into the block.
  if (dmaOwned != 0) Memory::free(nullptr, dmaBlock);
}

bool IgbeQueue::allocateRing() {
  void* block = Memory::allocDevice(nullptr, mac->node != nullptr ? mac->node->dmaAdapter : nullptr, kRingAllocation);
  if (block == nullptr) {
    _reportError(QXERROR_NO_MEMORY, "Failed to alloc descriptor memory", kSource, __LINE__);
    return false;
  }
  // Rounds up: 0x1010 becomes 0x1100, an address already on a boundary stays.
  const uintptr_t aligned = (reinterpret_cast<uintptr_t>(block) + kRingAlignment - 1) & ~uintptr_t(kRingAlignment - 1);
  std::memset(reinterpret_cast<void*>(aligned), 0, kRingBytes);
  // The old block goes only once the new one is in hand, so a failed allocation leaves the earlier
  // ring usable.
  if (dmaOwned != 0) Memory::free(nullptr, dmaBlock);
  dmaBlock = block;
  dmaOwned = 1;
  ring = reinterpret_cast<uint8_t*>(aligned);
  ringPhysical = uint64_t(PhysicalAddress::init(ring).QuadPart);
  ringSize = kIgbeRingSize;
  return true;
}

void IgbeQueue::_append(Packet* packet) {
  packet->backlogLink = nullptr;
  if (last != nullptr) {
    last->backlogLink = packet;
  } else {
    first = packet;
  }
  last = packet;
  ++inFlightCount;
}

Packet* IgbeQueue::_unlinkFirst() {
  // The list must not be empty; both take() methods check first beforehand.
  Packet* p = first;
  first = p->backlogLink;
  if (first == nullptr) last = nullptr;
  p->backlogLink = nullptr;
  --inFlightCount;
  head = (head + 1) % ringSize;
  return p;
}

// ---- transmit ------------------------------------------------------------------------

bool IgbeTxQueue::init() {
  // The queue is switched off and given 10 ms to stop before its ring address changes.
  wr(registers, reg(TXDCTL), 0);
  flush(registers);
  _sleep(10 * kMillisecond);
  wr(registers, reg(TDBAL), uint32_t(ringPhysical));
  wr(registers, reg(TDBAH), uint32_t(ringPhysical >> 32));
  wr(registers, reg(TDLEN), uint32_t(ringSize) * kIgbeDescriptorBytes);
  wr(registers, reg(TDH), 0);
  wr(registers, reg(TDT), 0);
  wr(registers, reg(TXDCTL), kTxdctlEnable);
  if (isFull()) return false;
  // One context for the IPv4 header checksum; its slot never comes back as a packet.
  uint8_t* d = descriptor(tail);
  store32(d, kTxContextLengths);
  store32(d + 4, 0);
  store32(d + 8, kTxContextCommand);
  store32(d + 12, kTxContextL4);
  tail = (tail + 1) % ringSize;
  wr(registers, reg(TDT), uint32_t(tail));
  // Skipping the context slot keeps head on the slot of the first packet; otherwise every later
  // take() would free the wrong slot.
  head = (head + 1) % ringSize;
  return true;
}

void IgbeTxQueue::fillDescriptor(uint8_t* d, Packet* packet) {
  std::memset(d, 0, kIgbeDescriptorBytes);
  // Each VLAN tag moves the EtherType 4 bytes back: offset 12 untagged, 16 with one tag.
  const uint32_t typeAt = 12 + 4 * packet->vlanLevel;
  const bool ipv4 = typeAt + 2 <= packet->length && packet->data[typeAt] == 0x08 && packet->data[typeAt + 1] == 0x00;
  uint32_t options = 0;
  if (packet->insertChecksum != 0 && ipv4) {
    if (packet->vlanLevel == 0) {
      options = kTxUseContext | kTxInsertIpChecksum;
    } else {
      // The one context describes an untagged frame: the controller would
      // write the sum into the wrong bytes of a tagged one, so the driver
      // sums the header itself.
      uint8_t* ip = packet->data + typeAt + 2;
      // The low nibble counts 32-bit words: 5 means 20 bytes, the shortest valid header.
      const uint32_t headerLength = uint32_t(ip[0] & 0xF) * 4;
      if (headerLength >= 20 && typeAt + 2 + headerLength <= packet->length) {
        ip[10] = ip[11] = 0;
        uint32_t sum = 0;
        for (uint32_t i = 0; i < headerLength; i += 2) sum += uint32_t(ip[i]) << 8 | ip[i + 1];
        while (sum >> 16) sum = (sum & 0xFFFF) + (sum >> 16);
        // The folded sum is stored inverted: 0x2FFFE folds to 0x10000, then to 1, and is stored as
        // 0xFFFE.
        ip[10] = uint8_t(~sum >> 8), ip[11] = uint8_t(~sum);
      }
    }
  }
  store64(d, packet->dataPhysicalAddress);
  d[8] = uint8_t(packet->length);
  d[9] = uint8_t(packet->length >> 8);
  d[10] = packet->txTimestampRequest != 0 ? kTxDataType | kTxTimestamp : kTxDataType;
  d[11] = kTxCommand;
  // Bit 0 of this word stays clear, so take() cannot see kTxDone before the controller sets it. A
  // 64-byte frame adds 64 << 14 = 0x100000.
  store32(d + 12, options | packet->length << kTxPayloadShift);
}

bool IgbeTxQueue::post(Packet* packet) {
  const int32_t next = (tail + 1) % ringSize;
  if (next == head) return false;
  uint8_t* d = descriptor(tail);
  fillDescriptor(d, packet);
  packet->driverDescriptor = d;
  _append(packet);
  // The descriptor is complete before the controller may look at it.
  __atomic_thread_fence(__ATOMIC_RELEASE);
  wr(registers, reg(TDT), uint32_t(next));
  tail = next;
  return true;
}

bool IgbeTxQueue::take(Packet** out) {
  *out = nullptr;
  if (first == nullptr) return false;
  const uint8_t* d = static_cast<const uint8_t*>(first->driverDescriptor);
  if ((volatileLoad32(d + 12) & kTxDone) == 0) return false;
  *out = _unlinkFirst();
  return true;
}

// ---- receive -------------------------------------------------------------------------

bool IgbeRxQueue::init() {
  // Set before any buffer is posted, because SRRCTL and the address in post() must agree on the
  // stamp header.
  timestampInBuffer = mac->configuration->hwTimestamps ? 1 : 0;
  wr(registers, reg(RXDCTL), 0);
  flush(registers);
  _sleep(10 * kMillisecond);
  wr(registers, reg(RDBAL), uint32_t(ringPhysical));
  wr(registers, reg(RDBAH), uint32_t(ringPhysical >> 32));
  wr(registers, reg(RDLEN), uint32_t(ringSize) * kIgbeDescriptorBytes);
  wr(registers, reg(SRRCTL), kSrrctlOneBuffer | (mac->jumboFrames ? kSrrctl16K : 0) |
                                 (timestampInBuffer ? kSrrctlTimestamp : 0));
  wr(registers, reg(RDH), 0);
  wr(registers, reg(RDT), 0);
  wr(registers, reg(RXDCTL), kRxdctlEnable);
  return true;
}

bool IgbeRxQueue::post(Packet* packet) {
  const int32_t next = (tail + 1) % ringSize;
  if (next == head) return false;
  uint8_t* d = descriptor(tail);
  // Clears the done bit of the slot's previous use; left set, take() would accept the old status
  // as a new frame.
  std::memset(d, 0, kIgbeDescriptorBytes);
  // Starting 16 bytes early puts the stamp header in front and the frame itself at data, so the
  // packet needs that headroom.
  store64(d, packet->dataPhysicalAddress - (timestampInBuffer ? kRxTimestampHeader : 0));
  packet->driverDescriptor = d;
  _append(packet);
  __atomic_thread_fence(__ATOMIC_RELEASE);
  wr(registers, reg(RDT), uint32_t(next));
  tail = next;
  return true;
}

// False has two meanings: with *out null nothing has finished, with *out set the packet has left
// the ring but its frame is not to be used. Callers must look at *out in both cases to keep the
// packet.
bool IgbeRxQueue::take(Packet** out) {
  *out = nullptr;
  if (first == nullptr) return false;
  const uint8_t* d = static_cast<const uint8_t*>(first->driverDescriptor);
  const uint32_t status = volatileLoad32(d + 8);
  if ((status & kRxDone) == 0) return false;
  Packet* p = _unlinkFirst();
  *out = p;
  const uint32_t written = load32(d + 12) & 0xFFFF;
  // Only whole frames that fit the buffer go up: frames are never chained.
  if ((status & kRxEndOfPacket) == 0 || written > mac->bufferSize) {
    p->length = 0;
    return false;
  }
  p->length = written;
  // The count includes the stamp header: 80 bytes written are a 64-byte frame. Anything shorter
  // than the header becomes 0 instead of wrapping around.
  if (status & kRxTimestampInPacket) p->length = written >= kRxTimestampHeader ? written - kRxTimestampHeader : 0;
  p->checksumError = (status & kRxIpChecksumError) ? 1 : 0;
  p->timestampValid = 0;
  bool stamped = false;
  uint32_t lo = 0, hi = 0;
  if (status & kRxTimestampInPacket) {
    // The stamp fills the last 8 bytes of the header, directly before the frame, low half first.
    std::memcpy(&lo, p->data - 8, 4);
    std::memcpy(&hi, p->data - 4, 4);
    stamped = true;
  } else if (status & kRxTimestampLatched) {
    if ((rd(registers, TSYNCRXCTL) & TSYNC_VALID) == 0) return false;
    lo = rd(registers, RXSTMPL);
    hi = rd(registers, RXSTMPH);
    stamped = true;
  }
  if (stamped) {
    p->timestamp = mac->convertTime(lo, hi);
    p->timestampValid = 1;
  }
  return (status & (kRxError | kRxHeaderOverflow)) == 0;
}

}  // namespace QXC
