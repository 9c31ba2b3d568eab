/*
 * Joins provider classes to their export lists, for core sets whose functions are declared in the
 * included headers. ApiCoreFibersV111 names ApiCoreFibersV110 as its base to build on that set's
 * exports, and ApiKernelBase registers none.
 */
#include "w32/core/coreproviders.h"

#include "w32/core/coreexports.h"
#include "w32/core/exceptionexports.h"
#include "w32/core/fiberexports.h"

namespace QXC::W32 {

QXC_W32_REGISTER(ApiCoreFibersV110, QXC_W32_API_CORE_FIBERS_V110)
QXC_W32_REGISTER_DERIVED(ApiCoreFibersV111, ApiCoreFibersV110, QXC_W32_API_CORE_FIBERS_V111)
QXC_W32_REGISTER(ApiCoreHeap, QXC_W32_API_CORE_HEAP)
QXC_W32_REGISTER(ApiCoreInterlocked, QXC_W32_API_CORE_INTERLOCKED)
QXC_W32_REGISTER(ApiCoreMemory, QXC_W32_API_CORE_MEMORY)
QXC_W32_REGISTER(ApiCoreProcessThreads, QXC_W32_API_CORE_PROCESS_THREADS)
QXC_W32_REGISTER(ApiCoreRtlSupport, QXC_W32_API_CORE_RTL_SUPPORT)
QXC_W32_REGISTER(ApiCoreUtil, QXC_W32_API_CORE_UTIL)
QXC_W32_REGISTER_NONE(ApiKernelBase)

}  // namespace QXC::W32
