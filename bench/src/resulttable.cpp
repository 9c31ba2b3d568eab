/*
 * Builds the table's path, opens the file with a header describing the machine, camera and
 * settings, and then adds one line per measured line time. The open stream lives in the settings,
 * so writeResultHeader has to run before appendResultRow can write anything. A new header closes
 * the previous table and starts another. Failures to open or write are printed to the console and
 * not returned, which lets a measurement finish without its table.
 */
#include "resulttable.h"

#include "console.h"
#include "windowsqueries.h"

#include <cerrno>
#include <cstdio>
#include <cstring>

namespace gevbench {

std::string resultTablePath(const std::string& folder, unsigned cameraNo, std::time_t start) {
  std::tm local{};
  // localtime_r fills the caller's own structure, unlike localtime, whose shared buffer another
  // thread could overwrite.
  localtime_r(&start, &local);
  char name[521] = {};
  // strftime returns 0 when the text does not fit. The empty path that follows makes
  // writeResultHeader go on without a table.
  if (std::strftime(name, sizeof name, "ozu_perf_test_%F_%H_%M_%S.csv", &local) == 0) return {};
  const std::string leaf = "CAM" + std::to_string(cameraNo) + "_" + name;
  if (leaf.find('/') != std::string::npos || leaf.find('\\') != std::string::npos ||
      leaf.find("..") != std::string::npos)
    return {};
  return folder + "/" + leaf;
}

namespace {

void writeIntelDriverVersion(std::ostream& out) {
  FileVersion version;
  uint32_t error = 0;
  // The result names the query that failed, 0 meaning none, and serves as the index of the
  // message. The range test keeps other values out of the array, and 0 away from its null entry.
  const int step = windowsQueries().fileVersion(kIntelDriverFile, &version, &error);
  static const char* const kStepErrors[] = {nullptr, "Error in GetFileVersionInfoSize: %d\n",
                                            "Error in GetFileVersionInfo: %d\n", "Error in VerQueryValue: %d\n"};
  if (step >= 1 && step <= 3) std::fprintf(consoleOut(), kStepErrors[step], static_cast<int>(error));
  const unsigned major = (version.mostSignificant >> 16) & 0xFF, minor = version.mostSignificant & 0xFF;
  const unsigned build = (version.leastSignificant >> 16) & 0xFF, revision = version.leastSignificant & 0xFF;
  if (step != 0 || (major | minor | build | revision) == 0) {
    out << "Intel driver file " << kIntelDriverFile << " was not found.\n";
    return;
  }
  out << "Intel driver file " << kIntelDriverFile << " was found. Version: " << major << "." << minor << "." << build
      << "." << revision << "\n\n";
}

}  // namespace

void writeResultHeader(const std::string& path, const SystemReport& report, const Device& device,
                       TestSettings& settings, ReceivePath receivePath) {
  std::ofstream& out = settings.result_table;
  if (out.is_open()) out.close();
  // The stream is reused, so error bits from an earlier table are dropped before the new file is
  // opened.
  out.clear();
  if (!path.empty()) out.open(path, std::ios::out | std::ios::trunc);
  if (path.empty() || !out.is_open()) {
    std::fprintf(consoleOut(), "\n!!!!!!!!!!!!!!\nCould not create logfile: %s\nError:%d", path.c_str(), errno);
    out.close();
    return;
  }
  // Spreadsheet programs that know this line take the column separator from it; it has to be the
  // first line of the file.
  out << "sep=\t \n";
  const std::time_t now = std::time(nullptr);
  char timeText[64] = {};
  // ctime_r ends its text with a newline of its own, so the "\n" written after it leaves a blank
  // line.
  ctime_r(&now, timeText);
  out << "Test was run on computer: " << report.computerName << "\nTime: " << timeText << "\n";
  out << "OS: " << report.productName << "   Release: " << report.releaseId << "   Build: " << report.build << "\n";
  out << "GevBench Test Tool Version: " << kToolVersion << "   SVN Date: " << kToolDate
      << "   SVN State: " << "Mixed revision WC" << "\n\n";
  writeIntelDriverVersion(out);
  out << "Connected NICs:\n";
  // cardCount must not exceed the size of the cards array, as the index is not checked.
  for (int32_t i = 0; i < report.cardCount; ++i) {
    const NicInfo& c = report.cards[static_cast<size_t>(i)];
    out << "No." << i << ": " << c.deviceObjectName.data() << "(" << c.friendlyName.data() << ")\n";
    out << "PCI info: domain:" << c.device << "  bus: " << c.bus << "  slot: " << c.slot << "  func: " << c.function
        << "\n";
    out << "Current PCI-Config: Version: " << unsigned(c.maxLinkSpeed)
        << "  Current link width: " << unsigned(c.currentLinkWidth) << "  Max. link width:" << unsigned(c.maxLinkWidth)
        << "\n\n";
  }
  if (receivePath == ReceivePath::talpa)
    out << (settings.user_managed_buffer ? "Buffer is managed by user.\n" : "Buffer is managed by TalpaLib itself.\n");
  device.writeCameraSection(out);
  const ImageInfo& info = settings.image_info;
  // bitsPerPixel is a uint8_t, which a stream would print as a character; the conversion makes it
  // a number.
  out << "Exposure time: " << settings.exposure_time << "\tSingle Test duration:" << settings.single_test_duration
      << "\tImage height: " << info.height << "\tImage width: " << info.width << "\tPacket size " << info.packetSize
      << "\tBPP: " << unsigned(info.bitsPerPixel);
  if (receivePath == ReceivePath::talpa) {
    // Hexadecimal output stays on until std::dec, without which the ring buffer count would be
    // printed in hexadecimal too. The filter driver's minor byte holds two numbers, one in each
    // half: 0x25 is printed as 2.5.
    out << "\tPixel format: 0x" << std::hex << info.pixelFormat << std::dec
        << "\tRing buffer count: " << settings.ring_buffer_count << "\tFilter Driver: "
        << unsigned(settings.filter_driver_major) << "." << unsigned(settings.filter_driver_minor >> 4) << "."
        << unsigned(settings.filter_driver_minor & 0x0F) << "\tHeart beat rate: " << settings.heart_beat_rate;
  }
  out << "\n\n";
  // The column titles must keep the order in which formatResultRow joins its fields.
  out << "Line Time\t#Received Frames\t#Packets\t#Packets lost\t#Frames lost\tGBit/s\t#PacketLostInFirstFrame\t"
         "[Frame: #Packet lost]\n";
  // The stream buffers its output, so a write error may not show until the flush; the state is
  // tested after it.
  out.flush();
  if (!out.good()) std::fprintf(consoleOut(), "[ERROR] - Could not write the result table: %s\n", path.c_str());
}

// 7.5 becomes "7,5000" and 12.34567 becomes "12,3457". A number too long for the buffer is cut off
// by snprintf, not written past its end.
std::string decimalComma(double value) {
  char text[64];
  std::snprintf(text, sizeof text, "%6.4f", value);
  for (char* p = text; *p != '\0'; ++p)
    if (*p == '.') *p = ',';
  return text;
}

std::string formatResultRow(const ResultRow& row) {
  return decimalComma(row.lineTime) + "\t" + std::to_string(row.receivedFrames) + "\t" + std::to_string(row.packets) +
         "\t" + std::to_string(row.packetsLost) + "\t" + std::to_string(row.framesLost) + "\t" +
         decimalComma(row.gbitPerSecond) + "\t" + row.packetsLostInFirstFrame + "\t" + row.lossList + "\n";
}

void appendResultRow(TestSettings& settings, const ResultRow& row) {
  std::ofstream& out = settings.result_table;
  // A failed write leaves its error bit set, so later rows return here without a second message
  // until a new header clears the stream. The flush after each row hands finished rows to the
  // system even if the run ends early.
  if (!out.is_open() || !out.good()) return;
  out << formatResultRow(row);
  out.flush();
  if (!out.good()) std::fprintf(consoleOut(), "[ERROR] - The result table takes no more rows; the test goes on.\n");
}

double gbitPerSecond(double bits, int64_t elapsedMs) {
  // Guards the division below. Otherwise milliseconds become seconds and bits become units of 1e9:
  // 5e9 bits in 2500 ms give 2.
  if (elapsedMs <= 0) return 0.0;
  return bits / (static_cast<double>(elapsedMs) / 1000.0 * 1e9);
}

}  // namespace gevbench
