// The backend on a simulated PC: an I210 given to the driver by Windows, on
// a wire with the GigE Vision camera model, and the application whose
// process the backend runs in. The application's file agent serves the one
// file the backend loads, the built gevVelora_kernel.dll, from the drive the
// platform roots at the DLL's folder.
#pragma once

#include "nxi/nxi.h"
#include "kernel_dll_drive.h"

#include <filesystem>
#include <unistd.h>

#include "OrvaneDrv.h"
#include "win32/files.h"
#include "cameras/gige/gige_camera.h"
#include "clocks/clock_fixture.h"
#include "cpl/errorreport.h"
#include "devices/igb/igb_model.h"
#include "devices/igb/igb_registers.h"
#include "kernel/handle.h"
#include "kksyslib/sysentry.h"
#include "krnl0lib/dataservices/fileapi.h"
#include "krnl0lib/dataservices/filerequest.h"
#include "krnl0lib/dataservices/filesvc.h"
#include "krnl0lib/dataservices/krnlwinfile.h"
#include "krnl0lib/frame/kernel.h"
#include "krnl0lib/frame/process.h"
#include "machine/cpu.h"
#include "machine/machine.h"
#include "net/switch.h"
#include "nt/io.h"
#include "nt/process.h"
#include "nt/registry.h"
#include "nt/system.h"
#include "win32/device_io.h"
#include "win32/process.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <fstream>
#include <iterator>
#include <memory>
#include <string>
#include <vector>

namespace orvane_test {

inline constexpr uint8_t kSlot = 3;
inline constexpr char16_t kClockKey[] = u"\\Registry\\Machine\\SOFTWARE\\Velora\\Modules\\Clock";
inline const uint8_t kStationMac[6] = {0x02, 0x1B, 0x21, 0x00, 0x00, 0x61};
inline constexpr const char* kFolder = "C:/Velora";

inline machine::MachineConfig backendMachine(machine::ClockMode clock) {
  machine::MachineConfig c = machine::MachineConfig::standard(2, 1);
  c.clockMode = clock;
  c.pciDevices = {devices::igb::pciSpec(devices::igb::i210Profile(), kSlot, 0xF0000000, 0xF0100000, 19)};
  return c;
}

inline nt::WindowsConfig backendWindows() {
  nt::WindowsConfig w;
  nt::PciFunction f;
  f.device = kSlot;
  f.vendorId = 0x8086;
  f.deviceId = 0x1533;
  f.classCode = 0x020000;
  f.service = u"OrvaneDrv";
  w.pciFunctions.push_back(f);
  return w;
}

inline std::string reports() {
  std::string all;
  const int kept = std::min(QXC::ReportedErrors::count(), int(QXC::ReportedErrors::kKept));
  for (int i = 0; i < kept; ++i) all += std::string(QXC::ReportedErrors::recent(i).text) + "\n";
  return all;
}

class BackendFixture : public ::testing::Test {
 protected:
  // Tests run in virtual time; a benchmark asks for the host's clock.
  explicit BackendFixture(machine::ClockMode clock = machine::ClockMode::Virtual)
      : clockMode_(clock), machine_{backendMachine(clock)} {}
  // Whether the camera model is on the wire (a peer camera may take its place).
  virtual bool withCameraModel() { return true; }
  virtual cameras::GigeCameraConfig cameraConfig() {
    cameras::GigeCameraConfig c;
    c.frameRate = 400.0f;
    return c;
  }

  void SetUp() override {
    attachment_ = std::make_unique<machine::ThreadAttachment>(0);
    model_ = std::make_unique<devices::igb::IgbModel>(machine_, kSlot, devices::igb::i210Profile(), &wire_, kStationMac);
    if (withCameraModel()) camera_ = std::make_unique<cameras::GigeCameraModel>(wire_, cameraConfig());
    windows_.registry().setDword(kClockKey, u"DisablePmTimer", 1);
    windows_.registry().setDword(kClockKey, u"DisableAdjustTsc", 1);
    windows_.io().registerDriver(u"OrvaneDrv", &DriverEntry);
    windows_.io().bindHardwareId(u"VELORA_REALTIME_DEVICE", u"OrvaneDrv");
    app_ = win32::Process::create("producer.exe", true);
    if (clockMode_ == machine::ClockMode::Virtual)
      ticker_ = std::make_unique<QXC::Ticker>(machine_.clock(), QXC::Ticker::kSteps);
    drive_ = std::make_unique<KernelDllDrive>(GEVVELORA_KERNEL_DLL);
    ASSERT_TRUE(drive_->ok());
    // The driver is activated once, as the system's start does; the backend
    // then opens its own connection.
    win32::ProcessThread inApp(*app_);
    ASSERT_EQ(QX_openDriver(), 0);
    void* tables = nullptr;
    ASSERT_EQ(QX_activateDriver(&tables, 0), 0) << reports();
    ASSERT_EQ(QX_closeDriver(), 0);
  }
  // Fewer than a quarter of the I210's first receive ring's descriptors are
  // left to the controller: its processor has fallen behind the wire.
  bool receiveRingLow() {
    const uint32_t count = model_->peek(devices::igb::kRdlen) / 16;
    if (count == 0) return false;
    const uint32_t head = model_->peek(devices::igb::kRdh), tail = model_->peek(devices::igb::kRdt);
    const uint32_t free = (tail + count - head) % count;
    return free < count / 4;
  }

  void TearDown() override {
    drive_.reset();
    {
      win32::ProcessThread in(*app_);
      QX_closeDriver();
    }
    app_.reset();
    windows_.io().unloadAll();
    ticker_.reset();
    camera_.reset();
    model_.reset();
    QXC::_systemStatus = nullptr;
    attachment_.reset();
  }

  // Opens the backend. Without a file agent its kernel load is refused and
  // leaves the driver open (state 1); the application's file agent is
  // enabled then, and the second open loads the DLL through it.
  void openBackend(NXI::GEVBackendVelora& backend) {
    try {
      backend.open();
      return;
    } catch (const NXI::GenericException& e) {
      ASSERT_EQ(backend.state(), 1) << e.what();
    }
    ASSERT_EQ(QX_enableFileAgent(), 0);
    ASSERT_NO_THROW(backend.open()) << reports();
    ASSERT_EQ(backend.state(), 2);
  }

  // Fields of the packed block go into checks as values (+...): a reference
  // to one would not be aligned.
  SharedData* block(int32_t handle) {
    void* p = nullptr;
    EXPECT_EQ(QX_getSharedMemEx(handle, &p, 0), 0);
    return static_cast<SharedData*>(p);
  }

  machine::ClockMode clockMode_;
  machine::Machine machine_;
  nt::Windows windows_{backendWindows()};
  net::Switch wire_;
  std::unique_ptr<devices::igb::IgbModel> model_;
  std::unique_ptr<cameras::GigeCameraModel> camera_;
  std::unique_ptr<machine::ThreadAttachment> attachment_;
  std::unique_ptr<win32::Process> app_;
  std::unique_ptr<QXC::Ticker> ticker_;
  std::unique_ptr<KernelDllDrive> drive_;
};

}  // namespace orvane_test
