/*
 * Passes the calls of the general network adapter interface on to one Mac object, which holds the
 * controller's registers, queues and link state. open builds that object, start starts its receive
 * queue, and stop or the destructor deletes it. While mac is null the methods answer with a
 * default, a full ring or an error code, so a call before open or after stop does not touch the
 * hardware. Events travel the other way: the Mac calls onMacEvent, which triggers the send,
 * receive or link work, and linkChanged has the Mac refresh its link state.
 */
#include "krnl0lib/intel/ice/iceadapter.h"

#include "cpl/errorreport.h"
#include "krnl0lib/frame/debuglog.h"

#include <cstring>

namespace QXC {

using namespace I100Gbe;

namespace {
constexpr const char* kSource = "src/krnl0lib/intel/ice/iceadapter";
}

Intel100GbeNicAdapter::Intel100GbeNicAdapter(DeviceNode* node, uint32_t flags)
    : NetworkAdapter(node, flags),
      deviceId(node != nullptr && (node->getType() & kNodePci) ? static_cast<PciNode*>(node)->deviceId : 0) {}

Intel100GbeNicAdapter::~Intel100GbeNicAdapter() {
  // stop may run a second time, because deleting a null Mac does nothing. Called here it also
  // frees a Mac that a failed open left behind.
  if (configured) close();
  stop();
}

NetworkAdapter* Intel100GbeNicAdapter::construct(DeviceNode* node, uint32_t flags) {
  return new Intel100GbeNicAdapter(node, flags);
}

PciNode* Intel100GbeNicAdapter::_pciNode() const {
  return deviceNode != nullptr && (deviceNode->getType() & kNodePci) ? static_cast<PciNode*>(deviceNode) : nullptr;
}

int Intel100GbeNicAdapter::open() {
  _log("Intel 100 GbE NIC Adapter id (%04X)", unsigned(deviceId));
  PciNode* node = _pciNode();
  if (node == nullptr || node->bars[0] == nullptr) {
    return _reportError(QXERROR_UNSUPPORTED_DEVICE, "Failed to open network adapter", kSource, __LINE__);
  }
  // The destructor of an earlier Mac resets the controller, so it has to finish before a new Mac
  // programs the same device.
  delete mac;
  mac = new Mac(node, deviceId, &config, int32_t(openFlags));
  // The Mac enables its interrupt inside this call, so onMacEvent can run before open returns; mac
  // is already assigned by then.
  const int32_t code = mac->open(macAddress, _Delegate<void(uint32_t)>(this, &Intel100GbeNicAdapter::onMacEvent));
  if (code != 0) return _reportError(code, "Failed to open network adapter", kSource, __LINE__);
  return 0;
}

int Intel100GbeNicAdapter::start() {
  RxQueue* rx = mac != nullptr ? mac->rxQueue() : nullptr;
  const int32_t code = rx != nullptr ? rx->start() : QXERROR_NOT_READY;
  if (code != 0) {
    _reportError(code, "Failed to start RX queue", kSource, __LINE__);
    return _reportError(code, "Failed to start network adapter", kSource, __LINE__);
  }
  return 0;
}

void Intel100GbeNicAdapter::stop() {
  Mac* m = mac;
  // The member is cleared before the delete, so methods entered from here on take their null
  // branch while the destructor is still resetting the controller.
  mac = nullptr;
  delete m;
  postedCount = 0;
}

void Intel100GbeNicAdapter::onMacEvent(uint32_t flags) {
  // One call can carry several bits, and a word of 0 triggers nothing.
  if (flags & kNotifySend) triggerSend();
  if (flags & kNotifyReceive) triggerReceive();
  if (flags & kNotifyLink) {
    _traceLinkSpeed();
    triggerLink();
  }
}

// A link event carries no status of its own: the status is fetched again
// here and evaluated, so the link word follows the event.
void Intel100GbeNicAdapter::linkChanged() {
  if (mac == nullptr) return;
  // Each step reports its own failure; the next step runs regardless.
  mac->getLinkStatus(true);
  const int32_t code = mac->getPhyAbilities();
  if (code != 0) _reportError(code, "Failed to get phy abilities", kSource, __LINE__);
  mac->setupFlowControl();
}

int Intel100GbeNicAdapter::getMaxFrameSize() { return mac != nullptr ? mac->maxFrame : kPlainFrame; }
int Intel100GbeNicAdapter::getBufferSize() { return mac != nullptr ? mac->bufferSize : kPlainBuffer; }
int Intel100GbeNicAdapter::getRxPacketBufferSize() { return mac != nullptr ? mac->rxPacketBuffer : 0; }

int Intel100GbeNicAdapter::setFlowControlConfig(const void* record) {
  if (mac == nullptr) return _reportError(QXERROR_NOT_SUPPORTED, "Flow control config not available", kSource, __LINE__);
  // The record must hold at least sizeof(FlowControl) bytes. Marking it valid keeps
  // setupFlowControl from replacing it with its defaults.
  std::memcpy(&mac->flowControl, record, sizeof(FlowControl));
  mac->flowControlValid = 1;
  return mac->setupFlowControl();
}

int Intel100GbeNicAdapter::getFlowControlConfig(void* record) {
  if (mac == nullptr || !mac->flowControlValid) {
    return _reportError(QXERROR_NOT_SUPPORTED, "Flow control config not available", kSource, __LINE__);
  }
  std::memcpy(record, &mac->flowControl, sizeof(FlowControl));
  return 0;
}

int64_t Intel100GbeNicAdapter::readTxTimestamp() { return mac != nullptr ? int64_t(mac->readTxTimestamp()) : 0; }

bool Intel100GbeNicAdapter::postRxBuffer(Packet* packet) {
  RxQueue* q = mac != nullptr ? mac->rxQueue() : nullptr;
  return q != nullptr && q->post(packet);
}
bool Intel100GbeNicAdapter::takeRxPacket(Packet** out) {
  *out = nullptr;
  RxQueue* q = mac != nullptr ? mac->rxQueue() : nullptr;
  return q != nullptr && q->take(out);
}
bool Intel100GbeNicAdapter::isRxRingFull() {
  RxQueue* q = mac != nullptr ? mac->rxQueue() : nullptr;
  // Without a queue the ring counts as full, in line with postRxBuffer, which refuses the packet
  // then.
  return q == nullptr || q->isFull();
}

bool Intel100GbeNicAdapter::sendPacket(Packet* packet) {
  TxQueue* q = mac != nullptr ? mac->txQueue() : nullptr;
  return q != nullptr && q->post(packet);
}
bool Intel100GbeNicAdapter::takeSentPacket(Packet** out) {
  *out = nullptr;
  TxQueue* q = mac != nullptr ? mac->txQueue() : nullptr;
  return q != nullptr && q->take(out);
}
bool Intel100GbeNicAdapter::isTxRingFull() {
  TxQueue* q = mac != nullptr ? mac->txQueue() : nullptr;
  return q == nullptr || q->isFull();
}

void Intel100GbeNicAdapter::setMacAddress(const uint8_t* address) {
  // Both copies of the address change only after the firmware has accepted it; a refusal leaves
  // them as they were.
  if (mac == nullptr || mac->manageMacWrite(address) != 0) return;
  std::memcpy(mac->macAddress, address, 6);
  std::memcpy(macAddress, address, 6);
}

bool Intel100GbeNicAdapter::isLinkUp() { return mac != nullptr && mac->linkState != 0; }
uint32_t Intel100GbeNicAdapter::getLinkState() { return mac != nullptr ? mac->linkState : 0; }

int Intel100GbeNicAdapter::readStatistic(uint32_t id, uint64_t* value) {
  if (mac == nullptr) return QXERROR_FEATURE_NOT_SUPPORTED;
  return mac->readStatistic(id, value);
}

}  // namespace QXC
