/*
 * Moves frames between Packet objects and the DMA slots of an FPGA MAC, and polls for their
 * completion. open() finds the master's blocks in the first PCI window and builds the state in
 * mac, which the packet methods test for null. A posted or sent packet takes a free slot, joins
 * rxList or txList and is announced through a FIFO register; the matching take method later sees
 * bit 0 set in the slot's flags and hands the packet back. Both directions share frameMarker,
 * which decides whether the short poll is armed. stop() undoes open().
 */
#include "krnl0lib/othernics/cx5000/beckhoffcx5000nicadapter.h"
#include "qxerror.h"

#include "cpl/errorreport.h"
#include "krnl0lib/othernics/cx5000/cx5000regs.h"
#include "machine/mmio.h"

#include <cstring>

namespace QXC {

using namespace cx5000;

namespace {
constexpr const char* kSource = "src/krnl0lib/othernics/cx5000/beckhoffcx5000nicadapter";
constexpr int32_t kPollPriority = 143;
constexpr int32_t kPollStack = 0x10000;
constexpr int64_t kIdlePollDelay = 10000;  // 100 ns units: 1 ms
constexpr QXError kNoMaster = qxErrorCode(QXERROR_NOT_SUPPORTED, 7), kNoMacAccess = QXERROR_NOT_FOUND, kRxMemory = qxErrorCode(QXERROR_NO_MEMORY, 1),
                  kTxMemory = qxErrorCode(QXERROR_NO_MEMORY, 2);

uint32_t le32(const volatile uint8_t* p) { return machine::readRegister32(p); }
uint16_t le16(const volatile uint8_t* p) { return machine::readRegister16(p); }
uint8_t byteAt(const volatile uint8_t* p) { return machine::readRegister8(p); }
}  // namespace

BeckhoffCx5000NicAdapter::BeckhoffCx5000NicAdapter(DeviceNode* node, uint32_t flags)
    : NetworkAdapter(node, flags),
      pollTask(new RealTimeTask(_Delegate<void()>(this, &BeckhoffCx5000NicAdapter::poll), kPollPriority, kPollStack,
                                nullptr, nullptr)) {}

// stop() returns early when mac is already null, so the timer is stopped here again. The task's
// delegate points at this object, so the task has to end before the object goes: first by abort
// request, and by kill() if it does not stop in time.
BeckhoffCx5000NicAdapter::~BeckhoffCx5000NicAdapter() {
  if (configured) close();
  stop();
  pollTask->stopTimer();
  if (!(pollTask->dormant && !pollTask->isActive())) {
    pollTask->requestAbort();
    pollTask->reschedule();
    if (!pollTask->pollStopped(5'000'000)) pollTask->kill(0);
  }
  delete pollTask;
}

NetworkAdapter* BeckhoffCx5000NicAdapter::construct(DeviceNode* node, uint32_t flags) {
  return new BeckhoffCx5000NicAdapter(node, flags);
}

PciNode* BeckhoffCx5000NicAdapter::_pciNode() const {
  return deviceNode != nullptr && (deviceNode->getType() & kNodePci) ? static_cast<PciNode*>(deviceNode) : nullptr;
}

int BeckhoffCx5000NicAdapter::open() {
  delete mac;
  mac = new Cx5000Mac();
  PciNode* node = _pciNode();
  mac->deviceNode = node;
  HwAccess* first = node != nullptr ? node->bars[0] : nullptr;
  HwAccess* second = node != nullptr ? node->bars[1] : nullptr;
  int32_t code = 0;
  if (first == nullptr || second == nullptr) {
    code = _reportError(kNoMaster, "EtherCAT Master function not available", kSource, __LINE__);
    return _reportError(code, "Failed to init MAC", kSource, __LINE__);
  }
  const auto* table = reinterpret_cast<const volatile uint8_t*>(first->base);
  const uint32_t windowBytes = first->length;
  uint32_t count = 1;
  // count starts at 1, so only entry 0 is read until an info entry supplies the real number in its
  // byte 4. A later master entry replaces an earlier one.
  for (uint32_t i = 0; i < count && i < kMaxEntries && (i + 1) * kEntryBytes <= windowBytes; ++i) {
    const volatile uint8_t* entry = table + i * kEntryBytes;
    const uint16_t type = le16(entry);
    if (type == kFunctionTableInfo) count = byteAt(entry + kEntryCount);
    if (type == kFunctionEcatMasterDma) {
      const uint32_t address = le32(entry + kEntryAddress);
      // The master's header (16 bytes) lies inside the window.
      if (uint64_t(address) + 16 > windowBytes) continue;
      mac->masterBlock = const_cast<volatile uint8_t*>(table) + address;
      mac->txChannel = byteAt(entry + kEntryTxChannel);
      mac->rxChannel = byteAt(entry + kEntryRxChannel);
    }
  }
  mac->dmaRegisters = reinterpret_cast<volatile uint8_t*>(second->base);
  mac->dmaRegistersLength = second->length;
  if (mac->masterBlock == nullptr) {
    code = _reportError(kNoMaster, "EtherCAT Master function not available", kSource, __LINE__);
    return _reportError(code, "Failed to init MAC", kSource, __LINE__);
  }
  mac->addressBlockOffset = le32(mac->masterBlock + kAddressBlockOffset);
  mac->fifoBlockOffset = le32(mac->masterBlock + kFifoBlockOffset);
  mac->thirdBlockOffset = le32(mac->masterBlock + kThirdBlockOffset);
  // The 16 bytes cover the station address (8 to 13) and the link word (14 and 15); the FIFO block
  // must reach 0x18 + 4 = 28 bytes.
  const uint64_t masterAt = uint64_t(mac->masterBlock - table);
  // Each block's registers lie inside the first window.
  const bool inside = masterAt + mac->addressBlockOffset + 16 <= windowBytes &&
                      masterAt + mac->fifoBlockOffset + kRxFifoControl + 4 <= windowBytes;
  if (mac->addressBlockOffset == 0 || mac->fifoBlockOffset == 0 || mac->thirdBlockOffset == 0 || !inside) {
    code = _reportError(kNoMacAccess, "Could not find MAC access", kSource, __LINE__);
    return _reportError(code, "Failed to init MAC", kSource, __LINE__);
  }
  for (uint32_t i = 0; i < 6; ++i) macAddress[i] = byteAt(mac->addressBlock() + kStationAddress + i);
  // Both init calls write FIFO control registers and DMA window registers, so the block offsets
  // and dmaRegisters have to be set before this point.
  if (!mac->initRxMemory()) {
    code = _reportError(kRxMemory, "Could not initialize RX memory", kSource, __LINE__);
    return _reportError(code, "Failed to init MAC", kSource, __LINE__);
  }
  if (!mac->initTxMemory()) {
    code = _reportError(kTxMemory, "Could not initialize TX memory", kSource, __LINE__);
    return _reportError(code, "Failed to init MAC", kSource, __LINE__);
  }
  volatile uint8_t* link = mac->addressBlock() + kLinkWord;
  machine::writeRegister16(link, uint16_t(machine::readRegister16(link) & ~kLinkWordBit0));
  return 0;
}

// Also cleans up after a failed open(), which leaves mac allocated. The receive FIFO is quieted
// before delete frees the slot memory, and packets still listed lose the reference held for them.
void BeckhoffCx5000NicAdapter::stop() {
  if (mac == nullptr) return;
  pollTask->stopTimer();
  Cx5000Mac* m = mac;
  mac = nullptr;
  m->quiesce();
  for (Cx5000PacketList* list : {&m->rxList, &m->txList}) {
    while (Packet* p = list->pop()) p->dropRef();
  }
  postedCount = 0;
  delete m;
}

// Returns false, with the packet untouched, when the adapter is closed or no slot is free. Flag
// and length are reset first, or takeRxPacket() could take the slot's previous completion for a
// new one.
bool BeckhoffCx5000NicAdapter::postRxBuffer(Packet* packet) {
  if (mac == nullptr) return false;
  uint8_t* slot = mac->freeRx.pop();
  if (slot == nullptr) return false;
  uint32_t flags;
  std::memcpy(&flags, slot + kRxFlags, 4);
  flags &= ~1u;
  std::memcpy(slot + kRxFlags, &flags, 4);
  std::memset(slot + kLength, 0, 2);
  packet->driverDescriptor = slot;
  mac->rxList.append(packet);
  uint32_t word;
  std::memcpy(&word, slot + kSlotWordAt, 4);
  // The packet is already listed when the slot is handed over. Slot 2 has the word 0x10 + 2 *
  // 0x800 = 0x1010, so 0x80001010 is written.
  machine::writeRegister32(mac->fifoBlock() + kRxFifo, word | kRxFifoHand);
  return true;
}

bool BeckhoffCx5000NicAdapter::takeRxPacket(Packet** out) {
  *out = nullptr;
  if (mac == nullptr) return false;
  // Only the oldest packet is looked at, so frames come out in posting order and a later finished
  // slot waits for the head.
  Packet* p = mac->rxList.head;
  if (p == nullptr) return false;
  auto* slot = static_cast<uint8_t*>(p->driverDescriptor);
  // The acquire load keeps the reads of length and data behind the check of the completion bit.
  if ((__atomic_load_n(reinterpret_cast<uint32_t*>(slot + kRxFlags), __ATOMIC_ACQUIRE) & 1) == 0) return false;
  uint16_t length;
  std::memcpy(&length, slot + kLength, 2);
  mac->rxList.pop();
  // The FPGA's length is bounded by the slot and the packet's buffer.
  const uint32_t frame = length >= kReceiveLengthExtra ? length - kReceiveLengthExtra : 0;
  // A slot length of 80 means a 60-byte frame; the largest accepted is 2028, for 2008 bytes.
  // Otherwise the packet still goes out through *out, with length 0 and a false return, unlike the
  // null *out of an empty poll.
  const bool fits = length >= kReceiveLengthExtra && frame <= kMaxFrame && int(frame) <= getBufferSize();
  p->length = fits ? frame : 0;
  if (fits) std::memcpy(p->data, slot + kFrameData, frame);
  // The slot can be reused by the next post from here on, so the copy has to come first.
  mac->freeRx.append(slot);
  *out = p;
  const uint8_t marker = fits && frame > 3 ? p->data[3] : 0;
  // A marker still stored from an earlier frame means no arming here; the matching send or the
  // idle poll brings the next look.
  if (__atomic_exchange_n(&frameMarker, marker, __ATOMIC_ACQ_REL) == 0) _armPoll();
  return fits;
}

// Refuses frames above 2008 bytes, the room behind the slot's 40-byte header. The slot is filled
// completely before the FIFO write announces it.
bool BeckhoffCx5000NicAdapter::sendPacket(Packet* packet) {
  if (mac == nullptr || packet->length > kMaxFrame) return false;
  uint8_t* slot = mac->freeTx.pop();
  if (slot == nullptr) return false;
  uint32_t flags;
  std::memcpy(&flags, slot + kTxFlags, 4);
  flags &= ~1u;
  std::memcpy(slot + kTxFlags, &flags, 4);
  slot[kTxByte27] = uint8_t(slot[kTxByte27] & ~7u);
  slot[kTxByte26] = 1;
  std::memcpy(slot + kFrameData, packet->data, packet->length);
  packet->driverDescriptor = slot;
  mac->txList.append(packet);
  const uint16_t length = uint16_t(packet->length);
  std::memcpy(slot + kLength, &length, 2);
  uint32_t word;
  std::memcpy(&word, slot + kSlotWordAt, 4);
  // The top byte becomes (length + 24) / 8 rounded down: 60 bytes give 84 / 8 = 10, so slot 0 is
  // sent as 0x0A000018. The maximum, 2008, gives 254 and still fits the byte.
  machine::writeRegister32(mac->fifoBlock() + kTxFifo, (((packet->length + 0x18) * 0x200000) & 0xFF000000) | word);
  const uint8_t third = packet->length > 3 ? packet->data[3] : 0;
  uint8_t expected = third;
  // Sending a frame whose byte 3 equals the stored marker clears it and arms the poll. If a
  // receive changes the marker in between, the exchange fails and nothing is armed here; a
  // different byte arms at once and leaves the marker alone.
  if (__atomic_load_n(&frameMarker, __ATOMIC_ACQUIRE) == third) {
    if (__atomic_compare_exchange_n(&frameMarker, &expected, uint8_t(0), false, __ATOMIC_ACQ_REL, __ATOMIC_ACQUIRE))
      _armPoll();
  } else {
    _armPoll();
  }
  return true;
}

// Works from the oldest sent packet, like the receive side; the packet's data was copied at send
// time, so only the slot and the list entry are released.
bool BeckhoffCx5000NicAdapter::takeSentPacket(Packet** out) {
  *out = nullptr;
  if (mac == nullptr) return false;
  Packet* p = mac->txList.head;
  if (p == nullptr) return false;
  auto* slot = static_cast<uint8_t*>(p->driverDescriptor);
  if ((__atomic_load_n(reinterpret_cast<uint32_t*>(slot + kTxFlags), __ATOMIC_ACQUIRE) & 1) == 0) return false;
  mac->freeTx.append(slot);
  mac->txList.pop();
  *out = p;
  return true;
}

// Changes the adapter's own copy only; no station address register is written.
void BeckhoffCx5000NicAdapter::setMacAddress(const uint8_t* address) { std::memcpy(macAddress, address, 6); }

bool BeckhoffCx5000NicAdapter::isLinkUp() {
  return mac != nullptr && (machine::readRegister16(mac->addressBlock() + kLinkWord) & kLinkUpBit) != 0;
}

// Once stop() has cleared mac, a poll that still runs does not set the timer again.
void BeckhoffCx5000NicAdapter::poll() {
  triggerSend();
  triggerReceive();
  // Activity arms the next look 20 µs on; an idle line is still looked at
  // every millisecond, or a frame arriving after a quiet spell would wait
  // for the next send.
  if (mac != nullptr) pollTask->startTimer(-kIdlePollDelay, 0);
}

// The first arming; afterwards poll() keeps itself going while mac is set.
int BeckhoffCx5000NicAdapter::start() {
  _armPoll();
  return 0;
}

}  // namespace QXC
