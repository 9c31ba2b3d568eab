// Images per second and CPU time per image through the acquisition path: the
// producer's backend, gevVelora_kernel in the real-time kernel and its image
// pipe, from the camera model on the I210's wire; beside aravis's
// arv-camera-test-0.8 receiving the same camera's stream in a network
// namespace, in the same run. The backend's CPU time is the whole process's
// (simulated PC with its idle dedicated CPU, driver, camera model and backend
// threads together), so it overstates the path's own; aravis's is its process's user and system
// time. Runs as root (the namespace); without it, the backend only.
#include "../producer/backend/tests/backend_fixture.h"
#include "net/command_output.h"
#include "net/linux_bridge.h"
#include "summary_row.h"
#include "workload.h"

#include <sys/resource.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <thread>

namespace orvane_test {
namespace {

constexpr uint32_t kWidth = 640, kHeight = 480;
constexpr float kRate = 200.0f;
const int kImages = bench::workload(2000, 50);

double processCpu() {
  rusage u{};
  getrusage(RUSAGE_SELF, &u);
  return double(u.ru_utime.tv_sec + u.ru_stime.tv_sec) + double(u.ru_utime.tv_usec + u.ru_stime.tv_usec) * 1e-6;
}

long counter(const std::string& out, const std::string& name) {
  const auto at = out.find(name + " ");
  if (at == std::string::npos) return -1;
  const auto equals = out.find('=', at);
  return equals == std::string::npos ? -1 : std::strtol(out.c_str() + equals + 1, nullptr, 10);
}

class Acquisition : public BackendFixture {
 protected:
  // Host time: no clock thread of the tests' virtual time runs beside the path.
  Acquisition() : BackendFixture(machine::ClockMode::Real) {}
  cameras::GigeCameraConfig cameraConfig() override {
    cameras::GigeCameraConfig c;
    c.width = kWidth, c.height = kHeight;
    c.frameRate = kRate;
    return c;
  }
};

TEST_F(Acquisition, BackendBesideAravis) {
  int received = 0;
  uint64_t lost = 0, dropped = 0;
  double seconds = 0, cpu = 0;
  {
    win32::ProcessThread in(*app_);
    NXI::GEVBackendVelora backend(false, true, kFolder);
    openBackend(backend);
    ASSERT_FALSE(HasFatalFailure());
    backend.updateAdapters();
    std::shared_ptr<NXI::NetworkInterfaceBase> adapter;
    backend.createNetworkInterface(&adapter, backend.getAdapters());
    adapter->open();
    adapter->discoverCameras();
    ASSERT_EQ(adapter->getCameras().size(), 1u);
    auto camera = std::dynamic_pointer_cast<NXI::AcquisitionDeviceVelora>(adapter->getCameras().front());
    camera->open(0, 0);
    auto stream = camera->_createDataStream("DS0", 32, kWidth * kHeight);
    stream->open();
    stream->startAcquisition();
    camera->startAcquisition(0);
    // The first image starts the clocks: discovery and start-up are not the path.
    std::chrono::steady_clock::time_point start{};
    double cpuStart = 0;
    const auto limit = std::chrono::steady_clock::now() + std::chrono::seconds(120);
    while (received < kImages && std::chrono::steady_clock::now() < limit) {
      auto frame = stream->takeFrame();
      if (frame == nullptr) {
        std::this_thread::sleep_for(std::chrono::microseconds(200));
        continue;
      }
      if (received == 0) {
        start = std::chrono::steady_clock::now();
        cpuStart = processCpu();
      }
      ++received;
      stream->releaseFrame(frame);
    }
    seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    cpu = processCpu() - cpuStart;
    camera->stopAcquisition();
    stream->stopAcquisition();
    const NXI::StreamStatistics stats = stream->getStatistics();
    lost = stats.lostFrames, dropped = stats.droppedFrames;
    stream->close();
    stream.reset();
    camera->close();
    adapter->close();
    backend.close();
  }
  const double rate = received > 1 ? double(received - 1) / seconds : 0;
  const double cpuPerImage = received > 1 ? cpu / double(received - 1) : 0;

  long arvFrames = -1;
  double arvRate = -1, arvCpu = -1;
  if (geteuid() == 0 && access("/usr/bin/arv-camera-test-0.8", X_OK) == 0) {
    camera_.reset();
    const std::string tag = std::to_string(getpid() % 100000);
    net::PeerNamespace peer("oacq" + tag, "oacqh" + tag, "oacqp" + tag, "169.254.100.2/16");
    net::LinuxBridge bridge(wire_, "oacqh" + tag);
    camera_ = std::make_unique<cameras::GigeCameraModel>(wire_, cameraConfig());
    const double run = double(kImages) / kRate + 1.0;
    const std::string out = net::runAndRead("ip netns exec oacq" + tag + " /usr/bin/time -f 'cpu %U %S' timeout -s INT " +
                                            std::to_string(int(run) + 1) +
                                            " arv-camera-test-0.8 -n 169.254.100.1 -j always -i 1500 2>&1");
    arvFrames = counter(out, "n_completed_buffers");
    double user = 0, system = 0;
    const auto at = out.find("cpu ");
    if (at != std::string::npos && std::sscanf(out.c_str() + at, "cpu %lf %lf", &user, &system) == 2 && arvFrames > 0) {
      arvCpu = (user + system) / double(arvFrames);
      arvRate = double(arvFrames) / (run + 1.0);
    }
    camera_.reset();
  }

  std::printf("\nAcquisition of %ux%u Mono8 at %.0f images/s from the camera model, %d images\n", kWidth, kHeight,
              double(kRate), kImages);
  std::printf("%-34s %14s %16s\n", "", "backend", "arv-camera-test");
  std::printf("%-34s %14d %16ld\n", "images received", received, arvFrames);
  std::printf("%-34s %14.1f %16.1f\n", "images per second", rate, arvRate);
  std::printf("%-34s %14.1f %16.1f\n", "CPU time per image (us)", cpuPerImage * 1e6, arvCpu < 0 ? -1.0 : arvCpu * 1e6);
  std::printf("%-34s %14llu %16s\n", "lost / dropped frames (block)", (unsigned long long)(lost + dropped), "");
  std::printf("(backend: whole-process CPU time, simulated PC and camera model included; aravis: its process's\n"
              " user and system time over its run, images per second over that run; -1: did not run)\n\n");
  bench::printSummaryRow("acquisition through the backend, " + std::to_string(kWidth) + "x" + std::to_string(kHeight),
                         bench::figure(rate, 1) + " images/s, " + bench::figure(cpuPerImage * 1e6, 1) + " us CPU each",
                         "the camera's rate, 0 lost",
                         arvCpu < 0 ? std::string("aravis did not run")
                                    : "aravis " + bench::figure(arvRate, 1) + " images/s, " +
                                          bench::figure(arvCpu * 1e6, 1) + " us CPU each",
                         lost + dropped == 0 && received == kImages);
  EXPECT_EQ(received, kImages);
}

}  // namespace
}  // namespace orvane_test
