/*
 * Acts as a USB serial device that keeps what the host sends and hands out what feed() queues. The
 * descriptors are built at construction and served by the base class's control requests. Bulk OUT
 * data is appended to sent_, with one length per packet in sentPackets_, while bulk IN takes bytes
 * from the front of toHost_. The base class's lock guards these containers, and stallsNow() is
 * called with it held.
 */
#include "cdc_serial_model.h"

#include <algorithm>

namespace devices {

namespace {
std::vector<uint8_t> deviceDescriptor(uint16_t vendorId, uint16_t productId) {
  return {18, usb::kDescriptorDevice, 0x00, 0x02,  // bcdUSB 2.00
          0x02, 0x00, 0x00,                        // class CDC
          CdcSerialModel::kPacketSize,             // bMaxPacketSize0
          uint8_t(vendorId), uint8_t(vendorId >> 8),
          uint8_t(productId), uint8_t(productId >> 8),
          0x00, 0x01,  // bcdDevice
          1, 2, 0,     // strings
          1};          // bNumConfigurations
}

// Each character becomes two bytes, low byte first, so plain ASCII text is expected. The first
// byte holds the total length: "abc" gives 8. More than 126 characters would not fit in it.
std::vector<uint8_t> stringDescriptor(const char* text) {
  std::vector<uint8_t> d{0, usb::kDescriptorString};
  for (const char* c = text; *c != 0; ++c) {
    d.push_back(uint8_t(*c));
    d.push_back(0);
  }
  d[0] = uint8_t(d.size());
  return d;
}
}  // namespace

std::vector<uint8_t> CdcSerialModel::configurationDescriptor() {
  std::vector<uint8_t> c = {
      9, usb::kDescriptorConfiguration, 0, 0, 2, 1, 0, 0x80, 50,  // wTotalLength set below
      // communication interface 0
      9, usb::kDescriptorInterface, 0, 0, 1, 0x02, 0x02, 0x01, 0,
      5, 0x24, 0x00, 0x10, 0x01,  // CDC header
      7, usb::kDescriptorEndpoint, kNotifyIn, 0x03, 16, 0, 10,
      // data interface 1
      9, usb::kDescriptorInterface, 1, 0, 2, 0x0A, 0x00, 0x00, 0,
      7, usb::kDescriptorEndpoint, kDataIn, 0x02, kPacketSize, 0, 0,
      7, usb::kDescriptorEndpoint, kDataOut, 0x02, kPacketSize, 0, 0};
  // The total length covers all the descriptors and is filled in once they are in place: 53 bytes
  // here, so 53 and 0.
  c[2] = uint8_t(c.size());
  c[3] = uint8_t(c.size() >> 8);
  return c;
}

// The position in the string list is the string index: 0 is the language table, and 1 and 2 are
// the indexes the device descriptor names.
CdcSerialModel::CdcSerialModel(uint16_t vendorId, uint16_t productId)
    : DescribedUsbDevice(usb::kSpeedFull, deviceDescriptor(vendorId, productId), {configurationDescriptor()},
                         {{4, usb::kDescriptorString, 0x09, 0x04}, stringDescriptor("Orvane"),
                          stringDescriptor("CDC serial model")}) {}

UsbResult CdcSerialModel::bulkOut(uint8_t endpoint, const std::vector<uint8_t>& data) {
  std::lock_guard<std::mutex> hold(lock_);
  // The endpoint is compared first, so a transfer to another endpoint does not use up a stall
  // armed for it.
  if (endpoint != kDataOut || stallsNow(endpoint)) return UsbResult::Stall;
  sent_.insert(sent_.end(), data.begin(), data.end());
  sentPackets_.push_back(data.size());
  return UsbResult::Ok;
}

// An empty queue answers Nak and leaves data untouched. With 150 bytes queued and a large
// maxLength, three calls return 64, 64 and 22 bytes.
UsbResult CdcSerialModel::bulkIn(uint8_t endpoint, size_t maxLength, std::vector<uint8_t>& data) {
  std::lock_guard<std::mutex> hold(lock_);
  if (stallsNow(endpoint)) return UsbResult::Stall;
  if (endpoint != kDataIn || toHost_.empty()) return UsbResult::Nak;
  const size_t n = std::min({maxLength, size_t(kPacketSize), toHost_.size()});
  data.assign(toHost_.begin(), toHost_.begin() + long(n));
  toHost_.erase(toHost_.begin(), toHost_.begin() + long(n));
  return UsbResult::Ok;
}

void CdcSerialModel::feed(const std::vector<uint8_t>& bytes) {
  {
    std::lock_guard<std::mutex> hold(lock_);
    toHost_.insert(toHost_.end(), bytes.begin(), bytes.end());
  }
  // Called after the lock is released, since a kick that led straight to bulkIn would need the
  // same lock.
  kick();
}

std::vector<uint8_t> CdcSerialModel::sent() {
  std::lock_guard<std::mutex> hold(lock_);
  return sent_;
}

std::vector<size_t> CdcSerialModel::sentPackets() {
  std::lock_guard<std::mutex> hold(lock_);
  return sentPackets_;
}

}  // namespace devices
