// The exception exports of kernel32.dll and its API sets: RaiseException,
// RtlCaptureContext, RtlUnwindEx, RtlVirtualUnwind, RtlLookupFunctionEntry
// and RtlPcToFileHeader, native in the real-time kernel.
#pragma once

#include "w32/core/exceptiondispatch.h"

namespace QXC::W32 {

struct ExceptionExports {
  // Entries that take the caller's registers first (exceptionentry.S).
  static constexpr auto& RaiseException = _w32RaiseException;
  static constexpr auto& RtlUnwindEx = _w32RtlUnwindEx;
  // The caller's registers at its call, continuing after it.
  static constexpr auto& RtlCaptureContext = _captureContext;

  static QX_MSABI RUNTIME_FUNCTION* RtlLookupFunctionEntry(uint64_t controlPc, uint64_t* imageBase, void* history);
  static QX_MSABI uint64_t RtlPcToFileHeader(uint64_t address, uint64_t* imageBase);
  static QX_MSABI ExceptionRoutine RtlVirtualUnwind(uint32_t kind, uint64_t imageBase, uint64_t controlPc,
                                                   RUNTIME_FUNCTION* entry, CONTEXT* context, void** handlerData,
                                                   uint64_t* establisherFrame, void* contextPointers);
};

}  // namespace QXC::W32
