/*
 * Builds the process's simulated PC with the driver's DriverEntry, then opens the driver once to
 * activate it. The bring-up is installed as a win32 callback and runs later, so a failure can only
 * be reported on stderr and in the log and answered as false. The machine pointer is shared with
 * the take-down, which deletes it.
 */
#include "ZvGevMachineBringUp.h"

#include "OrvaneDrv.h"
#include "ZvGenTLLog.h"
#include "host/machine_host.h"
#include "hw/percpu.h"
#include "kksyslib/sysentry.h"
#include "win32/machine_bring_up.h"

#include <cstdio>
#include <exception>
#include <optional>
#include <string>

namespace {

host::MachineHost* machineOfProcess = nullptr;

void ZvReportBringUpFailure(const std::string& why) {
  // The consumer's user has to see why there is no driver.
  std::fprintf(stderr, "%s: %s\n", kZvLogTag, why.c_str());
  ZV_LOG(kZvLogError, "ZvBringUpMachine", "%s %s", "ZvBringUpMachine", why.c_str());
}

bool ZvBringUpMachine() {
  std::string error;
  std::optional<host::MachineDescription> description = host::processMachineDescription(&error);
  if (!description) {
    ZvReportBringUpFailure(error);
    return false;
  }
  try {
    machineOfProcess = new host::MachineHost(*description, &DriverEntry);
  } catch (const std::exception& failure) {
    ZvReportBringUpFailure(failure.what());
    return false;
  }
  const int32_t opened = QX_openDriver();
  if (opened != 0) {
    ZvReportBringUpFailure("QX_openDriver answered " + std::to_string(opened));
    return false;
  }
  void* tables = nullptr;
  const int32_t activated = QX_activateDriver(&tables, 0);
  // Closed before the result is checked, so a failed activation does not leave the driver open.
  QX_closeDriver();
  if (activated != 0) {
    ZvReportBringUpFailure("QX_activateDriver answered " + std::to_string(activated));
    return false;
  }
  return true;
}

}  // namespace

void ZvInstallMachineBringUp() { win32::installMachineBringUp(&ZvBringUpMachine); }

void ZvTakeMachineDown() {
  // Without a machine the pointer is null and the delete does nothing.
  delete machineOfProcess;
  machineOfProcess = nullptr;
  QXC::_systemStatus = nullptr;
}
