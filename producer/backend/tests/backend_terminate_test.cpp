// A producer that dies mid-stream leaves nothing in the driver: one whose
// std::terminate runs the backend's terminate handler, and one that ends
// without any handler (its connection closes, the driver cleans up).
// Each runs in a child process; the child's last words say what was left.
#include "backend_fixture.h"

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <thread>

namespace orvane_test {
namespace {

constexpr uint32_t kControlPrivilege = 0x0A00;

class BackendEnd : public BackendFixture {
 protected:
  void SetUp() override {
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    BackendFixture::SetUp();
  }
  // Streams until a few hundred images went through the producer's queue.
  void stream(NXI::GEVBackendVelora& backend, std::shared_ptr<NXI::NetworkInterfaceBase>* adapter,
              std::shared_ptr<NXI::AcquisitionDeviceVelora>* camera, std::shared_ptr<NXI::DataStreamInterface>* s) {
    openBackend(backend);
    backend.updateAdapters();
    backend.createNetworkInterface(adapter, backend.getAdapters());
    (*adapter)->open();
    (*adapter)->discoverCameras();
    if ((*adapter)->getCameras().empty()) return;
    *camera = std::dynamic_pointer_cast<NXI::AcquisitionDeviceVelora>((*adapter)->getCameras().front());
    (*camera)->open(0, 0);
    *s = (*camera)->_createDataStream("DS0", 16, 4096);
    (*s)->open();
    (*s)->startAcquisition();
    (*camera)->startAcquisition(0);
    int frames = 0;
    const auto limit = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    while (frames < 300 && std::chrono::steady_clock::now() < limit) {
      auto frame = (*s)->takeFrame();
      if (frame == nullptr) {
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
        continue;
      }
      ++frames;
      (*s)->releaseFrame(frame);
    }
    std::printf("streamed %d\n", frames);
  }
  // What the ended producer left: its record in the driver's process table
  // (which holds its tasks, handles, pipes, shared memory and kernel DLL)
  // and the camera's control privilege.
  static void reportLeft() {
    BackendEnd* self = current_;
    const bool recordGone = QXC::_kernel()->findProcess(self->producerId_) == nullptr;
    const uint32_t privilege = self->camera_->registerValue(kControlPrivilege);
    std::fprintf(stderr, "left: process %s, privilege %u, controller %08x\n", recordGone ? "gone" : "kept",
                 privilege, self->camera_->controllerIp());
  }

  static inline BackendEnd* current_ = nullptr;
  uint64_t producerId_ = 0;
};

constexpr const char* kNothingLeft = "left: process gone, privilege 0, controller 00000000";

TEST_F(BackendEnd, TheTerminateHandlerClosesCameraAdapterAndDriver) {
  EXPECT_EXIT(
      {
        win32::ProcessThread in(*app_);
        current_ = this;
        producerId_ = uint64_t(uintptr_t(PsGetProcessId(app_->kernel())));
        auto* backend = new NXI::GEVBackendVelora(false, true, kFolder);
        auto* adapter = new std::shared_ptr<NXI::NetworkInterfaceBase>;
        auto* camera = new std::shared_ptr<NXI::AcquisitionDeviceVelora>;
        auto* s = new std::shared_ptr<NXI::DataStreamInterface>;
        stream(*backend, adapter, camera, s);
        std::at_quick_exit(&BackendEnd::reportLeft);
        std::terminate();
      },
      testing::ExitedWithCode(255), kNothingLeft);
}

TEST_F(BackendEnd, AProducerThatEndsWithoutAHandlerIsCleanedUpByTheDriver) {
  EXPECT_EXIT(
      {
        win32::ProcessThread in(*app_);
        current_ = this;
        producerId_ = uint64_t(uintptr_t(PsGetProcessId(app_->kernel())));
        auto* backend = new NXI::GEVBackendVelora(false, true, kFolder);
        auto* adapter = new std::shared_ptr<NXI::NetworkInterfaceBase>;
        auto* camera = new std::shared_ptr<NXI::AcquisitionDeviceVelora>;
        auto* s = new std::shared_ptr<NXI::DataStreamInterface>;
        stream(*backend, adapter, camera, s);
        // The process's end closes its connection to the driver and nothing else.
        QX_closeDriver();
        const auto limit = std::chrono::steady_clock::now() + std::chrono::seconds(10);
        while (camera_->controllerIp() != 0 && std::chrono::steady_clock::now() < limit)
          std::this_thread::sleep_for(std::chrono::milliseconds(5));
        reportLeft();
        std::_Exit(0);
      },
      testing::ExitedWithCode(0), kNothingLeft);
}

}  // namespace
}  // namespace orvane_test
