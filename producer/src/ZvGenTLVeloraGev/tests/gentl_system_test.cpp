// The GenTL exports on the simulated PC: the system module opens the driver
// through the backend and loads gevVelora_kernel, publishes the interface of
// the I210 from the adapter configuration file (a dual-link line whose second
// adapter is missing is left out), opens it and discovers the camera on its
// wire. The process has no file agent yet, so the backend fixture's stand-in
// answers for the one file the backend loads.
#include "backend_fixture.h"

#include "gentl_system_sequence.h"
#include "win32/sandbox.h"

#include <unistd.h>

#include <cstdlib>
#include <filesystem>

namespace orvane_test {
namespace {

constexpr const char* kConfigPath = "C:\\Users\\Public\\Documents\\Lumetra\\Drevo2\\velora_config.txt";

class GenTLOnTheMachine : public BackendFixture {
 protected:
  void SetUp() override {
    BackendFixture::SetUp();
    root_ = std::filesystem::temp_directory_path() / ("gentl-machine-" + std::to_string(getpid()));
    setenv("ORVANE_SANDBOX_ROOT", root_.c_str(), 1);
    std::filesystem::create_directories(std::filesystem::path(win32::hostPathOf(kConfigPath)).parent_path());
  }
  void TearDown() override {
    unsetenv("ORVANE_SANDBOX_ROOT");
    std::filesystem::remove_all(root_);
    BackendFixture::TearDown();
  }
  std::string firstAdapterName() {
    char name[256] = {};
    EXPECT_EQ(QX_enumDevicesEx("NET", "PCI", 0, 0, name, 0), 0);
    return name;
  }
  std::filesystem::path root_;
};

TEST_F(GenTLOnTheMachine, TheConfiguredInterfaceOpensAndDiscoversTheCamera) {
  win32::ProcessThread in(*app_);
  ASSERT_EQ(QX_openDriver(), 0);
  const std::string adapter = firstAdapterName();
  QX_closeDriver();
  ASSERT_FALSE(adapter.empty());
  {
    std::ofstream config(win32::hostPathOf(kConfigPath));
    config << adapter << "\n" << adapter << ";no such adapter\n";
  }

  GenTLConfiguredInterfaceSequence(adapter);
  if (testing::Test::HasFailure()) ADD_FAILURE() << reports();
}

}  // namespace
}  // namespace orvane_test
