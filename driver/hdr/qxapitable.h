// The dispatch codes of the QX_ interface, in one table that both sides of a
// call are generated from: the driver registers its dispatch entries by these
// codes and the user-mode library builds its call blocks from them, so a code
// or a signature can never differ between the two.
//
// QX_API(kind, index, name, parameters, arguments)
//   kind        NEW (code = index) or CLASSIC (code = 0x80000000 | index);
//               CLASSIC_LIB is a classic code whose user-mode function the
//               library writes by hand (it also runs the callback thread)
//   parameters  the parameter list with names, in declaration order
//   arguments   the parameter names, in the same order
//
// Widths as on Windows: a `long` of the interface is 32 bits (int32_t here).
#pragma once

#include <cstdint>

#include <cstddef>

#include "qxcamera.h"
#include "qxnetwork.h"
#include "qxsocket.h"
#include "qxxml.h"

// System information: the driver fills the words its size names (674 or 680
// bytes) and writes no other byte.
struct QXSystemInformation {
  // Comes first so that it can be read before anything else is known about the block: its four
  // bytes say whether 674 or 680 bytes belong to the caller. Code that touches more than this word
  // has to look at the size first, because the type always describes the long form even when the
  // memory behind the pointer is the short one.
  int32_t structSize;
  // Kept as raw bytes, so a field at offset o of the structure is data[o - 4]; offset 16, for
  // example, is data[12]. In the 674-byte form only data[0] to data[669] exist, since 674 - 4 =
  // 670, and the last six bytes of the array belong to the long form alone. The array begins at
  // offset 4, so 32-bit words at offsets divisible by 4 are aligned, but 64-bit values need not be
  // and are best copied with memcpy.
  uint8_t data[676];
};
static_assert(sizeof(QXSystemInformation) == 680);

struct QXProcessorInformation {
  // The 24 counts this field too: six fields of four bytes.
  int32_t structSize;  // 24
  int32_t index;
  // Holds its place in the layout. Without it number would move from offset 12 to 8 and
  // temperature from 16 to 12, and both assertions below would fail.
  int32_t reserved;
  // Sits at offset 12. Neither its offset nor that of index is asserted, so exchanging the two
  // would still compile while each side built from a different header read the other's value.
  int32_t number;
  // At offset 16, after four 32-bit fields (4 * 4). It is signed, as is the target, so a
  // difference of the two can be taken directly without wrapping.
  int32_t temperature;        // degrees Celsius
  // The limit against which temperature is read: the remaining headroom is temperatureTarget -
  // temperature, for example 100 - 65 = 35 degrees. The result is negative when the reading lies
  // above the limit.
  int32_t temperatureTarget;  // TjMax, degrees Celsius
};
// Catches an added, removed or widened field. It can't see two fields of equal width changing
// places, which is why an offset is checked as well.
static_assert(sizeof(QXProcessorInformation) == 24);
// Pins the temperature pair: with temperature at 16 and a total of 24, exactly one more 32-bit
// field can follow it.
static_assert(offsetof(QXProcessorInformation, temperature) == 16);

// The routine of a callback: (pArgs, pContext) -> result code.
using QXCallBackRoutine = int32_t (*)(void* pArgs, void* pContext);

// The caller's execution context (QX_getCurrentContext): 28 bytes, or the
// first 20 in the short form.
#pragma pack(push, 1)
struct QXContextInformation {
  // Selects how much of the structure exists. The short form is the first five fields, 5 * 4 = 20
  // bytes, and ends right after processor; the long form adds the two stack fields, 20 + 8 = 28.
  // The quiet calls that may use the short form are those with QX_FLAG_QUIET set in flags.
  uint32_t structSize;  // 28 (20: short form, quiet calls only)
  // Signed because of the -1. The numbers are not a ranking throughout: 3 is a task, which is not
  // above level 2, so a test such as "contextLevel >= 2" would mix tasks with interrupts. Compare
  // for the exact values instead.
  int32_t contextLevel;  // 0 thread, 1 dispatch, 2 above dispatch, 3 task, 4 interrupt, -1 other
  // Unsigned here, while the task functions of the table take their handles as int32_t. The 32
  // bits are the same, but passing this field on involves a conversion, and comparing it with a
  // signed handle can draw a compiler warning. Test for 0 before using it as a handle.
  uint32_t hTask;        // the current task's handle, 0 when none
  // Zero can stand for "no task" because real priorities begin at QX_TASK_PRIORITY_MIN, which is
  // 1. If the minimum were ever lowered to 0, this field could no longer tell the two cases apart.
  int32_t priority;      // its effective priority, 0 when none
  // The last field of the short form: it starts at 16 and ends at 20. Inserting anything before it
  // would push it past the end of a 20-byte block.
  uint32_t processor;    // the CPU that executes the call
  // Starts at offset 20, the first byte behind the short form. With structSize 20 neither this
  // field nor the next may be read or written, since the memory there does not belong to the
  // block.
  int32_t stackSize;     // 28-byte form: the current task's stack size
  // In the same unit as stackSize, so the room left is stackSize - stackUsed: with 65536 and 4096,
  // for example, 61440 bytes remain.
  int32_t stackUsed;     // 28-byte form: its stack bytes used
};
#pragma pack(pop)
// Seven fields of four bytes make 28. Since they all have the same width, the packing adds or
// removes no byte here; what it does change is the alignment of the type, which becomes 1, so a
// block may start at any address.
static_assert(sizeof(QXContextInformation) == 28);
// One offset from each part of the layout: hTask and processor in the short form, stackUsed as the
// final field of the long form. They catch exchanged fields of equal width, which the size check
// lets through, but not an exchange of contextLevel with structSize, or of priority with a new
// neighbour of the same width, so keep the order by hand.
static_assert(offsetof(QXContextInformation, hTask) == 8 && offsetof(QXContextInformation, processor) == 16 &&
              offsetof(QXContextInformation, stackUsed) == 24);

