/*
 * Answers the wizard's adapter questions from the PCI functions and loaded drivers of the
 * simulated Windows. Each query clears or creates its result, fetches the current Windows and
 * walks the functions in configuration order. Without a current Windows the lists stay empty, and
 * only getAdaptersAddresses reports that as an error. Adapters served by OrvaneDrv are left out of
 * the addresses but stay in the device list, so the two results can differ in length and index.
 */
#include "windowsadapters.h"

#include "nt/io.h"
#include "nt/system.h"

#include <cstdio>

namespace wizard {
namespace {

constexpr uint32_t kErrorNoData = 232;
constexpr uint32_t kNetworkClass = 0x02;
constexpr size_t kDriverAddressBytes = 8192;

// Gives one '?' per UTF-16 unit above 0x7F, so a surrogate pair becomes two.
std::string narrow(const std::u16string& text) {
  std::string out;
  for (char16_t c : text) out += c < 0x80 ? char(c) : '?';
  return out;
}

// The base class is the top byte of the 24-bit class code: 0x020000 >> 16 is 0x02.
bool isNetworkFunction(const nt::PciFunction& f) { return (f.classCode >> 16) == kNetworkClass; }
bool ownedByRealTimeDriver(const nt::PciFunction& f) { return f.service == u"OrvaneDrv"; }

}  // namespace

bool enumDeviceDriverNames(std::vector<std::string>* names) {
  names->clear();
  nt::Windows* windows = nt::Windows::current();
  if (windows == nullptr) return true;
  for (const nt::PciFunction& f : windows->config().pciFunctions) {
    if (!f.service.empty() && windows->io().driver(f.service) != nullptr) names->push_back(narrow(f.service) + ".sys");
  }
  // Asked for separately, so the driver is listed even when no PCI function names it as its
  // service.
  if (windows->io().driver(u"OrvaneDrv") != nullptr) names->push_back("OrvaneDrv.sys");
  // With 8-byte pointers 1023 names (8184 bytes) pass, while 1024 fill the buffer exactly and
  // count as a failure.
  return names->size() * sizeof(void*) < kDriverAddressBytes;
}

uint32_t getAdaptersAddresses(std::vector<AdapterAddress>* adapters) {
  adapters->clear();
  nt::Windows* windows = nt::Windows::current();
  if (windows == nullptr) return kErrorNoData;
  // Windows keeps a link on the adapters its own drivers serve; those the
  // real-time driver took over are gone from its stack.
  for (const nt::PciFunction& f : windows->config().pciFunctions) {
    if (!isNetworkFunction(f) || ownedByRealTimeDriver(f)) continue;
    AdapterAddress a;
    a.ifType = 6;
    a.operStatus = 1;
    a.transmitLinkSpeed = 1000000000ull;
    a.description = narrow(f.description);
    adapters->push_back(a);
  }
  return adapters->empty() ? kErrorNoData : 0;
}

std::vector<SetupDevice> networkClassDevices() {
  std::vector<SetupDevice> devices;
  nt::Windows* windows = nt::Windows::current();
  if (windows == nullptr) return devices;
  for (const nt::PciFunction& f : windows->config().pciFunctions) {
    if (!isNetworkFunction(f)) continue;
    SetupDevice d;
    d.friendlyName = narrow(f.description);
    char text[128];
    std::snprintf(text, sizeof text, "PCI\\VEN_%04X&DEV_%04X", f.vendorId, f.deviceId);
    d.hardwareId = text;
    d.description = d.friendlyName;
    std::snprintf(text, sizeof text, "PCI bus %u, device %u, function %u", f.bus, f.device, f.function);
    d.location = text;
    devices.push_back(d);
  }
  return devices;
}

}  // namespace wizard
