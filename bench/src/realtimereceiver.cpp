// The real-time path's acquisition: start and stop, and the receive thread
// that takes each image the kernel DLL announces, counts it, shows it when
// asked, saves one on request and hands it back to the driver.
#include "console.h"
#include "realtimepath.h"
#include "tovudemo.h"

#include <opencv2/core.hpp>
#include <opencv2/highgui.hpp>
#include <opencv2/imgcodecs.hpp>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <mutex>
#include <string>

namespace gevbench {

using namespace tovu;

namespace {

constexpr const char* kWindow = "FG";
// Bounds the wait in requestImageSave, so a sweep goes on when no further image arrives to be
// saved.
constexpr int kSaveWaitSeconds = 5;

// Hand-over between the thread that asks for a file and the receive thread that writes it. The
// path is written and read under the lock; the flags are atomic because they are also tested
// without it.
struct ImageSave {
  std::string path;
  std::atomic<bool> requested{false}, saved{false}, receiverRunning{false};
  std::mutex lock;
  std::condition_variable done;
} g_save;

// The count wraps after about 49.7 days. Interval subtracts unsigned values, so one wrap does no
// harm: a start of 4294967290 and a present value of 10 give 16 ms.
uint32_t ticksMs() {
  return static_cast<uint32_t>(
      std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now().time_since_epoch())
          .count());
}

class Interval {
 public:
  Interval() : start_(ticksMs()) {}
  virtual ~Interval() = default;
  uint32_t elapsed() const { return ticksMs() - start_; }
  void restart() { start_ = ticksMs(); }

 private:
  uint32_t start_;
};

// The rate stays 0 until the first window of more than 1000 ms closes. It is then the count less
// the share of the overshoot: 30 counts in 1100 ms give 30 - 0.1 * 30 = 27.
struct FpsCounter {
  float rate = 0;
  float count = 0;
  Interval interval;
  void update() {
    count += 1.0f;
    const float elapsed = static_cast<float>(interval.elapsed());
    if (elapsed > 1000.0f) {
      rate = count - ((elapsed - 1000.0f) / 1000.0f) * count;
      count = 0;
      interval.restart();
    }
  }
};

// The image's matrix over the driver's pixels: one channel per byte of a
// pixel (a Mono8 image is one channel).
cv::Mat viewOf(const TestSharedData& sd, void* data) {
  // A width of 1000 with 3000 bytes per line gives 3 bytes per pixel and so three channels; a
  // width of 0 skips the division. The matrix copies no pixels, so it may be used only until the
  // image is released, and it takes the rows to follow each other without padding.
  const int rows = static_cast<int>(sd.height), cols = static_cast<int>(sd.width);
  const uint64_t bytesPerPixel = sd.width != 0 ? sd.lineSize / sd.width : 0;
  const int type = bytesPerPixel >= 3 ? CV_8UC3 : bytesPerPixel == 2 ? CV_8UC2 : CV_8UC1;
  return cv::Mat(rows, cols, type, data);
}

}  // namespace

int32_t startAcquisition() {
  TestSharedData* sd = sharedData();
  // The flags and counters are cleared before the thread exists and the camera runs. A stop flag
  // left from the previous line time would end the new thread at its first event, and old counts
  // would enter the next table row.
  sd->stopRequested = 0;
  sd->stopped = 0;
  sd->field204 = 0;
  sd->lostFrames = 0;
  sd->imageNumber = 0;
  sd->resentPackets = 0;
  sd->lostPackets = 0;
  sd->receivedImages = 0;
  sd->backgroundImages = 0;
  // The thread is created before the camera starts, so that a receiver is there for the first
  // images.
  int32_t result = QX_createThread(receiveThread, nullptr, 0);
  if (result != 0) return failAndClose(result, "QX_createThread", "Unable to create receive thread");
  printLine("Starting acquisition.", kInfo, true);
  result = QX_startCameraAcquisition(sd->hCamera, QX_CAMERA_CONTINUOUS, 0);
  if (result != 0) return failAndClose(result, "QX_startCameraAcquisition", "Unable to start acquisition");
  return 0;
}

