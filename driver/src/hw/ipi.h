// Running a closure on a chosen processor: a Windows deferred call on a
// Windows processor, an inter-processor interrupt that carries a queue of
// closures on a dedicated one.
#pragma once

#include "hw/context.h"
#include "hw/hwcomponent.h"
#include "kclosure.h"
#include "kernel/tasksync.h"
#include "klockfree.h"
#include "hw/sysbasics.h"
#include "nt/dpc.h"

#include <cstdint>

namespace QXC {

class Cpu;

// The call operation of the per-processor deferred-call and
// inter-processor-call objects (first slot after the component slots).
class _CpuCall : public _HwComponent<Cpu> {
 public:
  explicit _CpuCall(Cpu* cpu) : _HwComponent<Cpu>(cpu) {}
  virtual void run(const _Closure<void()>& closure, bool wait) = 0;
};

class NoDpc : public _CpuCall {
 public:
  using _CpuCall::_CpuCall;
  const char* getName() const override { return "NoDpc"; }
  int32_t getId() const override { return 19; }
  void run(const _Closure<void()>&, bool) override;
};

class NoIpi : public _CpuCall {
 public:
  using _CpuCall::_CpuCall;
  const char* getName() const override { return "NoIpi"; }
  int32_t getId() const override { return 36; }
  void run(const _Closure<void()>&, bool) override;
};

class WindowsDpc : public _CpuCall {
 public:
  explicit WindowsDpc(Cpu* cpu);
  ~WindowsDpc() override;
  const char* getName() const override { return "WindowsDpc"; }
  int32_t getId() const override { return 21; }
  void run(const _Closure<void()>& closure, bool wait) override;

  KDPC dpc;
  _LockFreeQueue<_Delegate<void()>> queue;
  Mutex mutex;
  Event done;
  _Delegate<void()> current;

 private:
  static void _routine(KDPC* dpc, PVOID context, PVOID, PVOID);
  void _queue();
};

class RealTimeIpi : public _CpuCall {
 public:
  struct Item {
    _Delegate<void()> closure;
    Event* event;          // a waiting Windows thread's
    TaskEvent* taskEvent;  // a waiting real-time task's
    // Set by the handler once it no longer touches the item or its event: a
    // waiter woken by the event must not free them before that.
    uint32_t released;
  };

  explicit RealTimeIpi(Cpu* cpu);
  ~RealTimeIpi() override;
  const char* getName() const override { return "RealTimeIpi"; }
  int32_t getId() const override { return 37; }
  bool isRealTime() const override { return true; }
  // Installs the stub at vector 251 of the processor's own IDT.
  int32_t activate() override;
  void deactivate() override;
  void run(const _Closure<void()>& closure, bool wait) override;

  // The handler the stub calls; returns where the stub continues.
  static const uint8_t* QX_MSABI _handler(RealTimeIpi* self, uint64_t interruptedRip);

  int32_t pending = 0;
  _LockFreeQueue<Item*> queue;
  uint8_t* code = nullptr;
  int32_t codeLength = 0;
  int32_t entryOffset = 0;
  InterruptedRegisters context{};
  FpuSave* fpuSaveSlot = &context.fpu;
};

// Runs closure on cpu through its deferred-call object (a Windows
// processor) or its inter-processor-call object (a dedicated one), waiting.
void _runOnCpu(Cpu* cpu, const _Delegate<void()>& closure);

}  // namespace QXC
