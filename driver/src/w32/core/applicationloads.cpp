// The application's side of the library loader travels over the remote call
// channel into the application process. Until that channel is in the driver
// every such call fails as a call the application could not carry out.
#include "w32/core/applicationloads.h"

#include "qxerror.h"

namespace QXC::W32 {

int32_t _loadKernelThroughApplication(const char* /*moduleName*/) { return QXERROR_NOT_SUPPORTED; }

uint32_t _applicationModuleFileName(bool /*wide*/, void* /*buffer*/, uint32_t /*size*/) { return 0; }

}  // namespace QXC::W32