// A task's saved registers (QX_getTaskContext): 184 bytes, packed.
#pragma pack(push, 1)
struct QXDebugMonitorContext {
  // The total is made up of 12 bytes for this field and the two 32-bit reserved words, 8 for
  // reserved2, 14 * 8 = 112 for the first register group, 6 * 8 = 48 for the second and 4 for
  // taskId: 12 + 8 + 112 + 48 + 4 = 184.
  uint32_t structSize;  // 184
  // Reserved words are part of the layout even though they have no meaning here: dropping one
  // would shift each register after it by four bytes.
  uint32_t reserved0;
  uint32_t reserved1;
  // Lies at offset 12, which is not a multiple of 8. This is the field for which the packing
  // matters: with natural alignment it would move to 16, rax to 24, and the whole structure would
  // grow from 184 to 192 bytes.
  uint64_t reserved2;
  // Fourteen registers, 8 bytes apart from offset 20: rax at 20, rsi at 20 + 4 * 8 = 52, r8 at 20
  // + 6 * 8 = 68, r15 at 124. The order isn't the processor's register numbering, in which rsp and
  // rbp are 4 and 5 and stand before rsi and rdi; here those two are in the next group. A register
  // number therefore can't be used as an index into this run. All of them are only 4-byte aligned,
  // so copy the values instead of keeping uint64_t pointers to them.
  uint64_t rax, rcx, rdx, rbx, rsi, rdi, r8, r9, r10, r11, r12, r13, r14, r15;
  // Continues directly behind r15: rsp at 132, rbp at 140, rip at 148, rflags at 156, cr3 at 164
  // and stackLimit at 172. The offsets leave a remainder of 4 when divided by 8, as in the group
  // above, so the same care with pointers to them applies.
  uint64_t rsp, rbp, rip, rflags, cr3, stackLimit;
  // An id, not a handle: QX_enumTasks reports the two through separate parameters, while functions
  // such as QX_getTaskContext take the handle. It fills the last four bytes, from 180 to 184, and
  // without the packing four bytes of padding would follow it.
  int32_t taskId;
};
#pragma pack(pop)
static_assert(sizeof(QXDebugMonitorContext) == 184);
// Checks the start of the first register group, its middle, the second group at four places and
// the final field. Registers not named here, such as rcx and rdx or rbp, could still be exchanged
// with a neighbour without an error, so the declaration order has to be kept with care.
static_assert(offsetof(QXDebugMonitorContext, rax) == 20 && offsetof(QXDebugMonitorContext, r8) == 68 &&
              offsetof(QXDebugMonitorContext, rsp) == 132 && offsetof(QXDebugMonitorContext, rip) == 148 &&
              offsetof(QXDebugMonitorContext, cr3) == 164 && offsetof(QXDebugMonitorContext, stackLimit) == 172 &&
              offsetof(QXDebugMonitorContext, taskId) == 180);

// Task priorities: a higher number wins.
constexpr int32_t QX_TASK_PRIORITY_MIN = 1;
// The usable range is 1 to 254, which leaves out both 0 and 255. Zero is already taken as "no
// task" by the priority field of QXContextInformation. Code that computes a priority, for instance
// by adding a distance to another one, has to keep the result in this range: 250 + 10 = 260 lies
// outside it.
constexpr int32_t QX_TASK_PRIORITY_MAX = 254;

// The settings of a serial port: 8 bytes without a size field.
#pragma pack(push, 1)
struct QXUartProperties {
  // The type is signed, so zero and negative rates can be expressed and have to be ruled out by a
  // check; a test for "not zero" alone would let -9600 through.
  int32_t baudRate;   // greater than 0
  // A letter, not a number. The common setting 9600 8n1 is baudRate 9600, dataBits 8, parity 'n'
  // and stopBits 1. The parity constants of the Windows serial interface are small integers and
  // can't be stored here unchanged, and a capital 'N' is a different value from 'n'.
  char parity;        // 'n', 'o', 'e', 'm', 's' (lower case only)
  // The number of bits itself, so a check is a plain comparison with 5 and 8. Being unsigned, a
  // negative number stored here turns into a large one and fails the upper bound: -1 becomes 255.
  uint8_t dataBits;   // 5 to 8
  // The count itself, unlike the Windows serial constants, in which 0 means one stop bit and 1
  // means one and a half. Copying such a constant here would turn "one" into 0, which is outside
  // the range, and "one and a half" into a valid 1.
  uint8_t stopBits;   // 1 or 2
  // Completes the eight bytes: 4 for the rate and four single bytes. As the value is carried along
  // without being looked at, no value of it can be an error, and whatever was stored comes back
  // with the rest of the settings.
  uint8_t further;    // copied, not interpreted
};

// The state of a serial port (QX_getUartState): 40 bytes.
struct QXUartState {
  // Counts the whole structure, the embedded properties included: 4 + 8 + 4 + 6 * 4 = 40. The
  // properties have no size field of their own, so this one covers them too.
  int32_t structSize;  // 40
  // Embedded by value at offsets 4 to 11, so any change to the length of QXUartProperties moves
  // everything below it. The same type is what QX_openUart and QX_openUartEx take through
  // pProperties, which lets settings read here be handed to an open call as they are.
  QXUartProperties properties;
  // At offset 12, right behind the properties (4 + 8).
  uint8_t modemStatus;
  // At offset 13. It has the same type as modemStatus, so only the offset check below would notice
  // if the two were exchanged.
  uint8_t lineStatus;
  // Stands in for the padding a compiler would otherwise insert. Under the packing nothing is
  // added automatically, so without these two bytes xmitCount would begin at 14 in place of 16 and
  // each counter would be misaligned.
  uint8_t reserved[2];
  // The first of six 32-bit values that follow one another from 16 to 36 in steps of 4. Only the
  // first and the last of them have their offset asserted; the four between could change places
  // without a compile error, so a new field or a reordering there needs a check by hand.
  int32_t xmitCount;
  int32_t xmitFree;
  int32_t recvCount;
  int32_t recvAvailable;
  int32_t errorCount;
  // Starts at 36 and ends the structure at 40. A field added after it changes the size, and with
  // it the value that belongs in structSize.
  int32_t overflowCount;
};
#pragma pack(pop)
// parity at 4 and stopBits at 6 leave exactly one byte between them, so dataBits is fixed at 5 as
// well, and further has to be the byte at 7 to reach a size of 8.
static_assert(sizeof(QXUartProperties) == 8 && offsetof(QXUartProperties, parity) == 4 &&
              offsetof(QXUartProperties, stopBits) == 6);
