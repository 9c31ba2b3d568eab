// What the driver's composition root (driver/src/root, the one library that
// knows every service, module and controller driver) hands the Kernel before
// it constructs it: the module factory and the Kernel's own exports. The
// Kernel keeps the phases and the order; which classes fill them is the
// root's. Without a composition the Kernel has no modules and no exports.
#pragma once

namespace QXC {

class Kernel;

struct KernelComposition {
  // The module factory: the seven modules in their order.
  void (*createModules)(Kernel* kernel);
  // Enters the Kernel's own functions in the ordinal registry of kernel DLLs.
  void (*registerKernelExports)();
};

// Installs the composition (null removes it); the Kernel reads it when it is
// constructed and when it activates.
void _installKernelComposition(const KernelComposition* composition);
const KernelComposition* _kernelComposition();

}  // namespace QXC
