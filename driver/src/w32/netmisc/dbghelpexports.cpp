// dbghelp.dll: the kernel DLLs of the calling process, in name order.
#include "hw/debuglog.h"
#include "kvector.h"
#include "krnl0lib/frame/process.h"
#include "krnl0lib/kerneldll/krnlruvfile.h"
#include "w32/netmisc/apismall.h"

namespace QXC::W32 {

namespace {

const void* const kCurrentProcess = reinterpret_cast<const void*>(~uintptr_t(0));

struct LoadedModule {
  _string<char> name;
  uint64_t base = 0;
  uint32_t size = 0;
};

// The process's kernel DLLs as they are now: the callbacks run on a copy,
// so a callback that loads or frees a DLL cannot pull the list from under
// the walk.
_Vector<LoadedModule> _loadedModules() {
  _Vector<LoadedModule> modules;
  Process* process = Process::current();
  if (process == nullptr) return modules;
  ProcessUse use(process);
  for (auto& item : process->modules.loadedFiles) {
    auto* file = dynamic_cast<KrnlRuvFile*>(item.value);
    if (file == nullptr) continue;
    modules.append(LoadedModule{item.key, file->imageBase, file->imageSize});
  }
  return modules;
}

template <typename Callback, typename Base>
int32_t _enumerate(const void* process, Callback callback, void* context, const char* warning) {
  if (process != kCurrentProcess) {
    _logWarning("%s", warning);
    return 0;
  }
  const _Vector<LoadedModule> modules = _loadedModules();
  for (int32_t i = 0; i < modules.size(); ++i) {
    if (callback(modules[i].name.c_str(), Base(modules[i].base), modules[i].size, context) == 0) break;
  }
  return 1;
}

}  // namespace

int32_t ApiDbgHelp::EnumerateLoadedModules(void* process, Callback32 callback, void* context) {
  return _enumerate<Callback32, uint32_t>(
      process, callback, context,
      "W32::ApiDbgHelp::EnumerateLoadedModules; only pseudo process handle supported, returning FALSE");
}

int32_t ApiDbgHelp::EnumerateLoadedModules64(void* process, Callback64 callback, void* context) {
  return _enumerate<Callback64, uint64_t>(
      process, callback, context,
      "W32::ApiDbgHelp::EnumerateLoadedModules64; only pseudo process handle supported, returning FALSE");
}

}  // namespace QXC::W32
