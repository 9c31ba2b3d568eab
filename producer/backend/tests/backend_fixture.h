// The backend on a simulated PC: an I210 given to the driver by Windows, on
// a wire with the GigE Vision camera model, and the application whose
// process the backend runs in. The process has no file agent yet, so a
// stand-in answers the agent's requests for the one file the backend loads,
// the built gevVelora_kernel.dll.
#pragma once

#include "nxi/nxi.h"

#include "OrvaneDrv.h"
#include "cameras/gige/gige_camera.h"
#include "clocks/clock_fixture.h"
#include "cpl/errorreport.h"
#include "devices/igb/igb_model.h"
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

// Answers the file agent's requests with the bytes of one file.
struct DllAgent {
  std::vector<uint8_t> file;
  std::vector<std::string> opened;
  int64_t position = 0;

  int32_t serve(QXC::FileRequestData* r) {
    uint8_t* buffer = reinterpret_cast<uint8_t*>(uintptr_t(r->buffer()));
    switch (r->kind) {
      case QXC::kFileRequestOpen: {
        opened.emplace_back(r->pathName, strnlen(r->pathName, sizeof r->pathName));
        QXC::_Held<QXC::KrnlWinFile> made;
        if (QXC::_allocHandle(&made, QXC::_string<char>(), 0, uint32_t(7)) != 0) return QXERROR_NO_MEMORY;
        r->file = made->getHandle();
        position = 0;
        break;
      }
      case QXC::kFileRequestRead:
      case QXC::kFileRequestReadAt: {
        const int64_t at = r->kind == QXC::kFileRequestReadAt ? r->position() : position;
        const int64_t left = at < int64_t(file.size()) ? int64_t(file.size()) - at : 0;
        const int32_t n = int32_t(std::min<int64_t>(r->length(), left));
        std::memcpy(buffer, file.data() + at, size_t(n));
        if (r->kind == QXC::kFileRequestRead) position += n;
        r->setLength(n);
        break;
      }
      case QXC::kFileRequestSeek:
        position = (r->seekMode() == QXC::QX_FILE_END ? int64_t(file.size()) : r->seekMode() == QXC::QX_FILE_CURRENT ? position : 0) +
                   r->seekOffset();
        r->setSeekOffset(position);
        break;
      case QXC::kFileRequestGetSize: r->setPosition(int64_t(file.size())); break;
      default: break;
    }
    r->result = 0;
    return 0;
  }
};

inline DllAgent* dllAgent = nullptr;
inline int32_t dllAgentTransport(const QXC::FileAgentRegistration&, QXC::FileRequestData* record) {
  return dllAgent->serve(record);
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
    std::ifstream in(GEVVELORA_KERNEL_DLL, std::ios::binary);
    agent_.file.assign(std::istreambuf_iterator<char>(in), {});
    ASSERT_GT(agent_.file.size(), 0u);
    dllAgent = &agent_;
    // The driver is activated once, as the system's start does; the backend
    // then opens its own connection.
    win32::ProcessThread inApp(*app_);
    ASSERT_EQ(QX_openDriver(), 0);
    void* tables = nullptr;
    ASSERT_EQ(QX_activateDriver(&tables, 0), 0) << reports();
    ASSERT_EQ(QX_closeDriver(), 0);
  }
  void TearDown() override {
    QXC::FileSvc::transport = nullptr;
    dllAgent = nullptr;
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
  // leaves the driver open (state 1); the stand-in agent is registered for
  // the process then and the second open loads the DLL through it.
  void openBackend(NXI::GEVBackendVelora& backend) {
    try {
      backend.open();
      return;
    } catch (const NXI::GenericException& e) {
      ASSERT_EQ(e.code, NXI::mapDriverError(QXERROR_INTERNAL)) << e.what();
      ASSERT_EQ(backend.state(), 1);
    }
    QXC::Process* record =
        QXC::_kernel()->findProcess(uint64_t(uintptr_t(PsGetProcessId(app_->kernel()))));
    ASSERT_NE(record, nullptr);
    if (record->fileAgent == nullptr) record->fileAgent = new QXC::FileAgentRegistration{1, 2, 3, 4};
    QXC::FileSvc::transport = &dllAgentTransport;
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
  DllAgent agent_;
};

}  // namespace orvane_test
