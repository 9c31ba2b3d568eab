// The GenTL exports on a PC built from a machine description, in a process
// that links the driver: the first open of the driver brings the described
// PC up (an I210 whose wire carries the camera model at 400 frames per
// second), and the whole sequence runs on it on the host clock. The test
// opens the driver first itself, to write the adapter's name into the
// configuration file, as the setup wizard would have. The process has no
// file agent yet, so the backend fixture's stand-in answers for the kernel
// DLL's file.
#include "backend_fixture.h"

#include "ZvGevMachineBringUp.h"
#include "gentl_system_sequence.h"
#include "win32/machine_bring_up.h"
#include "win32/sandbox.h"

#include <unistd.h>

#include <cstdlib>
#include <filesystem>

namespace orvane_test {
namespace {

constexpr const char* kConfigPath = "C:\\Users\\Public\\Documents\\Lumetra\\Drevo2\\velora_config.txt";

TEST(GenTLOnTheDescribedMachine, TheDescribedPcComesUpOnTheFirstOpenAndStreams) {
  const std::filesystem::path root =
      std::filesystem::temp_directory_path() / ("gentl-described-" + std::to_string(getpid()));
  std::filesystem::create_directories(root);
  const std::filesystem::path description = root / "machine.txt";
  std::ofstream(description) << "# the demo's machine, the camera faster\ncpus 2 1\ni210 wire0\ncamera wire0 400\n";
  setenv("ORVANE_MACHINE", description.c_str(), 1);
  setenv("ORVANE_SANDBOX_ROOT", (root / "sandbox").c_str(), 1);
  std::filesystem::create_directories(std::filesystem::path(win32::hostPathOf(kConfigPath)).parent_path());
  KernelDllDrive drive(GEVVELORA_KERNEL_DLL);
  ASSERT_TRUE(drive.ok());

  ZvInstallMachineBringUp();
  ASSERT_EQ(nt::Windows::current(), nullptr);
  ASSERT_TRUE(win32::ensureMachine()) << "the opener brings the PC up";
  ASSERT_EQ(QX_openDriver(), 0);
  char adapter[256] = {};
  EXPECT_EQ(QX_enumDevicesEx("NET", "PCI", 0, 0, adapter, 0), 0);
  QX_closeDriver();
  ASSERT_NE(adapter[0], '\0');
  std::ofstream(win32::hostPathOf(kConfigPath)) << adapter << "\n";

  GenTLConfiguredInterfaceSequence(adapter);
  if (testing::Test::HasFailure()) ADD_FAILURE() << reports();
  ZvTakeMachineDown();
  EXPECT_EQ(nt::Windows::current(), nullptr);
  unsetenv("ORVANE_MACHINE");
  unsetenv("ORVANE_SANDBOX_ROOT");
  std::filesystem::remove_all(root);
}

}  // namespace
}  // namespace orvane_test
