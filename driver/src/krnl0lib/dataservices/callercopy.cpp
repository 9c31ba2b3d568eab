/*
 * Copies data between kernel memory and a caller that may be kernel code or an application.
 * nt::isKernelOwned picks the way: a plain memcpy, or the checked copy, whose failure becomes
 * QXERROR_INVALID_ADDRESS.
 */
#include "krnl0lib/dataservices/callercopy.h"

#include "nt/mm.h"
#include "nt/user_range.h"
#include "qxerror.h"

#include <cstring>

namespace QXC {

int32_t _copyFromCaller(void* kernel, const void* caller, size_t size) {
  if (size == 0) return 0;
  if (nt::isKernelOwned(caller, size)) {
    std::memcpy(kernel, caller, size);
    return 0;
  }
  return nt::copyFromUser(kernel, caller, size) == 0 ? 0 : QXERROR_INVALID_ADDRESS;
}

int32_t _copyToCaller(void* caller, const void* kernel, size_t size) {
  if (size == 0) return 0;
  if (nt::isKernelOwned(caller, size)) {
    std::memcpy(caller, kernel, size);
    return 0;
  }
  return nt::copyToUser(caller, kernel, size) == 0 ? 0 : QXERROR_INVALID_ADDRESS;
}

}  // namespace QXC
