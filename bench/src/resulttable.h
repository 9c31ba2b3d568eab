// The tab-separated result table: its file name, its header and its rows,
// the same for both receive paths.
#pragma once

#include "device.h"
#include "systemreport.h"
#include "testsettings.h"

#include <ctime>
#include <string>

namespace gevbench {

constexpr const char* kToolVersion = "145";
constexpr const char* kToolDate = "2021/08/31 13:38:01";
constexpr const char* kIntelDriverFile = "C:\\Windows\\System32\\drivers\\ixn68x64.sys";

// "CAM<n>_ozu_perf_test_<local time>.csv" in the folder. The name is made of
// the number and the time only, and a leaf that would still hold a path
// separator or a dot-dot gives an empty result: the table never lands
// outside the folder.
std::string resultTablePath(const std::string& folder, unsigned cameraNo, std::time_t start);

enum class ReceivePath { realTime, talpa };

// Opens the table (truncating it) as the settings' result stream and writes
// the header; when the file cannot be created it says so and the run goes
// on without a table.
void writeResultHeader(const std::string& path, const SystemReport& report, const Device& device,
                       TestSettings& settings, ReceivePath receivePath);

struct ResultRow {
  double lineTime = 0;
  uint32_t receivedFrames = 0;
  uint64_t packets = 0;
  uint64_t packetsLost = 0;
  uint64_t framesLost = 0;
  double gbitPerSecond = 0;
  std::string packetsLostInFirstFrame;
  std::string lossList;
};

// "%6.4f" with every "." made a ",".
std::string decimalComma(double value);
std::string formatResultRow(const ResultRow& row);
// Appends the row while the table is in a good state; a table that stops
// taking rows is reported once and the sweep goes on without it.
void appendResultRow(TestSettings& settings, const ResultRow& row);
// The data rate of a row; 0 when no time has passed.
double gbitPerSecond(double bits, int64_t elapsedMs);

}  // namespace gevbench
