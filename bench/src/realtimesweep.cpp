// The real-time path's measurement: the camera prepared through the
// driver's feature access, then the line time stepped through the range,
// one row of the result table per line time.
#include "console.h"
#include "realtimepath.h"
#include "resulttable.h"
#include "tovudemo.h"

#include <chrono>
#include <cstdio>
#include <cstring>
#include <thread>

namespace gevbench {

using namespace tovu;

namespace {

// Passed to the driver as the length of each text buffer, so the device's text arrays must hold at
// least this many bytes.
constexpr size_t kTextBytes = 260;

// Reads the handle from the shared record at each use, so the record must exist before any feature
// is accessed.
int32_t camera() { return sharedData()->hCamera; }

// Hands back the driver's code without printing it; callers decide whether a failure matters.
int32_t getFeature(const char* name, void* data, int32_t length) {
  return QX_configCamera(camera(), QX_CAMERA_CONFIG_GET, name, 0, data, length, 0);
}

int32_t setFeatureDouble(const char* name, double value) {
  return QX_configCamera(camera(), QX_CAMERA_CONFIG_SET, name, 0, &value, sizeof value, 0);
}

// Reads value, minimum, maximum and increment in that order and stops at the first failure.
// Targets after the failed step keep what the caller put there, which is why callers start them at
// 0.
template <typename T>
int32_t featureRange(const char* name, T* value, T* minimum, T* maximum, T* increment) {
  // Both types used here are 8 bytes long, so size alone cannot tell them apart. T(0.5) stays 0.5
  // for a double but becomes 0 for an int64_t, and that picks the text for the error message.
  const char* type = sizeof(T) == sizeof(double) && T(0.5) != T(0) ? "sizeof(double)" : "sizeof(int64_t)";
  const struct {
    int32_t command;
    const char* text;
    const char* variable;
    T* into;
  } steps[] = {{QX_CAMERA_CONFIG_GET, "GET", "val", value},
               {QX_CAMERA_CONFIG_MIN, "MIN", "minV", minimum},
               {QX_CAMERA_CONFIG_MAX, "MAX", "maxV", maximum},
               {QX_CAMERA_CONFIG_INC, "INC", "incV", increment}};
  for (const auto& step : steps) {
    const int32_t result = QX_configCamera(camera(), step.command, name, 0, step.into, sizeof(T), 0);
    if (result != 0) {
      const std::string command = std::string("QX_configCamera(_pApp->hCamera, QX_CAMERA_CONFIG_") + step.text +
                                  ", param, 0, &" + step.variable + ", " + type + ", 0)";
      printError(result, command, "Error running command " + command);
      return result;
    }
  }
  return 0;
}

// The steady clock keeps test durations right when the system time is changed during a run.
int64_t nowMs() {
  return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now().time_since_epoch())
      .count();
}

}  // namespace

int32_t configureRealTimeCamera(Device& device, TestSettings& s) {
  // The results of these five reads are not checked: a camera that lacks one of the features can
  // still be tested.
  getFeature("DevicePackageConsistency", &device.packageConsistency, 4);
  getFeature("DeviceSensorFileVersion", device.sensorFileVersion.data(), kTextBytes);
  getFeature("DevicePackageVersion", device.packageVersion.data(), kTextBytes);
  getFeature("DeviceFirmwareVersion", device.firmwareVersion.data(), kTextBytes);
  getFeature("DeviceFPGAVersion", device.fpgaVersion.data(), kTextBytes);
  // Must come before the exposure limit below, which relies on start_line_time being the shorter
  // end of the range.
  if (s.stop_line_time < s.start_line_time) std::swap(s.start_line_time, s.stop_line_time);
  // Keeps the exposure at least 2 below the shortest line time, so one exposure fits the whole
  // sweep. With a start of 10 and an exposure of 9, the exposure becomes 8.
  if (s.exposure_time > s.start_line_time - 2.0) s.exposure_time = s.start_line_time - 2.0;
  if (setFeatureDouble("ExposureTime", s.exposure_time) != 0) std::fprintf(consoleOut(), "Error setting exposure time!\n");
  return maximisePacketSize();
}

