// The drive the application's file agent serves in tests: a folder of this
// run holding the built gevVelora_kernel.dll where the backend looks for it:
// at the drive's root (no folder given), under the tests' kernel folder
// (C:/Velora) and beside this executable (the producer's library folder when
// it is linked in).
#pragma once

#include "win32/files.h"

#include <unistd.h>

#include <filesystem>
#include <string>
#include <system_error>

namespace orvane_test {

class KernelDllDrive {
 public:
  explicit KernelDllDrive(const std::string& dll) {
    namespace fs = std::filesystem;
    root_ = fs::temp_directory_path() / ("orvane-drive-" + std::to_string(getpid()));
    std::error_code error;
    const fs::path self = fs::read_symlink("/proc/self/exe", error);
    for (const fs::path& folder : {root_, root_ / "Velora", root_ / self.parent_path().relative_path()}) {
      fs::create_directories(folder, error);
      fs::copy_file(dll, folder / "gevVelora_kernel.dll", fs::copy_options::overwrite_existing, error);
      ok_ = ok_ && !error;
    }
    win32::setFileRoot(root_.string());
  }
  ~KernelDllDrive() {
    win32::setFileRoot("");
    std::error_code ignored;
    std::filesystem::remove_all(root_, ignored);
  }
  KernelDllDrive(const KernelDllDrive&) = delete;
  KernelDllDrive& operator=(const KernelDllDrive&) = delete;

  bool ok() const { return ok_; }

 private:
  std::filesystem::path root_;
  bool ok_ = true;
};

}  // namespace orvane_test
