// The mingw-w64 kernel DLL loaded from a file through the file functions:
// from a disk file on a partition image, and, in a process without a file
// agent, the Windows file that the application's own call names; with its
// file agent, the same Windows file read through the agent and run.
#include "krnl0lib/frame/tests/activation_fixture.h"

#include "clocks/clock_fixture.h"
#include "disk/partition_fs.h"
#include "krnl0lib/dataservices/krnlpartition.h"
#include "krnl0lib/kerneldll/kerneldllapi.h"
#include "win32/files.h"

#include <unistd.h>

#include <filesystem>

#include <fstream>
#include <iterator>
#include <vector>

namespace orvane_test {
namespace {

constexpr int32_t kNoContext = 0x8000;

class KernelDllFromFile : public ActivationFixture {
 protected:
  void SetUp() override {
    ActivationFixture::SetUp();
    activatedByA();
    std::ifstream in(KDLL_PROBE, std::ios::binary);
    std::vector<uint8_t> dll((std::istreambuf_iterator<char>(in)), {});
    ASSERT_GT(dll.size(), 0u);
    // A partition with bin/kdll_probe.dll on it.
    image_.assign(dll.size() + 64 * 1024, 0);
    disk_ = std::make_unique<disk::MemoryImage>(image_.data(), image_.size());
    ASSERT_EQ(disk::PartitionFs::format(disk_.get()), disk::kOk);
    disk::PartitionFs fs(disk_.get());
    ASSERT_EQ(fs.load(), disk::kOk);
    disk::Directory* bin = nullptr;
    ASSERT_EQ(fs.createDirectory(fs.root(), "bin", &bin), disk::kOk);
    disk::File* file = nullptr;
    ASSERT_EQ(fs.createFile(bin, "kdll_probe.dll", &file), disk::kOk);
    uint32_t done = 0;
    ASSERT_EQ(fs.write(file, 0, dll.data(), uint32_t(dll.size()), &done), disk::kOk);
    file->release();
    ASSERT_EQ(fs.flush(), disk::kOk);
  }
  std::vector<uint8_t> image_;
  std::unique_ptr<disk::MemoryImage> disk_;
};

TEST_F(KernelDllFromFile, ADllOnAPartitionIsReadThroughTheFileFunctionsAndRuns) {
  QXC::Ticker running(machine_.clock(), QXC::Ticker::kSteps);
  win32::ProcessThread in(*a_);
  int32_t partition = 0;
  ASSERT_EQ(QXC::_openPartition(&partition, "", disk_.get()), 0);
  int32_t none = 0;
  int32_t h = -1;
  ASSERT_EQ(QXC::_loadKernelFile(&h, partition, "bin\\kdll_probe.dll", "Init", &none, 0), 0);
  ASSERT_NE(h, 0);
  int32_t five[] = {5};
  EXPECT_EQ(QXC::QX_execKernelFunction(h, "Twice", five, nullptr, kNoContext), 10);

  // A second load of the same file answers with the first one's code and no
  // handle, and takes no use of it: one free lets it go.
  int32_t again = -1;
  EXPECT_EQ(QXC::_loadKernelFile(&again, partition, "bin\\kdll_probe.dll", "Init", &none, 0), 0x18060000);
  EXPECT_EQ(again, 0);
  EXPECT_EQ(QXC::QX_freeKernel(h), 0);
  EXPECT_EQ(QXC::QX_execKernelFunction(h, "Twice", five, nullptr, kNoContext), 0x10111000) << "gone with one free";

  QXC::ReportedErrors::clear();
  EXPECT_EQ(QXC::_loadKernelFile(&again, partition, "bin\\missing.dll", "Init", &none, 0), 0x101E0000);
  EXPECT_TRUE(reported(0x101E0000, "Failed to load file"));
  EXPECT_EQ(QXC::_closePartition(partition), 0);
}

TEST_F(KernelDllFromFile, AnApplicationWithoutAFileAgentGetsTheOpensRefusal) {
  QXC::Ticker running(machine_.clock(), QXC::Ticker::kSteps);
  win32::ProcessThread in(*a_);
  QXC::ReportedErrors::clear();
  int32_t none = 0;
  int32_t h = -1;
  EXPECT_EQ(::QX_loadKernel(&h, "C:\\Kernel\\kdll_probe.dll", "Init", &none, 0), 0x10080000);
  EXPECT_EQ(h, 0);
  EXPECT_TRUE(reported(0x10080000, "Failed to load file"));
  EXPECT_TRUE(reported(0x10080000, "QX_loadKernel returned an error"));
}

TEST_F(KernelDllFromFile, AnApplicationsFileAgentReadsTheDllFromItsDrive) {
  namespace fs = std::filesystem;
  const fs::path root = fs::temp_directory_path() / ("orvane_kdll_" + std::to_string(getpid()));
  fs::create_directories(root / "Kernel");
  fs::copy_file(KDLL_PROBE, root / "Kernel" / "kdll_probe.dll", fs::copy_options::overwrite_existing);
  win32::setFileRoot(root.string());
  {
    QXC::Ticker running(machine_.clock(), QXC::Ticker::kSteps);
    win32::ProcessThread in(*a_);
    ASSERT_EQ(::QX_enableFileAgent(), 0);
    int32_t none = 0;
    int32_t h = -1;
    EXPECT_EQ(::QX_loadKernel(&h, "C:\\Kernel\\kdll_probe.dll", "Init", &none, 0), 0);
    ASSERT_NE(h, 0);
    int32_t five[] = {5};
    EXPECT_EQ(QXC::QX_execKernelFunction(h, "Twice", five, nullptr, kNoContext), 10);
    EXPECT_EQ(QXC::QX_freeKernel(h), 0);
    EXPECT_EQ(::QX_disableFileAgent(), 0);
  }
  win32::setFileRoot("");
  fs::remove_all(root);
}

}  // namespace
}  // namespace orvane_test
