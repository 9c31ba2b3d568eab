// The installed process context (see processcontext.h).
#include "hw/processcontext.h"

namespace QXC {

namespace {
// Publishes one context pointer with release and reads it with acquire, so a caller that sees a
// context also sees the fields filled before it was installed; while it is null, work is refused
// and no heap is returned.
const ProcessContext* volatile installedContext = nullptr;
}  // namespace

void _installProcessContext(const ProcessContext* context) {
  __atomic_store_n(&installedContext, context, __ATOMIC_RELEASE);
}

bool _runInProcessContext(const _Closure<void()>& work) {
  const ProcessContext* context = __atomic_load_n(&installedContext, __ATOMIC_ACQUIRE);
  return context != nullptr && context->runInProcess(work);
}

Heap* _currentProcessHeap() {
  const ProcessContext* context = __atomic_load_n(&installedContext, __ATOMIC_ACQUIRE);
  return context != nullptr ? context->currentHeap() : nullptr;
}

}  // namespace QXC
