// What a dedicated CPU does after a start-up IPI: it runs the start-up page
// from its reset state, in real mode at the page the vector names, through
// protected mode and paging into 64-bit mode.
//
// Those stages cannot run natively on the host, so they are interpreted here,
// for exactly the instruction set that start-up code uses (real-mode segment
// loads, control-register and descriptor-table loads, far jumps, MSR and port
// access, byte stores of the progress byte, 64-bit immediates and an indirect
// jump). Memory accesses go to the simulated physical memory, through the
// 4-level page tables once paging is on; control registers, EFER and the
// descriptor-table registers land in the CPU's register file.
//
// Code in simulated physical memory (what the driver wrote at run time) is
// interpreted; a 64-bit jump to an address outside it enters the driver image
// itself, natively, on the CPU's thread. The stack pointer the code loaded is
// kept in the result: native code keeps running on the host thread's stack.
#pragma once

#include <cstdint>
#include <functional>
#include <string>

namespace machine {

class Cpu;

struct StartupResult {
  enum class End {
    Halted,     // HLT (the CPU then waits, parked, until INIT or machine stop)
    Native,     // a 64-bit jump to code outside simulated memory
    Fault,      // an instruction that start-up code has no business running
    Reset,      // INIT arrived while it ran
  };
  End end = End::Halted;
  uint64_t rip = 0;          // linear address of the last instruction or jump target
  uint64_t rsp = 0;          // stack pointer the code loaded
  std::string fault;         // what could not be run
  uint64_t instructions = 0;
};

// Runs the start-up code at physical page startPage (vector << 12) on cpu
// until it halts, faults, leaves for native code or initReset() says that an
// INIT arrived (polled between instructions).
StartupResult runStartupCode(Cpu& cpu, uint64_t startPage, const std::function<bool()>& initReset);

// Linear to physical through the CPU's current 4-level page tables; false when
// not present. With paging off the linear address is the physical one.
bool translateLinear(Cpu& cpu, uint64_t linear, uint64_t& physical);

}  // namespace machine
