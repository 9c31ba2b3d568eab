// What the benchmarks of an activated driver share: the machine they run
// the driver on, a body run at task level, and a yardstick program run under
// Wine.
#pragma once

#include "OrvaneDrv.h"

#include "hw/percpu.h"
#include "kclosure.h"
#include "kernel/krnlobject.h"
#include "kksyslib/sysentry.h"
#include "machine/cpu.h"
#include "machine/machine.h"
#include "nt/io.h"
#include "nt/process.h"
#include "nt/system.h"
#include "win32/process.h"

#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <string>
#include <system_error>

namespace bench {

// Runs body on the real-time task of this thread.
template <typename Body>
int32_t atTaskLevel(Body body) {
  auto call = [&]() -> int32_t {
    body();
    return 0;
  };
  QXC::_LambdaClosure<decltype(call), decltype(&decltype(call)::operator())> closure(call);
  nt::KernelModeCall own;
  return QXC::_runAtTaskLevel("bench", closure);
}

// Opens and activates the driver for the process of this thread; false when
// either fails.
inline bool openAndActivateDriver() {
  void* tables = nullptr;
  return QX_openDriver() == 0 && QX_activateDriver(&tables, 0) == 0;
}

// A two-CPU machine on the real clock with the driver registered and bound
// to the real-time device, this thread on CPU 0, and the benchmark's
// application process; the driver is unloaded before the machine goes.
class DriverBenchMachine {
 public:
  DriverBenchMachine() : pc_(realClock()), onCpu0_(0) {
    windows_.io().registerDriver(u"OrvaneDrv", &DriverEntry);
    windows_.io().bindHardwareId(u"VELORA_REALTIME_DEVICE", u"OrvaneDrv");
    process_ = win32::Process::create("bench.exe", true);
  }
  ~DriverBenchMachine() {
    windows_.io().unloadDriver(u"OrvaneDrv");
    QXC::_systemStatus = nullptr;
  }
  DriverBenchMachine(const DriverBenchMachine&) = delete;
  DriverBenchMachine& operator=(const DriverBenchMachine&) = delete;

  win32::Process& process() { return *process_; }

 private:
  static machine::MachineConfig realClock() {
    machine::MachineConfig config = machine::MachineConfig::standard(2, 1);
    config.clockMode = machine::ClockMode::Real;
    return config;
  }

  machine::Machine pc_;
  nt::Windows windows_;
  machine::ThreadAttachment onCpu0_;
  std::unique_ptr<win32::Process> process_;
};

// Runs "wine <program and arguments>" (from directory when given) in a
// prefix of this process's own under /tmp, hands its output to read and
// removes the prefix; false when Wine is not installed.
template <typename Read>
bool underWine(const std::string& prefixName, const std::string& programAndArguments, int timeoutSeconds, Read read,
               const std::string& directory = "") {
  if (std::system("command -v wine > /dev/null 2>&1") != 0) return false;
  const std::string prefix = "/tmp/" + prefixName + "_" + std::to_string(getpid());
  const std::string command = (directory.empty() ? "" : "cd '" + directory + "' && ") + "WINEPREFIX=" + prefix +
                              " WINEDEBUG=-all timeout " + std::to_string(timeoutSeconds) + " wine " +
                              programAndArguments + " 2> /dev/null";
  if (FILE* out = popen(command.c_str(), "r")) {
    read(out);
    pclose(out);
  }
  std::error_code ignored;
  std::filesystem::remove_all(prefix, ignored);
  return true;
}

}  // namespace bench
