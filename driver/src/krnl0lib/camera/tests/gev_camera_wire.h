// A GigE Vision camera model and the driver's stack on one virtual wire: the
// test adapter with MAC consumer and IPv4 (169.254.26.1/16), a pump task that
// moves frames both ways, and a virtual clock that the camera model follows
// and that runs a fixed multiple of host time while a body task runs.
#pragma once

#include "../../network/tests/test_adapter.h"
#include "../../network/tests/wire_adapter.h"
#include "cameras/gige/gige_bootstrap.h"
#include "cameras/gige/gige_camera.h"
#include "gvsp_datagrams.h"
#include "krnl0lib/camera/gevadapter.h"
#include "krnl0lib/camera/gevcontrolchannel.h"
#include "krnl0lib/camera/gevdevice.h"
#include "krnl0lib/camera/gevinterface.h"
#include "krnl0lib/camera/gevstream.h"
#include "krnl0lib/network/ethertypedispatcher.h"
#include "krnl0lib/realtime/realtimer.h"

#include <unistd.h>

#include <algorithm>
#include <chrono>

namespace QXC {

inline const uint8_t kHostIp[4] = {169, 254, 26, 1};
inline const uint8_t kHostMask[4] = {255, 255, 0, 0};
constexpr int64_t kMs = 10'000;

class GevWire : public NetFixture {
 protected:
  // Virtual time runs this many times faster than host time in bodies.
  int pace = 5;

  void SetUp() override {
    NetFixture::SetUp();
    adapter = new WireAdapter(wire, 0x26);
    holder = static_cast<Device*>(adapter);
    inTask([&] {
      ASSERT_EQ(adapter->configure(plainConfig()), 0);
      macRef = _NetRef(new MacConsumer());
      ASSERT_EQ(static_cast<MacConsumer*>(macRef.get())->attach(adapter), 0);
      _NetRef dispatcher;
      ASSERT_EQ(macRef->getDispatcher(NetConsumer::kIpv4, &dispatcher), 0);
      Ipv4Config c{};
      std::memcpy(c.address, kHostIp, 4);
      std::memcpy(c.subnetMask, kHostMask, 4);
      ASSERT_EQ(static_cast<EtherTypeDispatcher*>(dispatcher.get())->createIpv4(&ipRef, c, true), 0);
    });
    gev.ip = static_cast<Ipv4*>(ipRef.get());
    gev.mac = static_cast<MacConsumer*>(macRef.get());
    gev.controller = adapter;
    gev.maxFrameSize = adapter->getMaxFrameSize();
    pump = task(150, _Delegate<void()>([this] {
      while (!stopPump) {
        adapter->_receivePass();
        adapter->_sendPass();
        pumpPasses.fetch_add(1);
        Task::current()->waitForWakeup(200);
      }
    }), kCpuB);
    pump->trigger();
  }
  void TearDown() override {
    camera.reset();
    run([&] {
      ipRef.reset();
      macRef.reset();
    });
    stopPump = true;
    run([&] {});
    run([&] { holder.reset(); });
    NetFixture::TearDown();
  }

  cameras::GigeCameraConfig cameraConfig() {
    cameras::GigeCameraConfig c;
    c.clock = [this] { return int64_t(machine_->clock().now()) * 100; };
    return c;
  }
  void makeCamera(const cameras::GigeCameraConfig& c) { camera = std::make_unique<cameras::GigeCameraModel>(wire, c); }

  // Runs body as a real-time task; virtual time follows host time pace-fold,
  // in steps of at most 5 ms, each after the camera model and the pump have
  // made a pass of their loops: a loaded host slows the clock down instead
  // of letting the camera's answers come late.
  template <typename Body>
  void run(Body body) {
    std::atomic<bool> done{false};
    RealTimeTask* t = task(100, [&] {
      body();
      done = true;
    });
    t->trigger();
    auto last = std::chrono::steady_clock::now();
    uint64_t pumpedBefore = pumpPasses.load() - 1;
    while (!done) {
      usleep(100);
      if (camera) {
        const uint64_t seen = camera->passes();
        for (int i = 0; i < 500 && camera && camera->passes() == seen && !done; ++i) usleep(100);
      }
      for (int i = 0; i < 500 && !stopPump && pumpPasses.load() == pumpedBefore && !done; ++i) usleep(100);
      const auto now = std::chrono::steady_clock::now();
      const int64_t elapsed = std::chrono::duration_cast<std::chrono::nanoseconds>(now - last).count() / 100;
      last = now;
      pumpedBefore = pumpPasses.load();
      advance(std::clamp<int64_t>(elapsed * pace, 1, 5 * kMs));
    }
  }
  // From a body task: sleeps in virtual time.
  static void sleepFor(int64_t time) {
    const int64_t until = _taskMasterTime() + time;
    while (_taskMasterTime() < until) Task::current()->waitForWakeup(int32_t(std::min<int64_t>(until - _taskMasterTime() + 1, 10 * kMs)));
  }
  template <typename Condition>
  static bool waitUntil(Condition condition, int64_t limit) {
    const int64_t until = _taskMasterTime() + limit;
    while (!condition()) {
      if (_taskMasterTime() >= until) return false;
      Task::current()->waitForWakeup(int32_t(kMs));
    }
    return true;
  }

  // Discovers the camera and opens it (inside a body).
  GevDevice* discoverAndOpen(GevInterface& iface) {
    EXPECT_EQ(iface.createLink(), 0);
    EXPECT_EQ(iface.refresh(0), 0);
    if (iface.getDeviceCount() < 1) return nullptr;
    GenTlDevice* d = nullptr;
    EXPECT_EQ(iface.openDevice(iface.getDevice(0)->getId(), &d), 0);
    return static_cast<GevDevice*>(d);
  }

  net::Switch wire;
  WireAdapter* adapter = nullptr;
  _Ptr<Device> holder;
  _NetRef macRef, ipRef;
  GevAdapter gev;
  RealTimeTask* pump = nullptr;
  std::atomic<bool> stopPump{false};
  std::atomic<uint64_t> pumpPasses{0};
  std::unique_ptr<cameras::GigeCameraModel> camera;
};

}  // namespace QXC
