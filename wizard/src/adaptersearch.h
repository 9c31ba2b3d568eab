// The adapter search behind the selector page: the real-time driver's
// adapters through the acquisition backend, the configured links from the
// configuration file, the PCI location from the setup interface, and the
// Windows adapters that are in use.
#pragma once

#include "nxi/backend.h"

#include <QList>
#include <QString>
#include <QStringList>

#include <cstdint>
#include <string>
#include <vector>

// An adapter as the backend enumerates it (device name, display text, device
// text, bus, port, flag, index).
using AdapterRecord = NXI::AdapterInfo;

struct AdapterItem {
  QString displayText;
  QString deviceName;
  QString deviceText;
};

struct DualLinkItem {
  QString displayText;
  QStringList deviceNames;
  QStringList deviceTexts;
};

struct VeloraSearchResults {
  QList<AdapterItem> available;
  QList<AdapterItem> singleLinks;
  QList<DualLinkItem> dualLinks;
};

// Runs on a worker of the global thread pool.
VeloraSearchResults searchAdapters();
void collectAdapters(const QList<QStringList>& configured, std::vector<AdapterRecord>* driverAdapters,
                     std::vector<std::vector<AdapterRecord>>* groups);

std::string deviceDisplayText(const std::string& deviceName);
std::string deviceText(const std::string& deviceName);
void appendPciLocation(AdapterRecord* record);
// The hardware identifier, description and PCI bus and function of the
// network device with this friendly name; false when none answers.
bool querySetupApiLocation(const std::string& friendlyName, std::string* hardwareId, std::string* description,
                           int32_t* bus, int32_t* port);
bool isRealTimeDriverLoaded();
// 0 with the Windows adapters in use, else 1, 2 or 99.
int scanWindowsAdapters(std::vector<AdapterRecord>* records);
// 1 up, 0 not up, -1 not found.
int adapterLinkState(const QString& description);
