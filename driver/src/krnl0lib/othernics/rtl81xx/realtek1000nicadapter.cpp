/*
 * Moves frames between packets and the card through two descriptor rings that share one DMA block.
 * open() allocates and lays out that block, start() brings up the hardware and then the interrupt,
 * and stop() undoes both and frees the block, so a new start() needs a new open(). Posting or
 * sending writes a packet's physical address into the next descriptor, gives it to the controller
 * through the ownership bit and queues the packet on a list. The take methods look only at the
 * head of that list, because descriptors complete in ring order. The interrupt handler touches no
 * ring; it acknowledges the status and triggers the matching work.
 */
#include "krnl0lib/othernics/rtl81xx/realtek1000nicadapter.h"

#include "cpl/errorreport.h"
#include "hw/clocks.h"
#include "hw/memory.h"
#include "hw/pager.h"
#include "krnl0lib/othernics/realtekreceive.h"
#include "krnl0lib/othernics/rtl81xx/rtl81xxchips.h"
#include "krnl0lib/othernics/rtl81xx/rtl81xxregs.h"

#include <cstring>
#include <new>

namespace QXC {

using namespace rtl81xx;

namespace {
constexpr const char* kSource = "rtl81xx";
// Status reads in one interrupt at most: a status that never clears (a
// broken card) must not hold the processor.
constexpr int32_t kMaxStatusPasses = 16;

// The acquire load keeps later reads of the frame from moving ahead of the ownership test.
uint32_t _word0(const uint8_t* descriptor) {
  return __atomic_load_n(reinterpret_cast<const uint32_t*>(descriptor), __ATOMIC_ACQUIRE);
}
// The release store makes the buffer fields visible before the ownership bit, so _setBuffer() has
// to come first.
void _setWord0(uint8_t* descriptor, uint32_t value) {
  __atomic_store_n(reinterpret_cast<uint32_t*>(descriptor), value, __ATOMIC_RELEASE);
}
void _setBuffer(uint8_t* descriptor, uint64_t physical) {
  const uint32_t zero = 0;
  std::memcpy(descriptor + 4, &zero, 4);
  std::memcpy(descriptor + 8, &physical, 8);
}
// driverDescriptor holds the slot number itself, not a pointer: null means slot 0, not "no slot".
uint32_t _slotOf(const Packet* packet) { return uint32_t(reinterpret_cast<uintptr_t>(packet->driverDescriptor)) & kRingMask; }
}  // namespace

NetworkAdapter* Realtek1000NicAdapter::construct(DeviceNode* node, uint32_t flags) {
  return new Realtek1000NicAdapter(node != nullptr ? static_cast<PciNode*>(node) : nullptr, flags);
}

Realtek1000NicAdapter::Realtek1000NicAdapter(PciNode* node, uint32_t flags) : NetworkAdapter(node, flags) {
  // The card keeps the address of config, so it must not outlive this adapter. A failed allocation
  // leaves card null, which open() reports.
  card = new (std::nothrow) Rtl81xxCard(node, &config);
  ownsCard = card != nullptr ? 1 : 0;
}

Realtek1000NicAdapter::~Realtek1000NicAdapter() {
  // Closing comes before the card is deleted, and while virtual calls still reach the overrides of
  // this class; a base destructor would be too late for both.
  if (configured) close();
  if (ownsCard != 0) delete card;
  card = nullptr;
}

// Until the card's open() has chosen the sizes they are 0, and the plain Ethernet values are given
// instead.
int Realtek1000NicAdapter::getMaxFrameSize() { return card != nullptr && card->maxFrameSize != 0 ? int(card->maxFrameSize) : int(kPlainFrame); }
int Realtek1000NicAdapter::getBufferSize() { return card != nullptr && card->bufferSize != 0 ? int(card->bufferSize) : int(kPlainBuffer); }

int Realtek1000NicAdapter::open() {
  if (card == nullptr || card->regs == nullptr) {
    return _reportError(kNoInternalMemory, "Could not allocate internal memory!", kSource, __LINE__);
  }
  PciNode* pci = card->node;
  // The block must hold both rings plus the bytes that rounding up to kRingAlignment can skip.
  // With an alignment of 256, for example, a block at 0x1010 puts the rings at 0x1100.
  void* memory = Memory::allocDevice(nullptr, pci != nullptr ? pci->dmaAdapter : nullptr, kDescriptorMemoryBytes);
  if (memory == nullptr) return _reportError(kNoInternalMemory, "Could not allocate internal memory!", kSource, __LINE__);
  // The unrounded pointer is kept, since that is the one to free. While it is non-null the adapter
  // counts as open for start(), stop() and handleInterrupt().
  card->descriptorMemory = memory;
  const uintptr_t aligned = (reinterpret_cast<uintptr_t>(memory) + kRingAlignment - 1) & ~uintptr_t(kRingAlignment - 1);
  // Only the start is translated to a physical address; the rest is reached by offset, so the
  // block has to be physically contiguous.
  card->layOutRings(reinterpret_cast<uint8_t*>(aligned),
                    uint64_t(PhysicalAddress::init(reinterpret_cast<void*>(aligned)).QuadPart));
  // This fills macAddress with the address read from the chip; start() later writes it back.
  const int32_t code = card->open(macAddress);
  if (code != 0) {
    Memory::free(nullptr, card->descriptorMemory);
    card->descriptorMemory = nullptr;
    return _reportError(code, "Failed to open adapter", kSource, __LINE__);
  }
  return 0;
}

int Realtek1000NicAdapter::start() {
  if (card == nullptr || card->descriptorMemory == nullptr) return kNoInternalMemory;
  int32_t code = card->startHardware(macAddress);
  if (code != 0) return _reportError(code, "Failed to open adapter", kSource, __LINE__);
  PciNode* pci = card->node;
  // The handler is attached before the interrupt mask is written below. On failure
  // interruptActive_ stays false, so stop() won't detach a handler that was never attached.
  code = pci->activateInterrupt(_handler(), int32_t(openFlags), true, 1);
  if (code != 0) return _reportError(code, "Failed to activate interrupt!", kSource, __LINE__);
  interruptActive_ = true;
  HwAccess* regs = card->regs;
  const bool message = pci->interruptMode == 2 || pci->interruptMode == 3;
  regs->write8(kConfigLock, kUnlock);
  // Bit 0x20 tells the chip to signal by message and must agree with the mode the PCI node ended
  // up with. Config2 accepts the write only while the configuration lock is open.
  regs->write8(kConfig2, uint8_t((regs->read8(kConfig2) & 0xDF) | (message ? 0x20 : 0)));
  regs->write8(kConfigLock, kLock);
  const uint32_t v = card->chipVersion;
  // The enabled causes depend on the chip: version 5 gets 0x8070, version 9 gets 0xC070, and
  // version 12 matches no case and keeps 0x8030.
  uint16_t bits = 0x8030;
  if (_rtlIn(v, 1, 6)) bits = 0x8070;
  else if (_rtlIn(v, 7, 10) || _rtlIn(v, 13, 16)) bits = 0xC070;
  else if (v == 11) bits = 0xC060;
  regs->write16(kInterruptMask, uint16_t(bits | kIntAcknowledged));
  return 0;
}

// The order matters: quiet the chip, detach the handler, release the packets, and free the
// descriptors last, since the controller and the handler may use them until then. A second call
// finds no memory and no active interrupt, and does nothing to the hardware.
void Realtek1000NicAdapter::stop() {
  if (card == nullptr || card->regs == nullptr) return;
  HwAccess* regs = card->regs;
  if (card->descriptorMemory != nullptr) {
    card->powerDownPhy();
    // A read of all ones is a card that has gone: nothing more to quiet.
    for (int32_t i = 0; i < 100; ++i) {
      regs->write16(kInterruptMask, 0);
      regs->write16(kInterruptStatus, kIntAll);
      regs->write8(kCommand, 0);
      regs->write16(kInterruptMask, 0);
      regs->write16(kInterruptStatus, kIntAll);
      // The value is dropped; on PCI a read forces the posted writes before it out to the card.
      regs->read16(kCPlusCommand);
      regs->write32(kTimerCount, 0);
      const uint16_t mask = regs->read16(kInterruptMask);
      if (mask == 0 || mask == 0xFFFF) break;
    }
    const uint32_t v = card->chipVersion;
    if (v == 27 || v == 28 || v == 31) {
      // Counterpart of command 5 in initBoard(): here bit 0x800 is awaited to clear, for at most
      // 10 sleeps of 10 ms, and stopping goes on even if it does not.
      card->oobCommand(6);
      for (int32_t i = 0; i < 10; ++i) {
        _sleep(10 * kMs);
        if ((card->readOcp(v == 31 ? 0xB8 : 0x10) & 0x800) == 0) break;
      }
    }
    regs->write8(kConfigLock, kUnlock);
    regs->write8(kConfig2, uint8_t(regs->read8(kConfig2) & 0xDF));
    regs->write8(kConfigLock, kLock);
  }
  if (interruptActive_) {
    card->node->deactivateInterrupt(_handler());
    interruptActive_ = false;
  }
  _dropInFlight();
  if (card->descriptorMemory != nullptr) Memory::free(nullptr, card->descriptorMemory);
  card->descriptorMemory = nullptr;
}

// The controller is stopped: what it still held goes back to the pools.
void Realtek1000NicAdapter::_dropInFlight() {
  // Each list owns one reference per queued packet, dropped here. In normal running the take
  // methods pass that reference to their caller.
  for (Rtl81xxCard::PacketList* list : {&card->rxList, &card->txList}) {
    while (Packet* p = list->removeHead()) p->dropRef();
  }
  for (Rtl81xxCard::Ring* ring : {&card->rxRing, &card->txRing}) {
    for (Rtl81xxCard::Slot& slot : ring->slots) slot.inUse = 0;
  }
}

// ---- receive ---------------------------------------------------------------------------

bool Realtek1000NicAdapter::postRxBuffer(Packet* packet) {
  // No check for room is made here: the caller must have seen isRxRingFull() return false, or a
  // descriptor in use would be overwritten.
  Rtl81xxCard::Ring& ring = card->rxRing;
  const uint32_t slot = ring.next;
  uint8_t* d = ring.slots[slot].descriptor;
  _setBuffer(d, packet->dataPhysicalAddress);
  ring.slots[slot].inUse = 1;
  packet->driverDescriptor = reinterpret_cast<void*>(uintptr_t(slot));
  // The ownership word last: the controller never sees a descriptor owned
  // without its buffer.
  _setWord0(d, kOwn | (slot == kRingMask ? kEndOfRing : 0) | (card->bufferSize & kRxLengthMask));
  ring.next = (slot + 1) & kRingMask;
  card->rxList.append(packet);
  return true;
}

// False has two meanings. With *out null, nothing has arrived; with *out set, a bad frame was
// taken off the ring, and the caller now holds that packet and has to reuse or release it.
bool Realtek1000NicAdapter::takeRxPacket(Packet** out) {
  *out = nullptr;
  Packet* oldest = card->rxList.head;
  if (oldest == nullptr) return false;
  Rtl81xxCard::Slot& slot = card->rxRing.slots[_slotOf(oldest)];
  const uint32_t word0 = _word0(slot.descriptor);
  if ((word0 & kOwn) != 0) return false;
  card->rxList.removeHead();
  slot.inUse = 0;
  *out = oldest;
  // The length is the controller's: a frame in one buffer, without errors,
  // whose length with its CRC fits the buffer posted, is passed up; any
  // other goes back.
  uint32_t length = 0;
  if (!_rtl81xxReceivedLength(word0, card->bufferSize, &length)) return false;
  oldest->length = length;
  return true;
}

// inUse covers the gap between the controller giving a descriptor back and takeRxPacket()
// collecting its packet: ownership alone would call that slot free.
bool Realtek1000NicAdapter::isRxRingFull() {
  const Rtl81xxCard::Slot& slot = card->rxRing.slots[card->rxRing.next];
  return slot.descriptor == nullptr || slot.inUse != 0 || (_word0(slot.descriptor) & kOwn) != 0;
}

// ---- transmit ------------------------------------------------------------------------------

bool Realtek1000NicAdapter::sendPacket(Packet* packet) {
  Rtl81xxCard::Ring& ring = card->txRing;
  const uint32_t slot = ring.next;
  uint8_t* d = ring.slots[slot].descriptor;
  _setBuffer(d, packet->dataPhysicalAddress);
  ring.slots[slot].inUse = 1;
  packet->driverDescriptor = reinterpret_cast<void*>(uintptr_t(slot));
  // Both segment flags are set because each frame lies whole in one buffer.
  _setWord0(d, kOwn | kBothSegments | (slot == kRingMask ? kEndOfRing : 0) | (packet->length & kTxLengthMask));
  ring.next = (slot + 1) & kRingMask;
  card->txList.append(packet);
  // The poll request follows the ownership word, so the controller finds the descriptor ready when
  // it looks.
  card->regs->write8(kTxPoll, kTxPollNormal);
  return true;
}

bool Realtek1000NicAdapter::takeSentPacket(Packet** out) {
  *out = nullptr;
  Packet* oldest = card->txList.head;
  if (oldest == nullptr) return false;
  Rtl81xxCard::Slot& slot = card->txRing.slots[_slotOf(oldest)];
  if ((_word0(slot.descriptor) & kOwn) != 0) {
    // The head frame is still waiting, so the request is repeated; sending then does not hang on a
    // single poll write.
    card->regs->write8(kTxPoll, kTxPollNormal);
    return false;
  }
  card->txList.removeHead();
  slot.inUse = 0;
  *out = oldest;
  return true;
}

bool Realtek1000NicAdapter::isTxRingFull() {
  const Rtl81xxCard::Slot& slot = card->txRing.slots[card->txRing.next];
  return slot.descriptor == nullptr || slot.inUse != 0 || (_word0(slot.descriptor) & kOwn) != 0;
}

// ---- the interrupt ---------------------------------------------------------------------------

bool Realtek1000NicAdapter::handleInterrupt() {
  if (card == nullptr || card->descriptorMemory == nullptr) return false;
  HwAccess* regs = card->regs;
  uint16_t s = regs->read16(kInterruptStatus);
  // Writing the bits back clears them before the work is triggered. An event that comes during the
  // work sets its bit again and is seen by the read at the end of the pass.
  regs->write16(kInterruptStatus, s);
  // Zero means another device on a shared line raised the interrupt.
  if (s == 0) return false;
  for (int32_t pass = 0; pass < kMaxStatusPasses && s != kIntGone && s != 0; ++pass) {
    if ((s & kIntTransmit) != 0 && config.flags[NetAdapterConfig::kTxWakeup] == 0) triggerSend();
    if ((s & kIntReceive) != 0 && config.flags[NetAdapterConfig::kRxWakeup] == 0) triggerReceive();
    if ((s & kIntLinkChange) != 0) {
      _traceLinkSpeed();
      triggerLink();
    }
    if ((s & kIntSystemError) != 0) card->hwReset();
    s = regs->read16(kInterruptStatus);
    regs->write16(kInterruptStatus, s);
  }
  return true;
}

// ---- addresses and link ---------------------------------------------------------------------

void Realtek1000NicAdapter::setMulticastList(const uint8_t (*addresses)[6], int count) {
  if (card != nullptr && card->regs != nullptr) card->writeMulticastFilter(addresses, count);
}

void Realtek1000NicAdapter::setMacAddress(const uint8_t* address) {
  // The copy is needed because start() resets the chip and then programs macAddress again.
  std::memcpy(macAddress, address, 6);
  if (card != nullptr && card->regs != nullptr) card->writeMacAddress(address);
}

bool Realtek1000NicAdapter::isLinkUp() { return card != nullptr && card->regs != nullptr && card->isLinkUp(); }

// Returns 0 without a link, otherwise a speed flag joined with 1 for full or 2 for half duplex: a
// full-duplex gigabit link gives kLink1G | 1.
uint32_t Realtek1000NicAdapter::getLinkState() {
  if (!isLinkUp()) return 0;
  const uint8_t status = card->regs->read8(kPhyStatus);
  uint32_t speed = 0;
  if ((status & kPhyStatus1000) != 0) speed = kLink1G;
  else if ((status & kPhyStatus100) != 0) speed = kLink100M;
  else if ((status & kPhyStatus10) != 0) speed = kLink10M;
  return speed | ((status & kPhyStatusFull) != 0 ? 1u : 2u);
}

}  // namespace QXC
