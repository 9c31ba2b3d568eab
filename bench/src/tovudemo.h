// TovuDemo, the demonstration build of the user-mode interface library,
// bound by ordinal and loaded (from the program's folder) at the first call
// of one of its functions, so that the comparison path runs without it.
#pragma once

#include "qxapitable.h"

#include <cstdint>

namespace gevbench::tovu {

// The function of an ordinal, loading the library first; null when the
// library or the function is missing.
void* procedure(uint16_t ordinal);

#define GEVBENCH_TOVU_FUNCTIONS(X)                                                                                  \
  X(13, QX_openDriver, (), ())                                                                                     \
  X(14, QX_closeDriver, (), ())                                                                                    \
  X(16, QX_getErrorName, (int32_t code, const char** name, int32_t flags), (code, name, flags))                    \
  X(19, QX_getErrorDescription, (int32_t code, const char* command, const char** text, int32_t flags),             \
    (code, command, text, flags))                                                                                  \
  X(29, QX_getSharedMemEx, (int32_t hMem, void** ppMem, int32_t flags), (hMem, ppMem, flags))                      \
  X(32, QX_setEvent, (int32_t hEvent), (hEvent))                                                                   \
  X(35, QX_waitForEvent, (int32_t hEvent, int32_t flags, int32_t timeout), (hEvent, flags, timeout))               \
  X(37, QX_createSharedMemEx, (int32_t* phMem, const char* name, int32_t size, int32_t flags),                     \
    (phMem, name, size, flags))                                                                                    \
  X(38, QX_freeSharedMemEx, (int32_t hMem, int32_t flags), (hMem, flags))                                          \
  X(39, QX_enumDevices, (const char* type, int32_t index, char* name, int32_t flags), (type, index, name, flags))   \
  X(41, QX_createThread, (int32_t(*routine)(void*), void* argument, int32_t flags), (routine, argument, flags))    \
  X(55, QX_loadKernel, (int32_t* phKernel, const char* dll, const char* init, void* args, int32_t flags),          \
    (phKernel, dll, init, args, flags))                                                                            \
  X(56, QX_freeKernel, (int32_t hKernel), (hKernel))                                                               \
  X(57, QX_execKernelFunction, (int32_t hKernel, const char* name, void* args, void* context, int32_t flags),      \
    (hKernel, name, args, context, flags))                                                                         \
  X(94, QX_memSet, (void* memory, int32_t value, int32_t size, int32_t flags), (memory, value, size, flags))       \
  X(130, QX_enumDevicesEx,                                                                                         \
    (const char* cls, const char* bus, int32_t hEnum, int32_t index, char* name, int32_t flags),                   \
    (cls, bus, hEnum, index, name, flags))                                                                         \
  X(511, QX_openNetworkAdapter, (int32_t* phAdapter, const char* name, QXNetworkAdapterConfig* config, int32_t flags), \
    (phAdapter, name, config, flags))                                                                              \
  X(513, QX_aggregateNetworkAdapter, (int32_t hAdapter, int32_t hLink, int32_t flags), (hAdapter, hLink, flags))   \
  X(516, QX_openNetworkAdapterEx,                                                                                  \
    (int32_t* phAdapter, int32_t hConnection, QXNetworkAdapterConfig* config, int32_t flags),                      \
    (phAdapter, hConnection, config, flags))                                                                       \
  X(517, QX_execNetworkCommand, (int32_t hInterface, int32_t command, void* param, int32_t flags),                 \
    (hInterface, command, param, flags))                                                                           \
  X(570, QX_enumCameras, (int32_t hObject, int32_t index, void* info, int32_t flags), (hObject, index, info, flags)) \
  X(574, QX_configCamera,                                                                                          \
    (int32_t hCamera, int32_t command, const char* name, int32_t index, void* data, int32_t length, int32_t flags), \
    (hCamera, command, name, index, data, length, flags))                                                          \
  X(579, QX_releaseCameraImage, (int32_t hStream, void* data, int32_t flags), (hStream, data, flags))              \
  X(580, QX_startCameraAcquisition, (int32_t hCamera, int32_t mode, int32_t flags), (hCamera, mode, flags))        \
  X(581, QX_stopCameraAcquisition, (int32_t hCamera, int32_t flags), (hCamera, flags))

// A function of the library that it cannot give answers this.
constexpr int32_t kNotLoaded = int32_t(0x10160000u | 126u);

#define GEVBENCH_TOVU_DECLARE(ordinal, name, parameters, arguments) int32_t name parameters;
GEVBENCH_TOVU_FUNCTIONS(GEVBENCH_TOVU_DECLARE)
#undef GEVBENCH_TOVU_DECLARE

// System information, with byte 17 (non-zero on a 64-bit system), which
// the user-mode library itself does not fill yet.
int32_t QX_getSystemInformation(QXSystemInformation* info, int32_t flags);

// The library's own: the process's file agent (the kernel DLL is read
// through it) and the driver's activation, by name.
int32_t QX_enableFileAgent();
int32_t QX_activateDriver(void* config, int32_t flags);

}  // namespace gevbench::tovu