// modemStatus at 12 confirms that the embedded properties still take 8 bytes, xmitCount at 16 that
// the two reserved bytes are in place, and overflowCount at 36 that five 32-bit values stand
// before it since 16.
static_assert(sizeof(QXUartState) == 40 && offsetof(QXUartState, modemStatus) == 12 &&
              offsetof(QXUartState, lineStatus) == 13 && offsetof(QXUartState, xmitCount) == 16 &&
              offsetof(QXUartState, overflowCount) == 36);

// Takes the name of another macro and applies it to each row, so the table can be expanded into an
// enum, declarations or registrations. The lists carry their own parentheses, which keeps their
// commas from splitting a row; QX_yieldTask passes () for both. Rows aren't sorted by code. Kind
// and index identify a function together: NEW 18 is QX_releaseSemaphore, CLASSIC 18 is
// QX_signalObject. Each row but the last must end in a backslash, and a // comment inside would
// swallow the rows after it. Types are looked up where the table is expanded.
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
  QX_API(NEW, 119, QX_waitForEvent, (int32_t hEvent, int32_t flags, int32_t timeout),                  \
         (hEvent, flags, timeout))                                                                     \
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
         (int32_t hXml, int32_t element, int32_t index, int32_t* child, char* name, int32_t flags),    \
         (hXml, element, index, child, name, flags))                                                   \
  QX_API(NEW, 503, QX_createQuickMutex, (int32_t* phMutex, int32_t level, int32_t flags),              \
         (phMutex, level, flags))                                                                      \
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
  QX_API(NEW, 864, QX_removeQuickMutex, (int32_t hMutex), (hMutex))                                    \
  QX_API(NEW, 911, QX_allocHandle, (int32_t* phHandle, void* object, int32_t flags),                   \
         (phHandle, object, flags))                                                                    \
  QX_API(NEW, 524, QX_loadKernel,                                                                      \
         (int32_t* phKernel, const char* dllName, const char* initProcName, void* pArgs, int32_t flags),   \
         (phKernel, dllName, initProcName, pArgs, flags))                                               \
  QX_API(NEW, 536, QX_enumDevices, (const char* deviceType, int32_t index, char* pDeviceNameBuf, int32_t flags), \
         (deviceType, index, pDeviceNameBuf, flags))                                                   \
  QX_API(NEW, 602, QX_loadKernelFromBuffer,                                                            \
         (int32_t* phKernel, const char* dllName, const void* pBuffer, int32_t length,                  \
          const char* initProcName, void* pArgs, int32_t flags),                                        \
         (phKernel, dllName, pBuffer, length, initProcName, pArgs, flags))                              \
  QX_API(NEW, 204, QX_freeKernel, (int32_t hKernel), (hKernel))                                        \
  QX_API(NEW, 724, QX_execKernelFunction,                                                              \
         (int32_t hKernel, const char* name, void* pArgs, void* pContext, int32_t flags),               \
         (hKernel, name, pArgs, pContext, flags))                                                      \
  QX_API(NEW, 609, QX_execKernelFunctionEx,                                                            \
         (int32_t hKernel, const char* name, int32_t hArgs, int32_t hContext, int32_t flags),           \
         (hKernel, name, hArgs, hContext, flags))                                                      \
  QX_API(NEW, 517, QX_getKernelFunction, (int32_t hKernel, const char* name, void** ppRelocated, int32_t flags), \
         (hKernel, name, ppRelocated, flags))                                                          \
  QX_API(NEW, 880, QX_enumKernelFunctions, (int32_t hKernel, int32_t index, char* pName, int32_t flags), \
         (hKernel, index, pName, flags))                                                               \
  QX_API(NEW, 143, QX_execKernelCommand, (int32_t hKernel, int32_t command, void* pParam, int32_t flags), \
         (hKernel, command, pParam, flags))                                                            \
  QX_API(NEW, 442, QX_createKernelCallBack,                                                            \
         (int32_t* phCallBack, int32_t hKernel, const char* name, void* pArgs, int32_t flags, int32_t prio), \
         (phCallBack, hKernel, name, pArgs, flags, prio))                                              \
  QX_API(NEW, 794, QX_testKernelExec, (void* relocated, void* pArgs), (relocated, pArgs))              \
  QX_API(NEW, 548, QX_memCpy, (void* pDst, const void* pSrc, int32_t size, int32_t flags), (pDst, pSrc, size, flags)) \
  QX_API(NEW, 418, QX_memMove, (void* pDst, const void* pSrc, int32_t size, int32_t flags), (pDst, pSrc, size, flags)) \
  QX_API(NEW, 490, QX_memSet, (void* pMem, int32_t value, int32_t size, int32_t flags), (pMem, value, size, flags)) \
  QX_API(NEW, 391, QX_execSyncFunction, (int32_t hHandler, void* proc, void* pArgs, int32_t flags),   \
         (hHandler, proc, pArgs, flags))                                                               \
  QX_API(NEW, 789, QX_execSystemCall, (const char* fileName, const char* funcName, void* pData, int32_t flags), \
         (fileName, funcName, pData, flags))                                                           \
  QX_API(NEW, 96, QX_createKernelTask,                                                                 \
         (int32_t* phTask, const char* name, int32_t hKernel, const char* functionName, int32_t hArgs,   \
          int32_t priority, int32_t flags),                                                             \
         (phTask, name, hKernel, functionName, hArgs, priority, flags))                                  \
  QX_API(NEW, 113, QX_setTaskStackSize, (int32_t size, int32_t flags), (size, flags))                    \
  QX_API(NEW, 144, QX_triggerTask, (int32_t hTask), (hTask))                                             \
  QX_API(NEW, 147, QX_suspendTask, (int32_t hTask), (hTask))                                             \
  QX_API(NEW, 200, QX_getTaskPriority, (int32_t hObject, int32_t* pPriority, int32_t flags),            \
         (hObject, pPriority, flags))                                                                   \
  QX_API(NEW, 234, QX_yieldTask, (), ())                                                                 \
  QX_API(NEW, 237, QX_sleepTask, (int32_t delay), (delay))                                               \
  QX_API(NEW, 242, QX_setTaskPriority, (int32_t hObject, int32_t priority, int32_t flags),              \
         (hObject, priority, flags))                                                                    \
  QX_API(NEW, 279, QX_terminateTask, (int32_t hTask, int32_t timeout, int32_t flags), (hTask, timeout, flags)) \
  QX_API(NEW, 361, QX_removeTask, (int32_t hTask), (hTask))                                              \
  QX_API(NEW, 451, QX_getTaskState, (int32_t hTask, uint32_t* pTaskState, int32_t* pExitCode),          \
         (hTask, pTaskState, pExitCode))                                                                \
  QX_API(NEW, 472, QX_enumTasks,                                                                         \
         (int32_t index, char* pNameBuf, int32_t* pTaskId, int32_t* pHandle, int32_t flags),            \
         (index, pNameBuf, pTaskId, pHandle, flags))                                                    \
  QX_API(NEW, 485, QX_getCurrentProcessor, (int32_t* pProcessor, int32_t flags), (pProcessor, flags))   \
  QX_API(NEW, 493, QX_getTaskContext, (int32_t hTask, ::QXDebugMonitorContext* pTaskContext, int32_t flags), \
         (hTask, pTaskContext, flags))                                                                  \
  QX_API(NEW, 542, QX_createTaskDirect,                                                                  \
         (int32_t* phTask, const char* name, void* routine, void* pArgs, int32_t priority, int32_t flags), \
         (phTask, name, routine, pArgs, priority, flags))                                               \
  QX_API(NEW, 554, QX_resumeTask, (int32_t hTask), (hTask))                                              \
  QX_API(NEW, 600, QX_setTargetProcessor, (int32_t processor, int32_t flags), (processor, flags))        \
  QX_API(NEW, 665, QX_waitForTask, (int32_t hTask, int32_t timeout, int32_t flags), (hTask, timeout, flags)) \
  QX_API(NEW, 754, QX_getCurrentContext, (QXContextInformation* pContextInfo, int32_t flags),           \
         (pContextInfo, flags))                                                                         \
  QX_API(NEW, 769, QX_setTaskPriorityRelative,                                                           \
         (int32_t hObject, int32_t hRelative, int32_t distance, int32_t flags),                          \
         (hObject, hRelative, distance, flags))                                                         \
  QX_API(NEW, 809, QX_setTaskPrio, (int32_t hTask, int32_t newPrio, int32_t* pOldPrio), (hTask, newPrio, pOldPrio)) \
  QX_API(NEW, 874, QX_killTask, (int32_t hTask, int32_t exitCode), (hTask, exitCode))                    \
  QX_API(NEW, 919, QX_createTask, (int32_t* phTask, int32_t hCallBack, int32_t priority, int32_t flags), \
         (phTask, hCallBack, priority, flags))                                                          \
  QX_API(NEW, 923, QX_exitTask, (int32_t hTask, int32_t exitCode), (hTask, exitCode))                    \
  QX_API(NEW, 213, QX_createTaskEvent, (int32_t* phEvent, const char* name, int32_t flags),            \
         (phEvent, name, flags))                                                                       \
  QX_API(NEW, 796, QX_removeTaskEvent, (int32_t hEvent, int32_t flags), (hEvent, flags))              \
  QX_API(NEW, 461, QX_setTaskEvent, (int32_t hEvent, int32_t flags), (hEvent, flags))                 \
  QX_API(NEW, 184, QX_resetTaskEvent, (int32_t hEvent, int32_t flags), (hEvent, flags))               \
  QX_API(NEW, 158, QX_pulseTaskEvent, (int32_t hEvent, int32_t flags), (hEvent, flags))               \
  QX_API(NEW, 285, QX_waitForTaskEvent, (int32_t hEvent, int32_t timeout, int32_t flags),             \
         (hEvent, timeout, flags))                                                                     \
  QX_API(NEW, 682, QX_createTaskMutex, (int32_t* phMutex, const char* name, int32_t flags),            \
         (phMutex, name, flags))                                                                       \
  QX_API(NEW, 695, QX_removeTaskMutex, (int32_t hMutex, int32_t flags), (hMutex, flags))              \
  QX_API(NEW, 384, QX_requestTaskMutex, (int32_t hMutex, int32_t timeout, int32_t flags),             \
         (hMutex, timeout, flags))                                                                     \
  QX_API(NEW, 668, QX_releaseTaskMutex, (int32_t hMutex, int32_t flags), (hMutex, flags))             \
  QX_API(NEW, 409, QX_createTaskSemaphore,                                                             \
         (int32_t* phSemaphore, const char* name, int32_t maximumCount, int32_t initialCount,          \
          int32_t flags),                                                                              \
         (phSemaphore, name, maximumCount, initialCount, flags))                                       \
  QX_API(NEW, 47, QX_removeTaskSemaphore, (int32_t hSemaphore, int32_t flags), (hSemaphore, flags))   \
  QX_API(NEW, 819, QX_requestTaskSemaphore,                                                            \
         (int32_t hSemaphore, int32_t count, int32_t timeout, int32_t flags),                          \
         (hSemaphore, count, timeout, flags))                                                          \
  QX_API(NEW, 710, QX_releaseTaskSemaphore, (int32_t hSemaphore, int32_t count, int32_t flags),       \
         (hSemaphore, count, flags))                                                                   \
  QX_API(NEW, 601, QX_giveTaskSemaphore, (int32_t hSemaphore, int32_t hTask, int32_t count, int32_t flags), \
         (hSemaphore, hTask, count, flags))                                                            \
  QX_API(NEW, 642, QX_takeTaskSemaphore,                                                               \
         (int32_t hSemaphore, int32_t count, int32_t timeout, int32_t flags),                          \
         (hSemaphore, count, timeout, flags))                                                          \
  QX_API(NEW, 22, QX_createSemaphore,                                                                  \
         (int32_t* phSemaphoreOld, int32_t maxCount, int32_t initCount, int32_t flags),                \
         (phSemaphoreOld, maxCount, initCount, flags))                                                 \
  QX_API(NEW, 624, QX_removeSemaphore, (int32_t hSemaphoreOld), (hSemaphoreOld))                      \
  QX_API(NEW, 222, QX_requestSemaphore, (int32_t hSemaphoreOld, int32_t timeout), (hSemaphoreOld, timeout)) \
  QX_API(NEW, 18, QX_releaseSemaphore, (int32_t hSemaphoreOld), (hSemaphoreOld))                      \
  QX_API(NEW, 191, QX_waitForTaskSignal, (int32_t timeout, int32_t flags), (timeout, flags))          \
  QX_API(NEW, 596, QX_signalTask, (int32_t hTask, int32_t flags), (hTask, flags))                     \
  QX_API(NEW, 168, QX_startTaskTimer,                                                                  \
         (int32_t hTask, const int64_t* startTime, int32_t period, int32_t flags),                     \
         (hTask, startTime, period, flags))                                                            \
  QX_API(NEW, 771, QX_stopTaskTimer, (int32_t hTask, int32_t flags), (hTask, flags))                  \
  QX_API(NEW, 431, QX_createSpeedLoopTimer, (int32_t cpu, int32_t hCallBack, int32_t period, int32_t flags), \
         (cpu, hCallBack, period, flags))                                                              \
  QX_API(NEW, 501, QX_enumCameras, (int32_t hObject, int32_t index, void* pCameraInfo, int32_t flags), \
         (hObject, index, pCameraInfo, flags)) \
  QX_API(NEW, 590, QX_openCamera, (int32_t* phCamera, int32_t hObject, const char* pHardwareId, int32_t flags), \
         (phCamera, hObject, pHardwareId, flags)) \
  QX_API(NEW, 97, QX_openCameraEx, (int32_t* phCamera, int32_t hObject, const void* pCameraInfo, int32_t flags), \
         (phCamera, hObject, pCameraInfo, flags)) \
  QX_API(NEW, 309, QX_closeCamera, (int32_t hCamera, int32_t flags), (hCamera, flags)) \
  QX_API(NEW, 653, QX_createCameraStream, \
         (int32_t* phStream, int32_t hCamera, int32_t channelNumber, int32_t numBuffers, int32_t bufferSize, \
          int32_t flags), \
         (phStream, hCamera, channelNumber, numBuffers, bufferSize, flags)) \
  QX_API(NEW, 581, QX_closeCameraStream, (int32_t hStream, int32_t flags), (hStream, flags)) \
  QX_API(NEW, 948, QX_installCameraHandler, (int32_t hHandle, int32_t eventType, int32_t hSignal, int32_t flags), \
         (hHandle, eventType, hSignal, flags)) \
  QX_API(NEW, 404, QX_recvCameraImage, (int32_t hStream, void** ppData, void** ppBlockInfo, int32_t flags), \
         (hStream, ppData, ppBlockInfo, flags)) \
  QX_API(NEW, 317, QX_releaseCameraImage, (int32_t hStream, void* pData, int32_t flags), (hStream, pData, flags)) \
  QX_API(NEW, 164, QX_startCameraAcquisition, (int32_t hCamera, int32_t acquisitionMode, int32_t flags), \
         (hCamera, acquisitionMode, flags)) \
  QX_API(NEW, 858, QX_stopCameraAcquisition, (int32_t hCamera, int32_t flags), (hCamera, flags)) \
  QX_API(NEW, 407, QX_readCameraMem, \
         (int32_t hCamera, const int64_t* address, void* pData, int32_t length, int32_t flags), \
         (hCamera, address, pData, length, flags)) \
  QX_API(NEW, 828, QX_writeCameraMem, \
         (int32_t hCamera, const int64_t* address, const void* pData, int32_t length, int32_t flags), \
         (hCamera, address, pData, length, flags)) \
  QX_API(NEW, 340, QX_recvCameraEvent, (int32_t hCamera, void* pEvent, int32_t flags), (hCamera, pEvent, flags)) \
  QX_API(NEW, 416, QX_releaseCameraEvent, (int32_t hCamera, const void* pEvent, int32_t flags), \
         (hCamera, pEvent, flags)) \
  QX_API(NEW, 210, QX_execCameraCommand, \
         (int32_t hObject, int32_t command, uint32_t address, void* pData, int32_t* pLength, int32_t flags), \
         (hObject, command, address, pData, pLength, flags)) \
  QX_API(NEW, 326, QX_configCamera, \
         (int32_t hCamera, int32_t configCommand, const char* pName, int32_t index, void* pData, int32_t length, \
          int32_t flags), \
         (hCamera, configCommand, pName, index, pData, length, flags)) \
  QX_API(NEW, 360, QX_openNetworkAdapter,                                                              \
         (int32_t* phAdapter, const char* name, QXNetworkAdapterConfig* pConfig, int32_t flags),       \
         (phAdapter, name, pConfig, flags))                                                            \
  QX_API(NEW, 731, QX_openNetworkAdapterEx,                                                            \
         (int32_t* phAdapter, int32_t hConnection, QXNetworkAdapterConfig* pConfig, int32_t flags),    \
         (phAdapter, hConnection, pConfig, flags))                                                     \
  QX_API(NEW, 385, QX_getNetworkAdapterConfig,                                                         \
         (const char* deviceName, QXNetworkAdapterConfig* pConfig, int32_t flags),                     \
         (deviceName, pConfig, flags))                                                                 \
  QX_API(NEW, 21, QX_openNetworkVlan,                                                                  \
         (int32_t* phVlan, int32_t hAdapter, QXNetworkVlanConfig* pConfig, int32_t flags),             \
         (phVlan, hAdapter, pConfig, flags))                                                           \
  QX_API(NEW, 611, QX_closeNetwork, (int32_t hInterface, int32_t flags), (hInterface, flags))         \
  QX_API(NEW, 8, QX_requestNetworkPacket,                                                              \
         (int32_t hInterface, QXNetworkPacket* pNetworkPacket, int32_t flags),                          \
         (hInterface, pNetworkPacket, flags))                                                          \
  QX_API(NEW, 763, QX_releaseNetworkPacket,                                                            \
         (int32_t hInterface, QXNetworkPacket* pNetworkPacket, int32_t flags),                          \
         (hInterface, pNetworkPacket, flags))                                                          \
  QX_API(NEW, 924, QX_sendNetworkPacket,                                                               \
         (int32_t hInterface, QXNetworkPacket* pNetworkPacket, int32_t flags),                          \
         (hInterface, pNetworkPacket, flags))                                                          \
  QX_API(NEW, 81, QX_recvNetworkPacket,                                                                \
         (int32_t hInterface, QXNetworkPacket* pNetworkPacket, int32_t flags),                          \
         (hInterface, pNetworkPacket, flags))                                                          \
  QX_API(NEW, 741, QX_getNetworkAdapterState,                                                          \
         (int32_t hAdapter, QXNetworkAdapterState* pState, int32_t flags), (hAdapter, pState, flags))   \
  QX_API(NEW, 337, QX_getNetworkStatistic,                                                             \
         (int32_t hAdapter, int32_t valueId, uint64_t* pValue, int32_t flags),                          \
         (hAdapter, valueId, pValue, flags))                                                           \
  QX_API(NEW, 311, QX_aggregateNetworkAdapter, (int32_t hAdapter, int32_t hLink, int32_t flags),       \
         (hAdapter, hLink, flags))                                                                     \
  QX_API(NEW, 835, QX_execNetworkCommand,                                                              \
         (int32_t hInterface, int32_t command, void* pParam, int32_t flags),                            \
         (hInterface, command, pParam, flags))                                                         \
  QX_API(NEW, 355, QX_installNetworkHandler,                                                           \
         (int32_t hInterface, int32_t eventCode, int32_t hSignal, int32_t flags),                       \
         (hInterface, eventCode, hSignal, flags))                                                      \
  QX_API(NEW, 36, QX_readNetworkModuleData,                                                            \
         (int32_t hAdapter, int32_t offset, void* pData, int32_t size, int32_t flags),                  \
         (hAdapter, offset, pData, size, flags))                                                       \
  QX_API(NEW, 729, QX_openAdapter,                                                                    \
         (int32_t* phAdapter, const char* name, int32_t recvPoolLength, int32_t sendPoolLength, int32_t flags),\
         (phAdapter, name, recvPoolLength, sendPoolLength, flags))                                    \
  QX_API(NEW, 131, QX_openAdapterEx,                                                                  \
         (int32_t* phAdapter, int32_t hConnection, int32_t recvPoolLength, int32_t sendPoolLength, int32_t flags),\
         (phAdapter, hConnection, recvPoolLength, sendPoolLength, flags))                             \
  QX_API(NEW, 568, QX_closeAdapter,                                                                   \
         (int32_t hAdapter),                                                                          \
         (hAdapter))                                                                                  \
  QX_API(NEW, 358, QX_getAdapterState,                                                                \
         (int32_t hAdapter, QXAdapterState* pAdapterState, int32_t flags),                            \
         (hAdapter, pAdapterState, flags))                                                            \
  QX_API(NEW, 287, QX_execAdapterCommand,                                                             \
         (int32_t hAdapter, int32_t command, void* pParam, int32_t flags),                            \
         (hAdapter, command, pParam, flags))                                                          \
  QX_API(NEW, 785, QX_aggregateAdapter,                                                               \
         (int32_t hAdapter, int32_t hLink, int32_t flags),                                            \
         (hAdapter, hLink, flags))                                                                    \
  QX_API(NEW, 790, QX_requestPacket,                                                                  \
         (int32_t hAdapter, void** ppPacket, int32_t flags),                                          \
         (hAdapter, ppPacket, flags))                                                                 \
  QX_API(NEW, 758, QX_releasePacket,                                                                  \
         (int32_t hAdapter, void* pPacket, int32_t flags),                                            \
         (hAdapter, pPacket, flags))                                                                  \
  QX_API(NEW, 403, QX_sendPacket,                                                                     \
         (int32_t hAdapter, void* pPacket, int32_t size, int32_t flags),                              \
         (hAdapter, pPacket, size, flags))                                                            \
  QX_API(NEW, 25, QX_recvPacket,                                                                      \
         (int32_t hAdapter, void** ppPacket, int32_t flags),                                          \
         (hAdapter, ppPacket, flags))                                                                 \
  QX_API(NEW, 770, QX_recvPacketEx,                                                                   \
         (int32_t hAdapter, void** ppPacket, int32_t* pLength, int32_t flags),                        \
         (hAdapter, ppPacket, pLength, flags))                                                        \
  QX_API(NEW, 820, QX_installPacketHandler,                                                           \
         (int32_t hAdapter, int32_t eventCode, int32_t hSignal, int32_t flags),                       \
         (hAdapter, eventCode, hSignal, flags))                                                       \
  QX_API(CLASSIC_LIB, 2, QX_removeCallBack, (int32_t hCallBack), (hCallBack))                        \
  QX_API(CLASSIC, 18, QX_signalObject, (int32_t hObject, void* pContext, int32_t flags),               \
         (hObject, pContext, flags))                                                                   \
  QX_API(CLASSIC_LIB, 42, QX_createCallBack,                                                           \
         (int32_t* phCallBack, QXCallBackRoutine routine, void* pArgs, int32_t flags, int32_t prio),    \
         (phCallBack, routine, pArgs, flags, prio))                                                    \
  QX_API(NEW, 455, QX_getObjectType, (int32_t hObject, int32_t* pType, int32_t flags),                 \
         (hObject, pType, flags))                                                                      \
  QX_API(NEW, 586, QX_execCallBack, (int32_t hCallBack, void* pContext, int32_t flags),                \
         (hCallBack, pContext, flags))                                                                 \
  QX_API(NEW, 631, QX_createTimer, (int32_t* phTimer, int32_t delay, int32_t hSignal, int32_t flags),   \
         (phTimer, delay, hSignal, flags))                                                             \
  QX_API(NEW, 884, QX_removeTimer, (int32_t hTimer), (hTimer))                                         \
  QX_API(NEW, 383, QX_startTimer, (int32_t hTimer, int32_t flags, int32_t delay), (hTimer, flags, delay)) \
  QX_API(NEW, 466, QX_startTimerDelayed, (int32_t hTimer, const int64_t* start, int32_t period, int32_t flags), \
         (hTimer, start, period, flags))                                                               \
  QX_API(NEW, 336, QX_adjustTimer, (int32_t hTimer, int32_t period, int32_t flags), (hTimer, period, flags)) \
  QX_API(NEW, 202, QX_cancelTimer, (int32_t hTimer), (hTimer))                                         \
  QX_API(NEW, 612, QX_stopTimer, (int32_t hTimer), (hTimer))                                           \
  QX_API(NEW, 711, QX_enableTimer, (int32_t hTimer), (hTimer))                                         \
  QX_API(NEW, 68, QX_disableTimer, (int32_t hTimer), (hTimer))                                         \
  QX_API(NEW, 905, QX_getTimerState, (int32_t hTimer, int32_t* pState), (hTimer, pState))              \
  QX_API(NEW, 639, QX_getTimerResolution, (int32_t* pResolution, int32_t flags), (pResolution, flags)) \
  QX_API(NEW, 70, QX_setTimerResolution, (int32_t resolution, int32_t flags), (resolution, flags))     \
  QX_API(NEW, 522, QX_openUart,                                                                       \
         (int32_t* phUart, const char* name, int32_t port, const QXUartProperties* pProperties,          \
          int32_t recvBufferLength, int32_t xmitBufferLength, int32_t flags),                            \
         (phUart, name, port, pProperties, recvBufferLength, xmitBufferLength, flags))                  \
  QX_API(NEW, 420, QX_openUartEx,                                                                     \
         (int32_t* phUart, int32_t hConnection, int32_t port, const QXUartProperties* pProperties,       \
          int32_t recvBufferLength, int32_t xmitBufferLength, int32_t flags),                            \
         (phUart, hConnection, port, pProperties, recvBufferLength, xmitBufferLength, flags))           \
  QX_API(NEW, 94, QX_closeUart, (int32_t hUart, int32_t flags), (hUart, flags))                        \
  QX_API(NEW, 457, QX_xmitUart, (int32_t hUart, int32_t value, int32_t flags), (hUart, value, flags))  \
  QX_API(NEW, 683, QX_recvUart, (int32_t hUart, int32_t* pValue, int32_t* pLineError, int32_t flags),  \
         (hUart, pValue, pLineError, flags))                                                           \
  QX_API(NEW, 436, QX_xmitUartBlock,                                                                  \
         (int32_t hUart, const void* pBytes, int32_t length, int32_t* pLength, int32_t flags),          \
         (hUart, pBytes, length, pLength, flags))                                                      \
  QX_API(NEW, 399, QX_recvUartBlock, (int32_t hUart, void* pBytes, int32_t length, int32_t* pLength, int32_t flags), \
         (hUart, pBytes, length, pLength, flags))                                                      \
  QX_API(NEW, 46, QX_installUartHandler, (int32_t hUart, int32_t eventCode, int32_t hSignal, int32_t flags), \
         (hUart, eventCode, hSignal, flags))                                                           \
  QX_API(NEW, 368, QX_getUartState, (int32_t hUart, QXUartState* pUartState, int32_t flags),           \
         (hUart, pUartState, flags))                                                                   \
  QX_API(NEW, 226, QX_execUartCommand, (int32_t hUart, int32_t command, const void* pParam, int32_t flags), \
         (hUart, command, pParam, flags))                                                              \
  QX_API(CLASSIC, 89, QX_closeHandle, (int32_t handle, int32_t flags), (handle, flags))                \
  QX_API(CLASSIC, 91, QX_getSystemInformation, (QXSystemInformation * pInfo, int32_t flags), (pInfo, flags)) \
  QX_API(NEW, 499, QX_createIpSocket, (int32_t* phSocket, int32_t hConnection, const QXIpSocketAddress* pAddress, const QXIpSocketConfig* pConfig, int32_t flags), \
         (phSocket, hConnection, pAddress, pConfig, flags)) \
  QX_API(NEW, 190, QX_closeIpSocket, (int32_t hSocket, int32_t flags), \
         (hSocket, flags)) \
  QX_API(NEW, 717, QX_connectIpSocket, (int32_t hSocket, const QXIpSocketAddress* pTargetAddress, int32_t timeout, int32_t flags), \
         (hSocket, pTargetAddress, timeout, flags)) \
  QX_API(NEW, 269, QX_acceptIpSocket, (int32_t hSocket, int32_t* phAcceptSocket, QXIpSocketAddress* pTargetAddress, const QXIpSocketConfig* pConfig, int32_t timeout, int32_t flags), \
         (hSocket, phAcceptSocket, pTargetAddress, pConfig, timeout, flags)) \
  QX_API(NEW, 595, QX_disconnectIpSocket, (int32_t hSocket, int32_t flags), \
         (hSocket, flags)) \
  QX_API(NEW, 473, QX_sendIpSocket, (int32_t hSocket, const QXIpSocketAddress* pTargetAddress, const void* pBuffer, int32_t length, int32_t* pLength, int32_t flags), \
         (hSocket, pTargetAddress, pBuffer, length, pLength, flags)) \
  QX_API(NEW, 932, QX_recvIpSocket, (int32_t hSocket, QXIpSocketAddress* pSourceAddress, void* pBuffer, int32_t length, int32_t* pLength, int32_t flags), \
         (hSocket, pSourceAddress, pBuffer, length, pLength, flags)) \
  QX_API(NEW, 584, QX_installIpSocketHandler, (int32_t hSocket, int32_t eventCode, int32_t hSignal, int32_t flags), \
         (hSocket, eventCode, hSignal, flags)) \
  QX_API(NEW, 60, QX_execIpSocketCommand, (int32_t hSocket, int32_t command, void* pParam, int32_t flags), \
         (hSocket, command, pParam, flags)) \
  QX_API(NEW, 844, QX_getIpSocketState, (int32_t hSocket, QXIpSocketState* pState, int32_t flags), \
         (hSocket, pState, flags)) \
  QX_API(NEW, 324, QX_openSocket, (int32_t* phSocket, int32_t hAdapter, const QXSocketAddr* pSocketAddr, int32_t protocol, int32_t flags), \
         (phSocket, hAdapter, pSocketAddr, protocol, flags)) \
  QX_API(NEW, 521, QX_closeSocket, (int32_t hSocket), \
         (hSocket)) \
  QX_API(NEW, 32, QX_recvFromSocket, (int32_t hSocket, QXSocketAddr* pSourceAddr, void* pBuffer, int32_t length, int32_t* pLength, int32_t flags), \
         (hSocket, pSourceAddr, pBuffer, length, pLength, flags)) \
  QX_API(NEW, 157, QX_sendToSocket, (int32_t hSocket, const QXSocketAddr* pTargetAddr, const void* pBuffer, int32_t length, int32_t* pLength, int32_t flags), \
         (hSocket, pTargetAddr, pBuffer, length, pLength, flags)) \
  QX_API(NEW, 607, QX_recvSocket, (int32_t hSocket, void* pBuffer, int32_t length, int32_t* pLength, int32_t flags), \
         (hSocket, pBuffer, length, pLength, flags)) \
  QX_API(NEW, 394, QX_sendSocket, (int32_t hSocket, const void* pBuffer, int32_t length, int32_t* pLength, int32_t flags), \
         (hSocket, pBuffer, length, pLength, flags)) \
  QX_API(NEW, 238, QX_installSocketHandler, (int32_t hSocket, int32_t eventCode, int32_t hSignal, int32_t flags), \
         (hSocket, eventCode, hSignal, flags)) \
  QX_API(NEW, 281, QX_connectSocket, (int32_t hClient, const QXSocketAddr* pServerAddr, int32_t flags), \
         (hClient, pServerAddr, flags)) \
  QX_API(NEW, 734, QX_acceptSocket, (int32_t hServer, QXSocketAddr* pClientAddr, int32_t flags), \
         (hServer, pClientAddr, flags)) \
  QX_API(NEW, 511, QX_acceptSocketEx, (int32_t hServer, int32_t* phAcceptSocket, QXSocketAddr* pClientAddr, int32_t flags), \
         (hServer, phAcceptSocket, pClientAddr, flags)) \
  QX_API(NEW, 894, QX_execSocketCommand, (int32_t hSocket, int32_t command, void* pParam, int32_t flags), \
         (hSocket, command, pParam, flags))

