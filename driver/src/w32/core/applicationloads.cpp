// The application's side of the library loader: the calls that travel
// over the remote-call channel into the application process.
#include "w32/core/applicationloads.h"

#include "w32/core/w32forward.h"

namespace QXC::W32 {

namespace {
// The flags the user-mode library's QX_loadKernel is asked with.
constexpr uint32_t kLoadOnBehalfFlags = 0x3144;
}  // namespace

int32_t _loadKernelThroughApplication(const char* moduleName) {
  int32_t handle = 0;
  int32_t status = 0;
  const uint64_t result = _RpcForward<QX_loadKernel>::call("OrvaneDrv.dll", "QX_loadKernel", &handle, moduleName,
                                                          nullptr, 0, kLoadOnBehalfFlags, &status);
  // The result keeps 0 when the forward failed, which would read as a load
  // that succeeded: the forward's status comes first.
  return status != 0 ? status : int32_t(result);
}

uint32_t _applicationModuleFileName(bool /*wide*/, void* /*buffer*/, uint32_t /*size*/) { return 0; }

}  // namespace QXC::W32
