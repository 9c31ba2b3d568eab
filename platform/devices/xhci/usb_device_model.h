// A USB device behind the XHCI model's root port: answers control requests
// from its descriptors and moves bulk and interrupt data. The controller
// model calls it under its own lock; a device that gets data for the host
// later asks the controller to look at its IN endpoints again (kick).
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <mutex>
#include <set>
#include <vector>

namespace devices {

namespace usb {
// Port speed ids of the XHCI port registers and slot contexts.
constexpr uint8_t kSpeedFull = 1;
constexpr uint8_t kSpeedLow = 2;
constexpr uint8_t kSpeedHigh = 3;
constexpr uint8_t kSpeedSuper = 4;

constexpr uint8_t kRequestGetStatus = 0;
constexpr uint8_t kRequestClearFeature = 1;
constexpr uint8_t kRequestSetFeature = 3;
constexpr uint8_t kRequestSetAddress = 5;
constexpr uint8_t kRequestGetDescriptor = 6;
constexpr uint8_t kRequestGetConfiguration = 8;
constexpr uint8_t kRequestSetConfiguration = 9;
constexpr uint8_t kRequestSetInterface = 11;
constexpr uint16_t kFeatureEndpointHalt = 0;
constexpr uint8_t kRecipientEndpoint = 2;

constexpr uint8_t kDescriptorDevice = 1;
constexpr uint8_t kDescriptorConfiguration = 2;
constexpr uint8_t kDescriptorString = 3;
constexpr uint8_t kDescriptorInterface = 4;
constexpr uint8_t kDescriptorEndpoint = 5;
}  // namespace usb

struct UsbSetup {
  uint8_t requestType;
  uint8_t request;
  uint16_t value;
  uint16_t index;
  uint16_t length;
};

enum class UsbResult { Ok, Stall, Nak };

class UsbDeviceModel {
 public:
  virtual ~UsbDeviceModel() = default;

  virtual uint8_t speed() const = 0;
  // data: the OUT data stage on entry; the IN data on return (the controller
  // cuts it to the requested length).
  virtual UsbResult control(const UsbSetup& setup, std::vector<uint8_t>& data) = 0;
  // endpoint: the address with its direction bit.
  virtual UsbResult bulkOut(uint8_t endpoint, const std::vector<uint8_t>& data) = 0;
  // At most maxLength bytes, one transfer; Nak when nothing waits.
  virtual UsbResult bulkIn(uint8_t endpoint, size_t maxLength, std::vector<uint8_t>& data) = 0;

  // The controller's hook for data that arrived for the host.
  void setKick(std::function<void()> kick) { kick_ = std::move(kick); }
  // A hub's device on an enabled downstream port (1-based); null otherwise
  // and for every device that is not a hub.
  virtual UsbDeviceModel* downstream(uint8_t) { return nullptr; }

 protected:
  void kick() {
    if (kick_) kick_();
  }

 private:
  std::function<void()> kick_;
};

// A device described by its device, configuration and string descriptors:
// the standard requests are answered here, endpoint halts kept per endpoint.
class DescribedUsbDevice : public UsbDeviceModel {
 public:
  DescribedUsbDevice(uint8_t speed, std::vector<uint8_t> device, std::vector<std::vector<uint8_t>> configurations,
                     std::vector<std::vector<uint8_t>> strings = {});

  uint8_t speed() const override { return speed_; }
  UsbResult control(const UsbSetup& setup, std::vector<uint8_t>& data) override;

  // Test hooks: the next transfer on endpoint stalls and halts it.
  void stallNext(uint8_t endpoint);
  bool halted(uint8_t endpoint);
  uint8_t configuration();
  uint8_t address();
  // Every request the device saw, in order.
  std::vector<UsbSetup> requests();

 protected:
  // Takes a pending stall of the endpoint (and halts it) or reports a halt
  // already there.
  bool stallsNow(uint8_t endpoint);
  // A class or vendor request; Stall by default.
  virtual UsbResult otherRequest(const UsbSetup& setup, std::vector<uint8_t>& data);

  std::mutex lock_;

 private:
  uint8_t speed_;
  std::vector<uint8_t> device_;
  std::vector<std::vector<uint8_t>> configurations_;
  std::vector<std::vector<uint8_t>> strings_;
  uint8_t address_ = 0;
  uint8_t configuration_ = 0;
  std::set<uint8_t> halted_;
  std::set<uint8_t> stallNext_;
  std::vector<UsbSetup> requests_;
};

}  // namespace devices
