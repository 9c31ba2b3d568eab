/*
 * Maps addresses to loaded libraries through dladdr. A library's load base serves as its instance
 * handle, so what win32ModuleOfAddress returns can be passed to GetModuleFileNameA.
 */
#include "win32/module_file.h"

#include <dlfcn.h>

#include <cstdio>
#include <cstring>

HMODULE win32ModuleOfAddress(const void* address) {
  Dl_info info{};
  if (dladdr(address, &info) == 0) return nullptr;
  return info.dli_fbase;
}

DWORD GetModuleFileNameA(HMODULE module, char* fileName, DWORD size) {
  if (fileName == nullptr || size == 0) return 0;
  Dl_info info{};
  if (module == nullptr || dladdr(module, &info) == 0 || info.dli_fname == nullptr) {
    fileName[0] = '\0';
    return 0;
  }
  size_t length = std::strlen(info.dli_fname);
  // size is at least 1 here, so size - 1 cannot wrap.
  if (length > size - 1) length = size - 1;
  std::memcpy(fileName, info.dli_fname, length);
  fileName[length] = '\0';
  return static_cast<DWORD>(length);
}

BOOL PathRemoveFileSpecA(char* path) {
  if (path == nullptr) return FALSE;
  // A leading separator stays: "/lib" becomes "/", while "/a/lib" becomes "/a".
  char* last = nullptr;
  for (char* p = path; *p != '\0'; ++p) {
    if (*p == '\\' || *p == '/') last = p;
  }
  if (last == nullptr) {
    if (*path == '\0') return FALSE;
    *path = '\0';
    return TRUE;
  }
  *(last == path ? last + 1 : last) = '\0';
  return TRUE;
}

