// File-agent read throughput, on an activated driver in real time: a
// real-time task reads a Windows file in 64 KiB reads through the
// application's file agent (each read is 16 requests of the 4096-byte
// transfer buffer), and a memory file (a read-only open, up to the agent's
// limit, read whole into a view at open, then copies in the kernel; open
// included), beside the yardstick: a host pread loop of 64 KiB over the
// same file, in the same run.
#include "driver_bench.h"
#include "fileagentmemfile.h"
#include "kernel/qxflags.h"
#include "krnl0lib/dataservices/fileapi.h"
#include "win32/files.h"
#include "workload.h"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

namespace {

using Clock = std::chrono::steady_clock;
namespace fs = std::filesystem;

constexpr int32_t kChunk = 64 * 1024;
constexpr double kMiB = 1024.0 * 1024.0;

// MiB per second of 64 KiB reads from a task through the agent, or 0;
// flags QXF_ALTERNATIVE asks for a Windows file, QXF_KERNEL_EXEC for a
// memory file where the file fits one (its open is timed too).
double agentMiBPerSecond(const char* path, int64_t size, uint32_t flags) {
  double result = 0;
  bench::atTaskLevel([&] {
    int32_t h = 0;
    const auto start = Clock::now();
    if (QXC::QX_openFile(&h, 0, path, QXC::QX_FILE_OPEN | QXC::QX_FILE_READ, 0, int32_t(flags)) != 0) return;
    std::vector<char> buffer(kChunk);
    int64_t total = 0;
    for (;;) {
      int32_t got = 0;
      if (QXC::QX_readFile(h, buffer.data(), kChunk, &got, 0) != 0 || got <= 0) break;
      total += got;
    }
    const double seconds = std::chrono::duration<double>(Clock::now() - start).count();
    QXC::QX_closeFile(h, 0);
    if (total == size && seconds > 0) result = double(total) / kMiB / seconds;
  });
  return result;
}

double preadMiBPerSecond(const fs::path& file, int64_t size) {
  const int fd = ::open(file.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return 0;
  std::vector<char> buffer(kChunk);
  int64_t total = 0;
  const auto start = Clock::now();
  for (;;) {
    const ssize_t got = ::pread(fd, buffer.data(), kChunk, total);
    if (got <= 0) break;
    total += got;
  }
  const double seconds = std::chrono::duration<double>(Clock::now() - start).count();
  ::close(fd);
  return total == size && seconds > 0 ? double(total) / kMiB / seconds : 0;
}

}  // namespace

int main() {
  const int64_t size = bench::workload<int64_t>(64, 1) * 1024 * 1024;
  const fs::path root = fs::temp_directory_path() / ("orvane_perf_agent_" + std::to_string(getpid()));
  fs::create_directories(root);
  {
    std::ofstream out(root / "data.bin", std::ios::binary);
    std::vector<char> block(kChunk, 'x');
    for (int64_t written = 0; written < size; written += kChunk) out.write(block.data(), kChunk);
  }
  // The memory file: as much of the file as the agent serves from memory.
  const int64_t memorySize = std::min<int64_t>(size, orvanedrv::kMemFileLimit);
  fs::copy_file(root / "data.bin", root / "memory.bin");
  fs::resize_file(root / "memory.bin", uintmax_t(memorySize));
  win32::setFileRoot(root.string());
  int status = 0;
  {
    bench::DriverBenchMachine rig;
    win32::ProcessThread in(rig.process());
    if (!bench::openAndActivateDriver() || QX_enableFileAgent() != 0) {
      std::fprintf(stderr, "cannot open and activate the driver with its file agent\n");
      return 1;
    }
    bench::atTaskLevel([] {});
    // Once to warm the host's page cache, then measured.
    preadMiBPerSecond(root / "data.bin", size);
    const double agent = agentMiBPerSecond("C:\\data.bin", size, QXC::QXF_ALTERNATIVE);
    const double memory = agentMiBPerSecond("C:\\memory.bin", memorySize, QXC::QXF_KERNEL_EXEC);
    const double host = preadMiBPerSecond(root / "data.bin", size);
    std::printf("file reads of 64 KiB, %lld MiB file\n", static_cast<long long>(size / (1024 * 1024)));
    std::printf("%-44s %12s\n", "path", "MiB/s");
    std::printf("%-44s %12.1f\n", "file agent, task through the application", agent);
    std::printf("%-44s %12.1f\n", "memory file of the agent, open included", memory);
    std::printf("%-44s %12.1f\n", "host pread loop", host);
    if (agent <= 0 || memory <= 0 || host <= 0) status = 1;
    QX_disableFileAgent();
    QX_closeDriver();
  }
  win32::setFileRoot("");
  fs::remove_all(root);
  return status;
}
