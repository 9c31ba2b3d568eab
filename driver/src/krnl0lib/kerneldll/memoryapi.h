// The small functions of the kernel-DLL family that stand in for a C runtime
// inside the real-time kernel: copying and filling memory, driver memory,
// raising an error, two system queries and the synchronous call of a
// function; and two obsolete ones that refuse.
#pragma once

#include <cstdint>

namespace QXC {

int QX_memCpy(void* pDst, const void* pSrc, int32_t size, int32_t flags);
int QX_memMove(void* pDst, const void* pSrc, int32_t size, int32_t flags);
int QX_memSet(void* pMem, int32_t value, int32_t size, int32_t flags);
int QX_malloc(void** ppAllocated, int32_t bytes, int32_t flags);
int QX_free(void* pAllocated, int32_t flags);
[[noreturn]] int QX_throwException(int32_t error, const char* pText, const char* pFile, int32_t line);
int QX_execSystemCall(const char* fileName, const char* funcName, void* pData, int32_t flags);
int QX_execSyncFunction(int32_t hHandler, void* proc, void* pArgs, int32_t flags);
int QX_enterQuietSection(int32_t flags);
int QX_releaseQuietSection(int32_t flags);

}  // namespace QXC
