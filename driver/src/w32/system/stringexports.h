// The string exports of kernel DLLs: the code-page conversions, answered
// from the thread's cache or, for ASCII text in code pages 1252 and 437,
// in the kernel, else by the application's kernel32; character types of
// CT_CTYPE1 below U+4000 from one table the application fills once; the
// comparisons always by the application.
#pragma once

#include "w32/core/w32exports.h"

#include <cstdint>

namespace QXC::W32 {

struct StringExports {
  static QXC_W32_MS int32_t CompareStringEx(const char16_t* localeName, uint32_t flags, const char16_t* first,
                                            int32_t firstCount, const char16_t* second, int32_t secondCount,
                                            void* versionInformation, void* reserved, uint64_t parameter);
  static QXC_W32_MS int32_t CompareStringW(uint32_t locale, uint32_t flags, const char16_t* first, int32_t firstCount,
                                           const char16_t* second, int32_t secondCount);
  static QXC_W32_MS int32_t GetStringTypeW(uint32_t infoType, const char16_t* source, int32_t count,
                                           uint16_t* types);
  static QXC_W32_MS int32_t MultiByteToWideChar(uint32_t codePage, uint32_t flags, const char* input,
                                                int32_t inputLength, char16_t* output, int32_t outputCapacity);
  static QXC_W32_MS int32_t WideCharToMultiByte(uint32_t codePage, uint32_t flags, const char16_t* input,
                                                int32_t inputLength, char* output, int32_t outputCapacity,
                                                const char* defaultChar, int32_t* usedDefault);
};

// The character-type table of CT_CTYPE1 for U+0000 to U+3FFF, shared by
// every process; filled once by the application of the first caller.
struct CharTypeTable {
  static constexpr int32_t kUnits = 0x4000;
  static uint16_t types[kUnits];
  static volatile uint8_t filled;
};

}  // namespace QXC::W32

#define QXC_W32_BODY_string(Self, name) (&::QXC::W32::StringExports::name)
