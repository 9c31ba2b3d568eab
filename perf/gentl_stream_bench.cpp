// Frames per second and the consumer's CPU time per frame of the GenTL
// producer streaming the camera model on the simulated PC at a high rate:
// the consumer's thread in EventGetData, DSGetBufferInfo and DSQueueBuffer,
// with buffers in the consumer's memory (one copy per image) and with
// buffers that borrow the driver's images. Zero lost frames are expected.
// Beside them aravis's arv-camera-test-0.8 receives the same stream (the
// camera model at the same rate, bridged into a network namespace; root
// only): its frames per second, its process's CPU time per frame and its
// missing packets. (A test-framework program: it builds the machine with
// the backend's test fixture.)
#include "../producer/backend/tests/backend_fixture.h"
#include "aravis_receiver.h"
#include "gentl_stream_session.h"
#include "summary_row.h"
#include "win32/sandbox.h"
#include "workload.h"

#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <filesystem>

namespace orvane_test {
namespace {

constexpr const char* kConfigPath = "C:\\Users\\Public\\Documents\\Lumetra\\Drevo2\\velora_config.txt";
constexpr float kFrameRate = 1000.0f;
const uint64_t kFrames = bench::workload<uint64_t>(5000, 50);

class GenTLStream : public BackendFixture {
 protected:
  cameras::GigeCameraConfig cameraConfig() override {
    cameras::GigeCameraConfig c;
    c.frameRate = kFrameRate;
    return c;
  }
  void SetUp() override {
    BackendFixture::SetUp();
    root_ = std::filesystem::temp_directory_path() / ("gentl-bench-" + std::to_string(getpid()));
    setenv("ORVANE_SANDBOX_ROOT", root_.c_str(), 1);
    std::filesystem::create_directories(std::filesystem::path(win32::hostPathOf(kConfigPath)).parent_path());
  }
  void TearDown() override {
    unsetenv("ORVANE_SANDBOX_ROOT");
    std::filesystem::remove_all(root_);
    BackendFixture::TearDown();
  }
  void joinFileAgent() { (void)QX_enableFileAgent(); }
  std::filesystem::path root_;
};

void printRow(const char* mode, const GenTLStreamResult& r) {
  const double fps = r.seconds > 0 ? double(r.frames) / r.seconds : 0;
  const double cpuPerFrame = r.frames > 0 ? r.consumerCpuSeconds / double(r.frames) * 1e6 : 0;
  std::printf("%-34s %8llu %10.1f %14.2f %6llu\n", mode, static_cast<unsigned long long>(r.frames), fps, cpuPerFrame,
              static_cast<unsigned long long>(r.gaps));
}

TEST_F(GenTLStream, FramesPerSecondAndConsumerCpuPerFrame) {
  win32::ProcessThread in(*app_);
  ASSERT_EQ(QX_openDriver(), 0);
  char adapter[256] = {};
  ASSERT_EQ(QX_enumDevicesEx("NET", "PCI", 0, 0, adapter, 0), 0);
  QX_closeDriver();
  std::ofstream(win32::hostPathOf(kConfigPath)) << adapter << "\n";

  std::printf("GenTL stream of the camera model at %.0f frames/s, %llu frames per mode\n", kFrameRate,
              static_cast<unsigned long long>(kFrames));
  std::printf("%-34s %8s %10s %14s %6s\n", "buffers", "frames", "frames/s", "CPU/frame (us)", "lost");
  bool allMet = true;
  GenTLStreamResult copied;
  for (bool consumerMemory : {true, false}) {
    GenTLStreamResult r = RunGenTLStream(adapter, [this] { joinFileAgent(); }, kFrames, consumerMemory);
    ASSERT_TRUE(r.ok) << r.failure << reports();
    if (consumerMemory) copied = r;
    printRow(consumerMemory ? "consumer memory (one copy)" : "borrowed driver images", r);
    allMet = allMet && r.gaps == 0;
    bench::printSummaryRow(consumerMemory ? "GenTL stream, consumer memory" : "GenTL stream, borrowed images",
                           bench::figure(r.seconds > 0 ? double(r.frames) / r.seconds : 0) + " frames/s, " +
                               bench::figure(r.frames > 0 ? r.consumerCpuSeconds / double(r.frames) * 1e6 : 0, 2) +
                               " us CPU/frame",
                           "zero loss", std::to_string(r.gaps) + " frames lost", r.gaps == 0);
  }
  (void)allMet;

  // The same stream to aravis: the camera model alone on the wire again.
  camera_.reset();
  const int seconds = std::max(2, int(double(kFrames) / kFrameRate) + 1);
  const bench::AravisReception arv = bench::aravisReceiving(wire_, cameraConfig(), seconds);
  if (arv.ran) {
    std::printf("%-34s %8ld %10.1f %14.2f %6ld\n", "aravis receiving the same stream", arv.frames,
                arv.frames > 0 ? double(arv.frames) / seconds : 0.0, arv.cpuPerFrameUs, arv.missingPackets);
  } else {
    std::printf("%-34s %8s %10s %14s %6s\n", "aravis receiving the same stream", "-", "-", "-", "-");
  }
  std::printf("(GenTL: frames/s on the machine's clock, CPU of the consumer's thread; aravis: %d s on the host's\n"
              " clock, CPU of its whole process, lost = missing packets; \"-\": needs root and aravis)\n",
              seconds);
  const double fps = copied.seconds > 0 ? double(copied.frames) / copied.seconds : 0;
  const double cpu = copied.frames > 0 ? copied.consumerCpuSeconds / double(copied.frames) * 1e6 : 0;
  bench::printSummaryRow(
      "GenTL stream beside aravis, camera model at " + bench::figure(kFrameRate) + " frames/s",
      bench::figure(fps) + " frames/s, " + bench::figure(cpu, 2) + " us CPU/frame, " + std::to_string(copied.gaps) +
          " lost",
      "zero loss",
      arv.ran ? "aravis " + bench::figure(arv.frames > 0 ? double(arv.frames) / seconds : 0) + " frames/s, " +
                    bench::figure(arv.cpuPerFrameUs, 2) + " us CPU/frame, " + std::to_string(arv.missingPackets) +
                    " missing packets"
              : std::string("aravis did not run"),
      copied.gaps == 0);
}

}  // namespace
}  // namespace orvane_test
