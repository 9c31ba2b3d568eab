// Helpers shared by the machine tests: an IDT in memory and the local APIC
// set-up that a dedicated CPU needs before it takes interrupts.
#pragma once

#include "machine/cpu.h"
#include "machine/interrupts.h"
#include "machine/local_apic.h"
#include "machine/msr.h"

#include <thread>

namespace machine::test {

struct TestIdt {
  alignas(16) IdtGate gates[256]{};
  void set(uint8_t vector, InterruptHandler handler, uint8_t type = kInterruptGate) {
    gates[vector] = makeGate(handler, type);
  }
  DescriptorTableRegister reg() const {
    return {static_cast<uint16_t>(sizeof(gates) - 1), reinterpret_cast<uint64_t>(gates)};
  }
};

// On the calling CPU: load the IDT, switch the local APIC to x2APIC mode and
// enable it in software.
inline void useIdtAndX2Apic(const TestIdt& idt) {
  loadIdtr(idt.reg());
  wrmsr(msr::kApicBase, rdmsr(msr::kApicBase) | msr::kApicBaseX2Apic);
  wrmsr(0x80F, apic::kSvrEnable | 0xFF);
}

constexpr uint32_t kX2Eoi = 0x80B;
constexpr uint32_t kX2Icr = 0x830;
constexpr uint32_t kX2LvtTimer = 0x832;
constexpr uint32_t kX2TimerInitial = 0x838;
constexpr uint32_t kX2TimerCurrent = 0x839;
constexpr uint32_t kX2TimerDivide = 0x83E;
constexpr uint32_t kX2SelfIpi = 0x83F;
constexpr uint32_t kX2Esr = 0x828;

template <typename Predicate>
void waitUntil(Predicate predicate) {
  while (!predicate()) {
    std::this_thread::yield();
  }
}

}  // namespace machine::test
