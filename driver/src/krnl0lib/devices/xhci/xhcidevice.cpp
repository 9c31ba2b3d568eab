// USB devices behind the XHCI controller: descriptors, configuration,
// control requests and endpoint creation.
#include "krnl0lib/devices/xhci/xhcidevice.h"

#include "cpl/errorreport.h"
#include "kksyslib/sysmemory.h"
#include "kscopeguard.h"
#include "krnl0lib/devices/xhci/xhcicontroller.h"
#include "qxerror.h"

#include <cstring>

namespace QXC {

namespace {
constexpr const char* kSource = "src/krnl0lib/xhciprotocol";
constexpr uint8_t kDescriptorDevice = 1;
constexpr uint8_t kDescriptorConfiguration = 2;
constexpr uint8_t kDescriptorInterface = 4;
constexpr uint8_t kDescriptorEndpoint = 5;
constexpr uint8_t kDescriptorOtherSpeed = 7;
constexpr uint8_t kDescriptorCompanion = 0x30;
constexpr int32_t kRequestGetDescriptor = 6;
constexpr int32_t kRequestSetConfiguration = 9;
constexpr int32_t kDeviceDescriptorLength = 18;
constexpr int32_t kEndpointDescriptorLength = 7;
constexpr int32_t kCompanionLength = 6;
// Drop flags for input control entry 0: bits 2 to 31 stand for DCI 2 to 31. Bits 0 and 1 stay
// clear because the slot context and the default control endpoint must survive a deconfigure.
constexpr uint32_t kDropAllEndpoints = 0xFFFFFFFC;
}  // namespace

XhciDevice::XhciDevice(XhciUsbNode* usb) : usbNode(usb) {
  node = usb;
  if (auto* controllerNode = static_cast<PciNode*>(usb->parent)) access.bind(controllerNode);
}

XhciDevice::~XhciDevice() {
  // The back pointer is cleared only while it still names this object, so a device that took over
  // the node meanwhile keeps its link.
  if (usbNode->device == this) usbNode->device = nullptr;
  usbNode->claim(false, 0);
  // Each copy goes with its application view (in the process that made it).
  _freeMappedMem(deviceDescriptor);
  for (int32_t i = kMaxConfigurations - 1; i >= 0; --i) _freeMappedMem(configurations[i]);
  // Pairs with the addReference in init; the pointer stays null when init returned before taking
  // it.
  if (deviceControl != nullptr) deviceControl->release();
}

// Only records the choice. It takes effect when _configureEndpoints next walks the descriptors, so
// endpoints already created stay as they are until setConfiguration runs again.
void XhciDevice::selectAlternate(uint8_t interfaceNumber, uint8_t alternate) { alternates[interfaceNumber] = alternate; }

int32_t XhciDevice::init() {
  if (!use.enter()) return QXERROR_NOT_READY;
  ScopeGuard leave([this] { use.leave(); });
  if (usbNode->deviceControl == nullptr)
    return _reportError(qxErrorCode(QXERROR_NOT_FOUND, 1), "Invalid Endpoint", kSource, __LINE__);
  deviceControl = usbNode->deviceControl;
  // The reference is taken before any step that can fail, so the destructor can release it no
  // matter where init stops.
  deviceControl->addReference();
  usbNode->device = this;
  // The device control belongs to the node and can outlive an XhciDevice, so endpoints left by an
  // earlier user are dropped before new ones are set up.
  int32_t code = _deconfigure();
  if (code != 0) return _reportError(code, "Failed to init device control", kSource, __LINE__);
  code = readDescriptorMapped(kDescriptorDevice, 0, 0, &deviceDescriptorMapping, &deviceDescriptor);
  // readDescriptorMapped accepts any descriptor of two bytes or more, but byte 17, the
  // configuration count, is read below. An 8-byte answer would put that read past the copy.
  if (code == 0 && deviceDescriptor[0] < kDeviceDescriptorLength) {
    _freeMappedMem(deviceDescriptor);
    deviceDescriptor = nullptr;
    deviceDescriptorMapping = nullptr;
    code = _reportError(QXERROR_XHCI_COMMAND, "Device descriptor too short", kSource, __LINE__);
  }
  if (code != 0) {
    _reportError(code, "Failed to read device descriptor", kSource, __LINE__);
    return _reportError(code, "Failed to read descriptors", kSource, __LINE__);
  }
  const int32_t count = deviceDescriptor[17];
  for (int32_t i = 0; i < count; ++i) {
    code = readDescriptorMapped(kDescriptorConfiguration, i, 0, &configurationMappings[i], &configurations[i]);
    if (code != 0) {
      _reportError(code, "Failed to read configuration descriptor", kSource, __LINE__);
      return _reportError(code, "Failed to read descriptors", kSource, __LINE__);
    }
    // Total length, little endian: bytes 0x20 and 0x00 give 32. readDescriptorMapped has already
    // checked it against the bytes received, so it can bound the walk in _configureEndpoints.
    configurationLengths[i] = configurations[i][2] | configurations[i][3] << 8;
  }
  // This is a configuration value, not an index. The header that readDescriptorMapped makes up
  // carries value 1 as well, so such a device is found here too.
  code = setConfiguration(1);
  if (code != 0) return _reportError(code, "Failed to set configuration", kSource, __LINE__);
  return 0;
}

// Reads into the descriptor buffer of the device control, which the next read overwrites, then
// copies the result into a mapped block of exactly the descriptor's length. Both outputs stay null
// on failure.
int32_t XhciDevice::readDescriptorMapped(int32_t type, int32_t index, int32_t wIndex, void** application,
                                         uint8_t** kernel) {
  *application = nullptr;
  *kernel = nullptr;
  uint8_t* buffer = deviceControl->descriptorBuffer;
  int32_t got = 0;
  // The value holds the type in its high byte and the index in its low byte: configuration 1 is
  // requested as 0x0201.
  const int32_t request[4] = {0x80, kRequestGetDescriptor, type << 8 | (index & 0xFF), wIndex};
  int32_t code = controlRequest(request, buffer, deviceControl->descriptorLength, &got);
  if (code != 0) return _reportError(code, "Failed to get device descriptor", kSource, __LINE__);
  // Every length below is bounded by what arrived.
  int32_t length = -1;
  bool madeUp = false;
  if (got >= 2 && type != kDescriptorConfiguration) {
    length = buffer[0] <= got ? buffer[0] : -1;
  } else if (got >= 4 && (buffer[1] == kDescriptorConfiguration || buffer[1] == kDescriptorOtherSpeed)) {
    const int32_t total = buffer[2] | buffer[3] << 8;
    // A configuration cut short by the buffer or the device is refused, not truncated: a total of
    // 300 with 255 bytes received gives -1 and ends in the error below.
    length = total <= got && total >= 9 ? total : -1;
  } else if (got >= 9 && buffer[1] == kDescriptorInterface) {
    const int32_t endpoints = buffer[4];
    if (9 + kEndpointDescriptorLength * endpoints <= got) {
      // The interface answer lacks the 9-byte configuration header, so room for it is added. With
      // two endpoints, 9 + 14 = 23 bytes must have arrived and the copy becomes 32 bytes long.
      length = 18 + kEndpointDescriptorLength * endpoints;
      madeUp = true;
    }
  }
  if (length < 2)
    return _reportError(QXERROR_XHCI_COMMAND, "Failed to read device descriptor", kSource, __LINE__);
  // The copy is a block that the calling application sees too.
  void* view = nullptr;
  void* block = nullptr;
  if (!_allocMappedMem(&view, &block, uint32_t(length)))
    return _reportError(qxErrorCode(QXERROR_NO_MEMORY, 3), "Failed to map into user space", kSource, __LINE__);
  auto* copy = static_cast<uint8_t*>(block);
  if (madeUp) {
    // A device that answers with its interface gets a configuration around it.
    const uint8_t header[9] = {9, kDescriptorConfiguration, uint8_t(length), uint8_t(length >> 8), 1, 1, 0, 0, 0};
    std::memcpy(copy, header, 9);
    std::memcpy(copy + 9, buffer, size_t(length - 9));
  } else {
    std::memcpy(copy, buffer, size_t(length));
  }
  *kernel = copy;
  *application = view;
  return 0;
}

int32_t XhciDevice::controlRequest(const int32_t request[4], void* buffer, int32_t length, int32_t* transferred) {
  if (deviceControl == nullptr) return QXERROR_DEVICE_GONE;
  return deviceControl->controlTransfer(request, buffer, length, transferred);
}

int32_t XhciDevice::setConfiguration(int32_t value) {
  int32_t index = -1;
  // init fills the array from index 0 without gaps, so the first null ends the search. Byte 5 is
  // the value the device knows the configuration by, which need not equal its index.
  for (int32_t i = 0; i < kMaxConfigurations && configurations[i] != nullptr; ++i) {
    if (configurations[i][5] == value) {
      index = i;
      break;
    }
  }
  if (index < 0) return _reportError(QXERROR_BAD_INDEX, "Configuration value not found", kSource, __LINE__);
  // The controller's endpoints are set up before the device is told to switch; configurationIndex
  // follows only after the device has accepted the request.
  int32_t code = _configureEndpoints(index);
  if (code != 0) return _reportError(code, "Could not configure endpoints", kSource, __LINE__);
  const int32_t request[4] = {0, kRequestSetConfiguration, value, 0};
  code = controlRequest(request, nullptr, 0, nullptr);
  if (code != 0) return _reportError(code, "Failed to select configuration", kSource, __LINE__);
  configurationIndex = index;
  return 0;
}

int32_t XhciDevice::_deconfigure() {
  XhciDeviceControl* dc = deviceControl;
  if (dc->configured != 0) {
    dc->clearInput();
    dc->inputEntry(0)[0] = kDropAllEndpoints;
    // On failure nothing below runs: the endpoint records and the configured mark stay, so a later
    // call tries the command again.
    if (_xhciDeconfigure(dc->controller, dc->slotId, dc->inputContextPhysical) != 0) return QXERROR_NOT_READY;
    dc->configured = 0;
  }
  // Runs even when configured is 0, since _createEndpointControl lists a record before the steps
  // that can fail and relies on this loop to free it.
  for (int32_t i = 0; i < dc->endpointCount; ++i) dc->endpointList[i]->free();
  dc->endpointCount = 0;
  std::memset(dc->endpointTable, 0, sizeof dc->endpointTable);
  return 0;
}

int32_t XhciDevice::_configureEndpoints(int32_t index) {
  int32_t code = _deconfigure();
  if (code != 0) return _reportError(code, "Failed to init device control", kSource, __LINE__);
  const uint8_t* d = configurations[index];
  const int32_t total = configurationLengths[index];
  bool counts = false;
  // An endpoint waits here until the walk shows whether a companion descriptor follows it, because
  // both are needed together to create its control.
  const uint8_t* pending = nullptr;
  for (int32_t at = 0; at + 2 <= total;) {
    const int32_t length = d[at];
    // A length of 0 would keep the walk in place forever, and one past the total would read beyond
    // the copy. Either ends the walk without an error, and endpoints found so far still count.
    if (length < 2 || at + length > total) break;
    const uint8_t type = d[at + 1];
    if (type == kDescriptorInterface && length >= 9) {
      // Endpoints count only under the alternate setting chosen for their interface. With
      // alternate 1 selected for interface 0, those listed under alternate 0 are skipped.
      counts = d[at + 3] == alternates[d[at + 2]];
    } else if (type == kDescriptorEndpoint && length >= kEndpointDescriptorLength) {
      // A second endpoint descriptor means the waiting one has no companion, so it is created
      // without one.
      if (pending != nullptr && (code = _createEndpointControl(pending, nullptr)) != 0) break;
      pending = counts ? d + at : nullptr;
    } else if (type == kDescriptorCompanion && length >= kCompanionLength && pending != nullptr) {
      code = _createEndpointControl(pending, d + at);
      pending = nullptr;
      if (code != 0) break;
    }
    at += length;
  }
  // The last endpoint has no successor to trigger its creation. After a failure in the loop it is
  // left out.
  if (code == 0 && pending != nullptr) code = _createEndpointControl(pending, nullptr);
  if (code != 0) return _reportError(code, "Failed to configure endpoint", kSource, __LINE__);
  return 0;
}

int32_t XhciDevice::_createEndpointControl(const uint8_t* endpoint, const uint8_t* companion) {
  XhciDeviceControl* dc = deviceControl;
  const int32_t address = endpoint[2];
  // DCI is twice the endpoint number, plus one for IN: address 0x81 gives 3 and 0x02 gives 4.
  // Values below 2 are endpoint 0, which has its own control ring and is refused here.
  const uint32_t dci = uint32_t((address << 1) & 0x1F) | uint32_t(address >> 7 & 1);
  if (dci < 2 || dc->endpointTable[dci - 1] != nullptr)
    return _reportError(QXERROR_BAD_VALUE, "Invalid Endpoint address", kSource, __LINE__);
  auto* control = new XhciEndPointControl(dc, dci);
  dc->endpointList[dc->endpointCount++] = control;
  dc->endpointTable[dci - 1] = control;
  if (control->init(endpoint, companion) != 0)
    return _reportError(QXERROR_XHCI_COMMAND, "Failed to create endpoint control", kSource, __LINE__);
  if (control->configure() != 0)
    return _reportError(QXERROR_XHCI_COMMAND, "Failed to configure endpoint control", kSource, __LINE__);
  // Each endpoint gets its own command. Only this step's code reaches the caller unchanged;
  // failures of init and configure are reported as QXERROR_XHCI_COMMAND.
  const int32_t code = _xhciConfigureEndpoint(dc->controller, dc->slotId, dc->inputContextPhysical);
  if (code != 0) return code;
  // From here on _deconfigure must send the drop command before it frees the records.
  dc->configured = 1;
  return 0;
}

int32_t XhciDevice::createEndPoint(_Ptr<XhciEndPoint>* out, int32_t address, int32_t packetSize, int32_t packetCount,
                                   bool map) {
  // Only the number bits 0 to 3 and the direction bit 7 may be set. Address 0 would give index -1
  // below; the remaining addresses give 0 to 30.
  if (address == 0 || (address & ~0x8F) != 0)
    return _reportError(qxErrorCode(QXERROR_BAD_VALUE, 2), "Invalid Endpoint address", kSource, __LINE__);
  const int32_t dciMinusOne = int32_t(uint32_t((address << 1) & 0x1F) | uint32_t(address >> 7 & 1)) - 1;
  uint8_t expected = 0;
  // The atomic exchange lets just one of several simultaneous callers claim a DCI; the others get
  // QXERROR_ALREADY_IN_USE.
  if (!__atomic_compare_exchange_n(&dciInUse[dciMinusOne], &expected, uint8_t(1), false, __ATOMIC_SEQ_CST,
                                   __ATOMIC_SEQ_CST))
    return _reportError(QXERROR_ALREADY_IN_USE, "Endpoint already used", kSource, __LINE__);
  *out = _Ptr<XhciEndPoint>(new XhciEndPoint(this, address, packetSize, packetCount, map));
  const int32_t code = (*out)->init();
  if (code != 0) return _reportError(code, "Failed to create Xhci endpoint", kSource, __LINE__);
  // The endpoint is listed only after its init succeeded. The lock covers just the list update,
  // and _unlinkEndPoint takes the same one.
  XhciMutexGuard hold(listMutex);
  endpoints[endpointCount++] = out->get();
  return 0;
}

void XhciDevice::_unlinkEndPoint(XhciEndPoint* endpoint) {
  XhciMutexGuard hold(listMutex);
  for (int32_t i = 0; i < endpointCount; ++i) {
    if (endpoints[i] == endpoint) {
      // The last entry fills the gap, so the list stays dense but loses its order: removing A from
      // A, B, C leaves C, B. An endpoint that was never listed changes nothing.
      endpoints[i] = endpoints[--endpointCount];
      endpoints[endpointCount] = nullptr;
      return;
    }
  }
}

}  // namespace QXC
