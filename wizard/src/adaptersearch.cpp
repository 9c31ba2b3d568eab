/*
 * Merges the driver's adapters and the configured links into lists of free, single-linked and
 * dual-linked adapters. searchAdapters is the entry: collectAdapters fetches the backend's records
 * and builds one per configured name, then the groups are sorted by size and their members struck
 * from the free adapters by device name. Texts come from the raw record filled by
 * QX_getDeviceInfo, PCI locations from the setup devices. scanWindowsAdapters and adapterLinkState
 * go by the Windows adapter addresses instead and do not check for the driver.
 */
#include "adaptersearch.h"

#include "configfile.h"
#include "windowsadapters.h"

#include "OrvaneDrv.h"

#include <cctype>
#include <cstdio>
#include <cstring>
#include <exception>

namespace {

constexpr int32_t kDeviceInfoSize = 1204;
constexpr size_t kDeviceTextOffset = 84;
constexpr size_t kDisplayNameOffset = 244;
constexpr uint64_t kTenGigabit = 10000000000ull;
constexpr int kEthernet = 6;

// The zero-terminated text at offset, never past the record.
std::string recordText(const uint8_t* record, size_t offset) {
  const char* text = reinterpret_cast<const char*>(record + offset);
  return std::string(text, strnlen(text, kDeviceInfoSize - offset));
}

bool deviceInfo(const std::string& name, uint8_t (&record)[kDeviceInfoSize]) {
  // The zeros make a field the call leaves alone read as empty; the record's own size goes into
  // its first four bytes before the call.
  std::memset(record, 0, sizeof record);
  const int32_t size = kDeviceInfoSize;
  std::memcpy(record, &size, sizeof size);
  return QX_getDeviceInfo(name.c_str(), record, 0) == 0;
}

// Every maximal run of decimal digits, as integers.
std::vector<long long> digitRuns(const std::string& text) {
  std::vector<long long> runs;
  for (size_t i = 0; i < text.size();) {
    if (!std::isdigit(static_cast<unsigned char>(text[i]))) {
      ++i;
      continue;
    }
    long long value = 0;
    while (i < text.size() && std::isdigit(static_cast<unsigned char>(text[i]))) {
      // After nine significant digits the rest of a run is skipped, so it cannot overflow here or
      // in the later cast to int32_t: 1234567890 gives 123456789.
      if (value < 100000000) value = value * 10 + (text[i] - '0');
      ++i;
    }
    runs.push_back(value);
  }
  return runs;
}

AdapterItem itemOf(const AdapterRecord& r) {
  return {QString::fromStdString(r.displayName), QString::fromStdString(r.deviceName),
          QString::fromStdString(r.description)};
}

}  // namespace

// Falls back to the device text when the display field is empty, and to the name passed in when
// the query fails, so a configured link still has something to show.
std::string deviceDisplayText(const std::string& deviceName) {
  uint8_t record[kDeviceInfoSize];
  if (!deviceInfo(deviceName, record)) return deviceName;
  std::string display = recordText(record, kDisplayNameOffset);
  return display.empty() ? recordText(record, kDeviceTextOffset) : display;
}

std::string deviceText(const std::string& deviceName) {
  uint8_t record[kDeviceInfoSize];
  if (!deviceInfo(deviceName, record)) return deviceName;
  return recordText(record, kDeviceTextOffset);
}

bool querySetupApiLocation(const std::string& friendlyName, std::string* hardwareId, std::string* description,
                           int32_t* bus, int32_t* port) {
  for (const wizard::SetupDevice& device : wizard::networkClassDevices()) {
    if (device.friendlyName != friendlyName) continue;
    *hardwareId = device.hardwareId;
    *description = device.description;
    if (!device.location.empty()) {
      const std::vector<long long> runs = digitRuns(device.location);
      // "PCI bus 3, device 0, function 1" has the runs 3, 0 and 1, giving bus 3 and port 1. With
      // another count of runs both outputs keep the caller's values, which is why callers preset
      // them to -1.
      if (runs.size() == 3) {
        *bus = int32_t(runs[0]);
        *port = int32_t(runs[2]);
      }
    }
    return true;
  }
  return false;
}

// The display name must still be bare on entry, because it is the friendly name looked up. With
// bus 3 and port 1 it then ends in ". PCI Slot: 3, Port: 1", the form that busNumberOf parses.
void appendPciLocation(AdapterRecord* record) {
  std::string hardwareId, description;
  int32_t bus = -1, port = -1;
  querySetupApiLocation(record->displayName, &hardwareId, &description, &bus, &port);
  if (bus == -1 || port == -1) return;
  record->displayName += ". PCI Slot: " + std::to_string(bus) + ", Port: " + std::to_string(port);
  record->reserved1 = bus;
  record->reserved2 = port;
}

