// The application's registry as advapi32.dll offers it: one tree in
// memory (never the host's), below the predefined root keys, with the
// keys it opens as handles of the process. Names are compared without
// regard to case; string values are kept as UTF-16, and the narrow
// functions convert through the ANSI code page.
#pragma once

// The value types and dispositions are those of the kernel's registry.
#include "nt/registry.h"
#include "win32/modules.h"
#include "win32/types.h"

#include <cstdint>

using HKEY = void*;
using REGSAM = DWORD;

inline const HKEY HKEY_CLASSES_ROOT = reinterpret_cast<HKEY>(intptr_t(int32_t(0x80000000)));
inline const HKEY HKEY_CURRENT_USER = reinterpret_cast<HKEY>(intptr_t(int32_t(0x80000001)));
inline const HKEY HKEY_LOCAL_MACHINE = reinterpret_cast<HKEY>(intptr_t(int32_t(0x80000002)));
inline const HKEY HKEY_USERS = reinterpret_cast<HKEY>(intptr_t(int32_t(0x80000003)));

constexpr DWORD ERROR_NO_MORE_ITEMS = 259;

int32_t RegCloseKey(HKEY key);
int32_t RegCreateKeyExA(HKEY key, const char* subKey, DWORD reserved, const char* keyClass, DWORD options,
                        REGSAM desired, const void* security, HKEY* result, DWORD* disposition);
int32_t RegCreateKeyExW(HKEY key, const WCHAR* subKey, DWORD reserved, const WCHAR* keyClass, DWORD options,
                        REGSAM desired, const void* security, HKEY* result, DWORD* disposition);
int32_t RegOpenKeyExA(HKEY key, const char* subKey, DWORD options, REGSAM desired, HKEY* result);
int32_t RegOpenKeyExW(HKEY key, const WCHAR* subKey, DWORD options, REGSAM desired, HKEY* result);
int32_t RegEnumKeyExA(HKEY key, DWORD index, char* name, DWORD* nameCount, DWORD* reserved, char* keyClass,
                      DWORD* classCount, void* lastWrite);
int32_t RegEnumKeyExW(HKEY key, DWORD index, WCHAR* name, DWORD* nameCount, DWORD* reserved, WCHAR* keyClass,
                      DWORD* classCount, void* lastWrite);
int32_t RegQueryInfoKeyA(HKEY key, char* keyClass, DWORD* classCount, DWORD* reserved, DWORD* subKeys,
                         DWORD* maxSubKeyLength, DWORD* maxClassLength, DWORD* values, DWORD* maxValueNameLength,
                         DWORD* maxValueLength, DWORD* securityDescriptor, void* lastWrite);
int32_t RegQueryInfoKeyW(HKEY key, WCHAR* keyClass, DWORD* classCount, DWORD* reserved, DWORD* subKeys,
                         DWORD* maxSubKeyLength, DWORD* maxClassLength, DWORD* values, DWORD* maxValueNameLength,
                         DWORD* maxValueLength, DWORD* securityDescriptor, void* lastWrite);
int32_t RegQueryValueExA(HKEY key, const char* name, DWORD* reserved, DWORD* type, BYTE* data, DWORD* dataBytes);
int32_t RegQueryValueExW(HKEY key, const WCHAR* name, DWORD* reserved, DWORD* type, BYTE* data, DWORD* dataBytes);
int32_t RegSetValueExA(HKEY key, const char* name, DWORD reserved, DWORD type, const BYTE* data, DWORD dataBytes);
int32_t RegSetValueExW(HKEY key, const WCHAR* name, DWORD reserved, DWORD type, const BYTE* data, DWORD dataBytes);
// A key without subkeys.
int32_t RegDeleteKeyW(HKEY key, const WCHAR* subKey);

namespace win32 {
// Empties the tree and closes every key (a test's fresh registry).
void resetRegistry();
ModuleExports registryExports();
}  // namespace win32
