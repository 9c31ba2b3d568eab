// Binds an interrupt vector of one processor to a closure that returns bool.
// The least form of the real-time core's interrupt handler, as far as the
// interrupt sources need it: the gate of the vector in the processor's own
// interrupt table leads to one common entry that finds the handler by
// processor and vector, calls the closure and signals the end of the
// interrupt. The switch to a task that the closure made ready belongs to the
// dispatcher and is not made here.
#pragma once

#include "hw/hwcomponent.h"
#include "kclosure.h"

#include <cstdint>

namespace machine {
struct InterruptFrame;
}

namespace QXC {

class Cpu;
class RealTimeDispatcher;

class InterruptHandler : public SmartObj {
 public:
  // The vector of the dispatcher's processor: its interrupt table takes it.
  InterruptHandler(RealTimeDispatcher* dispatcher, int32_t vector);
  ~InterruptHandler() override;
  InterruptHandler(const InterruptHandler&) = delete;
  InterruptHandler& operator=(const InterruptHandler&) = delete;

  static void* operator new(size_t size) { return _allocBlock(size); }
  static void operator delete(void* handler) { _freeBlock(handler); }

  // 0, or 0x13010000 "Failed to set interrupt vector in IDT" when the table
  // entry cannot be set. A second install only replaces the closure.
  int32_t install(const _Delegate<bool()>& closure);
  void uninstall();

  RealTimeDispatcher* dispatcher;
  Cpu* cpu;
  int32_t vector;
  _Delegate<bool()> handler;
  uint8_t installed = 0;
  uint64_t calls = 0;  // atomic

  // The common gate entry.
  static void _entry(machine::InterruptFrame* frame);
};

}  // namespace QXC
