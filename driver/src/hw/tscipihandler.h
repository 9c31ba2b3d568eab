// The time-stamp sampling interrupt of one dedicated processor (vector 252):
// a child of that processor's real-time dispatcher, it installs the routine
// that stores the processor's time-stamp counter into its sample slot and
// loads its correction into IA32_TSC_AUX (the adjustment of hw/clocks).
#pragma once

#include "hw/context.h"
#include "hw/hwcomponent.h"

#include <cstdint>

namespace QXC {

class Cpu;

class TscIpiHandler : public _HwComponent<HwComponent> {
 public:
  // dispatcher: the parent; cpu: the processor the dispatcher runs on.
  TscIpiHandler(HwComponent* dispatcher, Cpu* cpu);
  ~TscIpiHandler() override;
  const char* getName() const override { return "TscIpiHandler"; }
  int32_t getId() const override { return 54; }
  bool isRealTime() const override { return true; }
  // Installs the routine in IDT entry 252 of the processor with interrupt
  // stack 0: QXERROR_ACCESS_FAILED "Failed to init IPI IDT entry" when the entry is
  // taken or the routine could not be built.
  int32_t activate() override;
  // Puts entry 252 back.
  void deactivate() override;

  // What the routine calls on the processor.
  static void QX_MSABI _sample(TscIpiHandler* self);

  Cpu* cpu;
  uint8_t* code = nullptr;  // the routine, copied from the plain entry
  int32_t codeLength = 0;
  uint8_t* gate = nullptr;  // the host gate the IDT entry points at
  bool installed = false;
};

}  // namespace QXC
