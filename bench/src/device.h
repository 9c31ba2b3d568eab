// The program's description of one camera, as both paths hand it to the
// frame; each path derives its own with the record it found the camera by.
#pragma once

#include <array>
#include <ostream>
#include <cstdint>
#include <string>

namespace gevbench {

using DeviceText = std::array<char, 260>;

struct Device {
  std::string name;
  DeviceText packageVersion{};
  DeviceText sensorFileVersion{};
  DeviceText fpgaVersion{};
  DeviceText firmwareVersion{};
  int32_t packageConsistency = 0;

  virtual ~Device() = default;

  // The camera section of the result table.
  virtual void writeCameraSection(std::ostream& out) const = 0;
};

// Texts of fixed buffers, cut at their first zero or their end.
inline std::string textOf(const char* buffer, size_t size) {
  size_t n = 0;
  while (n < size && buffer[n] != '\0') ++n;
  return std::string(buffer, n);
}
inline std::string textOf(const DeviceText& t) { return textOf(t.data(), t.size()); }

}  // namespace gevbench
