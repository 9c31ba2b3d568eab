/*
 * Connects the network stack to an Intel gigabit controller by owning one IgbeMac and passing the
 * stack's calls on to it. open picks the MAC class from the PCI device id, creates the queues and
 * initialises the hardware; start then hooks the interrupt and enables both directions; stop
 * reverses this and deletes the MAC. The mac pointer is null before open and after stop, and many
 * methods give a neutral answer in that state. onInterrupt turns the MAC's decoded causes into
 * triggers for the send, receive and link work.
 */
#include "krnl0lib/intel/igbe/igbeadapter.h"

#include "cpl/errorreport.h"
#include "hw/clocks.h"
#include "krnl0lib/frame/debuglog.h"
#include "krnl0lib/intel/igbe/igberegs.h"

#include <cstring>

namespace QXC {

using namespace igbe;

namespace {
constexpr const char* kSource = "src/krnl0lib/intel/igbe/igbeadapter";
}

// A node that is missing or not PCI leaves deviceId at 0. No row of the id table matches 0, so
// open later refuses the adapter.
IntelGbeNicAdapter::IntelGbeNicAdapter(DeviceNode* node, uint32_t flags)
    : NetworkAdapter(node, flags),
      deviceId(node != nullptr && (node->getType() & kNodePci) ? static_cast<PciNode*>(node)->deviceId : 0) {}

IntelGbeNicAdapter::~IntelGbeNicAdapter() {
  // stop still runs after close. It can be repeated, because it clears mac and interruptActive and
  // finds nothing left to do the second time.
  if (configured) close();
  stop();
}

NetworkAdapter* IntelGbeNicAdapter::construct(DeviceNode* node, uint32_t flags) {
  return new IntelGbeNicAdapter(node, flags);
}

PciNode* IntelGbeNicAdapter::_pciNode() const {
  return deviceNode != nullptr && (deviceNode->getType() & kNodePci) ? static_cast<PciNode*>(deviceNode) : nullptr;
}

int IntelGbeNicAdapter::open() {
  const int32_t type = _igbeMacTypeOf(deviceId);
  PciNode* node = _pciNode();
  // An unknown device id, a node that is not PCI and an unmapped first register window all end in
  // the same refusal, before any MAC object exists.
  if (type == kIgbeUndefined || node == nullptr || node->bars[0] == nullptr) {
    return _reportError(kControllerNotSupported, "Specified controller not supported!", kSource, __LINE__);
  }
  // The MAC reads the configuration through this driver's view of it.
  IgbeConfig& c = igbeConfig;
  c.promiscuous = config.flags[NetAdapterConfig::kPromiscuous] != 0;
  // Bytes 2 and 3 are set for an interval of -1: the stack then polls (its
  // handles wake the tasks), so the controller's vectors stay off.
  c.noRecvInterrupt = config.flags[NetAdapterConfig::kRxWakeup] != 0;
  c.noSendInterrupt = config.flags[NetAdapterConfig::kTxWakeup] != 0;
  c.waitForLink = config.flags[NetAdapterConfig::kWaitForLink] != 0;
  c.requireLink = config.flags[NetAdapterConfig::kRequireLink] != 0;
  c.jumboFrames = config.flags[NetAdapterConfig::kJumboFrames] != 0;
  c.hwTimestamps = config.flags[NetAdapterConfig::kTimestampRx] != 0;
  c.ptpTimestamps = config.flags[NetAdapterConfig::kPtpTimestamps] != 0;
  c.connectionParams = config.connection;
  // Six zero bytes mean that no address was configured; the MAC then keeps the one its own
  // registers hold.
  std::memcpy(c.macAddress, config.macAddress, 6);
  c.recvInterruptInterval = config.rxInterruptInterval;
  c.sendInterruptInterval = config.txInterruptInterval;
  c.interruptSizeThreshold = config.interruptSizeThreshold;

  // A MAC can remain from an earlier open that failed, since the error returns below leave it in
  // place for stop or the next open to delete.
  delete mac;
  // Only the I225 type has its own class. The other types share IgbeMac82575, which branches on
  // the type value where they differ.
  mac = type == kIgbeI225 ? static_cast<IgbeMac*>(new IgbeMacI225(node, type, deviceId, &igbeConfig, openFlags))
                          : new IgbeMac82575(node, type, deviceId, &igbeConfig, openFlags);
  _log("Intel Gbe NIC Adapter id (%04X)", unsigned(deviceId));
  if (mac == nullptr) return kMacNotAllocated;
  // The rings must exist before initialise, which sets up the queues it finds as part of the
  // receive and transmit configuration.
  if (!mac->createQueues()) {
    return _reportError(kDescriptorMemory, "Could not allocate descriptor memory!", kSource, __LINE__);
  }
  const int code = mac->initialise();
  if (code != 0) return _reportError(code, "Failed to open igbe adapter", kSource, __LINE__);
  // Taken after initialise because only then is it settled whether the configured address or the
  // controller's own is in use.
  std::memcpy(macAddress, mac->stationAddress, 6);
  return 0;
}

// Needs a successful open. The handler is hooked before the vectors are unmasked, and traffic is
// enabled last, so the first packet already finds a routine to serve it.
int IntelGbeNicAdapter::start() {
  PciNode* node = _pciNode();
  const int32_t code = node->activateInterrupt(_handler(), int32_t(openFlags), true, 1);
  if (code != 0) return _reportError(code, "Failed to activate interrupt!", kSource, __LINE__);
  // Tells stop that there is a handler to remove; a failed activation leaves it false.
  interruptActive = true;
  mac->unmaskVectors(0);
  wr(mac->registers, RCTL, rd(mac->registers, RCTL) | RCTL_EN);
  wr(mac->registers, TCTL, rd(mac->registers, TCTL) | TCTL_EN);
  return 0;
}

// Order matters: traffic is turned off and given 10 ms to settle, interrupts are masked and the
// handler is removed, and only then are the packets dropped and the MAC deleted. The handler uses
// mac, so deleting it earlier would leave an interrupt working on freed memory.
void IntelGbeNicAdapter::stop() {
  if (mac != nullptr) {
    HwAccess* r = mac->registers;
    wr(r, RCTL, rd(r, RCTL) & ~RCTL_EN);
    wr(r, TCTL, rd(r, TCTL) & ~TCTL_EN);
    flush(r);
    _sleep(10 * kMillisecond);
    wr(r, IMC, 0xFFFFFFFF);
    wr(r, EIMC, 0xFFFFFFFF);
    flush(r);
    // Withdraws the driver-loaded flag that initialise set.
    wr(r, CTRL_EXT, rd(r, CTRL_EXT) & ~CTRL_EXT_DRV_LOAD);
  }
  if (interruptActive) {
    _pciNode()->deactivateInterrupt(_handler());
    interruptActive = false;
  }
  if (mac != nullptr) {
    // Packets still on the rings go back to their pools.
    for (auto* q : {static_cast<IgbeQueue*>(mac->rxQueues[0].get()), static_cast<IgbeQueue*>(mac->txQueues[0].get())}) {
      // The packets form a list through backlogLink. The head moves on before the link is cleared
      // and the reference dropped, since the packet may be gone after dropRef. A queue is null
      // here when its creation was never reached.
      while (q != nullptr && q->first != nullptr) {
        Packet* p = q->first;
        q->first = p->backlogLink;
        p->backlogLink = nullptr;
        p->dropRef();
      }
      if (q != nullptr) q->last = nullptr, q->inFlightCount = 0;
    }
    postedCount = 0;
  }
  delete mac;
  mac = nullptr;
}

bool IntelGbeNicAdapter::onInterrupt() {
  // After a removal every register reads all ones: the causes would send
  // the link pass after a PHY semaphore that never comes free.
  if (mac == nullptr || registersGone()) return false;
  const uint32_t causes = mac->decodeCauses();
  // Counts each call that gets this far, including those that find no cause. Relaxed order is
  // enough because nothing else is synchronised through it.
  __atomic_add_fetch(&interrupts, 1, __ATOMIC_RELAXED);
  // With a direction's interrupts configured off, its cause is ignored here but still counts in
  // the return value. Causes of 5, for example, trigger send and link and leave receive alone.
  if ((causes & 1) && !mac->txInterruptOff) triggerSend();
  if ((causes & 2) && !mac->rxInterruptOff) triggerReceive();
  if (causes & 4) {
    _traceLinkSpeed();
    triggerLink();
  }
  return causes != 0;
}

void IntelGbeNicAdapter::linkChanged() {
  if (mac == nullptr || !mac->isLinkUp()) return;
  // Applied only while the link is up; a link-down change returns above without touching the pause
  // settings.
  const int code = mac->applyFlowControl();
  if (code != 0) _reportError(code, "Failed to config flow control", kSource, __LINE__);
}

void IntelGbeNicAdapter::setMulticastList(const uint8_t (*addresses)[6], int count) {
  // A null list leaves the filters as they are. To clear them, pass a valid pointer with a count
  // of 0.
  if (addresses != nullptr && mac != nullptr) mac->setMulticastList(addresses, count);
}

int IntelGbeNicAdapter::getMaxFrameSize() { return mac != nullptr ? int(mac->maxFrameSize) : 1518; }
int IntelGbeNicAdapter::getBufferSize() {
  // Without a MAC this predicts what initialise will choose from the same jumbo flag: 16128 bytes
  // with it, 2048 without.
  return mac != nullptr ? int(mac->bufferSize) : config.flags[NetAdapterConfig::kJumboFrames] ? 0x3F00 : 0x800;
}
int IntelGbeNicAdapter::getRxPacketBufferSize() { return mac != nullptr ? int(mac->rxPacketBufferSize) : 0; }

int IntelGbeNicAdapter::setFlowControlConfig(const void* record) {
  if (mac == nullptr) return _reportError(QXERROR_NOT_SUPPORTED, "Flow control config not available", kSource, __LINE__);
  // The caller's record must be at least 16 bytes in the layout of IgbeFlowControl. It is stored
  // before it is applied, so the new values stay even when applying them reports an error.
  std::memcpy(&mac->flowControl, record, sizeof(IgbeFlowControl));
  return mac->applyFlowControl();
}

int IntelGbeNicAdapter::getFlowControlConfig(void* record) {
  if (mac == nullptr || !mac->flowControlValid) {
    return _reportError(QXERROR_NOT_SUPPORTED, "Flow control config not available", kSource, __LINE__);
  }
  std::memcpy(record, &mac->flowControl, sizeof(IgbeFlowControl));
  return 0;
}

// Depends on the device id alone, so it can be asked before open.
int IntelGbeNicAdapter::getTimestampBits() {
  const int32_t type = _igbeMacTypeOf(deviceId);
  return type == kIgbe82580 || type == kIgbeI350 ? 40 : 64;
}

int64_t IntelGbeNicAdapter::readSystemTime() { return mac != nullptr ? int64_t(mac->readSystemTime()) : 0; }
int64_t IntelGbeNicAdapter::readTxTimestamp() { return mac != nullptr ? int64_t(mac->readTxTimestamp()) : 0; }

bool IntelGbeNicAdapter::supportsHwTimestamp() {
  const int32_t type = _igbeMacTypeOf(deviceId);
  // Relies on the order of IgbeMacType: the 82575 and 82576 come before the 82580 and are
  // excluded. IgbeMac::timestampsSupported uses the same limit and must change with it.
  return type >= kIgbe82580;
}

bool IntelGbeNicAdapter::postRxBuffer(Packet* packet) { return mac->rxQueues[0]->post(packet); }
bool IntelGbeNicAdapter::takeRxPacket(Packet** out) {
  *out = nullptr;
  return mac != nullptr && mac->rxQueues[0]->take(out);
}
// Reports full when there is no MAC, so a caller that checks first does not try to post.
bool IntelGbeNicAdapter::isRxRingFull() { return mac == nullptr || mac->rxQueues[0]->isFull(); }

// Sets the receive vector's bit in the interrupt mask, letting a waiting cause through. In polling
// mode the vector must stay masked, so nothing is written.
void IntelGbeNicAdapter::forceRxInterrupt() {
  if (mac == nullptr || mac->rxInterruptOff) return;
  wr(mac->registers, EIMS, EICR_RX);
  flush(mac->registers);
}

bool IntelGbeNicAdapter::sendPacket(Packet* packet) { return mac != nullptr && mac->txQueues[0]->post(packet); }
bool IntelGbeNicAdapter::takeSentPacket(Packet** out) {
  *out = nullptr;
  return mac != nullptr && mac->txQueues[0]->take(out);
}
bool IntelGbeNicAdapter::isTxRingFull() { return mac == nullptr || mac->txQueues[0]->isFull(); }

void IntelGbeNicAdapter::forceTxInterrupt() {
  if (mac == nullptr || mac->txInterruptOff) return;
  wr(mac->registers, EIMS, EICR_TX);
  flush(mac->registers);
}

// Entries 0 and 1 both carry the station address, as after init, while multicast addresses start
// at entry 2. Before open only the adapter's copy changes, and open replaces that copy with the
// address the MAC settled on.
void IntelGbeNicAdapter::setMacAddress(const uint8_t* address) {
  std::memcpy(macAddress, address, 6);
  if (mac == nullptr) return;
  std::memcpy(mac->stationAddress, address, 6);
  mac->writeReceiveAddress(0, address);
  mac->writeReceiveAddress(1, address);
}

bool IntelGbeNicAdapter::isLinkUp() { return mac != nullptr && mac->isLinkUp(); }
uint32_t IntelGbeNicAdapter::getLinkState() { return mac != nullptr ? mac->getLinkState() : 0; }

int IntelGbeNicAdapter::readStatistic(uint32_t index, uint64_t* value) {
  if (mac == nullptr) return QXERROR_FEATURE_NOT_SUPPORTED;
  return mac->readStatistic(index, value);
}

}  // namespace QXC
