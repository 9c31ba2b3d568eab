/*
 * Receives the packets of a camera's event endpoint and switches the camera's events on and off
 * through a register in its EIRM. start() needs a device whose port, eirmAddress and
 * endpointAddresses are already set: it builds the channel, opens the link on the endpoint,
 * connects the handlers and writes 1 to the event control register last. A finished transfer
 * raises receiveSignal; receive() then fetches the packet and release() gives its buffer back.
 */
#include "krnl0lib/camera/u3veventchannel.h"

#include "cpl/errorreport.h"
#include "krnl0lib/camera/u3vdevice.h"
#include "krnl0lib/camera/u3vport.h"
#include "krnl0lib/devices/xhci/xhcidevice.h"
#include "krnl0lib/devices/xhci/xhciendpoint.h"

namespace QXC {
namespace {

constexpr const char* kSource = "src/krnl0lib/usb3vision";
// Events carry a few dozen bytes; the camera's own maximum only sizes the
// receive buffers up to this (each of kPackets is DMA memory).
constexpr uint32_t kEventTransferLimit = 64 * 1024;

}  // namespace

// --- link -------------------------------------------------------------------------------

U3VEventLink::~U3VEventLink() {
  // The endpoint's handler captures this link, so it is replaced by an empty one before the hold
  // is dropped; an endpoint kept alive by another holder would otherwise call into a destroyed
  // link.
  if (endpoint) endpoint->setHandler(_Delegate<void(void*, void*, int32_t)>(), false);
  endpoint.reset();
}

int32_t U3VEventLink::open(U3VDevice* device, int32_t packetSize) {
  uint32_t maxTransfer = 0;
  int32_t code = device->port->readMem(device->eirmAddress + u3vreg::kMaxEventTransfer, &maxTransfer, 4);
  if (code != 0)
    return _reportError(code, "Cannot create camera event link, unable to read maximum event transfer length", kSource,
                        __LINE__);
  if (packetSize < 1) {
    _reportError(0, "Endpoints wMaxPacketsize unavailable for camera event link creation.", kSource, __LINE__);
    packetSize = 1;
  }
  if (maxTransfer > kEventTransferLimit || maxTransfer == 0) maxTransfer = kEventTransferLimit;
  if (uint32_t(packetSize) > kEventTransferLimit) packetSize = int32_t(kEventTransferLimit);
  // Rounds up to whole packets: a camera maximum of 1000 with 512-byte packets gives 1024. The
  // result can pass kEventTransferLimit by less than one packet.
  transferSize = uint32_t((uint64_t(maxTransfer) + uint32_t(packetSize) - 1) / uint32_t(packetSize) * uint32_t(packetSize));
  const uint8_t address = device->endpointAddresses.size() >= 3 ? device->endpointAddresses[2] : 0;
  endpoint.reset();
  code = device->usb->createEndPoint(&endpoint, address, int32_t(transferSize), U3VEventChannel::kPackets, true);
  if (code != 0) return code;
  endpoint->setHandler(_Delegate<void(void*, void*, int32_t)>([this](void*, void*, int32_t) {
                         if (!receiveSignal.isDefault()) receiveSignal();
                       }),
                       false);
  return 0;
}

bool U3VEventLink::receive(uint8_t** buffer, uint32_t* length) {
  if (!endpoint) return false;
  void* data = nullptr;
  int32_t got = 0;
  if (endpoint->receive(&data, &got) != 0) return false;
  *buffer = static_cast<uint8_t*>(data);
  *length = uint32_t(got);
  return true;
}

void U3VEventLink::release(uint8_t* buffer) { XhciEndPoint::releasePacket(buffer); }

// --- channel ----------------------------------------------------------------------------

U3VEventChannel::U3VEventChannel(U3VDevice* owner) : device(owner) {}

U3VEventChannel::~U3VEventChannel() {
  // The task goes before the link it reads.
  stopTask();
  delete link;
}

int32_t U3VEventChannel::open() {
  const uint32_t on = 1;
  return device->port->writeMem(device->eirmAddress + u3vreg::kEventControl, &on, 4, false);
}

int32_t U3VEventChannel::close() {
  const uint32_t off = 0;
  return device->port->writeMem(device->eirmAddress + u3vreg::kEventControl, &off, 4, false);
}

int32_t U3VEventChannel::start(U3VDevice* device, int32_t packetSize) {
  // A previous channel goes first, stopping its task and its endpoint handler. The new one is
  // stored in the device before its link opens, so after a failure it stays there and the next
  // start() deletes it.
  delete device->eventChannel;
  auto* channel = new U3VEventChannel(device);
  device->eventChannel = channel;
  channel->link = new U3VEventLink(channel);
  const int32_t code = channel->link->open(device, packetSize);
  if (code != 0) return code;
  channel->installLinkHandler();
  channel->eventHandler = _Delegate<int32_t(GenCpEvent&)>(device, &U3VDevice::dispatchEvent);
  return channel->open();
}

}  // namespace QXC
