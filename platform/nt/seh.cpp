#include "nt/seh.h"

void ExRaiseStatus(NTSTATUS status) {
  throw nt::RaisedStatus{status, reinterpret_cast<ULONG_PTR>(__builtin_return_address(0))};
}

#include "machine/fault.h"

namespace {

// The status that RaiseStatusOutOfForeignCode hands to the guard, which sees
// only the invalid-opcode exception that carries it.
thread_local NTSTATUS pendingForeignStatus = 0;

constexpr uint8_t kInvalidOpcode = 6;

NTSTATUS statusOfVector(uint8_t vector) {
  switch (vector) {
    case 0: return static_cast<NTSTATUS>(0xC0000094);   // integer divide by zero
    case 1: return static_cast<NTSTATUS>(0x80000004);   // single step
    case 3: return static_cast<NTSTATUS>(0x80000003);   // breakpoint
    case 4: return static_cast<NTSTATUS>(0xC0000095);   // integer overflow
    case 5: return static_cast<NTSTATUS>(0xC000008C);   // array bounds exceeded
    case 6: return static_cast<NTSTATUS>(0xC000001D);   // illegal instruction
    case 13: return static_cast<NTSTATUS>(0xC0000096);  // privileged instruction
    case 16: return static_cast<NTSTATUS>(0xC0000090);  // floating-point invalid operation
    case 17: return static_cast<NTSTATUS>(0x80000002);  // datatype misalignment
    case 19: return static_cast<NTSTATUS>(0xC00002B5);  // multiple floating-point traps
    default: return static_cast<NTSTATUS>(0xC0000005);  // access violation (14 and the rest)
  }
}

}  // namespace

NTSTATUS SehGuardProcessor(void (*body)(void*), void* context) {
  struct Call {
    void (*body)(void*);
    void* context;
    NTSTATUS raised;
  } call{body, context, 0};
  pendingForeignStatus = 0;
  machine::ProcessorException caught;
  const bool faulted = machine::runGuarded(
      [](void* p) {
        auto* c = static_cast<Call*>(p);
        try {
          c->body(c->context);
        } catch (const nt::RaisedStatus& raised) {
          c->raised = raised.status;
        }
      },
      &call, &caught);
  if (!faulted) return call.raised;
  NTSTATUS status = caught.vector == kInvalidOpcode && pendingForeignStatus != 0 ? pendingForeignStatus
                                                                                 : statusOfVector(caught.vector);
  pendingForeignStatus = 0;
  return status;
}

void RaiseStatusOutOfForeignCode(NTSTATUS status) {
  pendingForeignStatus = status;
  __builtin_trap();
}
