// The simulated PC of a host program that is not ours (a GenTL consumer, the
// wizard): its first open of a device brings the PC up inside the process,
// through the routine the composition of that process installs. Programs
// and tests that build their own PC install none.
#pragma once

namespace win32 {

// Builds the process's PC; false when it could not (the routine reports why).
using MachineBringUp = bool (*)();

void installMachineBringUp(MachineBringUp bringUp);

// True when the process has a simulated Windows, bringing the PC up first
// with the installed routine when it has none yet.
bool ensureMachine();

}  // namespace win32