bool isRealTimeDriverLoaded() {
  std::vector<std::string> names;
  if (!wizard::enumDeviceDriverNames(&names)) return false;
  for (const std::string& name : names) {
    if (name.find("OrvaneDrv") != std::string::npos) return true;
  }
  return false;
}

int scanWindowsAdapters(std::vector<AdapterRecord>* records) {
  records->clear();
  std::vector<wizard::AdapterAddress> adapters;
  const uint32_t code = wizard::getAdaptersAddresses(&adapters);
  if (code == 232) return 2;
  if (code != 0) return 99;
  for (const wizard::AdapterAddress& a : adapters) {
    if (a.ifType != kEthernet || a.operStatus != 1 || a.transmitLinkSpeed >= kTenGigabit) continue;
    AdapterRecord r;
    r.displayName = a.description;
    int32_t bus = -1, port = -1;
    // The result is not tested: an adapter without a setup entry is still listed, under its bare
    // description. For the others deviceName holds the hardware identifier.
    querySetupApiLocation(a.description, &r.deviceName, &r.description, &bus, &port);
    if (bus != -1 && port != -1) {
      r.displayName += ". PCI Slot: " + std::to_string(bus) + ", Port: " + std::to_string(port);
      r.reserved1 = bus;
      r.reserved2 = port;
    }
    records->push_back(r);
  }
  return 0;
}

int adapterLinkState(const QString& description) {
  try {
    std::vector<wizard::AdapterAddress> adapters;
    if (wizard::getAdaptersAddresses(&adapters) != 0) return -1;
    const std::string wanted = description.toStdString();
    for (const wizard::AdapterAddress& a : adapters) {
      // The whole description must match, so a PCI suffix has to be stripped by the caller; the
      // first Ethernet match decides.
      if (a.ifType == kEthernet && a.description == wanted) return a.operStatus == 1 ? 1 : 0;
    }
  } catch (const std::exception&) {
  }
  return -1;
}

void collectAdapters(const QList<QStringList>& configured, std::vector<AdapterRecord>* driverAdapters,
                     std::vector<std::vector<AdapterRecord>>* groups) {
  // The backend lives for this search only: it closes its connection to
  // the driver when it goes.
  NXI::GEVBackendVelora backend(true, true, std::string());
  try {
    // The backend starts the process's file agent, through which the
    // driver reads the kernel DLL's file.
    backend.open();
    backend.updateAdapters();
    // Each record is copied, since the location is written into it. Records pushed before a throw
    // stay in the list.
    for (AdapterRecord record : backend.getAdapters()) {
      appendPciLocation(&record);
      driverAdapters->push_back(record);
    }
  } catch (const std::exception&) {
    // Reported by the backend; the configured links are still listed.
  }
  for (const QStringList& line : configured) {
    std::vector<AdapterRecord> group;
    for (const QString& name : line) {
      AdapterRecord record;
      record.deviceName = name.toLocal8Bit().toStdString();
      record.displayName = deviceDisplayText(record.deviceName);
      record.description = deviceText(record.deviceName);
      record.index = 0;
      appendPciLocation(&record);
      group.push_back(record);
    }
    groups->push_back(group);
  }
}

VeloraSearchResults searchAdapters() {
  VeloraSearchResults results;
  const QList<QStringList> configured = loadConfigEntries();
  // Without the driver the result is empty, and the configured links are left out too.
  if (!isRealTimeDriverLoaded()) return results;
  std::vector<AdapterRecord> driverAdapters;
  std::vector<std::vector<AdapterRecord>> groups;
  collectAdapters(configured, &driverAdapters, &groups);
  for (const std::vector<AdapterRecord>& group : groups) {
    // A group of three or more names goes into neither link list, yet its members are still taken
    // out of the free adapters below.
    if (group.size() == 1) {
      results.singleLinks.append(itemOf(group[0]));
    } else if (group.size() == 2) {
      DualLinkItem dual;
      // The selector page splits this text at " + " again, so the joiner and the order of names
      // and texts must agree with it.
      dual.displayText = QString::fromStdString(group[0].displayName + " + " + group[1].displayName);
      for (const AdapterRecord& r : group) {
        dual.deviceNames.append(QString::fromStdString(r.deviceName));
        dual.deviceTexts.append(QString::fromStdString(r.description));
      }
      results.dualLinks.append(dual);
    }
    for (const AdapterRecord& r : group) {
      std::erase_if(driverAdapters, [&](const AdapterRecord& a) { return a.deviceName == r.deviceName; });
    }
  }
  for (const AdapterRecord& r : driverAdapters) results.available.append(itemOf(r));
  return results;
}
