// Cost of the task switch templates on a dedicated CPU of the simulated
// machine, in real time: nanoseconds per switch call that keeps the current
// context, per cooperative switch between two contexts, and per switch
// through the switching interrupt entry (a self-IPI whose method hands the
// processor to the other context).
//
//   perf_context_switch [--loops N]
//
// Beside each figure its yardstick from the same run: a plain switch of
// callee-saved registers and stack between two contexts for the cooperative
// switch, and the host's signal round trip alone (tgkill to the thread
// itself and an empty handler) for the switch through the interrupt entry,
// which a self-IPI reaches by exactly such a signal. Since the switch saves
// and restores the extended state, more yardsticks bound it: its own save
// and restore (XSAVEOPT, XRSTOR of the components held) and those of every
// component, alternating between two areas, and the signal round trip with
// all of that state in use. The templates take the
// paravirtual forms of CLI, STI and CR0 (machine/paravirtual.h); the count
// of instructions the fault handler emulated shows what still traps.
#include "hw/context.h"

#include "machine/cpu.h"
#include "machine/interrupts.h"
#include "machine/machine.h"
#include "machine/msr.h"
#include "summary_row.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <csignal>
#include <memory>
#include <sys/syscall.h>
#include <time.h>
#include <unistd.h>
#include <vector>

// benchPlainSwitch(slot for the outgoing stack pointer, incoming stack
// pointer): the least a switch between two contexts does, the yardstick of
// the cooperative switch.
extern "C" void benchPlainSwitch(uint64_t* save, uint64_t load);
asm(R"(
  .text
  .globl benchPlainSwitch
  .type benchPlainSwitch, @function
benchPlainSwitch:
  pushq %rbp
  pushq %rbx
  pushq %r12
  pushq %r13
  pushq %r14
  pushq %r15
  movq %rsp, (%rdi)
  movq %rsi, %rsp
  popq %r15
  popq %r14
  popq %r13
  popq %r12
  popq %rbx
  popq %rbp
  ret
  .size benchPlainSwitch, . - benchPlainSwitch
)");

