// Internal: where the host's own runtime (the C library with its allocator,
// the C++ runtime, the unwinder, the dynamic loader, sanitizer runtimes) has
// its code.
//
// A dedicated CPU's tasks and interrupt handlers share one host thread. The
// host runtime takes locks that are not made for that: a task preempted
// inside malloc keeps the heap's lock, and the next malloc on that thread,
// in a handler or in another task, waits for it for ever. So an interrupt
// whose interrupted code lies in the host runtime is held back until that
// code has returned to the simulated machine's own code, as a real processor
// holds an interrupt back while the kernel's allocator runs with interrupts
// off.
#pragma once

#include <cstdint>

namespace machine::detail {

// Takes the list of the process's code segments now (not signal-safe). Code
// loaded later counts as the machine's own.
void noteHostRuntimeCode();
// Signal-safe: address lies in the code of a loaded object of the host (any
// but the one that holds the machine: the main program, or the shared object
// that carries it).
bool inHostRuntimeCode(uintptr_t address);

}  // namespace machine::detail
