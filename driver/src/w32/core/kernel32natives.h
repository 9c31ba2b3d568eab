// kernel32.dll's own exports that run in the real-time kernel without state of
// the Win32 process or thread: processor numbers, the NUMA node, the profile
// functions (answered from their defaults, no file is read) and the package
// query.
#pragma once

#include "w32/core/w32exports.h"

#include <cstdint>

namespace QXC::W32 {

// PROCESSOR_NUMBER.
struct ProcessorNumber {
  uint16_t Group;
  uint8_t Number;
  uint8_t Reserved;
};
static_assert(sizeof(ProcessorNumber) == 4);

// APPMODEL_ERROR_NO_PACKAGE.
constexpr uint32_t kNoPackage = 15700;

struct Kernel32Natives {
  static QX_MSABI uint32_t GetCurrentProcessorNumber();
  static QX_MSABI void GetCurrentProcessorNumberEx(ProcessorNumber* number);
  static QX_MSABI int32_t GetNumaHighestNodeNumber(uint32_t* node);
  static QX_MSABI uint32_t GetCurrentPackageId(uint32_t* length, uint8_t* buffer);
  static QX_MSABI uint32_t GetPrivateProfileIntA(const char* section, const char* key, int32_t value,
                                                 const char* file);
  static QX_MSABI uint32_t GetPrivateProfileStringA(const char* section, const char* key, const char* value,
                                                    char* buffer, uint32_t size, const char* file);
  static QX_MSABI uint32_t GetPrivateProfileStringW(const char16_t* section, const char16_t* key,
                                                    const char16_t* value, char16_t* buffer, uint32_t size,
                                                    const char16_t* file);
};

}  // namespace QXC::W32