namespace {

using namespace QXC;

constexpr uint8_t kVector = 0xE0;

int64_t monotonicNs() {
  timespec ts;
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return int64_t(ts.tv_sec) * 1'000'000'000 + ts.tv_nsec;
}

struct Bench {
  InterruptedRegisters* currentFrame = nullptr;
  FpuSave* currentFpu = nullptr;
  InterruptedRegisters frames[2]{};
  int current = 0;
  bool switching = false;
  const uint8_t* taskCopy = nullptr;
  const uint8_t* interruptCopy = nullptr;
  void (*call)() = nullptr;
  bool viaInterrupt = false;
};
Bench* benchState;

void flip(Bench* b) {
  b->current = 1 - b->current;
  b->currentFrame = &b->frames[b->current];
  b->currentFpu = &b->frames[b->current].fpu;
}

const uint8_t* QX_MSABI decide(Bench* b) {
  if (!b->switching) return reinterpret_cast<const uint8_t*>(&_switchReturn);
  flip(b);
  return b->taskCopy;
}

const uint8_t* QX_MSABI interruptMethod(Bench* b, uint64_t) {
  machine::wrmsr(0x80B, 0);
  flip(b);
  return b->interruptCopy;
}

void selfInterrupt() { machine::wrmsr(0x83F, kVector); }

// The second context: gives the processor back at once, for ever.
[[noreturn]] void peer(void*) {
  for (;;) {
    if (benchState->viaInterrupt) {
      selfInterrupt();
    } else {
      benchState->call();
    }
  }
}

// The plain switch's two contexts: the benchmark loop and a peer that
// switches back at once, for ever.
uint64_t plainMainStack = 0, plainPeerStack = 0;

[[noreturn]] void plainPeer() {
  for (;;) benchPlainSwitch(&plainPeerStack, plainMainStack);
}

double plainSwitchNs(long loops) {
  static std::vector<uint64_t> stack(16 * 1024);
  uint64_t* top = stack.data() + stack.size();
  top = reinterpret_cast<uint64_t*>(reinterpret_cast<uint64_t>(top) & ~uint64_t(15));
  *--top = 0;  // the peer's return slot: as after a call
  *--top = reinterpret_cast<uint64_t>(&plainPeer);
  for (int i = 0; i < 6; ++i) *--top = 0;  // rbp, rbx, r12-r15
  plainPeerStack = reinterpret_cast<uint64_t>(top);
  const int64_t start = monotonicNs();
  for (long i = 0; i < loops; ++i) benchPlainSwitch(&plainMainStack, plainPeerStack);
  return double(monotonicNs() - start) / double(2 * loops);
}

// XSAVE and XRSTOR of every component the host enables, as the switch's
// extended-state routines do: the part of a switch that the plain one skips.
double extendedStateNs(long loops) {
  const uint32_t size = machine::cpuid(0xD, 0).ecx;
  std::vector<uint8_t> block(size + 64);
  auto* area = reinterpret_cast<uint8_t*>((reinterpret_cast<uint64_t>(block.data()) + 63) & ~uint64_t(63));
  const int64_t start = monotonicNs();
  for (long i = 0; i < loops; ++i) {
    __asm__ volatile("xsave64 (%0)" : : "r"(area), "a"(-1), "d"(-1) : "memory");
    __asm__ volatile("xrstor64 (%0)" : : "r"(area), "a"(-1), "d"(-1) : "memory");
  }
  return double(monotonicNs() - start) / double(loops);
}

// Two 64-byte aligned XSAVE areas, each holding a full image of the
// current state, as two contexts' areas do.
struct TwoAreas {
  TwoAreas() {
    const uint32_t size = machine::cpuid(0xD, 0).ecx;
    block.resize(2 * size + 128);
    areas[0] = reinterpret_cast<uint8_t*>((reinterpret_cast<uint64_t>(block.data()) + 63) & ~uint64_t(63));
    areas[1] = reinterpret_cast<uint8_t*>((reinterpret_cast<uint64_t>(areas[0]) + size + 63) & ~uint64_t(63));
    for (uint8_t* area : areas) __asm__ volatile("xsave64 (%0)" : : "r"(area), "a"(-1), "d"(-1) : "memory");
  }
  std::vector<uint8_t> block;
  uint8_t* areas[2];
};

// XSAVE into one area and XRSTOR from another, as a switch between two
// contexts does: the restore cannot reuse what the save just wrote.
double extendedStateTwoAreasNs(long loops) {
  TwoAreas two;
  uint8_t* const* areas = two.areas;
  const int64_t start = monotonicNs();
  for (long i = 0; i < loops; ++i) {
    __asm__ volatile("xsave64 (%0)" : : "r"(areas[i & 1]), "a"(-1), "d"(-1) : "memory");
    __asm__ volatile("xrstor64 (%0)" : : "r"(areas[(i + 1) & 1]), "a"(-1), "d"(-1) : "memory");
  }
  return double(monotonicNs() - start) / double(loops);
}

// The extended-state pair as the cooperative switch runs it, alternating
// between two areas: XSAVEOPT (components initial or unchanged since their
// restore are not written), then XRSTOR of only the components that either
// image holds (and SSE, which carries MXCSR).
double extendedStateAsSwitchedNs(long loops) {
  TwoAreas two;
  uint8_t* const* areas = two.areas;
  const int64_t start = monotonicNs();
  for (long i = 0; i < loops; ++i) {
    uint8_t* out = areas[i & 1];
    uint8_t* in = areas[(i + 1) & 1];
    __asm__ volatile("xsaveopt64 (%0)" : : "r"(out), "a"(-1), "d"(-1) : "memory");
    uint64_t held, incoming;
    std::memcpy(&held, out + 512, sizeof held);
    std::memcpy(&incoming, in + 512, sizeof incoming);
    held |= incoming | 2;
    __asm__ volatile("xrstor64 (%0)" : : "r"(in), "a"(uint32_t(held)), "d"(uint32_t(held >> 32)) : "memory");
  }
  return double(monotonicNs() - start) / double(loops);
}

// XRSTOR alone from an area whose header marks every component as in its
// initial state: what the restore costs when it has no data to load.
double restoreOfInitialStateNs(long loops) {
  const uint32_t size = machine::cpuid(0xD, 0).ecx;
  std::vector<uint8_t> block(size + 64);
  auto* area = reinterpret_cast<uint8_t*>((reinterpret_cast<uint64_t>(block.data()) + 63) & ~uint64_t(63));
  __asm__ volatile("xsave64 (%0)" : : "r"(area), "a"(-1), "d"(-1) : "memory");
  std::memset(area + 512, 0, 64);  // XSTATE_BV and XCOMP_BV 0: every component initial
  const int64_t start = monotonicNs();
  for (long i = 0; i < loops; ++i) __asm__ volatile("xrstor64 (%0)" : : "r"(area), "a"(-1), "d"(-1) : "memory");
  const double ns = double(monotonicNs() - start) / double(loops);
  __asm__ volatile("xsave64 (%0)" : : "r"(area), "a"(-1), "d"(-1) : "memory");
  return ns;
}

// Loads an extended state in which every component the host enables is in
// use (not in its initial state), as after a restore of a full save area:
// the host then saves and restores all of it around each signal.
void extendedStateInUse() {
  const uint32_t size = machine::cpuid(0xD, 0).ecx;
  std::vector<uint8_t> block(size + 64);
  auto* area = reinterpret_cast<uint8_t*>((reinterpret_cast<uint64_t>(block.data()) + 63) & ~uint64_t(63));
  __asm__ volatile("xsave64 (%0)" : : "r"(area), "a"(-1), "d"(-1) : "memory");
  uint32_t low = 0, high = 0;
  __asm__ volatile("xgetbv" : "=a"(low), "=d"(high) : "c"(0));
  // XSTATE_BV: every enabled component holds a (zero) value, not its init.
  // (x87 to AVX-512 only: the tile data of AMX needs permission first).
  const uint64_t enabled = (uint64_t(low) | (uint64_t(high) << 32)) & 0xFF;
  std::memcpy(area + 512, &enabled, sizeof enabled);
  __asm__ volatile("xrstor64 (%0)" : : "r"(area), "a"(-1), "d"(-1) : "memory");
}

// Round trip of a signal that the thread sends itself, into an empty handler.
void emptyHandler(int) {}

double signalRoundTripNs(long loops) {
  const int signal = SIGRTMIN + 6;
  struct sigaction action {}, previous{};
  action.sa_handler = emptyHandler;
  action.sa_flags = SA_ONSTACK;
  sigaction(signal, &action, &previous);
  const pid_t pid = getpid();
  const pid_t tid = pid_t(syscall(SYS_gettid));
  const int64_t start = monotonicNs();
  for (long i = 0; i < loops; ++i) syscall(SYS_tgkill, pid, tid, signal);
  const double ns = double(monotonicNs() - start) / double(loops);
  sigaction(signal, &previous, nullptr);
  return ns;
}

uint8_t* copyOf(const uint8_t* source, const std::vector<TemplatePatch>& patches) {
  const int32_t length = _templateLength(source);
  uint8_t* code = _allocCode(size_t(length));
  _copyTemplate(source, code, length, patches.data(), int32_t(patches.size()));
  return code;
}

}  // namespace

