// The application's ntdll.dll, as far as forwarded calls reach it: the
// Windows version (RtlGetVersion), the kernel32 answer as an NTSTATUS.
#pragma once

#include "win32/modules.h"
#include "win32/types.h"

#include <cstdint>

namespace win32::ntdll {

int32_t RtlGetVersion(void* info);

}  // namespace win32::ntdll

namespace win32 {
ModuleExports ntdllExports();
}  // namespace win32
