// ReadFile of a kernel DLL in the real-time kernel, in real time: a file
// opened for reading only is read natively through the driver's file
// service (no forwarded call, but each read is requests of the file
// agent's 4096-byte transfer buffer), a file opened for writing too through
// the application's kernel32 (one forwarded call per read, the whole size
// through shared memory); beside them the host's pread of the same sizes,
// in the same run.
#include "driver_bench.h"
#include "w32/core/coresets.h"
#include "w32/system/fileexports.h"
#include "win32/files.h"
#include "workload.h"

#include <fcntl.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

namespace {

using Clock = std::chrono::steady_clock;
namespace fs = std::filesystem;
using QXC::W32::ApiCoreFile;

constexpr uint32_t kRead = 0x80000000, kWrite = 0x40000000, kOpenExisting = 3;
constexpr uint64_t kInvalid = ~uint64_t(0);

// Nanoseconds per ReadFile of chunk bytes over the whole file, or 0.
double readFileNs(uint32_t access, uint32_t chunk, int64_t size) {
  double result = 0;
  bench::atTaskLevel([&] {
    const uint64_t file = ApiCoreFile::CreateFileA("C:\\data.bin", access, 0, nullptr, kOpenExisting, 0, 0);
    if (file == kInvalid) return;
    std::vector<char> buffer(chunk);
    int64_t total = 0, calls = 0;
    const auto start = Clock::now();
    for (;;) {
      uint32_t got = 0;
      if (ApiCoreFile::ReadFile(file, buffer.data(), chunk, &got, nullptr) == 0 || got == 0) break;
      total += got;
      ++calls;
    }
    const double ns = std::chrono::duration<double, std::nano>(Clock::now() - start).count();
    QXC::W32::ApiCoreHandle::CloseHandle(file);
    if (total == size && calls > 0) result = ns / double(calls);
  });
  return result;
}

double preadNs(const fs::path& path, uint32_t chunk, int64_t size) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return 0;
  std::vector<char> buffer(chunk);
  int64_t total = 0, calls = 0;
  const auto start = Clock::now();
  for (;;) {
    const ssize_t got = ::pread(fd, buffer.data(), chunk, total);
    if (got <= 0) break;
    total += got;
    ++calls;
  }
  const double ns = std::chrono::duration<double, std::nano>(Clock::now() - start).count();
  ::close(fd);
  return total == size && calls > 0 ? ns / double(calls) : 0;
}

}  // namespace

int main() {
  const int64_t size = bench::workload<int64_t>(4096, 64) * 1024;
  const fs::path root = fs::temp_directory_path() / ("orvane_perf_w32file_" + std::to_string(getpid()));
  fs::create_directories(root);
  {
    std::ofstream out(root / "data.bin", std::ios::binary);
    const std::vector<char> block(4096, 'x');
    for (int64_t written = 0; written < size; written += 4096) out.write(block.data(), 4096);
  }
  win32::setFileRoot(root.string());
  int status = 0;
  {
    bench::DriverBenchMachine rig;
    win32::ProcessThread in(rig.process());
    if (!bench::openAndActivateDriver() || QX_enableRpc() != 0 || QX_enableFileAgent() != 0) {
      std::fprintf(stderr, "cannot open and activate the driver with its RPC server and file agent\n");
      return 1;
    }
    bench::atTaskLevel([] {});
    preadNs(root / "data.bin", 4096, size);  // warms the host's page cache
    std::printf("ReadFile over a %lld KiB file, nanoseconds per call\n", static_cast<long long>(size / 1024));
    std::printf("%-40s %12s %12s %12s\n", "read size", "native", "forwarded", "host pread");
    for (uint32_t chunk : {64u, 4096u, 65536u}) {
      const double native = readFileNs(kRead, chunk, size);
      const double forwarded = readFileNs(kRead | kWrite, chunk, size);
      const double host = preadNs(root / "data.bin", chunk, size);
      std::printf("ReadFile, %6u bytes                   %12.0f %12.0f %12.0f\n", chunk, native, forwarded, host);
      if (native <= 0 || forwarded <= 0) status = 1;
    }
    QX_disableFileAgent();
    QX_disableRpc();
    QX_closeDriver();
  }
  win32::setFileRoot("");
  fs::remove_all(root);
  return status;
}