int32_t stopAcquisition() {
  TestSharedData* sd = sharedData();
  sd->stopRequested = 1;
  printLine("Stopping acquisition", kInfo, true);
  const int32_t result = QX_stopCameraAcquisition(sd->hCamera, 0);
  if (result != 0) printError(result, "QX_stopCameraAcquisition", "Unable to stop acquisition");
  // Set even when the driver refused to stop. The event then wakes the receive thread, which finds
  // the flags and leaves its loop instead of waiting for another image.
  sd->stopped = 1;
  QX_setEvent(sd->hImageEvent);
  return result;
}

int32_t requestImageSave(const std::string& path) {
  // Before the first image event nobody would answer, so the call returns at once. The result is 0
  // here, after a save and after a timeout alike, so it does not tell whether a file exists.
  if (!g_save.receiverRunning) return 0;
  std::unique_lock<std::mutex> hold(g_save.lock);
  g_save.saved = false;
  g_save.path = path;
  g_save.requested = true;
  // Waiting gives up the lock, which lets the receive thread in to write. The wait takes the lock
  // again before it returns, so a write already under way is finished first, even past the time
  // limit.
  g_save.done.wait_for(hold, std::chrono::seconds(kSaveWaitSeconds), [] { return g_save.saved.load(); });
  return 0;
}

int32_t receiveThread(void*) {
  TestSharedData* sd = sharedData();
  FpsCounter fps;
  const bool display = sd->display != 0;
  if (display) cv::namedWindow(kWindow, cv::WINDOW_NORMAL);
  sd->receiverAlive = 1;
  for (;;) {
    if (QX_waitForEvent(sd->hImageEvent, 0, 0) != 0) break;
    // Tested before the image is touched: an event that comes with a stop ends the thread without
    // counting or saving anything.
    if (sd->stopped != 0 || sd->stopRequested != 0) {
      std::fprintf(consoleOut(), "\n");
      break;
    }
    g_save.receiverRunning = true;
    void* data = reinterpret_cast<void*>(static_cast<uintptr_t>(__atomic_load_n(&sd->imageData, __ATOMIC_ACQUIRE)));
    if (data != nullptr) {
      const TestSharedData geometry = copySharedData();
      cv::Mat view = viewOf(geometry, data);
      if (display) {
        cv::imshow(kWindow, view);
        // HighGUI draws the window while waitKey handles its events; without this call the image
        // would not appear.
        cv::waitKey(1);
      }
      // The flag is tested without the lock, so images with no request pending do not pay for it.
      // The save comes before the release below, because the view still points at the driver's
      // pixels.
      if (g_save.requested) {
        std::lock_guard<std::mutex> hold(g_save.lock);
        // A file that cannot be written is reported; the sweep goes on.
        bool written = false;
        try {
          written = cv::imwrite(g_save.path, view);
        } catch (const cv::Exception&) {
        }
        if (!written) std::fprintf(consoleOut(), "[ERROR] - Could not write the image file %s\n", g_save.path.c_str());
        // Set after a failed write too, as it means the request is dealt with; otherwise the
        // requester would sit out its whole wait.
        g_save.saved = true;
        g_save.requested = false;
        g_save.done.notify_all();
      }
      sd->receivedImages += 1;
      void* buffer = reinterpret_cast<void*>(static_cast<uintptr_t>(sd->imageBuffer));
      // The buffer address is taken out and cleared before the image goes back. imageData is
      // cleared last, with release order, so whoever reads that 0 with acquire order also sees
      // imageBuffer cleared.
      sd->imageBuffer = 0;
      QX_releaseCameraImage(sd->hStream, buffer, 0);
      __atomic_store_n(&sd->imageData, uint64_t{0}, __ATOMIC_RELEASE);
    }
    sd->receiverAlive = 1;
    if (display) cv::waitKey(1);
    // Runs for events without image data as well, so the displayed rate counts wake-ups, while
    // receivedImages counts images taken.
    fps.update();
    const TestSharedData s = copySharedData();
    std::fprintf(consoleOut(), "\r%sImage %u FG(%u) BG(%u)|FPS:%g|FNOK:%u|LT(_):%g(%g)|S:%.2fGBi/s", kInfo,
                 s.imageNumber, s.receivedImages, s.backgroundImages, double(fps.rate), s.lostFrames, s.lineTime,
                 s.minLineTime, double(fps.rate) * double(s.width) * double(s.height) * 3 * 8 / 1e9);
    if (s.lostPackets > 0 || s.resentPackets > 0)
      std::fprintf(consoleOut(), "|PNOK:%u|POK:%u", s.lostPackets, s.resentPackets);
  }
  return 0;
}

}  // namespace gevbench
