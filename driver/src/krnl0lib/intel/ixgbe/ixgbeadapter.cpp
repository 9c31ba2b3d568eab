/*
 * Drives an Intel 10 GbE controller behind the NetworkAdapter interface. open() picks a MAC class
 * from the PCI device id, gives it a copy of the settings and runs its open sequence; start()
 * hooks the interrupt and unmasks the causes. onInterrupt() reads the causes, leaves those that
 * fired masked and triggers the matching work; forceRxInterrupt(), forceTxInterrupt() and
 * linkChanged() unmask them again later. The MAC object lives from open() to stop(), so start()
 * needs a successful open() first, and calls made without a MAC fall back to a neutral answer or
 * an error.
 */
#include "krnl0lib/intel/ixgbe/ixgbeadapter.h"

#include "cpl/errorreport.h"
#include "hw/clocks.h"
#include "krnl0lib/frame/debuglog.h"
#include "krnl0lib/realtime/parcelsvc.h"
#include "krnl0lib/intel/ixgbe/ixgberegs.h"

#include <cstring>

namespace QXC {

using namespace ixgbe;

namespace {
constexpr const char* kSource = "src/krnl0lib/intel/ixgbe/ixgbeadapter";
constexpr uint8_t kParcelRxMissed = 20;
}  // namespace

// A node that is not PCI gets device id 0, which has no row in the controller table, so open()
// later refuses it.
IntelXGbeNicAdapter::IntelXGbeNicAdapter(DeviceNode* node, uint32_t flags)
    : NetworkAdapter(node, flags),
      deviceId(node != nullptr && (node->getType() & kNodePci) ? static_cast<PciNode*>(node)->deviceId : 0) {}

IntelXGbeNicAdapter::~IntelXGbeNicAdapter() {
  if (configured) close();
  stop();
}

NetworkAdapter* IntelXGbeNicAdapter::construct(DeviceNode* node, uint32_t flags) {
  return new IntelXGbeNicAdapter(node, flags);
}

PciNode* IntelXGbeNicAdapter::_pciNode() const {
  return deviceNode != nullptr && (deviceNode->getType() & kNodePci) ? static_cast<PciNode*>(deviceNode) : nullptr;
}

int IntelXGbeNicAdapter::open() {
  const int32_t type = _ixgbeMacTypeOf(deviceId);
  PciNode* node = _pciNode();
  if (type == kIXGbeUndefined || node == nullptr || node->bars[0] == nullptr) {
    return _reportError(kControllerNotSupported, "Specified controller not supported!", kSource, __LINE__);
  }
  // The MAC reads its settings through a pointer to xgbeConfig, not from config, so a setting
  // changed after this point takes effect at the next open().
  IXGbeConfig& c = xgbeConfig;
  c.promiscuous = config.flags[NetAdapterConfig::kPromiscuous] != 0;
  c.waitForLink = config.flags[NetAdapterConfig::kWaitForLink] != 0;
  c.requireLink = config.flags[NetAdapterConfig::kRequireLink] != 0;
  c.jumboFrames = config.flags[NetAdapterConfig::kJumboFrames] != 0;
  c.ptpTimestamps = config.flags[NetAdapterConfig::kPtpTimestamps] != 0;
  c.connectionParams = config.connection;
  std::memcpy(c.macAddress, config.macAddress, 6);
  c.recvInterruptInterval = config.rxInterruptInterval;
  c.sendInterruptInterval = config.txInterruptInterval;
  c.interruptSizeThreshold = config.interruptSizeThreshold;

  delete mac;
  if (type == kIXGbe82599) {
    mac = new IXGbeMac82599(node, type, deviceId, &xgbeConfig, openFlags);
  } else if (type == kIXGbeX540) {
    mac = new IXGbeMacX540(node, type, deviceId, &xgbeConfig, openFlags);
  } else {
    mac = new IXGbeMacX550(node, type, deviceId, &xgbeConfig, openFlags);
  }
  _log("Intel 10 GbE NIC Adapter id (%04X)", unsigned(deviceId));
  // On failure the half-opened MAC stays in place; stop() or the next open() deletes it.
  const int code = mac->openSequence();
  if (code != 0) return _reportError(code, "Failed to open adapter", kSource, __LINE__);
  // The station address is settled by the reset inside openSequence(), so it can be copied only
  // now.
  std::memcpy(macAddress, mac->stationAddress, 6);
  return 0;
}

// The EIMS registers set the bits written as 1 and ignore zeros, so a cause is kept masked simply
// by not writing it. With fired = EICR_RX the send and link causes are enabled and receive stays
// off; with 0 all three are enabled.
void IntelXGbeNicAdapter::_unmaskCauses(uint32_t fired) {
  HwAccess* r = mac->registers;
  wr(r, EIMS, EIMS_OTHER);
  if (!(fired & EICR_RX)) wr(r, EIMS_EX0, EICR_RX);
  if (!(fired & EICR_TX)) wr(r, EIMS_EX0, EICR_TX);
  if (!(fired & EICR_LSC)) wr(r, EIMS, EICR_LSC);
  flush(r);
}

int IntelXGbeNicAdapter::start() {
  PciNode* node = _pciNode();
  const int32_t code = node->activateInterrupt(_handler(), int32_t(openFlags), true, 1);
  if (code != 0) return _reportError(code, "Failed to activate interrupt!", kSource, __LINE__);
  interruptActive = true;
  _unmaskCauses(0);
  // A link that came up during the open raised its cause while it was still
  // masked, and the open's clear of the causes took it: without this the
  // link word stayed down until the next change of the link.
  triggerLink();
  return 0;
}

// The order matters: the controller is halted and its causes masked, then the handler is removed,
// then the queues give up their packets. The MAC goes last because onInterrupt() and the queues
// work through it.
void IntelXGbeNicAdapter::stop() {
  if (mac != nullptr) {
    HwAccess* r = mac->registers;
    mac->stopController();
    for (int twice = 0; twice < 2; ++twice) {
      wr(r, EIMC, 0xFFFF0000);
      wr(r, EIMC_EX0, 0xFFFFFFFF);
      wr(r, EIMC_EX1, 0xFFFFFFFF);
    }
  }
  if (interruptActive) {
    _pciNode()->deactivateInterrupt(_handler());
    interruptActive = false;
  }
  if (mac != nullptr) {
    // An open that failed early may have left no queues.
    if (mac->rxQueues[0].get() != nullptr) mac->rxQueues[0]->dropInFlight();
    if (mac->txQueues[0].get() != nullptr) mac->txQueues[0]->dropInFlight();
    postedCount = 0;
  }
  delete mac;
  mac = nullptr;
}

bool IntelXGbeNicAdapter::onInterrupt() {
  IXGbeMac* m = mac;
  if (m == nullptr) return false;
  HwAccess* r = m->registers;
  // Reading EICR also clears the causes, so this one value has to serve every decision below.
  const uint32_t eicr = rd(r, EICR);
  __atomic_add_fetch(&interrupts, 1, __ATOMIC_RELAXED);
  if (eicr == 0) {
    _unmaskCauses(0);
    return false;
  }
  // The hardware counters restart at zero when read, so the readings are added to running totals.
  // The parcel's third argument tells the two apart: 0 for missed, 1 for dropped, the latter sent
  // only when it is not zero.
  if (eicr & EICR_MISSED) {
    const uint32_t missed = rd(r, MPC0), dropped = rd(r, QPRDC0);
    m->missedPackets += missed;
    m->droppedPackets += dropped;
    _log("IXGbeMac::onRxPacketMissed; missedPacketCount=%d, droppedPacketCount=%d", int(missed), int(dropped));
    ParcelSvc::postParcel(kParcelRxMissed, *m->adapterId, 0, missed);
    if (dropped != 0) ParcelSvc::postParcel(kParcelRxMissed, *m->adapterId, 1, dropped);
  }
  // A vector that fired stays masked until its task has drained the ring;
  // the link cause until the link change has been handled.
  _unmaskCauses(eicr);
  if (eicr & EICR_TX) triggerSend();
  if (eicr & EICR_RX) triggerReceive();
  if (eicr & EICR_LSC) {
    _traceLinkSpeed();
    triggerLink();
  }
  return (eicr & (EICR_RX | EICR_TX | EICR_LSC)) != 0;
}

void IntelXGbeNicAdapter::linkChanged() {
  if (mac == nullptr) return;
  mac->onLinkChange();
  wr(mac->registers, EIMS, EICR_LSC);
}

void IntelXGbeNicAdapter::setMulticastList(const uint8_t (*addresses)[6], int count) {
  if (addresses != nullptr && mac != nullptr) mac->setMulticastList(addresses, count);
}

// Without a MAC the answer is predicted from the settings, using the values that
// IXGbeMac::openSequence() assigns: 0x3E00 for jumbo frames, else 1518, and in getBufferSize()
// 0x4000, else 2048. Change both places together.
int IntelXGbeNicAdapter::getMaxFrameSize() {
  return mac != nullptr ? int(mac->maxFrameSize) : config.flags[NetAdapterConfig::kJumboFrames] ? 0x3E00 : 1518;
}
int IntelXGbeNicAdapter::getBufferSize() {
  return mac != nullptr ? int(mac->bufferSize) : config.flags[NetAdapterConfig::kJumboFrames] ? 0x4000 : 2048;
}
int IntelXGbeNicAdapter::getRxPacketBufferSize() { return mac != nullptr ? int(mac->rxPacketBufferSize) : 0; }

int IntelXGbeNicAdapter::setFlowControlConfig(const void* record) {
  if (mac == nullptr) return _reportError(QXERROR_NOT_SUPPORTED, "Flow control config not available", kSource, __LINE__);
  // record has to hold a whole IXGbeFlowControl. The new settings stay stored and marked valid
  // even when applying them fails.
  std::memcpy(&mac->flowControl, record, sizeof(IXGbeFlowControl));
  mac->flowControlValid = true;
  return mac->applyFlowControl();
}

int IntelXGbeNicAdapter::getFlowControlConfig(void* record) {
  if (mac == nullptr || !mac->flowControlValid) {
    return _reportError(QXERROR_NOT_SUPPORTED, "Flow control config not available", kSource, __LINE__);
  }
  std::memcpy(record, &mac->flowControl, sizeof(IXGbeFlowControl));
  return 0;
}

int64_t IntelXGbeNicAdapter::readSystemTime() { return mac != nullptr ? int64_t(mac->readSystemTime()) : 0; }
int64_t IntelXGbeNicAdapter::readTxTimestamp() { return mac != nullptr ? int64_t(mac->readTxTimestamp()) : 0; }

bool IntelXGbeNicAdapter::supportsPtpTimestamp() { return _ixgbeMacTypeOf(deviceId) != kIXGbeUndefined; }

bool IntelXGbeNicAdapter::postRxBuffer(Packet* packet) { return mac != nullptr && mac->rxQueues[0]->post(packet); }
bool IntelXGbeNicAdapter::takeRxPacket(Packet** out) {
  *out = nullptr;
  return mac != nullptr && mac->rxQueues[0]->take(out);
}
// With no MAC the ring counts as full, in line with postRxBuffer(), which would refuse the packet.
bool IntelXGbeNicAdapter::isRxRingFull() { return mac == nullptr || mac->rxQueues[0]->isFull(); }

void IntelXGbeNicAdapter::forceRxInterrupt() {
  if (mac == nullptr) return;
  wr(mac->registers, EIMS_EX0, EICR_RX);
}

bool IntelXGbeNicAdapter::sendPacket(Packet* packet) { return mac != nullptr && mac->txQueues[0]->post(packet); }
bool IntelXGbeNicAdapter::takeSentPacket(Packet** out) {
  *out = nullptr;
  return mac != nullptr && mac->txQueues[0]->take(out);
}
bool IntelXGbeNicAdapter::isTxRingFull() { return mac == nullptr || mac->txQueues[0]->isFull(); }

void IntelXGbeNicAdapter::forceTxInterrupt() {
  if (mac == nullptr) return;
  wr(mac->registers, EIMS_EX0, EICR_TX);
}

// Without a MAC just the adapter's copy changes, and the next successful open() overwrites it with
// the MAC's station address. With one, receive address entry 0 is rewritten at once.
void IntelXGbeNicAdapter::setMacAddress(const uint8_t* address) {
  std::memcpy(macAddress, address, 6);
  if (mac == nullptr) return;
  std::memcpy(mac->stationAddress, address, 6);
  mac->writeReceiveAddress(0, address);
}

bool IntelXGbeNicAdapter::isLinkUp() {
  if (mac == nullptr) return false;
  (void)rd(mac->registers, LINKS);
  // The link bit holds a past loss of link until it is read, so the first read clears the old
  // state and this one gives the current state.
  return (rd(mac->registers, LINKS) & LINKS_UP) != 0;
}

uint32_t IntelXGbeNicAdapter::getLinkState() { return mac != nullptr ? mac->getLinkState() : 0; }

int IntelXGbeNicAdapter::readStatistic(uint32_t index, uint64_t* value) {
  if (mac == nullptr) return _reportError(QXERROR_FEATURE_NOT_SUPPORTED, "Statistic counter not supported", kSource, __LINE__);
  return mac->readStatistic(index, value);
}

}  // namespace QXC
