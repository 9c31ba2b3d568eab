// kernel32.dll's own exports over the Win32 process state: semaphore
// creation and opening by name, the native system information, the
// startup information, the process affinity query and the narrow file
// mapping (mappingexports.cpp).
#pragma once

#include "w32/core/w32exports.h"

#include <cstdint>

namespace QXC::W32 {

struct Kernel32Process {
  static QX_MSABI uint64_t CreateSemaphoreA(void* attributes, int32_t initial, int32_t maximum, const char* name);
  static QX_MSABI uint64_t CreateSemaphoreW(void* attributes, int32_t initial, int32_t maximum,
                                            const char16_t* name);
  static QX_MSABI uint64_t OpenSemaphoreA(uint32_t access, int32_t inherit, const char* name);
  static QX_MSABI void GetNativeSystemInfo(uint8_t* info);
  static QX_MSABI void GetStartupInfoA(uint8_t* info);
  static QX_MSABI int32_t GetProcessAffinityMask(uint64_t process, uint64_t* processMask, uint64_t* systemMask);
  static QX_MSABI uint64_t CreateFileMappingA(uint64_t file, void* attributes, uint32_t protection,
                                              uint32_t maximumHigh, uint32_t maximumLow, const char* name);
};

}  // namespace QXC::W32
