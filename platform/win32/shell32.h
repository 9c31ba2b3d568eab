// The application's shell32.dll and ole32.dll's task memory: the shell
// folders of the sandbox's drive C: (the public documents folder among
// them), by CSIDL and by known-folder id.
#pragma once

#include "win32/modules.h"
#include "win32/types.h"

#include <cstdint>

namespace win32::shell32 {

constexpr int32_t kSOk = 0;
constexpr int32_t kEInvalidArg = int32_t(0x80070057u);
constexpr int32_t kPathNotFound = int32_t(0x80070003u);  // HRESULT_FROM_WIN32(ERROR_PATH_NOT_FOUND)
constexpr int32_t kFileNotFound = int32_t(0x80070002u);  // HRESULT_FROM_WIN32(ERROR_FILE_NOT_FOUND)

int32_t SHGetFolderPathW(void* window, int32_t csidl, void* token, DWORD flags, WCHAR* path);
int32_t SHGetFolderPathA(void* window, int32_t csidl, void* token, DWORD flags, char* path);
int32_t SHGetFolderPathAndSubDirW(void* window, int32_t csidl, void* token, DWORD flags, const WCHAR* subDir,
                                  WCHAR* path);
int32_t SHGetFolderPathAndSubDirA(void* window, int32_t csidl, void* token, DWORD flags, const char* subDir,
                                  char* path);
int32_t SHGetKnownFolderPath(const void* folder, DWORD flags, void* token, WCHAR** path);
void CoTaskMemFree(void* block);
// The blocks SHGetKnownFolderPath handed out and CoTaskMemFree did not free (for tests).
int32_t taskMemoryInUse();

}  // namespace win32::shell32

namespace win32 {
ModuleExports shell32Exports();
ModuleExports ole32Exports();
}  // namespace win32
