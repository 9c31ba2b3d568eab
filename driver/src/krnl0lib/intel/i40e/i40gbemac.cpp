/*
 * Brings a 40 GbE function from reset to one receive and one transmit queue and serves it from
 * then on. open resets the function, starts the admin queue and does much of the remaining setup
 * through command, whose answers come back in the descriptor or in adminQueue.commandBuffer.
 * Interrupts go on partway through open, and later commands run in event mode. onInterrupt turns
 * causes into notify flags and refreshes linkState, which the port flow control is derived from.
 * The destructor drops the queues, silences the interrupt and resets the function before the
 * members' DMA memory goes.
 */
#include "krnl0lib/intel/i40e/i40gbemac.h"

#include "cpl/errorreport.h"
#include "hw/clocks.h"
#include "krnl0lib/frame/debuglog.h"

#include <cstring>

namespace QXC {

using namespace i40gbe;

namespace {
constexpr const char* kSource = "src/krnl0lib/intel/i40e/i40gbemac";

// The load and store helpers copy bytes because fields are addressed by byte offset, so a cast
// could break alignment or aliasing rules. Values keep the host's byte order.
uint16_t load16(const uint8_t* p) {
  uint16_t v;
  std::memcpy(&v, p, 2);
  return v;
}
uint32_t load32(const uint8_t* p) {
  uint32_t v;
  std::memcpy(&v, p, 4);
  return v;
}
void store16(uint8_t* p, uint16_t v) { std::memcpy(p, &v, 2); }
void store32(uint8_t* p, uint32_t v) { std::memcpy(p, &v, 4); }
const uint8_t* raw(const I40GbeCommand& c) { return reinterpret_cast<const uint8_t*>(&c); }
uint8_t* raw(I40GbeCommand& c) { return reinterpret_cast<uint8_t*>(&c); }
}  // namespace

// The subtraction may wrap; the mask then gives the right distance as long as the counter wrapped
// at most once between reads. With 32 bits, before 0xFFFFFFF0 and now 0x10 give 0x20.
uint64_t _counterDelta(uint64_t now, uint64_t before, uint32_t bits) {
  // Shifting a 64-bit value by 64 is undefined, so the full width gets its own mask.
  const uint64_t mask = bits >= 64 ? ~0ull : (1ull << bits) - 1;
  return (now - before) & mask;
}

// Bit 0 means link up, the upper half holds the speed, and 0x20 and 0x10 are transmit and receive
// pause. Byte 20 = 0x01, byte 19 = 0x10 and byte 21 = 0x60 give 0x800031. With an unknown speed
// the word still has bit 0 set, so the link counts as up.
uint32_t _i40gbeLinkWord(const I40GbeCommand& status, bool* invalidSpeed) {
  const uint8_t* b = raw(status);
  *invalidSpeed = false;
  if ((b[20] & 1) == 0) return 0;
  uint32_t word = 1;
  switch (b[19]) {
    case 0x04: word |= 0x40000; break;    // 1 Gbit/s
    case 0x08: word |= 0x200000; break;   // 10 Gbit/s
    case 0x10: word |= 0x800000; break;   // 40 Gbit/s
    case 0x40: word |= 0x400000; break;   // 25 Gbit/s
    default: *invalidSpeed = true; break;
  }
  if (b[21] & 0x08) word |= 0x40;
  if (b[21] & 0x20) word |= 0x20;
  if (b[21] & 0x40) word |= 0x10;
  return word;
}

// Rearranges the abilities answer into the command's parameter area, which starts at byte 16.
// Reads the abilities up to byte 13, so the source must hold at least 14 bytes.
void _i40gbePhyConfig(I40GbeCommand* command, const uint8_t* a, uint32_t connectionParams) {
  uint8_t* b = raw(*command);
  std::memcpy(b + 16, a, 4);
  b[20] = a[4];
  // Of the reported flags only 0x04 survives; 0x08 is forced on and the two pause bits come from
  // the configuration. Abilities 0x07 with connection parameters 0x30 give 0x0F, with 0 they give
  // 0x0C.
  b[21] = uint8_t((a[5] & 0x04) | 0x08 | ((connectionParams & 0x20) ? 0x01 : 0) | ((connectionParams & 0x10) ? 0x02 : 0));
  b[22] = a[6];
  b[23] = a[7];
  std::memcpy(b + 24, a + 8, 4);
  b[28] = 0;
  b[29] = a[13];
  b[30] = (connectionParams & 0x40) ? 0x10 : 0;
  b[31] = 0;
}

// The base is built first, so its register accessor can be handed to the admin queue and the host
// memory cache. The configuration is kept as a pointer and must outlive this object.
I40GbeMac::I40GbeMac(PciNode* node, uint16_t deviceId, const NetAdapterConfig* configuration, int32_t interruptWord)
    : I40GbeAccess(node),
      deviceId(deviceId),
      configuration(configuration),
      interruptWord(interruptWord),
      adminQueue(node, access, this),
      hostMemoryCache(node, access, this) {}

// Also cleans up after an open that failed halfway, so each step checks whether its part was ever
// set up. Member destructors run after this body, which puts the function reset ahead of freeing
// the admin rings and the context buffer.
I40GbeMac::~I40GbeMac() {
  rxQueues[0] = nullptr;
  txQueues[0] = nullptr;
  rxCount = txCount = 0;
  disableInterrupts();
  if (interruptActive && pciNode != nullptr) {
    pciNode->deactivateInterrupt(_handler());
    interruptActive = false;
  }
  if (mappedBase != 0) {
    PFGEN_CTRL.write(1);
    GLGEN_STAT.read();
    // A pulled device reads as all ones, which would keep the reset bit set; the reachability test
    // ends the wait early then. A timeout can only be reported, as a destructor has no code to
    // return.
    auto done = [this] { return (PFGEN_CTRL.readDirect() & 1) == 0 || !registersReachable(); };
    _Delegate<bool()> condition(done);
    if (!_pollUntil(condition.closure(), kEnablePolls, 100 * kMillisecond)) {
      _reportError(kPfStateInvalid, "Timeout while PF reset", kSource, __LINE__);
    }
  }
  disableInterrupts();
  // Cleared last, after the interrupt is off, so the owner's handler is not called once this
  // object is gone.
  notify = _Delegate<void(uint32_t)>();
}

// Reading GLGEN_STAT pushes the posted write out to the device, so the interrupt is masked there
// when this returns. Without a mapped BAR there is nothing to write.
void I40GbeMac::disableInterrupts() {
  if (mappedBase == 0) return;
  PFINT_DYN_CTL0.write(kDynCtlDisable);
  GLGEN_STAT.read();
}

void I40GbeMac::enableInterrupts() {
  if (mappedBase == 0) return;
  PFINT_DYN_CTL0.write(kDynCtlEnable);
  GLGEN_STAT.read();
}

// The caller fills in the parameters first and finds the answer in the same descriptor afterwards,
// which is why callers clear it before reusing it. returnValue is zeroed here so that no earlier
// result goes out with the command.
int32_t I40GbeMac::command(I40GbeCommand* c, uint16_t opcode, uint16_t flags, uint16_t length, bool check) {
  c->opcode = opcode;
  c->flags = flags;
  c->length = length;
  c->returnValue = 0;
  return adminQueue.sendCommand(c, check);
}

int32_t I40GbeMac::reset() {
  disableInterrupts();
  PFGEN_CTRL.write(1);
  GLGEN_STAT.read();
  auto done = [this] { return (PFGEN_CTRL.readDirect() & 1) == 0 || !registersReachable(); };
  _Delegate<bool()> condition(done);
  if (!_pollUntil(condition.closure(), kEnablePolls, 100 * kMillisecond)) {
    return _reportError(kPfStateInvalid, "Timeout while PF reset", kSource, __LINE__);
  }
  // Bits 0 to 10 are the first queue, bits 16 to 26 the last and bit 31 marks the entry valid:
  // 0x800F0000 means queues 0 to 15. The last queue is inclusive, so equal numbers mean one queue.
  const uint32_t allocation = PFLAN_QALLOC.read();
  queueFirst = int32_t(allocation & 0x7FF);
  queueLast = int32_t((allocation >> 16) & 0x7FF);
  if ((allocation & 0x80000000) == 0 || queueLast < queueFirst) {
    return _reportError(kPfStateInvalid, "PF queue allocation invalid", kSource, __LINE__);
  }
  GLGEN_STAT.read();
  return 0;
}

// The steps depend on each other: the admin queue needs a reset function, and the commands need
// the admin queue. A failure returns at once and leaves what was built to the destructor.
int32_t I40GbeMac::open(uint8_t* adapterAddress, const _Delegate<void(uint32_t)>& handler) {
  notify = handler;
  disableInterrupts();
  // Failing to disable ASPM is only logged; bring-up goes on.
  if (pciNode != nullptr && pciNode->disableAspm() != 0) _logWarning("Failed to disable ASPM");
  // The masks bound both numbers: the port indexes the statistics registers, and the function
  // number selects the registers of the host memory cache.
  portNumber = PFGEN_PORTNUM.readDirect() & 3;
  pfNumber = PF_FUNC_RID.readDirect() & 7;
  _log("Intel 40GBE Network Adapter mac='%04X'", unsigned(deviceId));

  int32_t code = reset();
  if (code != 0) return _reportError(code, "Failed to reset MAC", kSource, __LINE__);
  code = adminQueue.create();
  if (code != 0) return _reportError(code, "Failed to create admin queue", kSource, __LINE__);

  I40GbeCommand c{};
  code = command(&c, kGetVersion, 0, 0);
  if (code != 0) {
    _reportError(code, "Command failed", kSource, __LINE__);
    return _reportError(code, "Failed to get version", kSource, __LINE__);
  }
  c = {};
  c.params[0] = 2;
  // With check off, a non-zero firmware return value is accepted; only a failure to send the
  // command stops open.
  code = command(&c, kClearPxeMode, 0, 0, false);
  if (code != 0) return _reportError(code, "Failed to clear PXE Mode", kSource, __LINE__);
  c = {};
  c.params[0] = uint8_t(pfNumber);
  code = command(&c, kSetPfContext, 0, 0);
  if (code != 0) {
    _reportError(code, "Set PF context command failed", kSource, __LINE__);
    return _reportError(code, "Failed to set PF context", kSource, __LINE__);
  }

  static const uint8_t kZero[6] = {};
  // An all-zero configured address means none was set, so the adapter's own address is read from
  // the firmware.
  if (std::memcmp(configuration->macAddress, kZero, 6) == 0) {
    c = {};
    code = command(&c, kManageMacRead, kFlagIndirect, 24);
    if (code != 0) {
      _reportError(code, "Get mac address command failed", kSource, __LINE__);
      return _reportError(code, "Failed to get MAC address", kSource, __LINE__);
    }
    // The answer stays in the command buffer only until the next indirect command, so it is copied
    // out at once.
    std::memcpy(macAddress, adminQueue.commandBuffer.address, 6);
  } else {
    std::memcpy(macAddress, configuration->macAddress, 6);
  }
  std::memcpy(adapterAddress, macAddress, 6);

  jumbo = configuration->flags[NetAdapterConfig::kJumboFrames];
  // Must be settled before setupLink and setMacAddress, which both pass bufferSize to the
  // hardware. 1518 is the standard Ethernet frame with header and checksum.
  bufferSize = jumbo ? 9728 : 2048;
  maxFrame = jumbo ? 9724 : 1518;
  rxPacketBuffer = int32_t(PRTRPB_SPS.readDirect() & 0xFFFFF);

  c = {};
  code = command(&c, kListDeviceCapabilities, kFlagIndirect | kFlagLargeBuffer, 0);
  if (code != 0) {
    _reportError(code, "Discover function capabilities command failed", kSource, __LINE__);
    return _reportError(code, "Failed to discover device capabilities", kSource, __LINE__);
  }
  c = {};
  code = command(&c, kListFunctionCapabilities, kFlagIndirect | kFlagLargeBuffer, 0);
  if (code != 0) {
    _reportError(code, "Discover function capabilities command failed", kSource, __LINE__);
    return _reportError(code, "Failed to discover function capabilities", kSource, __LINE__);
  }

  if (pciNode != nullptr) {
    code = pciNode->activateInterrupt(_handler(), interruptWord, true, 1);
    if (code != 0) return _reportError(code, "Failed to activate interrupt!", kSource, __LINE__);
    interruptActive = true;
  }
  code = configureInterrupts();
  if (code != 0) return _reportError(code, "Failed to config interrupts", kSource, __LINE__);
  enableInterrupts();
  // In event mode a command's completion is signalled by onInterrupt through
  // adminQueue.completion. The handler, the causes and the enable must therefore be in place
  // before the switch.
  adminQueue.switchToEventMode();

  code = setupLink();
  if (code != 0) return _reportError(code, "Failed to setup link", kSource, __LINE__);
  setupTimestamping();
  code = configureMac();
  if (code != 0) return _reportError(code, "Failed to configure MAC", kSource, __LINE__);
  // A missing link is an error only when the configuration demands one; otherwise open succeeds
  // and a later link event reports it.
  if (linkState == 0 && configuration->flags[NetAdapterConfig::kRequireLink]) {
    return _reportError(QXERROR_NOT_READY, "No link detected - cable connected? link LED on?", kSource, __LINE__);
  }
  return 0;
}

// The registers take the configured interval divided by 20, so 100 becomes 5 and anything below 20
// becomes 0, which selects the cause setting without an interval. Both limits are checked before
// the first register is written.
int32_t I40GbeMac::configureInterrupts() {
  const uint32_t rxInterval = configuration->rxInterruptInterval / 20;
  const uint32_t txInterval = configuration->txInterruptInterval / 20;
  if (rxInterval > kIntervalLimit) return _reportError(QXERROR_BAD_VALUE, "Invalid recv interrupt interval", kSource, __LINE__);
  if (txInterval > kIntervalLimit) return _reportError(QXERROR_BAD_VALUE, "Invalid send interrupt interval", kSource, __LINE__);
  if (rxInterval != 0) _barWrite(kRxInterval, rxInterval);
  if (txInterval != 0) _barWrite(kTxInterval, txInterval);
  // Causes are switched off and the pending ones cleared by reading ICR0 before the wanted set is
  // enabled, so no stale cause fires at once.
  PFINT_ICR0_ENA.write(0);
  PFINT_ICR0.read();
  PFINT_ICR0_ENA.write(kIcr0Causes);
  PFINT_DYN_CTL0.write(kDynCtlConfigure);
  PFINT_STAT_CTL0.write(kStatCtl0);
  PFINT_LNKLST0.write(0);
  _barWrite(kRxCauseControl, rxInterval != 0 ? kRxCauseWithInterval : kRxCauseNoInterval);
  _barWrite(kTxCauseControl, txInterval != 0 ? kTxCauseWithInterval : kTxCauseNoInterval);
  GLGEN_STAT.read();
  return 0;
}

// ICR0 is read just once, since the read clears the causes; later tests must use the saved value.
// Both exits re-enable the interrupt, as no further one would arrive otherwise. False tells the
// caller that this function did not raise it.
bool I40GbeMac::onInterrupt() {
  const uint32_t icr0 = PFINT_ICR0.readDirect();
  if ((icr0 & kIcr0Interrupt) == 0) {
    enableInterrupts();
    return false;
  }
  if (icr0 & kIcr0HmcError) PFHMC_ERRORINFO.read();
  if (icr0 & kIcr0AdminQueue) {
    // One cause bit covers finished commands and arrived events, so both are served. A waiter may
    // thus be woken by an event alone.
    adminQueue.completion.set();
    adminQueue.drainEvents([this](const I40GbeCommand& event) {
      if (event.opcode == kGetLinkStatus) {
        // linkState is updated before the notification, so the handler already sees the new link.
        // Events with other opcodes are consumed without action.
        evaluateLinkStatus(event);
        _notify(4);
      }
    });
  }
  // Flag 2 is receive, 1 is transmit and 3 both. An interrupt with only an admin cause passes 0
  // here, so the handler must accept that.
  _notify(((icr0 & kIcr0Rx) ? 2u : 0u) | ((icr0 & kIcr0Tx) ? 1u : 0u));
  enableInterrupts();
  return true;
}

void I40GbeMac::evaluateLinkStatus(const I40GbeCommand& status) {
  bool invalid = false;
  linkState = _i40gbeLinkWord(status, &invalid);
  phyType = raw(status)[18];
  if (invalid) _reportError(QXERROR_INTERNAL, "Invalid phy speed indication", kSource, __LINE__);
}

// With evaluate false the answer is dropped and linkState stays as the last evaluation left it.
int32_t I40GbeMac::getLinkStatus(bool evaluate) {
  I40GbeCommand c{};
  store32(c.params, 3);  // link events on
  const int32_t code = command(&c, kGetLinkStatus, 0, 0);
  if (code != 0) return _reportError(code, "Get Link Status Command failed", kSource, __LINE__);
  if (evaluate) evaluateLinkStatus(c);
  return 0;
}

// kept must have room for 24 bytes. The copy is needed because the next indirect command reuses
// the buffer.
int32_t I40GbeMac::getPhyAbilities(uint8_t* kept) {
  I40GbeCommand c{};
  const int32_t code = command(&c, kGetPhyAbilities, kFlagIndirect | kFlagLargeBuffer, 0);
  if (code != 0) return _reportError(code, "Get Phy Abilities Command failed", kSource, __LINE__);
  std::memcpy(kept, adminQueue.commandBuffer.address, 24);
  return 0;
}

int32_t I40GbeMac::setupLink() {
  int32_t code = getPhyAbilities(phyAbilities);
  if (code == 0) code = getPhyAbilities(phyAbilities);
  if (code != 0) return code;
  I40GbeCommand c{};
  store32(c.params, 2);
  code = command(&c, kSetPortParameters, 0, 0);
  if (code != 0) return _reportError(code, "Set port parameters command failed", kSource, __LINE__);
  c = {};
  store16(c.params, uint16_t(bufferSize));
  c.params[2] = 4;
  code = command(&c, kSetMacConfig, 0, 0);
  if (code != 0) return _reportError(code, "Set Mac Config Command failed", kSource, __LINE__);
  // While linkState is 0 this sets only the common pause values; the port's pause enables then
  // wait until linkChanged runs.
  setupFlowControl();
  c = {};
  _i40gbePhyConfig(&c, phyAbilities, configuration->connection);
  code = command(&c, kSetPhyConfig, 0, 0);
  if (code != 0) return _reportError(code, "Set Phy Config Command failed", kSource, __LINE__);
  c = {};
  c.params[0] = 6;
  code = command(&c, kSetupLink, 0, 0);
  if (code != 0) return _reportError(code, "Setup Link Command failed", kSource, __LINE__);
  c = {};
  store16(raw(c) + 24, 0x03F8);
  code = command(&c, kSetEventMask, 0, 0);
  if (code != 0) return _reportError(code, "Set Event Mask Command failed", kSource, __LINE__);
  code = getLinkStatus(true);
  if (code != 0) return _reportError(code, "Failed to get link status", kSource, __LINE__);
  // linkState changes during the wait through onInterrupt, so interrupts must already be enabled.
  // A timeout is reported but is not a failure; open decides afterwards whether a link is
  // required.
  if (configuration->flags[NetAdapterConfig::kWaitForLink] && linkState == 0) {
    auto up = [this] { return linkState != 0; };
    _Delegate<bool()> condition(up);
    if (!_pollUntil(condition.closure(), kEnablePolls, 100 * kMillisecond)) {
      _reportError(QXERROR_TIMEOUT, "Timeout while waiting for link", kSource, __LINE__);
    }
  }
  return 0;
}

// Needs rxPacketBuffer, which open reads beforehand. The defaults are computed once; values
// already marked valid are written unchanged.
void I40GbeMac::setupFlowControl() {
  PRTDCB_TC2PFC.write(0xFF);
  if (!flowControlValid) {
    flowControl.pauseQuanta = 0xFFFF;
    flowControl.refreshThreshold = 0x7FFF;
    // High water is 75 and low water 25 percent of the receive packet buffer: 800000 gives 600000
    // and 200000. The 20-bit size times 75 fits in 32 bits.
    flowControl.highWater = uint32_t(rxPacketBuffer) * 75 / 100;
    flowControl.lowWater = uint32_t(rxPacketBuffer) * 25 / 100;
    flowControlValid = true;
  }
  auto bar = [this](uint32_t offset, uint32_t value) { _barWrite(offset, value); };
  bar(kFlowPauseQuanta, flowControl.pauseQuanta);
  PRTDCB_FCRTV.write(flowControl.refreshThreshold);
  bar(kHsecPauseQuanta, flowControl.pauseQuanta);
  bar(kHsecRefreshThreshold, flowControl.refreshThreshold);
  bar(kHighWater, flowControl.highWater);
  bar(kLowWater, flowControl.lowWater);
  setupPortFlowControl();
}

void I40GbeMac::setupPortFlowControl() {
  // Taken once, because an interrupt may change linkState between the tests below.
  const uint32_t link = linkState;
  if (link == 0) return;
  // Only the speed bits are compared. 1 Gbit/s (0x40000) and 10 Gbit/s (0x200000) stay below the
  // limit, 25 (0x400000) and 40 Gbit/s (0x800000) exceed it.
  if ((link & 0xFFFF0000) > 0x20FFFF) {
    // 25 and 40 Gbit/s: the high-speed MAC's own pause controls.
    PRTMAC_HSEC_CTL_TX_PAUSE_ENABLE.write((link & 0x20) ? 0x100 : 0);
    PRTMAC_HSEC_CTL_RX_FORWARD_CONTROL.write(0);
    PRTMAC_HSEC_CTL_RX_ENABLE_GCP.write(1);
    PRTMAC_HSEC_CTL_RX_ENABLE_GPP.write((link & 0x10) ? 1 : 0);
    PRTMAC_HSEC_CTL_RX_ENABLE_PPP.write(0);
  } else {
    PRTDCB_MFLCN.write((link & 0x10) ? 10 : 2);
    PRTDCB_FCCFG.write((link & 0x20) ? 8 : 0);
  }
}

void I40GbeMac::setupTimestamping() {
  if (configuration->flags[NetAdapterConfig::kPtpTimestamps]) {
    PRTTSYN_INC_L.write(0);
    PRTTSYN_INC_H.write(1);
    PRTTSYN_CTL0.write(0);
    PRTTSYN_CTL1.write(0x87FF0000);
    PRTTSYN_CTL0.write(0x80000000);
    PRTTSYN_CTL1.write(0x87FF0000);
  } else {
    // Clears only bit 31, which the branch above sets in both registers, and keeps the other
    // settings.
    PRTTSYN_CTL0.write(PRTTSYN_CTL0.read() & 0x7FFFFFFF);
    PRTTSYN_CTL1.write(PRTTSYN_CTL1.read() & 0x7FFFFFFF);
  }
  // Reading the latches releases stamps held from before.
  PRTTSYN_STAT_0.read();
  PRTTSYN_TXTIME_H.read();
  for (uint32_t i = 0; i < 4; ++i) _barRead(kRxTimeHigh + kRxTimeStride * i);
}

// The low register takes the first four bytes, the high one the last two with the buffer size
// above them. For 02:00:00:11:22:33 and 2048 that is 0x11000002 and 0x08003322.
void I40GbeMac::setMacAddress(const uint8_t* address) {
  std::memcpy(macAddress, address, 6);
  PRTGL_SAL.write(load32(address));
  PRTGL_SAH.write(uint32_t(bufferSize) << 16 | uint32_t(address[5]) << 8 | address[4]);
}

int32_t I40GbeMac::createVsi(I40GbeVsi* out) {
  I40GbeCommand c{};
  int32_t code = command(&c, kGetSwitchConfiguration, kFlagIndirect | kFlagLargeBuffer, 0);
  if (code != 0) {
    _reportError(code, "Get Switch Configuration Command failed", kSource, __LINE__);
    return _reportError(code, "Failed to get default VSI", kSource, __LINE__);
  }
  const uint8_t* answer = static_cast<const uint8_t*>(adminQueue.commandBuffer.address);
  // answer points into the shared command buffer, which the next indirect command overwrites. The
  // id is saved now; further down the same pointer reads the VSI parameters.
  out->vsiId = load16(answer + 18);
  c = {};
  store16(c.params, out->vsiId);
  code = command(&c, kGetVsiParameters, kFlagIndirect, 128);
  if (code != 0) return _reportError(code, "Get VSI Parameters Command failed", kSource, __LINE__);
  out->queueSetHandle = load32(answer + 96);
  out->statisticsIndex = load16(answer + 112);
  c = {};
  store16(c.params, out->vsiId);
  code = command(&c, kConfigureVsiBandwidthLimit, 0, 0);
  if (code != 0) return _reportError(code, "Configure VSI Bandwidth Limit Command failed", kSource, __LINE__);
  c = {};
  store16(c.params, 0x8017);
  store16(c.params + 2, 0x8017);
  // The id takes the low 10 bits and bit 15 is set beside it: id 0x205 is sent as 0x8205.
  store16(c.params + 4, uint16_t((out->vsiId & 0x3FF) | 0x8000));
  code = command(&c, kSetVsiPromiscuousMode, 0, 0);
  if (code != 0) return _reportError(code, "Set VSI Promiscuous Mode Command failed", kSource, __LINE__);
  return 0;
}

// The host memory cache comes first because it holds the contexts of both queues. The address open
// chose is then written, and the VSI is read before the queues are built.
int32_t I40GbeMac::configureMac() {
  int32_t code = hostMemoryCache.create(pfNumber);
  if (code != 0) return _reportError(code, "Failed to create host memory cache", kSource, __LINE__);
  // Queue registers are indexed relative to the function, from 0 up to and including the last one:
  // queues 16 to 31 use indexes 0 to 15.
  for (int32_t i = 0; i <= queueLast - queueFirst; ++i) {
    _barWrite(kRxEnable + 4 * uint32_t(i), 0);
    _barWrite(kRxTail + 4 * uint32_t(i), 0);
    _barWrite(kTxEnable + 4 * uint32_t(i), 0);
    _barWrite(kTxTail + 4 * uint32_t(i), 0);
  }
  GLGEN_STAT.read();
  setMacAddress(macAddress);
  code = createVsi(&vsi);
  if (code != 0) return _reportError(code, "Failed to create VSI", kSource, __LINE__);

  _Ptr<I40GbeRxQueue> rx(new I40GbeRxQueue(this));
  code = rx->init();
  if (code != 0) return _reportError(code, "Failed to create RX queue", kSource, __LINE__);
  // The queue is published only after init succeeded; on failure the local pointer lets go of it
  // and rxQueues stays empty.
  rxQueues[0] = rx;
  rxCount = 1;
  _Ptr<I40GbeTxQueue> tx(new I40GbeTxQueue(this));
  code = tx->init();
  if (code != 0) return _reportError(code, "Failed to create TX queue", kSource, __LINE__);
  txQueues[0] = tx;
  txCount = 1;
  return 0;
}

// Sets the request bit, then polls the separate enabled bit until the hardware confirms. Needs the
// receive queue that configureMac creates.
int32_t I40GbeMac::startRx() {
  I40GbeRxQueue* q = rxQueues[0].get();
  if (q == nullptr) return _reportError(QXERROR_NOT_CREATED, "Failed to enable rx queue", kSource, __LINE__);
  _barWrite(q->bank(kRxEnable), kQueueEnableRequest);
  GLGEN_STAT.read();
  auto enabled = [this, q] { return (_barRead(q->bank(kRxEnable)) & kQueueEnabled) != 0; };
  _Delegate<bool()> condition(enabled);
  if (!_pollUntil(condition.closure(), kEnablePolls, 100 * kMillisecond)) {
    return _reportError(QXERROR_TIMEOUT, "Failed to enable rx queue", kSource, __LINE__);
  }
  return 0;
}

int32_t I40GbeMac::linkChanged() {
  // The link word comes from the firmware's link event; this refresh only
  // keeps the firmware's events coming.
  int32_t code = getLinkStatus(false);
  // A failure here does not stop the other steps; the first error is returned at the end.
  if (code != 0) _reportError(code, "Failed to get link status", kSource, __LINE__);
  // A local copy, so that phyAbilities keeps the set that setupLink used for the PHY
  // configuration.
  uint8_t answer[24];
  const int32_t abilities = getPhyAbilities(answer);
  if (abilities != 0) {
    _reportError(abilities, "Failed to get phy abilities", kSource, __LINE__);
  } else {
    // readModuleData depends on this value, so it finds no module until linkChanged has succeeded
    // once.
    moduleType = answer[20];
  }
  setupPortFlowControl();
  return code != 0 ? code : abilities;
}

uint64_t I40GbeMac::readSystemTime() {
  // The low half latches the high half: low first.
  const uint32_t low = PRTTSYN_TIME_L.read();
  return uint64_t(PRTTSYN_TIME_H.read()) << 32 | low;
}

uint64_t I40GbeMac::readTxTimestamp() {
  // Zero means that no transmit stamp is latched.
  if ((PRTTSYN_STAT_0.read() & 0x10) == 0) return 0;
  // Reading the high half releases the latch: low first.
  const uint32_t low = PRTTSYN_TXTIME_L.read();
  return uint64_t(PRTTSYN_TXTIME_H.read()) << 32 | low;
}

// Returns the growth since the previous call for the same id, so two readers of one counter would
// split it between them. The first call returns the counter itself, as lastCounter starts at 0.
// Ids 1 to 8 are 48-bit pairs, 9 to 24 are 32-bit port counters (12 reads narrow[3]) and 25
// belongs to the VSI. A new id also needs a larger lastCounter.
int32_t I40GbeMac::readStatistic(uint32_t id, uint64_t* value) {
  const int p = int(portNumber & 3);
  struct Pair {
    _Register<Mac_DEFAULT>* high;
    _Register<Mac_DEFAULT>* low;
  };
  const Pair wide[8] = {{&GLPRT_GORCH[p], &GLPRT_GORCL[p]}, {&GLPRT_GOTCH[p], &GLPRT_GOTCL[p]},
                        {&GLPRT_UPRCH[p], &GLPRT_UPRCL[p]}, {&GLPRT_UPTCH[p], &GLPRT_UPTCL[p]},
                        {&GLPRT_MPRCH[p], &GLPRT_MPRCL[p]}, {&GLPRT_MPTCH[p], &GLPRT_MPTCL[p]},
                        {&GLPRT_BPRCH[p], &GLPRT_BPRCL[p]}, {&GLPRT_BPTCH[p], &GLPRT_BPTCL[p]}};
  _Register<Mac_DEFAULT>* const narrow[16] = {
      &GLPRT_RDPC[p],    &GLPRT_RUPP[p],    &GLPRT_CRCERRS[p], &GLPRT_ILLERRC[p], &GLPRT_RFC[p],      &GLPRT_RJC[p],
      &GLPRT_RLEC[p],    &GLPRT_ROC[p],     &GLPRT_RUC[p],     &GLPRT_TDOLD[p],   &GLPRT_LXONRXC[p],  &GLPRT_LXONTXC[p],
      &GLPRT_LXOFFRXC[p], &GLPRT_LXOFFTXC[p], &GLPRT_MLFC[p],  &GLPRT_MRFC[p]};
  uint64_t counter = 0;
  uint32_t bits = 32;
  if (id >= 1 && id <= 8) {
    counter = (uint64_t(wide[id - 1].high->read()) << 32) + wide[id - 1].low->read();
    bits = 48;
  } else if (id >= 9 && id <= 24) {
    counter = narrow[id - 9]->read();
  } else if (id == 25 && vsi.statisticsIndex < uint32_t(GLV_RDPC.size())) {
    // The index comes from the firmware's answer: only a counter of the map is read.
    counter = GLV_RDPC[int(vsi.statisticsIndex)].read();
  } else {
    return _reportError(QXERROR_FEATURE_NOT_SUPPORTED, "Statistic counter not supported", kSource, __LINE__);
  }
  *value = _counterDelta(counter, lastCounter[id], bits);
  lastCounter[id] = counter;
  return 0;
}

// Issues one firmware command per byte, so long reads are slow. If one fails, the bytes before it
// are already in buffer, which must have room for length bytes.
int32_t I40GbeMac::readModuleData(uint8_t* buffer, int32_t offset, int32_t length) {
  if (moduleType != kModuleSfp && moduleType != kModuleQsfp) {
    return _reportError(QXERROR_NOT_FOUND, "No SFP/SFP+/QSFP module connected", kSource, __LINE__);
  }
  if (offset < 0 || length < 0) return _reportError(QXERROR_BAD_PARAMETER, "Failed to read SFP Eeprom", kSource, __LINE__);
  for (int32_t i = 0; i < length; ++i, ++offset) {
    I40GbeCommand c{};
    c.params[0] = 2;  // module interface
    uint32_t reg;
    if (moduleType == kModuleSfp) {
      // An SFP module answers at two addresses of 256 bytes each: offset 300 is register 44 at
      // 0xA2.
      c.params[1] = offset < 256 ? 0xA0 : 0xA2;
      reg = uint32_t(offset < 256 ? offset : offset - 256);
    } else if (offset < 256) {
      c.params[1] = 0;
      reg = uint32_t(offset);
    } else {
      // Beyond 256, a QSFP module shows 128-byte pages in its upper half: offset 300 gives page 1
      // and register 172, offset 256 gives page 1 and register 128.
      c.params[1] = uint8_t((offset - 128) >> 7);  // the page
      reg = uint32_t(offset & 0x7F) | 0x80;
    }
    c.params[2] = 1;
    store32(c.params + 4, reg);
    const int32_t code = command(&c, kGetPhyRegister, 0, 0);
    if (code != 0) {
      _reportError(code, "Get Phy Register Command failed", kSource, __LINE__);
      return _reportError(code, "Failed to read SFP Eeprom", kSource, __LINE__);
    }
    buffer[i] = raw(c)[24];
  }
  return 0;
}

}  // namespace QXC
