#include "krnl0lib/camera/usbconfiguration.h"

namespace QXC {

using namespace usbdesc;

UsbConfiguration::UsbConfiguration(const uint8_t* configuration, uint32_t size) {
  if (size < 4) return;
  const uint32_t total = uint32_t(configuration[2] | configuration[3] << 8);
  if (total > size) return;
  uint32_t offset = 0;
  while (offset + 2 <= total) {
    const uint8_t length = configuration[offset];
    // A zero length would never end and a length of 1 has no type; both are
    // as malformed as a wrong total.
    if (length < 2) break;
    descriptors.append(configuration + offset);
    offset += length;
  }
  if (offset != total) {
    descriptors.clear();
    return;
  }
  UsbInterface* current = nullptr;
  UsbEndpoint* endpoint = nullptr;
  for (const uint8_t* d : descriptors) {
    // One shorter than its kind is skipped: its fields would be read from
    // the descriptor after it.
    const uint8_t needed = d[1] == kInterface ? kInterfaceLength
                           : d[1] == kEndpoint ? kEndpointLength
                           : d[1] == kInterfaceAssociation ? kInterfaceAssociationLength
                           : d[1] == kSuperSpeedCompanion ? kSuperSpeedCompanionLength
                                                          : 2;
    if (d[0] < needed) {
      ++skipped;
      continue;
    }
    switch (d[1]) {
      case kInterface: {
        endpoint = nullptr;
        if (d[3] != 0) {
          current = nullptr;
          ++skipped;
          break;
        }
        _Ptr<UsbInterface> created(new UsbInterface(d));
        if (interfaces.find(d[2]) == interfaces.end()) interfaces.insert(d[2], created);
        current = created.get();
        // The tree keeps only the first of two interfaces with one number;
        // the second still collects its descriptors, then goes.
        if (interfaces.find(d[2])->value.get() != current) current = nullptr, ++skipped;
        break;
      }
      case kEndpoint:
        if (current == nullptr) {
          ++skipped;
          break;
        }
        {
          _Ptr<UsbEndpoint> created(new UsbEndpoint(d));
          endpoint = created.get();
          if (d[2] & 0x80) current->inEndpoints.append(created);
          else current->outEndpoints.append(created);
        }
        break;
      case kInterfaceAssociation:
        associations.append(_Ptr<UsbInterfaceAssociation>(new UsbInterfaceAssociation(d)));
        current = nullptr;
        endpoint = nullptr;
        break;
      case kSuperSpeedCompanion:
        if (endpoint == nullptr) {
          ++skipped;
          break;
        }
        endpoint->companion = d;
        endpoint = nullptr;
        break;
      default:
        if (current == nullptr) ++skipped;
        else current->others.append(d);
        break;
    }
  }
}

UsbInterface* UsbConfiguration::interface(uint8_t number) const {
  auto it = interfaces.find(number);
  return it != interfaces.end() ? it->value.get() : nullptr;
}

}  // namespace QXC
