// A kernel module that an application loads claims its board: the device
// update asks every loaded module's QXDRV_checkBoard for each device's full
// name, and the board the module drives is listed as a plug-in board ("MF")
// to the application's enumeration. A module without the export is passed
// over.
#include "switch_fixture.h"

#include "krnl0lib/kerneldll/krnlruvfile.h"
#include "krnl0lib/kerneldll/ruvplussvc.h"

#include <fstream>
#include <iterator>

namespace orvane_test {
namespace {

using namespace QXC;

constexpr uint8_t kSlot = 3;

std::vector<uint8_t> fileBytes(const char* path) {
  std::ifstream in(path, std::ios::binary);
  return std::vector<uint8_t>(std::istreambuf_iterator<char>(in), {});
}

class BoardModuleTest : public SwitchFixture<BoardModuleTest> {
 public:
  static machine::MachineConfig machineConfig() { return i210Machine(kSlot); }
  static nt::WindowsConfig windowsConfig() { return windowsNicConfig(machineConfig()); }

 protected:
  int32_t load(const char* path, int32_t* handle) {
    const std::vector<uint8_t> bytes = fileBytes(path);
    if (bytes.size() < 1024) return -1;
    int32_t args = 0;
    return ::QX_loadKernelFromBuffer(handle, path, bytes.data(), int32_t(bytes.size()), "Init", &args, 0);
  }
  // The full name of the plug-in board at index, or the enumeration's code.
  int32_t board(int32_t index, std::string* name) {
    char buffer[kDeviceNameBufferSize] = {};
    const int32_t code = ::QX_enumDevices("MF", index, buffer, 0x40000000);
    *name = buffer;
    return code;
  }
};

TEST_F(BoardModuleTest, TheBoardOfALoadedModuleIsListedAsItsPlugInBoard) {
  win32::ProcessThread in(*app_);
  std::string name;
  EXPECT_EQ(board(0, &name), int32_t(QXERROR_NOT_FOUND)) << "no module drives a board yet";

  // Load order: a module without the check first, then the board's module.
  int32_t other = 0, module = 0;
  ASSERT_EQ(load(NO_BOARD_MODULE, &other), 0);
  ASSERT_EQ(load(BOARD_MODULE, &module), 0);
  ASSERT_EQ(board(0, &name), 0);
  EXPECT_EQ(name.rfind("PCI\\VEN_8086&DEV_1533", 0), 0u) << name;
  EXPECT_EQ(board(1, &name), int32_t(QXERROR_NOT_FOUND)) << "only the I210 is claimed";
  int32_t none = 0;
  EXPECT_EQ(::QX_execKernelFunction(module, "BadCalls", &none, nullptr, 0), 0)
      << "every check was given 0 as its second argument";

  // The node's own lookup sees the same class list.
  DeviceNode* node = nullptr;
  ASSERT_EQ(service_->findByName(&node, kMaskSwitch, "PCI\\VEN_8086&DEV_1533", "MF", ""), 0);
  EXPECT_STREQ(node->classList.c_str(), "MF");
  node->releaseReference();
  EXPECT_EQ(::QX_freeKernel(module), 0);
  EXPECT_EQ(::QX_freeKernel(other), 0);
}

TEST_F(BoardModuleTest, TheCheckRefusesNullArgumentsAndAnswersNotClaimedWithoutModules) {
  win32::ProcessThread in(*app_);
  RuvPlusSvc* service = RuvPlusSvc::instance();
  ASSERT_NE(service, nullptr);
  KrnlRuvFile* module = nullptr;
  EXPECT_EQ(service->findBoardModule(nullptr, &module), 0x10061000);
  EXPECT_EQ(service->findBoardModule("PCI\\VEN_8086&DEV_1533", nullptr), 0x10062000);
  EXPECT_EQ(service->findBoardModule("PCI\\VEN_8086&DEV_1533", &module), 0x101E0000);
  int32_t handle = 0;
  ASSERT_EQ(load(BOARD_MODULE, &handle), 0);
  EXPECT_EQ(service->findBoardModule("PCI\\VEN_8086&DEV_1533\\#01", &module), 0);
  EXPECT_NE(module, nullptr);
  EXPECT_EQ(service->findBoardModule("PCI\\VEN_10EC&DEV_8168", &module), 0x101E0000);
  EXPECT_EQ(::QX_freeKernel(handle), 0);
  EXPECT_EQ(service->findBoardModule("PCI\\VEN_8086&DEV_1533\\#01", &module), 0x101E0000)
      << "a freed module is asked no more";
}

}  // namespace
}  // namespace orvane_test
