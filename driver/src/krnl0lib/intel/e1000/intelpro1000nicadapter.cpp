/*
 * Drives one gigabit controller through a MAC object that open creates from the PCI device id and
 * the first BAR. start attaches the interrupt handler and then unmasks the controller; the handler
 * turns cause bits into send, receive and link work, and the packet calls go to ring 0 of the MAC
 * object. stop masks and disables the controller, detaches the handler and deletes the object. The
 * ring and register calls therefore belong between a successful open and stop, and only some calls
 * check for a null mac.
 */
#include "intelpro1000nicadapter.h"

#include "cpl/errorreport.h"
#include "krnl0lib/frame/debuglog.h"

#include <cstring>

namespace QXC {

using namespace e1000;

namespace {
constexpr const char* kSource = "src/krnl0lib/e1000";
constexpr uint32_t kStopMilliseconds = 10;
// Full duplex adds no bit to the link word, so half duplex is the case that shows: 1 Gbit/s full
// duplex reads 0x40001, 100 Mbit/s half duplex 0x20003.
constexpr uint32_t kLinkFullDuplexWord = 0, kLinkHalfDuplexWord = 0x2;
constexpr uint32_t kLinkRxPause = 0x10, kLinkTxPause = 0x20;
// Cause words read in one interrupt at most: a cause that never clears (a
// broken controller) must not hold the processor.
constexpr int32_t kMaxCausePasses = 16;
constexpr uint32_t kGoneCauses = 0xFFFFFFFF;
}  // namespace

NetworkAdapter* _newIntelPro1000NicAdapter(DeviceNode* node, uint32_t flags) {
  // Without a node the id is 0, which maps to no MAC type, so open refuses the adapter later.
  const uint16_t id = node != nullptr ? static_cast<PciNode*>(node)->deviceId : 0;
  return new IntelPro1000NicAdapter(node, flags, id);
}

IntelPro1000NicAdapter::IntelPro1000NicAdapter(DeviceNode* node, uint32_t flags, uint16_t deviceId)
    : NetworkAdapter(node, flags), deviceId(deviceId) {}

IntelPro1000NicAdapter::~IntelPro1000NicAdapter() {
  if (configured) close();
  // Catches a MAC that open created but stop did not delete, for instance after open failed
  // halfway.
  delete mac;
  mac = nullptr;
}

int IntelPro1000NicAdapter::open() {
  const int32_t type = _e1000MacType(deviceId);
  // The 80003ES2LAN has an entry in the type table but no MAC class, so it is refused like an
  // unlisted id.
  if (type == E1000MacBase::kUndefined || type == E1000MacBase::k80003Es2Lan) {
    return _reportError(QXERROR_UNSUPPORTED_DEVICE, "Specified controller not supported!", kSource, __LINE__);
  }
  PciNode* pci = _pciNode();
  HwAccess* regs = pci != nullptr ? pci->bars[0] : nullptr;
  if (regs == nullptr) return kMacNotCreated;
  mac = _createE1000Mac(regs, type, deviceId, pci, &config);
  if (mac == nullptr) return kMacNotCreated;
  _log("Intel Pro/1000 NIC Adapter id (%04X)", unsigned(deviceId));
  if (!mac->createQueues()) return _reportError(kDescriptorMemory, "Could not allocate descriptor memory!", kSource, __LINE__);
  const int32_t result = mac->prepare(macAddress);
  if (result != 0) return _reportError(result, "Failed to open adapter", kSource, __LINE__);
  return 0;
}

bool IntelPro1000NicAdapter::_usesMsi() const {
  switch (deviceId) {
    // The ids listed here are refused MSI; an id added to the type table gets MSI unless it is
    // listed here too.
    case 0x100F: case 0x1010: case 0x1011: case 0x1012: case 0x101D: case 0x1026: case 0x1027: case 0x1028:
    case 0x1079: case 0x107A: case 0x107B: case 0x108A: case 0x1099: case 0x10B5:
      return false;
    default:
      return true;
  }
}

uint32_t IntelPro1000NicAdapter::_interruptMask() const {
  uint32_t m = kIntLinkChange;
  // A ring whose interrupt is switched off stays masked; with both off only the link bit, 0x4,
  // remains.
  if (mac->txInterruptOff == 0) m |= kIntTxDone;
  if (mac->rxInterruptOff == 0) m |= kIntRxTimer;
  return m;
}

int IntelPro1000NicAdapter::start() {
  const int32_t code =
      _pciNode()->activateInterrupt(_Delegate<bool()>(this, &IntelPro1000NicAdapter::_interrupt), int32_t(openFlags),
                                    _usesMsi(), 1);
  if (code != 0) return _reportError(code, "Failed to activate interrupt!", kSource, __LINE__);
  // Unmasked only after the handler is attached, so that no cause is raised with nobody to answer
  // it.
  mac->write(kIms, _interruptMask());
  mac->flush();
  return 0;
}

bool IntelPro1000NicAdapter::_interrupt() {
  E1000MacBase* m = mac;
  if (m == nullptr) return false;
  const int32_t type = m->type;
  // These two types are masked before the cause is read; the write after the loop unmasks them
  // again, even when no cause was found.
  if (type == E1000MacBase::k82547 || type == E1000MacBase::k82547Rev2) {
    m->write(kImc, kAllCauses);
    m->flush();
  }
  bool ours = false;
  for (int32_t pass = 0; pass < kMaxCausePasses; ++pass) {
    // Reading the cause register also clears it, so each word must be handled here or it is lost.
    const uint32_t cause = m->read(kIcr);
    // A pulled controller reads all ones: none of those causes is real.
    if (cause == 0 || cause == kGoneCauses) break;
    ours = true;
    // The cause register also shows masked causes, hence the second look at the off flags.
    if ((cause & kIntTxDone) != 0 && m->txInterruptOff == 0) triggerSend();
    if ((cause & kIntRxTimer) != 0 && m->rxInterruptOff == 0) triggerReceive();
    if ((cause & kIntLinkChange) != 0) {
      _traceLinkSpeed();
      triggerLink();
    }
    // The PCI Express parts auto-mask: one cause word per interrupt.
    if (type >= E1000MacBase::k82571) break;
  }
  if (type >= E1000MacBase::k82547) m->write(kIms, _interruptMask());
  return ours;
}

void IntelPro1000NicAdapter::stop() {
  if (mac != nullptr) {
    mac->write(kImc, kAllCauses);
    mac->flush();
    mac->clearBits(kRctl, kRctlEnable);
    mac->clearBits(kTctl, kTctlEnable);
    mac->flush();
    _e1000Wait(kStopMilliseconds);
    // Masked a second time after the wait, so that nothing is left enabled when the handler goes.
    mac->write(kImc, kAllCauses);
    mac->flush();
    // The driver-loaded bit sits in a different register depending on the type; clearing it tells
    // the firmware that the driver has let go.
    const int32_t type = mac->type;
    if (type == E1000MacBase::k82573) {
      mac->clearBits(kSwsm, kSwsmDriverLoaded);
    } else if (type == E1000MacBase::k82571 || type == E1000MacBase::k82572 || type == E1000MacBase::k82574 ||
               type == E1000MacBase::k82583 || type >= E1000MacBase::kIch8) {
      mac->clearBits(kCtrlExt, kCtrlExtDriverLoaded);
    }
  }
  // Detached with the same delegate as in start, and before the delete, because the handler works
  // on mac.
  if (PciNode* pci = _pciNode()) pci->deactivateInterrupt(_Delegate<bool()>(this, &IntelPro1000NicAdapter::_interrupt));
  delete mac;
  mac = nullptr;
}

// False has two meanings: with out null nothing has arrived, with a packet in out the frame was
// bad and its buffer comes back.
bool IntelPro1000NicAdapter::takeRxPacket(Packet** out) {
  *out = nullptr;
  return mac->rxQueues.data[0]->take(out);
}

bool IntelPro1000NicAdapter::takeSentPacket(Packet** out) {
  *out = nullptr;
  return mac->txQueues.data[0]->take(out);
}

void IntelPro1000NicAdapter::linkChanged() { mac->updateLink(); }

void IntelPro1000NicAdapter::setMulticastList(const uint8_t (*addresses)[6], int count) {
  if (addresses == nullptr || mac == nullptr) return;
  mac->setMulticastList(addresses, uint32_t(count), mac->rarCount);
}

int IntelPro1000NicAdapter::setFlowControlConfig(const void* record) {
  // The record carries no length, so it must hold at least sizeof mac->flowControl bytes in the
  // same layout.
  std::memcpy(&mac->flowControl, record, sizeof mac->flowControl);
  return mac->configureFlowControl();
}

int IntelPro1000NicAdapter::getFlowControlConfig(void* record) {
  if (mac == nullptr || mac->flowControlValid == 0) {
    return _reportError(QXERROR_NOT_SUPPORTED, "Flow control config not available", kSource, __LINE__);
  }
  std::memcpy(record, &mac->flowControl, sizeof mac->flowControl);
  return 0;
}

int64_t IntelPro1000NicAdapter::readSystemTime() {
  const uint64_t low = mac->read(kSystiml);
  return int64_t(uint64_t(mac->read(kSystimh)) << 32 | low);
}

int64_t IntelPro1000NicAdapter::readTxTimestamp() {
  // Zero stands for no stamp taken. Otherwise the stamp has 40 bits, as only the low byte of the
  // high register counts.
  if ((mac->read(kTsynctxctl) & kTxStampValid) == 0) return 0;
  const uint64_t low = mac->read(kTxstmpl);
  return int64_t(uint64_t(mac->read(kTxstmph) & 0xFF) << 32 | low);
}

bool IntelPro1000NicAdapter::supportsPtpTimestamp() {
  // Asks the device id and not mac, so the answer is the same before open and after stop.
  const int32_t type = _e1000MacType(deviceId);
  return type == E1000MacBase::k82574 || type == E1000MacBase::k82583 || type >= E1000MacBase::kPch2Lan;
}

void IntelPro1000NicAdapter::setMacAddress(const uint8_t* address) {
  std::memcpy(macAddress, address, 6);
  std::memcpy(mac->address, address, 6);
  mac->setReceiveAddress(address, 0);
  mac->setReceiveAddress(address, 1);
}

uint32_t IntelPro1000NicAdapter::getLinkState() {
  // Also covers a null mac, which the reads below rely on.
  if (!isLinkUp()) return 0;
  const uint32_t status = mac->read(kStatus);
  uint32_t word = (status & kStatusFullDuplex) != 0 ? kLinkFullDuplexWord : kLinkHalfDuplexWord;
  // The 1 Gbit/s bit is tested first, since it decides when both speed bits are set: status 0xC1
  // counts as 1 Gbit/s.
  if ((status & kStatusSpeed1000) != 0) {
    word |= kLink1G | kLinkUp;
  } else if ((status & kStatusSpeed100) != 0) {
    word |= kLink100M | kLinkUp;
  } else {
    word |= kLink10M | kLinkUp;
  }
  if (mac->txPause != 0) word |= kLinkTxPause;
  if (mac->rxPause != 0) word |= kLinkRxPause;
  return word;
}

int IntelPro1000NicAdapter::readStatistic(uint32_t id, uint64_t* value) { return mac->readStatistic(id, value); }

}  // namespace QXC