int main(int argc, char** argv) {
  long loops = 20000;
  for (int i = 1; i + 1 < argc; i += 2) {
    if (std::strcmp(argv[i], "--loops") == 0) loops = std::atol(argv[i + 1]);
  }
  machine::Machine m(machine::MachineConfig::standard(1, 1));
  {
    machine::ThreadAttachment on(0);
    // As the processor inventory chooses: XSAVEOPT where the CPU has it.
    _setFpuMethod(_fpuMethod(FpuMethod::Xsave, machine::cpuid(0xD, 0).ecx, machine::cpuid(0xD, 1).eax & 1), 7);
  }
  auto state = std::make_unique<Bench>();
  benchState = state.get();
  for (InterruptedRegisters& frame : benchState->frames) _allocFpuArea(frame.fpu);
  benchState->currentFrame = &benchState->frames[0];
  benchState->currentFpu = &benchState->frames[0].fpu;

  const std::vector<TemplatePatch> words = {
      {kMarkContext, reinterpret_cast<uint64_t>(&benchState->currentFrame)},
      {kMarkFpu, reinterpret_cast<uint64_t>(&benchState->currentFpu)},
  };
  std::vector<TemplatePatch> call = words;
  call.push_back({kMarkMethod, reinterpret_cast<uint64_t>(&decide)});
  call.push_back({kMarkObject, reinterpret_cast<uint64_t>(benchState)});
  std::vector<TemplatePatch> entry = words;
  entry.push_back({kMarkMethod, reinterpret_cast<uint64_t>(&interruptMethod)});
  entry.push_back({kMarkObject, reinterpret_cast<uint64_t>(benchState)});
  benchState->call = reinterpret_cast<void (*)()>(copyOf(_switchCallTemplate, call));
  benchState->taskCopy = copyOf(_switchTaskTemplate, words);
  benchState->interruptCopy = copyOf(_switchInterruptTemplate, words);
  uint8_t* gate = _makeGate(copyOf(_interruptEntryTemplate, entry), true);
  static machine::IdtGate idt[256];
  idt[kVector] = machine::makeGate(reinterpret_cast<machine::InterruptHandler>(gate));

  std::vector<uint8_t> stack(256 * 1024);
  InterruptedRegisters& f = benchState->frames[1];
  const uint64_t top = (reinterpret_cast<uint64_t>(stack.data()) + stack.size()) & ~uint64_t(15);
  f.rip = reinterpret_cast<uint64_t>(&peer);
  f.rflags = 0x202;
  f.rsp = f.kernelStack = top - 8;

  double keepNs = 0, cooperativeNs = 0, interruptNs = 0, emulatedPerSwitch = 0, emulatedPerInterruptSwitch = 0;
  double plainNs = 0, signalNs = 0, extendedNs = 0, extendedTwoNs = 0, signalInUseNs = 0, restoreInitialNs = 0;
  double extendedSwitchedNs = 0;
  m.cpu(1).runAndWait([&] {
    machine::loadIdtr({uint16_t(sizeof idt - 1), reinterpret_cast<uint64_t>(idt)});
    machine::wrmsr(machine::msr::kApicBase, machine::rdmsr(machine::msr::kApicBase) | machine::msr::kApicBaseX2Apic);
    machine::wrmsr(0x80F, 0x1FF);
    machine::enableInterrupts();

    benchState->switching = false;
    int64_t start = monotonicNs();
    for (long i = 0; i < loops; ++i) benchState->call();
    keepNs = double(monotonicNs() - start) / double(loops);

    // Every round trip is two switches.
    benchState->switching = true;
    const uint64_t emulated = m.cpu(1).stats().emulatedInstructions.load();
    start = monotonicNs();
    for (long i = 0; i < loops; ++i) benchState->call();
    cooperativeNs = double(monotonicNs() - start) / double(2 * loops);
    emulatedPerSwitch = double(m.cpu(1).stats().emulatedInstructions.load() - emulated) / double(2 * loops);

    benchState->viaInterrupt = true;
    const uint64_t emulatedBefore = m.cpu(1).stats().emulatedInstructions.load();
    start = monotonicNs();
    for (long i = 0; i < loops; ++i) selfInterrupt();
    interruptNs = double(monotonicNs() - start) / double(2 * loops);
    emulatedPerInterruptSwitch =
        double(m.cpu(1).stats().emulatedInstructions.load() - emulatedBefore) / double(2 * loops);
    machine::disableInterrupts();

    plainNs = plainSwitchNs(loops);
    extendedNs = extendedStateNs(loops);
    extendedTwoNs = extendedStateTwoAreasNs(loops);
    extendedSwitchedNs = extendedStateAsSwitchedNs(loops);
    restoreInitialNs = restoreOfInitialStateNs(loops);
    signalNs = signalRoundTripNs(loops);
    extendedStateInUse();
    signalInUseNs = signalRoundTripNs(loops);
  });

  std::printf("%-40s %10s %10s %-34s %10s\n", "path", "ns each", "emulated", "yardstick", "ns each");
  std::printf("%-40s %10.0f %10s %-34s %10s\n", "switch call, no switch", keepNs, "", "", "");
  std::printf("%-40s %10.0f %10.1f %-34s %10.0f\n", "cooperative switch", cooperativeNs, emulatedPerSwitch,
              "plain register-and-stack switch", plainNs);
  std::printf("%-40s %10s %10s %-34s %10.0f\n", "", "", "", "+ extended state save and restore", plainNs + extendedNs);
  std::printf("%-40s %10s %10s %-34s %10.0f\n", "", "", "", "+ the same, two areas alternating",
              plainNs + extendedTwoNs);
  std::printf("%-40s %10s %10s %-34s %10.0f\n", "", "", "", "+ XSAVEOPT, XRSTOR of what is held", plainNs + extendedSwitchedNs);
  std::printf("%-40s %10s %10s %-34s %10.0f\n", "", "", "", "  of it XRSTOR of initial state alone", restoreInitialNs);
  // Each switch through the entry takes one self-IPI, that is one signal.
  std::printf("%-40s %10.0f %10.1f %-34s %10.0f\n", "switch through the interrupt entry", interruptNs,
              emulatedPerInterruptSwitch, "host signal round trip", signalNs);
  std::printf("%-40s %10s %10s %-34s %10.0f\n", "", "", "", "+ all extended state in use", signalInUseNs);
  std::printf("%-40s %10s %10s %-34s %10.0f\n", "", "", "", "+ a cooperative switch", signalInUseNs + cooperativeNs);
  std::printf("\ngoals: cooperative switch under 200 ns with 0 emulated instructions: %s\n",
              cooperativeNs < 200 && emulatedPerSwitch == 0 ? "met" : "not met");
  std::printf("       interrupt-entry switch under 1000 ns plus the signal round trip (%.0f ns): %s\n",
              1000 + signalNs, interruptNs < 1000 + signalNs ? "met" : "not met");
  using bench::figure;
  std::printf("\n");
  bench::printSummaryRow("cooperative task switch", figure(cooperativeNs) + " ns, " + figure(emulatedPerSwitch, 1) +
                             " emulated",
                         "under 200 ns, 0 emulated",
                         "plain switch " + figure(plainNs) + " ns; + extended state as switched " +
                             figure(plainNs + extendedSwitchedNs) + " ns (all of it " +
                             figure(plainNs + extendedTwoNs) + " ns), of it XRSTOR alone " +
                             figure(restoreInitialNs) + " ns",
                         cooperativeNs < 200 && emulatedPerSwitch == 0);
  bench::printSummaryRow("switch through the interrupt entry", figure(interruptNs) + " ns",
                         "under 1000 ns + signal = " + figure(1000 + signalNs) + " ns",
                         "signal round trip " + figure(signalNs) + " ns; + a cooperative switch " +
                             figure(signalInUseNs + cooperativeNs) + " ns",
                         interruptNs < 1000 + signalNs);
  std::printf("(%ld loops on a dedicated CPU; emulated = instructions the fault handler emulated per switch)\n",
              loops);
  std::printf("(every switch saves and restores the extended state: it saves with XSAVEOPT, and the cooperative\n"
              " switch restores only the components that either image holds, so \"as switched\" is the least it\n"
              " can cost and \"all of it\" what XSAVE and XRSTOR of every component cost; the interrupt entry adds\n"
              " the host signal with that state. The restore has a fixed cost of its own, with nothing to load\n"
              " (XRSTOR of initial state), which no choice of what to save takes away; the switch returns with\n"
              " POPFQ and RET, since IRETQ alone costs about a fifth of it on a virtualised host)\n");
  return 0;
}
