// The driver's composition root: the one library that knows every service,
// module and controller driver. The driver entry installs what it composes
// into the layers below before it creates the Kernel; those layers declare
// what they need and never name the classes that fill it.
#pragma once

#include "krnl0lib/frame/kernel.h"
#include "krnl0lib/frame/kernelcomposition.h"

namespace QXC {

// _createServices, _createModules and _registerKernelExports (declared with the
// Kernel) are defined here.

// Installs the Kernel's composition, the adapter factory's controller
// constructors, and what the real-time core reaches above it (the parcel
// service's device nodes, the task service's thread-request pipes).
void _installDriverComposition();
// Hands the Win32 service the emulated libraries it offers.
void _installW32Catalogue();

// The Kernel's system device node over the PDO of its AddDevice.
int32_t _createSystemDevice(Kernel* kernel, DEVICE_OBJECT* physicalDeviceObject);

}  // namespace QXC
