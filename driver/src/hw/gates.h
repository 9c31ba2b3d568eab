// Interrupt gates as the processor reads them from its table, and the tables
// of processors that no inventory describes. Kept apart from the descriptor
// table objects so that code which sets a processor up by hand needs nothing
// of the inventory.
#pragma once

#include <cstdint>

namespace QXC {

class Cpu;

// ---- Interrupt gates --------------------------------------------------------------

constexpr uint32_t kGateSize = 16;

// Writes a present 64-bit interrupt gate (DPL 0, the kernel code selector)
// for handler with interrupt-stack index interruptStack; the word that makes
// it present is written last.
void _writeGate(void* gate, uint64_t handler, uint8_t interruptStack = 0);
// Makes the gate not present.
void _clearGate(void* gate);
// The handler address a gate holds.
uint64_t _gateHandler(const void* gate);

// ---- Interrupt tables ------------------------------------------------------------
// A processor that no inventory describes (its owner set it up by hand, as
// the real-time tests do) runs the table its owner loaded; the owner records
// that table here, by the processor's machine index, so that real-time
// objects on the processor can place their gates. A base of 0 forgets it.
void _setProcessorTable(int32_t cpuIndex, uint64_t base, uint16_t limit);
// The first gate of the interrupt table of processor cpuIndex: the
// inventory's table when cpu (the processor's inventory entry) has one, else
// the recorded one; null when there is none or it holds fewer than vectors
// gates.
uint8_t* _interruptTable(Cpu* cpu, int32_t cpuIndex, int32_t vectors);

}  // namespace QXC
