/*
 * Fits the 40 GbE MAC into the generic network adapter interface. Opening creates the MAC object,
 * starting begins reception, and stopping detaches the MAC, empties its rings and deletes it. Most
 * other methods forward to the MAC or to its first receive or transmit queue, and without a MAC
 * they return an error or a neutral value. Events travel the other way, from the MAC through a
 * delegate into the adapter's send, receive and link triggers.
 */
#include "krnl0lib/intel/i40e/intel40gbenicadapter.h"

#include "cpl/errorreport.h"
#include "krnl0lib/frame/debuglog.h"
#include "krnl0lib/network/adapterfactory.h"

#include <cstring>

namespace QXC {

using namespace i40gbe;

namespace {
constexpr const char* kSource = "src/krnl0lib/intel/i40e/intel40gbenicadapter";
}

Intel40GbeNicAdapter::Intel40GbeNicAdapter(DeviceNode* node, uint32_t flags)
    : NetworkAdapter(node, flags),
      deviceId(node != nullptr && (node->getType() & kNodePci) ? static_cast<PciNode*>(node)->deviceId : 0) {}

// Calls stop here because the base destructor can no longer reach this class's override. A
// repeated stop does nothing, as mac is null by then.
Intel40GbeNicAdapter::~Intel40GbeNicAdapter() {
  if (configured) close();
  stop();
}

NetworkAdapter* Intel40GbeNicAdapter::construct(DeviceNode* node, uint32_t flags) {
  return new Intel40GbeNicAdapter(node, flags);
}

// The type bit is tested before the static cast, so a node that is not PCI gives null instead of a
// wrong pointer.
PciNode* Intel40GbeNicAdapter::_pciNode() const {
  return deviceNode != nullptr && (deviceNode->getType() & kNodePci) ? static_cast<PciNode*>(deviceNode) : nullptr;
}

int Intel40GbeNicAdapter::open() {
  _log("Intel 40 GbE NIC Adapter id (%04X)", unsigned(deviceId));
  PciNode* node = _pciNode();
  if (node == nullptr || node->bars[0] == nullptr) {
    return _reportError(kDeviceNotSupported, "Failed to open network adapter", kSource, __LINE__);
  }
  // Opening again replaces an earlier MAC; deleting null is harmless on the first open.
  delete mac;
  mac = new I40GbeMac(node, deviceId, &config, int32_t(openFlags));
  const int32_t code =
      mac->open(macAddress, _Delegate<void(uint32_t)>(this, &Intel40GbeNicAdapter::onMacEvent));
  // The MAC object stays in place after a failed open, until stop or the next open deletes it.
  if (code != 0) return _reportError(code, "Failed to open network adapter", kSource, __LINE__);
  return 0;
}

int Intel40GbeNicAdapter::start() {
  if (mac == nullptr) return _reportError(QXERROR_NOT_CREATED, "Failed to start network adapter", kSource, __LINE__);
  const int32_t code = mac->startRx();
  if (code != 0) {
    _reportError(code, "Failed to start RX queue", kSource, __LINE__);
    return _reportError(code, "Failed to start network adapter", kSource, __LINE__);
  }
  return 0;
}

// The member is cleared first, so calls that arrive during teardown find no MAC and return their
// defaults.
void Intel40GbeNicAdapter::stop() {
  I40GbeMac* taken = mac;
  mac = nullptr;
  if (taken == nullptr) return;
  // Packets still on the rings go back to their pools.
  I40GbeQueue* queues[] = {taken->rxQueues[0].get(), taken->txQueues[0].get()};
  for (I40GbeQueue* q : queues) {
    // A queue pointer can be null here. Each packet is unlinked before its reference is dropped,
    // because the link cannot be read afterwards.
    while (q != nullptr && q->first != nullptr) {
      Packet* p = q->first;
      q->first = p->backlogLink;
      p->backlogLink = nullptr;
      p->dropRef();
    }
    if (q != nullptr) q->last = nullptr, q->inFlightCount = 0;
  }
  postedCount = 0;
  delete taken;
}

// The flags can be combined: 5 triggers both sending and the link work.
void Intel40GbeNicAdapter::onMacEvent(uint32_t flags) {
  if (flags & 1) triggerSend();
  if (flags & 2) triggerReceive();
  if (flags & 4) {
    _traceLinkSpeed();
    triggerLink();
  }
}

void Intel40GbeNicAdapter::linkChanged() {
  if (mac != nullptr) mac->linkChanged();
}

// Without a MAC these answer with the size of a standard Ethernet frame and a buffer that holds
// it.
int Intel40GbeNicAdapter::getMaxFrameSize() { return mac != nullptr ? mac->maxFrame : 1518; }
int Intel40GbeNicAdapter::getBufferSize() { return mac != nullptr ? mac->bufferSize : 2048; }
int Intel40GbeNicAdapter::getRxPacketBufferSize() { return mac != nullptr ? mac->rxPacketBuffer : 0; }

// The record carries no length, so the caller must supply at least sizeof(I40GbeFlowControl)
// bytes. The values are stored before the MAC is set up from them.
int Intel40GbeNicAdapter::setFlowControlConfig(const void* record) {
  if (mac == nullptr) return _reportError(QXERROR_NOT_SUPPORTED, "Flow control config not available", kSource, __LINE__);
  std::memcpy(&mac->flowControl, record, sizeof(I40GbeFlowControl));
  mac->flowControlValid = true;
  mac->setupFlowControl();
  return 0;
}

int Intel40GbeNicAdapter::getFlowControlConfig(void* record) {
  if (mac == nullptr || !mac->flowControlValid) {
    return _reportError(QXERROR_NOT_SUPPORTED, "Flow control config not available", kSource, __LINE__);
  }
  std::memcpy(record, &mac->flowControl, sizeof(I40GbeFlowControl));
  return 0;
}

int64_t Intel40GbeNicAdapter::readSystemTime() { return mac != nullptr ? int64_t(mac->readSystemTime()) : 0; }
// Zero means that no stamp is available, whether the MAC is missing or nothing is latched.
int64_t Intel40GbeNicAdapter::readTxTimestamp() { return mac != nullptr ? int64_t(mac->readTxTimestamp()) : 0; }

int Intel40GbeNicAdapter::readModuleData(void* buffer, int offset, int length) {
  if (mac == nullptr) return _reportError(QXERROR_NOT_FOUND, "No SFP/SFP+/QSFP module connected", kSource, __LINE__);
  return mac->readModuleData(static_cast<uint8_t*>(buffer), offset, length);
}

bool Intel40GbeNicAdapter::postRxBuffer(Packet* packet) { return mac != nullptr && mac->rxQueues[0]->post(packet); }
// Passes on the queue's false with a packet in out, which marks a rejected frame to be recycled.
bool Intel40GbeNicAdapter::takeRxPacket(Packet** out) {
  *out = nullptr;
  return mac != nullptr && mac->rxQueues[0]->take(out);
}
// No MAC counts as a full ring, which tells the caller not to post; the transmit side does the
// same.
bool Intel40GbeNicAdapter::isRxRingFull() { return mac == nullptr || mac->rxQueues[0]->isFull(); }

bool Intel40GbeNicAdapter::sendPacket(Packet* packet) { return mac != nullptr && mac->txQueues[0]->post(packet); }
bool Intel40GbeNicAdapter::takeSentPacket(Packet** out) {
  *out = nullptr;
  return mac != nullptr && mac->txQueues[0]->take(out);
}
bool Intel40GbeNicAdapter::isTxRingFull() { return mac == nullptr || mac->txQueues[0]->isFull(); }

// The address is kept even without a MAC, since open passes macAddress on.
void Intel40GbeNicAdapter::setMacAddress(const uint8_t* address) {
  std::memcpy(macAddress, address, 6);
  if (mac != nullptr) mac->setMacAddress(address);
}

bool Intel40GbeNicAdapter::isLinkUp() { return mac != nullptr && mac->linkState != 0; }
uint32_t Intel40GbeNicAdapter::getLinkState() { return mac != nullptr ? mac->linkState : 0; }

int Intel40GbeNicAdapter::readStatistic(uint32_t id, uint64_t* value) {
  if (mac == nullptr) return _reportError(QXERROR_FEATURE_NOT_SUPPORTED, "Statistic counter not supported", kSource, __LINE__);
  return mac->readStatistic(id, value);
}

}  // namespace QXC
