// The parsed tree of one USB configuration descriptor: interfaces by number
// (alternate setting 0 only) with their endpoints and SuperSpeed companions,
// the interface associations, and every descriptor in order. The tree points
// into the descriptor it was built from; nothing is copied.
#pragma once

#include "kptr.h"
#include "ktree.h"
#include "kvector.h"

#include <cstdint>

namespace QXC {

namespace usbdesc {
constexpr uint8_t kInterface = 4, kEndpoint = 5, kInterfaceAssociation = 11, kSuperSpeedCompanion = 0x30;
// The shortest descriptor of each kind that holds the fields read from it.
constexpr uint8_t kInterfaceLength = 9, kEndpointLength = 7, kInterfaceAssociationLength = 8,
                  kSuperSpeedCompanionLength = 6;
// USB3 Vision class codes.
constexpr uint8_t kMiscClass = 0xEF, kIadSubclass = 0x02, kIadProtocol = 0x01;
constexpr uint8_t kU3VSubclass = 0x05, kU3VControl = 0x00, kU3VEvent = 0x01, kU3VStream = 0x02;
constexpr uint8_t kU3VClassSpecific = 0x24, kU3VDeviceInfo = 1;
}  // namespace usbdesc

class UsbEndpoint : public SmartObj {
 public:
  explicit UsbEndpoint(const uint8_t* descriptor) : descriptor(descriptor) {}
  uint8_t address() const { return descriptor[2]; }
  uint16_t maxPacketSize() const { return uint16_t(descriptor[4] | descriptor[5] << 8); }

  const uint8_t* descriptor;
  const uint8_t* companion = nullptr;
};

class UsbInterface : public SmartObj {
 public:
  explicit UsbInterface(const uint8_t* descriptor) : descriptor(descriptor) {}
  uint8_t interfaceClass() const { return descriptor[5]; }
  uint8_t interfaceSubclass() const { return descriptor[6]; }
  uint8_t interfaceProtocol() const { return descriptor[7]; }

  const uint8_t* descriptor;
  _Vector<const uint8_t*> others;
  _Vector<_Ptr<UsbEndpoint>> inEndpoints;
  _Vector<_Ptr<UsbEndpoint>> outEndpoints;
};

class UsbInterfaceAssociation : public SmartObj {
 public:
  explicit UsbInterfaceAssociation(const uint8_t* descriptor) : descriptor(descriptor) {}
  uint8_t firstInterface() const { return descriptor[2]; }
  uint8_t interfaceCount() const { return descriptor[3]; }
  bool isU3V() const {
    return descriptor[4] == usbdesc::kMiscClass && descriptor[5] == usbdesc::kU3VSubclass &&
           descriptor[6] == usbdesc::kU3VControl;
  }

  const uint8_t* descriptor;
};

class UsbConfiguration {
 public:
  // configuration: the whole configuration descriptor as read, size bytes;
  // a wTotalLength beyond them is as malformed as one that disagrees with
  // the descriptors.
  UsbConfiguration(const uint8_t* configuration, uint32_t size);

  // Null when the configuration has no interface of that number.
  UsbInterface* interface(uint8_t number) const;

  _Map<uint8_t, _Ptr<UsbInterface>> interfaces;
  _Vector<_Ptr<UsbInterfaceAssociation>> associations;
  _Vector<const uint8_t*> descriptors;
  int32_t skipped = 0;
};

}  // namespace QXC
