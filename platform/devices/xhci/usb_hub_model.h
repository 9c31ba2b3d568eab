// A high-speed USB hub: its own descriptors and hub descriptor, the port
// requests of the hub class (status, power, reset and their change bits) and
// a status-change bitmap on its interrupt IN endpoint. Devices plugged into
// its downstream ports are reached by the controller through the route
// string of their slot.
#pragma once

#include "usb_device_model.h"

#include <array>

namespace devices {

class UsbHubModel : public DescribedUsbDevice {
 public:
  static constexpr uint8_t kPorts = 4;
  static constexpr uint8_t kStatusEndpoint = 0x81;
  static constexpr uint16_t kVendorId = 0x1209;
  static constexpr uint16_t kProductId = 0x4B55;

  // Hub class requests and port features.
  static constexpr uint8_t kDescriptorHub = 0x29;
  static constexpr uint16_t kFeaturePortEnable = 1;
  static constexpr uint16_t kFeaturePortReset = 4;
  static constexpr uint16_t kFeaturePortPower = 8;
  static constexpr uint16_t kFeatureCPortConnection = 16;
  static constexpr uint16_t kFeatureCPortEnable = 17;
  static constexpr uint16_t kFeatureCPortReset = 20;
  // wPortStatus and wPortChange bits.
  static constexpr uint16_t kStatusConnection = 1u << 0;
  static constexpr uint16_t kStatusEnable = 1u << 1;
  static constexpr uint16_t kStatusReset = 1u << 4;
  static constexpr uint16_t kStatusPower = 1u << 8;
  static constexpr uint16_t kStatusLowSpeed = 1u << 9;
  static constexpr uint16_t kStatusHighSpeed = 1u << 10;
  static constexpr uint16_t kChangeConnection = 1u << 0;
  static constexpr uint16_t kChangeEnable = 1u << 1;
  static constexpr uint16_t kChangeReset = 1u << 4;

  UsbHubModel();

  // Plugs a device into downstream port 1..kPorts (null unplugs); the
  // change shows in the port's status and on the status endpoint.
  void attach(uint8_t port, UsbDeviceModel* device);

  UsbDeviceModel* downstream(uint8_t port) override;
  UsbResult bulkOut(uint8_t endpoint, const std::vector<uint8_t>& data) override;
  UsbResult bulkIn(uint8_t endpoint, size_t maxLength, std::vector<uint8_t>& data) override;

  // Test view of a port: status and change words.
  uint16_t portStatus(uint8_t port);
  uint16_t portChange(uint8_t port);

 protected:
  UsbResult otherRequest(const UsbSetup& setup, std::vector<uint8_t>& data) override;

 private:
  struct Port {
    UsbDeviceModel* device = nullptr;
    uint16_t status = 0;
    uint16_t change = 0;
  };
  uint16_t statusOf(const Port& p) const;

  std::array<Port, kPorts> ports_{};
};

}  // namespace devices
