// The device controller program: the Windows-side program that carries out
// the driver's requests on Windows' device tree (install a driver for a
// device, disable, enable). It registers two events and a pipe of its own
// with the driver and serves one request record at a time on a thread of
// its process. The demo runs it, and so do the switching tests.
#pragma once

#include "OrvaneDrv.h"
#include "kernel/handle.h"
#include "krnl0lib/devices/devicecontroller.h"
#include "qxapitable.h"
#include "win32/device_controller.h"
#include "win32/process.h"

#include <atomic>
#include <cstdint>
#include <mutex>
#include <thread>
#include <vector>

namespace orvane {

class DeviceControllerProgram {
 public:
  explicit DeviceControllerProgram(win32::Process& process) : process_(process) {}
  ~DeviceControllerProgram() { stop(); }
  DeviceControllerProgram(const DeviceControllerProgram&) = delete;
  DeviceControllerProgram& operator=(const DeviceControllerProgram&) = delete;

  // 0 once registered, else the failing call's code.
  int32_t start() {
    win32::ProcessThread in(process_);
    if (int32_t code = ::QX_createEvent(&answer_, nullptr, 0)) return code;
    if (int32_t code = ::QX_createEvent(&request_, nullptr, 0)) return code;
    // Records of the driver's request format, four deep.
    if (int32_t code = ::QX_createPipe(&pipe_, nullptr, int32_t(sizeof(QXC::DeviceControllerRequest)), 4, 0, 0))
      return code;
    const uint64_t words[3] = {uint32_t(answer_), uint32_t(request_), uint32_t(pipe_)};
    if (int32_t code = ::QX_callDriver(QX_API_CODE_CLASSIC(kAttach), words, 3)) return code;
    server_ = std::thread([this] { serve(); });
    return 0;
  }
  // Withdraws from the driver and ends the serving thread.
  void stop() {
    if (!server_.joinable()) return;
    {
      win32::ProcessThread in(process_);
      ::QX_callDriver(QX_API_CODE_CLASSIC(kDetach), nullptr, 0);
      stop_ = true;
      ::QX_setEvent(request_);
    }
    server_.join();
  }
  // The next count enables answer a failure without being carried out, as
  // when Windows cannot start the device (for the tests of a failed switch).
  void failEnables(int count) { failEnables_ = count; }
  // The operations served since the last call, in order.
  std::vector<uint32_t> operations() {
    std::lock_guard guard(seenLock_);
    std::vector<uint32_t> out;
    out.swap(seen_);
    return out;
  }

 private:
  static constexpr int32_t kAttach = 44, kDetach = 107;  // classic dispatch codes

  void serve() {
    win32::ProcessThread in(process_);
    win32::DeviceController controller(u"OrvaneDrv");
    for (;;) {
      ::QX_waitForEvent(request_, 0, 0);
      if (stop_) break;
      win32::DeviceControllerRecord record{};
      static_assert(sizeof record == sizeof(QXC::DeviceControllerRequest));
      if (::QX_getPipe(pipe_, &record, 1, nullptr, 0) != 0) continue;
      {
        std::lock_guard guard(seenLock_);
        seen_.push_back(record.operation);
      }
      if (record.operation == QXC::kControllerEnable && failEnables_ > 0) {
        --failEnables_;
        record.result = win32::CR_FAILURE;
      } else {
        controller.perform(record);
      }
      ::QX_putPipe(pipe_, &record, 1, nullptr, 0);
      ::QX_setEvent(answer_);
    }
  }

  win32::Process& process_;
  int32_t answer_ = 0, request_ = 0;
  int32_t pipe_ = 0;
  std::thread server_;
  std::atomic<bool> stop_{false};
  std::atomic<int> failEnables_{0};
  std::mutex seenLock_;
  std::vector<uint32_t> seen_;
};

}  // namespace orvane
