// The camera functions of an application on an XHCI controller's handle:
// the camera model behind the controller is listed with its texts, opened,
// sized by its features, streamed into the stream's buffers and heard from
// by an event, and the GigE Vision-only requests are refused.
#include "u3v_camera_fixture.h"

#include "cpl/tests/reported.h"
#include "kernel/handle.h"
#include "krnl0lib/camera/camerarecords.h"
#include "krnl0lib/devices/xhci/krnlxhcicontroller.h"
#include "krnl0lib/devices/xhci/xhcicontroller.h"
#include "krnl0lib/devices/xhci/xhciendpoint.h"
#include "kernel/pcinode.h"
#include "qxcamera.h"

#include <chrono>
#include <cstring>
#include <functional>
#include <string>
#include <thread>

namespace orvane_test {
namespace {

using QXC::QXCameraBlock;
using QXC::QXCameraEvent;
using QXC::QXCameraForceIp;
using QXC::QXCameraInfo;

constexpr int32_t kQuiet = QX_FLAG_QUIET;
constexpr int32_t kNoData = 0x170B0000;
constexpr int64_t kWidth = 400, kHeight = 250;
constexpr int kBlocks = 50;
constexpr int kTries = 2000;  // bound of every wait for the driver

class U3vCameraFunctions : public U3vSystemFixture {
 protected:
  void SetUp() override {
    U3vSystemFixture::SetUp();
    if (HasFatalFailure()) return;
    // No camera function hands out an XHCI controller's handle: the test has
    // the driver's handle service make one for the application's process.
    // Everything after this goes through the application's functions.
    inTask([&] {
      QXC::KrnlXhciController* object = nullptr;
      ASSERT_EQ(QXC::_allocHandle<QXC::KrnlXhciController>(&object, QXC::_string<char>(), 0u, node_), 0);
      controllerHandle_ = object->getHandle();
    });
    ASSERT_NE(controllerHandle_, 0);
  }
  void TearDown() override {
    if (controllerHandle_ != 0) asApplication([&] { ::QX_closeHandle(controllerHandle_, kQuiet); });
    U3vSystemFixture::TearDown();
  }

  // Runs body on the application's thread.
  template <typename Body>
  void asApplication(Body body) {
    win32::ProcessThread in(*app_);
    QXC::Ticker running(machine_.clock(), QXC::Ticker::kSteps);
    body();
  }
  // Gives the controller's event thread, which its interrupt wakes, a
  // moment of the host's time to hand the camera's transfers on: nothing
  // here takes the controller's events itself.
  static void letControllerServe() { std::this_thread::sleep_for(std::chrono::milliseconds(1)); }

