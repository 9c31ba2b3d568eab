// The providers of the core API sets (their exports in coreexports.h), and
// kernelbase.dll, which offers nothing.
#pragma once

#include "w32/core/libraryloader.h"
#include "w32/core/coresets.h"
#include "w32/core/synchexports.h"
#include "w32/core/w32exports.h"

namespace QXC::W32 {

// Each row gives a provider class, its base and the library name it answers for. That name has to
// match what a kernel DLL's import table contains, version digits included: l1-1-0 and l1-1-1 are
// different libraries. ApiCoreFibersV110 must stand before ApiCoreFibersV111, since a base class
// has to be complete before another class derives from it.
QXC_W32_PROVIDER(ApiCoreConsole, ExportProvider, "api-ms-win-core-console-l1-1-0.dll")
QXC_W32_PROVIDER(ApiCoreFibersV110, ExportProvider, "api-ms-win-core-fibers-l1-1-0.dll")
QXC_W32_PROVIDER(ApiCoreFibersV111, ApiCoreFibersV110, "api-ms-win-core-fibers-l1-1-1.dll")
QXC_W32_PROVIDER(ApiCoreHeap, ExportProvider, "api-ms-win-core-heap-l1-1-0.dll")
QXC_W32_PROVIDER(ApiCoreInterlocked, ExportProvider, "api-ms-win-core-interlocked-l1-1-0.dll")
QXC_W32_PROVIDER(ApiCoreMemory, ExportProvider, "api-ms-win-core-memory-l1-1-0.dll")
QXC_W32_PROVIDER(ApiCoreProcessEnvironment, ExportProvider, "api-ms-win-core-processenvironment-l1-1-0.dll")
QXC_W32_PROVIDER(ApiCoreProcessThreads, ExportProvider, "api-ms-win-core-processthreads-l1-1-0.dll")
QXC_W32_PROVIDER(ApiCoreRtlSupport, ExportProvider, "api-ms-win-core-rtlsupport-l1-1-0.dll")
QXC_W32_PROVIDER(ApiCoreThreadpool, ExportProvider, "api-ms-win-core-threadpool-l1-1-0.dll")
QXC_W32_PROVIDER(ApiCoreUtil, ExportProvider, "api-ms-win-core-util-l1-1-0.dll")
QXC_W32_PROVIDER(ApiKernelBase, ExportProvider, "kernelbase.dll")

}  // namespace QXC::W32
