// GevBench: the frame of a run. It reads the settings, builds the camera
// list on the chosen receive path, opens the camera, writes the table's
// header and runs the sweep on an acquisition thread until it ends or a key
// is pressed.
#include "benchmachine.h"
#include "console.h"
#include "realtimepath.h"
#include "tovudemo.h"
#include "resulttable.h"
#include "systemreport.h"
#include "talpadevice.h"
#include "talpasweep.h"
#include "testsettings.h"

#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <ctime>
#include <thread>

namespace gevbench {

namespace {

constexpr size_t kPathChars = 260;

// Tells the main thread that the sweep is still going; the acquisition thread clears it as its
// last act.
std::atomic<bool> g_running{false};

bool realTimePath() { return gevLib() == 1; }

// Common end of a run that got as far as a receive path: closes the table, waits for a key so that
// the output can be read, then frees what the chosen path holds. The acquisition thread must not
// be running any more.
void exitTest() {
  TestSettings& s = settings();
  if (s.result_table.is_open()) s.result_table.close();
  std::fprintf(consoleOut(), "[INFO] - Exit application with any key.\n");
  std::fflush(consoleOut());
  keys().readKey();
  if (realTimePath())
    cleanupRealTime();
  else
    releaseTalpaDevice(s.camera_no);
}

void acquisitionThread() {
  if (realTimePath())
    runRealTimeSweep();
  else
    runTalpaSweep();
  g_running = false;
}

int run(int argc, const char* const* argv) {
  TestSettings& s = settings();
  setDefaults(s);
  const std::string dashes(89, '-');
  std::fprintf(consoleOut(), "%s\n", dashes.c_str());
  std::fprintf(consoleOut(), "----  GevBench Tool Version: %s Date: %s  ----\n", kToolVersion, kToolDate);
  std::fprintf(consoleOut(), "%s\n\n", dashes.c_str());
  char cwd[kPathChars + 1] = {};
  // The working directory is where the result table goes; without it the run ends with errno as
  // its result.
  if (getcwd(cwd, kPathChars) == nullptr) return errno;
  const SystemReport report = collectSystemReport();
  bool interactive = true;
  applyOptions(s, gevLib(), &interactive, argc, argv);

  if (!bindTalpaLib()) {
    std::fprintf(consoleOut(), "[ERROR] - TalpaLib lacks a function the test binds\n");
    return -1;
  }
  // The camera searches below need the machine's adapters and cameras, so it comes up first.
  if (!bringUpMachine(realTimePath())) return -1;

  DeviceList cameras;
  if (realTimePath()) {
    if (openRealTime(s.links, s.display) != 0) {
      std::fprintf(consoleOut(), "Error initializing Velora, see log output");
      exitTest();
      return -1;
    }
    cameras = listRealTimeCameras();
  } else {
    cameras = discoverTalpaDevices();
  }
  std::fprintf(consoleOut(), "[INFO] - Count: %d\n", static_cast<int>(cameras.size()));
  // The real-time list is also empty when opening the adapters or the search failed.
  if (cameras.empty()) {
    std::fprintf(consoleOut(), "\nNo cameras found.\n");
    exitTest();
    return -1;
  }

  std::shared_ptr<Device> chosen;
  if (realTimePath()) {
    chooseRealTimeCamera(cameras);
    // An index outside the list is refused rather than taken.
    if (s.camera_no >= cameras.size()) {
      std::fprintf(consoleOut(), "[ERROR] - No camera %d in the list\n", s.camera_no);
      exitTest();
      return -1;
    }
    // On this path camera_no counts from zero and indexes the list directly.
    chosen = cameras[s.camera_no];
    // Order matters: the kernel DLL opens the camera and creates its stream before the program
    // configures it.
    if (initKernelCamera(*chosen) != 0 || configureRealTimeCamera(*chosen, s) != 0) {
      exitTest();
      return -1;
    }
    readRealTimeImageInfo(s.image_info);
  } else {
    chooseTalpaDevice(cameras, interactive);
    // On this path camera_no counts from one, and zero means that no device was chosen.
    if (s.camera_no == 0) return -1;
    if (s.camera_no > cameras.size()) {
      std::fprintf(consoleOut(), "[ERROR] - No device %d in the list\n", s.camera_no);
      return -1;
    }
    chosen = cameras[s.camera_no - 1u];
    // The cast is not checked at run time, so the Talpa list must hold SDevice objects.
    auto& device = static_cast<SDevice&>(*chosen);
    if (openTalpaDevice(device) != 0 || setupTalpaChannel(device) != 0) {
      exitTest();
      return -1;
    }
    readTalpaImageInfo(s.camera_no, s.image_info);
  }

  std::this_thread::sleep_for(std::chrono::seconds(1));
  // Cleared before the thread starts, because the stop below sets it.
  s.stop = 0;
  const std::string table = resultTablePath(cwd, s.camera_no, std::time(nullptr));
  writeResultHeader(table, report, *chosen, s, realTimePath() ? ReceivePath::realTime : ReceivePath::talpa);

  std::fprintf(consoleOut(), "Creating Acquisition thread\n");
  std::fflush(consoleOut());
  // Set before the thread exists; set afterwards, it could overwrite the false of a sweep that had
  // already ended.
  g_running = true;
  std::thread acquisition(acquisitionThread);
  // A key already waiting stops the sweep at once; otherwise the sweep's end or a key is noticed
  // within about 100 ms.
  if (!keys().keyWaiting()) {
    while (g_running && !keys().keyWaiting()) std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
  std::fprintf(consoleOut(), "-------------- Stopping Test ----------------");
  std::fprintf(consoleOut(), "\n");
  s.stop = 1;
  // The sweep writes to the table and uses the camera, so exitTest may release them only after the
  // join.
  acquisition.join();
  exitTest();
  return 0;
}

}  // namespace

}  // namespace gevbench

int main(int argc, char** argv) {
  const int result = gevbench::run(argc, argv);
  std::fflush(gevbench::consoleOut());
  // Comes after run has returned, when the acquisition thread is joined and the path's cleanup has
  // used the machine.
  gevbench::takeMachineDown();
  return result;
}
