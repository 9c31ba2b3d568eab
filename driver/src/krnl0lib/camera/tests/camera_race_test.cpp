// Closing while another task uses the same handles, on the camera model of
// the wire: a task receives and releases images, reads stream statistics
// and reads a feature while the body closes the stream or the whole camera;
// and a task releases buffers by address while the body reallocates them.
// Every call either works or is refused with a handle or buffer code; none
// reaches a closed stream, a freed buffer or a deleted node map.
#include "camera_service_wire.h"
#include "krnl0lib/camera/cameraerror.h"
#include "krnl0lib/camera/krnlcamerastream.h"

#include <cstring>
#include <mutex>
#include <set>
#include <vector>

namespace QXC {
namespace {

constexpr int32_t Q = int32_t(QXF_NO_CHECK);
const char* kCameraId = "02:4F:52:56:00:01";
constexpr int32_t kNoData = QXERROR_NO_DATA;
// A handle closed (or reused for another kind) before or during the call,
// as the 1st or 2nd parameter.
constexpr int32_t kClosedHandle = qxErrorCode(QXERROR_INVALID_HANDLE, 1);
constexpr int32_t kClosedObject = qxErrorCode(QXERROR_INVALID_HANDLE, 2);

template <typename Record>
Record sized(int32_t size) {
  Record r{};
  std::memcpy(&r, &size, sizeof size);
  return r;
}

// Codes a racing task met that no call may answer.
class Unexpected {
 public:
  void note(const char* call, int32_t code) {
    std::lock_guard<std::mutex> lock(mutex_);
    if (seen_.size() < 16) seen_.push_back(std::string(call) + " " + std::to_string(uint32_t(code)));
  }
  std::vector<std::string> seen() {
    std::lock_guard<std::mutex> lock(mutex_);
    return seen_;
  }

 private:
  std::mutex mutex_;
  std::vector<std::string> seen_;
};

class CameraRace : public CameraServiceWire {
 protected:
  void SetUp() override {
#if defined(__SANITIZE_THREAD__)
    // The dispatcher switches tasks preemptively by rewriting the interrupted
    // context in its interrupt signal's handler; ThreadSanitizer defers such
    // signals and hands the handler a copy of the context, so the switch is
    // lost and the processor's thread runs on with a task the dispatcher has
    // left (it crashes). These cases run in the release build and under ASan.
    GTEST_SKIP() << "the real-time dispatcher's preemptive switches cannot run under ThreadSanitizer";
#else
    CameraServiceWire::SetUp();
#endif
  }
  void TearDown() override {
    if (!IsSkipped()) CameraServiceWire::TearDown();
  }
  void openCamera() {
    auto info = sized<QXCameraInfo>(404);
    ASSERT_EQ(QX_enumCameras(adapter_, 0, &info, 0), 0);
    ASSERT_EQ(QX_openCamera(&camera_, adapter_, kCameraId, 0), 0);
    int64_t width = 32;
    ASSERT_EQ(QX_configCamera(camera_, QX_CAMERA_CONFIG_SET, "Width", 0, &width, 8, 0), 0);
  }
  // Runs loop as a task on the pump's processor, below the pump, until
  // stopRacer; each pass sleeps a little virtual time.
  void startRacer(std::function<void()> pass) {
    racerPass_ = std::move(pass);
    racer_ = task(90, _Delegate<void()>([this] {
                    while (!stopRacer_.load()) {
                      racerPass_();
                      Task::current()->waitForWakeup(int32_t(kMs / 10));
                    }
                    racerDone_ = true;
                  }),
                  kCpuB);
    racer_->trigger();
  }
  void stopRacer() {
    stopRacer_ = true;
    run([&] { EXPECT_TRUE(waitUntil([&] { return racerDone_.load(); }, 2000 * kMs)) << "the racer did not end"; });
  }