// The dispatch code of each name: QXCODE_QX_emptyFunction and so on.
#define QX_API_CODE_NEW(index) (index)
// Sets the top bit, so as an int32_t each classic code is negative: index 18 gives 0x80000012,
// which is -2147483630. A sign test thus separates the two kinds, and code & 0x7FFFFFFF gives the
// index back. The u suffix keeps the OR unsigned, and the cast is needed because an enum based on
// int32_t does not accept an unsigned constant that is too large for it.
#define QX_API_CODE_CLASSIC(index) (int32_t(0x80000000u | (index)))
// Needed because the enum macro pastes the kind into a macro name, so each kind must have a
// QX_API_CODE_ macro. The code is the same as for CLASSIC: QX_createCallBack with index 42 becomes
// 0x8000002A. The separate kind matters only to expansions that want to treat these rows
// differently, such as one that leaves out the generated function.
#define QX_API_CODE_CLASSIC_LIB(index) QX_API_CODE_CLASSIC(index)
// Turns a row into one enumerator and drops its two lists. The row of QX_emptyFunction becomes
// QXCODE_QX_emptyFunction = QX_API_CODE_NEW(481), which is 481. A misspelled kind pastes to a name
// that doesn't exist and stops the compilation. The comma at the end joins the rows, and C++
// allows it after the last enumerator too.
#define QX_API_ENUM(kind, index, name, parameters, arguments) QXCODE_##name = QX_API_CODE_##kind(index),
// An unscoped enum, so the names are visible without a qualifier, which the QXCODE_ prefix makes
// bearable, and convert to integers implicitly. The fixed 32-bit type keeps the negative classic
// codes and their width the same everywhere. Two rows with the same kind and index would give two
// names with equal values, which an enum accepts without complaint; check that a code is free
// before adding a row.
enum QXDispatchCode : int32_t { QX_API_TABLE(QX_API_ENUM) };
#undef QX_API_ENUM

