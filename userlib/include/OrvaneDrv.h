// OrvaneDrv user-mode interface library: the QX_ functions of applications.
//
// A process opens the driver once (QX_openDriver), calls QX_ functions, and
// closes it (QX_closeDriver). Every QX_ function sends one ten-word call
// block to the driver's system device, in the width of the calling process
// (IOCTL_QX_CALL32 for a 32-bit process, IOCTL_QX_CALL64 otherwise), and
// returns the result code that comes back in word 0.
//
// Result codes the library itself gives, without reaching the driver:
//   0x10370000  the process has not opened the driver
//   0x10090000  a 32-bit process passes an address that does not fit in 32 bits
//   0x10160xxx  the device request failed; xxx = the low 12 bits of the Win32 error
#pragma once

#include "qxapitable.h"

#include <cstdint>

#if defined(ORVANEDRV_BUILD)
#define ORVANEDRV_API extern "C" __attribute__((visibility("default")))
#else
#define ORVANEDRV_API extern "C"
#endif

// Opens the driver's system device for the calling process; 0 or a code.
// Opening it twice is refused (0x10190000) and leaves the first handle open.
ORVANEDRV_API int32_t QX_openDriver();
// Closes it again; 0, or 0x10370000 when the process had not opened it.
ORVANEDRV_API int32_t QX_closeDriver();
// One call by its dispatch code with up to nine argument words.
ORVANEDRV_API int32_t QX_callDriver(int32_t code, const uint64_t* arguments, uint32_t count);

// Pipes: the driver has no dispatch entry for them. The library makes the
// pipe's block as shared memory mapped into the process and puts into and
// gets from it with the driver's ring algorithms, on its own view; a pipe
// the driver made for the process is found by its handle. Codes as the
// driver's pipe functions give them; nothing is reported.
ORVANEDRV_API int32_t QX_createPipe(int32_t* phPipe, const char* name, int32_t itemSize, int32_t itemCount,
                                    int32_t hNotify, int32_t flags);
ORVANEDRV_API int32_t QX_removePipe(int32_t hPipe);
ORVANEDRV_API int32_t QX_getPipe(int32_t hPipe, void* pBuffer, int32_t length, int32_t* pLength, int32_t flags);
ORVANEDRV_API int32_t QX_putPipe(int32_t hPipe, const void* pBuffer, int32_t length, int32_t* pLength, int32_t flags);
ORVANEDRV_API int32_t QX_flushPipe(int32_t hPipe, int32_t flags);
// The process's view of a pipe's block (its header first), or null.
ORVANEDRV_API void* QX_getPipeView(int32_t hPipe);

// The RPC server of the process: the partner of the driver's RPC channel,
// whose tasks then call the process's library exports, reach its memory and
// are called back. Enabling twice is refused (0x10190000); disabling a
// process without a server answers 0x10370000.
ORVANEDRV_API int32_t QX_enableRpc();
ORVANEDRV_API int32_t QX_disableRpc();

// Functions that exist only in user mode (none reaches a driver function of
// its own name): shared blocks by handle, error texts, application threads
// and the device queries.
ORVANEDRV_API int32_t QX_createSharedMemEx(int32_t* phMem, const char* name, int32_t size, int32_t flags);
ORVANEDRV_API int32_t QX_freeSharedMemEx(int32_t hMem, int32_t flags);
ORVANEDRV_API int32_t QX_enumDevicesEx(const char* className, const char* busType, int32_t hEnumerator, int32_t index,
                                       char* pDeviceNameBuf, int32_t flags);
// Fills a QXDeviceInfo (structSize 1204); the driver keeps no texts to give.
ORVANEDRV_API int32_t QX_getDeviceInfo(const char* deviceName, void* pInfo, int32_t flags);
// The short name of a code's family; always answers.
ORVANEDRV_API int32_t QX_getErrorName(int32_t result, const char** ppName, int32_t flags);
// 0 when a long description exists; none are kept.
ORVANEDRV_API int32_t QX_getErrorDescription(int32_t result, const char* command, const char** ppText, int32_t flags);
ORVANEDRV_API int32_t QX_prepareThread(int32_t value);
// Starts routine(argument) on a thread of the calling process.
ORVANEDRV_API int32_t QX_createThread(int32_t (*routine)(void*), void* argument, int32_t flags);
ORVANEDRV_API int32_t QX_finishThread();

#define QX_API_USER_DECLARE(kind, index, name, parameters, arguments) ORVANEDRV_API int32_t name parameters;
QX_API_TABLE(QX_API_USER_DECLARE)
#undef QX_API_USER_DECLARE
