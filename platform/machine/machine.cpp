/*
 * Checks a machine configuration, builds the simulated PC from it and takes it down again. The
 * constructor claims the process-wide slot that current() reads, then creates memory, clock,
 * firmware chips, CPUs and PCI bus in that order, because later parts are handed references to
 * earlier ones. Teardown releases the chips, then the clock, then the memory. Hooks are stored
 * under one lock, and the notify functions copy them out before calling them.
 */
#include "machine/machine.h"

#include "machine/fault.h"
#include "machine/firmware_tables.h"
#include "machine/local_apic.h"
#include "machine/thread_state.h"

#include <cpuid.h>
#include <sched.h>
#include <set>
#include <stdexcept>
#include <string>

namespace machine {

namespace {

// Claimed by compare-exchange in the constructor and cleared as the last step of teardown, so a
// new machine cannot start while the old one still holds its parts.
std::atomic<Machine*> alive{nullptr};

// XSAVE runs natively on the host, so the profile must promise at least the
// area the host's instructions write.
void checkXsaveArea(const CpuidProfile& profile) {
  if (!(profile.leaf1Ecx & cpuid_bits::kXsave)) {
    return;
  }
  unsigned eax, ebx, ecx, edx;
  // Subleaf 0 of leaf 0xD reports in EBX the bytes needed for the state components the host has
  // enabled in XCR0. The call returns 0 when the host lacks the leaf, and the check is skipped.
  if (!__get_cpuid_count(0xD, 0, &eax, &ebx, &ecx, &edx)) {
    return;
  }
  if (ebx > profile.xsaveSize(profile.xcr0Supported)) {
    throw std::invalid_argument("machine: the CPUID profile's XSAVE area (" +
                                std::to_string(profile.xsaveSize(profile.xcr0Supported)) +
                                " bytes) is smaller than the host's (" + std::to_string(ebx) + ")");
  }
}

// Lists the cores in the affinity mask in ascending order. If the call fails the list is empty,
// which also turns pinning off in the constructor.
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
    // standard(2, 2) gives APIC ids 0 to 3, with 0 and 1 as Windows CPUs, all on node 0.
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
    // cpuByApicId() returns the first match, so a second CPU with the same id could never be
    // found.
    if (!ids.insert(spec.apicId).second) {
      throw std::invalid_argument("machine: APIC id " + std::to_string(spec.apicId) + " twice");
    }
  }
  // CPUID leaf 0 returns the vendor in three 4-byte registers, hence exactly 12 characters.
  if (config_.cpuid.vendor.size() != 12) {
    throw std::invalid_argument("machine: a CPUID vendor has 12 characters");
  }
  checkXsaveArea(config_.cpuid);
  // The checks above throw before the slot is taken and need no cleanup. From here on a failure
  // has to give the slot back.
  Machine* expected = nullptr;
  if (!alive.compare_exchange_strong(expected, this)) {
    throw std::logic_error("machine: another machine is alive");
  }
  try {
    installSignalHandlers();
    memory_ = std::make_unique<PhysicalMemory>(config_.memorySize);
    // Needs the size of the memory just created, and must precede buildFirmware(), which passes
    // config_ to the table writer.
    if (config_.numaNodes.empty()) {
      config_.numaNodes.push_back(NumaNode{0, 0, memory_->size()});
    }
    clock_ = std::make_unique<Clock>(config_.clockMode, config_.tscFrequency);
    buildFirmware();
    int windowsIndex = 0;
    for (uint32_t i = 0; i < config_.cpus.size(); ++i) {
      const CpuSpec& spec = config_.cpus[i];
      // The index advances for Windows CPUs only: the order Windows, dedicated, Windows yields 0,
      // -1, 1.
      cpus_.push_back(std::make_unique<Cpu>(*this, i, spec.apicId,
                                            spec.windows ? windowsIndex++ : -1, spec.numaNode));
      if (spec.windows) {
        windowsCpus_.push_back(cpus_.back().get());
      }
    }
    claimApicPage();
    pci_ = std::make_unique<PciBus>(*this, config_.pciDevices, config_.firmware.mcfgBase);
    // A message in remappable format is delivered as the VT-d unit's entry
    // says, through the unit's entry cache.
    pci_->setRemapper([this](uint32_t index) -> std::optional<PciBus::Remapped> {
      // iommu_ is looked up on each call, so a unit installed by replaceIommu() takes effect
      // without setting the remapper again.
      if (iommu_ == nullptr) return std::nullopt;
      auto entry = iommu_->translate(index);
      if (!entry) return std::nullopt;
      return PciBus::Remapped{entry->vector, entry->destination};
    });
    // Dedicated threads start once every CPU exists: an IPI may name any.
    std::vector<int> cores = hostCores();
    size_t dedicatedCount = cpus_.size() - windowsCpus_.size();
    size_t ordinal = 0;
    for (auto& cpu : cpus_) {
      if (!cpu->isDedicated()) {
        continue;
      }
      int core = -1;
      // With cores 0 to 7 and two dedicated CPUs, ordinals 0 and 1 get cores 7 and 6. Requiring
      // strictly more cores leaves at least one unpinned.
      if (config_.pinDedicatedCpus && cores.size() > dedicatedCount) {
        core = cores[cores.size() - 1 - ordinal];
      }
      cpu->startThread(core);
      ++ordinal;
    }
  } catch (...) {
    // The destructor does not run when a constructor throws, so the parts are taken down here.
    // Resetting a part not yet built does nothing.
    pci_.reset();
    cpus_.clear();
    DeviceWindows::release(apicPage_);
    releaseChips();
    clock_.reset();
    memory_.reset();
    alive = nullptr;
    throw;
  }
}

