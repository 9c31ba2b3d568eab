// Boot, initialisation and shut-down of dedicated cores.
#include "hw/coreboot.h"

#include "cpl/blockalloc.h"
#include "cpl/errorreport.h"
#include "cpl/exception.h"
#include "hw/apic.h"
#include "hw/clocks.h"
#include "hw/context.h"
#include "hw/cpus.h"
#include "hw/descriptors.h"
#include "hw/ipi.h"
#include "hw/memory.h"
#include "hw/msr.h"
#include "hw/pager.h"
#include "hw/percpu.h"
#include "kclosure.h"
#include "hw/sysreg.h"
#include "hw/debuglog.h"
#include "machine/instructions.h"

#include <cstring>

namespace QXC {

namespace {

// Starts a core from a page in low memory, sets it up as a dedicated processor and stops it again.
// The booting side clears the record's flags, publishes the record in _bootCpu, snapshots its own
// memory-type registers, builds the start-up image and polls. The new core takes the record by
// atomic exchange, loads tables and registers in numbered steps and finally sets alive. Shut-down
// goes the other way: alive drops on the core, and parked tells a remote caller that the core is
// done with the record. activate must come before a boot, because it creates the storage and
// task-state segment that the core loads.
constexpr const char* kSource = "hw\\dedicated";
constexpr const char* kTimerSource = "krnl0lib\\realtimer";

// Intervals count units of 100 ns, so 200 polls of 10 ms wait about 2 s before a boot, a shut-down
// or a destructor stops waiting.
constexpr int32_t kPollCount = 200;
constexpr int64_t kPollInterval = 100000;      // 10 ms
constexpr int64_t kSettleTime = 2000000;       // 200 ms
constexpr int64_t kOffsetInterval = 1000000;   // 100 ms
constexpr int64_t kProbeTime = 2000000;        // 200 ms

constexpr uint64_t kStartupBlockSize = 0x2000;
constexpr uint64_t kBelowOneMegabyte = 0x100000;
// The page used when no contiguous block is available; a start-up IPI can only name a page below 1
// MB.
constexpr uint64_t kBorrowedPage = 0x1000;
constexpr uint64_t kBootStackSize = 0x10000;
constexpr uint64_t kInterruptStackSize = 12 * 1024;
// 16 bytes more than kStorageSize, since rounding the address up to 16 loses at most 15. The
// task-state segment has the same slack: 120 for 104.
constexpr uint64_t kStorageAllocationSize = 4112;
constexpr uint64_t kStorageSize = 4096;
constexpr uint32_t kStorageNumberByte = 0x184;
constexpr uint64_t kTssAllocationSize = 120;
constexpr uint64_t kTssSize = 104;
// In a 64-bit task-state segment the interrupt-stack pointers start at 0x24, so the seventh is at
// 0x24 + 6 * 8 = 0x54.
constexpr uint32_t kTssIst7 = 0x54;
constexpr uint32_t kTssIoMapBase = 0x66;

constexpr uint16_t kPortSpeaker = 0x61;

// Descriptors of the dedicated GDT that the boot writes.
constexpr uint64_t kCode64 = 0x0020980000000000ull;
constexpr uint64_t kData = 0x00CF92000000FFFFull;
constexpr uint64_t kUserData = 0x00CFF2000000FFFFull;
constexpr uint64_t kUserData32Small = 0x0040F2000000FFFFull;
// Limits are size minus one: 16 descriptors of 8 bytes are 0x80 bytes. This is why
// _prepareDedicatedCpu wants at least 16 entries.
constexpr uint16_t kGdtLimit = 0x7F;
// Entry 12, as 12 * 8 = 0x60; the descriptor fills entries 12 and 13.
constexpr uint16_t kTssSelector = 0x60;
constexpr uint16_t kIdtLimit = 0x1000;

constexpr int32_t kMaxVariableMtrrs = 20;
constexpr uint64_t kTscStep = 0x10000000;

constexpr uint32_t kSvrSoftwareEnable = 0x100;
// Only vectors 0xF0 to 0xFF get through.
constexpr uint64_t kCoreTaskPriority = 14;

// A context frame that the core pushes over its root record.
struct _CoreContextFrame {
  ExecutionContext context;
  uint8_t pushed;
};

template <typename T>
T* _align(void* p, uintptr_t alignment) {
  // The alignment must be a power of two: 0x1001 aligned to 4096 gives (0x1001 + 0xFFF) & ~0xFFF =
  // 0x2000. The caller keeps the unrounded pointer for freeing.
  return reinterpret_cast<T*>((reinterpret_cast<uintptr_t>(p) + alignment - 1) & ~(alignment - 1));
}

Cpus* _inventory(DedicatedCpu* cpu) { return cpu->owner(); }

bool _hasFeature(DedicatedCpu* cpu, uint64_t feature) {
  Cpus* cpus = _inventory(cpu);
  return cpus != nullptr && cpus->info != nullptr && (cpus->info->features & feature) != 0;
}

// alive is set as the last step of _initDedicatedCpu, so a step limit of 23 or less makes the boot
// time out even though the core reached long mode.
bool _coreIsUp(const _StartupImage& image, const DedicatedCpu* cpu) {
  return image.progress() == kProgressLongMode && cpu->alive != 0;
}

// A block that is not owned is just forgotten. Clearing both values makes a second call harmless.
void _freeOwned(void*& block, uint8_t& owned) {
  if (block != nullptr && owned) _freeBlock(block);
  block = nullptr;
  owned = 0;
}

void* _replaceOwned(void*& block, uint8_t& owned, uint64_t size) {
  _freeOwned(block, owned);
  block = _allocBlock(size_t(size));
  owned = 1;
  return block;
}

// Boot step 16 for the processor's local real-time timer.
int32_t _startLocalTimer(int32_t index) {
  // Hooks left null are skipped, so with none installed the result is 0. A failing activate ends
  // the start before wake and probe run.
  if (_localTimerCalls.activate != nullptr) {
    const int32_t code = _localTimerCalls.activate(index);
    if (code != 0) {
      _reportError(code, "Failed to activate local timer", kTimerSource, __LINE__);
      return _reportError(code, "Failed to initialize realtimer", kTimerSource, __LINE__);
    }
  }
  if (_localTimerCalls.wake != nullptr) {
    const int32_t code = _localTimerCalls.wake(index);
    if (code != 0) {
      _reportError(code, "Failed to wake local timer", kTimerSource, __LINE__);
      return _reportError(code, "Failed to initialize realtimer", kTimerSource, __LINE__);
    }
  }
  if (_localTimerCalls.probe != nullptr) {
    _localTimerCalls.probe(index, true);
    _sleep(kProbeTime);
    _localTimerCalls.probe(index, false);
  }
  return 0;
}

}  // namespace

// Hand-over slot for one boot at a time: set by _bootDedicatedCpu, emptied by whichever comes
// first, the new core or the end of the wait.
DedicatedCpu* volatile _bootCpu = nullptr;
int32_t _debugSteps = kAllDebugSteps;
_MemoryTypeSnapshot _memoryTypes{};
void (*_dedicatedCpuReady)(DedicatedCpu* cpu) = _dedicatedCpuIdle;
_LocalTimerCalls _localTimerCalls{nullptr, nullptr, nullptr};
void (*_measureTscOffsets)() = nullptr;

void _dedicatedCpuIdle(DedicatedCpu* cpu) {
  // An interrupt ends the halt, and both flags are then read again; a change of a flag alone does
  // not wake the core.
  while (__atomic_load_n(&cpu->alive, __ATOMIC_ACQUIRE) != 0 && __atomic_load_n(&cpu->abandoned, __ATOMIC_ACQUIRE) == 0)
    machine::halt();
  // The core's last access to its record: a remote shut-down may return now.
  __atomic_store_n(&cpu->parked, uint8_t(1), __ATOMIC_RELEASE);
  _haltCore();
}

void _haltCore() {
  machine::disableInterrupts();
  // The loop is needed because a non-maskable interrupt can end a halt even with interrupts
  // disabled.
  for (;;) machine::halt();
}

int32_t _readDebugSteps() {
  // Without the setting every step runs.
  const int missing = kAllDebugSteps;
  return _readModuleDword(_string<char>("Dedicated"), _string<char>("DebugSteps"), &missing);
}

// ---- start-up image -----------------------------------------------------------

int32_t _buildStartupImage(_StartupImage& image, int32_t debugSteps, uint64_t realTimeRoot, uint64_t entry,
                           uint64_t stackTop, bool beep) {
  image.pager = new (Memory::_allocSysPool(sizeof(Amd64Pager))) Amd64Pager();
  image.stage = _generateLongModeStage(debugSteps, realTimeRoot, entry);
  // The start-up code switches to this pager's root and then jumps to the stage, so the stage has
  // to be mapped there at its own address.
  image.pager->map(image.stage.bytes, image.stage.length, true);

  image.block = Memory::allocContiguous(kStartupBlockSize, kBelowOneMegabyte);
  if (image.block != nullptr) {
    image.page = _align<uint8_t>(image.block, kStartupPageSize);
  } else {
    _logWarning("Failed to alloc startup memory");
    // The borrowed page may hold data of someone else, so its contents are kept and copied back
    // later.
    image.saved = static_cast<uint8_t*>(_allocBlock(kStartupPageSize));
    image.page = static_cast<uint8_t*>(Memory::mapPhysical(kBorrowedPage, kStartupPageSize));
    if (image.page == nullptr) {
      return _reportError(QXERROR_NO_MEMORY, "Failed to map startup memory", kSource, __LINE__);
    }
    std::memcpy(image.saved, image.page, kStartupPageSize);
  }
  image.physical = uint64_t(PhysicalAddress::init(image.page).QuadPart);
  // Mapped at its own physical address, so that the instruction after paging is switched on is
  // still found at the same address.
  image.pager->mapPage(image.physical, image.physical, true);

  image.code = _generateStartupCode(debugSteps, image.physical, image.pager->root, stackTop,
                                    reinterpret_cast<uint64_t>(image.stage.bytes), beep, &image.progressOffset);
  std::memcpy(image.page, image.code.bytes, image.code.length);
  return 0;
}

void _releaseStartupImage(_StartupImage& image) {
  if (image.saved != nullptr) {
    // page is null when mapping the borrowed page failed; then just the save buffer is freed.
    // Otherwise the copy back must come before the unmapping.
    if (image.page != nullptr) {
      std::memcpy(image.page, image.saved, kStartupPageSize);
      _unmapPhysical(image.page, kStartupPageSize);
    }
    _freeBlock(image.saved);
  }
  if (image.block != nullptr) Memory::free(nullptr, image.block);
  image.saved = nullptr;
  image.block = nullptr;
  image.page = nullptr;
  delete image.pager;
  image.pager = nullptr;
  _freeCodeBlock(image.code);
  _freeCodeBlock(image.stage);
}

// ---- boot ------------------------------------------------------------------------

bool _prepareDedicatedCpu(DedicatedCpu* cpu) {
  auto* gdt = static_cast<DedicatedGdt*>(cpu->gdt.get());
  if (gdt != nullptr && gdt->entries.size() >= 16) {
    gdt->entry(2)->replace(kCode64);
    gdt->entry(3)->replace(kData);
    gdt->entry(5)->replace(kUserData);
    gdt->entry(10)->replace(kUserData32Small);
    const uint64_t base = reinterpret_cast<uint64_t>(cpu->tss);
    // Scatters the base over the descriptor: base 0x12345678 gives 0x1200893456780067, with limit
    // 0x67 and type 0x89, an available 64-bit task-state segment. Bits 32 and up go into entry 13.
    const uint64_t low = (kTssSize - 1) | (base & 0xFFFFFF) << 16 | 0x89ull << 40 | ((base >> 24) & 0xFF) << 56;
    gdt->entry(12)->restore();
    gdt->entry(13)->restore();
    // Rewritten for each boot, because loading the task register marks the descriptor busy and
    // loading a busy one faults.
    gdt->entry(12)->replace(low);
    gdt->entry(13)->replace(base >> 32);
  }

  _MemoryTypeSnapshot& m = _memoryTypes;
  const uint64_t cap = machine::rdmsr(kMsrMtrrCap);
  // The snapshot holds 10 ranges; a processor with more keeps the rest as the
  // firmware left them on the new core.
  m.variableCount = int32_t(2 * (cap & 0xFF));
  if (m.variableCount > kMaxVariableMtrrs) {
    _logWarning("CPU reports %d variable MTRRs, %d are copied", m.variableCount / 2, kMaxVariableMtrrs / 2);
    m.variableCount = kMaxVariableMtrrs;
  }
  for (int32_t i = 0; i < m.variableCount; ++i) m.variable[i] = machine::rdmsr(kMsrMtrrVariable + uint32_t(i));
  m.fixedPresent = (cap >> 8) & 1;
  if (m.fixedPresent) {
    for (int i = 0; i < 11; ++i) m.fixed[i] = machine::rdmsr(kMsrFixedMtrrs[i]);
  }
  m.defaultType = machine::rdmsr(kMsrMtrrDefType);
  if (_hasFeature(cpu, kFeaturePat)) m.pat = machine::rdmsr(kMsrPat);
  m.tsc = machine::rdtsc();
  return true;
}

DedicatedCpu* _takeBootCpu() {
  // The exchange lets one caller at most get the record. A core that arrives after the boot gave
  // up gets null and halts.
  return __atomic_exchange_n(const_cast<DedicatedCpu**>(&_bootCpu), nullptr, __ATOMIC_ACQ_REL);
}

int32_t _bootDedicatedCpu(DedicatedCpu* cpu) {
  _debugSteps = _readDebugSteps();
  cpu->alive = 0;
  cpu->parked = 0;
  cpu->taken = 0;
  cpu->abandoned = 0;
  // The release store comes after the flags are cleared, so a core that takes the record sees no
  // values of an earlier boot.
  __atomic_store_n(const_cast<DedicatedCpu**>(&_bootCpu), cpu, __ATOMIC_RELEASE);
  _prepareDedicatedCpu(cpu);

  _replaceOwned(cpu->bootStack, cpu->bootStackOwned, kBootStackSize);
  const bool beepDefault = false;
  const bool beep = _readModuleFlag(_string<char>("Dedicated"), _string<char>("BeepOnCpuBoot"), &beepDefault);
  const uint64_t realTimeRoot = _currentPager != nullptr ? _currentPager->root : 0;
  // The stack grows down, so the core starts at the end of the block.
  const uint64_t stackTop = reinterpret_cast<uint64_t>(cpu->bootStack) + kBootStackSize;

  _StartupImage image;
  int32_t result = _buildStartupImage(image, _debugSteps, realTimeRoot,
                                      reinterpret_cast<uint64_t>(&_dedicatedCpuEntry), stackTop, beep);
  if (result != 0) {
    _releaseStartupImage(image);
    __atomic_store_n(const_cast<DedicatedCpu**>(&_bootCpu), nullptr, __ATOMIC_RELEASE);
    return result;
  }

  LocalApic* apic = _inventory(cpu)->apic.get();
  // With a step limit of 0 or less the image is built but no core is started; the poll then runs
  // out and the boot reports failure.
  const bool started = _debugSteps > 0;
  if (started) {
    const uint64_t startAddress = image.physical;
    apic->startProcessor(&startAddress, uint32_t(cpu->apicId));
  }
  bool up = false;
  for (int32_t i = 0; i < kPollCount && !up; ++i) {
    up = _coreIsUp(image, cpu);
    if (!up) _sleep(kPollInterval);
  }
  if (!up && started) {
    // The core may still run the start-up code: it goes back to waiting for a
    // start-up IPI before its page, boot pager and stack go away.
    apic->sendInit(uint32_t(cpu->apicId));
  }
  __atomic_store_n(const_cast<DedicatedCpu**>(&_bootCpu), nullptr, __ATOMIC_RELEASE);
  if (image.saved != nullptr) {
    std::memcpy(image.page, image.saved, kStartupPageSize);
  }
  _sleep(kSettleTime);
  // Bits 0 and 1 gate the speaker, so this ends a beep the start-up code may have begun.
  machine::outb(kPortSpeaker, uint8_t(machine::inb(kPortSpeaker) & ~3u));

  if (!up) {
    result = _reportError(0x28001000, "Failed to boot cpu", kSource, __LINE__);
  } else {
    if (_measureTscOffsets != nullptr) {
      _measureTscOffsets();
      _sleep(kOffsetInterval);
      _measureTscOffsets();
    }
    // Runs after the core is up, and its code becomes the result of the boot.
    result = _startLocalTimer(cpu->index);
  }
  _releaseStartupImage(image);
  return result;
}

// ---- on the new core ---------------------------------------------------------

void _dedicatedCpuEntry() {
  DedicatedCpu* cpu = _takeBootCpu();
  if (cpu != nullptr) {
    __atomic_store_n(&cpu->taken, uint8_t(1), __ATOMIC_RELEASE);
    _initDedicatedCpu(cpu);
  }
  // Reached without a record, and also when a step limit makes _initDedicatedCpu return early.
  _haltCore();
}

// Runs on the new core with interrupts still off until late in the sequence. Each check returns
// once the limit is used up: with 16, memory types, PAT and CR0 are done but CR4 is untouched.
// Limits 19 and 20 end at the same point, before the interrupt table is loaded.
void _initDedicatedCpu(DedicatedCpu* cpu) {
  const int32_t steps = _debugSteps;
  auto* gdt = static_cast<DedicatedGdt*>(cpu->gdt.get());
  auto* idt = static_cast<DedicatedIdt*>(cpu->idt.get());
  Cpus* cpus = _inventory(cpu);

  if (steps <= 13) return;
  // The descriptor table goes first, because loading the task register looks its selector up
  // there.
  machine::loadGdtr({kGdtLimit, reinterpret_cast<uint64_t>(gdt->descriptors)});
  machine::loadTr(kTssSelector);
  machine::wrmsr(kMsrGsBase, reinterpret_cast<uint64_t>(cpu->storage));

  if (steps <= 14) return;
  const _MemoryTypeSnapshot& m = _memoryTypes;
  for (int32_t i = 0; i < m.variableCount; ++i) machine::wrmsr(kMsrMtrrVariable + uint32_t(i), m.variable[i]);
  if (m.fixedPresent) {
    for (int i = 0; i < 11; ++i) machine::wrmsr(kMsrFixedMtrrs[i], m.fixed[i]);
  }
  // Holds the enable bits, so it follows the ranges. All memory types are in place before CR0
  // switches caching on below.
  machine::wrmsr(kMsrMtrrDefType, m.defaultType);

  if (steps <= 15) return;
  if (_hasFeature(cpu, kFeaturePat)) machine::wrmsr(kMsrPat, m.pat);
  machine::writeCr0(machine::readCr0() & ~(kCr0CacheDisable | kCr0NotWriteThrough));

  if (steps <= 16) return;
  uint64_t cr4 = machine::readCr4() & ~(kCr4OsFxsr | kCr4OsXmmExcpt | kCr4OsXsave);
  if (_hasFeature(cpu, kFeatureFxsr)) cr4 |= kCr4OsFxsr;
  const bool xsave = _hasFeature(cpu, kFeatureXsave) && _hasFeature(cpu, kFeatureOsXsave);
  if (xsave) cr4 |= kCr4OsXsave;
  machine::writeCr4(cr4);
  // Must follow the CR4 write: setting XCR0 without OSXSAVE raises an invalid-opcode fault.
  if (xsave) machine::writeXcr0(_fpuXfeatureMask);

  if (steps <= 17) return;
  if (_hasFeature(cpu, kFeatureRdtscp)) machine::wrmsr(kMsrTscAux, 0);
  machine::wrmsr(kMsrTsc, m.tsc + kTscStep);

  if (steps <= 18) return;
  ExecutionContext* root = nullptr;
  if (_perCpuSlot != 0 && cpu->index >= 0 && cpu->index < kMaxProcessors) {
    root = &_rootContexts[cpu->index];
    *root = ExecutionContext{uint8_t(cpu->index), kLevelTask, 0, 0, nullptr,
                             reinterpret_cast<ExecutionContext*>(kRootMarkerDedicated)};
    std::memcpy(cpu->storage + _perCpuSlot, &root, sizeof root);
  }
  // Lives on this core's boot stack, and the per-processor slot points at it, so it is valid only
  // while this function has not returned.
  _CoreContextFrame frame{{uint8_t(cpu->index), kLevelTask, 0, 1, nullptr, root}, 1};
  if (root != nullptr) {
    frame.context.flags = root->flags;
    frame.context.depth = uint8_t(root->depth + 1);
    frame.context.process = root->process;
    ExecutionContext* current = &frame.context;
    std::memcpy(cpu->storage + _perCpuSlot, &current, sizeof current);
  }

  if (steps < 21) return;
  machine::loadIdtr({kIdtLimit, reinterpret_cast<uint64_t>(idt->gates)});
  if (cpus->x2Apic) {
    // The APIC cannot go from disabled straight to x2APIC mode; that write faults. A disabled one
    // is therefore first enabled in xAPIC mode, then switched by a second write.
    uint64_t base = machine::rdmsr(kMsrApicBase);
    if (!(base & kApicBaseEnable)) {
      base = (base & ~kApicBaseX2Apic) | kApicBaseEnable;
      machine::wrmsr(kMsrApicBase, base);
    }
    machine::wrmsr(kMsrApicBase, base | kApicBaseX2Apic);
  }
  cpus->apic->initialise(cpu->index);
  // Set before interrupts are enabled, so lower vectors already pending stay held back.
  machine::writeCr8(kCoreTaskPriority);

  if (steps <= 21) return;
  machine::enableInterrupts();
  // A mismatch is reported, but the boot carries on.
  if (cpus->apic->getApicId() != uint32_t(cpu->apicId)) {
    _reportError(QXERROR_INTERNAL, "APIC id mismatch", kSource, __LINE__);
  }

  if (steps <= 23) return;
  // Last step before the ready routine; the release store makes the set-up above visible to the
  // polling side.
  __atomic_store_n(&cpu->alive, uint8_t(1), __ATOMIC_RELEASE);
  _dedicatedCpuReady(cpu);
}

// ---- DedicatedCpu ---------------------------------------------------------------

DedicatedCpu::~DedicatedCpu() {
  // A core that took this record and has not parked (a boot that timed out
  // left it running) must be done with it before it goes.
  if (__atomic_load_n(&taken, __ATOMIC_ACQUIRE) != 0 && __atomic_load_n(&parked, __ATOMIC_ACQUIRE) == 0) {
    __atomic_store_n(&abandoned, uint8_t(1), __ATOMIC_RELEASE);
    // A core asleep in its idle loop would see that only at its next
    // interrupt, maybe long after this record is gone: INIT stops it where it
    // is, and a core that is still on its way parks by itself.
    Cpus* cpus = _inventory(this);
    if (cpus != nullptr && cpus->apic) cpus->apic->sendInit(uint32_t(apicId));
    // The wait is bounded because a core stopped by INIT never sets parked.
    for (int32_t i = 0; i < kPollCount && __atomic_load_n(&parked, __ATOMIC_ACQUIRE) == 0; ++i) _sleep(kPollInterval);
  }
  if (storageAllocation != nullptr && storageOwned) Memory::_freeSys(storageAllocation);
  storageAllocation = nullptr;
  storage = nullptr;
  _freeOwned(tssAllocation, tssOwned);
  _freeOwned(interruptStack, interruptStackOwned);
  _freeOwned(bootStack, bootStackOwned);
}

int32_t DedicatedCpu::activate() {
  // Allocated before the old block is freed, so a failure throws with the record unchanged.
  void* block = Memory::_allocSys(numaNode, kStorageAllocationSize, kTagSystem, true);
  if (block == nullptr) {
    SourcePosition position(kSource, __LINE__);
    XMemoryError error("Could not allocate system memory.");
    _throwException(position, error);
  }
  if (storageAllocation != nullptr && storageOwned) Memory::_freeSys(storageAllocation);
  storageAllocation = block;
  storageOwned = 1;
  storage = _align<uint8_t>(block, 16);
  std::memset(storage, 0, kStorageSize);
  storage[kStorageNumberByte] = uint8_t(number);

  tss = _align<uint8_t>(_replaceOwned(tssAllocation, tssOwned, kTssAllocationSize), 16);
  std::memset(tss, 0, kTssSize);
  void* stack = _replaceOwned(interruptStack, interruptStackOwned, kInterruptStackSize);
  // A stack block at 0x10010 rounds up to 0x11000 and the top becomes 0x13000, inside the 12 KB
  // that end at 0x13010. Rounding loses at most 4095 bytes, so 8 KB always fit.
  const uint64_t ist7 = reinterpret_cast<uint64_t>(_align<uint8_t>(stack, 4096)) + 8 * 1024;
  std::memcpy(tss + kTssIst7, &ist7, sizeof ist7);
  // An offset equal to the segment size lies past its limit of 103, which means that there is no
  // I/O permission map.
  const uint16_t ioMapBase = uint16_t(kTssSize);
  std::memcpy(tss + kTssIoMapBase, &ioMapBase, sizeof ioMapBase);
  return 0;
}

void DedicatedCpu::deactivate() { shutDown(); }

void DedicatedCpu::prepareSleep() {
  // Taken first, because shutDown clears alive.
  bootAgain = alive;
  shutDown();
}

// Does nothing for a core that is not alive. Called from another core, it returns after the wait;
// called on the core itself, it never returns.
void DedicatedCpu::shutDown() {
  if (__atomic_load_n(&alive, __ATOMIC_ACQUIRE) == 0) return;
  LocalApic* apic = owner()->apic.get();
  if (apic->getApicId() != uint32_t(apicId)) {
    auto* call = static_cast<_CpuCall*>(ipi.get());
    call->run(_MethodClosure<DedicatedCpu, void()>(this, &DedicatedCpu::_stopOnCore), false);
    // alive drops inside the call, before the core's idle loop looks at this
    // record again: only parked says that it is done with it.
    for (int32_t i = 0; i < kPollCount && __atomic_load_n(&parked, __ATOMIC_ACQUIRE) == 0; ++i) {
      _sleep(kPollInterval);
    }
    return;
  }
  _stopOnCore();
  _haltCore();
}

// Must run on the core being stopped, since it changes that core's interrupt flag and local APIC.
// Called remotely, it returns and the idle loop then sees alive at 0 and parks.
void DedicatedCpu::_stopOnCore() {
  machine::disableInterrupts();
  LocalApic* apic = owner()->apic.get();
  __atomic_store_n(&alive, uint8_t(0), __ATOMIC_RELEASE);
  apic->writeSpuriousVector(apic->readSpuriousVector() & ~kSvrSoftwareEnable);
}

}  // namespace QXC