  int32_t controllerHandle_ = 0;
};

TEST_F(U3vCameraFunctions, ListsOpensStreamsAndDeliversAnEventOnTheControllerHandle) {
  const int32_t h = controllerHandle_;
  QXCameraInfo info{};
  info.structSize = sizeof info;
  int32_t listed = -1, beyond = -1, opened = -1;
  int32_t camera = 0;
  asApplication([&] {
    listed = ::QX_enumCameras(h, 0, &info, 0);
    QXCameraInfo next{};
    next.structSize = sizeof next;
    // The mouse-like and the storage-like devices are not cameras.
    beyond = ::QX_enumCameras(h, 1, &next, kQuiet);
    if (listed == 0) opened = ::QX_openCamera(&camera, h, info.hardwareId, 0);
  });
  ASSERT_EQ(listed, 0) << recentReports();
  EXPECT_STREQ(info.hardwareId, "ORV-U3V-0001");
  EXPECT_STREQ(info.vendorName, "Orvane Imaging");
  EXPECT_STREQ(info.modelName, "U3V Model 1");
  EXPECT_STREQ(info.serialNumber, "U3V0001");
  EXPECT_STREQ(info.userDefinedName, "bench");
  EXPECT_EQ(beyond, 0x101F0000);
  ASSERT_EQ(opened, 0) << recentReports();
  ASSERT_NE(camera, 0);

  int64_t payload = 0;
  int32_t stream = 0;
  int32_t setup[5] = {-1, -1, -1, -1, -1};
  asApplication([&] {
    setup[0] = ::QX_configCamera(camera, QX_CAMERA_CONFIG_SET, "Width", 0, const_cast<int64_t*>(&kWidth), 8, 0);
    setup[1] = ::QX_configCamera(camera, QX_CAMERA_CONFIG_SET, "Height", 0, const_cast<int64_t*>(&kHeight), 8, 0);
    setup[2] = ::QX_configCamera(camera, QX_CAMERA_CONFIG_GET, "PayloadSize", 0, &payload, 8, 0);
    setup[3] = ::QX_createCameraStream(&stream, camera, 0, 8, 0, 0);
    setup[4] = ::QX_startCameraAcquisition(camera, QX_CAMERA_CONTINUOUS, 0);
  });
  for (int32_t code : setup) ASSERT_EQ(code, 0) << recentReports();
  EXPECT_EQ(payload, kWidth * kHeight);
  EXPECT_EQ(camera_->read32(cameras::u3v::kWidth), uint32_t(kWidth));
  EXPECT_EQ(camera_->read32(cameras::u3v::kHeight), uint32_t(kHeight));
  ASSERT_TRUE(camera_->streamEnabled());

  // One block at a time: the camera sends it, the application takes it out
  // of the stream's buffer, checks every byte and gives the buffer back.
  const uint64_t firstId = camera_->nextBlockId();
  int received = 0, contentErrors = 0, wrongFields = 0, failures = 0;
  for (int n = 0; n < kBlocks && failures == 0; ++n) {
    int sent = 0;
    inTask([&] { sent = camera_->sendBlocks(1); });
    ASSERT_EQ(sent, 1);
    int32_t code = kNoData;
    for (int tries = 0; code == kNoData && tries < kTries; ++tries) {
      letControllerServe();
      asApplication([&] {
        void* data = nullptr;
        void* block = nullptr;
        code = ::QX_recvCameraImage(stream, &data, &block, kQuiet);
        if (code != 0) return;
        QXCameraBlock b{};
        std::memcpy(&b, block, sizeof b);
        int32_t width = 0, height = 0;
        std::memcpy(&width, b.typeFields + 48 - 36, 4);
        std::memcpy(&height, b.typeFields + 52 - 36, 4);
        if (b.blockType != 1 || b.blockId != firstId + uint64_t(received) || width != kWidth || height != kHeight)
          ++wrongFields;
        const auto* bytes = static_cast<const uint8_t*>(data);
        for (uint32_t i = 0; i < uint32_t(kWidth * kHeight); ++i) {
          if (bytes[i] != cameras::U3vCamera::pixel(b.blockId, i)) {
            ++contentErrors;
            break;
          }
        }
        ++received;
        if (::QX_releaseCameraImage(stream, data, 0) != 0) ++failures;
      });
    }
    if (code != 0) ++failures;
  }
  EXPECT_EQ(failures, 0) << recentReports();
  EXPECT_EQ(received, kBlocks);
  // Each endpoint of the camera ran its completions in a task of its own.
  {
    QXC::XhciDeviceControl* control = node_->xhciHost->portNode(1)->deviceControl;
    ASSERT_NE(control, nullptr);
    ASSERT_GT(control->endpointCount, 0);
    uint32_t drained = 0;
    for (int32_t i = 0; i < control->endpointCount; ++i) {
      EXPECT_NE(control->endpointList[i]->task, nullptr) << "endpoint " << i;
      drained += control->endpointList[i]->drainedInTask;
    }
    EXPECT_GE(drained, uint32_t(kBlocks)) << "the blocks' transfers were completed by the endpoints' tasks";
  }
  EXPECT_EQ(wrongFields, 0);
  EXPECT_EQ(contentErrors, 0);

  // The camera's test event reaches the application's event and its queue.
  int32_t event = 0;
  int32_t armed[3] = {-1, -1, -1};
  asApplication([&] {
    armed[0] = ::QX_createEvent(&event, nullptr, 0);
    armed[1] = ::QX_installCameraHandler(camera, 8, event, 0);
    const int64_t address = cameras::u3v::kEventGenerate;
    const uint32_t one = 1;
    armed[2] = ::QX_writeCameraMem(camera, &address, &one, 4, 0);
  });
  for (int32_t code : armed) ASSERT_EQ(code, 0) << recentReports();
  QXCameraEvent record{};
  int32_t got = kNoData, released = -1;
  for (int tries = 0; got == kNoData && tries < kTries; ++tries) {
    letControllerServe();
    asApplication([&] {
      record = QXCameraEvent{};
      record.structSize = sizeof record;
      got = ::QX_recvCameraEvent(camera, &record, kQuiet);
      if (got == 0) released = ::QX_releaseCameraEvent(camera, &record, 0);
    });
  }
  ASSERT_EQ(got, 0) << recentReports();
  EXPECT_EQ(record.eventId, int32_t(cameras::u3v::kTestEventId));
  EXPECT_EQ(record.dataLength, 16);
  EXPECT_EQ(released, 0);

  int32_t closing[3] = {-1, -1, -1};
  asApplication([&] {
    closing[0] = ::QX_stopCameraAcquisition(camera, 0);
    closing[1] = ::QX_closeCamera(camera, 0);
    closing[2] = ::QX_closeEvent(event);
  });
  for (int32_t code : closing) EXPECT_EQ(code, 0) << recentReports();
  EXPECT_FALSE(camera_->streamEnabled());
  EXPECT_FALSE(camera_->eventsEnabled());
  // Closing the controller's handle drops its camera interface: the camera's
  // USB node is free again.
  int32_t closed = -1;
  asApplication([&] { closed = ::QX_closeHandle(controllerHandle_, 0); });
  EXPECT_EQ(closed, 0);
  controllerHandle_ = 0;
  QXC::XhciUsbNode* node = attach(1);
  ASSERT_NE(node, nullptr);
  EXPECT_FALSE(node->claim(true, 0)) << "the camera gave its USB device back";
  node->claim(false, 0);
}

TEST_F(U3vCameraFunctions, RefusesWhatOnlyGigEVisionCanDo) {
  const int32_t h = controllerHandle_;
  struct Case {
    const char* what;
    std::function<int32_t()> call;
    int32_t code;
    const char* message;
  };
  int32_t event = 0;
  QXCameraForceIp forceIp{};
  forceIp.structSize = sizeof forceIp;
  std::strcpy(forceIp.hardwareId, "ORV-U3V-0001");
  const Case cases[] = {
      {"GigE Vision attach handler", [&] { return ::QX_installCameraHandler(h, 4, event, 0); }, 0x10460000,
       "Cannot install GigE Vision attach handler on XHCI controller."},
      {"GigE Vision detach handler", [&] { return ::QX_installCameraHandler(h, 5, event, 0); }, 0x10460000,
       "Cannot install GigE Vision detach handler on XHCI controller."},
      {"ForceIP", [&] { return ::QX_execCameraCommand(h, QX_CAMERA_FORCE_IP, 0, &forceIp, nullptr, 0); },
       0x100A0000, "ForceIp command can only be executed on GigE Vision cameras"},
  };
  asApplication([&] { ASSERT_EQ(::QX_createEvent(&event, nullptr, 0), 0); });
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    int32_t code = 0;
    asApplication([&] { code = c.call(); });
    EXPECT_EQ(code, c.code);
    EXPECT_TRUE(reported(c.code, c.message)) << recentReports();
  }
  // The attach handler both transports know is taken on the controller, and
  // the first discovery pass, a sixteenth of the 2 s interval later, reports
  // the camera behind it.
  int32_t installed = -1, signalled = -1, removed = -1;
  asApplication([&] { installed = ::QX_installCameraHandler(h, 6, event, 0); });
  // Virtual time passes for the discovery task while a task of the
  // application waits.
  inTask([&] { QXC::Task::current()->waitForWakeup(5'000'000); });  // 500 ms
  asApplication([&] {
    signalled = ::QX_waitForEvent(event, 0, 0);
    removed = ::QX_installCameraHandler(h, 6, 0, 0);
    ::QX_closeEvent(event);
  });
  EXPECT_EQ(installed, 0) << recentReports();
  EXPECT_EQ(signalled, 0) << recentReports();
  EXPECT_EQ(removed, 0);
}

}  // namespace
}  // namespace orvane_test
