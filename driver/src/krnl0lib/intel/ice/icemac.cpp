/*
 * Brings the controller from reset to running queues and serves its interrupts, link state, time
 * stamps and counters. open runs the whole sequence: reset, admin queue, buffers, sideband queue,
 * switch numbers, interrupts, link, timestamping and finally the packet queues in configure. Later
 * steps use what earlier ones stored, such as portNumber, vsiNumber, bufferSize and phyAbilities,
 * so the order matters. Most commands exchange their data through the one infoBuffer, whose
 * content lasts only until the next command that uses it. onInterrupt wakes command senders and
 * passes events to the notify delegate.
 */
#include "krnl0lib/intel/ice/icemac.h"

#include "cpl/errorreport.h"
#include "hw/clocks.h"
#include "krnl0lib/frame/debuglog.h"

#include <cstring>

namespace QXC::I100Gbe {

namespace {
constexpr const char* kSource = "src/krnl0lib/intel/ice/icemac";

// These helpers copy bytes, so the offsets need no alignment. The values keep the host's byte
// order, which has to be little endian to match the descriptors.
void store16(uint8_t* p, uint16_t v) { std::memcpy(p, &v, 2); }
void store32(uint8_t* p, uint32_t v) { std::memcpy(p, &v, 4); }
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

CommandDescriptor command(uint16_t opcode, uint16_t flags = 0) {
  // The descriptor starts as zeros, so a command sets just the parameters it needs and the done
  // flag is clear.
  CommandDescriptor d = {};
  d.opcode = opcode;
  d.flags = flags;
  return d;
}

// The link word's speed bit of a Get Link Status speed code; 0 for codes
// without one.
uint32_t speedBit(uint16_t code) {
  struct Speed {
    uint16_t code;
    uint32_t bit;
  };
  static const Speed kSpeeds[] = {{0x1, kLink10M},   {0x2, kLink100M},  {0x4, kLink1G},    {0x10, kLink5G},
                                  {0x20, kLink10G},  {0x80, kLink25G},  {0x200, kLink50G}, {0x400, kLink100G}};
  // The code has to match exactly: 0x400 gives kLink100G, while 0x600, two listed bits at once,
  // gives 0.
  for (const Speed& s : kSpeeds) {
    if (s.code == code) return s.bit;
  }
  return 0;
}

// Statistic ids: the counter and its width.
enum class Counter { Port, Vsi, Switch };
// port selects the register array through a pointer to member and is null for the Vsi and Switch
// kinds, which readStatistic handles by themselves. width is the number of bits after which the
// counter wraps.
struct StatisticRow {
  uint32_t id;
  _RegisterArray<AccessMap::Mac_DEFAULT64, 8> AccessMap::*port;
  Counter kind;
  uint32_t width;
};
// The id also indexes lastCounter in readStatistic, so a new id needs a slot there.
const StatisticRow kStatistics[] = {
    {1, &AccessMap::GLPRT_GORC, Counter::Port, 40},     {2, &AccessMap::GLPRT_GOTC, Counter::Port, 40},
    {3, &AccessMap::GLPRT_UPRC, Counter::Port, 40},     {4, &AccessMap::GLPRT_UPTC, Counter::Port, 40},
    {5, &AccessMap::GLPRT_MPRC, Counter::Port, 40},     {6, &AccessMap::GLPRT_MPTC, Counter::Port, 40},
    {7, &AccessMap::GLPRT_BPRC, Counter::Port, 40},     {8, &AccessMap::GLPRT_BPTC, Counter::Port, 40},
    {9, nullptr, Counter::Vsi, 32},                     {10, nullptr, Counter::Switch, 32},
    {11, &AccessMap::GLPRT_CRCERRS, Counter::Port, 40}, {12, &AccessMap::GLPRT_ILLERRC, Counter::Port, 40},
    {13, &AccessMap::GLPRT_RFC, Counter::Port, 40},     {14, &AccessMap::GLPRT_RJC, Counter::Port, 40},
    {15, &AccessMap::GLPRT_RLEC, Counter::Port, 40},    {16, &AccessMap::GLPRT_ROC, Counter::Port, 40},
    {17, &AccessMap::GLPRT_RUC, Counter::Port, 40},     {18, &AccessMap::GLPRT_TDOLD, Counter::Port, 40},
    {19, &AccessMap::GLPRT_LXONRXC, Counter::Port, 40}, {20, &AccessMap::GLPRT_LXONTXC, Counter::Port, 40},
    {21, &AccessMap::GLPRT_LXOFFRXC, Counter::Port, 40}, {22, &AccessMap::GLPRT_LXOFFTXC, Counter::Port, 40},
    {23, &AccessMap::GLPRT_MLFC, Counter::Port, 32},    {24, &AccessMap::GLPRT_MRFC, Counter::Port, 32},
};
}  // namespace

Mac::Mac(PciNode* node, uint16_t deviceId, const NetAdapterConfig* configuration, int32_t interruptWord)
    : Access(node),
      node(node),
      deviceId(deviceId),
      configuration(configuration),
      interruptWord(interruptWord),
      adminQueue(this, *this),
      sidebandQueue(this, *this),
      hostMemoryCache(this, *this) {}

Mac::~Mac() {
  // Queues whose last reference goes here shut themselves down.
  txQueues.clear();
  rxQueues.clear();
  // From here on an interrupt no longer reaches the adapter that is deleting this object.
  notify = _Delegate<void(uint32_t)>();
  // A map without hardware (register tables alone) has nothing to shut down.
  if (regs->access == nullptr) return;
  // The device is silenced before its handler is detached. The reset then runs while the rings and
  // DMA buffers still exist, since they are destroyed only after this body.
  disableInterrupts();
  if (interruptActive) {
    node->deactivateInterrupt(_handler());
    interruptActive = false;
  }
  if (!_pfReset()) _reportError(kControllerState, "Timeout while PF reset", kSource, __LINE__);
  disableInterrupts();
  // The command queues, buffers and host memory cache go with the members.
}

// ---- reset and interrupts ------------------------------------------------------------

bool Mac::_pfReset() {
  regs->PFGEN_CTRL.write(kPfgenCtrlReset);
  // Register writes may be posted on the bus; reading any register of the device forces them out.
  // The same read ends other groups of writes in this class.
  regs->GLGEN_STAT.read();
  // Unreachable registers end the wait too, so a device that has dropped off the bus does not use
  // up all the polls. A true result therefore does not prove that the controller still answers.
  auto done = [this] { return (regs->PFGEN_CTRL.readDirect() & kPfgenCtrlReset) == 0 || !regs->registersReachable(); };
  _Delegate<bool()> condition(done);
  return _pollUntil(condition.closure(), kResetPolls, kResetPollInterval);
}

int32_t Mac::reset() {
  disableInterrupts();
  if (!_pfReset()) return _reportError(kControllerState, "Timeout while PF reset", kSource, __LINE__);
  // The first queue stands in bits 0-10 and the last in bits 16-26. With 0x000F in the upper and 0
  // in the lower field, rxFirst is 0 and rxLast is 15, which makes 16 queues because both ends
  // count.
  const uint32_t rx = regs->PFLAN_RX_QALLOC.read();
  rxFirst = int32_t(rx & 0x7FF);
  rxLast = int32_t((rx >> 16) & 0x7FF);
  if ((rx & kQallocValid) == 0) return _reportError(kControllerState, "PF queue allocation invalid", kSource, __LINE__);
  // The transmit word has the same form with 14-bit fields.
  const uint32_t tx = regs->PFLAN_TX_QALLOC.read();
  txFirst = int32_t(tx & 0x3FFF);
  txLast = int32_t((tx >> 16) & 0x3FFF);
  if ((tx & kQallocValid) == 0) return _reportError(kControllerState, "PF queue allocation invalid", kSource, __LINE__);
  regs->GLGEN_STAT.read();
  return 0;
}

void Mac::disableInterrupts() {
  regs->GLINT_DYN_CTL0.write(kDynCtl0Disable);
  regs->GLGEN_STAT.read();
}

void Mac::enableInterrupts() {
  regs->GLINT_DYN_CTL0.write(kDynCtl0Enable);
  regs->GLGEN_STAT.read();
}

int32_t Mac::configureInterrupts() {
  // The division rounds down, so 50 becomes 2 and anything from 0 to 19 becomes 0. The limit below
  // applies to the divided value.
  const uint32_t rxInterval = configuration->rxInterruptInterval / 20;
  const uint32_t txInterval = configuration->txInterruptInterval / 20;
  if (rxInterval > kMaxInterval) return _reportError(QXERROR_BAD_VALUE, "Invalid recv interrupt interval", kSource, __LINE__);
  if (txInterval > kMaxInterval) return _reportError(QXERROR_BAD_VALUE, "Invalid send interrupt interval", kSource, __LINE__);
  regs->access->write32(kVector0Interval0, rxInterval);
  regs->access->write32(kVector0Interval1, txInterval);
  regs->PFINT_OICR_ENA.write(0);
  // Reading the causes while they are all masked discards those left from before, so they do not
  // raise the first interrupt.
  regs->PFINT_OICR.read();
  regs->PFINT_OICR_ENA.write(kOicrEnableCauses);
  regs->PFINT_FW_CTL.write(kFwCtlAdminCause);
  // A sideband sender does not depend on a cause of its own: _waitEvent looks at its entry again
  // after at most one poll interval.
  regs->PFINT_SB_CTL.write(0);
  regs->GLGEN_STAT.read();
  return 0;
}

void Mac::_drainReceiveQueue(CommandQueue& queue, _Register<AccessMap::Mac_DEFAULT>& head,
                             _Register<AccessMap::Mac_DEFAULT>& tail, bool events) {
  // The admin queue can raise interrupts independently of the sideband queue, so a queue without a
  // ring is simply skipped.
  if (queue.receiveRing.address == nullptr) return;
  // Bounded by the ring: a head register that reads garbage cannot hold the handler.
  for (int32_t n = 0; n < queue.receiveEntries; ++n) {
    const uint32_t firmwareHead = head.readDirect();
    // A head equal to receiveNext means that nothing new has arrived. With receiveNext 3 and head
    // 5 the loop takes entries 3 and 4 and stops at 5.
    if (uint32_t(queue.receiveNext) == firmwareHead || firmwareHead >= uint32_t(queue.receiveEntries)) break;
    const uint8_t* d = queue.receiveEntry(queue.receiveNext);
    // The opcode is read before the entry is given back, since the firmware may overwrite it
    // afterwards.
    const uint16_t opcode = load16(d + 2);
    // Writing the index just consumed keeps the tail one entry behind the next one to read, the
    // same distance that create sets up.
    tail.write(uint32_t(queue.receiveNext));
    queue.receiveNext = (queue.receiveNext + 1) % queue.receiveEntries;
    // The event carries no data of its own: the link task refreshes the
    // status and evaluates it (linkChanged).
    if (events && opcode == kGetLinkStatus) notify.closure().invoke(kNotifyLink);
  }
}

bool Mac::onInterrupt() {
  const uint32_t causes = regs->PFINT_OICR.readDirect();
  // Without the event bit there is nothing to handle, but the interrupt is still enabled again
  // before returning false.
  if ((causes & kOicrEvent) == 0) {
    enableInterrupts();
    return false;
  }
  uint32_t flags = 0;
  if (causes & kOicrQueue) {
    // The sender is woken before the receive ring is drained; it finds its result in the send
    // ring, which the drain does not touch.
    adminQueue.signalCompletion();
    _drainReceiveQueue(adminQueue, regs->PF_FW_ARQH, regs->PF_FW_ARQT, true);
    sidebandQueue.signalCompletion();
    _drainReceiveQueue(sidebandQueue, regs->PF_SB_ARQH, regs->PF_SB_ARQT, false);
    // The cause word does not tell receive from transmit here, so both are flagged. The queues
    // appear at the end of configure, and until then neither flag is set.
    if (rxQueue() != nullptr) flags |= kNotifyReceive;
    if (txQueue() != nullptr) flags |= kNotifySend;
  }
  // Link events do not appear in these flags, because _drainReceiveQueue has already passed them
  // on in calls of their own.
  notify.closure().invoke(flags);
  enableInterrupts();
  return true;
}

// ---- open ------------------------------------------------------------------------------

int32_t Mac::open(uint8_t* stationAddress, const _Delegate<void(uint32_t)>& handler) {
  // The handler is stored first, because interrupts are enabled further down while open is still
  // running.
  notify = handler;
  disableInterrupts();
  if (node->disableAspm() != 0) _logWarning("Failed to disable ASPM");
  pfNumber = regs->PF_FUNC_RID.readDirect() & kPfFuncRidFunction;
  _log("Intel 100GBE Network Adapter mac='%04X'", unsigned(deviceId));
  int32_t code = reset();
  if (code != 0) return _reportError(code, "Failed to reset MAC", kSource, __LINE__);

  // The commands below travel through this queue, so it has to come after the reset and before the
  // first of them.
  code = adminQueue.create(node);
  if (code != 0) {
    _reportError(code, "Failed to allocate admin transmit queue", kSource, __LINE__);
    return _reportError(code, "Failed to create admin queue", kSource, __LINE__);
  }
  CommandDescriptor d = command(kGetVersion);
  code = _command(d);
  if (code != 0) {
    _reportError(code, "Command failed", kSource, __LINE__);
    return _reportError(code, "Failed to get version", kSource, __LINE__);
  }
  d = command(kClearPxeMode);
  d.params[0] = 2;
  code = _command(d, false);
  if (code != 0) return _reportError(code, "Failed to clear PXE Mode", kSource, __LINE__);
  d = command(kSetPfContext);
  d.params[0] = uint8_t(pfNumber);
  code = _command(d);
  if (code != 0) {
    _reportError(code, "Set PF context command failed", kSource, __LINE__);
    return _reportError(code, "Failed to set PF context", kSource, __LINE__);
  }

  // These buffers are needed from here on: _getSwitchConfiguration already receives its answer in
  // infoBuffer, and the sideband requests use sidebandBuffer.
  if ((code = infoBuffer.allocate(node, kInfoBufferBytes)) != 0) {
    return _reportError(code, "Failed to allocate info buffer", kSource, __LINE__);
  }
  if ((code = linkStatusBuffer.allocate(node, kLinkStatusBytes)) != 0) {
    return _reportError(code, "Failed to allocate link status buffer", kSource, __LINE__);
  }
  if ((code = sidebandBuffer.allocate(node, kSidebandBufferBytes)) != 0) {
    return _reportError(code, "Failed to allocate sideband buffer", kSource, __LINE__);
  }
  code = sidebandQueue.create(node);
  if (code != 0) {
    _reportError(code, "Failed to allocate admin transmit queue", kSource, __LINE__);
    return _reportError(code, "Failed to create sideband queue", kSource, __LINE__);
  }
  code = _getSwitchConfiguration();
  if (code != 0) return _reportError(code, "Failed to get switch configuration", kSource, __LINE__);

  static const uint8_t kNoAddress[6] = {};
  // A configured address of six zero bytes selects the one stored in the controller; any other
  // value overrides it.
  if (std::memcmp(configuration->macAddress, kNoAddress, 6) == 0) {
    d = command(kManageMacRead, kFlagBuffer);
    d.params[2] = uint8_t(portNumber);
    d.params[3] = 1;
    d.setBuffer(infoBuffer.physicalAddress, 24);
    code = _command(d);
    if (code != 0) {
      _reportError(code, "Get mac address command failed", kSource, __LINE__);
      return _reportError(code, "Failed to get MAC address", kSource, __LINE__);
    }
    // The address starts at byte 2 of the answer.
    std::memcpy(macAddress, static_cast<uint8_t*>(infoBuffer.address) + 2, 6);
  } else {
    std::memcpy(macAddress, configuration->macAddress, 6);
  }
  // The caller gets the address here already, even if a later step makes open fail.
  std::memcpy(stationAddress, macAddress, 6);

  jumbo = configuration->flags[NetAdapterConfig::kJumboFrames];
  // Frame and buffer sizes and the receive packet buffer must be known before setupLink, which
  // sends bufferSize to the firmware and derives the flow control marks from rxPacketBuffer.
  bufferSize = jumbo ? kJumboBuffer : kPlainBuffer;
  maxFrame = jumbo ? kJumboFrame : kPlainFrame;
  rxPacketBuffer = int32_t(regs->GLRPB_SPS[int(portNumber)].readDirect() & kRxPacketBufferMask);

  d = command(kListDeviceCapabilities, kFlagsAnswerBuffer);
  d.setBuffer(infoBuffer.physicalAddress, uint16_t(kInfoBufferBytes));
  code = _command(d);
  if (code != 0) {
    _reportError(code, "Discover function capabilities command failed", kSource, __LINE__);
    return _reportError(code, "Failed to discover device capabilities", kSource, __LINE__);
  }
  d = command(kListFunctionCapabilities, kFlagsAnswerBuffer);
  d.setBuffer(infoBuffer.physicalAddress, uint16_t(kInfoBufferBytes));
  code = _command(d);
  if (code != 0) {
    _reportError(code, "Discover function capabilities command failed", kSource, __LINE__);
    return _reportError(code, "Failed to discover function capabilities", kSource, __LINE__);
  }

  code = node->activateInterrupt(_handler(), interruptWord, true, 1);
  if (code != 0) return _reportError(code, "Failed to activate interrupt!", kSource, __LINE__);
  // Set at once, so that the destructor detaches the handler even if the next step fails.
  interruptActive = true;
  code = configureInterrupts();
  if (code != 0) return _reportError(code, "Failed to config interrupts", kSource, __LINE__);
  enableInterrupts();
  // Commands were polled up to here. The switch waits until the handler is attached and enabled,
  // because in event mode the interrupt is what normally wakes a sender.
  adminQueue.switchToEventMode();
  sidebandQueue.switchToEventMode();

  code = setupLink();
  if (code != 0) return _reportError(code, "Failed to setup link", kSource, __LINE__);
  setupTimestamping(&code);
  // setupTimestamping has already reported its failure, so the code is passed on without another
  // message.
  if (code != 0) return code;
  code = configure();
  if (code != 0) return _reportError(code, "Failed to configure MAC", kSource, __LINE__);
  // A link that is down fails open only with kRequireLink; otherwise the adapter opens and waits
  // for a link event.
  if (linkState == 0 && configuration->flags[NetAdapterConfig::kRequireLink]) {
    return _reportError(QXERROR_NOT_READY, "No link detected - cable connected? link LED on?", kSource, __LINE__);
  }
  return 0;
}

int32_t Mac::_getSwitchConfiguration() {
  CommandDescriptor d = command(kGetSwitchConfiguration, kFlagsAnswerBuffer);
  d.setBuffer(infoBuffer.physicalAddress, uint16_t(kInfoBufferBytes));
  int32_t code = _command(d);
  if (code != 0) return _reportError(code, "Get switch configuration command failed", kSource, __LINE__);
  const uint8_t* b = static_cast<const uint8_t*>(infoBuffer.address);
  // The first answer element holds the port in bytes 0-1, the switch id in 2-3, the VSI in 6-7 and
  // the function number in 10-11. The top two bits of the port and VSI words are a type.
  const uint16_t port = load16(b), vsi = load16(b + 6);
  portNumber = port & 0x3FF;
  // The port indexes the per-port registers, which exist for eight ports.
  if ((port >> 14) != 0 || portNumber >= kPorts) {
    return _reportError(QXERROR_INTERNAL, "Invalid port number", kSource, __LINE__);
  }
  switchId = load16(b + 2);
  vsiNumber = uint16_t(vsi & 0x3FF);
  // A VSI word of 0x8005 passes: its type is 2 and its number is 5.
  if ((vsi >> 14) != 2) return _reportError(QXERROR_INTERNAL, "Invalid vsi number", kSource, __LINE__);
  if ((load16(b + 10) & 0x7FFF) != pfNumber) return _reportError(QXERROR_INTERNAL, "Invalid pf number", kSource, __LINE__);
  return 0;
}

// ---- link -------------------------------------------------------------------------------

void Mac::evaluateLinkStatus() {
  const uint8_t* b = static_cast<const uint8_t*>(linkStatusBuffer.address);
  const uint32_t word = load32(b);
  // Bit 16 of the little-endian word is bit 0 of answer byte 2. While it is clear the speed and
  // pause bits are ignored and the state is 0.
  if ((word & (1u << 16)) == 0) {
    linkState = 0;
    return;
  }
  uint32_t state = kLinkUp;
  const uint16_t code = load16(b + 10);
  const uint32_t bit = speedBit(code);
  // An unknown speed is reported, yet the link still counts as up, just without a speed bit.
  if (bit == 0) {
    _reportError(QXERROR_INTERNAL, "Invalid phy speed indication", kSource, __LINE__);
  }
  state |= bit;
  // The word 0x20010000 with speed code 0x400 gives kLinkUp, kLink100G and kLinkTxPause. The state
  // is collected in a local variable and stored once, so readers of linkState do not see it half
  // built.
  if (word & (1u << 27)) state |= kLinkFec;
  if (word & (1u << 29)) state |= kLinkTxPause;
  if (word & (1u << 30)) state |= kLinkRxPause;
  linkState = state;
}

int32_t Mac::getLinkStatus(bool evaluate) {
  CommandDescriptor d = command(kGetLinkStatus, kFlagBuffer);
  d.params[0] = 3;  // link events on
  // The status has a buffer of its own, so a refresh does not overwrite an answer that is waiting
  // in infoBuffer.
  d.setBuffer(linkStatusBuffer.physicalAddress, uint16_t(kLinkStatusBytes));
  const int32_t code = _command(d);
  if (code != 0) return _reportError(code, "Failed to get link status", kSource, __LINE__);
  if (evaluate) evaluateLinkStatus();
  return 0;
}

int32_t Mac::getPhyAbilities() {
  CommandDescriptor d = command(kGetPhyAbilities, kFlagsAnswerBuffer);
  d.setBuffer(infoBuffer.physicalAddress, uint16_t(kInfoBufferBytes));
  const int32_t code = _command(d);
  if (code != 0) return _reportError(code, "Get Phy Abilities Command failed", kSource, __LINE__);
  // The copy is needed because later commands reuse infoBuffer; setupLink builds its PHY
  // configuration from these kept bytes.
  std::memcpy(phyAbilities, infoBuffer.address, sizeof phyAbilities);
  return 0;
}

int32_t Mac::setupFlowControl() {
  // Defaults are filled in once. A record set through the adapter is already marked valid and
  // stays as it is.
  if (!flowControlValid) {
    flowControl.pauseQuanta = 0xFFFF;
    flowControl.refreshThreshold = 0x7FFF;
    // Multiplying first loses only the fraction: a packet buffer of 1000 gives marks of 750 and
    // 250.
    flowControl.highWater = uint32_t(rxPacketBuffer) * 75 / 100;
    flowControl.lowWater = uint32_t(rxPacketBuffer) * 25 / 100;
    flowControlValid = 1;
  }
  CommandDescriptor d = command(kSetMacConfig);
  // This command sets the buffer size along with the pause values, so the size is sent again each
  // time flow control changes.
  store16(d.params, uint16_t(bufferSize));
  d.params[3] = 1;
  // The command has 16 bits for each value, so only 0 to 0xFFFF arrives unchanged.
  store16(d.params + 4, uint16_t(flowControl.pauseQuanta));
  store16(d.params + 6, uint16_t(flowControl.refreshThreshold));
  const int32_t code = _command(d);
  if (code != 0) return _reportError(code, "Failed to configure flow control", kSource, __LINE__);
  return 0;
}

int32_t Mac::setupLink() {
  uint8_t* info = static_cast<uint8_t*>(infoBuffer.address);
  CommandDescriptor d = command(kGetVsiParameters, kFlagBuffer);
  // VSI 5 is sent as 0x8005: the number in the low ten bits and bit 15 set.
  store32(d.params, (uint32_t(vsiNumber) & 0x3FF) | 0x8000);
  d.setBuffer(infoBuffer.physicalAddress, 128);
  int32_t code = _command(d);
  if (code != 0) return _reportError(code, "Get VSI Parameters Command failed", kSource, __LINE__);

  // One default forwarding rule from the port to the function's VSI.
  std::memset(info, 0, 16);
  store16(info + 4, 5);
  store16(info + 6, uint16_t(portNumber));
  // The shift binds before the or, so VSI 5 adds 0x50 and the word becomes 0x00020058.
  store32(info + 8, 0x00020008u | (uint32_t(vsiNumber) & 0x3FF) << 4);
  // Here the buffer carries data to the firmware, unlike the query commands, whose answers come
  // back in it.
  d = command(kAddSwitchRules, kFlagsSendBuffer);
  store32(d.params, 1);
  d.setBuffer(infoBuffer.physicalAddress, 16);
  code = _command(d);
  if (code != 0) return _reportError(code, "Add switch rule Command failed", kSource, __LINE__);

  d = command(kQueryDefaultSchedulingTree, kFlagsAnswerBuffer);
  d.setBuffer(infoBuffer.physicalAddress, uint16_t(kInfoBufferBytes));
  code = _command(d);
  if (code != 0) return _reportError(code, "Query Default Scheduling Tree Topology Command failed", kSource, __LINE__);
  // Taken out now, because getPhyAbilities overwrites infoBuffer with its own answer.
  schedulerParent = load32(info + 36);

  code = getPhyAbilities();
  if (code != 0) return code;

  d = command(kSetPortParameters);
  store32(d.params, 2);
  code = _command(d);
  if (code != 0) return _reportError(code, "Set port parameters command failed", kSource, __LINE__);

  d = command(kSetMacConfig);
  store16(d.params, uint16_t(bufferSize));
  code = _command(d);
  if (code != 0) return _reportError(code, "Set Mac Config Command failed", kSource, __LINE__);

  // Set PHY Config from the kept abilities and the configured pauses and FEC.
  const uint32_t connection = configuration->connection;
  // The 24-byte record starts as zeros, so bytes 17 and 22, which are not filled below, are sent
  // as 0.
  std::memset(info, 0, 24);
  std::memcpy(info, phyAbilities, 16);
  // Of the reported byte only the bits in 0x14 survive, and 0x28 is always set, so the
  // configuration alone decides pauses and FEC. A reported 0xFF without pauses or FEC gives 0x3C;
  // with both pauses it gives 0x3F.
  info[16] = uint8_t((phyAbilities[16] & 0x14) | 0x28 | ((connection & kConnTxPause) ? 0x01 : 0) |
                     ((connection & kConnRxPause) ? 0x02 : 0) | ((connection & kConnFec) ? 0x80 : 0));
  std::memcpy(info + 18, phyAbilities + 18, 4);
  info[23] = uint8_t(phyAbilities[23] & ~1u);
  d = command(kSetPhyConfig, kFlagsSendBuffer);
  store32(d.params, portNumber);
  d.setBuffer(infoBuffer.physicalAddress, 24);
  code = _command(d);
  if (code != 0) return _reportError(code, "Set Phy Config Command failed", kSource, __LINE__);

  code = setupFlowControl();
  if (code != 0) return code;

  // The link is restarted after the PHY and flow control settings are in place, so that it comes
  // up with them.
  d = command(kSetupLink);
  d.params[0] = uint8_t(portNumber);
  d.params[2] = 6;  // restart and enable the link
  code = _command(d);
  if (code != 0) return _reportError(code, "Setup Link Command failed", kSource, __LINE__);

  d = command(kSetEventMask);
  // This command has no data buffer; its mask occupies the first two bytes of the address field,
  // at offset 24 of the descriptor.
  store16(reinterpret_cast<uint8_t*>(&d.addressHigh), 0x0FF8);
  code = _command(d);
  if (code != 0) return _reportError(code, "Set Event Mask Command failed", kSource, __LINE__);

  code = getLinkStatus(true);
  if (code != 0) return code;

  if (configuration->flags[NetAdapterConfig::kWaitForLink] && linkState == 0) {
    // A link event wakes the link task, whose refresh evaluates the status;
    // without that task running here, each poll refreshes it as well.
    auto up = [this] {
      // A refresh that fails here leaves linkState at 0, and the next poll tries again.
      if (linkState == 0) getLinkStatus(true);
      return linkState != 0;
    };
    _Delegate<bool()> condition(up);
    // Running out of polls is reported but is not an error of setupLink; open decides afterwards
    // whether a link is required.
    if (!_pollUntil(condition.closure(), kLinkPolls, kResetPollInterval)) {
      _reportError(QXERROR_TIMEOUT, "Timeout while waiting for link", kSource, __LINE__);
    }
  }
  return 0;
}

// ---- time stamps --------------------------------------------------------------------------

int32_t Mac::neighborDeviceRequest(uint32_t address, uint32_t* value, bool read) {
  // One buffer holds both the request and the answer, so the next request may start only after the
  // value has been read out.
  uint8_t* m = static_cast<uint8_t*>(sidebandBuffer.address);
  std::memset(m, 0, 16);
  m[0] = kSidebandDestination;
  m[1] = 0;
  m[2] = read ? kSidebandRead : kSidebandWrite;
  m[3] = kSidebandFlags;
  m[4] = kSidebandByteEnables;
  // The address is split into its low 16 bits at byte 6 and the rest at byte 8: 0x00123456 is
  // stored as 0x3456 and 0x12.
  store16(m + 6, uint16_t(address));
  store32(m + 8, address >> 16);
  if (!read) store32(m + 12, *value);
  const uint16_t length = read ? kSidebandReadLength : kSidebandWriteLength;
  CommandDescriptor d = command(kNeighborDeviceRequest, kFlagsSendBuffer);
  store16(d.params, length);
  d.setBuffer(sidebandBuffer.physicalAddress, length);
  // The answer returns through the receive entry that sendCommand prepares in event mode, which is
  // why open switches the queue over before it sets up timestamping.
  const int32_t code = sidebandQueue.sendCommand(&d, true);
  if (code != 0) return _reportError(code, "Error during neighbor device request", kSource, __LINE__);
  if (read) *value = load32(m + 12);
  return 0;
}

void Mac::setupTimestamping(int32_t* result) {
  *result = 0;
  const bool ptp = configuration->flags[NetAdapterConfig::kPtpTimestamps] != 0;
  // Timer 0 runs only when PTP stamps are configured, and timer 1 stays off. Both writes happen in
  // either case, so an earlier setting does not survive.
  regs->GLTSYN_ENA[0].write(ptp ? 1 : 0);
  regs->GLTSYN_ENA[1].write(0);
  regs->GLTSYN_STAT[0].read();
  regs->GLTSYN_STAT[1].read();
  if (!ptp) return;
  regs->PF_SB_REM_DEV_CTL.write(0xFFFF);
  uint32_t one = 1;
  const int32_t code = neighborDeviceRequest(kPhyTimerStart, &one, false);
  if (code != 0) {
    _reportError(code, "Failed to read phy register", kSource, __LINE__);
    _reportError(code, "Failed to enable phy timer", kSource, __LINE__);
    *result = _reportError(code, "Failed to configure timestamping", kSource, __LINE__);
    return;
  }
  // The two halves form one 64-bit increment: high 1 and low 0 make 2 to the power of 32. The
  // command goes last, after the values are in their registers.
  regs->GLTSYN_INCVAL_L[0].write(0);
  regs->GLTSYN_INCVAL_H[0].write(1);
  regs->GLTSYN_SYNC_DLAY.write(0);
  regs->GLTSYN_CMD.write(kSyncCommandInit);
}

// The transmit time stamp spans two PHY registers: bits 0-31 and, in the
// low byte of the second, bits 32-39. Both are read and joined, so a stamp
// past a 32-bit wrap keeps its high bits.
uint64_t Mac::readTxTimestamp() {
  uint32_t low = 0, high = 0;
  const uint32_t address = phyTxTimestamp(portNumber);
  int32_t code = neighborDeviceRequest(address, &low, true);
  // The second register is read only if the first read succeeded, so code keeps the first failure.
  if (code == 0) code = neighborDeviceRequest(address + 4, &high, true);
  if (code != 0) {
    _reportError(code, "Failed to read phy register", kSource, __LINE__);
    _reportError(code, "Failed to read TX timestamp", kSource, __LINE__);
    // Failure is returned as 0, so callers have to treat 0 as no stamp.
    return 0;
  }
  // A low word of 5 and a high word of 1 give 0x100000005. The mask removes whatever the second
  // register holds above the stamp's own bits.
  return (uint64_t(low) | uint64_t(high) << 32) & kTimestampMask;
}

// ---- configuration and queues ---------------------------------------------------------------

int32_t Mac::manageMacWrite(const uint8_t* address) {
  CommandDescriptor d = command(kManageMacWrite);
  d.params[0] = uint8_t(portNumber);
  d.params[1] = 0x44;
  // The six address bytes fill the rest of the 8-byte parameter field exactly. A failure is
  // returned without a report from here, which leaves that to the caller.
  std::memcpy(d.params + 2, address, 6);
  return _command(d);
}

int32_t Mac::configure() {
  int32_t code = hostMemoryCache.create(node);
  if (code != 0) return _reportError(code, "Failed to create host memory cache", kSource, __LINE__);
  // The registers are indexed from 0 within the function's own range, and both ends count: queues
  // 64 to 127 give the indexes 0 to 63.
  for (int32_t i = 0; i <= rxLast - rxFirst && i < 2048; ++i) {
    regs->QRX_CTRL[i].write(kQrxCtrlInit);
    regs->QRX_TAIL[i].write(0);
  }
  regs->GLGEN_STAT.read();
  code = manageMacWrite(macAddress);
  if (code != 0) return _reportError(code, "Failed to set mac address", kSource, __LINE__);

  _Ptr<TxQueue> tx(new TxQueue(this));
  code = tx->init();
  if (code != 0) return _reportError(code, "Failed to create TX queue", kSource, __LINE__);
  // A queue joins the list only after init has succeeded, so the interrupt handler and the adapter
  // do not meet one that is half set up.
  txQueues.append(tx);
  _Ptr<RxQueue> rx(new RxQueue(this));
  code = rx->init();
  if (code != 0) return _reportError(code, "Failed to create RX queue", kSource, __LINE__);
  rxQueues.append(rx);
  return 0;
}

// ---- statistics -------------------------------------------------------------------------------

int32_t Mac::readStatistic(uint32_t id, uint64_t* value) {
  const StatisticRow* row = nullptr;
  for (const StatisticRow& s : kStatistics) {
    if (s.id == id) row = &s;
  }
  if (row == nullptr) return _reportError(QXERROR_FEATURE_NOT_SUPPORTED, "Statistic counter not supported", kSource, __LINE__);
  uint64_t raw = 0;
  switch (row->kind) {
    case Counter::Port: {
      // 64-bit registers read at full width through the access object.
      const DumpObj& r = (regs->*(row->port))[int(portNumber)];
      raw = regs->access->read64(uint32_t(regs->base + r.offset));
      break;
    }
    case Counter::Vsi:
      // The firmware's numbers are checked against the register arrays.
      if (vsiNumber >= uint32_t(regs->GLV_RDPC.size())) {
        return _reportError(QXERROR_FEATURE_NOT_SUPPORTED, "Statistic counter not supported", kSource, __LINE__);
      }
      raw = regs->GLV_RDPC[int(vsiNumber)].read();
      break;
    case Counter::Switch:
      if (switchId >= uint32_t(regs->GLSWID_RUPP.size())) {
        return _reportError(QXERROR_FEATURE_NOT_SUPPORTED, "Statistic counter not supported", kSource, __LINE__);
      }
      raw = regs->GLSWID_RUPP[int(switchId)].read();
      break;
  }
  // The result is the increase since the previous read of this id, not a total. The mask makes one
  // wrap harmless: a 32-bit counter going from 0xFFFFFFF0 to 0x10 gives 0x20. Width 64 is handled
  // apart, because shifting a 64-bit value by 64 is undefined.
  const uint64_t mask = row->width >= 64 ? ~uint64_t(0) : (uint64_t(1) << row->width) - 1;
  *value = (raw - lastCounter[id]) & mask;
  // All readers of an id share this base, so each read restarts the count for the others. The
  // error paths return earlier and leave it unchanged.
  lastCounter[id] = raw;
  return 0;
}

}  // namespace QXC::I100Gbe
