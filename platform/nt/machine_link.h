// The one place where the Windows stand-in reaches the simulated PC: its
// clock, its physical memory and its processors. Every routine works (with
// a neutral answer) while no machine exists, so that the parts that need no
// machine (registry, object namespace) run without one.
#pragma once

#include "nt/types.h"

#include <cstdint>
#include <functional>

namespace machine {
class Machine;
class Clock;
class PhysicalMemory;
}  // namespace machine

namespace nt {

machine::Machine* currentMachine();
// The clock and memory of the current machine; the caller must know one exists.
machine::Clock& machineClock();
machine::PhysicalMemory& physicalMemory();

// Machine time in 100 ns units since the machine was created; 0 without one.
uint64_t machineTime();
// Runs callback when the machine clock reaches deadline; returns its id.
uint64_t armClockTimer(uint64_t deadline, std::function<void()> callback);
bool cancelClockTimer(uint64_t id);
// Real time: returns once no processor's start-up holds the clock (a delay
// ends only after it, as if the start-up had taken no time); at once without
// a machine or in virtual time.
void waitOutClockHolds();

// Windows processors: those the machine lets Windows keep, numbered 0..n-1.
uint32_t windowsCpuCount();
// The Windows index of the calling thread's processor; -1 on a dedicated
// processor or when the thread is on none.
int currentWindowsCpu();
// True when the calling thread runs on a dedicated (non-Windows) processor.
bool onDedicatedCpu();
// Puts the calling thread on a Windows processor when it is on none yet.
void ensureOnWindowsCpu();
// Moves the calling Windows thread to Windows processor index.
void moveToWindowsCpu(uint32_t index);
// Takes the calling Windows thread off its processor (back to none, as before
// a placement for one call); a dedicated processor's thread stays.
void leaveWindowsCpu();
uint32_t numaNodeOfWindowsCpu(uint32_t index);
uint32_t highestNumaNode();

// The IRQL of the calling thread (its CR8); PASSIVE_LEVEL off any processor.
KIRQL readIrql();
void writeIrql(KIRQL irql);

// A bug check stops the machine: nothing of the stand-in (DPCs, timers) runs
// afterwards. The machine itself offers no stop, so this is a flag the
// stand-in's own activities check.
void stopMachine();
bool machineStopped();
void resetMachineStop();

}  // namespace nt
