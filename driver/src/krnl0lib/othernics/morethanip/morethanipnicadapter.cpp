/*
 * Drives the board through two register windows and copies frames between packets and two rings in
 * host memory. open() creates the mac state and lets initMac() reset the board, allocate the rings
 * and set up the PHY; start() then hooks the interrupt and turns on DMA, and stop() undoes this
 * and frees everything. Bit 31 of an entry's first word marks ownership: the driver sets it to
 * hand the entry over and takes the entry back once it reads clear. Packets queue in ring order,
 * so the list head belongs to the entry at the tail index.
 */
#include "krnl0lib/othernics/morethanip/morethanipnicadapter.h"
#include "qxerror.h"

#include "cpl/errorreport.h"
#include "cpl/executioncontext.h"
#include "hw/clocks.h"
#include "krnl0lib/othernics/morethanip/morethanipregs.h"
#include "machine/mmio.h"

#include <cstring>

namespace QXC {

using namespace morethanip;

namespace {
constexpr const char* kSource = "morethanipmac";
constexpr uint8_t kDefaultAddress[6] = {0x00, 0xAB, 0x02, 0x03, 0x04, 0x05};
constexpr int64_t kUs = 10, kMs = 10000;  // 100 ns units
constexpr uint32_t kBroadRReachSlave = 2;

struct CounterAt {
  uint32_t id, offset;
};
// Ids missing here, such as 10 and 12, make readStatistic() fail. Ids 16 and 17 share offset 0xBC
// and therefore read the same count.
constexpr CounterAt kStatistics[] = {{1, 0x7C},  {2, 0x78},  {3, 0x90},  {4, 0xA0},  {5, 0x94},  {6, 0xA4},
                                     {7, 0x98},  {8, 0xA8},  {9, 0xAC},  {11, 0x70}, {13, 0xE0}, {14, 0xDC},
                                     {16, 0xBC}, {17, 0xBC}, {18, 0x9C}, {21, 0x84}, {22, 0x80}};

uint32_t rd(volatile uint8_t* w, uint32_t at) { return machine::readRegister32(w + at); }
void wr(volatile uint8_t* w, uint32_t at, uint32_t v) { machine::writeRegister32(w + at, v); }
bool canSleep() { return _executionLevel() == kLevelTask || _executionLevel() == kLevelWindows; }
}  // namespace

// Packets are chained through their own backlogLink, so a packet can be on only one such list at a
// time.
void MoreThanIpMac::List::append(Packet* p) {
  p->backlogLink = nullptr;
  if (tail != nullptr) {
    tail->backlogLink = p;
  } else {
    head = p;
  }
  tail = p;
  ++count;
}

Packet* MoreThanIpMac::List::pop() {
  Packet* p = head;
  if (p == nullptr) return nullptr;
  head = p->backlogLink;
  // append() tells an empty list by a null tail, so tail must be cleared together with the last
  // packet; otherwise the next packet would be linked behind one already handed out.
  if (head == nullptr) tail = nullptr;
  p->backlogLink = nullptr;
  --count;
  return p;
}

// stop() also cleans up after an open() that failed half way. Running it again does nothing,
// because it leaves mac null and interruptActive false.
MoreThanIpNicAdapter::~MoreThanIpNicAdapter() {
  if (configured) close();
  stop();
}

NetworkAdapter* MoreThanIpNicAdapter::construct(DeviceNode* node, uint32_t flags) {
  return new MoreThanIpNicAdapter(node, flags);
}

PciNode* MoreThanIpNicAdapter::_pciNode() const {
  return deviceNode != nullptr && (deviceNode->getType() & kNodePci) ? static_cast<PciNode*>(deviceNode) : nullptr;
}

// PHY registers are 16 bits wide but sit four bytes apart in window 1: register 24 is at 0x200 + 4
// * 24 = 0x260.
uint16_t MoreThanIpNicAdapter::_phy(uint32_t reg) { return uint16_t(rd(mac->window1, kPhyRegisters + 4 * reg)); }
void MoreThanIpNicAdapter::_setPhy(uint32_t reg, uint16_t value) { wr(mac->window1, kPhyRegisters + 4 * reg, value); }

int MoreThanIpNicAdapter::open() {
  PciNode* node = _pciNode();
  if (node == nullptr || node->bars[0] == nullptr || node->bars[1] == nullptr)
    return _reportError(QXERROR_NOT_SUPPORTED, "Failed to init MAC", kSource, __LINE__);
  delete mac;
  mac = new MoreThanIpMac();
  mac->window0 = reinterpret_cast<volatile uint8_t*>(node->bars[0]->base);
  mac->window1 = reinterpret_cast<volatile uint8_t*>(node->bars[1]->base);
  mac->node = node;
  mac->options = &config;
  const int32_t code = initMac(macAddress);
  if (code != 0) return _reportError(code, "Failed to init MAC", kSource, __LINE__);
  return 0;
}

int32_t MoreThanIpNicAdapter::initMac(uint8_t* address) {
  volatile uint8_t* w0 = mac->window0;
  volatile uint8_t* w1 = mac->window1;
  // Interrupts are masked before the pending status is cleared, and stay masked until start() has
  // a handler in place.
  wr(w0, kIrqMask, 0);
  wr(w0, kIrqStatus, 0xFFFFFFFF);
  static constexpr uint8_t kZero[6] = {};
  // An all-zero configured address means none was given, so the default is used. Either way the
  // caller's copy is overwritten.
  std::memcpy(address, std::memcmp(config.macAddress, kZero, 6) != 0 ? config.macAddress : kDefaultAddress, 6);
  wr(w0, kFrontReset, 0x3F);
  _delay(20 * kUs);
  wr(w0, kFrontReset, 0);
  _delay(20 * kUs);
  wr(w1, kCommandConfig, kCommandReset);
  // Waits up to 20 * 100 ms = 2 s for the reset bit to clear, but only at a level where sleeping
  // is allowed. Running out of tries is not an error; the set-up goes on.
  for (int i = 0; i < 20 && (rd(w1, kCommandConfig) & kCommandReset) != 0 && canSleep(); ++i) _sleep(100 * kMs);
  const uint32_t ident = rd(w0, kIdent);
  // Only the low 16 bits count: an ident ending in 0x3138 selects the BroadR-Reach variant, which
  // changes kSetting3C and the PHY sequence below.
  mac->broadRReach = (ident & 0xFF) == 0x38 && ((ident >> 8) & 0xFF) == 0x31 ? 1 : 0;
  uint32_t command = rd(w1, kCommandConfig) | kCommandBase;
  if (config.flags[NetAdapterConfig::kPromiscuous] != 0) command |= kCommandPromiscuous;
  wr(w1, kCommandConfig, command);
  // The first address byte goes into the lowest bits: 00:AB:02:03:04:05 gives 0x0302AB00 here and
  // 0x0504 in kMacHigh.
  wr(w1, kMacLow, uint32_t(address[0]) | uint32_t(address[1]) << 8 | uint32_t(address[2]) << 16 |
                      uint32_t(address[3]) << 24);
  wr(w1, kMacHigh, uint32_t(address[4]) | uint32_t(address[5]) << 8);
  wr(w1, kSetting40, 7);
  wr(w1, kSetting3C, mac->broadRReach ? 0 : 1);
  wr(w1, kMaxFrameLength, 1522);
  wr(w1, kSetting18, 4);
  wr(w1, kSetting5C, 12);
  wr(w1, kSetting24, 128);
  wr(w0, kFrontEnable, 2);
  _delay(50 * kUs);
  wr(w0, kFrontEnable, 3);
  _delay(50 * kUs);
  // Both rings go through the same steps. The memory sizes hold 16 bytes more than the ring: 1024
  // * 1536 + 16 = 1572880 for receive and 512 * 1792 + 16 = 917520 for transmit, hence the bytes -
  // 16 asked for.
  for (auto [memory, owns, ring, bytes, ringBytes, low, high, countAt, entries, what, init] :
       {std::tuple{&mac->rxMemory, &mac->ownsRx, &mac->rxRing, kRxMemory, kRxEntryCount * kRxEntryBytes, kRxRingLow,
                   kRxRingHigh, kRxEntries, kRxEntryCount, "Failed to alloc rx memory", "Failed to init RX memory"},
        std::tuple{&mac->txMemory, &mac->ownsTx, &mac->txRing, kTxMemory, kTxEntryCount * kTxEntryBytes, kTxRingLow,
                   kTxRingHigh, kTxEntries, kTxEntryCount, "Failed to alloc tx memory", "Failed to init TX memory"}}) {
    // Frees the ring of an earlier initMac() on the same mac. The flag is cleared at once so that
    // a failed allocation below cannot lead stop() to free the block twice.
    if (*owns) _freeDmaBlock(*memory);
    *owns = 0;
    *memory = nullptr;
    void* aligned = nullptr;
    uint64_t physical = 0;
    if (_allocateDmaBuffer(mac->node, int32_t(bytes - 16), 16, memory, &aligned, &physical) != 0 ||
        *memory == nullptr) {
      const int32_t code = _reportError(QXERROR_NO_MEMORY, what, kSource, __LINE__);
      return _reportError(code, init, kSource, __LINE__);
    }
    *owns = 1;
    *ring = static_cast<uint8_t*>(aligned);
    // Zeroed entries have bit 31 clear, so the board owns none of them until a packet is posted or
    // sent.
    std::memset(aligned, 0, ringBytes);
    wr(w0, low, uint32_t(physical));
    wr(w0, high, uint32_t(physical >> 32));
    wr(w0, countAt, entries);
  }
  _setPhy(0, kPhyReset);
  for (int i = 0; i < 10 && (_phy(0) & kPhyReset) != 0; ++i) _delay(100 * kMs);
  if (mac->broadRReach) {
    _setPhy(23, 0x0F0E);
    // The wait is bounded at 10 * 100 us = 1 ms, and the one for register 21 at 10 ms; neither
    // fails the open on running out.
    for (int i = 0; i < 10 && (_phy(23) & 0x0F00) != 0x0F00; ++i) _delay(100 * kUs);
    _setPhy(21, 0x0800);
    for (int i = 0; i < 100 && _phy(21) != 0x0800; ++i) _delay(100 * kUs);
    _setPhy(23, 0);
    _setPhy(24, 0x8167);
    _delay(50 * kMs);
    // Bits 2 and 3 of connection select the role: 0x8 gives 2, the slave, and writes 0x0200; any
    // other value, such as 0x4, writes 0x0208.
    _setPhy(0, ((config.connection >> 2) & 3) == kBroadRReachSlave ? 0x0200 : 0x0208);
    _delay(50 * kMs);
  } else {
    _setPhy(0, 0x1200);
  }
  // Without kWaitForLink the link is checked once; with it, up to 50 times over about 5 s. A
  // missing link fails the open only if kRequireLink is set.
  for (int i = 0; i < 50; ++i) {
    if (isLinkUp()) return 0;
    if (config.flags[NetAdapterConfig::kWaitForLink] == 0) break;
    _delay(100 * kMs);
  }
  if (config.flags[NetAdapterConfig::kRequireLink] != 0)
    return _reportError(QXERROR_NOT_READY, "Failed to init MAC - cable connected? link LED on?", kSource, __LINE__);
  return 0;
}

// Needs a successful open(), since mac is used unchecked. The handler is hooked first and the
// interrupt mask opened last, so no interrupt is let through before DMA and the MAC are running.
int MoreThanIpNicAdapter::start() {
  const int32_t code = _pciNode()->activateInterrupt(_handler(), int32_t(openFlags), true, 1);
  if (code != 0) return _reportError(code, "Failed to activate interrupt!", kSource, __LINE__);
  interruptActive = true;
  wr(mac->window0, kDmaControl, kDmaRun);
  wr(mac->window1, kCommandConfig, rd(mac->window1, kCommandConfig) | kCommandTxRx);
  wr(mac->window0, kIrqMask, kIrqAll);
  return 0;
}

void MoreThanIpNicAdapter::stop() {
  if (mac != nullptr) {
    // The MAC and DMA are switched off before the rings are freed, as the board would otherwise
    // still hold their addresses.
    wr(mac->window1, kCommandConfig, rd(mac->window1, kCommandConfig) & ~kCommandTxRx);
    wr(mac->window0, kDmaControl, 0);
  }
  if (interruptActive) {
    _pciNode()->deactivateInterrupt(_handler());
    interruptActive = false;
  }
  MoreThanIpMac* m = mac;
  mac = nullptr;
  if (m == nullptr) return;
  // Packets still queued will not complete any more, so the references the lists hold are dropped
  // here.
  for (MoreThanIpMac::List* list : {&m->rxList, &m->txList}) {
    while (Packet* p = list->pop()) p->dropRef();
  }
  postedCount = 0;
  if (m->ownsRx) _freeDmaBlock(m->rxMemory);
  if (m->ownsTx) _freeDmaBlock(m->txMemory);
  delete m;
}

bool MoreThanIpNicAdapter::postRxBuffer(Packet* packet) {
  if (mac == nullptr) return false;
  const uint32_t next = (mac->rxHead + 1) % kRxEntryCount;
  // One entry stays unused so that equal indices mean empty: at most 1023 of the 1024 entries are
  // posted. With rxTail 0, posting stops at rxHead 1023.
  if (next == mac->rxTail) return false;
  uint8_t* entry = mac->rxRing + size_t(mac->rxHead) * kRxEntryBytes;
  packet->driverDescriptor = entry;
  mac->rxList.append(packet);
  // The release order makes the entry visible to the board only after the writes before it; the
  // other bits of the word are kept.
  __atomic_fetch_or(reinterpret_cast<uint32_t*>(entry), kEntryOwned, __ATOMIC_RELEASE);
  mac->rxHead = next;
  return true;
}

bool MoreThanIpNicAdapter::takeRxPacket(Packet** out) {
  *out = nullptr;
  if (mac == nullptr || mac->rxList.head == nullptr) return false;
  Packet* p = mac->rxList.head;
  auto* entry = static_cast<uint8_t*>(p->driverDescriptor);
  const uint32_t word = __atomic_load_n(reinterpret_cast<uint32_t*>(entry), __ATOMIC_ACQUIRE);
  if (word & kEntryOwned) return false;
  mac->rxList.pop();
  // The board's length is bounded by the entry and the packet's buffer.
  const uint32_t length = word & kEntryLengthMask;
  // An entry holds at most 1536 - 8 = 1528 frame bytes. A longer frame still uses up its entry:
  // the packet comes back through out with length 0 and the result is false, so callers must look
  // at out as well.
  const bool fits = length <= kRxEntryBytes - kRxFrameAt && int(length) <= getBufferSize();
  p->length = fits ? length : 0;
  if (config.flags[NetAdapterConfig::kTimestampRx] != 0 || config.flags[NetAdapterConfig::kPtpTimestamps] != 0) {
    uint32_t stamp;
    std::memcpy(&stamp, entry + 4, 4);
    p->timestamp = stamp;
    p->timestampValid = 1;
  }
  if (fits) std::memcpy(p->data, entry + kRxFrameAt, length);
  mac->rxTail = (mac->rxTail + 1) % kRxEntryCount;
  *out = p;
  return fits;
}

bool MoreThanIpNicAdapter::isRxRingFull() {
  return mac == nullptr || (mac->rxHead + 1) % kRxEntryCount == mac->rxTail;
}

bool MoreThanIpNicAdapter::sendPacket(Packet* packet) {
  // A frame may have at most 1792 - 16 = 1776 bytes.
  if (mac == nullptr || packet->length > kTxEntryBytes - kTxFrameAt) return false;
  const uint32_t next = (mac->txHead + 1) % kTxEntryCount;
  if (next == mac->txTail) return false;
  uint8_t* entry = mac->txRing + size_t(mac->txHead) * kTxEntryBytes;
  std::memcpy(entry + kTxFrameAt, packet->data, packet->length);
  packet->driverDescriptor = entry;
  mac->txList.append(packet);
  // Length and ownership bit go out in one store, after the frame is copied, so the board cannot
  // see an owned entry with stale data.
  __atomic_store_n(reinterpret_cast<uint32_t*>(entry), packet->length | kEntryOwned, __ATOMIC_RELEASE);
  wr(mac->window0, kDmaControl, kDmaAnnounceTx);
  mac->txHead = next;
  return true;
}

bool MoreThanIpNicAdapter::takeSentPacket(Packet** out) {
  *out = nullptr;
  if (mac == nullptr || mac->txList.head == nullptr) return false;
  Packet* p = mac->txList.head;
  auto* entry = static_cast<uint8_t*>(p->driverDescriptor);
  if (__atomic_load_n(reinterpret_cast<uint32_t*>(entry), __ATOMIC_ACQUIRE) & kEntryOwned) {
    // The oldest frame is still the board's, so the announcement is repeated before giving up for
    // now.
    wr(mac->window0, kDmaControl, kDmaAnnounceTx);
    return false;
  }
  // Only one send time is kept: until readTxTimestamp() fetches it, the stamps of later requests
  // are passed over.
  if (p->txTimestampRequest && !mac->txStampValid) {
    uint32_t stamp;
    std::memcpy(&stamp, entry + 4, 4);
    mac->txStamp = stamp;
    mac->txStampValid = 1;
  }
  mac->txList.pop();
  mac->txTail = (mac->txTail + 1) % kTxEntryCount;
  *out = p;
  return true;
}

bool MoreThanIpNicAdapter::isTxRingFull() {
  return mac == nullptr || (mac->txHead + 1) % kTxEntryCount == mac->txTail;
}

// With no mac only the stored copy changes, and the next open() overwrites that with the
// configured or default address.
void MoreThanIpNicAdapter::setMacAddress(const uint8_t* a) {
  std::memcpy(macAddress, a, 6);
  if (mac == nullptr) return;
  wr(mac->window1, kMacLow, uint32_t(a[0]) | uint32_t(a[1]) << 8 | uint32_t(a[2]) << 16 | uint32_t(a[3]) << 24);
  wr(mac->window1, kMacHigh, uint32_t(a[4]) | uint32_t(a[5]) << 8);
}

bool MoreThanIpNicAdapter::isLinkUp() { return mac != nullptr && (_phy(1) & kPhyLinkUp) != 0; }

int64_t MoreThanIpNicAdapter::readSystemTime() {
  if (mac == nullptr) return 0;
  return int64_t(uint64_t(rd(mac->window0, kTimeHigh)) << 32 | rd(mac->window0, kTimeLow));
}

int64_t MoreThanIpNicAdapter::readTxTimestamp() {
  if (mac == nullptr || !mac->txStampValid) return 0;
  mac->txStampValid = 0;
  return int64_t(mac->txStamp);
}

int MoreThanIpNicAdapter::readStatistic(uint32_t id, uint64_t* value) {
  for (const CounterAt& s : kStatistics) {
    if (s.id == id && mac != nullptr) {
      *value = rd(mac->window1, s.offset);
      return 0;
    }
  }
  return _reportError(QXERROR_FEATURE_NOT_SUPPORTED, "Statistic counter not supported", kSource, __LINE__);
}

bool MoreThanIpNicAdapter::handleInterrupt() {
  if (mac == nullptr) return false;
  volatile uint8_t* w0 = mac->window0;
  const uint32_t s = rd(w0, kIrqStatus);
  wr(w0, kIrqMask, 0);
  if (s & kIrqRxOverflow) _reportError(QXERROR_NO_MEMORY, "receive queue overflow detected", kSource, __LINE__);
  if (s & kIrqRxError) _reportError(QXERROR_INTERNAL, "RX error detected", kSource, __LINE__);
  if (s & kIrqTxError) _reportError(QXERROR_INTERNAL, "TX error detected", kSource, __LINE__);
  // The status is acknowledged before the queues are triggered, so that a frame finishing during
  // the work raises it anew. Only the bits read in s are written back, which leaves later ones
  // pending.
  wr(w0, kIrqStatus, s);
  wr(w0, kIrqMask, kIrqAll);
  if (s & kIrqTx) triggerSend();
  if (s & kIrqRx) triggerReceive();
  // Error bits alone are reported but give false: s = 0x04 returns false, while s = 0x11 reports
  // the overflow, triggers receiving and returns true.
  return (s & (kIrqTx | kIrqRx)) != 0;
}

}  // namespace QXC
