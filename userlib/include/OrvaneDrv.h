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

#define QX_API_USER_DECLARE(kind, index, name, parameters, arguments) ORVANEDRV_API int32_t name parameters;
QX_API_TABLE(QX_API_USER_DECLARE)
#undef QX_API_USER_DECLARE
