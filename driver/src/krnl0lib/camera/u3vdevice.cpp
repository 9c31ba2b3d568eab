/*
 * Opens a USB3 Vision camera, reads its bootstrap registers, and hands out its streams and events.
 * Opening claims the node, finds the control, event and stream interfaces in the first
 * configuration, then builds the control channel and the port on top of it. Register reads go
 * through the port, so they come after both. The capability bits and addresses read there steer
 * the event channel, the user-defined name and the stream list. Teardown runs in the opposite
 * direction, with the USB device last.
 */
#include "krnl0lib/camera/u3vdevice.h"

#include "cpl/errorreport.h"
#include "krnl0lib/camera/u3vcontrolchannel.h"
#include "krnl0lib/camera/u3veventchannel.h"
#include "krnl0lib/camera/u3vport.h"
#include "krnl0lib/camera/u3vstream.h"
#include "krnl0lib/camera/usbconfiguration.h"
#include "krnl0lib/devices/xhci/xhcicontroller.h"
#include "krnl0lib/devices/xhci/xhcidevice.h"
#include "kscopeguard.h"

#include <cstring>

namespace QXC {
namespace {

constexpr const char* kSource = "src/krnl0lib/usb3vision";

using namespace u3vreg;

// Finds the word anywhere in the vendor text, whatever its case: 'B' (0x42) | 0x20 is 'b' (0x62).
// For a text of 10 characters and a word of 6, starts 0 to 4 are tried; a shorter text never
// matches.
bool containsRestartVendor(const GenTlText& vendor) {
  // Cameras of this maker keep stale transfers on their stream endpoints
  // after a stop unless the host restarts them.
  static const char kWord[] = "baumer";
  const char* text = vendor.c_str();
  const size_t n = std::strlen(text), w = sizeof kWord - 1;
  for (size_t i = 0; i + w <= n; ++i) {
    size_t k = 0;
    while (k < w && (text[i + k] | 0x20) == kWord[k]) ++k;
    if (k == w) return true;
  }
  return false;
}

}  // namespace

U3VDevice::U3VDevice(U3VInterface* iface, DeviceNode* deviceNode) : U3VDeviceInfo(iface, deviceNode) {}

U3VDevice::~U3VDevice() {
  // The event channel is closed and deleted while port and control channel still exist. The
  // control channel goes before usb because its link holds endpoints created on that device.
  if (usb) {
    if (eventChannel != nullptr) eventChannel->close();
    delete eventChannel;
    eventChannel = nullptr;
    delete port;
    port = nullptr;
    delete controlChannel;
    controlChannel = nullptr;
    usb.reset();
  }
  eventHandler = GenTlDeviceEventHandler();
  streamNames.clear();
  endpointAddresses.clear();
}

// A failed read and a missing port both give an empty text, so callers cannot tell them from an
// empty register.
GenTlText U3VDevice::readTextRegister(uint64_t address) {
  char text[kTextRegister] = {};
  if (port == nullptr || port->readMem(address, text, kTextRegister) != 0) return GenTlText();
  // A register filled to its last byte has no terminating zero; strnlen then stops at
  // kTextRegister.
  return GenTlText(text, int32_t(strnlen(text, kTextRegister)));
}

// Read from the camera on each call, unlike the vendor, model and serial texts, which open stores
// once.
GenTlText U3VDevice::getUserDefinedName() {
  if (!(deviceCapability & kCapabilityUserName)) return GenTlText();
  return readTextRegister(kUserDefinedName);
}

GenTlPort* U3VDevice::getPort() { return port; }

int32_t U3VDevice::installErrorHandler(const GenTlDeviceErrorHandler&) {
  return _reportError(QXERROR_NOT_IMPLEMENTED, "Cannot install camera error handler, not supported.", kSource,
                      __LINE__);
}

// open starts an event channel only for a camera whose control capability has kHasEirm. A second
// handler replaces the first.
int32_t U3VDevice::installEventHandler(const GenTlDeviceEventHandler& handler) {
  if (eventChannel == nullptr)
    return _reportError(QXERROR_NOT_SUPPORTED, "Cannot install camera event handler, no event channel.", kSource,
                        __LINE__);
  eventHandler = handler;
  return 0;
}

int32_t U3VDevice::dispatchEvent(GenCpEvent& event) {
  // The wrapper lives on this stack frame, so a handler must not keep its pointer after returning.
  // With no handler installed the event is dropped and the result is still 0.
  U3VDeviceEvent wrapped(&event);
  if (!eventHandler.isDefault()) eventHandler(this, &wrapped);
  return 0;
}

int32_t U3VDevice::open(const GenTlText& id) {
  // A nonzero result from claim means the node was not obtained, and nothing has been created yet.
  if (node->claim(true, 0))
    return _reportError(QXERROR_ALREADY_IN_USE, "Cannot open camera, device already in use.", kSource, __LINE__);
  // The USB device gives the claim back when it goes.
  usb = _Ptr<XhciDevice>(new XhciDevice(static_cast<XhciUsbNode*>(node)));
  int32_t code = usb->init();
  if (code != 0) {
    usb.reset();
    return code;
  }
  {
    // The use is held for the whole block and given back by the guard at each return in it.
    // Failures from here on leave usb set, and the destructor takes down what was built.
    if (!usb->use.enter()) return QXERROR_NOT_READY;
    XhciDevice* held = usb.get();
    ScopeGuard leave([held] { held->use.leave(); });
    const uint8_t* device = usb->deviceDescriptor;
    if (device == nullptr) return QXERROR_NOT_FOUND;
    // Bytes 4 to 6 of a device descriptor are class, subclass and protocol. The second argument of
    // qxErrorCode, 1 to 3, tells the three unsupported-device refusals in this block apart.
    if (device[4] != usbdesc::kMiscClass || device[5] != usbdesc::kIadSubclass || device[6] != usbdesc::kIadProtocol)
      return _reportError(qxErrorCode(QXERROR_UNSUPPORTED_DEVICE, 1), "Cannot open camera, device not a U3V camera.",
                          kSource, __LINE__);
    if (usb->configurations[0] == nullptr) return QXERROR_NOT_FOUND;
    UsbConfiguration configuration(usb->configurations[0], uint32_t(usb->configurationLengths[0]));
    UsbInterface *control = nullptr, *event = nullptr, *stream = nullptr;
    bool association = false;
    for (const _Ptr<UsbInterfaceAssociation>& a : configuration.associations) {
      if (!a->isU3V()) continue;
      association = true;
      // The counter is wider than a byte so that the loop ends even when first plus count passes
      // 255: 250 and 10 give an end of 260, which a uint8_t could never reach.
      for (uint32_t n = a->firstInterface(); n < uint32_t(a->firstInterface()) + a->interfaceCount(); ++n) {
        UsbInterface* i = configuration.interface(uint8_t(n));
        if (i == nullptr || i->interfaceClass() != usbdesc::kMiscClass ||
            i->interfaceSubclass() != usbdesc::kU3VSubclass)
          continue;
        // If two interfaces share a protocol, the later one wins. Event and stream may stay null;
        // a missing control interface ends open below.
        if (i->interfaceProtocol() == usbdesc::kU3VControl) control = i;
        else if (i->interfaceProtocol() == usbdesc::kU3VEvent) event = i;
        else if (i->interfaceProtocol() == usbdesc::kU3VStream) stream = i;
      }
    }
    if (!association || control == nullptr)
      return _reportError(qxErrorCode(QXERROR_UNSUPPORTED_DEVICE, 2), "Cannot open camera, device has no U3V control.",
                          kSource, __LINE__);
    endpointAddresses.clear();
    // Slot 0 is control IN, 1 control OUT, 2 event IN, and stream IN endpoints follow from 3. A
    // stream interface with two of them makes 5 slots. A slot left at 0 means no endpoint was
    // found for it.
    endpointAddresses.insertN(endpointAddresses.end(), 3 + (stream != nullptr ? stream->inEndpoints.size() : 0), 0);
    // Exactly one endpoint each way is required, which also keeps the at(0) calls below within
    // their lists; none is refused like two.
    if (control->inEndpoints.size() != 1 || control->outEndpoints.size() != 1)
      return _reportError(qxErrorCode(QXERROR_UNSUPPORTED_DEVICE, 3),
                          "Cannot open camera, too many endpoints for U3V.", kSource, __LINE__);
    endpointAddresses[0] = (*control->inEndpoints.at(0))->address();
    endpointAddresses[1] = (*control->outEndpoints.at(0))->address();
    // Stays -1 unless the event interface has exactly one IN endpoint, and is handed to
    // U3VEventChannel::start in that state.
    int32_t eventPacketSize = -1;
    if (event != nullptr && event->inEndpoints.size() == 1) {
      endpointAddresses[2] = (*event->inEndpoints.at(0))->address();
      eventPacketSize = (*event->inEndpoints.at(0))->maxPacketSize();
    }
    if (stream != nullptr) {
      for (int32_t i = 0; i < stream->inEndpoints.size(); ++i)
        endpointAddresses[3 + i] = (*stream->inEndpoints.at(i))->address();
    }

    delete controlChannel;
    controlChannel = new U3VControlChannel(this);
    controlChannel->link = new U3VControlLink(controlChannel);
    code = controlChannel->link->open(this, endpointAddresses[0], endpointAddresses[1]);
    if (code != 0) {
      // The channel owns the link and deletes it in its destructor, so the pointer is cleared to
      // prevent a second delete.
      delete controlChannel->link;
      controlChannel->link = nullptr;
      return code;
    }
    controlChannel->installLinkHandler();
    code = controlChannel->open();
    if (code != 0) return code;
    delete port;
    // Must exist before _readRegisters, which uses port without a null check.
    port = new U3VPort(this);

    code = _readRegisters();
    if (code != 0) return code;
    if (controlCapability & kHasEirm) {
      code = U3VEventChannel::start(this, eventPacketSize);
      if (code != 0) return code;
    }
  }
  guid = id;
  // These reads do not fail open: a text that cannot be read is left empty. An empty vendor name
  // also means no endpoint restart on stop.
  vendorName = readTextRegister(kManufacturerName);
  modelName = readTextRegister(kModelName);
  serialNumber = readTextRegister(kSerialNumber);
  deviceVersion = readTextRegister(kDeviceVersion);
  makeDisplayName();
  if (containsRestartVendor(vendorName)) {
    _reportError(0, "For this U3V camera the stream endpoints will be restarted when acquisition is stopped.",
                 kSource, __LINE__);
    restartEndpointsOnStop = 1;
  }
  return 0;
}

// Order matters: the capability bit vouches for the SBRM, its address is the base of the reads
// that follow, and the control capability decides which further blocks are read. The first failing
// read ends the sequence, with earlier fields already overwritten.
int32_t U3VDevice::_readRegisters() {
  int32_t code = port->readMem(kDeviceCapability, &deviceCapability, 8);
  if (code != 0) return code;
  if (!(deviceCapability & kCapabilitySbrm))
    return _reportError(QXERROR_UNSUPPORTED_DEVICE, "Cannot open camera, SBRM missing in device.", kSource, __LINE__);
  if ((code = port->readMem(kSbrmAddress, &sbrmAddress, 8)) != 0) return code;
  // The channel's length limits use these two fields, so command sizes follow the camera's values
  // from here on.
  if ((code = port->readMem(sbrmAddress + kMaxCommandTransfer, &maxCommandTransferLength, 4)) != 0) return code;
  if ((code = port->readMem(sbrmAddress + kMaxAckTransfer, &maxAckTransferLength, 4)) != 0) return code;
  if ((code = port->readMem(sbrmAddress + kControlCapability, &controlCapability, 8)) != 0) return code;
  // Without the bit, sirmAddress and sirmLength keep their former values, so test the capability
  // before using them; the EIRM pair behaves alike.
  if (controlCapability & kHasSirm) {
    if ((code = port->readMem(sbrmAddress + kSirmAddress, &sirmAddress, 8)) != 0) return code;
    if ((code = port->readMem(sbrmAddress + kSirmLength, &sirmLength, 4)) != 0) return code;
  }
  if (controlCapability & kHasEirm) {
    if ((code = port->readMem(sbrmAddress + kEirmAddress, &eirmAddress, 8)) != 0) return code;
    if ((code = port->readMem(sbrmAddress + kEirmLength, &eirmLength, 4)) != 0) return code;
  }
  return 0;
}

// --- streams ----------------------------------------------------------------------------

int32_t U3VDevice::refreshStreams() {
  // A failed read counts as no streams and still returns 0. The count comes from the camera and is
  // capped: 1000 would give 256 names, STREAM_0 to STREAM_255.
  uint32_t count = 0;
  if (port == nullptr || port->readMem(sbrmAddress + kStreamChannels, &count, 4) != 0) count = 0;
  streamNames.clear();
  for (uint32_t i = 0; i < count && i < 256; ++i)
    streamNames.append(GenTlText::format("%s\\STREAM_%d", getId().c_str(), int(i)));
  return 0;
}

GenTlText U3VDevice::getStreamName(int32_t index) {
  // With three names, -3 to 2 pass this check; anything else gives an empty text.
  if (index < -streamNames.size() || index >= streamNames.size()) return GenTlText();
  return *streamNames.at(index);
}

int32_t U3VDevice::openStream(const GenTlText& name, GenTlStream** out) {
  *out = nullptr;
  // Searches the names made by refreshStreams, so before that call nothing is found. The position
  // in the list is also the stream's index.
  for (int32_t i = 0; i < streamNames.size(); ++i) {
    if (!(streamNames[i] == name.c_str())) continue;
    auto* stream = new U3VStream(this, i);
    // The caller receives the stream only after its link has opened; otherwise it is deleted here
    // and the out pointer stays null.
    const int32_t code = stream->openLink(i);
    if (code != 0) {
      delete stream;
      return code;
    }
    *out = stream;
    return 0;
  }
  return _reportError(QXERROR_NOT_FOUND, "Cannot open camera stream, stream not found.", kSource, __LINE__);
}

}  // namespace QXC
