// The installed Kernel settings (see kernelsettings.h).
#include "hw/kernelsettings.h"

namespace QXC {

namespace {
// Holds null until settings are installed. The release store and the acquire load pair up, so a
// reader that sees the pointer also sees the table filled in before it was installed.
const KernelSettings* volatile installedSettings = nullptr;

const KernelSettings* _settings() { return __atomic_load_n(&installedSettings, __ATOMIC_ACQUIRE); }
}  // namespace

void _installKernelSettings(const KernelSettings* settings) {
  __atomic_store_n(&installedSettings, settings, __ATOMIC_RELEASE);
}

bool _kernelBugChecksOnDoubleFree() {
  // One load serves both the null test and the call, so a removal in between cannot turn the
  // checked pointer into null.
  const KernelSettings* settings = _settings();
  return settings != nullptr && settings->bugCheckOnDoubleFree();
}

void* _kernelEnabledExtendedFeaturesRoutine() {
  const KernelSettings* settings = _settings();
  return settings != nullptr ? settings->enabledExtendedFeaturesRoutine() : nullptr;
}

}  // namespace QXC
