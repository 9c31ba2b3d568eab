// The kernel-DLL family of the driver's API: load a PE DLL from a buffer, call its exports, ask for their addresses and names, make
// callbacks on them, and free it. Applications reach them through their
// dispatch codes, kernel DLLs through the ordinal registry.
#pragma once

#include "qxerror.h"

#include <cstdint>

namespace QXC {

// "Cannot load kernel on this system": a 32-bit image.
constexpr QXError QXERROR_KERNEL_32BIT = qxErrorCode(QXERROR_BAD_IMAGE, 4);
// "File '%S' already loaded, use count increased"
constexpr QXError QXERROR_KERNEL_ALREADY_LOADED = QXERROR_IMAGE_LOADED;
// QX_getKernelFunction across a 32-bit and a 64-bit process.
constexpr QXError QXERROR_KERNEL_MIXED_WIDTH = qxErrorCode(QXERROR_INVALID_HANDLE, 1, 1);

// The most file bytes a load takes: the largest image the loader places.
constexpr int32_t kMaxKernelFileBytes = 256 * 1024 * 1024;

// A file of the application's file system, through its file agent.
int QX_loadKernel(int32_t* phKernel, const char* dllName, const char* initProcName, void* pArgs, int32_t flags);
int QX_loadKernelFromBuffer(int32_t* phKernel, const char* dllName, const void* pBuffer, int32_t length,
                            const char* initProcName, void* pArgs, int32_t flags);
// QX_loadKernel of a file on partition hPartition (0: a Windows file).
int32_t _loadKernelFile(int32_t* phKernel, int32_t hPartition, const char* dllName, const char* initProcName,
                        void* pArgs, int32_t flags);
int QX_freeKernel(int32_t hKernel);
int QX_execKernelFunction(int32_t hKernel, const char* name, void* pArgs, void* pContext, int32_t flags);
int QX_execKernelFunctionEx(int32_t hKernel, const char* name, int32_t hArgs, int32_t hContext, int32_t flags);
int QX_getKernelFunction(int32_t hKernel, const char* name, void** ppRelocated, int32_t flags);
int QX_enumKernelFunctions(int32_t hKernel, int32_t index, char* pName, int32_t flags);
int QX_execKernelCommand(int32_t hKernel, int32_t command, void* pParam, int32_t flags);
int QX_createKernelCallBack(int32_t* phCallBack, int32_t hKernel, const char* name, void* pArgs, int32_t flags,
                            int32_t prio);
int QX_testKernelExec(void* relocated, void* pArgs);

}  // namespace QXC
