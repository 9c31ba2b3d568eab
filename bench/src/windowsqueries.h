// What the system report asks Windows: the network-class devices of the
// setup API with their registry and PCI properties, the computer name, the
// registry's version values and a driver file's version resource.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace gevbench {

struct SetupNetworkDevice {
  std::optional<std::string> physicalDeviceObjectName;
  std::optional<std::string> friendlyName;
  std::optional<uint32_t> busNumber, address, uiNumber;
  // PCI device properties 11, 12 and 10 (their low bytes are kept).
  std::optional<uint32_t> maxLinkSpeed, maxLinkWidth, currentLinkWidth;
};

struct FileVersion {
  uint32_t mostSignificant = 0, leastSignificant = 0;  // the fixed file info's file version
};

class WindowsQueries {
 public:
  virtual ~WindowsQueries() = default;
  // The present devices of the network class; false (and the system error)
  // when the list cannot be had.
  virtual bool networkDevices(std::vector<SetupNetworkDevice>* devices, uint32_t* error) = 0;
  virtual std::optional<std::string> computerName() = 0;
  // Values of HKLM\SOFTWARE\Microsoft\Windows NT\CurrentVersion; none when
  // the key cannot be opened, an empty optional per value that cannot be read.
  virtual bool openCurrentVersionKey() = 0;
  virtual std::optional<std::string> currentVersionValue(const std::string& name) = 0;
  // 0 and the version, or which step failed: 1 size, 2 data, 3 root block,
  // with the system error.
  virtual int fileVersion(const std::string& path, FileVersion* version, uint32_t* error) = 0;
};

// The answers of the process's simulated Windows.
WindowsQueries& windowsQueries();
void setWindowsQueries(WindowsQueries* queries);

}  // namespace gevbench
