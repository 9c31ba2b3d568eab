// A host program's PC from its description: the first device open builds it
// through the installed bring-up and loads the driver the PC is waiting for.
#include "host/machine_host.h"

#include "machine/machine.h"
#include "machine/pci.h"
#include "nt/system.h"
#include "win32/device_io.h"
#include "win32/machine_bring_up.h"

#include <gtest/gtest.h>

#include <memory>
#include <stdexcept>

namespace {

// Counts up for the whole process and is not reset between tests, so the expected value of 1 also
// shows that nothing entered the driver earlier.
int driverEntries = 0;
NTSTATUS countingDriverEntry(DRIVER_OBJECT*, UNICODE_STRING*) {
  ++driverEntries;
  return STATUS_SUCCESS;
}

// At namespace scope because the PC built inside the bring-up has to outlive that call and be
// inspected by the test.
std::unique_ptr<host::MachineHost> pc;
bool bringUpTwoAdapters() {
  std::string error;
  // Asks for 2 processors for Windows and 1 beside them, hence the later counts of 3 and 2. A
  // description that does not parse returns false before pc is touched.
  auto d = host::parseMachineDescription("cpus 2 1\ni210 cam\ni210 other\ncamera cam 60\ncamera other\n", &error);
  if (!d) return false;
  pc = std::make_unique<host::MachineHost>(*d, &countingDriverEntry);
  return true;
}

TEST(MachineHost, TheFirstDeviceOpenBringsUpTheDescribedPc) {
  ASSERT_EQ(nt::Windows::current(), nullptr);
  EXPECT_FALSE(win32::ensureMachine()) << "nothing installed: no PC";
  win32::installMachineBringUp(&bringUpTwoAdapters);

  // The open itself fails, as no device has this name, yet the PC exists afterwards: the bring-up
  // does not depend on the name being found.
  HANDLE device = CreateFileA("\\\\.\\NoSuchDevice", 0, 0, nullptr, 3, 0, nullptr);
  EXPECT_EQ(device, INVALID_HANDLE_VALUE);
  EXPECT_EQ(GetLastError(), DWORD(ERROR_FILE_NOT_FOUND));
  ASSERT_NE(pc, nullptr);
  EXPECT_EQ(nt::Windows::current(), &pc->windows());
  EXPECT_EQ(driverEntries, 1) << "the system device waited for the driver";
  EXPECT_EQ(pc->machine().cpuCount(), 3u);
  EXPECT_EQ(pc->machine().windowsCpuCount(), 2u);
  ASSERT_EQ(pc->windows().config().pciFunctions.size(), 2u);
  EXPECT_EQ(pc->windows().config().pciFunctions[0].service, u"OrvaneDrv");
  EXPECT_EQ(pc->machine().config().pciDevices.size(), 2u);
  EXPECT_EQ(pc->cameraCount(), 2u);

  // Later opens find the PC there and build no second one.
  host::MachineHost* first = pc.get();
  EXPECT_TRUE(win32::ensureMachine());
  EXPECT_EQ(pc.get(), first);
  // Uninstalled before the PC goes, so that a later device open does not build another.
  win32::installMachineBringUp(nullptr);
  pc.reset();
}

TEST(MachineHost, ABridgeToAMissingInterfaceIsRefusedByName) {
  std::string error;
  // Parsing accepts the unknown interface name; the refusal comes from the MachineHost
  // constructor.
  auto d = host::parseMachineDescription("i210 w\nbridge w orvnone0\n", &error);
  ASSERT_TRUE(d) << error;
  try {
    host::MachineHost refused(*d, &countingDriverEntry);
    ADD_FAILURE() << "built a bridge to no interface";
  } catch (const std::runtime_error& failure) {
    EXPECT_STREQ(failure.what(), "machine: cannot bridge wire \"w\" to interface \"orvnone0\"");
  }
}

}  // namespace
