/*
 * Connects a camera's message channel to the event handler installed on its device. Installing a
 * handler creates the event link and its channel, then programs the link's local address and port
 * into the camera through the control channel. Events parsed on the channel's task reach
 * GevDevice::dispatchEvent(), which wraps them for the handler. The handler is shared with that
 * task, so it is replaced and copied under handlerLock. Installing a default handler takes the
 * channel down again.
 */
#include "krnl0lib/camera/geveventchannel.h"

#include "cpl/errorreport.h"
#include "krnl0lib/camera/cameraerror.h"
#include "krnl0lib/camera/gevadapter.h"
#include "krnl0lib/camera/gevcontrolchannel.h"
#include "krnl0lib/camera/gevdevice.h"
#include "krnl0lib/camera/gevevents.h"
#include "krnl0lib/camera/gevinterface.h"
#include "krnl0lib/camera/gevudplink.h"
#include "krnl0lib/sockets/ipprotocol.h"

namespace QXC {
namespace {
constexpr const char* kSource = "src/krnl0lib/camera/geveventchannel";
constexpr int32_t kPingBytes = 64;
using namespace gevmsg;
}  // namespace

GenCpLink* GevEventChannel::getLink() { return link; }

// close() still writes camera registers, so the device's control channel must either be alive here
// or have been set to null.
GevEventChannel::~GevEventChannel() {
  if (link != nullptr) close();
  // The task goes before the link it reads.
  stopTask();
  delete link;
  link = nullptr;
}

int32_t GevEventChannel::open() {
  GevControlChannel* control = device->controlChannel;
  // The port is written last, so the address and the other settings are in place before the camera
  // has somewhere to send. close() goes the other way and clears the port first.
  control->writeReg(kMcda, hostOrderOf(link->udpSocket()->config._getLocalAddress()), false);
  control->writeReg(kMctt, 0, false);
  control->writeReg(kMcrc, 0, false);
  control->writeReg(kMcp, uint32_t(link->udpSocket()->port), false);
  // The result is not used: a camera that cannot be pinged still gets its channel opened.
  pingSourcePort();
  return 0;
}

int32_t GevEventChannel::close() {
  GevControlChannel* control = device->controlChannel;
  if (control == nullptr) return 0;
  control->writeReg(kMcp, 0, false);
  control->writeReg(kMcda, 0, false);
  return 0;
}

// Sends 64 zero bytes from the event socket to the port the camera sends events from. Such an
// outgoing datagram can make a stateful firewall on the way accept the events as replies.
int32_t GevEventChannel::pingSourcePort() {
  if (!(capability & kCapSourcePort))
    return _reportError(QXERROR_NOT_SUPPORTED, "The camera does not support pinging the event UDP port", kSource,
                        __LINE__);
  uint32_t value = 0;
  device->controlChannel->readReg(kMcsp, &value);
  // The port is in the low 16 bits. The value starts at 0, so a read that leaves it untouched ends
  // as "no port" below.
  const uint16_t port = uint16_t(value & 0xFFFF);
  if (port == 0)
    return _reportError(CAMERA_TRANSFER_INCOMPLETE, "The camera has no event UDP port for pinging", kSource, __LINE__);
  uint8_t ping[kPingBytes] = {};
  int sent = 0;
  if (link->udpSocket()->sendTo(SocketAddress{ipv4Address(device->controlIp), kProtocolUdp, port}, ping, kPingBytes,
                                &sent) != 0)
    return _reportError(CAMERA_TRANSFER_INCOMPLETE, "Cannot ping camera event source port, sending failed.", kSource,
                        __LINE__);
  return 0;
}

// --- the device's side ------------------------------------------------------------------

int32_t GevDevice::installEventHandler(const GenTlDeviceEventHandler& handler) {
  if (handler.isDefault()) {
    // The channel's task may be passing an event to the handler: the task
    // ends with the channel, then the handler goes.
    delete eventChannel;
    eventChannel = nullptr;
    handlerLock.request();
    eventHandler = GenTlDeviceEventHandler();
    handlerLock.release();
    return 0;
  }
  // With a channel already open only the handler changes; the camera's registers stay as they are.
  if (eventChannel != nullptr) {
    handlerLock.request();
    eventHandler = handler;
    handlerLock.release();
    return 0;
  }
  if (messageChannelCount == 0)
    return _reportError(QXERROR_BAD_INDEX, "Cannot install camera event handler, no event channel.", kSource,
                        __LINE__);
  auto* channel = new GevEventChannel(this);
  channel->link = new GevEventLink(SocketAddress{ipv4Address(controlIp), kProtocolUdp, controlPort});
  const int32_t created = channel->link->create(interface->adapter);
  if (created != 0) {
    // The link is deleted and cleared here so that the channel's destructor skips close(): no
    // register has been written yet.
    delete channel->link;
    channel->link = nullptr;
    delete channel;
    return created;
  }
  channel->link->owner = channel;
  // Read before open(), because pingSourcePort() tests the capability.
  controlChannel->readReg(gevreg::kMessageChannelCapability, &channel->capability);
  channel->installLinkHandler();
  channel->eventHandler = _Delegate<int32_t(GenCpEvent&)>(this, &GevDevice::dispatchEvent);
  // The handler is in place before the camera learns the port: an event it
  // sends at once is not acknowledged and then dropped.
  handlerLock.request();
  eventHandler = handler;
  handlerLock.release();
  const int32_t r = channel->open();
  if (r != 0) {
    // As on removal, the channel and its task end before the handler is cleared.
    delete channel;
    handlerLock.request();
    eventHandler = GenTlDeviceEventHandler();
    handlerLock.release();
    return r;
  }
  eventChannel = channel;
  return 0;
}

int32_t GevDevice::dispatchEvent(GenCpEvent& event) {
  handlerLock.request();
  const GenTlDeviceEventHandler handler = eventHandler;
  handlerLock.release();
  if (handler.isDefault()) return 0;
  // The tag decides the cast. Standard and extended items share the base GevEvent, whose virtual
  // getters read the right layout.
  switch (event.getTag()) {
    case 0x454D5647: {  // several items
      for (auto& item : static_cast<GevMultiEvent&>(event).items) {
        GevDeviceEvent wrapped(static_cast<GevEvent*>(item.get()));
        const int32_t r = handler(this, &wrapped);
        // The first nonzero result ends the event; the items after it are not delivered.
        if (r != 0) return r;
      }
      return 0;
    }
    case 0x45564547:
    case 0x58455647: {
      GevDeviceEvent wrapped(static_cast<GevEvent*>(&event));
      return handler(this, &wrapped);
    }
    default:
      return 0;
  }
}

}  // namespace QXC
