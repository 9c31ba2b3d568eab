/*
 * Answers USB control requests from descriptor bytes given at construction, and tracks the
 * address, the configuration and the halted endpoints. control() records every request, handles
 * the standard ones itself and passes the rest to otherRequest(), which stalls here. stallNext()
 * arms a stall that stallsNow() turns into a halt when the endpoint is next used. One lock guards
 * all of this state.
 */
#include "usb_device_model.h"

namespace devices {

DescribedUsbDevice::DescribedUsbDevice(uint8_t speed, std::vector<uint8_t> device,
                                       std::vector<std::vector<uint8_t>> configurations,
                                       std::vector<std::vector<uint8_t>> strings)
    : speed_(speed), device_(std::move(device)), configurations_(std::move(configurations)),
      strings_(std::move(strings)) {}

// On endpoint 0 the stall hits one control request and is gone. On other endpoints it becomes a
// halt that lasts until the host clears it or sets a configuration.
void DescribedUsbDevice::stallNext(uint8_t endpoint) {
  std::lock_guard<std::mutex> hold(lock_);
  stallNext_.insert(endpoint);
}

bool DescribedUsbDevice::halted(uint8_t endpoint) {
  std::lock_guard<std::mutex> hold(lock_);
  return halted_.count(endpoint) != 0;
}

uint8_t DescribedUsbDevice::configuration() {
  std::lock_guard<std::mutex> hold(lock_);
  return configuration_;
}

uint8_t DescribedUsbDevice::address() {
  std::lock_guard<std::mutex> hold(lock_);
  return address_;
}

std::vector<UsbSetup> DescribedUsbDevice::requests() {
  std::lock_guard<std::mutex> hold(lock_);
  return requests_;
}

// Takes no lock itself: the caller must hold lock_, which is not recursive. An armed stall is used
// up here, but the halt it leaves keeps later calls returning true.
bool DescribedUsbDevice::stallsNow(uint8_t endpoint) {
  if (stallNext_.erase(endpoint) != 0) halted_.insert(endpoint);
  return halted_.count(endpoint) != 0;
}

UsbResult DescribedUsbDevice::otherRequest(const UsbSetup&, std::vector<uint8_t>&) { return UsbResult::Stall; }

UsbResult DescribedUsbDevice::control(const UsbSetup& setup, std::vector<uint8_t>& data) {
  std::lock_guard<std::mutex> hold(lock_);
  // Recorded before anything can fail, so stalled requests appear in requests() too.
  requests_.push_back(setup);
  if (stallNext_.erase(0) != 0) return UsbResult::Stall;  // a control stall ends with the request
  // Bits 5 and 6 give the request type, zero being standard: 0x80 is handled here, 0x21 goes to
  // otherRequest().
  const bool standard = (setup.requestType & 0x60) == 0;
  if (!standard) return otherRequest(setup, data);
  const uint8_t recipient = setup.requestType & 0x1F;
  switch (setup.request) {
    case usb::kRequestGetDescriptor: {
      // The high byte of value is the descriptor type and the low byte its index, so 0x0302 asks
      // for string 2. The whole descriptor is returned; the requested length is not applied here.
      const uint8_t type = uint8_t(setup.value >> 8);
      const uint8_t index = uint8_t(setup.value);
      if (type == usb::kDescriptorDevice) {
        data = device_;
      } else if (type == usb::kDescriptorConfiguration && index < configurations_.size()) {
        data = configurations_[index];
      } else if (type == usb::kDescriptorString && index < strings_.size()) {
        data = strings_[index];
      } else {
        return UsbResult::Stall;
      }
      return UsbResult::Ok;
    }
    case usb::kRequestSetAddress:
      address_ = uint8_t(setup.value);
      return UsbResult::Ok;
    case usb::kRequestSetConfiguration:
      configuration_ = uint8_t(setup.value);
      // Setting a configuration lifts every halt, but stalls still armed in stallNext_ remain.
      halted_.clear();
      return UsbResult::Ok;
    case usb::kRequestGetConfiguration:
      data = {configuration_};
      return UsbResult::Ok;
    case usb::kRequestSetInterface:
      return UsbResult::Ok;
    case usb::kRequestGetStatus:
      // The answer is two bytes, with bit 0 of the first set for a halted endpoint. Other
      // recipients get zeros.
      data = {uint8_t(recipient == usb::kRecipientEndpoint && halted_.count(uint8_t(setup.index)) ? 1 : 0), 0};
      return UsbResult::Ok;
    case usb::kRequestClearFeature:
    case usb::kRequestSetFeature:
      // Endpoint halt is the only feature supported. The endpoint number in index includes the
      // direction bit, so 0x82 and 0x02 are halted separately.
      if (recipient != usb::kRecipientEndpoint || setup.value != usb::kFeatureEndpointHalt) return UsbResult::Stall;
      if (setup.request == usb::kRequestSetFeature)
        halted_.insert(uint8_t(setup.index));
      else
        halted_.erase(uint8_t(setup.index));
      return UsbResult::Ok;
    default:
      return UsbResult::Stall;
  }
}

}  // namespace devices
