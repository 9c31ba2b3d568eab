// The simulated PC of the program's process: the machine that
// ORVANE_MACHINE describes (or the built-in one), with its wires, cameras
// and bridges, brought up before the camera list is built.
#pragma once

#include <string>

namespace gevbench {

// False, with the reason printed, when the description or the PC is bad.
// The real-time path has the driver activated too.
bool bringUpMachine(bool activateDriver);
void takeMachineDown();

}  // namespace gevbench