// Raises the packet size to the camera's maximum and records what the camera then reports. A
// camera at 1500 with a maximum of 9000 is set to 9000; one already at its maximum is not written
// to. The first failing call is printed and returned, and the shared packet size then stays as it
// was.
int32_t maximisePacketSize() {
  int64_t packetSize = 0, packetSizeMax = 0;
  const char* read = "QX_configCamera(_pApp->hCamera, QX_CAMERA_CONFIG_GET, \"GevSCPSPacketSize\", 0, &packetSize, "
                     "sizeof(int64_t), 0)";
  const char* readMax = "QX_configCamera(_pApp->hCamera, QX_CAMERA_CONFIG_MAX, \"GevSCPSPacketSize\", 0, "
                        "&packetSizeMax, sizeof(int64_t), 0)";
  const char* write = "QX_configCamera(_pApp->hCamera, QX_CAMERA_CONFIG_SET, \"GevSCPSPacketSize\", 0, "
                      "&packetSizeMax, sizeof(int64_t), 0)";
  int32_t result = getFeature("GevSCPSPacketSize", &packetSize, sizeof packetSize);
  if (result != 0) {
    printError(result, read, std::string("Error running command ") + read);
    return result;
  }
  result = QX_configCamera(camera(), QX_CAMERA_CONFIG_MAX, "GevSCPSPacketSize", 0, &packetSizeMax, sizeof packetSizeMax, 0);
  if (result != 0) {
    printError(result, readMax, std::string("Error running command ") + readMax);
    return result;
  }
  if (packetSize < packetSizeMax) {
    result = QX_configCamera(camera(), QX_CAMERA_CONFIG_SET, "GevSCPSPacketSize", 0, &packetSizeMax,
                             sizeof packetSizeMax, 0);
    if (result != 0) {
      printError(result, write, std::string("Error running command ") + write);
      return result;
    }
  }
  // Read again rather than assumed, so the shared record holds the size the camera reports and not
  // the one requested.
  if ((result = getFeature("GevSCPSPacketSize", &packetSize, sizeof packetSize)) != 0) {
    printError(result, read, std::string("Error running command ") + read);
    return result;
  }
  sharedData()->packetSize = static_cast<uint64_t>(packetSize);
  return 0;
}

int32_t readRealTimeImageInfo(ImageInfo& info) {
  const TestSharedData sd = copySharedData();
  info.width = static_cast<uint32_t>(sd.width);
  info.height = static_cast<uint32_t>(sd.height);
  // Whole bytes per pixel times 8: a line of 3000 bytes at a width of 1000 gives 24. A width of 0
  // gives 0 instead of a division by zero.
  info.bitsPerPixel = static_cast<uint8_t>(sd.width != 0 ? (sd.lineSize / sd.width) * 8 : 0);
  info.pixelFormat = sd.pixelFormat;
  info.packetSize = static_cast<int64_t>(sd.packetSize);
  std::fprintf(consoleOut(), "[INFO] - Width: %d\n", info.width);
  std::fprintf(consoleOut(), "[INFO] - Height: %d\n", info.height);
  std::fprintf(consoleOut(), "[INFO] - BPP: %d\n", info.bitsPerPixel);
  std::fprintf(consoleOut(), "[INFO] - PixelFormat: %08X\n", info.pixelFormat);
  return 0;
}

// Writes the line time and reads it back with its limits, because the status line of the receive
// thread shows lineTime and minLineTime from the shared record. If the write fails, the record
// keeps its previous values.
int32_t setLineTime(double lineTime) {
  const int32_t result = setFeatureDouble("AcquisitionLineTime", lineTime);
  if (result != 0) return result;
  TestSharedData* sd = sharedData();
  double value = 0, minimum = 0, maximum = 0, increment = 0;
  const int32_t range = featureRange<double>("AcquisitionLineTime", &value, &minimum, &maximum, &increment);
  sd->lineTime = value;
  sd->minLineTime = minimum;
  return range;
}

