/*
 * Holds the registers of each simulated processor and lets a host thread act as one. A
 * thread-local ThreadState records which Cpu the calling thread is on; the accessors find it
 * through onCpu, work on that Cpu and turn a refused value into a ProcessorFault. State that
 * belongs to the thread, such as the GS base, the interrupt flag and an attached thread's CR8, is
 * handled through ThreadState before the Cpu is asked. A thread therefore has to be on a CPU, for
 * instance through attachCurrentThread, before it uses an accessor. Operations that may unmask an
 * interrupt finish by delivering what is pending.
 */
#include "machine/cpu.h"

#include "machine/dedicated_thread.h"
#include "machine/device_access.h"
#include "machine/fault.h"
#include "machine/local_apic.h"
#include "machine/machine.h"
#include "machine/msr.h"
#include "machine/thread_state.h"

#include <asm/prctl.h>
#include <cstddef>
#include <cstring>
#include <future>
#include <sched.h>
#include <stdexcept>
#include <sys/syscall.h>
#include <unistd.h>

extern "C" {
// The initial-exec model puts the variable at the same distance from the thread pointer in every
// thread, which is why one offset, computed once below, serves them all. constinit rules out a
// constructor run on first use.
thread_local constinit machine::detail::ThreadState machine_threadState
    __attribute__((tls_model("initial-exec"))){};
// Set when the program or library is loaded, before any template is copied.
const intptr_t machine_threadStateOffset =
    reinterpret_cast<intptr_t>(&machine_threadState) - reinterpret_cast<intptr_t>(__builtin_thread_pointer());
}

