// A GigE Vision camera model on the wire of PGC1000 port 0, and the pacing
// its stream needs: virtual time follows host time in small steps, each
// after the camera model has made a pass of its loop. The camera checks its
// heartbeat against virtual time, so a clock that ran ahead of a camera
// thread the host had not scheduled (as an unpaced advance does on a loaded
// machine) would take the camera's control away before it streamed.
#pragma once

#include "pgc1000_model_fixture.h"

#include "cameras/gige/gige_camera.h"

#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <memory>
#include <thread>

namespace QXC {

class Pgc1000StreamFixture : public Pgc1000ModelFixture {
 protected:
  static constexpr int64_t kMs = 10'000;

  void TearDown() override {
    camera_.reset();
    Pgc1000ModelFixture::TearDown();
  }

  // Runs body as a real-time task on the paced clock.
  template <typename Body>
  void run(Body body) {
    std::atomic<bool> done{false};
    RealTimeTask* t = task(100, [&] {
      body();
      done = true;
    });
    t->trigger();
    pace(done);
  }
  // Runs body on a Windows thread at passive level on the paced clock.
  template <typename Body>
  void onWindowsThread(Body body) {
    std::atomic<bool> done{false};
    std::thread helper([&] {
      machine::attachCurrentThread(0);
      body();
      machine::detachCurrentThread();
      done = true;
    });
    pace(done);
    helper.join();
  }

  // From a body task: true once condition holds, false after limit.
  template <typename Condition>
  static bool waitUntil(Condition condition, int64_t limit) {
    const int64_t until = _taskMasterTime() + limit;
    while (!condition()) {
      if (_taskMasterTime() >= until) return false;
      Task::current()->waitForWakeup(int32_t(kMs));
    }
    return true;
  }

  static cameras::GigeCameraConfig fast(cameras::GigeCameraConfig c) {
    c.width = 64, c.height = 48;
    c.frameRate = 500;
    return c;
  }
  cameras::GigeCameraConfig cameraConfig() {
    cameras::GigeCameraConfig c;
    c.clock = [this] { return int64_t(machine_->clock().now()) * 100; };
    return fast(c);
  }

  std::unique_ptr<cameras::GigeCameraModel> camera_;
  // While streaming, a host that falls behind slows the clock instead of
  // leaving the card without buffers.
  std::atomic<bool> streaming_{false};

 private:
  // Virtual time follows host time pace-fold, in steps of at most 5 ms,
  // each after the camera model made a pass of its loop.
  void pace(const std::atomic<bool>& done) {
    constexpr int64_t kPace = 5;
    auto last = std::chrono::steady_clock::now();
    while (!done) {
      usleep(100);
      if (camera_) {
        const uint64_t seen = camera_->passes();
        for (int i = 0; i < 500 && camera_->passes() == seen && !done; ++i) usleep(100);
      }
      // A processor the host has not run for a while gets up to a second
      // to give the card its buffers back.
      for (int i = 0; i < 10'000 && streaming_ && model_->gvspSlots(0) < 4 && !done; ++i) usleep(100);
      const auto now = std::chrono::steady_clock::now();
      const int64_t elapsed = std::chrono::duration_cast<std::chrono::nanoseconds>(now - last).count() / 100;
      last = now;
      advance(std::clamp<int64_t>(elapsed * kPace, 1, 5 * kMs));
    }
  }
};

}  // namespace QXC
