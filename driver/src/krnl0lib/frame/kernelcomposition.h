// What the driver's composition root (driver/src/root, the one library that
// knows every service, module and controller driver) hands the Kernel before
// it constructs it: the module factory and the Kernel's own exports. The
// Kernel keeps the phases and the order; which classes fill them is the
// root's. Without a composition the Kernel has no modules and no exports.
#pragma once

#include "nt/types.h"

namespace QXC {

class Kernel;

struct KernelComposition {
  // The module factory: the seven modules in their order.
  void (*createModules)(Kernel* kernel);
  // Enters the Kernel's own functions in the ordinal registry of kernel DLLs.
  void (*registerKernelExports)();
  // Creates the system device node of the Kernel's AddDevice over the PDO and
  // enters it as the Kernel's systemDeviceNode: 0 or the reported code.
  int32_t (*createSystemDevice)(Kernel* kernel, DEVICE_OBJECT* physicalDeviceObject);
  // Puts what the libraries above lend the layers below into place for the
  // Kernel's lifetime (on) and takes it out again (off): the interrupt
  // sources and the scheduler of new hardware trees, the real-time core's and
  // the debug monitor's task operations.
  void (*wire)(bool on);
};

// Installs the composition (null removes it); the Kernel reads it when it is
// constructed and when it activates.
void _installKernelComposition(const KernelComposition* composition);
const KernelComposition* _kernelComposition();

}  // namespace QXC
