/*
 * Builds the simulated PC from its description and keeps it in one process-wide pointer until
 * takeMachineDown destroys it. On request the driver is also opened, activated and closed again,
 * which needs the machine to be standing already.
 */
#include "benchmachine.h"

#include "console.h"
#include "tovudemo.h"
#include "host/machine_host.h"
#include "hw/percpu.h"
#include "kksyslib/sysentry.h"

#include <cstdio>
#include <exception>
#include <memory>
#include <optional>

namespace gevbench {

namespace {

std::unique_ptr<host::MachineHost> g_machine;

}  // namespace

bool bringUpMachine(bool activateDriver) {
  std::string error;
  std::optional<host::MachineDescription> description = host::processMachineDescription(&error);
  if (!description) {
    std::fprintf(consoleOut(), "[ERROR] - %s\n", error.c_str());
    return false;
  }
  try {
    g_machine = std::make_unique<host::MachineHost>(*description, &DriverEntry);
  } catch (const std::exception& failure) {
    std::fprintf(consoleOut(), "[ERROR] - %s\n", failure.what());
    return false;
  }
  if (!activateDriver) return true;
  // As Windows' start of the system device would, once.
  if (tovu::QX_openDriver() != 0) return false;
  void* tables = nullptr;
  const int32_t activated = tovu::QX_activateDriver(&tables, 0);
  // Closed whatever the activation answered, so that the open above stays balanced.
  tovu::QX_closeDriver();
  if (activated != 0) std::fprintf(consoleOut(), "[ERROR] - QX_activateDriver answered %08X\n", uint32_t(activated));
  return activated == 0;
}

void takeMachineDown() {
  g_machine.reset();
  // Cleared so that the driver's global does not outlive the machine.
  QXC::_systemStatus = nullptr;
}

}  // namespace gevbench
