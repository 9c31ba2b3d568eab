// The simulated PC. A test creates a Machine, runs code on its CPUs and
// destroys it; several machines may be created one after another in one
// process, one alive at a time.
//
// Before a machine is destroyed, the jobs of its dedicated CPUs must have
// returned (a CPU halted with interrupts disabled is stopped for it) and the
// Windows threads other than the destroying one must have detached: their GS
// base would point into freed memory.
#pragma once

#include "machine/clock.h"
#include "machine/cpu.h"
#include "machine/cpuid.h"
#include "machine/device_windows.h"
#include "machine/firmware_layout.h"
#include "machine/hpet.h"
#include "machine/ioapic.h"
#include "machine/pci.h"
#include "machine/physical_memory.h"
#include "machine/pm_timer.h"
#include "machine/port_io.h"
#include "machine/vtd.h"

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <vector>

namespace machine {

struct CpuSpec {
  uint32_t apicId;
  bool windows;       // Windows runs it; otherwise it is a dedicated CPU
  uint32_t numaNode = 0;
};

struct NumaNode {
  uint32_t proximityDomain;
  uint64_t memoryBase;
  uint64_t memorySize;
};

struct MachineConfig {
  // In firmware order. Windows processor indices number the Windows CPUs in
  // this order.
  std::vector<CpuSpec> cpus;
  CpuidProfile cpuid = CpuidProfile::intelSkylake();
  uint64_t memorySize = 256ull << 20;
  std::vector<NumaNode> numaNodes;  // empty: one node 0 with all memory
  ClockMode clockMode = ClockMode::Virtual;
  uint64_t tscFrequency = 3'000'000'000;      // virtual mode
  uint64_t apicTimerFrequency = 100'000'000;  // before the divider
  bool x2Apic = true;  // Windows CPUs start in x2APIC mode when the profile has it
  // Pin dedicated CPU threads to host cores (the last ones first) when there
  // are more host cores than dedicated CPUs.
  bool pinDedicatedCpus = false;
  // SCHED_FIFO priority of dedicated CPU threads; 0 keeps the normal policy.
  // Their idle waits block, so a FIFO thread never spins.
  int dedicatedPriority = 0;

  // The firmware tables written into memory when the machine is built, and
  // the chips they describe, built with it: the I/O APIC always, the HPET,
  // PM timer and VT-d unit where the layout has them. Addresses, the I/O
  // APIC's id and input count come from the layout; the options below add
  // the rest (their own addresses are not used).
  FirmwareLayout firmware;
  // False: the tables still name the chips, but a test provides them (QEMU's
  // models over qtest); the PM timer is built either way.
  bool chipModels = true;
  HpetModel::Options hpet;
  IoApicModel::Options ioApic;
  VtdModel::Options iommu;
  std::vector<PciDeviceSpec> pciDevices;  // the functions on the PCI bus

  // windowsCount Windows CPUs followed by dedicatedCount dedicated ones, APIC
  // ids 0, 1, 2, ... in order.
  static MachineConfig standard(uint32_t windowsCount, uint32_t dedicatedCount);
};

class Machine {
 public:
  explicit Machine(MachineConfig config = MachineConfig::standard(2, 2));
  ~Machine();
  Machine(const Machine&) = delete;
  Machine& operator=(const Machine&) = delete;

  const MachineConfig& config() const { return config_; }
  PhysicalMemory& memory() { return *memory_; }
  Clock& clock() { return *clock_; }
  PortBus& ports() { return ports_; }
  PciBus& pci() { return *pci_; }

  size_t cpuCount() const { return cpus_.size(); }
  Cpu& cpu(size_t index) { return *cpus_.at(index); }
  size_t windowsCpuCount() const { return windowsCpus_.size(); }
  Cpu& windowsCpu(size_t windowsIndex) { return *windowsCpus_.at(windowsIndex); }
  Cpu* cpuByApicId(uint32_t apicId);

  // The chips of the firmware layout; null where it has none.
  HpetModel* hpet() { return hpet_.get(); }
  IoApicModel* ioApic() { return ioApic_.get(); }
  PmTimerModel* pmTimer() { return pmTimer_.get(); }
  VtdModel* iommu() { return iommu_.get(); }
  // Builds a chip again with other options (tests of chip variants): at the
  // layout's address, everything else as the options say. The previous chip
  // lets go of its registers first.
  HpetModel& replaceHpet(HpetModel::Options options);
  IoApicModel& replaceIoApic(IoApicModel::Options options);
  VtdModel& replaceIommu(VtdModel::Options options);

  // Called for INIT and start-up IPIs (the boot of a dedicated CPU), on the
  // sending thread. vector is 0 for INIT.
  using StartupHook = std::function<void(Cpu& target, bool init, uint8_t vector)>;
  void setStartupHook(StartupHook hook);
  // Called on a dedicated CPU's own thread as it begins to run what a
  // start-up IPI started (tests starve the booting thread here).
  using StartupRunHook = std::function<void(Cpu& target)>;
  void setStartupRunHook(StartupRunHook hook);
  // Called on a dedicated CPU's own thread when its HLT returns (tests
  // stretch the window between an interrupt and the code after the HLT).
  using HaltReturnHook = std::function<void(Cpu& cpu)>;
  void setHaltReturnHook(HaltReturnHook hook);
  // Called when an interrupt is requested at a Windows CPU's local APIC
  // (Windows owns those IDTs; the Windows stand-in decides what happens).
  using WindowsInterruptHook = std::function<void(Cpu& target, uint8_t vector)>;
  void setWindowsInterruptHook(WindowsInterruptHook hook);

  // Internal, for the local APICs.
  void notifyStartup(Cpu& target, bool init, uint8_t vector);
  void notifyStartupRun(Cpu& target);
  void notifyHaltReturn(Cpu& cpu);
  void notifyWindowsInterrupt(Cpu& target, uint8_t vector);
  bool stopping() const { return stopping_.load(); }

 private:
  void buildFirmware();
  void releaseChips();
  void claimApicPage();

  MachineConfig config_;
  std::unique_ptr<PhysicalMemory> memory_;
  std::unique_ptr<Clock> clock_;
  PortBus ports_;
  std::vector<std::unique_ptr<Cpu>> cpus_;
  std::vector<Cpu*> windowsCpus_;
  std::unique_ptr<HpetModel> hpet_;
  std::unique_ptr<IoApicModel> ioApic_;
  std::unique_ptr<PmTimerModel> pmTimer_;
  std::unique_ptr<VtdModel> iommu_;
  std::unique_ptr<PciBus> pci_;
  DeviceWindows::Token apicPage_ = 0;
  std::mutex hookLock_;
  StartupHook startupHook_;
  StartupRunHook startupRunHook_;
  HaltReturnHook haltReturnHook_;
  std::atomic<bool> haltReturnHookSet_{false};  // spares each HLT the hook lock
  WindowsInterruptHook windowsInterruptHook_;
  std::atomic<bool> stopping_{false};
};

// The machine currently alive, or nullptr.
Machine* current();

}  // namespace machine
