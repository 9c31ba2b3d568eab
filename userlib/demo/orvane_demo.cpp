// The demo: starts the simulated PC with Windows on it, opens OrvaneDrv
// through the user-mode library (which loads the driver), registers the
// program as a client process, runs the prepare and activate phases, shows
// the driver version and the system and processor information the driver
// gives, brings the dedicated processors up (each hands itself to its
// real-time dispatcher's idle loop), and closes and unloads the
// driver again. The machine runs on the host clock: the boot of a dedicated
// processor waits for it in real time.
#include "OrvaneDrv.h"

#include "cpl/errorreport.h"
#include "hw/cpus.h"
#include "hw/hardware.h"
#include "hw/scheduler.h"
#include "kernel/taskdispatcher.h"
#include "hw/percpu.h"
#include "kksyslib/sysentry.h"
#include "machine/cpu.h"
#include "machine/machine.h"
#include "nt/dispatcher.h"
#include "nt/io.h"
#include "nt/status.h"
#include "nt/system.h"
#include "win32/process.h"

#include <cstdio>
#include <cstring>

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
  machine::MachineConfig config = machine::MachineConfig::standard(2, 1);
  config.clockMode = machine::ClockMode::Real;
  machine::Machine pc(config);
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
    std::printf("Process registration:\n");
    char debugTag[32] = {};
    int32_t kernelVersion = 0, buildNumber = 0, realTimeStatus = 0;
    uint64_t imageBase = 0;
    static const char environment[] = "DEMO_MODE=1\0USER=demo\0";
    if (show("QX_initProcess(...)", QX_initProcess(debugTag, &kernelVersion, &buildNumber, &imageBase,
                                                   &realTimeStatus, environment, 0)) == 0) {
      std::printf("    debug tag \"%s\", kernel version 0x%X, build %d, image base 0x%llx, real-time status 0x%08x\n",
                  debugTag, unsigned(kernelVersion), buildNumber, static_cast<unsigned long long>(imageBase),
                  uint32_t(realTimeStatus));
    } else {
      ++failures;
    }
    char value[32] = {};
    int32_t valueLength = 0;
    if (show("QX_getEnvironmentVariable(\"user\", ...)",
             QX_getEnvironmentVariable("user", value, sizeof value, &valueLength, 0)) == 0) {
      std::printf("    USER=%s (the driver keeps the process's environment)\n", value);
    }
    std::printf("Phases:\n");
    // The version words the program saw: major, minor, build, then two
    // words the driver does not use.
    const uint32_t osInfo[5] = {windows.config().majorVersion, windows.config().minorVersion,
                                windows.config().buildNumber, 0, 0};
    failures += show("QX_prepareDriver(osInfo, 0)", QX_prepareDriver(osInfo, 0)) != 0;
    void* acpiTables = nullptr;  // the driver reads the firmware's own tables
    // The hardware tree (processors, clocks, the scheduler with a dispatcher
    // per processor) that the activation switches on.
    QXC::_createHardware(&acpiTables);
    failures += show("QX_activateDriver(&tables, 0)", QX_activateDriver(&acpiTables, 0)) != 0;
    std::printf("Calls:\n");
    failures += show("QX_emptyFunction(0)", QX_emptyFunction(0)) != 0;
    failures += show("QX_emptyFunction(QX_FLAG_QUIET)", QX_emptyFunction(QX_FLAG_QUIET)) != 0;
    char version[64] = {};
    int32_t size = sizeof version;
    if (show("QX_getDriverVersionAsString(buffer, &size, 0)", QX_getDriverVersionAsString(version, &size, 0)) == 0) {
      std::printf("    driver version \"%s\" (%d characters)\n", version, size);
    } else {
      ++failures;
    }
    QXSystemInformation system{};
    system.structSize = sizeof system;
    if (show("QX_getSystemInformation(&info, 0)", QX_getSystemInformation(&system, 0)) == 0) {
      // The record's words after structSize: processors in the inventory,
      // then the Windows processors among them.
      int32_t processors = 0, windowsProcessors = 0;
      std::memcpy(&processors, system.data, 4);
      std::memcpy(&windowsProcessors, system.data + 4, 4);
      std::printf("    %d processors, %d of them Windows processors\n", processors, windowsProcessors);
      for (int32_t index = 0; index < processors; ++index) {
        QXProcessorInformation cpu{};
        cpu.structSize = sizeof cpu;
        char call[64];
        std::snprintf(call, sizeof call, "QX_getProcessorInformation(%d, &info, 0)", index);
        int32_t code = show(call, QX_getProcessorInformation(index, &cpu, 0));
        if (code == 0) {
          std::printf("    processor %d: number %d, %d C (target %d C)\n", cpu.index, cpu.number, cpu.temperature,
                      cpu.temperatureTarget);
        } else {
          std::printf("    processor %d: number %d (no temperature: 0x%08x)\n", cpu.index, cpu.number, uint32_t(code));
        }
      }
    } else {
      ++failures;
    }
    show("QX_callDriver(5) (an unassigned code)", QX_callDriver(5, nullptr, 0));
    // Until a task first asks for one, the dedicated processors are down; the
    // processor inventory boots them one at a time.
    std::printf("Dedicated processors:\n");
    if (QXC::Scheduler* scheduler = QXC::Scheduler::_instance) {
      for (size_t index = 0; index < scheduler->dispatchers.size(); ++index) {
        std::printf("    processor %zu: %s\n", index, scheduler->dispatchers[index]->getName());
      }
    }
    QXC::Cpus* cpus = QXC::Cpus::_current;
    if (cpus == nullptr || cpus->dedicatedCount == 0) {
      std::printf("    none in the processor inventory\n");
    } else {
      for (int32_t index = 0; index < cpus->cpuCount(); ++index) {
        QXC::Cpu* cpu = cpus->cpu(index);
        if (!cpu->isDedicated()) continue;
        char call[64];
        std::snprintf(call, sizeof call, "boot of processor %d (APIC id %d)", index, cpu->apicId);
        machine::Cpu& core = pc.cpu(size_t(index));
        if (show(call, cpus->boot(index)) == 0) {
          std::printf("    processor %d is up: start-up IPIs %llu, CR0 0x%08llx, CR3 0x%llx, task register 0x%x\n",
                      index, static_cast<unsigned long long>(core.stats().startupIpis.load()),
                      static_cast<unsigned long long>(core.cr0()), static_cast<unsigned long long>(core.cr3()),
                      unsigned(core.tr()));
          // The booted core hands itself to its dispatcher's idle loop.
          QXC::Scheduler* scheduler = QXC::Scheduler::_instance;
          QXC::Dispatcher* d = scheduler != nullptr ? scheduler->dispatcher(index) : nullptr;
          if (d != nullptr && d->canSchedule()) {
            auto* realTime = static_cast<QXC::RealTimeDispatcher*>(d);
            for (int wait = 0; wait < 1000 && realTime->idling == 0; ++wait) {
              LARGE_INTEGER interval;
              interval.QuadPart = -10000;  // 1 ms
              KeDelayExecutionThread(KernelMode, FALSE, &interval);
            }
            std::printf("    processor %d runs the idle loop of its %s: %s\n", index, d->getName(),
                        realTime->idling != 0 ? "yes" : "no");
            if (realTime->idling == 0) ++failures;
          }
        } else {
          ++failures;
        }
      }
      std::printf("    %d dedicated processor(s) booted\n", cpus->bootedCount);
    }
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
