// An activated driver whose application runs its RPC server and its file
// agent, with drive C:\ rooted in a host directory of the test's own: the
// natives reach files through the agent, the forwarded calls through the
// application's kernel32.dll, both below that root.
#pragma once

#include "w32_reference_transcript.h"
#include "w32_task_fixture.h"

#include "win32/files.h"

#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <string>

namespace orvane_test {

class W32FileFixture : public W32TaskFixture {
 protected:
  void SetUp() override {
    W32TaskFixture::SetUp();
    if (IsSkipped() || HasFatalFailure()) return;
    root_ = std::filesystem::temp_directory_path() / ("orvane_w32files_" + std::to_string(getpid()));
    std::filesystem::remove_all(root_);
    std::filesystem::create_directories(root_);
    win32::setFileRoot(root_.string());
    QXC::Ticker running(machine_.clock(), QXC::Ticker::kSteps);
    win32::ProcessThread in(*a_);
    ASSERT_EQ(::QX_enableFileAgent(), 0);
  }
  void TearDown() override {
    if (!IsSkipped()) {
      {
        QXC::Ticker running(machine_.clock(), QXC::Ticker::kSteps);
        win32::ProcessThread in(*a_);
        EXPECT_EQ(::QX_disableFileAgent(), 0);
      }
      win32::setFileRoot("");
      std::filesystem::remove_all(root_);
    }
    W32TaskFixture::TearDown();
  }

  // A host file below the root (relative uses '/').
  void hostFile(const std::string& relative, const std::string& bytes) {
    const std::filesystem::path path = root_ / relative;
    std::filesystem::create_directories(path.parent_path());
    std::ofstream(path, std::ios::binary) << bytes;
  }
  std::string hostBytes(const std::string& relative) { return readWholeFile((root_ / relative).string()); }

  std::filesystem::path root_;
};

}  // namespace orvane_test