namespace machine {

namespace detail {

ThreadState& threadState() { return machine_threadState; }

// A field moved in ThreadState without its MACHINE_PV_ constant stops the build here, instead of
// letting users of the constant reach the wrong field.
static_assert(offsetof(ThreadState, interruptFlag) == MACHINE_PV_INTERRUPT_FLAG);
static_assert(offsetof(ThreadState, interruptRequested) == MACHINE_PV_INTERRUPT_REQUESTED);
static_assert(offsetof(ThreadState, cr0) == MACHINE_PV_CR0);
static_assert(sizeof(std::atomic<uint64_t>) == sizeof(uint64_t) && std::atomic<uint64_t>::is_always_lock_free,
              "paravirtual CR0 accesses treat the register as a plain word");

namespace {

bool setGsBase(uint64_t value) { return syscall(SYS_arch_prctl, ARCH_SET_GS, value) == 0; }

uint64_t getBase(int code) {
  unsigned long value = 0;
  syscall(SYS_arch_prctl, code, &value);
  return value;
}

}  // namespace

// The GS and FS bases are read from the host thread, because its real segment bases are what code
// running on it uses. Other numbers go to the Cpu.
bool threadReadMsr(ThreadState& ts, uint32_t msr, uint64_t& value) {
  if (msr == msr::kGsBase) {
    value = getBase(ARCH_GET_GS);
    return true;
  }
  if (msr == msr::kFsBase) {
    value = getBase(ARCH_GET_FS);
    return true;
  }
  return ts.cpu->readMsr(msr, value);
}

bool threadWriteMsr(ThreadState& ts, uint32_t msr, uint64_t value) {
  bool done;
  if (msr == msr::kGsBase) {
    done = setGsBase(value);
  } else if (msr == msr::kFsBase) {
    done = false;  // the host's thread pointer lives there
  } else {
    done = ts.cpu->writeMsr(msr, value);
  }
  // Only accepted writes are observed, and with the value as the caller gave it: writeMsr masks
  // its own copy.
  if (done) {
    ts.cpu->observeMsrWrite(msr, value);
  }
  return done;
}

// On a dedicated CPU, CR8 is the upper half of the APIC's task priority, so a TPR of 0x50 reads as
// 5. An attached thread has a CR8 of its own, apart from that of other threads on the same Cpu.
uint64_t threadReadCr8(ThreadState& ts) {
  return ts.dedicated ? ts.cpu->apic().tpr() >> 4 : ts.cr8;
}

// A priority of 5 is stored as TPR 0x50, with the low four bits zero. Nothing is delivered here: a
// caller that lowers the priority has to call deliverPendingNow itself, as writeCr8 does.
bool threadWriteCr8(ThreadState& ts, uint64_t value) {
  if (value > 15) {
    return false;
  }
  if (ts.dedicated) {
    ts.cpu->apic().setTpr(static_cast<uint32_t>(value) << 4);
  } else {
    ts.cr8 = static_cast<uint8_t>(value);
  }
  return true;
}

}  // namespace detail

using detail::threadState;
using detail::ThreadState;

namespace {

constexpr uint64_t kWindowsCr0 = cr::kCr0Pe | cr::kCr0Mp | cr::kCr0Et | cr::kCr0Ne | cr::kCr0Wp |
                                 cr::kCr0Pg;
constexpr uint64_t kResetCr0 = cr::kCr0Cd | cr::kCr0Nw | cr::kCr0Et;

[[noreturn]] void raiseGp() {
  ProcessorException e;
  e.vector = vectors::kGeneralProtection;
  e.hasErrorCode = true;
  throw ProcessorFault(e);
}

// A thread on no CPU is a mistake of the caller, not something a processor would raise, so this is
// a logic_error and not a ProcessorFault.
ThreadState& onCpu() {
  ThreadState& ts = threadState();
  if (!ts.cpu) {
    throw std::logic_error("machine: the calling thread is on no simulated CPU");
  }
  return ts;
}

}  // namespace

// Whether a plain MSR exists is decided by its key in msrs_: readMsr and writeMsr refuse a number
// that is not there. The constructor therefore enters each one the CPU has, even with value 0, and
// leaves out those its CPUID profile does not offer, such as kTscAux without RDTSCP.
Cpu::Cpu(Machine& machine, uint32_t index, uint32_t apicId, int windowsIndex, uint32_t numaNode)
    : machine_(machine), index_(index), apicId_(apicId), windowsIndex_(windowsIndex),
      numaNode_(numaNode) {
  auto region = machine.memory().allocate(kControlRegionSize, AllocationLimits{0, 0xFFFFFFFF});
  if (!region) {
    throw std::runtime_error("machine: no memory for a processor control region");
  }
  controlRegionPhysical_ = *region;
  controlRegion_ = static_cast<uint8_t*>(machine.memory().toKernel(*region));
  std::memset(controlRegion_, 0, kControlRegionSize);

  const CpuidProfile& profile = machine.config().cpuid;
  const bool xsave = profile.leaf1Ecx & cpuid_bits::kXsave;
  if (isDedicated()) {
    // A dedicated CPU waits in its reset state until the driver sets it up.
    cr0_ = kResetCr0;
    cr4_ = 0;
    xcr0_ = 1;
    msrs_[msr::kEfer] = 0;
  } else {
    cr0_ = kWindowsCr0;
    uint64_t cr4 = cr::kCr4Pae | cr::kCr4Pge;
    if (profile.leaf1Edx & cpuid_bits::kFxsr) {
      cr4 |= cr::kCr4OsFxsr | cr::kCr4OsXmmExcpt;
    }
    // XCR0 is opened to the full supported set only together with CR4.OSXSAVE, the same condition
    // that setXcr0 demands later.
    if (xsave && (profile.leaf1Ecx & cpuid_bits::kOsXsave)) {
      cr4 |= cr::kCr4OsXsave;
      xcr0_ = profile.xcr0Supported;
    }
    cr4_ = cr4;
    // LMA is set directly because a write through writeMsr drops that bit from the value.
    msrs_[msr::kEfer] = msr::kEferSce | msr::kEferLme | msr::kEferLma | msr::kEferNxe;
  }
  msrs_[msr::kMtrrCap] = 0x50A;  // 10 variable ranges, fixed ranges, write combining
  // A base and a mask register for each of the ten variable ranges that kMtrrCap announces; the
  // two counts have to agree.
  for (uint32_t i = 0; i < 20; ++i) {
    msrs_[msr::kMtrrPhysBase0 + i] = 0;
  }
  for (uint32_t m : {msr::kMtrrFix64K, msr::kMtrrFix16K80000, msr::kMtrrFix16KA0000}) {
    msrs_[m] = 0x0606060606060606;
  }
  for (uint32_t m = msr::kMtrrFix4KC0000; m <= msr::kMtrrFix4KC0000 + 7; ++m) {
    msrs_[m] = 0x0505050505050505;
  }
  msrs_[msr::kMtrrDefType] = 0xC06;
  if (profile.leaf1Edx & cpuid_bits::kPat) {
    msrs_[msr::kPat] = 0x0007040600070406;
  }
  msrs_[msr::kMiscEnable] = 1 | ((profile.leaf1Ecx & cpuid_bits::kEst) ? 1u << 16 : 0);
  msrs_[msr::kThermStatus] = 0x88380000;
  msrs_[msr::kPackageThermStatus] = 0x88380000;
  msrs_[msr::kTemperatureTarget] = 100u << 16;
  msrs_[msr::kKernelGsBase] = 0;
  if (profile.ext1Edx & cpuid_bits::kRdtscp) {
    msrs_[msr::kTscAux] = 0;
  }
  apic_ = std::make_unique<LocalApic>(*this);
}

Cpu::~Cpu() {
  // The thread works on this Cpu, so it has to be gone before the APIC it may still use is freed.
  thread_.reset();
  apic_.reset();
}

// Until this has run, post throws, kick does nothing and hostThreadId gives 0.
void Cpu::startThread(int hostCore) {
  thread_ = std::make_unique<DedicatedThread>(*this, machine_.config(), hostCore);
}

// Registers with live state are answered first, then the x2APIC range, then the table. msrLock_ is
// taken for the table alone, so the clock and the APIC are called without it.
bool Cpu::readMsr(uint32_t number, uint64_t& value) {
  const CpuidProfile& profile = machine_.config().cpuid;
  switch (number) {
    case msr::kTsc:
      value = tsc();
      return true;
    case msr::kApicBase:
      value = apic_->baseMsr();
      return true;
    case msr::kTscDeadline:
      if (!(profile.leaf1Ecx & cpuid_bits::kTscDeadline)) {
        return false;
      }
      value = apic_->tscDeadline();
      return true;
    // Reached by callers that ask the Cpu directly; threadReadMsr answers this number from the
    // host thread before it gets here.
    case msr::kGsBase:
      value = reinterpret_cast<uint64_t>(controlRegion_);
      return true;
    default:
      break;
  }
  if (number >= msr::kX2ApicFirst && number <= msr::kX2ApicLast) {
    return apic_->readMsr(number, value);
  }
  std::lock_guard<std::mutex> guard(msrLock_);
  auto it = msrs_.find(number);
  if (it == msrs_.end()) {
    return false;
  }
  value = it->second;
  return true;
}

bool Cpu::writeMsr(uint32_t number, uint64_t value) {
  const CpuidProfile& profile = machine_.config().cpuid;
  switch (number) {
    case msr::kTsc:
      // Stores the distance to the machine's clock. With the clock at 1000, writing 200 gives an
      // offset of -800, and tsc() reads 700 once the clock is at 1500. The unsigned subtraction
      // and the addition in tsc() wrap alike, so a value below the clock works.
      tscOffset_.store(static_cast<int64_t>(value - machine_.clock().tsc()));
      return true;
    case msr::kApicBase:
      return apic_->writeBaseMsr(value);
    case msr::kTscDeadline:
      if (!(profile.leaf1Ecx & cpuid_bits::kTscDeadline)) {
        return false;
      }
      apic_->writeTscDeadline(value);
      return true;
    // These have keys in msrs_, so without this case the table code at the end would accept the
    // write.
    case msr::kMtrrCap:
    case msr::kThermStatus:
    case msr::kPackageThermStatus:
    case msr::kTemperatureTarget:
      return false;  // read-only
    case msr::kEfer:
      // Only the fast-save bit may change once long mode is active; LMA is
      // the processor's own.
      value = (value & ~msr::kEferLma);
      {
        std::lock_guard<std::mutex> guard(msrLock_);
        uint64_t old = msrs_[msr::kEfer];
        // LMA has already been taken out, so a value read from EFER can be written back without
        // being refused here for that bit.
        if (value & ~(msr::kEferSce | msr::kEferLme | msr::kEferNxe | msr::kEferFfxsr)) {
          return false;
        }
        if ((value & msr::kEferFfxsr) && !(profile.ext1Edx & cpuid_bits::kFfxsr)) {
          return false;
        }
        // LMA stays once it is set, whatever is written, and is gained when LME is written while
        // paging is on. Leaving it means going through resetRegisters.
        msrs_[msr::kEfer] = value | (old & msr::kEferLma) |
                            ((value & msr::kEferLme) && (cr0_ & cr::kCr0Pg) ? msr::kEferLma : 0);
      }
      return true;
    case msr::kTscAux:
      // The upper half is dropped, not refused. The write then goes on to the table, which has
      // this key only when the profile offers RDTSCP.
      value &= 0xFFFFFFFF;
      break;
    default:
      break;
  }
  if (number >= msr::kX2ApicFirst && number <= msr::kX2ApicLast) {
    return apic_->writeMsr(number, value);
  }
  std::lock_guard<std::mutex> guard(msrLock_);
  // Looked up with find, since operator[] would create the register and make an MSR the CPU lacks
  // readable from then on.
  auto it = msrs_.find(number);
  if (it == msrs_.end()) {
    return false;
  }
  it->second = value;
  return true;
}

// EFER is the one MSR put back; the MTRRs, the PAT and the TSC offset keep their values.
void Cpu::resetRegisters() {
  cr0_ = kResetCr0;
  cr2_ = 0;
  cr3_ = 0;
  cr4_ = 0;
  xcr0_ = 1;
  {
    std::lock_guard<std::mutex> guard(msrLock_);
    msrs_[msr::kEfer] = 0;
  }
  setGdtr({0xFFFF, 0});
  // Goes through the setter so that idtBase_ and idtLimit_ follow idtr_.
  setIdtr({0xFFFF, 0});
  tr_ = 0;
}

// False leaves the old value in place, and writeCr0 turns it into a general-protection fault.
// Paging needs protected mode, and NW is accepted only along with CD.
bool Cpu::setCr0(uint64_t value) {
  if (value >> 32) {
    return false;
  }
  if ((value & cr::kCr0Pg) && !(value & cr::kCr0Pe)) {
    return false;
  }
  if ((value & cr::kCr0Nw) && !(value & cr::kCr0Cd)) {
    return false;
  }
  cr0_ = value;
  return true;
}

bool Cpu::setCr4(uint64_t value) {
  const CpuidProfile& profile = machine_.config().cpuid;
  if ((value & cr::kCr4OsXsave) && !(profile.leaf1Ecx & cpuid_bits::kXsave)) {
    return false;
  }
  if ((value & cr::kCr4OsFxsr) && !(profile.leaf1Edx & cpuid_bits::kFxsr)) {
    return false;
  }
  cr4_ = value;
  return true;
}

// Bit 0 (x87) must be set and bit 2 (AVX) needs bit 1 (SSE). With all three supported, 7 and 3 are
// accepted, 5 fails for the missing bit 1 and 6 for the missing bit 0. CR4.OSXSAVE has to be on
// first.
bool Cpu::setXcr0(uint64_t value) {
  const CpuidProfile& profile = machine_.config().cpuid;
  if (!(cr4_ & cr::kCr4OsXsave) || !(value & 1) || (value & ~profile.xcr0Supported) ||
      ((value & 4) && !(value & 2))) {
    return false;
  }
  xcr0_ = value;
  return true;
}

// Returns a copy made under the lock, so that base and limit come from the same load.
DescriptorTableRegister Cpu::gdtr() const {
  std::lock_guard<std::mutex> guard(tablesLock_);
  return gdtr_;
}

DescriptorTableRegister Cpu::idtr() const {
  std::lock_guard<std::mutex> guard(tablesLock_);
  return idtr_;
}

void Cpu::setGdtr(const DescriptorTableRegister& value) {
  std::lock_guard<std::mutex> guard(tablesLock_);
  gdtr_ = value;
}

void Cpu::setIdtr(const DescriptorTableRegister& value) {
  std::lock_guard<std::mutex> guard(tablesLock_);
  idtr_ = value;
  // Copies for readers that do not take tablesLock_. The base is stored first: whoever acquires
  // the new limit sees the new base too.
  idtBase_.store(value.base, std::memory_order_release);
  idtLimit_.store(value.limit, std::memory_order_release);
}

CpuidResult Cpu::cpuid(uint32_t leaf, uint32_t subleaf) const {
  // The live registers go along with the profile because some CPUID answers follow them; on a
  // processor, the OSXSAVE bit mirrors CR4.
  CpuidState state{apicId_, cr4_.load(), xcr0_.load(), apic_->baseMsr()};
  return computeCpuid(machine_.config().cpuid, state, leaf, subleaf);
}

uint64_t Cpu::tsc() const { return machine_.clock().tsc() + static_cast<uint64_t>(tscOffset_.load()); }

void Cpu::post(std::function<void()> job) {
  if (!thread_) {
    throw std::logic_error("machine: only a dedicated CPU runs jobs");
  }
  thread_->post(std::move(job));
}

void Cpu::runAndWait(const std::function<void()>& job) {
  // The job would be queued to the very thread that is blocked waiting for it, and neither would
  // ever finish.
  if (threadState().cpu == this) {
    throw std::logic_error("machine: a CPU cannot wait for a job of its own");
  }
  std::promise<void> done;
  auto result = done.get_future();
  // Capturing the stack frame by reference works because get() does not return before the promise
  // is set. An exception from the job is carried over and thrown again in the waiting thread.
  post([&] {
    try {
      job();
      done.set_value();
    } catch (...) {
      done.set_exception(std::current_exception());
    }
  });
  result.get();
}

pid_t Cpu::hostThreadId() const { return thread_ ? thread_->tid() : 0; }

void Cpu::raiseInterrupt(uint8_t vector) { apic_->requestInterrupt(vector); }

void Cpu::kick() {
  if (thread_) {
    thread_->kick();
  }
}

// ---- the calling thread --------------------------------------------------

int currentCpuIndex() {
  // Gives -1 for a thread on no CPU, where the accessors would throw.
  Cpu* cpu = threadState().cpu;
  return cpu ? static_cast<int>(cpu->index()) : -1;
}

Cpu* currentCpu() { return threadState().cpu; }

void attachCurrentThread(uint32_t cpuIndex) {
  Machine* m = current();
  if (!m || cpuIndex >= m->cpuCount()) {
    throw std::logic_error("machine: no such simulated CPU");
  }
  Cpu& cpu = m->cpu(cpuIndex);
  ThreadState& ts = threadState();
  if (cpu.isDedicated() || ts.dedicated) {
    throw std::logic_error("machine: a dedicated CPU runs only its own thread");
  }
  installSignalHandlers();
  // Only a thread coming from no CPU starts with interrupts on and CR8 at 0. One that moves from
  // another CPU keeps both.
  if (!ts.cpu) {
    ts.interruptFlag = true;
    ts.cr8 = 0;
  }
  // Done before ts.cpu changes, so that a failure leaves the thread on the CPU it had. GS is free
  // for this, since Linux keeps the x86-64 thread pointer in FS.
  if (!detail::setGsBase(reinterpret_cast<uint64_t>(cpu.controlRegion()))) {
    throw std::runtime_error("machine: arch_prctl(ARCH_SET_GS) failed");
  }
  // Points at the Cpu's own register, not at a copy, so the Cpu has to outlive the attachment.
  ts.cr0 = cpu.cr0Register();
  ts.cpu = &cpu;
}

void detachCurrentThread() {
  ThreadState& ts = threadState();
  if (ts.dedicated) {
    return;
  }
  // interruptFlag and cr8 may stay as they are: with cpu null, the next attach sets both afresh.
  ts.cpu = nullptr;
  ts.cr0 = nullptr;
  detail::setGsBase(0);
}

// ---- accessors ---------------------------------------------------------------

CpuidResult cpuid(uint32_t leaf, uint32_t subleaf) { return onCpu().cpu->cpuid(leaf, subleaf); }

uint64_t rdmsr(uint32_t number) {
  ThreadState& ts = onCpu();
  uint64_t value;
  if (!detail::threadReadMsr(ts, number, value)) {
    raiseGp();
  }
  return value;
}

void wrmsr(uint32_t number, uint64_t value) {
  ThreadState& ts = onCpu();
  if (!detail::threadWriteMsr(ts, number, value)) {
    raiseGp();
  }
  detail::deliverPendingNow(ts);  // EOI, TPR or a self-IPI may have unmasked something
}

uint64_t readCr0() { return onCpu().cpu->cr0(); }
uint64_t readCr2() { return onCpu().cpu->cr2(); }
uint64_t readCr3() { return onCpu().cpu->cr3(); }
uint64_t readCr4() { return onCpu().cpu->cr4(); }

void writeCr0(uint64_t value) {
  if (!onCpu().cpu->setCr0(value)) {
    raiseGp();
  }
}
void writeCr2(uint64_t value) { onCpu().cpu->setCr2(value); }
uint64_t readDr(uint32_t index) { return onCpu().cpu->dr(index); }
void writeDr(uint32_t index, uint64_t value) { onCpu().cpu->setDr(index, value); }
void writeCr3(uint64_t value) { onCpu().cpu->setCr3(value); }
void writeCr4(uint64_t value) {
  if (!onCpu().cpu->setCr4(value)) {
    raiseGp();
  }
}

uint64_t readCr8() { return detail::threadReadCr8(onCpu()); }

void writeCr8(uint64_t value) {
  ThreadState& ts = onCpu();
  if (!detail::threadWriteCr8(ts, value)) {
    raiseGp();
  }
  detail::deliverPendingNow(ts);
}

uint64_t readXcr0() { return onCpu().cpu->xcr0(); }
void writeXcr0(uint64_t value) {
  if (!onCpu().cpu->setXcr0(value)) {
    raiseGp();
  }
}

void disableInterrupts() {
  ThreadState& ts = onCpu();
  ts.interruptFlag = false;
  // Keeps the compiler from moving the protected accesses above the store to the flag. A signal
  // fence is enough against a handler that runs on this same thread.
  std::atomic_signal_fence(std::memory_order_seq_cst);
}

void enableInterrupts() {
  ThreadState& ts = onCpu();
  ts.interruptFlag = true;
  std::atomic_signal_fence(std::memory_order_seq_cst);
  // The flag has to be on before this call. An interrupt that was held back while it was off gets
  // its chance here and need not wait for another one to arrive.
  detail::deliverPendingNow(ts);
}

bool interruptsEnabled() { return onCpu().interruptFlag; }

void halt() {
  ThreadState& ts = onCpu();
  detail::haltThread(ts, nullptr);
  // Sent after the halt has ended, and for dedicated CPUs only.
  if (ts.dedicated) ts.cpu->machine().notifyHaltReturn(*ts.cpu);
}

namespace {
uint32_t portIn(uint16_t port, unsigned width) {
  ThreadState& ts = onCpu();
  // Held by scope, so it is still in place while the port handler runs and is released even if
  // that throws.
  detail::DeviceAccess access;
  return ts.cpu->machine().ports().read(port, width);
}
void portOut(uint16_t port, unsigned width, uint32_t value) {
  ThreadState& ts = onCpu();
  detail::DeviceAccess access;
  ts.cpu->machine().ports().write(port, width, value);
}
}  // namespace

uint8_t inb(uint16_t port) { return static_cast<uint8_t>(portIn(port, 1)); }
uint16_t inw(uint16_t port) { return static_cast<uint16_t>(portIn(port, 2)); }
uint32_t inl(uint16_t port) { return portIn(port, 4); }
void outb(uint16_t port, uint8_t value) { portOut(port, 1, value); }
void outw(uint16_t port, uint16_t value) { portOut(port, 2, value); }
void outl(uint16_t port, uint32_t value) { portOut(port, 4, value); }

uint64_t rdtsc() { return onCpu().cpu->tsc(); }

uint64_t rdtscp(uint32_t* aux) {
  Cpu& cpu = *onCpu().cpu;
  uint64_t value = 0;
  // The key is missing exactly when the profile lacks RDTSCP. The instruction then does not exist,
  // hence invalid opcode and not the general-protection fault that rdmsr raises for the same
  // register.
  if (!cpu.readMsr(msr::kTscAux, value)) {
    ProcessorException e;
    e.vector = vectors::kInvalidOpcode;  // RDTSCP without the feature
    throw ProcessorFault(e);
  }
  if (aux) {
    *aux = static_cast<uint32_t>(value);
  }
  return cpu.tsc();
}

DescriptorTableRegister storeGdtr() { return onCpu().cpu->gdtr(); }
DescriptorTableRegister storeIdtr() { return onCpu().cpu->idtr(); }
void loadGdtr(const DescriptorTableRegister& value) { onCpu().cpu->setGdtr(value); }
void loadIdtr(const DescriptorTableRegister& value) { onCpu().cpu->setIdtr(value); }
void loadTr(uint16_t selector) { onCpu().cpu->setTr(selector); }
uint16_t storeTr() { return onCpu().cpu->tr(); }

ProcessorFault::ProcessorFault(const ProcessorException& e)
    : std::runtime_error("processor exception"), exception(e) {}

}  // namespace machine
