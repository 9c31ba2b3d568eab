// The time-stamp sampling interrupt of a dedicated processor: installed at
// vector 252 of its own IDT, it stores the processor's time-stamp counter in
// its sample slot, loads its correction into IA32_TSC_AUX and ends the
// interrupt.
#include "hw/tscipihandler.h"

#include "cpl/errorreport.h"
#include "hw/apic.h"
#include "hw/bios.h"
#include "hw/clocks.h"
#include "hw/cpus.h"
#include "hw/descriptors.h"
#include "machine/interrupts.h"
#include "machine/local_apic.h"
#include "machine/machine.h"
#include "machine/msr.h"
#include "nt/system.h"

#include <gtest/gtest.h>

#include <cstring>
#include <memory>
#include <thread>

namespace QXC {
namespace {

// One Windows processor (APIC id 0) and one spare (APIC id 1).
class TwoProcessors : public _BiosInterface {
 public:
  const char* getName() const override { return "TwoProcessors"; }
  int32_t getId() const override { return 5; }
  bool isPresent() override { return true; }
  int32_t getIoApicCount() override { return 0; }
  int32_t getIoApicId(int32_t) override { return 0; }
  uint64_t getIoApicAddress(int32_t) override { return 0; }
  // Both queries ignore the flag, and getCpuApicId returns its index, so cpus.cpu(1) below is the
  // processor with APIC id 1, the dedicated one of the simulated machine.
  int32_t getCpuCount(bool) override { return 2; }
  int32_t getCpuApicId(int32_t n, bool) override { return n; }
  uint64_t getLocalApicAddress() override { return 0xFEE00000; }
  bool routeIoApicInput(int32_t, int32_t, int32_t, IrqRoute*) override { return false; }
  bool routeBusIrq(int32_t, int32_t, int32_t, IrqRoute*) override { return false; }
};

// Where the dedicated boot leaves the processor: local APIC in x2APIC mode,
// its own IDT loaded, interrupts enabled.
void _bringUp(machine::Cpu& dedicated, const DedicatedIdt& idt) {
  // The MSRs, the IDT register and the interrupt flag belong to the processor that executes the
  // instructions, so the whole sequence runs on the dedicated one and not on the test's thread.
  dedicated.runAndWait([&] {
    const uint64_t base = machine::rdmsr(machine::msr::kApicBase) | machine::msr::kApicBaseEnable;
    machine::wrmsr(machine::msr::kApicBase, base);
    // x2APIC mode is entered in two writes, because a disabled local APIC may not go to x2APIC
    // mode directly; the enable bit has to be set first.
    machine::wrmsr(machine::msr::kApicBase, base | machine::msr::kApicBaseX2Apic);
    // The limit is the last valid byte: 256 gates of 16 bytes end at 4095, so gate 252 at bytes
    // 4032 to 4047 lies inside. Interrupts are enabled only once this table is loaded.
    machine::loadIdtr({4095, reinterpret_cast<uint64_t>(idt.gates)});
    machine::enableInterrupts();
  });
}

TEST(TscIpiHandler, SamplesOnTheTargetAndLoadsItsCorrection) {
  auto machine = std::make_unique<machine::Machine>(machine::MachineConfig::standard(1, 1));
  auto windows = std::make_unique<nt::Windows>();
  machine::ThreadAttachment on(0);
  machine::Machine* machine_ = machine.get();
  TwoProcessors bios;
  Cpus cpus(nullptr, &bios);
  ASSERT_EQ(cpus.prepare(), 0);
  Cpu* target = cpus.cpu(1);
  ASSERT_EQ(target->prepare(), 0);
  ASSERT_EQ(target->idt->activate(), 0);
  _bringUp(machine_->cpu(1), *static_cast<DedicatedIdt*>(target->idt.get()));
  auto* idt = static_cast<DedicatedIdt*>(target->idt.get());
  // The gate is copied by value before the handler touches it, to be compared with the entry after
  // deactivate.
  const machine::IdtGate before = reinterpret_cast<const machine::IdtGate*>(idt->gates)[kVectorTscIpi];
  {
    TscIpiHandler handler(nullptr, target);
    ASSERT_EQ(handler.activate(), 0);
    ReportedErrors::clear();
    EXPECT_EQ(uint32_t(handler.activate()), 0x10160000u) << "entry 252 is installed already";
    EXPECT_STREQ(ReportedErrors::recent(0).message, "Failed to init IPI IDT entry");

    struct Case {
      int32_t offset;
    };
    // The zero comes last, so a correction of 0 has to overwrite the 0x7FFFFFFF left by the case
    // before.
    const Case cases[] = {{-1234}, {0x7FFFFFFF}, {0}};
    for (const Case& c : cases) {
      SCOPED_TRACE(c.offset);
      TscClock::samples[1] = 0;
      TscClock::samples[0] = 0;
      TscClock::offsets[1] = c.offset;
      machine_->clock().advance(1000);
      // The count is taken before the send; read afterwards, it could already include this
      // interrupt and the loop below would never end.
      const uint64_t delivered = machine_->cpu(1).stats().interruptsDelivered.load();
      cpus.apic->send(uint32_t(target->apicId), uint8_t(kVectorTscIpi), false);
      while (machine_->cpu(1).stats().interruptsDelivered.load() == delivered) std::this_thread::yield();
      uint64_t aux = 0;
      uint64_t after = 0;
      machine_->cpu(1).runAndWait([&] {
        aux = machine::rdmsr(0xC0000103);
        after = machine::rdtsc();
        EXPECT_FALSE(machine_->cpu(1).apic().inService(kVectorTscIpi)) << "the routine wrote EOI";
      });
      // The signed offset arrives zero-extended, not sign-extended: -1234 is read back as
      // 0xFFFFFB2E with the upper half clear.
      EXPECT_EQ(aux, uint64_t(uint32_t(c.offset)));
      EXPECT_NE(TscClock::samples[1], 0u);
      EXPECT_EQ(TscClock::samples[1], after) << "the machine's time stands still between advances";
      EXPECT_EQ(TscClock::samples[0], 0u) << "only the target's slot";
    }
    handler.deactivate();
    const machine::IdtGate restored = reinterpret_cast<const machine::IdtGate*>(idt->gates)[kVectorTscIpi];
    EXPECT_EQ(std::memcmp(&restored, &before, sizeof before), 0) << "deactivate puts the entry back";
  }
  // These slots are static and outlive the test, so they are cleared for whatever runs next in the
  // process.
  TscClock::offsets[1] = 0;
  TscClock::samples[1] = 0;
}

}  // namespace
}  // namespace QXC
