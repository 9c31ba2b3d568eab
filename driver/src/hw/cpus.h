// The processor inventory: identification through CPUID, the choice of the
// extended-state save method and of the local APIC mode, one WindowsCpu for
// every processor Windows runs followed by one DedicatedCpu for every
// processor the firmware reports and Windows does not run.
//
// The processor pinning operations beside it serve the inventory and the
// per-CPU set-up; they live in the foundation library (hw/affinity.cpp)
// because memory start-up needs them before any hardware exists.
#pragma once

#include "hw/context.h"
#include "hw/hwcomponent.h"
#include "hw/sysbasics.h"
#include "kclosure.h"
#include "kptr.h"

#include <cstdint>
#include <map>
#include <vector>

namespace QXC {

// The thread's placement before a pinning, for _restoreAffinity.
struct _Affinity {
  int32_t processor;  // the Windows processor the thread was on; -1: none
};

// Pins the calling thread to the processor it runs on; returns the previous
// placement for _restoreAffinity.
_Affinity _pinToCurrentProcessor();
// Pins the calling thread to Windows processor index.
void _setThreadProcessor(uint32_t index);
void _restoreAffinity(const _Affinity& previous);
// Windows' index of the processor the calling thread runs on.
uint32_t _currentProcessorIndex();

// The number of processors Windows runs.
uint32_t _activeProcessorCount();

// The control region (GS area) of the calling thread's processor.
void* _controlRegion();

// Runs routine in Windows context (a deferred call at DISPATCH_LEVEL, with an
// execution-context descriptor of level 2): on the current Windows processor
// from Windows levels, on a Windows processor from a dedicated one.
void _postToWindows(void (*routine)());
// What carries a call to a Windows processor from above Windows' levels: the
// real-time connector of the interrupt sources (a library above this one)
// puts its post in when it connects. False when nothing was carried.
extern bool (*volatile _carryToWindows)(const _Delegate<void()>& delegate);


class _BiosInterface;
class LocalApic;
class Cpu;

struct CpuidRegisters {
  uint32_t eax, ebx, ecx, edx;
};

enum CpuVendor : int32_t { kVendorOther = 0, kVendorAmd = 1, kVendorIntel = 2, kVendorCentaur = 3 };

// Feature bits of CpuInfo::features.
enum CpuFeature : uint64_t {
  kFeatureCpuid = 1ull << 0,
  kFeatureTsc = 1ull << 1,
  kFeatureInvariantTsc = 1ull << 2,
  kFeatureRdtscp = 1ull << 3,
  kFeatureFxsr = 1ull << 5,
  kFeatureXsave = 1ull << 6,
  kFeatureOsXsave = 1ull << 7,
  kFeatureApic = 1ull << 11,
  kFeatureX2Apic = 1ull << 12,
  kFeaturePat = 1ull << 13,
  kFeatureTscDeadline = 1ull << 14,
  kFeatureFastFxsr = 1ull << 15,
  kFeatureSpeedStep = 1ull << 16,
};

// The processor identification record.
class CpuInfo {
 public:
  // Identifies the processor the caller runs on.
  CpuInfo();

  // The leaf; raises XRunTimeError "Map index does not exist" when CPUID did
  // not report it.
  const CpuidRegisters& leaf(uint32_t number) const;
  // The leaf, or four zero registers.
  CpuidRegisters leafOrZero(uint32_t number) const;

  static int32_t _vendorOf(const CpuidRegisters& leaf0);
  // The feature bits that vendor's leaves give (bit 0 comes from the caller).
  static uint64_t _features(int32_t vendor, const CpuInfo& info);

  int32_t vendor = kVendorOther;
  std::map<uint32_t, CpuidRegisters> leaves;
  uint64_t features = 0;
  char brand[49] = {};
};

// The save method that a feature set prescribes.
FpuMethod _chooseFpuMethod(uint64_t features);

// The processor inventory.
class Cpus : public _HwComponent<HwComponent> {
 public:
  Cpus(HwComponent* hardware, _BiosInterface* bios);
  ~Cpus() override;
  const char* getName() const override { return "Cpus"; }
  int32_t getId() const override { return 1; }
  int32_t prepare() override;

  // Boots dedicated processor index (negative: from the end). Callers that
  // find the processor down at the same time boot it once: the others wait
  // for that boot and share its result.
  int32_t boot(int32_t index);

  // The processor at index (negative: from the end); null outside.
  Cpu* cpu(int32_t index) const {
    if (index < 0) index += cpuCount();
    return index >= 0 && index < cpuCount() ? cpus[size_t(index)].get() : nullptr;
  }
  int32_t cpuCount() const { return int32_t(cpus.size()); }

  _BiosInterface* bios;
  _Ptr<LocalApic> apic;
  CpuInfo* info = nullptr;
  std::vector<_Ptr<Cpu>> cpus;
  int32_t windowsCount = 0;
  int32_t dedicatedCount = 0;
  int32_t defaultCpu = 0;
  bool x2Apic = false;
  int32_t bootedCount = 0;  // atomic
  // Held for one boot: a second boot of a core that is still coming up would
  // clear its alive flag and send it INIT and start-up again under the first.
  Mutex bootLock;
  FpuMethod fpuMethod = FpuMethod::Fnsave;
  uint64_t enabledFeatures = 0;  // RtlGetEnabledExtendedFeatures

