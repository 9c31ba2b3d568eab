#include "benchmachine.h"

#include "console.h"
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

bool bringUpMachine() {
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
  return true;
}

void takeMachineDown() {
  g_machine.reset();
  QXC::_systemStatus = nullptr;
}

}  // namespace gevbench
