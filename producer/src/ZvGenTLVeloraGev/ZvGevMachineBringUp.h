// The simulated PC of a process that hosts the producer and the driver: the
// machine named by ORVANE_MACHINE (or the built-in one) is brought up on the
// first device open, and the system's start activates the driver once, as
// Windows' start would.
#pragma once

void ZvInstallMachineBringUp();
// Unloads the drivers and takes the PC down; the host calls it before it
// exits, on one of its own threads, after GCCloseLib.
void ZvTakeMachineDown();
