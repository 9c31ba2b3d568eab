// The camera service on a network adapter handle as an application opens it:
// the test's wire adapter below a KrnlNetworkAdapter reached through
// QX_openNetworkAdapterEx, with its own IPv4 address, the handle table, the
// network and camera services, and a signal object that keeps every context
// record a slot hands it.
#pragma once

#include "../../network/tests/argument_checks.h"
#include "gev_camera_wire.h"
#include "kernel/handle.h"
#include "krnl0lib/camera/camerasvc.h"
#include "krnl0lib/camera/krnlcamerainterface.h"
#include "krnl0lib/network/krnlnetworkadapter.h"
#include "krnl0lib/network/networkapi.h"
#include "krnl0lib/frame/process.h"
#include "krnl0lib/network/packetsvc.h"
#include "krnl0lib/realtime/taskapi.h"
#include "qxcamera.h"

#include <array>
#include <atomic>
#include <memory>
#include <vector>

namespace QXC {

// Keeps the context record of each signal (at most 512 bytes of it).
class RecordingSignal final : public KrnlSignal {
 public:
  static constexpr int32_t kType = kTypeEvent;
  static constexpr int kRecords = 64;
  using KrnlSignal::KrnlSignal;
  int32_t signal(CallContext* context, int32_t) override {
    const int n = count.load();
    if (n < kRecords) {
      context->getContext(records[size_t(n)].data());
      count.store(n + 1);
    }
    context->release();
    return 0;
  }
  const uint8_t* record(int i) const { return records[size_t(i)].data(); }

  std::array<std::array<uint8_t, 512>, kRecords> records{};
  std::atomic<int> count{0};
};

inline const uint8_t kHandleIp[12] = {169, 254, 26, 5, 255, 255, 0, 0, 0, 0, 0, 0};

class CameraServiceWire : public GevWire {
 protected:
  void SetUp() override {
    GevWire::SetUp();
    // The application the test's tasks belong to: buffers are mapped into
    // its memory by its action thread.
    process_ = std::make_unique<Process>();
    thread_ = uint64_t(PsGetCurrentThreadId());
    _setThreadTaskProcess(thread_, process_.get());
    handles_ = std::make_unique<HandleSvc>();
    packets_ = std::make_unique<PacketSvc>();
    cameras_ = std::make_unique<CameraSvc>();
    inTask([&] {
      // The connection the handle is opened on: an adapter object whose
      // controller is the wire adapter.
      base_ = new KrnlNetworkAdapter(kTypeNetworkAdapter, _string<char>(), 0u, _string<char>(), nullptr, nullptr);
      base_->networkAdapter = holder;
      handles_->publish(base_);
      QXNetworkAdapterConfig c{};
      c.structSize = sizeof c;
      ASSERT_EQ(QX_openNetworkAdapterEx(&adapter_, base_->handle, &c, 0), 0);
      uint8_t ip[12];
      std::memcpy(ip, kHandleIp, sizeof ip);
      ASSERT_EQ(QX_execNetworkCommand(adapter_, 3, ip, 0), 0);
      ASSERT_EQ(_allocHandle<KrnlUserHandle>(&other_, _string<char>(), 0u, uint64_t(0)), 0);
    });
    ReportedErrors::clear();
  }
  void TearDown() override {
    run([&] {
      for (RecordingSignal* s : signals_) _close(s, true);
      if (adapter_ != 0) QX_closeNetwork(adapter_, QXF_NO_CHECK);
      if (other_ != nullptr) _close(other_, true);
      if (base_ != nullptr) _close(base_, true);
    });
    cameras_.reset();
    second_.reset();
    _setThreadTaskProcess(thread_, nullptr);
    // Its action thread is a system thread: it ends before Windows does.
    process_.reset();
    GevWire::TearDown();
    packets_.reset();
    handles_.reset();
  }

  RecordingSignal* newSignal() {
    RecordingSignal* s = nullptr;
    EXPECT_EQ(_allocHandle<RecordingSignal>(&s, _string<char>(), 0u), 0);
    if (s != nullptr) signals_.push_back(s);
    return s;
  }
  // A second camera on the wire, at 169.254.100.2.
  void makeSecondCamera() {
    cameras::GigeCameraConfig c = cameraConfig();
    c.mac = {0x02, 0x4F, 0x52, 0x56, 0x00, 0x02};
    c.ip = 0xA9FE6402;
    c.serial = "OTC0002";
    second_ = std::make_unique<cameras::GigeCameraModel>(wire, c);
  }

  static bool reported(int32_t code, const char* text) { return reportedLately(code, text); }

  std::unique_ptr<Process> process_;
  uint64_t thread_ = 0;
  std::unique_ptr<HandleSvc> handles_;
  std::unique_ptr<PacketSvc> packets_;
  std::unique_ptr<CameraSvc> cameras_;
  KrnlNetworkAdapter* base_ = nullptr;
  KrnlUserHandle* other_ = nullptr;
  int32_t adapter_ = 0;
  std::vector<RecordingSignal*> signals_;
  std::unique_ptr<cameras::GigeCameraModel> second_;
};

}  // namespace QXC
