// The switching interrupt handler of a real-time processor: a vector of the
// processor's own interrupt table leads into the handler's copy of the
// switching interrupt entry, which saves the interrupted context into the
// dispatcher's current records, runs the handler's closure at dispatcher
// level and, when the closure says a task may have become ready, lets the
// dispatcher select and switch straight from the interrupt's exit.
#pragma once

#include "hw/context.h"
#include "hw/hwcomponent.h"
#include "kclosure.h"

#include <cstdint>

namespace QXC {

class Cpu;
class IdtEntry;
class RealTimeDispatcher;

// What the switching entry of one vector works with.
struct InterruptEntry {
  RealTimeDispatcher* dispatcher;
  int32_t vector;
  const uint8_t* templateSource;
  uint8_t* copy;
  int32_t copySize;
  int32_t entryOffset;
  uint8_t owned;  // the copy is freed with the record
  // True when a task may have become ready and the processor must select.
  _Delegate<bool()> closure;
  uint8_t installed;
  uint64_t interruptedRip;  // of the last interrupt
};

class InterruptHandler : public _HwComponent<RealTimeDispatcher> {
 public:
  // The vector of the dispatcher's processor (a negative one counts from the
  // end of its interrupt table).
  InterruptHandler(RealTimeDispatcher* dispatcher, int32_t vector);
  ~InterruptHandler() override;

  static void* operator new(size_t size) { return _allocBlock(size); }
  static void operator delete(void* handler) { _freeBlock(handler); }

  const char* getName() const override { return "InterruptHandler"; }
  int32_t getId() const override { return 45; }
  bool isRealTime() const override { return true; }
  int32_t prepare() override { return 0; }
  int32_t activate() override { return install(_Delegate<bool()>()); }
  void deactivate() override { uninstall(); }

  // Fills the record with a copy of the switching template (QXERROR_INTERNAL "End
  // label not found" when it has no end marker; the copy stays empty) and a
  // closure that asks for no selection.
  static int32_t _initEntry(InterruptEntry* entry, RealTimeDispatcher* dispatcher, int32_t vector);

  // 0, or QXERROR_IDT "Failed to set interrupt vector in IDT" when the
  // table refuses the entry (taken, or Windows' own). A given closure
  // replaces the record's; a second install only refreshes the copy.
  int32_t install(const _Delegate<bool()>& closure);
  void uninstall();

  // Called by the copied entry with the record: where the entry goes on.
  static const uint8_t* QX_MSABI _interruptMethod(InterruptEntry* entry, uint64_t interruptedRip);

  InterruptEntry entry{};
  Cpu* cpu;
  const int32_t vector;
  // Interrupts taken (a diagnostic counter).
  volatile uint64_t calls = 0;

 private:
  static size_t _entryOffset();
  bool _setTableEntry(uint64_t handler);
  void _restoreTableEntry();
  void _dropCopy();
  // Whether the processor has left the entry since its table entry was
  // restored (or cannot be in it).
  bool _processorLeft();

  // The entry has been in the table since the processor last proved that it
  // left it: it may still be on its way through the copy.
  uint8_t mayBeEntered_ = 0;
  // The machine index of the dispatcher's processor.
  const int32_t cpuIndex_;
  uint8_t* gate_ = nullptr;
  IdtEntry* tableEntry_ = nullptr;
  // A dispatcher without a processor object of the inventory has only the
  // table recorded for its processor: the gate found there is kept here.
  uint64_t savedGate_[2] = {};
  int32_t tableIndex_ = -1;
};

}  // namespace QXC
