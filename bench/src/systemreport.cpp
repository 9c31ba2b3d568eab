/*
 * Collects the computer name, the Windows version values and the network cards through the
 * WindowsQueries object, printing most of it on the way. collectSystemReport lists the cards
 * first, then asks for the name, then opens the version key that the three version reads depend
 * on. A value that cannot be read gets a fixed placeholder text, so a report comes back in any
 * case.
 */
#include "systemreport.h"

#include "console.h"
#include "device.h"
#include "windowsqueries.h"

#include <cstdio>
#include <cstring>
#include <vector>

namespace gevbench {

namespace {

constexpr size_t kVersionTextBytes = 260;
constexpr const char* kNotDetermined = "Not determined";

// Cuts the text to 259 bytes. The array is zeroed first, so its last byte stays zero and the later
// %s output finds an end even for a 300-character name.
void copyText(std::array<char, 260>& to, const std::string& from) {
  to.fill(0);
  std::memcpy(to.data(), from.data(), std::min(from.size(), to.size() - 1));
}

// The key has to be opened first; keyOpen carries the result of that attempt, and a closed key
// skips the query.
std::string versionValue(WindowsQueries& q, bool keyOpen, const char* name) {
  if (!keyOpen) return kNotDetermined;
  std::optional<std::string> value = q.currentVersionValue(name);
  if (!value) return kNotDetermined;
  return value->substr(0, kVersionTextBytes - 1);
}

}  // namespace

// Fills report.cards from the front and returns how many entries are valid; the caller stores that
// in cardCount. A failed query and a machine without matching cards both return 0.
int32_t enumerateNetworkCards(SystemReport& report) {
  WindowsQueries& q = windowsQueries();
  std::vector<SetupNetworkDevice> devices;
  uint32_t error = 0;
  if (!q.networkDevices(&devices, &error)) {
    std::fprintf(consoleOut(), "failed to get devices tree, errno: %d\n", static_cast<int>(error));
    return 0;
  }
  std::fprintf(consoleOut(), "Connected Network cards: \n");
  int32_t count = 0;
  for (uint32_t index = 0; index < devices.size() && count < kMaxCards; ++index) {
    const SetupNetworkDevice& d = devices[index];
    // An entry lacking either name ends the walk, so devices after it are not looked at.
    if (!d.physicalDeviceObjectName || !d.friendlyName) break;
    const uint32_t bus = d.busNumber.value_or(0);
    // Bus 0, which also stands for an unreadable bus number, is skipped without using up a card
    // entry. memberIndex can therefore differ from the position in cards.
    if (bus == 0) continue;
    NicInfo& card = report.cards[static_cast<size_t>(count)];
    card = NicInfo{};
    card.memberIndex = index;
    copyText(card.deviceObjectName, *d.physicalDeviceObjectName);
    copyText(card.friendlyName, *d.friendlyName);
    card.bus = bus;
    card.slot = d.uiNumber.value_or(0);
    const uint32_t address = d.address.value_or(0);
    // The address holds the device in its upper 16 bits and the function in its lower: 0x00030001
    // is device 3, function 1.
    card.function = address & 0xFFFF;
    card.device = address >> 16;
    // Cards whose link values cannot be read (not PCI Express) show 0.
    card.maxLinkSpeed = static_cast<uint8_t>(d.maxLinkSpeed.value_or(0));
    card.maxLinkWidth = static_cast<uint8_t>(d.maxLinkWidth.value_or(0));
    card.currentLinkWidth = static_cast<uint8_t>(d.currentLinkWidth.value_or(0));
    ++count;
  }
  return count;
}

SystemReport collectSystemReport() {
  SystemReport report;
  report.cards.fill(NicInfo{});
  report.cardCount = enumerateNetworkCards(report);
  WindowsQueries& q = windowsQueries();
  if (std::optional<std::string> name = q.computerName()) {
    report.computerName = name->substr(0, 259);
    std::fprintf(consoleOut(), "\nComputer name:      %s", report.computerName.c_str());
  } else {
    report.computerName = "UNKNOWN";
  }
  const bool keyOpen = q.openCurrentVersionKey();
  report.productName = versionValue(q, keyOpen, "ProductName");
  report.releaseId = versionValue(q, keyOpen, "ReleaseId");
  report.build = versionValue(q, keyOpen, "CurrentBuild");
  for (int32_t i = 0; i < report.cardCount; ++i) {
    const NicInfo& c = report.cards[static_cast<size_t>(i)];
    std::fprintf(consoleOut(), "\n[ %d ]:\t %s(%s)\n", i, c.deviceObjectName.data(), c.friendlyName.data());
    std::fprintf(consoleOut(), "pci info, domain: %d, bus: %d, slot: %d, func: %d\n", c.device, c.bus, c.slot,
                 c.function);
    std::fprintf(consoleOut(), "Current PCI-Config: Version: %d.0 Current lanes: %d Max. lanes: %d\n", c.maxLinkSpeed,
                 c.currentLinkWidth, c.maxLinkWidth);
  }
  return report;
}

}  // namespace gevbench
