// A camera object over a device without a transport (fake_camera_device.h),
// run as real-time tasks on a virtual clock; the device's memory holds our
// camera model's registers and description.
#pragma once

#include "../../realtime/tests/core/realtime_fixture.h"
#include "cameras/gige/gige_bootstrap.h"
#include "cameras/gige/gige_camera.h"
#include "fake_camera_device.h"
#include "krnl0lib/camera/krnlcameradevice.h"

#include <cstring>
#include <string>
#include <vector>

namespace QXC::testing {

namespace gev = cameras::gev;

constexpr uint64_t kFirstFile = 0x100000, kSecondFile = 0x180000;

inline std::vector<uint8_t> bytesOf(const std::string& text) { return std::vector<uint8_t>(text.begin(), text.end()); }

inline std::string modelDescription() { return cameras::gigeCameraDescription(cameras::GigeCameraConfig{}); }

inline uint32_t floatBits(float value) {
  uint32_t bits = 0;
  std::memcpy(&bits, &value, 4);
  return bits;
}

class CameraDevice : public RealTimeFixture {
 protected:
  void TearDown() override {
    if (camera != nullptr) inTask([&] { delete camera; });
    RealTimeFixture::TearDown();
  }

  template <typename Body>
  void inTask(Body body) {
    std::atomic<bool> done{false};
    RealTimeTask* t = task(100, [&] {
      body();
      done = true;
    });
    t->trigger();
    while (!done) {
      advance(1000);
      std::this_thread::yield();
    }
  }

  // A device whose memory holds our camera model's registers at their
  // power-up values and its description.
  FakeDevice* modelDevice(int32_t type = GenTlU3VDevice, const char* transport = "U3V") {
    auto* device = new FakeDevice(type, transport);
    FakePort& p = device->port;
    p.put32(gev::kSensorWidth, 1024);
    p.put32(gev::kSensorHeight, 768);
    p.put32(gev::kWidth, 64);
    p.put32(gev::kHeight, 48);
    p.put32(gev::kPixelFormat, gev::kMono8);
    p.put32(gev::kAcquisitionMode, 0);  // Continuous
    p.put32(gev::kFrameCount, 1);
    p.put32(gev::kExposureTime, floatBits(1000.0f));
    return device;
  }

  // Opens camera over device (inside a task).
  int32_t open(FakeDevice* device, uint32_t flags = 0) {
    camera = new KrnlCameraDevice(KrnlCameraDevice::kType, _string<char>(), flags);
    return camera->attachDevice(device);
  }

  KrnlCameraDevice* camera = nullptr;
};

}  // namespace QXC::testing
