// The installed calls of the real-time core (see realtimecalls.h), and the
// task level as the layers at and below the frame reach it.
#include "krnl0lib/frame/realtimecalls.h"

#include "cpl/errorreport.h"
#include "hw/percpu.h"
#include "kernel/krnlobject.h"
#include "qxerror.h"

namespace QXC {

namespace {
constexpr const char* kSource = "krnl0lib\\krnltask";
const FrameRealTimeCalls* volatile installedCalls = nullptr;
}  // namespace

void _installFrameRealTimeCalls(const FrameRealTimeCalls* calls) {
  __atomic_store_n(&installedCalls, calls, __ATOMIC_RELEASE);
}

const FrameRealTimeCalls* _frameRealTimeCalls() { return __atomic_load_n(&installedCalls, __ATOMIC_ACQUIRE); }

int32_t _runAtTaskLevel(const char* name, const _Closure<int32_t()>& call) {
  if (const FrameRealTimeCalls* calls = _frameRealTimeCalls()) return calls->runAtTaskLevel(name, call);
  // Without the real-time core no dispatcher runs: a Windows thread runs the
  // call itself, as it does where no dispatcher runs.
  const uint8_t level = _executionLevel();
  if (level != kLevelTask && level != kLevelWindows) {
    return _reportError(QXERROR_WRONG_CONTEXT, "%s not executeable in this context", kSource, __LINE__, name);
  }
  return call.invoke();
}

}  // namespace QXC
