// Processor identification, the save method and APIC mode, and the
// processor inventory.
#include "cpl/errorreport.h"
#include "cpl/exception.h"
#include "hw/apic.h"
#include "hw/bios.h"
#include "hw/coreboot.h"
#include "hw/cpus.h"
#include "hw/descriptors.h"
#include "hw/ipi.h"
#include "hw/kernelsettings.h"
#include "hw/msr.h"
#include "hw/percpu.h"
#include "katomic.h"
#include "hw/debuglog.h"
#include "hw/sysbasics.h"
#include "machine/instructions.h"

#include <algorithm>
#include <cstring>

namespace QXC {

namespace {

constexpr const char* kSource = "hw\\cpus";
constexpr uint32_t kIdFlag = 1u << 21;
// CPUID leaf 0xD sub-leaf 1, EAX: XSAVEOPT is available.
constexpr uint32_t kXsaveoptBit = 1u << 0;

// Whether the ID flag of RFLAGS can be set and cleared: CPUID exists.
bool _idFlagToggles() {
  // Each half pushes RFLAGS, edits the copy on the stack, loads it and reads the register back, so
  // the two results show what the processor really kept. The outputs are early-clobber because the
  // first is written while the second half still has work to do. The clearing mask
  // 0xFFFFFFFFFFDFFFFF fits a sign-extended 32-bit immediate, so the andq leaves the upper half of
  // RFLAGS alone.
  uint64_t set, cleared;
  __asm__ volatile(
      "pushfq\n\t"
      "orq %2, (%%rsp)\n\t"
      "popfq\n\t"
      "pushfq\n\t"
      "popq %0\n\t"
      "pushfq\n\t"
      "andq %3, (%%rsp)\n\t"
      "popfq\n\t"
      "pushfq\n\t"
      "popq %1\n\t"
      : "=&r"(set), "=&r"(cleared)
      : "i"(kIdFlag), "i"(~int64_t(kIdFlag))
      : "cc", "memory");
  return (set & kIdFlag) && !(cleared & kIdFlag);
}

// Reads sub-leaf 0 only; a caller that needs another sub-leaf has to use machine::cpuid directly,
// as prepare does for leaf 0xD.
CpuidRegisters _cpuid(uint32_t leaf) {
  machine::CpuidResult r = machine::cpuid(leaf, 0);
  return {r.eax, r.ebx, r.ecx, r.edx};
}

bool bit(uint32_t word, int n) { return (word >> n) & 1; }

}  // namespace

// ---- identification ------------------------------------------------------------

int32_t CpuInfo::_vendorOf(const CpuidRegisters& leaf0) {
  // CPUID spreads the vendor text over EBX, EDX and ECX in that order: "Genu", "ineI", "ntel". The
  // thirteenth byte stays zero and ends the string for strcmp.
  char vendor[13] = {};
  std::memcpy(vendor, &leaf0.ebx, 4);
  std::memcpy(vendor + 4, &leaf0.edx, 4);
  std::memcpy(vendor + 8, &leaf0.ecx, 4);
  if (std::strcmp(vendor, "AuthenticAMD") == 0) return kVendorAmd;
  if (std::strcmp(vendor, "GenuineIntel") == 0) return kVendorIntel;
  if (std::strcmp(vendor, "CentaurHauls") == 0) return kVendorCentaur;
  return kVendorOther;
}

CpuInfo::CpuInfo() {
  if (_idFlagToggles()) features = kFeatureCpuid;
  if (!(features & kFeatureCpuid)) return;
  CpuidRegisters leaf0 = _cpuid(0);
  leaves[0] = leaf0;
  for (uint32_t i = 1; i <= leaf0.eax; ++i) leaves[i] = _cpuid(i);
  vendor = _vendorOf(leaf0);
  CpuidRegisters ext = _cpuid(0x80000000);
  leaves[0x80000000] = ext;
  // A set top bit shows that the answer is an extended leaf number. The low byte then bounds the
  // loop: 0x80000008 stores leaves 0x80000001 to 0x80000008.
  if (ext.eax & 0x80000000) {
    const uint32_t maximum = 0x80000000 | (ext.eax & 0xFF);
    for (uint32_t i = 0x80000001; i <= maximum; ++i) leaves[i] = _cpuid(i);
  }
  // The brand text needs all three leaves, and the presence of the last implies the other two.
  // They fill 48 bytes, and the 49th stays zero as terminator.
  if (leaves.count(0x80000004) != 0) {
    for (uint32_t i = 0; i < 3; ++i) std::memcpy(brand + 16 * i, &leaves[0x80000002 + i], 16);
    _log("CPU: %s", brand);
  }
  features |= _features(vendor, *this);
}

const CpuidRegisters& CpuInfo::leaf(uint32_t number) const {
  auto found = leaves.find(number);
  if (found == leaves.end()) {
    // found is end() here, so the raise must not return: the dereference below would be invalid.
    SourcePosition position("kmap", 226);
    XRunTimeError error("Map index does not exist");
    _throwException(position, error);
  }
  return found->second;
}

CpuidRegisters CpuInfo::leafOrZero(uint32_t number) const {
  auto found = leaves.find(number);
  return found == leaves.end() ? CpuidRegisters{0, 0, 0, 0} : found->second;
}

// Missing leaves read as zero, so a feature whose leaf was not reported simply stays off. An
// unknown vendor gets no bits at all, which leads prepare to FNSAVE and to disabling real time for
// want of an APIC.
uint64_t CpuInfo::_features(int32_t vendor, const CpuInfo& info) {
  const CpuidRegisters l1 = info.leafOrZero(1);
  const CpuidRegisters e1 = info.leafOrZero(0x80000001);
  const CpuidRegisters e7 = info.leafOrZero(0x80000007);
  uint64_t f = 0;
  auto set = [&f](uint64_t feature, bool on) {
    if (on) f |= feature;
  };
  switch (vendor) {
    case kVendorIntel:
      set(kFeatureTsc, bit(l1.edx, 4));
      set(kFeatureInvariantTsc, bit(e7.edx, 8));
      set(kFeatureRdtscp, bit(e1.edx, 27));
      set(kFeatureFxsr, bit(l1.edx, 24));
      set(kFeatureXsave, bit(l1.ecx, 26));
      set(kFeatureOsXsave, bit(l1.ecx, 27));
      set(kFeatureApic, bit(l1.edx, 9));
      set(kFeatureX2Apic, bit(l1.ecx, 21));
      set(kFeaturePat, bit(l1.edx, 16));
      set(kFeatureTscDeadline, bit(l1.ecx, 24));
      set(kFeatureSpeedStep, bit(l1.ecx, 7));
      break;
    case kVendorAmd:
      set(kFeatureTsc, bit(e1.edx, 4));
      set(kFeatureInvariantTsc, bit(e7.edx, 8));
      set(kFeatureRdtscp, bit(e1.edx, 27));
      set(kFeatureFxsr, bit(l1.edx, 24));
      set(kFeatureXsave, bit(l1.ecx, 26));
      set(kFeatureOsXsave, bit(l1.ecx, 27));
      set(kFeatureApic, true);
      set(kFeaturePat, bit(e1.edx, 16));
      set(kFeatureFastFxsr, bit(e1.edx, 25));
      break;
    case kVendorCentaur:
      set(kFeatureTsc, bit(l1.edx, 4));
      set(kFeatureFxsr, bit(l1.edx, 24));
      set(kFeatureApic, bit(l1.edx, 9));
      set(kFeaturePat, bit(l1.edx, 16));
      break;
    default:
      break;
  }
  return f;
}

// Tests run from the most capable method down. XSAVE also needs the OSXSAVE bit, since the
// instructions fault until the operating system has enabled them. The fast variant can only follow
// from the AMD branch of _features, the one place that sets its bit.
FpuMethod _chooseFpuMethod(uint64_t features) {
  if ((features & kFeatureXsave) && (features & kFeatureOsXsave)) return FpuMethod::Xsave;
  if ((features & kFeatureFxsr) && (features & kFeatureFastFxsr)) return FpuMethod::FxsaveFast;
  if (features & kFeatureFxsr) return FpuMethod::Fxsave;
  return FpuMethod::Fnsave;
}

// ---- inventory -------------------------------------------------------------------

Cpus::Cpus(HwComponent* hardware, _BiosInterface* bios) : _HwComponent<HwComponent>(hardware), bios(bios) {}

Cpus::~Cpus() {
  // An inventory prepared later may already have replaced this one in _current and must stay
  // published.
  if (_current == this) _current = nullptr;
  cpus.clear();
  apic.reset();
  delete info;
}

int32_t Cpus::prepare() {
  // The new record is complete before the old one goes, so info never points to a half-filled or
  // freed record.
  CpuInfo* fresh = new CpuInfo();
  delete info;
  info = fresh;

  fpuMethod = _chooseFpuMethod(info->features);
  uint32_t xsaveSize = 0;
  bool saveOptimised = false;
  uint64_t mask = fpuMethod == FpuMethod::Xsave ? 0 : (fpuMethod == FpuMethod::Fnsave ? 1 : 3);
  if (fpuMethod == FpuMethod::Xsave) {
    // ECX of leaf 0xD is the area size for every state component the processor supports, not just
    // those now enabled in XCR0. leaf() raises if the leaf was not reported.
    xsaveSize = info->leaf(0xD).ecx;
    mask = machine::readXcr0();
    // Every switch saves: XSAVEOPT leaves out what the task did not change.
    saveOptimised = (machine::cpuid(0xD, 1).eax & kXsaveoptBit) != 0;
  }
  _setFpuMethod(_fpuMethod(fpuMethod, xsaveSize, saveOptimised), mask);
  // The extended features Windows enabled, where its version has the
  // routine (the Kernel looked it up); none otherwise.
  auto* enabled = reinterpret_cast<ULONG64 (*)(ULONG64)>(_kernelEnabledExtendedFeaturesRoutine());
  enabledFeatures = enabled != nullptr ? enabled(~ULONG64(0)) : 0;

  x2Apic = false;
  if (!(info->features & kFeatureApic)) {
    int32_t code = _reportError(qxErrorCode(QXERROR_NO_REALTIME, 0xA), "No APIC found", kSource, 736);
    if (_realTimeError == 0) _disableRealTime(code);
  } else {
    uint64_t base = machine::rdmsr(kMsrApicBase);
    // The mode is taken from the APIC base register, not chosen here: x2APIC access is used only
    // if it is already switched on.
    x2Apic = (info->features & kFeatureX2Apic) && (base & kApicBaseX2Apic) && (base & kApicBaseEnable);
  }
  if (x2Apic) {
    apic = new X2Apic(this);
  } else {
    apic = new XApic(this);
  }

  windowsCount = int32_t(_activeProcessorCount());
  dedicatedCount = 0;
  // Without firmware data the count equals Windows' own, which leaves no dedicated processors.
  // With 6 reported and 4 run by Windows, dedicatedCount is 2 and defaultCpu is 4, the first index
  // after the Windows processors.
  int32_t firmwareCount = bios != nullptr ? bios->getCpuCount(x2Apic) : windowsCount;
  if (_realTimeError == 0) dedicatedCount = std::max(firmwareCount - windowsCount, 0);
  // The task service allows dedicated processors unless it is configured
  // otherwise; that configuration arrives with the scheduler.
  defaultCpu = dedicatedCount > 0 ? windowsCount : 0;
  // An earlier real-time error also forces the count to 0; testing for it keeps that first cause
  // from being replaced by this one.
  if (dedicatedCount == 0 && _realTimeError == 0) {
    _disableRealTime(_reportError(qxErrorCode(QXERROR_NO_REALTIME, 0xC),
                                  "No real-time CPUs found - please enable dedicated mode", kSource, 773));
  }

  std::vector<int32_t> ids;
  for (int32_t i = 0; i < windowsCount + dedicatedCount && i < firmwareCount; ++i) {
    ids.push_back(bios != nullptr ? bios->getCpuApicId(i, x2Apic) : i);
  }

  // A local APIC ID can only be read on its own processor, so the thread visits each one and then
  // returns to its former placement. Every ID found is struck from the firmware list: from {0, 2,
  // 4, 6, 1, 3}, Windows processors 0, 2, 4 and 6 leave {1, 3}, which become indexes 4 and 5.
  for (int32_t j = 0; j < windowsCount; ++j) {
    _Affinity previous = _pinToCurrentProcessor();
    _setThreadProcessor(uint32_t(j));
    int32_t apicId = apic ? int32_t(apic->getApicId()) : -1;
    cpus.push_back(new WindowsCpu(this, int32_t(cpus.size()), apicId));
    _restoreAffinity(previous);
    auto found = std::find(ids.begin(), ids.end(), apicId);
    if (found != ids.end()) ids.erase(found);
  }
  std::sort(ids.begin(), ids.end());
  for (int32_t id : ids) cpus.push_back(new DedicatedCpu(this, int32_t(cpus.size()), id));
  for (auto& c : cpus) {
    if (bios != nullptr && c->apicId >= 0) c->numaNode = bios->getProximityDomain(c->apicId, x2Apic);
  }
  // Published last, so that whoever finds the inventory through _current sees the processor list
  // filled.
  _current = this;
  return 0;
}

namespace {

// The boot lock for one boot, released however the boot ends.
struct _BootLockHold {
  explicit _BootLockHold(Mutex* lock) : lock(lock), held(lock->request(0)) {}
  ~_BootLockHold() {
    if (held) lock->release();
  }
  // A copy would release the same lock a second time.
  _BootLockHold(const _BootLockHold&) = delete;
  _BootLockHold& operator=(const _BootLockHold&) = delete;
  Mutex* lock;
  bool held;
};

}  // namespace

int32_t Cpus::boot(int32_t index) {
  Cpu* target = cpu(index);
  if (target == nullptr || !target->isDedicated()) {
    return _reportError(QXERROR_INTERNAL, "No dedicated cpu", kSource, 826);
  }
  // A quick exit without the lock; the test is repeated under the lock, because another caller may
  // boot the core in between.
  if (target->isBooted()) return 0;
  // Runs at Windows level either way; a caller that waited for another's
  // boot finds the core up and boots nothing.
  auto bootIt = [this, target]() -> int {
    _BootLockHold hold(&bootLock);
    if (!hold.held) return int(QXERROR_WRONG_CONTEXT);
    // If the boot waited for has failed, the core is still down and this caller makes an attempt
    // of its own.
    if (target->isBooted()) return 0;
    const int32_t code =
        _bootDedicated != nullptr ? _bootDedicated(target) : _bootDedicatedCpu(static_cast<DedicatedCpu*>(target));
    if (code == 0) _atomicAdd32(&bootedCount, 1);
    return code;
  };
  int32_t result;
  if (_executionLevel() == kLevelTask) {
    result = _postApc(_Delegate<int()>(bootIt).closure());
  } else {
    result = bootIt();
  }
  if (result != 0) return _reportError(result, "Failed to boot cpu", kSource, 835);
  return 0;
}

// ---- processors ------------------------------------------------------------------

Cpu::Cpu(Cpus* cpus, int32_t index, int32_t apicId)
    : _HwComponent<Cpus>(cpus), index(index), number(index), apicId(apicId) {}

int32_t Cpu::prepare() {
  // -1 marks a processor whose APIC ID could not be read. The test comes before the factories, so
  // a refused processor gets no components.
  if (apicId == -1) return _reportError(QXERROR_INTERNAL, "APIC ID invalid", kSource, 560);
  // The factories are virtual and therefore called here, not in the constructor, where the derived
  // class's versions would not yet be reached.
  dpc = createDpc();
  gdt = createGdt();
  idt = createIdt();
  ipi = createIpi();
  return 0;
}

// Every factory returns an object, with NoIpi and NoDpc filling the places a kind of processor
// does not use, so all four pointers are set once prepare succeeds.
HwComponent* WindowsCpu::createDpc() { return new WindowsDpc(this); }
HwComponent* WindowsCpu::createGdt() { return new WindowsGdt(this); }
HwComponent* WindowsCpu::createIdt() { return new WindowsIdt(this); }
HwComponent* WindowsCpu::createIpi() { return new NoIpi(this); }

HwComponent* DedicatedCpu::createDpc() { return new NoDpc(this); }
HwComponent* DedicatedCpu::createGdt() { return new DedicatedGdt(this); }
HwComponent* DedicatedCpu::createIdt() { return new DedicatedIdt(this); }
HwComponent* DedicatedCpu::createIpi() { return new RealTimeIpi(this); }

}  // namespace QXC
