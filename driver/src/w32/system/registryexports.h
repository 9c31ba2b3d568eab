// The registry exports of kernel DLLs: every call goes to advapi32.dll of
// the application process, whose keys they are; the kernel keeps, opens
// and checks no key. The status the application's function returned is
// the result (0, ERROR_SUCCESS, when the call could not be made).
#pragma once

#include "w32/core/w32exports.h"

#include <cstdint>

namespace QXC::W32 {

// A set of static functions with no data, so calls share no state through it. Keys are plain
// 64-bit values that have meaning only in the application's process and must not be used as kernel
// handles.
struct RegistryExports {
  static QXC_W32_MS int32_t RegCloseKey(uint64_t key);
  // security is accepted to keep the parameter list of the Windows function, but it is not read:
  // the key is created with null attributes.
  static QXC_W32_MS int32_t RegCreateKeyExA(uint64_t key, const char* subKey, uint32_t reserved, const char* keyClass,
                                            uint32_t options, uint32_t desired, const void* security,
                                            uint64_t* result, uint32_t* disposition);
  static QXC_W32_MS int32_t RegCreateKeyExW(uint64_t key, const char16_t* subKey, uint32_t reserved,
                                            const char16_t* keyClass, uint32_t options, uint32_t desired,
                                            const void* security, uint64_t* result, uint32_t* disposition);
  // *nameCount and *classCount give the room in characters on entry, and are read before the
  // application changes them. A caller that loops over index must set both again before each call.
  static QXC_W32_MS int32_t RegEnumKeyExA(uint64_t key, uint32_t index, char* name, uint32_t* nameCount,
                                          uint32_t* reserved, char* keyClass, uint32_t* classCount,
                                          uint64_t* lastWrite);
  static QXC_W32_MS int32_t RegEnumKeyExW(uint64_t key, uint32_t index, char16_t* name, uint32_t* nameCount,
                                          uint32_t* reserved, char16_t* keyClass, uint32_t* classCount,
                                          uint64_t* lastWrite);
  static QXC_W32_MS int32_t RegOpenKeyExA(uint64_t key, const char* subKey, uint32_t options, uint32_t desired,
                                          uint64_t* result);
  static QXC_W32_MS int32_t RegOpenKeyExW(uint64_t key, const char16_t* subKey, uint32_t options, uint32_t desired,
                                          uint64_t* result);
  // classCount counts characters. Every output pointer after reserved refers to one 32-bit value,
  // except lastWrite, which needs 8 bytes.
  static QXC_W32_MS int32_t RegQueryInfoKeyA(uint64_t key, char* keyClass, uint32_t* classCount, uint32_t* reserved,
                                             uint32_t* subKeys, uint32_t* maxSubKeyLength, uint32_t* maxClassLength,
                                             uint32_t* values, uint32_t* maxValueNameLength,
                                             uint32_t* maxValueLength, uint32_t* securityDescriptor,
                                             uint64_t* lastWrite);
  static QXC_W32_MS int32_t RegQueryInfoKeyW(uint64_t key, char16_t* keyClass, uint32_t* classCount,
                                             uint32_t* reserved, uint32_t* subKeys, uint32_t* maxSubKeyLength,
                                             uint32_t* maxClassLength, uint32_t* values,
                                             uint32_t* maxValueNameLength, uint32_t* maxValueLength,
                                             uint32_t* securityDescriptor, uint64_t* lastWrite);
  // *dataBytes is the room in bytes on entry, in this variant and in the wide one. It must be set
  // whenever data is given, since the buffer is sized from it.
  static QXC_W32_MS int32_t RegQueryValueExA(uint64_t key, const char* name, uint32_t* reserved, uint32_t* type,
                                             uint8_t* data, uint32_t* dataBytes);
  static QXC_W32_MS int32_t RegQueryValueExW(uint64_t key, const char16_t* name, uint32_t* reserved,
                                             uint32_t* type, uint8_t* data, uint32_t* dataBytes);
  // dataBytes is passed by value and data is only read. For text it is the size in bytes and not
  // the number of characters.
  static QXC_W32_MS int32_t RegSetValueExA(uint64_t key, const char* name, uint32_t reserved, uint32_t type,
                                           const uint8_t* data, uint32_t dataBytes);
  static QXC_W32_MS int32_t RegSetValueExW(uint64_t key, const char16_t* name, uint32_t reserved, uint32_t type,
                                           const uint8_t* data, uint32_t dataBytes);
};

}  // namespace QXC::W32

// Turns an export name into the address of the member with the same name, so a member must be
// spelled exactly like its export. Self is not used.
#define QXC_W32_BODY_registry(Self, name) (&::QXC::W32::RegistryExports::name)
