// The installed calls of the real-time core (see realtimecore.h).
#include "hw/realtimecore.h"

namespace QXC {

namespace {
const RealTimeCoreCalls* volatile installedCalls = nullptr;
}  // namespace

void _installRealTimeCoreCalls(const RealTimeCoreCalls* calls) {
  __atomic_store_n(&installedCalls, calls, __ATOMIC_RELEASE);
}

const RealTimeCoreCalls* _realTimeCoreCalls() { return __atomic_load_n(&installedCalls, __ATOMIC_ACQUIRE); }

}  // namespace QXC
