#include "krnl0lib/kerneldll/kernelmodule.h"

#include "kernel/handle.h"
#include "krnl0lib/frame/exportregistry.h"
#include "krnl0lib/kerneldll/kerneldllapi.h"
#include "krnl0lib/kerneldll/krnlruvfile.h"
#include "krnl0lib/kerneldll/memoryapi.h"
#include "krnl0lib/realtime/taskapi.h"

namespace QXC {

namespace {

constexpr uint16_t kMachineAmd64 = 0x8664;

// A task on a kernel-DLL function calls it through the driver's convention.
int32_t _taskFunction(KrnlObject* kernelDll, const char* name, void** function) {
  auto* file = dynamic_cast<KrnlRuvFile*>(kernelDll);
  if (file == nullptr) return QXERROR_INVALID_HANDLE;
  uint64_t address = 0;
  if (int32_t result = file->getFunction(name, &address, 0)) return result;
  const uint64_t entry = file->sysvEntry(address);
  if (entry == 0) return QXERROR_NO_MEMORY;
  *function = reinterpret_cast<void*>(uintptr_t(entry));
  return 0;
}

uint32_t _dllFlags(KrnlObject* kernelDll) { return kernelDll->getFlags(); }
// Only 64-bit images are loaded.
uint16_t _imageMachine(KrnlObject*) { return kMachineAmd64; }

}  // namespace

// One function of the family: its dispatch entry, then its registry record
// when it has an ordinal; the count given must be the function's own.
#define QXC_KERNEL_DLL_FUNCTION(code, ordinal, count, name)                                        \
  static_assert(_apiParameterCount(&name) == (count), #name " takes another number of arguments"); \
  _registerApiFunction(code, ordinal, #name, &name);

// One function that kernel DLLs import only, by ordinal or (ordinal 0) by name.
#define QXC_KERNEL_DLL_EXPORT(ordinal, count, name)                                                \
  static_assert(_apiParameterCount(&name) == (count), #name " takes another number of arguments"); \
  _registerExport(ordinal, #name, count, reinterpret_cast<const void*>(&name));

KernelModule::~KernelModule() {
  if (_kernelTaskLinks.getFunction == &_taskFunction) {
    _kernelTaskLinks.getFunction = nullptr;
    _kernelTaskLinks.dllFlags = nullptr;
    _kernelTaskLinks.imageMachine = nullptr;
  }
}

int32_t KernelModule::registerApi(bool enable) {
  Module::registerApi(enable);
  if (!enable || registered) return 0;
  QXC_KERNEL_DLL_FUNCTION(524, 55, 5, QX_loadKernel)
  QXC_KERNEL_DLL_FUNCTION(602, 131, 7, QX_loadKernelFromBuffer)
  QXC_KERNEL_DLL_FUNCTION(204, 56, 1, QX_freeKernel)
  QXC_KERNEL_DLL_FUNCTION(724, 57, 5, QX_execKernelFunction)
  QXC_KERNEL_DLL_FUNCTION(609, 137, 5, QX_execKernelFunctionEx)
  QXC_KERNEL_DLL_FUNCTION(517, 59, 4, QX_getKernelFunction)
  QXC_KERNEL_DLL_FUNCTION(880, 78, 4, QX_enumKernelFunctions)
  // Reachable through its dispatch code only.
  QXC_KERNEL_DLL_FUNCTION(143, 0, 4, QX_execKernelCommand)
  QXC_KERNEL_DLL_FUNCTION(442, 58, 6, QX_createKernelCallBack)
  QXC_KERNEL_DLL_FUNCTION(391, 54, 4, QX_execSyncFunction)
  QXC_KERNEL_DLL_FUNCTION(789, 190, 4, QX_execSystemCall)
  QXC_KERNEL_DLL_FUNCTION(548, 88, 4, QX_memCpy)
  QXC_KERNEL_DLL_FUNCTION(418, 93, 4, QX_memMove)
  QXC_KERNEL_DLL_FUNCTION(490, 94, 4, QX_memSet)
  QXC_KERNEL_DLL_EXPORT(76, 3, QX_malloc)
  QXC_KERNEL_DLL_EXPORT(77, 2, QX_free)
  QXC_KERNEL_DLL_EXPORT(79, 5, QX_interlocked)
  QXC_KERNEL_DLL_FUNCTION(794, 52, 2, QX_testKernelExec)
  QXC_KERNEL_DLL_EXPORT(0, 1, QX_enterQuietSection)
  QXC_KERNEL_DLL_EXPORT(0, 1, QX_releaseQuietSection)
  QXC_KERNEL_DLL_EXPORT(0, 4, QX_throwException)
  _kernelTaskLinks.getFunction = &_taskFunction;
  _kernelTaskLinks.dllFlags = &_dllFlags;
  _kernelTaskLinks.imageMachine = &_imageMachine;
  registered = true;
  return 0;
}

#undef QXC_KERNEL_DLL_FUNCTION
#undef QXC_KERNEL_DLL_EXPORT

}  // namespace QXC
