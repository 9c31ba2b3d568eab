// The simulated PC with an XHCI controller that Windows hands to OrvaneDrv,
// the USB3 Vision camera model on its first root port and a mouse-like and a
// storage-like device on the next two, the driver activated and its
// controller started. Camera code runs as a real-time task of the test's
// application while the virtual clock moves on.
#pragma once

#include "cameras/u3v/u3v_camera.h"
#include "kernel/task.h"
#include "krnl0lib/camera/u3vdevice.h"
#include "krnl0lib/camera/u3vinterface.h"
#include "krnl0lib/devices/xhci/tests/xhci_fixture.h"
#include "krnl0lib/frame/kernel.h"
#include "krnl0lib/frame/process.h"
#include "krnl0lib/network/networkapicall.h"
#include "krnl0lib/realtime/taskapi.h"
#include "clocks/clock_fixture.h"
#include "nt/process.h"
#include "nt/registry.h"

#include <atomic>
#include <memory>

namespace orvane_test {

inline constexpr char16_t kU3vClockKey[] = u"\\Registry\\Machine\\SOFTWARE\\Velora\\Modules\\Clock";

// A USB device that only answers its descriptors.
class PassiveUsbDevice : public devices::DescribedUsbDevice {
 public:
  using DescribedUsbDevice::DescribedUsbDevice;
  devices::UsbResult bulkOut(uint8_t, const std::vector<uint8_t>&) override { return devices::UsbResult::Stall; }
  devices::UsbResult bulkIn(uint8_t, size_t, std::vector<uint8_t>&) override { return devices::UsbResult::Nak; }
};

inline std::unique_ptr<PassiveUsbDevice> mouseLike() {
  return std::make_unique<PassiveUsbDevice>(
      devices::usb::kSpeedFull,
      std::vector<uint8_t>{18, 1, 0x00, 0x02, 0, 0, 0, 8, 0x09, 0x12, 0x01, 0x00, 0, 1, 1, 2, 0, 1},
      std::vector<std::vector<uint8_t>>{{9, 2, 34, 0, 1, 1, 0, 0xA0, 50,      // configuration
                                         9, 4, 0, 0, 1, 0x03, 0x01, 0x02, 0,  // HID boot mouse
                                         9, 0x21, 0x11, 0x01, 0, 1, 0x22, 52, 0, 7, 5, 0x81, 0x03, 4, 0, 10}},
      std::vector<std::vector<uint8_t>>{{4, 3, 0x09, 0x04}, {8, 3, 'M', 0, 'o', 0, 'u', 0}, {4, 3, 'M', 0}});
}

inline std::unique_ptr<PassiveUsbDevice> storageLike() {
  return std::make_unique<PassiveUsbDevice>(
      devices::usb::kSpeedHigh,
      std::vector<uint8_t>{18, 1, 0x00, 0x02, 0, 0, 0, 64, 0x09, 0x12, 0x02, 0x00, 0, 1, 1, 2, 3, 1},
      std::vector<std::vector<uint8_t>>{{9, 2, 32, 0, 1, 1, 0, 0x80, 50,        // configuration
                                         9, 4, 0, 0, 2, 0x08, 0x06, 0x50, 0,    // mass storage, bulk only
                                         7, 5, 0x81, 0x02, 0x00, 0x02, 0,  //
                                         7, 5, 0x02, 0x02, 0x00, 0x02, 0}},
      std::vector<std::vector<uint8_t>>{{4, 3, 0x09, 0x04}, {4, 3, 'S', 0}, {4, 3, 'D', 0}, {4, 3, '1', 0}});
}

inline std::string recentReports() {
  std::string all;
  const int kept = std::min(QXC::ReportedErrors::count(), int(QXC::ReportedErrors::kKept));
  for (int i = 0; i < kept; ++i) all += std::string(QXC::ReportedErrors::recent(i).text) + "\n";
  return all;
}

class U3vSystemFixture : public XhciDriverFixture<U3vSystemFixture> {
 public:
  static machine::MachineConfig machineConfig() { return XhciFixture::machineConfig(); }
  static nt::WindowsConfig windowsConfig() { return XhciFixture::windowsConfig(); }

 protected:
  virtual cameras::U3vCameraConfig cameraConfig() { return {}; }

  void SetUp() override {
    camera_ = std::make_unique<cameras::U3vCamera>(cameraConfig());
    mouse_ = mouseLike();
    storage_ = storageLike();
    model_ = std::make_unique<devices::XhciModel>(machine_, *machine_.pci().function(0, kXhciSlot, 0));
    model_->attach(1, camera_.get());
    model_->attach(2, mouse_.get());
    model_->attach(3, storage_.get());
    windows_.registry().setDword(kU3vClockKey, u"DisablePmTimer", 1);
    windows_.registry().setDword(kU3vClockKey, u"DisableAdjustTsc", 1);
    // As the activation's real-time connector publishes it.
    windows_.io().bindHardwareId(u"VELORA_REALTIME_DEVICE", u"OrvaneDrv");
    XhciDriverFixture<U3vSystemFixture>::SetUp();
    {
      win32::ProcessThread in(*app_);
      QXC::Ticker running(machine_.clock(), QXC::Ticker::kSteps);
      ASSERT_EQ(::QX_prepareDriver(nullptr, QX_FLAG_QUIET), 0);
      void* tables = nullptr;
      ASSERT_EQ(::QX_activateDriver(&tables, 0), 0) << recentReports();
    }
    process_ = QXC::_kernel()->findProcess(uint64_t(uintptr_t(PsGetProcessId(app_->kernel()))));
    ASSERT_NE(process_, nullptr);
    startController("PCI\\VEN_1033&DEV_0194");
  }
  void TearDown() override {
    {
      // The activated driver's clock threads stop on the clock's steps.
      QXC::Ticker running(machine_.clock(), QXC::Ticker::kSteps);
      XhciDriverFixture<U3vSystemFixture>::TearDown();
    }
    model_.reset();
  }

  // Runs body at task level: on the proxy task of an application thread.
  template <typename Body>
  void inTask(Body body) {
    win32::ProcessThread in(*app_);
    QXC::Ticker running(machine_.clock(), QXC::Ticker::kSteps);
    ASSERT_EQ(QXC::_netcall::_atTaskLevel("u3v test", false, [&]() -> int32_t {
                body();
                return 0;
              }),
              0);
  }

  // Inside a task: takes the controller's events until done() holds, within
  // a bound; the endpoints' own tasks run their completions meanwhile. done
  // is asked once per round (it may take what it waits for).
  template <typename Done>
  bool settle(Done done) {
    for (int i = 0; i < kSettleRounds; ++i) {
      if (done()) return true;
      controller_->pollEvents();
      QXC::Task::current()->waitForWakeup(kSettleStep);
    }
    return done();
  }
  static constexpr int kSettleRounds = 1000;
  static constexpr int32_t kSettleStep = 10000;  // 1 ms

  // The running system's USB node of a root port.
  QXC::XhciUsbNode* attach(uint32_t port) { return nodeOn(port); }

  std::unique_ptr<cameras::U3vCamera> camera_;
  std::unique_ptr<PassiveUsbDevice> mouse_, storage_;
  std::unique_ptr<devices::XhciModel> model_;
  QXC::Process* process_ = nullptr;
};

}  // namespace orvane_test
