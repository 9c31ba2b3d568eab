#include "machine/machine.h"

#include "machine/fault.h"
#include "machine/local_apic.h"
#include "machine/thread_state.h"

#include <cpuid.h>
#include <sched.h>
#include <set>
#include <stdexcept>
#include <string>

namespace machine {

namespace {

std::atomic<Machine*> alive{nullptr};

// XSAVE runs natively on the host, so the profile must promise at least the
// area the host's instructions write.
void checkXsaveArea(const CpuidProfile& profile) {
  if (!(profile.leaf1Ecx & cpuid_bits::kXsave)) {
    return;
  }
  unsigned eax, ebx, ecx, edx;
  if (!__get_cpuid_count(0xD, 0, &eax, &ebx, &ecx, &edx)) {
    return;
  }
  if (ebx > profile.xsaveSize(profile.xcr0Supported)) {
    throw std::invalid_argument("machine: the CPUID profile's XSAVE area (" +
                                std::to_string(profile.xsaveSize(profile.xcr0Supported)) +
                                " bytes) is smaller than the host's (" + std::to_string(ebx) + ")");
  }
}

std::vector<int> hostCores() {
  std::vector<int> cores;
  cpu_set_t set;
  if (sched_getaffinity(0, sizeof(set), &set) == 0) {
    for (int i = 0; i < CPU_SETSIZE; ++i) {
      if (CPU_ISSET(i, &set)) {
        cores.push_back(i);
      }
    }
  }
  return cores;
}

}  // namespace

MachineConfig MachineConfig::standard(uint32_t windowsCount, uint32_t dedicatedCount) {
  MachineConfig config;
  for (uint32_t i = 0; i < windowsCount + dedicatedCount; ++i) {
    config.cpus.push_back(CpuSpec{i, i < windowsCount, 0});
  }
  return config;
}

Machine::Machine(MachineConfig config) : config_(std::move(config)) {
  if (config_.cpus.empty()) {
    throw std::invalid_argument("machine: no CPUs");
  }
  std::set<uint32_t> ids;
  for (const auto& spec : config_.cpus) {
    if (!ids.insert(spec.apicId).second) {
      throw std::invalid_argument("machine: APIC id " + std::to_string(spec.apicId) + " twice");
    }
  }
  if (config_.cpuid.vendor.size() != 12) {
    throw std::invalid_argument("machine: a CPUID vendor has 12 characters");
  }
  checkXsaveArea(config_.cpuid);
  Machine* expected = nullptr;
  if (!alive.compare_exchange_strong(expected, this)) {
    throw std::logic_error("machine: another machine is alive");
  }
  try {
    installSignalHandlers();
    memory_ = std::make_unique<PhysicalMemory>(config_.memorySize);
    if (config_.numaNodes.empty()) {
      config_.numaNodes.push_back(NumaNode{0, 0, memory_->size()});
    }
    clock_ = std::make_unique<Clock>(config_.clockMode, config_.tscFrequency);
    int windowsIndex = 0;
    for (uint32_t i = 0; i < config_.cpus.size(); ++i) {
      const CpuSpec& spec = config_.cpus[i];
      cpus_.push_back(std::make_unique<Cpu>(*this, i, spec.apicId,
                                            spec.windows ? windowsIndex++ : -1, spec.numaNode));
      if (spec.windows) {
        windowsCpus_.push_back(cpus_.back().get());
      }
    }
    pci_ = std::make_unique<PciBus>(*this, config_.pciDevices);
    // Dedicated threads start once every CPU exists: an IPI may name any.
    std::vector<int> cores = hostCores();
    size_t dedicatedCount = cpus_.size() - windowsCpus_.size();
    size_t ordinal = 0;
    for (auto& cpu : cpus_) {
      if (!cpu->isDedicated()) {
        continue;
      }
      int core = -1;
      if (config_.pinDedicatedCpus && cores.size() > dedicatedCount) {
        core = cores[cores.size() - 1 - ordinal];
      }
      cpu->startThread(core);
      ++ordinal;
    }
  } catch (...) {
    pci_.reset();
    cpus_.clear();
    clock_.reset();
    memory_.reset();
    alive = nullptr;
    throw;
  }
}

Machine::~Machine() {
  stopping_ = true;
  detail::ThreadState& ts = detail::threadState();
  if (ts.cpu && &ts.cpu->machine() == this && !ts.dedicated) {
    detachCurrentThread();
  }
  pci_.reset();
  cpus_.clear();  // joins the dedicated threads, stops the APIC timers
  clock_.reset();
  memory_.reset();
  alive = nullptr;
}

Cpu* Machine::cpuByApicId(uint32_t apicId) {
  for (auto& cpu : cpus_) {
    if (cpu->apicId() == apicId) {
      return cpu.get();
    }
  }
  return nullptr;
}

void Machine::setStartupHook(StartupHook hook) {
  std::lock_guard<std::mutex> guard(hookLock_);
  startupHook_ = std::move(hook);
}

void Machine::setWindowsInterruptHook(WindowsInterruptHook hook) {
  std::lock_guard<std::mutex> guard(hookLock_);
  windowsInterruptHook_ = std::move(hook);
}

void Machine::notifyStartup(Cpu& target, bool init, uint8_t vector) {
  StartupHook hook;
  {
    std::lock_guard<std::mutex> guard(hookLock_);
    hook = startupHook_;
  }
  if (hook) {
    hook(target, init, vector);
  }
}

void Machine::notifyWindowsInterrupt(Cpu& target, uint8_t vector) {
  WindowsInterruptHook hook;
  {
    std::lock_guard<std::mutex> guard(hookLock_);
    hook = windowsInterruptHook_;
  }
  if (hook) {
    hook(target, vector);
  }
}

Machine* current() { return alive.load(); }

}  // namespace machine
