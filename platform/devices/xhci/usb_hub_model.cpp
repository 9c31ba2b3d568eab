/*
 * Answers hub class requests for a fixed set of downstream ports and reports their pending
 * changes. attach() records a connection, but the host must power the port and then reset it
 * before downstream() hands the device out. Connections and resets leave bits in the port's change
 * word, which bulkIn() reports as a bitmap until ClearFeature requests remove them. The ports are
 * guarded by lock_, which otherRequest() and statusOf() expect to be held already.
 */
#include "usb_hub_model.h"

namespace devices {

namespace {
constexpr uint8_t kClassHub = 9;
constexpr uint8_t kRequestTypeClassDevice = 0x20;
constexpr uint8_t kRequestTypeClassOther = 0x23;
constexpr uint8_t kRecipientMask = 0x1F;
constexpr uint8_t kRecipientDevice = 0;
constexpr uint8_t kRecipientOther = 3;

std::vector<uint8_t> hubDeviceDescriptor() {
  return {18, usb::kDescriptorDevice, 0x00, 0x02,  // bcdUSB 2.00
          kClassHub, 0, 1,                          // hub, single TT
          64,
          uint8_t(UsbHubModel::kVendorId), uint8_t(UsbHubModel::kVendorId >> 8),
          uint8_t(UsbHubModel::kProductId), uint8_t(UsbHubModel::kProductId >> 8),
          0x00, 0x01, 0, 0, 0, 1};
}

std::vector<uint8_t> hubConfiguration() {
  std::vector<uint8_t> c = {9, usb::kDescriptorConfiguration, 0, 0, 1, 1, 0, 0xE0, 0,
                            9, usb::kDescriptorInterface, 0, 0, 1, kClassHub, 0, 0, 0,
                            7, usb::kDescriptorEndpoint, UsbHubModel::kStatusEndpoint, 0x03, 1, 0, 12};
  // The total covers all three descriptors, 9 + 9 + 7 = 25 bytes; it fits the low byte, so the
  // high byte stays 0.
  c[2] = uint8_t(c.size());
  return c;
}
}  // namespace

UsbHubModel::UsbHubModel() : DescribedUsbDevice(usb::kSpeedHigh, hubDeviceDescriptor(), {hubConfiguration()}) {}

void UsbHubModel::attach(uint8_t port, UsbDeviceModel* device) {
  {
    std::lock_guard<std::mutex> hold(lock_);
    if (port == 0 || port > kPorts) return;
    Port& p = ports_[port - 1];
    if (p.device != nullptr) p.device->setKick(nullptr);
    p.device = device;
    // Power survives a replug but enable does not, so a new device stays unreachable until the
    // next port reset. Unplugging takes 0x0103 to 0x0100; plugging in again gives 0x0101.
    p.status &= uint16_t(~(kStatusEnable | kStatusConnection));
    if (device != nullptr) p.status |= kStatusConnection;
    p.change |= kChangeConnection;
    // Kicks climb the tree: the device calls this hub's kick, which calls the hook set by whatever
    // the hub is plugged into.
    if (device != nullptr) device->setKick([this] { kick(); });
  }
  // Runs after lock_ is released, because the hook can come straight back into bulkIn(), which
  // takes the same non-recursive mutex.
  kick();
}

UsbDeviceModel* UsbHubModel::downstream(uint8_t port) {
  std::lock_guard<std::mutex> hold(lock_);
  if (port == 0 || port > kPorts) return nullptr;
  const Port& p = ports_[port - 1];
  return (p.status & kStatusEnable) != 0 ? p.device : nullptr;
}

// Speed bits are worked out on each read and never stored. A powered, enabled port with a
// high-speed device turns 0x0103 into 0x0503; full speed leaves both speed bits clear.
uint16_t UsbHubModel::statusOf(const Port& p) const {
  uint16_t status = p.status;
  if (p.device != nullptr && (status & kStatusEnable) != 0) {
    if (p.device->speed() == usb::kSpeedLow) status |= kStatusLowSpeed;
    if (p.device->speed() == usb::kSpeedHigh) status |= kStatusHighSpeed;
  }
  return status;
}

uint16_t UsbHubModel::portStatus(uint8_t port) {
  std::lock_guard<std::mutex> hold(lock_);
  return port >= 1 && port <= kPorts ? statusOf(ports_[port - 1]) : 0;
}

uint16_t UsbHubModel::portChange(uint8_t port) {
  std::lock_guard<std::mutex> hold(lock_);
  return port >= 1 && port <= kPorts ? ports_[port - 1].change : 0;
}

// Called by control() under the device's lock.
UsbResult UsbHubModel::otherRequest(const UsbSetup& setup, std::vector<uint8_t>& data) {
  // For example, 0xA3 splits into recipient 3 (a port), class type 0x20 and direction IN.
  const uint8_t recipient = setup.requestType & kRecipientMask;
  const bool in = (setup.requestType & 0x80) != 0;
  if ((setup.requestType & 0x60) != kRequestTypeClassDevice) return UsbResult::Stall;
  if (recipient == kRecipientDevice) {
    if (in && setup.request == usb::kRequestGetDescriptor && (setup.value >> 8) == kDescriptorHub) {
      // Power switched per port, 50 ms to power good, no removable ports.
      data = {9, kDescriptorHub, kPorts, 0x09, 0x00, 25, 0, 0x00, 0xFF};
      return UsbResult::Ok;
    }
    if (in && setup.request == usb::kRequestGetStatus) {
      data = {0, 0, 0, 0};
      return UsbResult::Ok;
    }
    return UsbResult::Stall;
  }
  if (recipient != kRecipientOther || setup.index == 0 || setup.index > kPorts) return UsbResult::Stall;
  Port& p = ports_[setup.index - 1];
  switch (setup.request) {
    case usb::kRequestGetStatus: {
      if (!in) return UsbResult::Stall;
      const uint16_t status = statusOf(p);
      // Little-endian, status word first: status 0x0503 with change 0x0011 goes out as 03 05 11
      // 00.
      data = {uint8_t(status), uint8_t(status >> 8), uint8_t(p.change), uint8_t(p.change >> 8)};
      return UsbResult::Ok;
    }
    case usb::kRequestSetFeature:
      if (setup.requestType != kRequestTypeClassOther) return UsbResult::Stall;
      if (setup.value == kFeaturePortPower) {
        p.status |= kStatusPower;
      } else if (setup.value == kFeaturePortReset) {
        // The reset ends at once: the port is enabled when a device is there.
        if (p.device != nullptr && (p.status & kStatusPower) != 0) {
          p.status |= kStatusEnable;
          p.change |= kChangeReset;
        }
      } else {
        return UsbResult::Stall;
      }
      return UsbResult::Ok;
    case usb::kRequestClearFeature:
      if (setup.requestType != kRequestTypeClassOther) return UsbResult::Stall;
      switch (setup.value) {
        // Disabling hides the device from downstream() while the connection bit stays; another
        // reset brings it back.
        case kFeaturePortEnable: p.status &= uint16_t(~kStatusEnable); break;
        case kFeatureCPortConnection: p.change &= uint16_t(~kChangeConnection); break;
        case kFeatureCPortEnable: p.change &= uint16_t(~kChangeEnable); break;
        case kFeatureCPortReset: p.change &= uint16_t(~kChangeReset); break;
        default: return UsbResult::Stall;
      }
      return UsbResult::Ok;
    default:
      return UsbResult::Stall;
  }
}

UsbResult UsbHubModel::bulkOut(uint8_t, const std::vector<uint8_t>&) { return UsbResult::Stall; }

// Port n sets bit n, so a change on port 3 alone gives 0x08; bit 0 is left clear. Reading consumes
// nothing: the same bitmap returns until the port's change bits are cleared.
UsbResult UsbHubModel::bulkIn(uint8_t endpoint, size_t maxLength, std::vector<uint8_t>& data) {
  std::lock_guard<std::mutex> hold(lock_);
  if (stallsNow(endpoint)) return UsbResult::Stall;
  if (endpoint != kStatusEndpoint || maxLength == 0) return UsbResult::Nak;
  uint8_t bitmap = 0;
  for (uint8_t i = 0; i < kPorts; ++i) {
    if (ports_[i].change != 0) bitmap |= uint8_t(1u << (i + 1));
  }
  if (bitmap == 0) return UsbResult::Nak;
  data = {bitmap};
  return UsbResult::Ok;
}

}  // namespace devices
