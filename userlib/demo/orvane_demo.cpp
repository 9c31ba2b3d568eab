// The demo: starts the simulated PC with Windows on it, opens OrvaneDrv
// through the user-mode library (which loads the driver), runs the prepare
// and activate phases, makes a few QX_ calls, prints what each answers, and
// closes and unloads the driver again.
#include "OrvaneDrv.h"

#include "cpl/errorreport.h"
#include "hw/percpu.h"
#include "kksyslib/sysentry.h"
#include "machine/cpu.h"
#include "machine/machine.h"
#include "nt/io.h"
#include "nt/status.h"
#include "nt/system.h"
#include "win32/process.h"

#include <cstdio>

namespace {

// What a code means, as far as the demo tells them apart.
const char* meaning(int32_t code) {
  if (code == 0) return "ok";
  if ((uint32_t(code) & 0xFFFFF000u) == 0x10122000u || (uint32_t(code) & 0xFFFFF000u) == 0x10121000u) {
    return "not available in this driver yet (Invalid dispatch code)";
  }
  return "error";
}

int show(const char* call, int32_t code) {
  std::printf("  %-44s -> 0x%08x  %s\n", call, uint32_t(code), meaning(code));
  return code;
}

}  // namespace

int main() {
  machine::Machine pc(machine::MachineConfig::standard(2, 1));
  nt::Windows windows;
  machine::ThreadAttachment onCpu0(0);
  windows.io().registerDriver(u"OrvaneDrv", &DriverEntry);
  std::printf("Simulated PC: %zu processors; Windows %u.%u\n", pc.cpuCount(), unsigned(windows.config().majorVersion),
              unsigned(windows.config().minorVersion));

  int failures = 0;
  {
    auto app = win32::Process::create("demo.exe", true);
    win32::ProcessThread inApp(*app);
    std::printf("Opening the driver (loads OrvaneDrv):\n");
    if (show("QX_openDriver()", QX_openDriver()) != 0) return 1;
    std::printf("Phases:\n");
    show("QX_prepareDriver(null, 0)", QX_prepareDriver(nullptr, 0));
    show("QX_activateDriver(null, 0)", QX_activateDriver(nullptr, 0));
    std::printf("Calls:\n");
    failures += show("QX_emptyFunction(0)", QX_emptyFunction(0)) != 0;
    failures += show("QX_emptyFunction(QX_FLAG_QUIET)", QX_emptyFunction(QX_FLAG_QUIET)) != 0;
    char version[64] = {};
    int32_t size = sizeof version;
    show("QX_getDriverVersionAsString(buffer, &size, 0)", QX_getDriverVersionAsString(version, &size, 0));
    show("QX_callDriver(5) (an unassigned code)", QX_callDriver(5, nullptr, 0));
    std::printf("Closing:\n");
    failures += show("QX_closeDriver()", QX_closeDriver()) != 0;
  }
  NTSTATUS unloaded = windows.io().unloadDriver(u"OrvaneDrv");
  std::printf("Unloading the driver: status 0x%08x%s\n", uint32_t(unloaded), unloaded == STATUS_SUCCESS ? " (clean)" : "");
  QXC::_systemStatus = nullptr;
  if (unloaded != STATUS_SUCCESS) ++failures;
  std::printf("%s\n", failures == 0 ? "Demo finished." : "Demo FAILED.");
  return failures == 0 ? 0 : 1;
}
