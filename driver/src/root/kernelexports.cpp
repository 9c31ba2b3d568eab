// The Kernel's own API functions in the ordinal registry of kernel DLLs,
// entered at activation in this order. QX_emptyFunction comes first and
// again last; the registry keeps a name's first record.
//
// Functions of services that are not built yet (driver update,
// exceptions) join this list with their services.
#include "krnl0lib/realtime/callbacksvc.h"
#include "krnl0lib/frame/debugmonitor.h"
#include "krnl0lib/frame/debugservice.h"
#include "krnl0lib/devices/devicenodesvc.h"
#include "krnl0lib/realtime/eventsvc.h"
#include "root/composition.h"
#include "krnl0lib/realtime/parcelsvc.h"
#include "krnl0lib/frame/exportregistry.h"
#include "krnl0lib/dataservices/pipeapi.h"
#include "krnl0lib/dataservices/sharedmemsvc.h"
#include "krnl0lib/dataservices/xmlfileapi.h"
#include "krnl0lib/realtime/taskapi.h"

namespace QXC {

// X(function, ordinal, arguments)
#define QXC_KERNEL_EXPORTS(X)              \
  X(QX_emptyFunction, 138, 1)              \
  X(QX_getDriverVersionAsString, 248, 3)   \
  X(QX_getDriverConfig, 180, 3)            \
  X(QX_setDriverConfig, 181, 3)            \
  X(QX_getProcessorInformation, 193, 3)    \
  X(QX_closeHandle, 139, 2)                \
  X(QX_enumEnvironmentVariables, 246, 5)   \
  X(QX_getEnvironmentVariable, 247, 5)     \
  X(QX_showMessage, 183, 2)                \
  X(QX_logMessage, 184, 2)                 \
  X(QX_bufMessage, 142, 4)                 \
  X(QX_dbgMessage, 185, 3)                 \
  X(QX_beep, 186, 2)                       \
  X(QX_vdebugK, 187, 4)                    \
  X(QX_vprintK, 188, 2)                    \
  X(QX_enumDevices, 39, 4)                 \
  X(QX_getSharedMem, 24, 2)                \
  X(QX_readMem, 85, 4)                     \
  X(QX_writeMem, 86, 4)                    \
  X(QX_createSharedMemEx, 37, 4)           \
  X(QX_freeSharedMemEx, 38, 2)             \
  X(QX_getSharedMemEx, 29, 3)              \
  X(QX_querySharedMemInfo, 69, 3)          \
  X(QX_createPipe, 25, 6)                  \
  X(QX_removePipe, 26, 1)                  \
  X(QX_getPipe, 27, 5)                     \
  X(QX_putPipe, 28, 5)                     \
  X(QX_flushPipe, 95, 2)                   \
  X(QX_createEvent, 30, 3)                 \
  X(QX_closeEvent, 31, 1)                  \
  X(QX_setEvent, 32, 1)                    \
  X(QX_resetEvent, 33, 1)                  \
  X(QX_pulseEvent, 34, 1)                  \
  X(QX_waitForEvent, 35, 3)                \
  X(QX_getEventState, 36, 2)               \
  X(QX_postMessage, 40, 4)                 \
  X(QX_createCallBack, 44, 5)              \
  X(QX_removeCallBack, 45, 1)              \
  X(QX_execCallBack, 46, 3)                \
  X(QX_signalObject, 49, 3)                \
  X(QX_createQuickMutex, 96, 3)            \
  X(QX_removeQuickMutex, 97, 1)            \
  X(QX_requestQuickMutex, 98, 1)           \
  X(QX_releaseQuickMutex, 99, 1)           \
  X(QX_openXmlFile, 43, 4)                 \
  X(QX_openXmlFileFromBuffer, 48, 4)       \
  X(QX_closeXmlFile, 140, 2)               \
  X(QX_enumXmlElements, 143, 6)            \
  X(QX_enumXmlAttributes, 242, 6)          \
  X(QX_getXmlAttribute, 244, 6)            \
  X(QX_getXmlContent, 243, 6)              \
  X(QX_getXmlInfo, 245, 4)                 \
  X(QX_createDebugMonitor, 198, 4)         \
  X(QX_closeDebugMonitor, 199, 2)          \
  X(QX_setDebugBreakPoint, 758, 4)         \
  X(QX_resumeDebugMonitor, 759, 2)         \
  X(QX_installDebugHandler, 760, 3)        \
  X(QX_installTaskHandler, 924, 3)         \
  X(QX_getKernelMemory, 910, 4)            \
  X(QX_mapKernelMemory, 912, 5)            \
  X(QX_enumKernelModules, 911, 3)          \
  X(QX_enumTasks, 917, 5)                  \
  X(QX_getTaskContext, 921, 3)             \
  X(QX_installParcelHandler, 141, 3)       \
  X(QX_removeParcelHandler, 194, 2)        \
  X(QX_installParcelDevice, 196, 3)        \
  X(QX_startParcelDevice, 197, 2)          \
  X(QX_emptyFunction, 138, 1)              \
  X(QX_getObjectType, 894, 3)              \
  X(QX_createMappedSharedMem, 457, 4)      \
  X(QX_createLockedSharedMem, 458, 4)      \
  X(QX_allocHandle, 913, 3)                \
  X(QX_freeHandle, 914, 2)                 \
  X(QX_validateHandle, 915, 3)

// An argument count that differs from the function's own parameters is a
// build error, not a wrong import.
#define QXC_CHECK_EXPORT(function, ordinal, arguments) \
  static_assert(_apiParameterCount(&function) == arguments, #function);
// This use of the list produces no code that runs, only one static_assert for each row. The
// createPipe row, for example, requires that _apiParameterCount(&QX_createPipe) equals 6, and a
// mismatch stops the build with the function's name as the message. Taking the address also means
// that a new row needs the header declaring its function among the includes above. The ordinal
// takes no part in the comparison, so a mistyped one still builds and has to be checked by hand.
QXC_KERNEL_EXPORTS(QXC_CHECK_EXPORT)
#undef QXC_CHECK_EXPORT

void _registerKernelExports() {
// The name and the address come from the same macro argument, so a row cannot register one
// function under the name of another. The closeHandle row becomes _registerExport(139,
// "QX_closeHandle", 2, address). The cast to const void* drops the function's type, which leaves
// the argument count as the only part of the signature that the call passes on; that is why the
// count is checked at build time above.
#define QXC_REGISTER_EXPORT(function, ordinal, arguments) \
  _registerExport(ordinal, #function, arguments, reinterpret_cast<const void*>(&function));
  // The rows expand into plain calls in the order of the list, with no test between them. The
  // ordinals do not ascend (the list opens with 138, 248, 180), so moving a row changes the order
  // of registration even though its ordinal stays the same. The row that appears twice makes two
  // identical calls with ordinal 138.
  QXC_KERNEL_EXPORTS(QXC_REGISTER_EXPORT)
#undef QXC_REGISTER_EXPORT
}

#undef QXC_KERNEL_EXPORTS

}  // namespace QXC