  int32_t camera_ = 0;
  RealTimeTask* racer_ = nullptr;
  std::function<void()> racerPass_;
  std::atomic<bool> stopRacer_{false};
  std::atomic<bool> racerDone_{false};
  Unexpected unexpected_;
};

TEST_F(CameraRace, StreamOrCameraClosedWhileAnotherTaskReceivesReleasesAndReads) {
  makeCamera(cameraConfig());
  std::atomic<int32_t> stream{0}, camera{0};
  std::atomic<int> images{0}, reads{0};
  startRacer([&] {
    for (int i = 0; i < 8; ++i) {
      const int32_t s = stream.load();
      if (s != 0) {
        void* data = nullptr;
        void* block = nullptr;
        int32_t code = QX_recvCameraImage(s, &data, &block, Q);
        if (code == 0) {
          images.fetch_add(1);
          code = QX_releaseCameraImage(s, data, Q);
          // A handle reused by the next round's stream does not know the buffer.
          if (code != 0 && code != kClosedHandle && code != kHandleTerminated && code != QXERROR_BAD_INDEX) {
            unexpected_.note("QX_releaseCameraImage", code);
          }
        } else if (code != kNoData && code != kClosedHandle && code != kHandleTerminated) {
          unexpected_.note("QX_recvCameraImage", code);
        }
        auto stats = sized<QXCameraStreamStatistics>(16);
        code = QX_execCameraCommand(s, QX_CAMERA_GET_STREAM_STATISTICS, 0, &stats, nullptr, Q);
        if (code != 0 && code != kClosedHandle && code != QXERROR_NOT_FOUND) {
          unexpected_.note("QX_CAMERA_GET_STREAM_STATISTICS", code);
        }
      }
      const int32_t c = camera.load();
      if (c != 0 && i == 0) {
        int64_t width = 0;
        const int32_t code = QX_configCamera(c, QX_CAMERA_CONFIG_GET, "Width", 0, &width, 8, Q);
        if (code == 0) {
          reads.fetch_add(1);
          if (width != 32) unexpected_.note("Width", int32_t(width));
        } else if (code != kClosedHandle && code != kHandleTerminated) {
          unexpected_.note("QX_configCamera", code);
        }
      }
    }
  });
  constexpr int kRounds = 24;
  for (int round = 0; round < kRounds; ++round) {
    SCOPED_TRACE(round);
    run([&] {
      if (camera_ == 0) openCamera();
      int32_t s = 0;
      ASSERT_EQ(QX_createCameraStream(&s, camera_, 0, 4, 0, 0), 0);
      ASSERT_EQ(QX_startCameraAcquisition(camera_, QX_CAMERA_CONTINUOUS, 0), 0);
      const int before = images.load();
      stream = s;
      camera = camera_;
      // Closed while images arrive and the racer is in its calls.
      waitUntil([&] { return images.load() > before + 1; }, 200 * kMs);
      if (round % 3 == 2) {
        // The camera closes its stream with it.
        ASSERT_EQ(QX_closeCamera(camera_, 0), 0);
        camera_ = 0;
      } else {
        ASSERT_EQ(QX_closeCameraStream(s, 0), 0);
        ASSERT_EQ(QX_stopCameraAcquisition(camera_, 0), 0);
      }
      // The racer meets the closed handles for a while.
      sleepFor(2 * kMs);
      stream = 0;
      if (camera_ == 0) camera = 0;
    });
    if (HasFatalFailure()) break;
  }
  stopRacer();
  run([&] {
    if (camera_ != 0) EXPECT_EQ(QX_closeCamera(camera_, 0), 0);
  });
  EXPECT_EQ(unexpected_.seen(), std::vector<std::string>{});
  EXPECT_GT(images.load(), kRounds) << "the racer received images while the stream lived";
  EXPECT_GT(reads.load(), 0) << "the racer read the feature while the camera lived";
}

TEST_F(CameraRace, AdapterClosedWhileAnotherTaskEnumeratesAndOpensItsCameras) {
  makeCamera(cameraConfig());
  std::atomic<int32_t> adapter{0};
  std::atomic<int> found{0}, opened{0};
  startRacer([&] {
    const int32_t a = adapter.load();
    if (a == 0) return;
    auto info = sized<QXCameraInfo>(404);
    int32_t code = QX_enumCameras(a, 0, &info, Q);
    if (code == 0) found.fetch_add(1);
    else if (code != kClosedHandle && code != QXERROR_NOT_FOUND) unexpected_.note("QX_enumCameras", code);
    int32_t h = 0;
    code = QX_openCamera(&h, a, kCameraId, Q);
    if (code == 0) {
      opened.fetch_add(1);
      // The adapter's close may have closed it already.
      code = QX_closeCamera(h, Q);
      if (code != 0 && code != kClosedHandle) unexpected_.note("QX_closeCamera", code);
    } else if (code != kClosedObject && code != QXERROR_NOT_FOUND && code != QXERROR_ALREADY_IN_USE) {
      unexpected_.note("QX_openCamera", code);
    }
  });
  constexpr int kRounds = 16;
  for (int round = 0; round < kRounds; ++round) {
    SCOPED_TRACE(round);
    run([&] {
      if (adapter_ == 0) {
        QXNetworkAdapterConfig c{};
        c.structSize = sizeof c;
        ASSERT_EQ(QX_openNetworkAdapterEx(&adapter_, base_->handle, &c, 0), 0);
        uint8_t ip[12];
        std::memcpy(ip, kHandleIp, sizeof ip);
        ASSERT_EQ(QX_execNetworkCommand(adapter_, 3, ip, 0), 0);
      }
      const int before = found.load() + opened.load();
      adapter = adapter_;
      // Closed while the racer discovers or opens through it.
      waitUntil([&] { return found.load() + opened.load() > before; }, 500 * kMs);
      sleepFor(round % 4 * kMs);
      ASSERT_EQ(QX_closeNetwork(adapter_, 0), 0);
      adapter_ = 0;
      sleepFor(2 * kMs);
      adapter = 0;
    });
    if (HasFatalFailure()) break;
  }
  stopRacer();
  EXPECT_EQ(unexpected_.seen(), std::vector<std::string>{});
  EXPECT_GT(found.load(), 0) << "the racer enumerated while the adapter lived";
  EXPECT_GT(opened.load(), 0) << "the racer opened the camera while the adapter lived";
  EXPECT_EQ(cameras_->interfaceCount(), 0);
}

TEST_F(CameraRace, ReleasesByAddressRacingReallocNeverReachARevokedBuffer) {
  makeCamera(cameraConfig());
  int32_t stream = 0;
  std::mutex addressMutex;
  std::vector<void*> addresses;  // the current buffers' and the last ones'
  std::atomic<int> released{0};
  auto publish = [&] {
    auto* object = static_cast<KrnlCameraStream*>(handles_->reference(stream).get());
    ASSERT_NE(object, nullptr);
    std::vector<void*> now;
    object->lookAtBuffers([&](const _Map<const void*, CameraBufferRecord*>& buffers) {
      for (auto entry = buffers.begin(); entry != buffers.end(); ++entry) now.push_back(const_cast<void*>(entry->key));
    });
    std::lock_guard<std::mutex> lock(addressMutex);
    if (addresses.size() > 64) addresses.erase(addresses.begin(), addresses.begin() + 32);
    addresses.insert(addresses.end(), now.begin(), now.end());
  };
  run([&] {
    openCamera();
    ASSERT_EQ(QX_createCameraStream(&stream, camera_, 0, 4, 4096, 0), 0);
    publish();
  });
  ASSERT_NE(stream, 0);
  startRacer([&] {
    std::vector<void*> known;
    {
      std::lock_guard<std::mutex> lock(addressMutex);
      known = addresses;
    }
    for (int pass = 0; pass < 8; ++pass) {
      for (void* address : known) {
        const int32_t code = QX_releaseCameraImage(stream, address, Q);
        // Every buffer stays queued (nothing is acquired); an old or
        // replaced one is unknown.
        if (code == GVSP_BUFFER_QUEUED || code == QXERROR_BAD_INDEX) released.fetch_add(1);
        else unexpected_.note("QX_releaseCameraImage", code);
      }
    }
  });
  constexpr int kRounds = 40;
  run([&] {
    for (int round = 0; round < kRounds; ++round) {
      int32_t size = round % 2 == 0 ? 8192 : 4096;
      ASSERT_EQ(QX_execCameraCommand(stream, QX_CAMERA_REALLOC_BUFFERS, 0, &size, nullptr, 0), 0) << round;
      publish();
      sleepFor(kMs / 5);
    }
  });
  stopRacer();
  run([&] {
    auto stats = sized<QXCameraStreamStatistics>(16);
    ASSERT_EQ(QX_execCameraCommand(stream, QX_CAMERA_GET_STREAM_STATISTICS, 0, &stats, nullptr, 0), 0);
    EXPECT_EQ(stats.announced, 4);
    EXPECT_EQ(stats.queued, 4);
    EXPECT_EQ(QX_closeCamera(camera_, 0), 0);
  });
  EXPECT_EQ(unexpected_.seen(), std::vector<std::string>{});
  EXPECT_GT(released.load(), kRounds) << "the racer's releases met the reallocations";
}

}  // namespace
}  // namespace QXC
