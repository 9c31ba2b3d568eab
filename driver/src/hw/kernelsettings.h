// What the memory and processor layers read of the Kernel's settings. The
// frame keeps them in its Kernel and installs the answers with it; before
// the Kernel exists and after it is gone the answers are false and null.
#pragma once

namespace QXC {

struct KernelSettings {
  // A double free bug-checks instead of being only reported.
  bool (*bugCheckOnDoubleFree)();
  // Windows's RtlGetEnabledExtendedFeatures, where its version has one.
  void* (*enabledExtendedFeaturesRoutine)();
};

// Null removes them.
void _installKernelSettings(const KernelSettings* settings);

bool _kernelBugChecksOnDoubleFree();
void* _kernelEnabledExtendedFeaturesRoutine();

}  // namespace QXC
