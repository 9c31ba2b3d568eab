// Copies between a caller's memory and kernel memory for the internal
// interfaces that kernel code and applications both reach: the driver's own
// memory directly, an application's only through the checked copies.
#pragma once

#include <cstddef>
#include <cstdint>

namespace QXC {

// 0 or QXERROR_INVALID_ADDRESS.
int32_t _copyFromCaller(void* kernel, const void* caller, size_t size);
int32_t _copyToCaller(void* caller, const void* kernel, size_t size);

}  // namespace QXC
