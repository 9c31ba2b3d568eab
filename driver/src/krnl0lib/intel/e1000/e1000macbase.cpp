// The bring-up that every MAC class shares: preparation at open, the packet
// buffer split, reset and re-initialisation, receive set-up, flow control,
// copper link set-up, address tables and statistic counters.
#include "e1000mac.h"

#include "cpl/errorreport.h"
#include "krnl0lib/frame/debuglog.h"

#include <cstring>

namespace QXC {

using namespace e1000;

namespace {
constexpr const char* kSource = "src/krnl0lib/e1000";
constexpr uint32_t kPlainBuffer = 2048, kJumboBuffer = kRctlJumboBufferBytes, kPlainMaxFrame = 1518;
constexpr uint32_t kFcsBytes = 4;
constexpr uint32_t kMinBufferForSplit = 1523;
constexpr uint32_t kLinkChecks = 10, kLinkCheckMicroseconds = 10;
constexpr int32_t kMasterDisablePolls = 800;
constexpr uint32_t kMasterDisableMicroseconds = 100;
constexpr int32_t kAutoReadPolls = 10;
constexpr uint32_t kQuiesceMilliseconds = 10;
}  // namespace

E1000MacBase::E1000MacBase(HwAccess* regs, int32_t type, uint16_t deviceId, PciNode* node,
                           const NetAdapterConfig* config)
    : E1000Chip(regs), type(type), deviceId(deviceId), node(node), config(config) {
  // An interval of 0xFFFFFFFF stands for no interrupt at all, unlike 0, which prepare() passes on
  // as no moderation. The config pointer is kept and read again later, so the configuration must
  // outlive this object.
  rxInterruptOff = config->rxInterruptInterval == 0xFFFFFFFF ? 1 : 0;
  txInterruptOff = config->txInterruptInterval == 0xFFFFFFFF ? 1 : 0;
}

E1000MacBase::~E1000MacBase() {
  // The queues were built with a pointer to this object, so they go first, while the PHY and NVM
  // still exist.
  rxQueues.clear();
  txQueues.clear();
  if (phyOwned != 0) delete phy;
  if (nvmOwned != 0) delete nvm;
}

// ---- common steps --------------------------------------------------------------------

void E1000MacBase::quiesce() {
  // Interrupts are masked first, then receive and transmit are stopped. The flush makes the device
  // see this before the 10 ms in which traffic under way can drain.
  mask();
  write(kRctl, 0);
  write(kTctl, kTctlPadOnly);
  flush();
  _e1000Wait(kQuiesceMilliseconds);
}

void E1000MacBase::finish() {
  // A reset may leave interrupts enabled or pending, so they are masked again, and reading ICR
  // discards the causes collected so far.
  mask();
  (void)read(kIcr);
}

// Relies on address, rarCount and mtaCount, so createComponents() and the address set-up in
// prepare() must have run.
void E1000MacBase::tables() {
  clearVlanFilter();
  initReceiveAddresses(rarCount);
  clearMulticastTable();
}

void E1000MacBase::clearMulticastTable() {
  for (uint32_t i = 0; i < mtaCount; ++i) write(kMta + 4 * i, 0);
}

void E1000MacBase::disableMaster() {
  setBits(kCtrl, kCtrlMasterDisable);
  // Waits at most 800 times 100 µs, or 80 ms. A timeout is not reported and the caller goes on to
  // the reset.
  for (int32_t i = 0; i < kMasterDisablePolls && (read(kStatus) & kStatusMasterEnable) != 0; ++i) {
    _e1000BusyWait(kMasterDisableMicroseconds);
  }
}

bool E1000MacBase::waitAutoReadDone() {
  for (int32_t i = 0; i < kAutoReadPolls; ++i) {
    if ((read(kEecd) & kEecdAutoReadDone) != 0) return true;
    _e1000Wait(1);
  }
  return false;
}

bool E1000MacBase::waitConfigDone() {
  _e1000Wait(10);
  return true;
}

// Fails on a missing PHY, an unreadable id or a different id, in that order, so a null phy is
// never used.
bool E1000MacBase::_requirePhyId(uint32_t required) {
  if (phy == nullptr) return false;
  if (!phy->readId()) return false;
  return phy->id == required;
}

// Flow control depends on what the link partner offers, so it is worked out again when the link is
// up. An error is reported but does not stop the caller.
void E1000MacBase::updateLink() {
  if (phy->isLinkUp()) {
    const int32_t result = configureFlowControl();
    if (result != 0) _reportError(result, "Failed to config flow control", kSource, __LINE__);
  }
}

bool E1000MacBase::createQueues() {
  _Ptr<E1000TxQueue> tx(new E1000TxQueue(regs, this));
  _Ptr<E1000RxQueue> rx(new E1000RxQueue(regs, this));
  // Both rings must be allocated before either queue is appended, so a failure leaves both lists
  // as they were. prepare() initialises the queues it finds in the lists, so they have to be there
  // before it runs.
  if (tx->allocateRing(node) != 0 || rx->allocateRing(node) != 0) return false;
  txQueues.append(tx);
  rxQueues.append(rx);
  return true;
}

// ---- prepare and reinit -------------------------------------------------------------------

int32_t E1000MacBase::prepare(uint8_t* addressOut) {
  // No interrupt may arrive while the parts are still being built, so all causes are masked before
  // anything else.
  write(kImc, kAllCauses);
  flush();
  if (node != nullptr && node->disableAspm() != 0) _logWarning("Failed to disable ASPM");
  // From here on nvm and phy are both set, which the code below relies on.
  if (!createComponents()) return _reportError(kCreateComponentsFailed, "Failed to create components", kSource, __LINE__);
  if (jumboRequested()) {
    if (_e1000JumboMax(type) == 0) {
      return _reportError(QXERROR_UNSUPPORTED_DEVICE, "Controller does not have jumbo frames support", kSource, __LINE__);
    }
    jumbo = 1;
    bufferSize = kJumboBuffer;
    // The limit of the type counts the frame check sequence, so its 4 bytes are taken off.
    // bufferSize has to be settled before reinit(), which splits the packet buffer by it.
    maxFrame = _e1000JumboMax(type) - kFcsBytes;
  } else {
    bufferSize = kPlainBuffer;
    maxFrame = kPlainMaxFrame;
  }
  // Bit 11 of PHY register 0 is the standard power-down bit; clearing it wakes a copper PHY.
  if (phy->media == 1) phy->modify(0, uint16_t(~0x800), 0);
  // Tells the firmware that a driver has taken over. The flag sits in SWSM on 82573 and in
  // CTRL_EXT on the other types named.
  if (type == k82573) {
    setBits(kSwsm, kSwsmDriverLoaded);
  } else if (type == k82571 || type == k82572 || type == k82574 || type == k82583 || type >= kIch8) {
    setBits(kCtrlExt, kCtrlExtDriverLoaded);
  }
  static const uint8_t kZero[6] = {};
  // An all-zero configured address means that the one in the NVM is used.
  if (std::memcmp(config->macAddress, kZero, 6) == 0) {
    for (uint32_t w = 0; w < 3; ++w) {
      uint16_t word = 0;
      if (!nvm->read(w, 1, &word)) return _reportError(kQueryMacFailed, "Failed to query MAC address", kSource, __LINE__);
      // Each word holds two address bytes, low byte first: a first word of 0x1B00 gives 00 and
      // then 1B.
      address[2 * w] = uint8_t(word);
      address[2 * w + 1] = uint8_t(word >> 8);
    }
  } else {
    std::memcpy(address, config->macAddress, 6);
  }
  std::memcpy(addressOut, address, 6);
  // Needs address filled in, because the initialisation loads it into the receive address table.
  const int32_t result = reinit();
  if (result != 0) return _reportError(result, "Failed to reinit MAC", kSource, __LINE__);
  // Comes after reinit(), whose reset would undo these settings. The four reads at the end discard
  // time stamps latched earlier, so the first new one can be captured.
  if (ptpRequested() && hasPtp()) {
    write(kTiminca, kTimincaValue);
    flush();
    write(kTsynctxctl, kTsyncTxEnable);
    write(kTsyncrxctl, kTsyncRxPtpV2);
    write(kEtqf0, kPtpEtherType);
    write(kRxudp, kPtpUdpPort);
    flush();
    (void)read(kTxstmpl);
    (void)read(kTxstmph);
    (void)read(kRxstmpl);
    (void)read(kRxstmph);
  }
  if (type == k82574) {
    for (uint32_t r : {kRingAddressLow, kRingAddressHigh, kRingLength, kRingHead, kRingTail}) write(kSecondTxBlock + r, 0);
  }
  // The transmit rings are programmed before TCTL below gets its working value, since the reset
  // path had left transmission stopped.
  for (int32_t i = 0; i < txQueues.count; ++i) txQueues.data[i]->init();
  write(kTipg, kTipgValue);
  write(kTidv, kTidvValue);
  if (type >= k82540) write(kTadv, kTadvValue);
  if (type == k82571 || type == k82572) clearBits(kTarc0, kTarcSpeedMode);
  write(kTctl, type <= k82583 ? kTctlValue : kTctlValue | kTctlBit28);
  // Receive comes last, once everything else is in place.
  setupReceive(promiscuous(), config->rxInterruptInterval != 0, jumbo != 0);
  return 0;
}

// The receive share of the packet buffer in KB.
static uint32_t _pbaOf(int32_t type, uint32_t bufferSize, bool* fixed) {
  using T = E1000MacBase;
  *fixed = true;
  // For these types the share follows from the buffer size alone and is used as it is: a 2048-byte
  // buffer gives an 82540 48 KB, one of 8193 bytes or more gives 40 KB.
  switch (type) {
    case T::k82544: case T::k82540: case T::k82541: case T::k82541Rev2: return bufferSize < 8193 ? 48 : 40;
    case T::k82547: case T::k82547Rev2: return bufferSize < 8193 ? 30 : 22;
    default: break;
  }
  *fixed = false;
  // Starting values, which _allocatePacketBuffer() may still lower in favour of transmit. An
  // unlisted type gets 0.
  switch (type) {
    case T::k82545: case T::k82545Rev3: case T::k82546: case T::k82546Rev3: return 48;
    case T::k82571: case T::k82572: return 38;
    case T::k82573: return 20;
    case T::k82574: case T::k82583: return 32;
    case T::kIch8: return 8;
    case T::kIch9: case T::kIch10: return 10;
    case T::kPchLan: case T::kPch2Lan: case T::kPchLpt: case T::kPchSpt: case T::kPchCnp: return 26;
    default: return 0;
  }
}

void E1000MacBase::_allocatePacketBuffer() {
  bool fixed = false;
  uint32_t pba = _pbaOf(type, bufferSize, &fixed);
  if (!fixed && bufferSize >= kMinBufferForSplit) {
    write(kPba, pba);
    // After the write the register also shows the transmit share in its upper half, so the total
    // need not be known here.
    const uint32_t value = read(kPba);
    const uint32_t tx = value >> 16;
    uint32_t rx = value & 0xFFFF;
    // Transmit needs room for about two frames and receive for one, in whole KB. A buffer of 2048
    // gives 5 and 2; one of 10240 gives 21 and 10.
    const uint32_t minTx = (2 * bufferSize + 1047) >> 10;
    const uint32_t minRx = (bufferSize + 1023) >> 10;
    if (tx < minTx && minTx - tx < rx) {
      // Receive gives up what transmit lacks. On an 82546 with a buffer of 10240, tx 16 and rx 48
      // leave 5 KB missing, so rx drops to 43 and is then rounded down to 40, a multiple of 8.
      rx -= minTx - tx;
      if (type >= k82545 && type <= k82546Rev3) rx &= ~7u;
      if (rx < minRx && type != k82573) rx = minRx;
    }
    pba = rx;
  }
  write(kPba, pba);
  // Kept in bytes for the flow control watermarks.
  rxPacketBuffer = pba * 1024;
}

int32_t E1000MacBase::reinit() {
  // Must come before initHardware(), which reaches configureFlowControl() and its use of
  // rxPacketBuffer.
  _allocatePacketBuffer();
  if (!reset()) return _reportError(kResetMacFailed, "Failed to reset MAC", kSource, __LINE__);
  write(kWuc, 0);
  // A failed initialisation is an error only when the configuration demands a link; otherwise the
  // adapter comes up without one.
  if (!initHardware() && linkRequired()) {
    return _reportError(QXERROR_NOT_READY, "Failed to init MAC - cable connected? link LED on?", kSource, __LINE__);
  }
  if (type <= k82547Rev2 && (config->connection & 0x20000) == 0) clearBits(kCtrl, kCtrlNoSpeed100);
  write(kAit, 0);
  return 0;
}

void E1000MacBase::setupReceive(bool promiscuousMode, bool moderation, bool jumboFrames) {
  uint32_t rctl = jumboFrames ? kRctlJumbo : kRctlPlain;
  if (promiscuousMode) rctl |= kRctlPromiscuous;
  // Everything but the enable bit is set first. The bit follows in the last line, once the rings
  // are ready, so no frame arrives without a place to go.
  write(kRctl, rctl & ~kRctlEnable);
  write(kRdtr, moderation ? kRdtrModerated : 0);
  write(kRadv, moderation ? kRadvModerated : 0);
  write(kItr, 0);
  if (type > k82547Rev2) {
    // The mask is set before the automatic masking that uses it is switched on.
    write(kIam, kAllCauses);
    setBits(kCtrlExt, kCtrlExtAutoMask);
    flush();
  }
  if (type == k82574) {
    for (uint32_t r : {kRingAddressLow, kRingAddressHigh, kRingLength, kRingHead, kRingTail}) write(kSecondRxBlock + r, 0);
  }
  for (int32_t i = 0; i < rxQueues.count; ++i) rxQueues.data[i]->init();
  write(kRxcsum, type == k82574 || type == k82583 ? kRxcsum82574 : kRxcsumPlain);
  write(kRctl, rctl);
}

// ---- flow control and link ---------------------------------------------------------------------

int32_t E1000MacBase::configureFlowControl() {
  // These are the requested directions; the partner's answer below can take them away but not add
  // one.
  bool tx = (config->connection & 0x20) != 0;
  bool rx = (config->connection & 0x10) != 0;
  if (!phy->isLinkUp()) return 0;
  // If negotiation does not complete, the requested directions stand unchanged.
  if (phy->waitAutoneg()) {
    uint16_t partner = 0;
    if (!phy->readReg(5, &partner)) {
      _reportError(QXERROR_FAILED, "Failed to read phy register", kSource, __LINE__);
      return _reportError(QXERROR_FAILED, "Failed to get flow control autonegotiation result", kSource, __LINE__);
    }
    // Bit 10 of register 5 is the partner's symmetric pause and bit 11 its asymmetric pause. With
    // bit 10 both requests stand, with bit 11 alone only receive can stay, and with neither both
    // are off.
    if ((partner & 0x400) == 0) {
      tx = false;
      if ((partner & 0x800) == 0) rx = false;
    }
  }
  uint32_t ctrl = read(kCtrl) & ~(kCtrlRxPause | kCtrlTxPause);
  if (tx) ctrl |= kCtrlTxPause;
  if (rx) ctrl |= kCtrlRxPause;
  write(kCtrl, ctrl);
  txPause = tx ? 1 : 0;
  rxPause = rx ? 1 : 0;
  if (!tx && !rx) return 0;
  // Defaults are filled in once, and the flag keeps whatever values are present on later calls. A
  // 48 KB receive share, 49152 bytes, gives a high mark of 36864 and a low mark of 12288.
  if (flowControlValid == 0) {
    flowControl.pauseTime = kDefaultPauseTime;
    flowControl.refreshTime = kDefaultRefreshTime;
    flowControl.highWater = rxPacketBuffer * 75 / 100;
    flowControl.lowWater = rxPacketBuffer * 25 / 100;
    flowControlValid = 1;
  }
  if (tx) {
    // The marks are multiples of 8; the low bits are masked off because XON enable shares this
    // register.
    write(kFcrtl, (flowControl.lowWater & ~7u) | kFcXonEnable);
  } else {
    write(kFcrtl, 0);
  }
  write(kFcrth, flowControl.highWater & ~7u);
  if (type < kIch8) {
    write(kFct, kFlowEtherType);
    write(kFcah, kFlowAddressHigh);
    write(kFcal, kFlowAddressLow);
  }
  write(kFcttv, flowControl.pauseTime);
  if (type > kIch10) {
    write(kFcrtv, flowControl.refreshTime);
    // The PCH types need the pause time in the PHY as well as in the MAC.
    if (!phy->writeReg(0x603B, uint16_t(flowControl.pauseTime))) {
      return _reportError(kPhyAccessFailed, "Failed to write phy flow control register", kSource, __LINE__);
    }
  }
  return 0;
}

bool E1000MacBase::setupCopperLink() {
  // Forced speed and duplex are dropped so that negotiation decides both.
  write(kCtrl, (read(kCtrl) & ~(kCtrlForceSpeed | kCtrlForceDuplex)) | kCtrlSetLinkUp);
  if (!phy->setupCopper()) {
    _reportError(kPhyConfigureFailed, "Failed to configure physical interface", kSource, __LINE__);
    return false;
  }
  if (!phy->advertise() || !phy->restartAutoneg()) return false;
  bool link = false;
  if (waitForLink() && phy->waitAutoneg()) {
    // Even after negotiation the link bit may lag, so it is checked up to 10 times, 10 µs apart.
    // Without a wait or a completed negotiation, one look has to do.
    for (uint32_t i = 0; i < kLinkChecks && !link; ++i) {
      link = phy->isLinkUp();
      if (!link) _e1000BusyWait(kLinkCheckMicroseconds);
    }
  } else {
    link = phy->isLinkUp();
  }
  if (!link && linkRequired()) return false;
  // With no link this returns 0 and changes nothing, so a tolerated missing link still counts as
  // success; updateLink() does the work once the link is there.
  const int32_t result = configureFlowControl();
  if (result != 0) {
    _reportError(result, "Failed to configure flow control", kSource, __LINE__);
    return false;
  }
  return true;
}

// ---- address, multicast and VLAN tables ----------------------------------------------------------

bool E1000MacBase::setReceiveAddress(const uint8_t* a, uint32_t entry) {
  // The bytes are packed lowest first: 00 1B 21 0A 0B 0C gives low 0x0A211B00 and high 0x0C0B.
  const uint32_t low = uint32_t(a[0]) | uint32_t(a[1]) << 8 | uint32_t(a[2]) << 16 | uint32_t(a[3]) << 24;
  uint32_t high = uint32_t(a[4]) | uint32_t(a[5]) << 8;
  // The all-zero address leaves the valid bit clear, which is how callers erase an entry.
  if ((low | high) != 0) high |= kRahValid;
  // The low half goes first because the valid bit sits in the high half, and the flushes hold the
  // two writes to that order.
  write(kRal0 + 8 * entry, low);
  flush();
  write(kRah0 + 8 * entry, high);
  flush();
  return true;
}

void E1000MacBase::initReceiveAddresses(uint32_t entries) {
  static const uint8_t kZero[6] = {};
  setReceiveAddress(address, 0);
  // Entry 1 repeats the station address, which is why multicast addresses start at entry 2.
  setReceiveAddress(address, 1);
  for (uint32_t i = 2; i < entries; ++i) setReceiveAddress(kZero, i);
}

void E1000MacBase::setMulticastList(const uint8_t (*list)[6], uint32_t count, uint32_t entries) {
  static const uint8_t kZero[6] = {};
  uint32_t used = 0;
  for (uint32_t i = 2; i < entries; ++i) {
    // Addresses fill the exact-match entries first and leftover entries are erased. What does not
    // fit goes into the hash table below.
    if (used < count) {
      setReceiveAddress(list[used++], i);
    } else {
      setReceiveAddress(kZero, i);
    }
  }
  // Cleared first, because setMulticastBit() only adds bits and would leave those of an older list
  // in place.
  clearMulticastTable();
  // The mask covers one bit number of the whole table, and s is the shift that brings it down to 8
  // bits: 128 words give 4095 and s = 4, 32 words give 1023 and s = 2.
  const uint32_t m = 32u * mtaCount - 1;
  uint32_t s = 0;
  while ((m >> s) > 255) ++s;
  for (; used < count; ++used) {
    const uint8_t* a = list[used];
    // With s = 4, final bytes 0x34 and 0x12 give 0x003 | 0x120 = 0x123, which is word 9, bit 3.
    // Different addresses can share a bit, so unwanted frames may still pass.
    const uint32_t hash = m & ((uint32_t(a[4]) >> (8 - s)) | (uint32_t(a[5]) << s));
    setMulticastBit(hash);
  }
}

void E1000MacBase::setMulticastBit(uint32_t hash) {
  const uint32_t word = (mtaCount - 1u) & (hash >> 5);
  // The old word is read and kept, as several hashes can fall into the same word.
  write(kMta + 4 * word, read(kMta + 4 * word) | 1u << (hash & 31));
  flush();
}

void E1000MacBase::clearVlanFilter() {
  for (uint32_t i = 0; i < kVftaWords; ++i) {
    writeVlanFilter(i, 0);
    flush();
  }
}

void E1000MacBase::writeVlanFilter(uint32_t index, uint32_t value) { write(kVfta + 4 * index, value); }

// ---- statistics ------------------------------------------------------------------------------------

int32_t E1000MacBase::readStatistic(uint32_t id, uint64_t* value) {
  auto r = [this](uint32_t offset) { return uint64_t(read(offset)); };
  switch (id) {
    case 1: { const uint64_t h = r(kGorch); *value = h << 32 | r(kGorcl); return 0; }
    case 2: { const uint64_t h = r(kGotch); *value = h << 32 | r(kGotcl); return 0; }
    // There is no unicast counter, so it is the total less multicast and broadcast: 1000, 30 and
    // 20 give 950. The arithmetic stays in 32 bits, like the registers.
    case 3: { const uint32_t all = uint32_t(r(kGprc)); const uint32_t mc = uint32_t(r(kMprc));
              *value = uint32_t(all - mc - uint32_t(r(kBprc))); return 0; }
    case 4: { const uint32_t all = uint32_t(r(kGptc)); const uint32_t mc = uint32_t(r(kMptc));
              *value = uint32_t(all - mc - uint32_t(r(kBptc))); return 0; }
    case 5: *value = r(kMprc); return 0;
    case 6: *value = r(kMptc); return 0;
    case 7: *value = r(kBprc); return 0;
    case 8: *value = r(kBptc); return 0;
    case 9: *value = r(kMpc); return 0;
    case 11: *value = r(kCrcerrs); return 0;
    case 13: *value = r(kRfc); return 0;
    case 14: *value = r(kRoc); return 0;
    case 15: *value = r(kRlec); return 0;
    case 16: *value = r(kRjc); return 0;
    case 17: *value = r(kRuc); return 0;
    case 19: *value = r(kXonrxc); return 0;
    case 20: *value = r(kXontxc); return 0;
    case 21: *value = r(kXoffrxc); return 0;
    case 22: *value = r(kXofftxc); return 0;
    case 25: *value = r(kRnbc); return 0;
    // An unknown id leaves the value untouched.
    default: return _reportError(QXERROR_FEATURE_NOT_SUPPORTED, "Statistic counter not supported", kSource, __LINE__);
  }
}

}  // namespace QXC