  // The inventory prepared last, or null.
  static inline Cpus* _current = nullptr;
  // Replaces the dedicated boot (hw/coreboot) where a test wants to see
  // only what Cpus::boot does around it; null runs the boot.
  static inline int32_t (*_bootDedicated)(Cpu* cpu) = nullptr;
};

// One processor of the inventory.
class Cpu : public _HwComponent<Cpus> {
 public:
  Cpu(Cpus* cpus, int32_t index, int32_t apicId);
  int32_t prepare() override;

  virtual bool isWindowsCpu() const = 0;
  virtual bool isLogicalBitCpu() const = 0;
  virtual bool isDedicated() const = 0;
  virtual bool isRealTimeCapable() const = 0;
  virtual bool isV86Capable() const { return false; }
  virtual bool isBooted() const = 0;
  virtual int32_t processorConstant() const = 0;
  virtual HwComponent* createDpc() = 0;
  virtual HwComponent* createGdt() = 0;
  virtual HwComponent* createIdt() = 0;
  virtual HwComponent* createIpi() = 0;

  int32_t index;
  int32_t reserved = 0;
  int32_t number;
  int32_t apicId;
  int32_t numaNode = 0;
  _Ptr<HwComponent> dpc;
  _Ptr<HwComponent> gdt;
  _Ptr<HwComponent> idt;
  _Ptr<HwComponent> ipi;
};

class WindowsCpu : public Cpu {
 public:
  using Cpu::Cpu;
  const char* getName() const override { return "WindowsCpu"; }
  int32_t getId() const override { return 3; }
  bool isWindowsCpu() const override { return true; }
  bool isLogicalBitCpu() const override { return index < 8; }
  bool isDedicated() const override { return false; }
  bool isRealTimeCapable() const override { return false; }
  bool isBooted() const override { return true; }
  int32_t processorConstant() const override { return 0; }
  HwComponent* createDpc() override;
  HwComponent* createGdt() override;
  HwComponent* createIdt() override;
  HwComponent* createIpi() override;
};

class DedicatedCpu : public Cpu {
 public:
  using Cpu::Cpu;
  const char* getName() const override { return "DedicatedCpu"; }
  int32_t getId() const override { return 4; }
  bool isRealTime() const override { return true; }
  bool isWindowsCpu() const override { return false; }
  bool isLogicalBitCpu() const override { return false; }
  bool isDedicated() const override { return true; }
  bool isRealTimeCapable() const override { return true; }
  bool isBooted() const override { return __atomic_load_n(&alive, __ATOMIC_ACQUIRE) != 0; }
  int32_t processorConstant() const override { return 48; }
  HwComponent* createDpc() override;
  HwComponent* createGdt() override;
  HwComponent* createIdt() override;
  HwComponent* createIpi() override;
  ~DedicatedCpu() override;
  // The per-processor storage block, the TSS and the interrupt stack.
  int32_t activate() override;
  // Both stop the core; prepare-sleep first remembers whether it was up.
  void deactivate() override;
  void prepareSleep() override;
  // Stops the core: on another processor through an inter-processor call and
  // a wait (with a limit) for the core to be parked; on the core itself for
  // good.
  void shutDown();
  // On the core: interrupts off, alive cleared, the local APIC software-
  // disabled. The call returns, so that an inter-processor call that made it
  // is completed and freed; what runs on the core then halts for good.
  void _stopOnCore();

  // The resources of the boot (hw/coreboot), each with its owned flag.
  void* interruptStack = nullptr;  // 12 KB; the TSS's IST7 points into it
  uint8_t interruptStackOwned = 0;
  void* storageAllocation = nullptr;  // 4112-byte system block
  uint8_t storageOwned = 0;
  uint8_t* storage = nullptr;  // the core's GS base: 4096 aligned bytes
  void* tssAllocation = nullptr;
  uint8_t tssOwned = 0;
  uint8_t* tss = nullptr;  // 104-byte 64-bit task-state segment
  void* bootStack = nullptr;  // 64 KB
  uint8_t bootStackOwned = 0;
  // Set by the core as its last start-up step, cleared at boot and shut-down.
  uint8_t alive = 0;
  // Set by a stopped core once it has made its last access to this record,
  // on its way to halting for good; cleared at boot. A remote shut-down
  // waits for it, since what follows (an unload) may free the record.
  uint8_t parked = 0;
  // Set by the core when it takes this record at start-up; cleared at boot.
  // A core that a timed-out boot left running may still be on its way in:
  // the record's destructor then tells it to park (abandoned) and waits.
  uint8_t taken = 0;
  uint8_t abandoned = 0;
  uint8_t bootAgain = 0;  // alive before the last system sleep
};

}  // namespace QXC
