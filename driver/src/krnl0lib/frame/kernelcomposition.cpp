#include "krnl0lib/frame/kernelcomposition.h"

namespace QXC {

namespace {
// Installed by the driver entry before the Kernel exists.
const KernelComposition* installedComposition = nullptr;
}  // namespace

void _installKernelComposition(const KernelComposition* composition) { installedComposition = composition; }

const KernelComposition* _kernelComposition() { return installedComposition; }

}  // namespace QXC