Machine::~Machine() {
  stopping_ = true;
  detail::ThreadState& ts = detail::threadState();
  // Must happen before cpus_.clear(), which frees the Cpu this thread's state points to.
  if (ts.cpu && &ts.cpu->machine() == this && !ts.dedicated) {
    detachCurrentThread();
  }
  pci_.reset();
  DeviceWindows::release(apicPage_);
  cpus_.clear();  // joins the dedicated threads, stops the APIC timers
  // The HPET and PM timer hold the clock and the VT-d unit the memory, so the chips go before
  // both.
  releaseChips();
  clock_.reset();
  memory_.reset();
  alive = nullptr;
}

void Machine::buildFirmware() {
  const FirmwareLayout& layout = config_.firmware;
  if (!writeFirmwareTables(*memory_, config_)) {
    throw std::invalid_argument("machine: the firmware tables do not fit (memory below 1 MiB or EBDA misplaced)");
  }
  if (layout.pmTimer) {
    pmTimer_ = std::make_unique<PmTimerModel>(*clock_, ports_, layout.pmTimerPort, layout.pmTimer32);
  }
  if (!config_.chipModels) return;
  // Works on a copy: id and input count come from the layout, and replaceIoApic() fills in the
  // address.
  IoApicModel::Options ioApic = config_.ioApic;
  ioApic.id = uint8_t(ioApicIdOf(config_, layout));
  ioApic.entries = layout.ioApicInputs;
  replaceIoApic(ioApic);
  if (layout.hpet) replaceHpet(config_.hpet);
  if (layout.iommu) replaceIommu(config_.iommu);
}

// The xAPIC register page. Every processor sees its own local APIC at the one
// physical address, so an access goes to the APIC of the CPU that the
// accessing thread is on; a thread on no CPU reads all ones. The APIC base
// is never moved away from the firmware's address here.
void Machine::claimApicPage() {
  apicPage_ = DeviceWindows::claim(
      config_.firmware.localApicAddress, 4096,
      [](uint64_t offset, unsigned width) -> uint64_t {
        Cpu* cpu = currentCpu();
        // Accesses that are not 4 bytes wide also read all ones; the write handler drops them.
        if (cpu == nullptr || width != 4) return ~0ull;
        return cpu->apic().readRegister(static_cast<uint32_t>(offset));
      },
      [](uint64_t offset, unsigned width, uint64_t value) {
        Cpu* cpu = currentCpu();
        if (cpu == nullptr || width != 4) return;
        cpu->apic().writeRegister(static_cast<uint32_t>(offset), static_cast<uint32_t>(value));
      });
}

void Machine::releaseChips() {
  iommu_.reset();
  pmTimer_.reset();
  hpet_.reset();
  ioApic_.reset();
}

// Pointers obtained earlier from hpet() dangle after this call. If building the new model throws,
// hpet_ stays null.
HpetModel& Machine::replaceHpet(HpetModel::Options options) {
  hpet_.reset();
  options.address = config_.firmware.hpetAddress;
  hpet_ = std::make_unique<HpetModel>(*clock_, options);
  return *hpet_;
}

IoApicModel& Machine::replaceIoApic(IoApicModel::Options options) {
  ioApic_.reset();
  options.address = config_.firmware.ioApicAddress;
  ioApic_ = std::make_unique<IoApicModel>(options);
  return *ioApic_;
}

VtdModel& Machine::replaceIommu(VtdModel::Options options) {
  iommu_.reset();
  options.address = config_.firmware.iommuAddress;
  iommu_ = std::make_unique<VtdModel>(*memory_, options);
  return *iommu_;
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

void Machine::setStartupRunHook(StartupRunHook hook) {
  std::lock_guard<std::mutex> guard(hookLock_);
  startupRunHook_ = std::move(hook);
}

void Machine::setHaltReturnHook(HaltReturnHook hook) {
  std::lock_guard<std::mutex> guard(hookLock_);
  // Read before the move below, which leaves hook in an unspecified state.
  haltReturnHookSet_.store(static_cast<bool>(hook));
  haltReturnHook_ = std::move(hook);
}

void Machine::setWindowsInterruptHook(WindowsInterruptHook hook) {
  std::lock_guard<std::mutex> guard(hookLock_);
  windowsInterruptHook_ = std::move(hook);
}

void Machine::notifyStartup(Cpu& target, bool init, uint8_t vector) {
  // The hook runs outside the lock, so it may itself call a setter without deadlocking. A copy
  // already taken can still run after the hook was replaced.
  StartupHook hook;
  {
    std::lock_guard<std::mutex> guard(hookLock_);
    hook = startupHook_;
  }
  if (hook) {
    hook(target, init, vector);
  }
}

void Machine::notifyStartupRun(Cpu& target) {
  StartupRunHook hook;
  {
    std::lock_guard<std::mutex> guard(hookLock_);
    hook = startupRunHook_;
  }
  if (hook) {
    hook(target);
  }
}

void Machine::notifyHaltReturn(Cpu& cpu) {
  // Only a shortcut: the hook is read again under the lock, and if it was cleared in between, the
  // copy is empty and nothing is called.
  if (!haltReturnHookSet_.load(std::memory_order_relaxed)) {
    return;
  }
  HaltReturnHook hook;
  {
    std::lock_guard<std::mutex> guard(hookLock_);
    hook = haltReturnHook_;
  }
  if (hook) {
    hook(cpu);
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

// Non-null from early in construction until the end of destruction, so the machine returned may be
// only partly built.
Machine* current() { return alive.load(); }

}  // namespace machine
