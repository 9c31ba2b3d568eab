// A USB device behind the driver's XHCI controller as its user opens it:
// the cached descriptors, the selected configuration with one endpoint
// control per endpoint, control requests on the default endpoint and the
// endpoints the user opened.
#pragma once

#include "kptr.h"
#include "krnl0lib/devices/devicenode.h"
#include "krnl0lib/devices/xhci/xhciendpoint.h"
#include "krnl0lib/devices/xhci/xhciring.h"

#include <cstdint>

namespace QXC {

class XhciDeviceControl;
class XhciUsbNode;

class XhciDevice : public Device {
 public:
  static constexpr int32_t kMaxConfigurations = 256;

  // The caller has claimed node.
  explicit XhciDevice(XhciUsbNode* node);
  ~XhciDevice() override;

  int32_t init();
  // A descriptor read with GET_DESCRIPTOR and copied into a new kernel
  // block that is mapped into the calling application too.
  int32_t readDescriptorMapped(int32_t type, int32_t index, int32_t wIndex, void** application, uint8_t** kernel);
  int32_t setConfiguration(int32_t value);
  // request: {request type, request, value, index}.
  int32_t controlRequest(const int32_t request[4], void* buffer, int32_t length, int32_t* transferred);
  int32_t createEndPoint(_Ptr<XhciEndPoint>* out, int32_t address, int32_t packetSize, int32_t packetCount,
                         bool map);
  // Selects an alternate setting for an interface (takes effect at the next
  // configuration).
  void selectAlternate(uint8_t interfaceNumber, uint8_t alternate);

  void _unlinkEndPoint(XhciEndPoint* endpoint);
  void _releaseDci(int32_t dciMinusOne) { __atomic_store_n(&dciInUse[dciMinusOne], uint8_t(0), __ATOMIC_SEQ_CST); }
  int32_t _configureEndpoints(int32_t configurationIndex);
  int32_t _deconfigure();
  int32_t _createEndpointControl(const uint8_t* endpoint, const uint8_t* companion);

  XhciUsbNode* usbNode;
  XhciAccess access;
  XhciDeviceControl* deviceControl = nullptr;
  uint8_t* deviceDescriptor = nullptr;
  void* deviceDescriptorMapping = nullptr;
  uint8_t* configurations[kMaxConfigurations] = {};
  void* configurationMappings[kMaxConfigurations] = {};
  int32_t configurationLengths[kMaxConfigurations] = {};
  int32_t configurationIndex = -1;
  uint8_t alternates[256] = {};  // by interface number; 0 when none chosen
  XhciUseCounter use;
  XhciMutex listMutex;
  XhciEndPoint* endpoints[31] = {};
  int32_t endpointCount = 0;
  volatile uint8_t dciInUse[31] = {};
};

}  // namespace QXC
