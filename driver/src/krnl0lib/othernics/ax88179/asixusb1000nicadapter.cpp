/*
 * Connects the generic network adapter interface to a controller object that exists only between
 * open() and stop(). Receive buffers posted here wait in the controller object's receive list
 * until a frame is copied into them, and sent packets come back through its transmit list. The nic
 * pointer is the shared state: while it is null, the packet calls report failure or "full" and the
 * size calls fall back to the configuration.
 */
#include "krnl0lib/othernics/ax88179/asixusb1000nicadapter.h"

#include "cpl/errorreport.h"
#include "krnl0lib/othernics/ax88179/ax88179regs.h"

#include <cstring>

namespace QXC {

using namespace ax88179;

namespace {
constexpr const char* kSource = "src/krnl0lib/othernics/ax88179/asixusb1000nicadapter";
}

// The second stop() does nothing if nic is already null.
AsixUsb1000NicAdapter::~AsixUsb1000NicAdapter() {
  if (configured) close();
  stop();
}

NetworkAdapter* AsixUsb1000NicAdapter::construct(DeviceNode* node, uint32_t flags) {
  return new AsixUsb1000NicAdapter(node, flags);
}

// Before open() the answer follows the jumbo flag, the same flag init() uses to choose the size,
// so callers see one value before and after.
int AsixUsb1000NicAdapter::getMaxFrameSize() {
  if (nic != nullptr) return int(nic->maxFrameSize);
  return int(config.flags[NetAdapterConfig::kJumboFrames] != 0 ? kMaxFrameSizeJumbo : kMaxFrameSize);
}

int AsixUsb1000NicAdapter::getBufferSize() {
  if (nic != nullptr) return int(nic->bufferSize);
  return int(config.flags[NetAdapterConfig::kJumboFrames] != 0 ? kBufferSizeJumbo : kBufferSize);
}

int AsixUsb1000NicAdapter::open() {
  stop();
  // Only a USB node of the driver's XHCI host can be opened.
  if (deviceNode == nullptr || std::strcmp(deviceNode->bus.c_str(), "XHCI") != 0)
    return _reportError(QXERROR_NO_DEVICE, "Failed to init MAC", kSource, __LINE__);
  // A controller object whose init() fails stays in nic; the next open() or stop() shuts it down
  // and deletes it.
  nic = new Ax88179Nic(deviceNode, &config, this);
  const int32_t code = nic->init(macAddress);
  if (code != 0) return _reportError(code, "Failed to init MAC", kSource, __LINE__);
  return 0;
}

void AsixUsb1000NicAdapter::stop() {
  if (nic == nullptr) return;
  Ax88179Nic* n = nic;
  // Cleared before the shutdown starts, so that calls arriving from here on see no controller.
  nic = nullptr;
  n->shutDown();
  // Packets still queued in either list are released here, after the endpoints are gone and before
  // the lists are deleted with the object.
  for (Ax88179PacketList* list : {&n->receiveList, &n->transmitList}) {
    while (Packet* p = list->pop()) p->dropRef();
  }
  postedCount = 0;
  delete n;
}

bool AsixUsb1000NicAdapter::postRxBuffer(Packet* packet) {
  if (nic == nullptr) return false;
  nic->receiveList.append(packet);
  return true;
}

bool AsixUsb1000NicAdapter::takeRxPacket(Packet** out) {
  *out = nullptr;
  return nic != nullptr && nic->receive(out);
}

bool AsixUsb1000NicAdapter::sendPacket(Packet* packet) { return nic != nullptr && nic->send(packet); }

bool AsixUsb1000NicAdapter::takeSentPacket(Packet** out) {
  *out = nic != nullptr ? nic->transmitList.pop() : nullptr;
  return *out != nullptr;
}

// Full means that no free transfer is left in the endpoint's pool, since each frame sent needs
// one.
bool AsixUsb1000NicAdapter::isTxRingFull() {
  return nic == nullptr || !nic->transmitEndpoint || nic->transmitEndpoint->pool.queue.size() == 0;
}

void AsixUsb1000NicAdapter::setMacAddress(const uint8_t* address) {
  std::memcpy(macAddress, address, 6);
  if (nic == nullptr) return;
  std::memcpy(nic->macAddress, address, 6);
  nic->writeMacRegister(kRegNodeId, address, 6);
}

// Asks the PHY anew on each call, unlike isLinkUp(), which returns the state from the last
// interrupt report. The low bits added to the speed are 1 for full duplex and 2 for half; 0 stands
// for no link or a failed read.
uint32_t AsixUsb1000NicAdapter::getLinkState() {
  if (nic == nullptr) return 0;
  uint16_t status = 0;
  if (nic->readPhyRegister(kPhyRegStatus, &status) != 0 || (status & kPhyLink) == 0) return 0;
  const uint32_t speed = (status & kPhy1G) != 0 ? kLink1G : (status & kPhy100M) != 0 ? kLink100M : kLink10M;
  return speed | ((status & kPhyFullDuplex) != 0 ? 1u : 2u);
}

}  // namespace QXC
