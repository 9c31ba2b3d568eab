// A CDC-style USB serial adapter: a communication interface with an
// interrupt IN endpoint 0x83 for notifications and a data interface with bulk
// IN 0x82 and bulk OUT 0x01, 64-byte packets at full speed. Bytes the host
// sends are kept; bytes fed in go to the host in packets of at most 64.
#pragma once

#include "usb_device_model.h"

#include <deque>

namespace devices {

class CdcSerialModel : public DescribedUsbDevice {
 public:
  static constexpr uint16_t kVendorId = 0x1209;  // the open-source test vendor id
  static constexpr uint16_t kProductId = 0x5E71;
  static constexpr uint8_t kNotifyIn = 0x83;
  static constexpr uint8_t kDataIn = 0x82;
  static constexpr uint8_t kDataOut = 0x01;
  static constexpr uint16_t kPacketSize = 64;

  // The ids the device descriptor reports (a serial adapter of a known
  // product is given its ids).
  explicit CdcSerialModel(uint16_t vendorId = kVendorId, uint16_t productId = kProductId);

  UsbResult bulkOut(uint8_t endpoint, const std::vector<uint8_t>& data) override;
  UsbResult bulkIn(uint8_t endpoint, size_t maxLength, std::vector<uint8_t>& data) override;

  // Bytes for the host (kicks the controller).
  void feed(const std::vector<uint8_t>& bytes);
  // What the host sent: the bytes, and the length of every packet.
  std::vector<uint8_t> sent();
  std::vector<size_t> sentPackets();

  static std::vector<uint8_t> configurationDescriptor();

 private:
  std::deque<uint8_t> toHost_;
  std::vector<uint8_t> sent_;
  std::vector<size_t> sentPackets_;
};

}  // namespace devices
