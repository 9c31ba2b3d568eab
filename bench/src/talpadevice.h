// The comparison path's camera through TalpaLib: discovery, the choice,
// opening it and preparing its control and stream channels, its image
// properties, the library's status names and the message-channel events.
#pragma once

#include "device.h"
#include "talpabinding.h"
#include "testsettings.h"

#include <array>
#include <memory>
#include <string>
#include <vector>

namespace gevbench {

struct SDevice : Device {
  std::array<uint8_t, talpa::kDeviceRecordBytes> record{};

  uint32_t ip() const;
  uint32_t adapterIp() const;
  uint32_t adapterMask() const;
  std::string text(uint32_t offset, uint32_t size) const;
  void writeCameraSection(std::ostream& out) const override;
};

using DeviceList = std::vector<std::shared_ptr<Device>>;

// The devices of a discovery area; its count is bounded by the records the
// area holds.
DeviceList parseDiscoveryResult(const uint8_t* area, size_t size);
DeviceList discoverTalpaDevices();
void chooseTalpaDevice(const DeviceList& devices, bool interactive);
int32_t openTalpaDevice(SDevice& device);
int32_t setupTalpaChannel(SDevice& device);
int32_t readTalpaImageInfo(uint8_t deviceNumber, ImageInfo& info);
// The library's two release calls.
void releaseTalpaDevice(uint8_t deviceNumber);

std::string statusName(uint16_t status);
bool onMessageChannelEvent(uint8_t deviceNumber, const talpa::MessageEvent* event, void*, void*);
bool talpaLogCallback(const char* text);
// "[ERROR] - <label>: <status name>\n"
void reportTalpa(const std::string& label, uint16_t status);
// The packet-size limits as the search takes them.
void packetSearchLimits(const talpa::FeatureParameter& p, uint32_t* minimum, uint32_t* maximum, uint16_t* increment);

}  // namespace gevbench
