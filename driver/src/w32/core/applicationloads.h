// What the library loader asks of the application process that owns the
// calling task: the forwarded calls of the user-mode interface library.
#pragma once

#include <cstdint>

namespace QXC::W32 {

// Has the application's interface library load the kernel DLL moduleName
// for the calling task's process (its QX_loadKernel with flags 0x3144) and
// answers that call's result: 0 when the file is now loaded.
int32_t _loadKernelThroughApplication(const char* moduleName);

// The application's GetModuleFileNameA/W(NULL, buffer, size): the path of
// its executable and its result, 0 when the call failed.
uint32_t _applicationModuleFileName(bool wide, void* buffer, uint32_t size);

}  // namespace QXC::W32
