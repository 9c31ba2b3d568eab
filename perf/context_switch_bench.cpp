// Cost of the task switch templates on a dedicated CPU of the simulated
// machine, in real time: nanoseconds per switch call that keeps the current
// context, per cooperative switch between two contexts, and per switch
// through the switching interrupt entry (a self-IPI whose method hands the
// processor to the other context).
//
//   perf_context_switch [--loops N]
//
// Each privileged step (CLI, STI, CR3 reads, the self-IPI) is emulated by the
// CPU thread's fault handler, so the figures are dominated by those signals.
#include "hw/context.h"

#include "machine/cpu.h"
#include "machine/interrupts.h"
#include "machine/machine.h"
#include "machine/msr.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <time.h>
#include <vector>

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
Bench* bench;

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
    if (bench->viaInterrupt) {
      selfInterrupt();
    } else {
      bench->call();
    }
  }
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
    _setFpuMethod(_fpuMethod(FpuMethod::Xsave, machine::cpuid(0xD, 0).ecx), 7);
  }
  auto state = std::make_unique<Bench>();
  bench = state.get();
  for (InterruptedRegisters& frame : bench->frames) _allocFpuArea(frame.fpu);
  bench->currentFrame = &bench->frames[0];
  bench->currentFpu = &bench->frames[0].fpu;

  const std::vector<TemplatePatch> words = {
      {kMarkContext, reinterpret_cast<uint64_t>(&bench->currentFrame)},
      {kMarkFpu, reinterpret_cast<uint64_t>(&bench->currentFpu)},
  };
  std::vector<TemplatePatch> call = words;
  call.push_back({kMarkMethod, reinterpret_cast<uint64_t>(&decide)});
  call.push_back({kMarkObject, reinterpret_cast<uint64_t>(bench)});
  std::vector<TemplatePatch> entry = words;
  entry.push_back({kMarkMethod, reinterpret_cast<uint64_t>(&interruptMethod)});
  entry.push_back({kMarkObject, reinterpret_cast<uint64_t>(bench)});
  bench->call = reinterpret_cast<void (*)()>(copyOf(_switchCallTemplate, call));
  bench->taskCopy = copyOf(_switchTaskTemplate, words);
  bench->interruptCopy = copyOf(_switchInterruptTemplate, words);
  uint8_t* gate = _makeGate(copyOf(_interruptEntryTemplate, entry), true);
  static machine::IdtGate idt[256];
  idt[kVector] = machine::makeGate(reinterpret_cast<machine::InterruptHandler>(gate));

  std::vector<uint8_t> stack(256 * 1024);
  InterruptedRegisters& f = bench->frames[1];
  const uint64_t top = (reinterpret_cast<uint64_t>(stack.data()) + stack.size()) & ~uint64_t(15);
  f.rip = reinterpret_cast<uint64_t>(&peer);
  f.rflags = 0x202;
  f.rsp = f.kernelStack = top - 8;

  double keepNs = 0, cooperativeNs = 0, interruptNs = 0, emulatedPerSwitch = 0;
  m.cpu(1).runAndWait([&] {
    machine::loadIdtr({uint16_t(sizeof idt - 1), reinterpret_cast<uint64_t>(idt)});
    machine::wrmsr(machine::msr::kApicBase, machine::rdmsr(machine::msr::kApicBase) | machine::msr::kApicBaseX2Apic);
    machine::wrmsr(0x80F, 0x1FF);
    machine::enableInterrupts();

    bench->switching = false;
    int64_t start = monotonicNs();
    for (long i = 0; i < loops; ++i) bench->call();
    keepNs = double(monotonicNs() - start) / double(loops);

    // Every round trip is two switches.
    bench->switching = true;
    const uint64_t emulated = m.cpu(1).stats().emulatedInstructions.load();
    start = monotonicNs();
    for (long i = 0; i < loops; ++i) bench->call();
    cooperativeNs = double(monotonicNs() - start) / double(2 * loops);
    emulatedPerSwitch = double(m.cpu(1).stats().emulatedInstructions.load() - emulated) / double(2 * loops);

    bench->viaInterrupt = true;
    start = monotonicNs();
    for (long i = 0; i < loops; ++i) selfInterrupt();
    interruptNs = double(monotonicNs() - start) / double(2 * loops);
    machine::disableInterrupts();
  });

  std::printf("%-44s %12s\n", "operation", "ns each");
  std::printf("%-44s %12.0f\n", "switch call, no switch", keepNs);
  std::printf("%-44s %12.0f\n", "cooperative switch (switch call + tail)", cooperativeNs);
  std::printf("%-44s %12.0f\n", "switch through the interrupt entry", interruptNs);
  std::printf("(%ld loops on a dedicated CPU; %.1f emulated instructions per cooperative switch)\n", loops,
              emulatedPerSwitch);
  return 0;
}
