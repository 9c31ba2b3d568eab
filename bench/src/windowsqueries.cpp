/*
 * Answers the system report's questions from the simulated Windows of this process, apart from the
 * computer name, which comes from the host. windowsQueries hands out this implementation unless
 * setWindowsQueries has put another in its place.
 */
#include "windowsqueries.h"

#include "nt/io.h"
#include "nt/system.h"

#include <unistd.h>

#include <cstdio>

namespace gevbench {

namespace {

constexpr uint32_t kNetworkClass = 0x02;
constexpr uint32_t kErrorFileNotFound = 2;

// Each UTF-16 unit outside ASCII becomes one '?', so a surrogate pair gives two.
std::string narrow(const std::u16string& text) {
  std::string out;
  for (char16_t c : text) out += c < 0x80 ? char(c) : '?';
  return out;
}

// The simulated Windows knows its PCI functions; it keeps no registry key of
// the Windows version and no Intel driver file.
class SimulatedWindowsQueries : public WindowsQueries {
 public:
  bool networkDevices(std::vector<SetupNetworkDevice>* devices, uint32_t* error) override {
    devices->clear();
    *error = 0;
    nt::Windows* windows = nt::Windows::current();
    // Without a running simulation the list is empty, but the call still succeeds.
    if (windows == nullptr) return true;
    uint32_t index = 0;
    for (const nt::PciFunction& f : windows->config().pciFunctions) {
      // The base class is the top byte of the 24-bit class code: 0x020000 >> 16 is 0x02.
      if ((f.classCode >> 16) != kNetworkClass) continue;
      SetupNetworkDevice d;
      char name[64];
      // The index advances after the class filter, so the names number the network functions
      // without gaps.
      std::snprintf(name, sizeof name, "\\Device\\NTPNP_PCI%04u", index++);
      d.physicalDeviceObjectName = name;
      d.friendlyName = narrow(f.description);
      d.busNumber = f.bus;
      // Device in the high half, function in the low half: device 3, function 1 gives 0x00030001.
      d.address = (f.device << 16) | f.function;
      d.uiNumber = f.device;
      devices->push_back(d);
    }
    return true;
  }
  std::optional<std::string> computerName() override {
    char name[256] = {};
    if (gethostname(name, sizeof name - 1) != 0) return std::nullopt;
    return std::string(name);
  }
  bool openCurrentVersionKey() override { return false; }
  std::optional<std::string> currentVersionValue(const std::string&) override { return std::nullopt; }
  int fileVersion(const std::string&, FileVersion*, uint32_t* error) override {
    *error = kErrorFileNotFound;
    return 1;
  }
};

// Not owned: whoever sets it must reset it to null before the object goes away.
WindowsQueries* g_queries = nullptr;

}  // namespace

WindowsQueries& windowsQueries() {
  static SimulatedWindowsQueries simulated;
  return g_queries != nullptr ? *g_queries : simulated;
}

void setWindowsQueries(WindowsQueries* queries) { g_queries = queries; }

}  // namespace gevbench
