// What a measurement depends on: the computer, the Windows version and the
// network cards with their PCI Express link values.
#pragma once

#include <array>
#include <cstdint>
#include <string>

namespace gevbench {

struct NicInfo {
  uint32_t memberIndex = 0;
  std::array<char, 260> deviceObjectName{};
  std::array<char, 260> friendlyName{};
  uint32_t bus = 0;
  uint32_t slot = 0;
  uint32_t function = 0;
  uint32_t device = 0;
  uint8_t maxLinkSpeed = 0;
  uint8_t maxLinkWidth = 0;
  uint8_t currentLinkWidth = 0;
};

constexpr int kMaxCards = 8;

struct SystemReport {
  std::string computerName;
  std::string productName, releaseId, build;
  std::array<NicInfo, kMaxCards> cards{};
  int32_t cardCount = 0;
};

int32_t enumerateNetworkCards(SystemReport& report);
SystemReport collectSystemReport();

}  // namespace gevbench
