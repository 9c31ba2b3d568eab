// Frames per second and the consumer's CPU time per frame of the GenTL
// producer streaming the camera model on the simulated PC at a high rate:
// the consumer's thread in EventGetData, DSGetBufferInfo and DSQueueBuffer,
// with buffers in the consumer's memory (one copy per image) and with
// buffers that borrow the driver's images. Zero lost frames are expected.
// (A test-framework program: it builds the machine with the backend's
// test fixture.)
#include "../producer/backend/tests/backend_fixture.h"
#include "gentl_stream_session.h"
#include "summary_row.h"
#include "win32/sandbox.h"
#include "workload.h"

#include <unistd.h>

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
  for (bool consumerMemory : {true, false}) {
    GenTLStreamResult r = RunGenTLStream(adapter, [this] { joinFileAgent(); }, kFrames, consumerMemory);
    ASSERT_TRUE(r.ok) << r.failure << reports();
    printRow(consumerMemory ? "consumer memory (one copy)" : "borrowed driver images", r);
    allMet = allMet && r.gaps == 0;
    bench::printSummaryRow(consumerMemory ? "GenTL stream, consumer memory" : "GenTL stream, borrowed images",
                           bench::figure(r.seconds > 0 ? double(r.frames) / r.seconds : 0) + " frames/s, " +
                               bench::figure(r.frames > 0 ? r.consumerCpuSeconds / double(r.frames) * 1e6 : 0, 2) +
                               " us CPU/frame",
                           "zero loss", std::to_string(r.gaps) + " frames lost", r.gaps == 0);
  }
  (void)allMet;
}

}  // namespace
}  // namespace orvane_test
