// A USB3 Vision camera behind the XHCI model: SuperSpeed descriptors with
// the USB3 Vision class codes and the device-info descriptor, the GenCP
// bootstrap registers (ABRM, SBRM, SIRM, EIRM) and a manifest pointing at
// its GenICam description, U3VC commands on its control endpoints, U3VE
// events on the event endpoint, and leader/payload/trailer blocks on the
// stream endpoint with injected faults.
#pragma once

#include "devices/xhci/usb_device_model.h"

#include <cstdint>
#include <deque>
#include <string>
#include <vector>

namespace cameras {

namespace u3v {
constexpr uint8_t kControlIn = 0x81, kControlOut = 0x01, kEventIn = 0x82, kStreamIn = 0x83;
constexpr uint16_t kBulkPacket = 1024;
// Where the model keeps its register maps and files.
constexpr uint64_t kSbrm = 0x2000, kSirm = 0x3000, kSirmLength = 0x40, kEirm = 0x4000, kEirmLength = 0x20;
constexpr uint64_t kManifest = 0x5000;
constexpr uint64_t kWidth = 0x6000, kHeight = 0x6004, kPayloadSize = 0x6008, kPixelFormat = 0x600C,
                   kAcquisitionStart = 0x6010, kAcquisitionStop = 0x6014, kTlParamsLocked = 0x6018,
                   kEventGenerate = 0x601C, kSensorWidth = 0x6020, kSensorHeight = 0x6024,
                   kAcquisitionMode = 0x6028;
constexpr uint64_t kDescriptionFile = 0x10000;
constexpr uint64_t kMemorySize = 0x40000;
constexpr uint16_t kTestEventId = 0x9001;
constexpr uint32_t kMono8 = 0x01080001;
// AcquisitionMode values.
constexpr uint32_t kContinuous = 0, kSingleFrame = 1;
// GenCP status codes the model answers with.
constexpr uint16_t kStatusInvalidAddress = 0x8006, kStatusNotImplemented = 0x8001, kStatusStreamHalted = 0xA002;
}  // namespace u3v

struct U3vCameraConfig {
  std::string vendor = "Orvane Imaging";
  std::string model = "U3V Model 1";
  std::string version = "1.0";
  std::string serial = "U3V0001";
  std::string guid = "ORV-U3V-0001";
  std::string userName = "bench";
  uint32_t width = 320, height = 240;
  uint32_t sensorWidth = 1024, sensorHeight = 1024;
  uint32_t alignmentShift = 3;  // SI info bits 24-28
  uint32_t requiredLeader = 52, requiredTrailer = 32;
  uint32_t maxResponseMs = 0;
  uint32_t maxCommandTransfer = 1024, maxAckTransfer = 1024;
  uint32_t maxEventTransfer = 1000;
  bool events = true;
};

class U3vCamera : public devices::DescribedUsbDevice {
 public:
  explicit U3vCamera(U3vCameraConfig config = {});

  devices::UsbResult bulkOut(uint8_t endpoint, const std::vector<uint8_t>& data) override;
  devices::UsbResult bulkIn(uint8_t endpoint, size_t maxLength, std::vector<uint8_t>& data) override;

  // count blocks on the stream endpoint when the stream is enabled (kicks
  // the controller); the number queued.
  int sendBlocks(int count);
  // An event on the event endpoint when events are enabled.
  bool sendEvent(uint16_t id, const std::vector<uint8_t>& payload, bool ackWanted = false);
  // Raw transfers on an IN endpoint, as given (for malformed input).
  void queueRaw(uint8_t endpoint, std::vector<uint8_t> transfer);

  // Faults: the next block's trailer carries another block id; the next
  // block ends after its first payload transfer and a new leader follows;
  // the next SI enable answers "stream endpoint halted".
  void injectTrailerIdMismatch() { trailerMismatch_ = true; }
  void injectTruncatedBlock() { truncate_ = true; }
  void injectHaltOnEnable() { haltOnEnable_ = true; }

  // Byte of pixel i of block id: the pattern the tests check.
  static uint8_t pixel(uint64_t blockId, uint32_t i) { return uint8_t(i * 7 + blockId * 13); }

  uint32_t read32(uint64_t address) const;
  void write32(uint64_t address, uint32_t value);
  bool streamEnabled() const { return read32(u3v::kSirm + 4) & 1; }
  bool eventsEnabled() const { return read32(u3v::kEirm) & 1; }
  struct Command {
    uint16_t requestId, id;
    uint64_t address;
    uint32_t length;  // bytes read or written
  };
  // Every command, in order.
  std::vector<Command> commands();
  uint64_t nextBlockId() const { return blockId_; }
  const std::vector<uint8_t>& descriptionFile() const { return description_; }

  static std::vector<uint8_t> deviceDescriptor();
  static std::vector<uint8_t> configurationDescriptor(bool withEvents);

 private:
  void _command(const std::vector<uint8_t>& packet);
  uint16_t _write(uint64_t address, const uint8_t* data, uint32_t length);
  void _writeText(uint64_t address, const std::string& text);
  void _write64(uint64_t address, uint64_t value);
  void _block(std::deque<std::vector<uint8_t>>& out);

  U3vCameraConfig config_;
  std::vector<uint8_t> memory_;
  std::vector<uint8_t> description_;
  std::deque<std::vector<uint8_t>> controlIn_, eventIn_, streamIn_;
  std::vector<Command> commands_;
  uint64_t blockId_ = 1;
  uint16_t eventRequestId_ = 0;
  bool trailerMismatch_ = false, truncate_ = false, haltOnEnable_ = false;
};

// The GenICam description the model serves.
std::string u3vCameraDescription(const U3vCameraConfig& config);

}  // namespace cameras