// Each line time is set, run for the test duration, stopped and written as one row. A line time
// the camera refuses is skipped and the sweep goes on, but a failed start or stop sets result,
// which makes the remaining steps return at once and becomes the return value.
int32_t runRealTimeSweep() {
  TestSettings& s = settings();
  int64_t packetSize = 0, minimum = 0, maximum = 0, increment = 0, payload = 0;
  featureRange<int64_t>("GevSCPSPacketSize", &packetSize, &minimum, &maximum, &increment);
  if (getFeature("PayloadSize", &payload, sizeof payload) != 0) std::fprintf(consoleOut(), "Error getting payload size!\n");
  std::fprintf(consoleOut(), "[INFO] - Packet size: %d.", static_cast<int>(packetSize));
  s.image_info.packetSize = packetSize;
  // Whole packets per image: a payload of 9000000 with packets of 9000 gives 1000, so 50 frames
  // count as 50000 packets. If either value is 0, as after a failed read, the packet column
  // becomes 0 rather than dividing by zero.
  const uint64_t perImage = payload > 0 && packetSize > 0 ? uint64_t(payload / packetSize) : 0;
  int step = 0;
  int32_t result = 0;
  forEachLineTime(s, [&](double lineTime) {
    if (result != 0) return;
    if (setLineTime(lineTime) != 0) {
      std::fprintf(consoleOut(), "\n!!!!!!!!!!!!!!!\nError setting line time to: %6.4f, trying next higher line Time\n",
                   lineTime);
      return;
    }
    double used = 0;
    // The camera's own value goes into the row, since it can differ from the requested one.
    getFeature("AcquisitionLineTime", &used, sizeof used);
    std::fprintf(consoleOut(), "\nUsing %6.4f us line time\n", used);
    std::this_thread::sleep_for(std::chrono::seconds(1));
    const int64_t start = nowMs();
    if ((result = startAcquisition()) != 0) {
      std::fprintf(consoleOut(), "Error starting acquisition.");
      return;
    }
    // A stop request cuts the waiting short, but this step still stops the acquisition and writes
    // its row.
    if (s.stop.load() == 0) {
      for (bool running = true; running;) {
        if (static_cast<double>(nowMs() - start) / 1000.0 > s.single_test_duration) {
          std::fprintf(consoleOut(), "\nTest time elapsed, stopping loop!\n");
          running = false;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
        if (s.stop.load() != 0) break;
      }
    }
    const int64_t elapsed = nowMs() - start;
    ++step;
    std::fprintf(consoleOut(), "[INFO] - Save current image to disk...\n");
    // Must come before stopAcquisition: the receive thread writes the file, and it leaves once
    // stopped. The number counts started acquisitions, so a refused line time takes none; the
    // first file is image01_velora.bmp.
    requestImageSave("image0" + std::to_string(step) + "_velora.bmp");
    if ((result = stopAcquisition()) != 0) {
      std::fprintf(consoleOut(), "Error stopping acquisition.");
      return;
    }
    const TestSharedData sd = copySharedData();
    std::fprintf(consoleOut(), "Acquisition is stopped!.");
    std::fprintf(consoleOut(), "\n--- lost packets: %ld lost frames %ld \n", long(sd.lostPackets), long(sd.lostFrames));
    // Images taken by the receive thread and those counted as background images both belong to the
    // line time: 100 and 20 give 120 frames.
    const uint32_t frames = sd.receivedImages + sd.backgroundImages;
    ResultRow row;
    row.lineTime = used;
    row.receivedFrames = frames;
    row.packets = uint64_t{frames} * perImage;
    row.packetsLost = sd.lostPackets;
    row.framesLost = sd.lostFrames;
    // The factors are made double before multiplying, so large products do not wrap. 100 frames of
    // 1000 lines at 3000 bytes are 2.4e9 bits, which over 2000 ms is 1.2.
    row.gbitPerSecond = gbitPerSecond(double(frames) * double(sd.lineSize) * double(sd.height) * 8, elapsed);
    row.packetsLostInFirstFrame = "TODO";
    row.lossList = "TODO";
    appendResultRow(s, row);
  });
  return result;
}

}  // namespace gevbench
