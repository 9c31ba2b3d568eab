/*
 * Drives an RTL8139 between the network layer and the card object. Received frames are copied from
 * the controller's ring into packets queued in posted, while sent packets stay in place and are
 * tracked in both txSlots and sent until the controller is done. The interrupt routine only
 * acknowledges causes and triggers the send, receive and link work. open() must succeed before
 * frames can flow, and stop() undoes it so that the adapter can be opened again.
 */
#include "krnl0lib/othernics/rtl8139/realtek100nicadapter.h"

#include "cpl/errorreport.h"
#include "hw/clocks.h"
#include "kalloc.h"
#include "krnl0lib/othernics/realtekreceive.h"
#include "krnl0lib/othernics/rtl8139/rtl8139regs.h"

#include <cstring>

namespace QXC {

using namespace rtl8139;

namespace {
constexpr const char* kSource = "rtl8139";
// Status reads in one interrupt at most: a cause that never clears (a broken
// card) must not hold the processor.
constexpr int32_t kMaxStatusPasses = 16;

}  // namespace

// ---- the pointer rings ---------------------------------------------------------------

bool PacketPointerRing::allocate(uint32_t capacity) {
  // A failed allocation leaves capacity 0, which makes full() true, so callers that test full()
  // first never reach append() without an array.
  array_ = static_cast<uint8_t*>(_allocBlock(capacity * kElement));
  capacity_ = array_ != nullptr ? capacity : 0;
  readOffset_ = writeOffset_ = 0;
  count_ = 0;
  return array_ != nullptr;
}

// Frees only the array. The packets in it must be removed first, which is why the destructor runs
// _releaseRings() before this.
void PacketPointerRing::release() {
  if (array_ != nullptr) _freeBlock(array_);
  array_ = nullptr;
  capacity_ = 0;
}

// The caller must have checked full(): nothing here stops an overwrite.
void PacketPointerRing::append(Packet* packet) {
  *reinterpret_cast<Packet**>(array_ + writeOffset_) = packet;
  writeOffset_ = (writeOffset_ + kElement) % (capacity_ * kElement);
  // Raised only after the pointer is stored, so the removing side never sees a count that covers
  // an unwritten element.
  __atomic_add_fetch(&count_, 1, __ATOMIC_SEQ_CST);
}

// The ring must not be empty. The count drops last, because from then on the appending side may
// reuse the element.
Packet* PacketPointerRing::remove() {
  Packet* packet = oldest();
  readOffset_ = (readOffset_ + kElement) % (capacity_ * kElement);
  __atomic_sub_fetch(&count_, 1, __ATOMIC_SEQ_CST);
  return packet;
}

// ---- construction -----------------------------------------------------------------------

NetworkAdapter* Realtek100NicAdapter::construct(DeviceNode* node, uint32_t flags) {
  // A null node is accepted here; open() is what refuses such an adapter.
  return new Realtek100NicAdapter(node != nullptr ? static_cast<PciNode*>(node) : nullptr, flags);
}

// The card keeps a pointer to the inherited config, so it sees options changed later. Failed ring
// allocations are not reported here but by open().
Realtek100NicAdapter::Realtek100NicAdapter(PciNode* node, uint32_t flags)
    : NetworkAdapter(node, flags), card(node, &config) {
  posted.allocate(kPostedRing);
  sent.allocate(kSentRing);
}

Realtek100NicAdapter::~Realtek100NicAdapter() {
  if (configured) close();
  _releaseRings();
  posted.release();
  sent.release();
}

// Packets still posted or in a slot go back to their pools.
void Realtek100NicAdapter::_releaseRings() {
  while (posted.allocated() && !posted.empty()) posted.remove()->dropRef();
  while (sent.allocated() && !sent.empty()) sent.remove()->dropRef();
  // The slots repeat pointers held in sent, so they are cleared without a second dropRef().
  for (Packet*& slot : txSlots) slot = nullptr;
  nextTxSlot = 0;
}

// ---- open and stop ------------------------------------------------------------------------

int Realtek100NicAdapter::open() {
  PciNode* pci = card.node;
  if (pci == nullptr || card.regs == nullptr || !posted.allocated() || !sent.allocated()) {
    return _reportError(kNoInternalMemory, "Could not allocate internal memory!", kSource, __LINE__);
  }
  // The handler may run from here on, but it returns false until the ring memory exists.
  int32_t code = pci->activateInterrupt(_handler(), int32_t(openFlags), true, 1);
  if (code != 0) return _reportError(code, "Failed to activate interrupt!", kSource, __LINE__);
  interruptActive_ = true;
  // A failed open leaves the controller quiet, the ring freed and the
  // interrupt disconnected, so that it can be retried.
  auto fail = [this](int32_t failure) {
    card.regs->write16(kInterruptMask, 0);
    card.freeRing();
    card.node->deactivateInterrupt(_handler());
    interruptActive_ = false;
    return failure;
  };
  if (!card.allocateRing()) {
    return fail(_reportError(kNoInternalMemory, "Could not allocate internal memory!", kSource, __LINE__));
  }
  code = card.initLink(macAddress);
  if (code != 0) return fail(_reportError(code, "Initialization failed!", kSource, __LINE__));
  // Kept as 0 or 1 because it is added to kRxConfigValue, whose bit 0 is clear: 0xF78E becomes
  // 0xF78F when promiscuous.
  card.promiscuous = config.flags[NetAdapterConfig::kPromiscuous] != 0 ? 1 : 0;
  card.softReset();
  HwAccess* regs = card.regs;
  // The address goes in with its first byte lowest: 52:54:00:39:00:01 is written as 0x39005452 and
  // then 0x0100. The cast on byte 3 keeps the shift by 24 out of the sign bit.
  regs->write32(kIdr0, uint32_t(macAddress[0] | macAddress[1] << 8 | macAddress[2] << 16 | uint32_t(macAddress[3]) << 24));
  regs->write16(kIdr4, uint16_t(macAddress[4] | macAddress[5] << 8));
  // The receiver and transmitter are enabled before their configuration is written, since the chip
  // accepts the transfer thresholds only while they are on.
  regs->write8(kCommand, kCommandRxTx);
  regs->write32(kRxConfig, kRxConfigValue + card.promiscuous);
  regs->write32(kTxConfig, kTxConfigValue);
  regs->write32(kRxBufferStart, uint32_t(card.ringPhysical));
  regs->write32(kMissedPackets, 0);
  regs->write16(kMultiInterrupt, uint16_t(regs->read16(kMultiInterrupt) & kMultiInterruptKeep));
  if ((regs->read8(kCommand) & kCommandRxTx) != kCommandRxTx) regs->write8(kCommand, kCommandRxTx);
  // Unmasked last, so no cause is delivered before the ring address and both configurations are in
  // place.
  regs->write16(kInterruptMask, kIntEnabled);
  return 0;
}

// May be called again: freeRing() clears ringMemory and interruptActive_ guards the disconnect.
// The controller is stopped before the ring is freed, so it cannot write into released memory.
void Realtek100NicAdapter::stop() {
  if (card.regs != nullptr && card.ringMemory != nullptr) {
    HwAccess* regs = card.regs;
    regs->write8(kCommand, 0);
    regs->write16(kInterruptMask, 0);
    regs->write32(kMissedPackets, 0);
    if ((Rtl8139Card::kChips[card.chipIndex].flags & Rtl8139Card::kFlagClockHalt) != 0) {
      regs->write8(kClockHalt, kClockHaltValue);
    }
  }
  card.freeRing();
  if (interruptActive_) {
    card.node->deactivateInterrupt(_handler());
    interruptActive_ = false;
  }
  _releaseRings();
}

// ---- receive -----------------------------------------------------------------------------

bool Realtek100NicAdapter::postRxBuffer(Packet* packet) {
  if (posted.full()) return false;
  posted.append(packet);
  return true;
}

bool Realtek100NicAdapter::takeRxPacket(Packet** out) {
  *out = nullptr;
  if (card.rxRing == nullptr) return false;
  HwAccess* regs = card.regs;
  if ((regs->read8(kCommand) & kCommandRingEmpty) != 0) return false;
  // The register lags the real offset by 16: a value of 0xFFF0 gives 0x10000, which the mask turns
  // into offset 0.
  const uint32_t offset = (uint32_t(regs->read16(kReadPointer)) + kReadPointerBias) & kRingOffsetMask;
  const uint32_t write = regs->read16(kWritePointer) & kRingOffsetMask;
  if (offset == write) return false;
  // The frame stays in the ring and the read pointer does not move, so it can still be taken once
  // a buffer is posted.
  if (posted.empty()) {
    _reportError(kReceiveBufferFull, "Receive buffer is full.", kSource, __LINE__);
    return false;
  }
  // The length is the controller's: only one that fits a frame buffer is
  // copied (the ring memory holds the longest past the ring's end).
  const Rtl8139Frame frame = _rtl8139FrameAt(card.rxRing, offset);
  if (frame.kind == Rtl8139Frame::kPending) return false;
  // A bad length gives no way to find the next header, so the receiver is restarted rather than
  // the frame skipped. No posted buffer is used up.
  if (frame.kind == Rtl8139Frame::kBad) {
    _resetReceiver();
    return false;
  }
  Packet* packet = posted.remove();
  packet->length = frame.length;
  std::memcpy(packet->data, card.rxRing + offset + kRxHeaderBytes, frame.length);
  *out = packet;
  const uint32_t length = frame.length + kCrcBytes;
  // Moved only after the copy, since this gives the space back to the controller. The 7 is the
  // 4-byte header plus 3 to round up to a multiple of 4. Offset 0 with length 64 gives 71, rounded
  // to 68 (0x44), and less the bias 0x34 is written.
  regs->write16(kReadPointer, uint16_t(((offset + length + 7) & 0xFFFC) - kReadPointerBias));
  return true;
}

void Realtek100NicAdapter::_resetReceiver() {
  HwAccess* regs = card.regs;
  // Only the receive bit is dropped; the transmitter stays enabled. Both waits are bounded, and
  // running out of rounds is not reported.
  regs->write8(kCommand, kCommandTxEnable);
  for (int32_t i = 0; i < kReceiverResetPolls; ++i) {
    _delay(kReceiverResetDelay);
    if ((regs->read8(kCommand) & kCommandRxEnable) == 0) break;
  }
  for (int32_t i = 0; i < kReceiverResetPolls; ++i) {
    regs->write8(kCommand, kCommandRxTx);
    _delay(kReceiverResetDelay);
    if ((regs->read8(kCommand) & kCommandRxTx) == kCommandRxTx) break;
  }
  // The restarted receiver is given its configuration and ring address again, as in open().
  regs->write32(kRxConfig, kRxConfigValue + card.promiscuous);
  regs->write32(kRxBufferStart, uint32_t(card.ringPhysical));
}

// ---- transmit ------------------------------------------------------------------------------

bool Realtek100NicAdapter::sendPacket(Packet* packet) {
  const uint8_t slot = nextTxSlot;
  // Slots are used strictly in turn, so an occupied one means all later sends wait. On false the
  // caller still has the packet.
  if (txSlots[slot] != nullptr || card.regs == nullptr) return false;
  txSlots[slot] = packet;
  // Remembers the slot number in the packet so that takeSentPacket() can find its status register.
  packet->driverDescriptor = reinterpret_cast<void*>(uintptr_t(slot));
  HwAccess* regs = card.regs;
  const uint32_t t = regs->read32(kTxStatus0 + 4 * slot);
  if ((t & kTxHostOwns) != 0) {
    // The address must be written before the status: clearing kTxHostOwns in the status starts the
    // transmission. A 60-byte packet on an idle slot writes 0x8003C.
    regs->write32(kTxAddress0 + 4 * slot, uint32_t(packet->dataPhysicalAddress));
    regs->write32(kTxStatus0 + 4 * slot,
                  (t & ~kTxLengthMask & ~kTxHostOwns) | (packet->length & kTxLengthMask) | kTxEarlyThreshold256);
  }
  nextTxSlot = uint8_t((slot + 1) & (kTxSlots - 1));
  if (!sent.full()) sent.append(packet);
  return true;
}

// Looks at the oldest packet only, so packets come back in the order they were sent even if a
// later slot is already done.
bool Realtek100NicAdapter::takeSentPacket(Packet** out) {
  *out = nullptr;
  if (sent.empty() || card.regs == nullptr) return false;
  Packet* packet = sent.oldest();
  const uint32_t slot = uint32_t(reinterpret_cast<uintptr_t>(packet->driverDescriptor)) & (kTxSlots - 1);
  HwAccess* regs = card.regs;
  const uint32_t t = regs->read32(kTxStatus0 + 4 * slot);
  if ((t & kTxHostOwns) == 0) return false;
  // The retransmit value restarts the transmitter after an abort. The packet is still handed back
  // as sent.
  if ((t & kTxAborted) != 0) {
    regs->write8(kEepromControl, kConfigUnlock);
    regs->write32(kTxConfig, kTxConfigRetransmit);
    regs->write8(kEepromControl, kConfigLock);
  }
  txSlots[slot] = nullptr;
  *out = sent.remove();
  return true;
}

// ---- the interrupt ----------------------------------------------------------------------------

bool Realtek100NicAdapter::handleInterrupt() {
  if (card.regs == nullptr || card.ringMemory == nullptr) return false;
  bool ours = false;
  for (int32_t pass = 0; pass < kMaxStatusPasses; ++pass) {
    const uint16_t s = card.regs->read16(kInterruptStatus);
    // Writing the value back clears just the causes that were read. It happens before the work is
    // triggered, so an event arriving afterwards sets its bit again and is seen in the next pass.
    card.regs->write16(kInterruptStatus, s);
    if (s == 0 || s == kIntGone) break;
    ours = true;
    // With a wakeup flag set, the cause is acknowledged but this routine does not start the work.
    if ((s & kIntTransmit) != 0 && config.flags[NetAdapterConfig::kTxWakeup] == 0) triggerSend();
    if ((s & kIntReceive) != 0 && config.flags[NetAdapterConfig::kRxWakeup] == 0) triggerReceive();
    if ((s & kIntLinkChange) != 0) {
      _traceLinkSpeed();
      triggerLink();
    }
  }
  return ours;
}

// ---- addresses and link -----------------------------------------------------------------------

void Realtek100NicAdapter::setMulticastList(const uint8_t (*addresses)[6], int count) {
  if (card.regs != nullptr) card.writeMulticastFilter(addresses, count);
}

// The address is stored even without registers. open() loads macAddress from the EEPROM again, so
// an address set here lasts until then.
void Realtek100NicAdapter::setMacAddress(const uint8_t* address) {
  std::memcpy(macAddress, address, 6);
  if (card.regs == nullptr) return;
  card.regs->write32(kIdr0, uint32_t(address[0] | address[1] << 8 | address[2] << 16 | uint32_t(address[3]) << 24));
  card.regs->write16(kIdr4, uint16_t(address[4] | address[5] << 8));
}

bool Realtek100NicAdapter::isLinkUp() { return card.regs != nullptr && card.isLinkUp(); }

}  // namespace QXC
