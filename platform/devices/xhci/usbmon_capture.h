// A capture of the transfers the XHCI model runs, written as a pcap file in
// the Linux usbmon layout (memory-mapped header, 64 bytes) that tshark's
// USB dissectors read: one submission and one completion record per
// control or bulk transfer.
#pragma once

#include "usb_device_model.h"

#include <cstdint>
#include <cstdio>
#include <mutex>
#include <string>
#include <vector>

namespace devices {

class UsbmonCapture {
 public:
  static constexpr uint32_t kLinkTypeUsbLinuxMmapped = 220;
  static constexpr uint8_t kControl = 2, kBulk = 3;

  explicit UsbmonCapture(const std::string& path);
  ~UsbmonCapture();
  UsbmonCapture(const UsbmonCapture&) = delete;
  UsbmonCapture& operator=(const UsbmonCapture&) = delete;

  bool isOpen() const { return file_ != nullptr; }
  int records() const { return records_; }

  // A control transfer with its setup packet: OUT data in the submission,
  // IN data in the completion; stalled transfers complete with -EPIPE.
  void control(uint8_t device, const UsbSetup& setup, const std::vector<uint8_t>& outData,
               const std::vector<uint8_t>& inData, bool stalled);
  // A bulk transfer on endpoint (with its direction bit) of requested bytes:
  // its submission (with the OUT data) and, by the id returned, its
  // completion (with the IN data). A device may answer on another endpoint
  // while an OUT transfer runs, so the two are written apart.
  uint64_t bulkSubmit(uint8_t device, uint8_t endpoint, uint32_t requested, const std::vector<uint8_t>& data);
  void bulkComplete(uint64_t id, uint8_t device, uint8_t endpoint, const std::vector<uint8_t>& data, bool stalled);

 private:
  void _record(uint64_t id, char type, uint8_t transfer, uint8_t endpoint, uint8_t device, const uint8_t* setup,
               int32_t status, uint32_t length, const uint8_t* data, uint32_t captured);

  std::mutex lock_;
  FILE* file_;
  int records_ = 0;
  uint64_t nextId_ = 1;
  uint64_t tick_ = 0;
};

}  // namespace devices
