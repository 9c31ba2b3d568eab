#include "krnl0lib/intel/i8255x/intelpro100nicadapter.h"

#include "cpl/errorreport.h"
#include "kalloc.h"
#include "kernel/tasksync.h"
#include "krnl0lib/frame/debuglog.h"

#include <cstring>

namespace QXC {

using namespace i8255x;

namespace {
constexpr const char* kSource = "src/krnl0lib/i8255x";
constexpr int kMsgIdPro100 = 60417;
// Status reads in one interrupt at most: a cause that never clears (a broken
// card) must not hold the processor.
constexpr int32_t kMaxCausePasses = 16;
constexpr uint16_t kGoneStatus = 0xFFFF;

uint16_t _get16(const uint8_t* at) { return *reinterpret_cast<const volatile uint16_t*>(at); }
void _set16(uint8_t* at, uint16_t value) { *reinterpret_cast<volatile uint16_t*>(at) = value; }
void _set32(uint8_t* at, uint32_t value) { *reinterpret_cast<volatile uint32_t*>(at) = value; }

uint8_t* _descriptor(Packet* packet) { return packet->data - kDescriptorBytes; }
uint32_t _descriptorPhysical(Packet* packet) { return uint32_t(packet->dataPhysicalAddress - kDescriptorBytes); }
}  // namespace

// ---- the in-flight rings ------------------------------------------------------------

bool IntelPro100NicAdapter::InFlightRing::allocate() {
  array = static_cast<uint8_t*>(_allocBlock(kBytes));
  count = 0;
  readOffset = writeOffset = 0;
  return array != nullptr;
}

void IntelPro100NicAdapter::InFlightRing::release() {
  if (array != nullptr) _freeBlock(array);
  array = nullptr;
}

void IntelPro100NicAdapter::InFlightRing::append(Packet* packet) {
  *reinterpret_cast<Packet**>(array + writeOffset) = packet;
  writeOffset = (writeOffset + kElement) % kBytes;
  __atomic_add_fetch(&count, 1, __ATOMIC_SEQ_CST);
}

Packet* IntelPro100NicAdapter::InFlightRing::remove() {
  Packet* packet = oldest();
  readOffset = (readOffset + kElement) % kBytes;
  __atomic_sub_fetch(&count, 1, __ATOMIC_SEQ_CST);
  return packet;
}

// ---- construction -------------------------------------------------------------------

NetworkAdapter* IntelPro100NicAdapter::construct(DeviceNode* node, uint32_t flags) {
  return new IntelPro100NicAdapter(node != nullptr ? static_cast<PciNode*>(node) : nullptr, flags);
}

IntelPro100NicAdapter::IntelPro100NicAdapter(PciNode* node, uint32_t flags)
    : NetworkAdapter(node, flags), Intel8255xCard(node) {
  // Puts every PHY's control register into a known state (address 255 with
  // the write flag reaches them all).
  if (csr != nullptr) mdiWrite(kPhyNotSearched, kResetMdiWord);
  rxRing.allocate();
  txRing.allocate();
  ruState = kRuNotRunning;
  if (csr != nullptr) setMask(kMaskAll);
}

IntelPro100NicAdapter::~IntelPro100NicAdapter() {
  if (configured) close();
  rxRing.release();
  txRing.release();
}

// ---- open and stop ------------------------------------------------------------------

int IntelPro100NicAdapter::open() {
  _logId(kMsgIdPro100, "Intel Pro 100 NIC Adapter");
  PciNode* pci = Intel8255xCard::node;
  if (pci == nullptr || csr == nullptr || rxRing.array == nullptr || txRing.array == nullptr) {
    return _reportError(kInternalMemory, "Could not allocate internal memory!", kSource, __LINE__);
  }
  int32_t code = pci->activateInterrupt(_handler(), int32_t(openFlags), true, 1);
  if (code != 0) return _reportError(code, "Failed to activate interrupt!", kSource, __LINE__);
  interruptActive = true;
  // Every failure below leaves the controller quiet, its block freed and the
  // interrupt disconnected, so a failed open can be retried.
  auto fail = [this](int32_t failure, const char* text, int line) {
    setMask(kMaskAll);
    freeBlock();
    Intel8255xCard::node->deactivateInterrupt(_handler());
    interruptActive = false;
    return _reportError(failure, text, kSource, line);
  };
  if (!allocateBlock()) return fail(kInternalMemory, "Could not allocate internal memory!", __LINE__);
  softwareReset();
  if (!selfTest()) return fail(kSelfTestFailed, "Self test failed!", __LINE__);
  const bool found = searchPhy();
  const bool link = phyLinkUp();
  if (!found || (!link && config.flags[NetAdapterConfig::kRequireLink] != 0)) {
    return fail(kPhyDetectionFailed, "Phy detection and initialization failed! - Adapter connected?", __LINE__);
  }
  for (uint32_t word = 0; word < 3; ++word) {
    const uint16_t value = readEeprom(word);
    macAddress[2 * word] = uint8_t(value);
    macAddress[2 * word + 1] = uint8_t(value >> 8);
  }
  softwareReset();
  ruState = kRuNotRunning;
  cuRunning = 0;
  lastRfd = lastTcb = nullptr;
  pendingTcb = 0;
  if (!issueCommand(kCuLoadBase, 0, true) || !issueCommand(kRuLoadBase, 0, true) || !waitForAccept() ||
      !configureController(config.flags[NetAdapterConfig::kPromiscuous] != 0) ||
      !setIndividualAddress(macAddress)) {
    return fail(kInitializationFailed, "Controller initialization failed!", __LINE__);
  }
  setMask(kMaskNone);
  return 0;
}

void IntelPro100NicAdapter::stop() {
  if (block != nullptr) {
    setMask(kMaskAll);
    issueCommand(kRuAbort, 0, false);
    writePort(kPortReset);
    _i8255xWait(kResetWait);
    setMask(kMaskAll);
    freeBlock();
  }
  if (interruptActive) {
    Intel8255xCard::node->deactivateInterrupt(_handler());
    interruptActive = false;
  }
  // The controller is reset: packets still on the chains go back to their
  // pools, under the chains' locks (the adapter's tasks may still be taking
  // from them).
  {
    _SpinGuard guard(receiveLock);
    while (rxRing.array != nullptr && !rxRing.empty()) rxRing.remove()->dropRef();
    lastRfd = nullptr;
    ruState = kRuNotRunning;
  }
  _SpinGuard guard(transmitLock);
  while (txRing.array != nullptr && !txRing.empty()) txRing.remove()->dropRef();
  lastTcb = nullptr;
  pendingTcb = 0;
  cuRunning = 0;
}

// ---- receive --------------------------------------------------------------------------

bool IntelPro100NicAdapter::postRxBuffer(Packet* packet) {
  _SpinGuard guard(receiveLock);
  uint8_t* rfd = _descriptor(packet);
  _set16(rfd, 0);
  _set16(rfd + 2, kRfdCommandLast);
  _set32(rfd + 4, kLinkNone);
  _set32(rfd + 8, 0);
  _set16(rfd + 12, 0);
  _set16(rfd + 14, kRfdSize);
  if (rxRing.full()) return false;
  rxRing.append(packet);
  if (lastRfd != nullptr) {
    _set32(lastRfd + 4, _descriptorPhysical(packet));
    _set16(lastRfd + 2, kRfdCommandLinked);
  }
  lastRfd = rfd;
  _checkReceiveUnit();
  return true;
}

void IntelPro100NicAdapter::_checkReceiveUnit() {
  if (ruState == kRuRunning || rxRing.empty()) return;
  Packet* oldest = rxRing.oldest();
  if ((_get16(_descriptor(oldest)) & kStatusComplete) != 0) return;
  issueCommand(kRuStart, _descriptorPhysical(oldest), true);
  ruState = kRuRunning;
}

bool IntelPro100NicAdapter::takeRxPacket(Packet** out) {
  *out = nullptr;
  _SpinGuard guard(receiveLock);
  // Nothing posted is an ordinary state of a quiet ring, not an error.
  if (rxRing.empty()) return false;
  uint8_t* rfd = _descriptor(rxRing.oldest());
  const uint16_t status = _get16(rfd);
  if ((status & kStatusComplete) == 0) return false;
  // A good frame is never empty: a completed descriptor whose count still
  // reads 0 is being written by a controller that stores its status word
  // first (QEMU's model does); its frame-received interrupt follows.
  const uint16_t length = _get16(rfd + 12) & kRfdCountMask;
  if ((status & kStatusOk) != 0 && length == 0) return false;
  Packet* packet = rxRing.remove();
  if (packet == nullptr) return false;
  // The last descriptor leaves the chain: nothing may link to it any more.
  if (rfd == lastRfd) lastRfd = nullptr;
  *out = packet;
  // A count beyond the buffer the descriptor offered is the device's fault:
  // the frame is dropped rather than read past its buffer.
  if ((status & kStatusOk) == 0 || length > kRfdSize) return false;
  packet->length = length;
  return true;
}

// ---- transmit ---------------------------------------------------------------------------

void IntelPro100NicAdapter::_startCommandUnit(uint32_t tcbPhysical, uint8_t status) {
  cuRunning = 1;
  if (status > kCommandUnitIdleLimit) _i8255xWait(kCommandUnitBusyWait);
  issueCommand(kCuStart, tcbPhysical, true);
}

bool IntelPro100NicAdapter::sendPacket(Packet* packet) {
  _SpinGuard guard(transmitLock);
  uint8_t* tcb = _descriptor(packet);
  _set16(tcb, 0);
  _set16(tcb + 2, kTcbCommandLast);
  _set32(tcb + 4, kLinkNone);
  _set16(tcb + 12, uint16_t(packet->length));
  if (txRing.full()) return false;
  txRing.append(packet);
  const uint32_t physical = _descriptorPhysical(packet);
  if (cuRunning != 0) {
    if (pendingTcb != 0) {
      _set32(lastTcb + 4, physical);
      _set16(lastTcb + 2, kTcbCommandLinked);
    } else {
      pendingTcb = physical;
    }
  } else {
    _startCommandUnit(physical, statusByte());
  }
  lastTcb = tcb;
  return true;
}

bool IntelPro100NicAdapter::takeSentPacket(Packet** out) {
  *out = nullptr;
  _SpinGuard guard(transmitLock);
  if (txRing.empty()) return false;
  if ((_get16(_descriptor(txRing.oldest())) & kStatusComplete) == 0) return false;
  *out = txRing.remove();
  return true;
}

// ---- the interrupt ------------------------------------------------------------------

bool IntelPro100NicAdapter::onInterrupt() {
  if (csr == nullptr || block == nullptr) return false;
  bool ours = false;
  for (int32_t pass = 0; pass < kMaxCausePasses; ++pass) {
    const uint16_t status = statusWord();
    // A pulled card reads all ones: none of those causes is real.
    if (status == kGoneStatus) break;
    const uint16_t causes = uint16_t(status & kAllCauses);
    // The causes are cleared by writing ones: a word of none would clear
    // nothing and only cost a bus write.
    if (causes == 0) break;
    csr->write16(kScbStatus, causes);
    ours = true;
    if ((causes & kCauseFrameReceived) != 0 && config.flags[NetAdapterConfig::kRxWakeup] == 0) triggerReceive();
    if ((causes & kCauseCommandDone) != 0 && config.flags[NetAdapterConfig::kTxWakeup] == 0) triggerSend();
    if ((causes & kCauseCommandUnitIdle) != 0) {
      _SpinGuard guard(transmitLock);
      if (pendingTcb != 0) {
        const uint32_t next = pendingTcb;
        pendingTcb = 0;
        // The status byte of this pass's read: only a command of ours, made
        // under this lock, moves the command unit on from the state it
        // reported there.
        _startCommandUnit(next, uint8_t(status));
      } else {
        cuRunning = 0;
      }
    }
    // A not-ready cause latched before the unit was last started is stale:
    // restarting a running unit at the oldest open descriptor would overwrite
    // a frame it completes meanwhile.
    if ((causes & kCauseReceiveNotReady) != 0 && (status & kRuStateMask) != kRuStateReady) {
      _SpinGuard guard(receiveLock);
      ruState = kRuNotRunning;
      _checkReceiveUnit();
    }
  }
  return ours;
}

// ---- addresses and link -------------------------------------------------------------

void IntelPro100NicAdapter::setMulticastList(const uint8_t (*addresses)[6], int count) {
  if (addresses == nullptr || block == nullptr) return;
  loadMulticastList(addresses, count);
}

void IntelPro100NicAdapter::setMacAddress(const uint8_t* address) {
  std::memcpy(macAddress, address, 6);
  if (block != nullptr) setIndividualAddress(macAddress);
}

bool IntelPro100NicAdapter::isLinkUp() { return csr != nullptr && phyLinkUp(); }

uint32_t IntelPro100NicAdapter::getLinkState() { return isLinkUp() ? kLinkUp | kLink100M : 0; }

}  // namespace QXC
