// The dispatch codes of the QX_ interface, in one table that both sides of a
// call are generated from: the driver registers its dispatch entries by these
// codes and the user-mode library builds its call blocks from them, so a code
// or a signature can never differ between the two.
//
// QX_API(kind, index, name, parameters, arguments)
//   kind        NEW (code = index) or CLASSIC (code = 0x80000000 | index)
//   parameters  the parameter list with names, in declaration order
//   arguments   the parameter names, in the same order
//
// Widths as on Windows: a `long` of the interface is 32 bits (int32_t here).
#pragma once

#include <cstdint>

#include <cstddef>

// System information: the driver fills the words its size names (674 or 680
// bytes) and writes no other byte.
struct QXSystemInformation {
  int32_t structSize;
  uint8_t data[676];
};
static_assert(sizeof(QXSystemInformation) == 680);

struct QXProcessorInformation {
  int32_t structSize;  // 24
  int32_t index;
  int32_t reserved;
  int32_t number;
  int32_t temperature;        // degrees Celsius
  int32_t temperatureTarget;  // TjMax, degrees Celsius
};
static_assert(sizeof(QXProcessorInformation) == 24);
static_assert(offsetof(QXProcessorInformation, temperature) == 16);
struct QXXmlInfo;

#define QX_API_TABLE(QX_API)                                                                          \
  QX_API(NEW, 2, QX_setDriverConfig, (const char* module, int32_t configType, const void* pData),    \
         (module, configType, pData))                                                                  \
  QX_API(NEW, 9, QX_getEnvironmentVariable,                                                            \
         (const char* name, char* value, int32_t size, int32_t* length, int32_t flags),                \
         (name, value, size, length, flags))                                                           \
  QX_API(NEW, 24, QX_openXmlFile, (int32_t* phXml, int32_t hParent, const char* fileName, int32_t flags), \
         (phXml, hParent, fileName, flags))                                                            \
  QX_API(NEW, 27, QX_openXmlFileFromBuffer, (int32_t* phXml, void* buffer, int32_t size, int32_t flags), \
         (phXml, buffer, size, flags))                                                                 \
  QX_API(NEW, 44, QX_enumEnvironmentVariables,                                                         \
         (int32_t index, char* buffer, int32_t size, int32_t* length, int32_t flags),                  \
         (index, buffer, size, length, flags))                                                         \
  QX_API(NEW, 114, QX_getEventState, (int32_t hEvent, uint32_t* pState), (hEvent, pState))             \
  QX_API(NEW, 119, QX_waitForEvent, (int32_t hEvent, int32_t timeout, int32_t flags),                  \
         (hEvent, timeout, flags))                                                                     \
  QX_API(NEW, 171, QX_getSharedMemEx, (int32_t hMem, void** ppMem, int32_t flags), (hMem, ppMem, flags)) \
  QX_API(NEW, 194, QX_initProcess,                                                                     \
         (char* pQXDebugString, int32_t* pKernelVersion, int32_t* pKernelBuildNumber,                  \
          uint64_t* pBaseAddress, int32_t* pRealTimeStatus, const char* pEnvironmentStrings, int32_t flags), \
         (pQXDebugString, pKernelVersion, pKernelBuildNumber, pBaseAddress, pRealTimeStatus,            \
          pEnvironmentStrings, flags))                                                                  \
  QX_API(NEW, 228, QX_loadDriver, (int32_t flags), (flags))                                            \
  QX_API(NEW, 233, QX_closeEvent, (int32_t hEvent), (hEvent))                                          \
  QX_API(NEW, 235, QX_setEvent, (int32_t hEvent), (hEvent))                                            \
  QX_API(NEW, 255, QX_getDriverConfig, (const char* module, int32_t configType, void* pData),          \
         (module, configType, pData))                                                                  \
  QX_API(NEW, 316, QX_validateHandle, (int32_t handle, void** ppObject, int32_t flags),                \
         (handle, ppObject, flags))                                                                    \
  QX_API(NEW, 328, QX_getXmlContent,                                                                   \
         (int32_t hXml, int32_t element, char* buffer, int32_t size, int32_t* length, int32_t flags),  \
         (hXml, element, buffer, size, length, flags))                                                 \
  QX_API(NEW, 344, QX_activateDriver, (void* pConfig, int32_t flags), (pConfig, flags))                \
  QX_API(NEW, 349, QX_exitProcess, (int32_t flags), (flags))                                           \
  QX_API(NEW, 359, QX_closeXmlFile, (int32_t hXml, int32_t flags), (hXml, flags))                      \
  QX_API(NEW, 381, QX_prepareDriver, (const void* pConfig, int32_t flags), (pConfig, flags))           \
  QX_API(NEW, 386, QX_createEvent, (int32_t* phEvent, const char* name, int32_t flags),                \
         (phEvent, name, flags))                                                                       \
  QX_API(NEW, 429, QX_enumXmlElements,                                                                 \
         (int32_t hXml, int32_t element, int32_t index, int32_t* child, char* name, int32_t flags),    \
         (hXml, element, index, child, name, flags))                                                   \
  QX_API(NEW, 481, QX_emptyFunction, (int32_t flags), (flags))                                         \
  QX_API(NEW, 495, QX_enumXmlAttributes,                                                               \
         (int32_t hXml, int32_t element, int32_t index, int32_t* length, char* name, int32_t flags),   \
         (hXml, element, index, length, name, flags))                                                  \
  QX_API(NEW, 504, QX_pulseEvent, (int32_t hEvent), (hEvent))                                          \
  QX_API(NEW, 559, QX_freeHandle, (int32_t handle, int32_t flags), (handle, flags))                    \
  QX_API(NEW, 592, QX_resetEvent, (int32_t hEvent), (hEvent))                                          \
  QX_API(NEW, 604, QX_getDriverVersionAsString, (char* buffer, int32_t* size, int32_t flags),          \
         (buffer, size, flags))                                                                        \
  QX_API(NEW, 713, QX_getXmlAttribute,                                                                 \
         (int32_t hXml, int32_t element, char* buffer, int32_t size, int32_t* length, int32_t flags),  \
         (hXml, element, buffer, size, length, flags))                                                 \
  QX_API(NEW, 781, QX_getXmlInfo, (int32_t hXml, int32_t element, QXXmlInfo* pInfo, int32_t flags),    \
         (hXml, element, pInfo, flags))                                                                \
  QX_API(NEW, 786, QX_getProcessorInformation,                                                         \
         (int32_t processor, QXProcessorInformation* pInfo, int32_t flags), (processor, pInfo, flags))  \
  QX_API(NEW, 852, QX_unloadDriver, (int32_t flags), (flags))                                          \
  QX_API(NEW, 911, QX_allocHandle, (int32_t* phHandle, void* object, int32_t flags),                   \
         (phHandle, object, flags))                                                                    \
  QX_API(CLASSIC, 89, QX_closeHandle, (int32_t handle, int32_t flags), (handle, flags))                \
  QX_API(CLASSIC, 91, QX_getSystemInformation, (QXSystemInformation * pInfo, int32_t flags), (pInfo, flags))

