// The providers of the core API sets (their exports in coreexports.h), and
// kernelbase.dll, which offers nothing.
#pragma once

#include "w32/core/consoleexports.h"
#include "w32/core/environmentexports.h"
#include "w32/core/heapexports.h"
#include "w32/core/interlockedexports.h"
#include "w32/core/libraryloader.h"
#include "w32/core/memoryexports.h"
#include "w32/core/processthreadsexports.h"
#include "w32/core/coresets.h"
#include "w32/core/synchexports.h"
#include "w32/core/threadpoolexports.h"
#include "w32/core/w32exports.h"

namespace QXC::W32 {

QXC_W32_PROVIDER(ApiCoreFibersV110, ExportProvider, "api-ms-win-core-fibers-l1-1-0.dll")
QXC_W32_PROVIDER(ApiCoreFibersV111, ApiCoreFibersV110, "api-ms-win-core-fibers-l1-1-1.dll")
QXC_W32_PROVIDER(ApiCoreRtlSupport, ExportProvider, "api-ms-win-core-rtlsupport-l1-1-0.dll")
QXC_W32_PROVIDER(ApiCoreUtil, ExportProvider, "api-ms-win-core-util-l1-1-0.dll")
QXC_W32_PROVIDER(ApiKernelBase, ExportProvider, "kernelbase.dll")

}  // namespace QXC::W32