// Sizes of the two dispatch tables: classic indices 0..122, new codes 0..948.
constexpr int32_t QX_CLASSIC_SLOTS = 123;
// One more than the highest new code, 948, which is QX_installCameraHandler. Nothing in this
// header ties the two together, so a row with a higher code needs this number raised as well. The
// codes have gaps, for example at 3, so a slot within range may have no function. Test for a
// classic code before comparing with this bound: such a code is negative as an int32_t and would
// pass "code < 949".
constexpr int32_t QX_NEW_SLOTS = 949;

// The device-control codes of one call: device type 0x9600, METHOD_BUFFERED,
// FILE_ANY_ACCESS; the ten-word block in the caller's width.
constexpr uint32_t IOCTL_QX_CALL32 = 0x9600252C;  // ten 32-bit words, 40 bytes
// Composed as Windows does it: device type << 16, access << 14, function << 2, method. 0x25AC >> 2
// is function 0x96B, and 0x252C >> 2 is 0x94B for the 32-bit block, so the code alone tells the
// width of the words. With METHOD_BUFFERED input and output share one system buffer, so the words
// must be read before a result is written over them. Only the block itself is buffered; a pointer
// held in a word still refers to the caller's memory.
constexpr uint32_t IOCTL_QX_CALL64 = 0x960025AC;  // ten 64-bit words, 80 bytes
// Gives the block lengths above: 10 * 4 = 40 and 10 * 8 = 80 bytes. The longest parameter lists in
// the table, such as that of QX_openUart, have seven entries. Each parameter is a pointer or a
// 32-bit value; 64-bit quantities, such as the start time of QX_startTaskTimer or the address of
// QX_readCameraMem, are passed by pointer, so one word per parameter is enough even for a 32-bit
// caller. A new row should keep to that.
constexpr uint32_t QX_CALL_WORDS = 10;

// The quiet bit of a flags parameter: no checks, no report, the raw code.
constexpr int32_t QX_FLAG_QUIET = 0x40000000;