// The dispatch code of each name: QXCODE_QX_emptyFunction and so on.
#define QX_API_CODE_NEW(index) (index)
#define QX_API_CODE_CLASSIC(index) (int32_t(0x80000000u | (index)))
#define QX_API_ENUM(kind, index, name, parameters, arguments) QXCODE_##name = QX_API_CODE_##kind(index),
enum QXDispatchCode : int32_t { QX_API_TABLE(QX_API_ENUM) };
#undef QX_API_ENUM

// Sizes of the two dispatch tables: classic indices 0..122, new codes 0..948.
constexpr int32_t QX_CLASSIC_SLOTS = 123;
constexpr int32_t QX_NEW_SLOTS = 949;

// The device-control codes of one call: device type 0x9600, METHOD_BUFFERED,
// FILE_ANY_ACCESS; the ten-word block in the caller's width.
constexpr uint32_t IOCTL_QX_CALL32 = 0x9600252C;  // ten 32-bit words, 40 bytes
constexpr uint32_t IOCTL_QX_CALL64 = 0x960025AC;  // ten 64-bit words, 80 bytes
constexpr uint32_t QX_CALL_WORDS = 10;

// The quiet bit of a flags parameter: no checks, no report, the raw code.
constexpr int32_t QX_FLAG_QUIET = 0x40000000;
