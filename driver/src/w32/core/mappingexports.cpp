// CreateFileMappingA/W, MapViewOfFile and UnmapViewOfFile of kernel DLLs.
// Only a file that the driver opened itself can be mapped; a view is the
// kernel file's own memory, so every view of a file shares its bytes. Each
// view holds its mapping (and through it the file) until it is unmapped, so
// closing the handles never leaves a view pointing at released memory.
#include "w32/core/kernel32process.h"
#include "w32/core/memoryexports.h"

#include "w32/core/libraryloader.h"
#include "w32/core/w32files.h"
#include "w32/core/w32handles.h"
#include "w32/core/w32process.h"

#include "cpl/errorreport.h"
#include "hw/debuglog.h"
#include "kernel/handle.h"
#include "krnl0lib/dataservices/krnlmemfile.h"
#include "qxerror.h"

namespace QXC::W32 {

namespace {

constexpr uint32_t kErrorAccessDenied = 5;
// Where the system's error report places the refusal of a closed file.
constexpr const char* kKernel32Source = "kernel32";
constexpr int kFileNotOpenedLine = 199;

uint64_t _createFileMapping(uint64_t file, const void* attributes, uint32_t maximumHigh, uint32_t maximumLow,
                            const void* name) {
  _setLastError(kErrorAccessDenied);
  W32Process* process = W32Process::current();
  _Ptr<W32CountedObject> held;
  if (process != nullptr) held = W32ObjectHandle::hold(process->handleFromValue(file));
  if (held.get() == nullptr) {
    _logWarning("W32::ApiKernel32::CreateFileMappingA; invalid handle, return 0");
    return 0;
  }
  if (held->kind != kW32FilePointer) {
    _logWarning("W32::ApiKernel32::CreateFileMappingA; not implemented for Windows files, return 0");
    return 0;
  }
  if (name != nullptr || attributes != nullptr || maximumHigh != 0 || maximumLow != 0)
    _logWarning("W32::ApiKernel32::CreateFileMappingA: implementation ignores name, security attributes and max size");
  auto* pointer = static_cast<W32FilePointer*>(held.get());
  W32File* shared = pointer->file.file.get();
  if (shared == nullptr || _referenceHandleAs<KrnlFile>(int32_t(shared->fileHandle)) == nullptr) {
    _reportError(QXERROR_INVALID_HANDLE, "W32::ApiKernel32::CreateFileMappingA: file not opened", kKernel32Source,
                 kFileNotOpenedLine);
    return 0;
  }
  _setLastError(0);
  return process->handles.add(new W32FileMapping(shared, pointer->file.fileLock.get()), false);
}

}  // namespace

QXC_W32_MS uint64_t Kernel32Process::CreateFileMappingA(uint64_t file, void* attributes, uint32_t,
                                                        uint32_t maximumHigh, uint32_t maximumLow,
                                                        const char* name) {
  return _createFileMapping(file, attributes, maximumHigh, maximumLow, name);
}

QXC_W32_MS uint64_t ApiCoreMemory::CreateFileMappingW(uint64_t file, void* attributes, uint32_t,
                                                      uint32_t maximumHigh, uint32_t maximumLow,
                                                      const char16_t* name) {
  if (name != nullptr) _logWarning("W32::ApiCoreMemory::CreateFileMappingW: implementation ignores name");
  return _createFileMapping(file, attributes, maximumHigh, maximumLow, nullptr);
}

QXC_W32_MS void* ApiCoreMemory::MapViewOfFile(uint64_t mapping, uint32_t, uint32_t offsetHigh, uint32_t offsetLow,
                                              uint64_t bytes) {
  if (int64_t(mapping) == kW32CurrentProcess || int64_t(mapping) == kW32CurrentThread) return nullptr;
  W32Process* process = W32Process::current();
  _Ptr<W32CountedObject> held = W32ObjectHandle::hold(mapping);
  if (process == nullptr || held.get() == nullptr || held->kind != kW32FileMapping) {
    _logWarning("W32::ApiCoreMemory::MapViewOfFile; invalid handle, return null");
    return nullptr;
  }
  W32File* shared = static_cast<W32FileMapping*>(held.get())->file.file.get();
  if (shared == nullptr) return nullptr;
  // Only a memory file has kernel memory to view; held for the call.
  _Held<KrnlMemFile> kernelFile = _referenceHandleAs<KrnlMemFile>(int32_t(shared->fileHandle));
  if (kernelFile == nullptr || kernelFile->sysAddress == 0) return nullptr;
  const int64_t fileSize = __atomic_load_n(&kernelFile->size, __ATOMIC_SEQ_CST);
  const uint64_t size = fileSize > 0 ? uint64_t(fileSize) : 0;
  const uint64_t offset = (uint64_t(offsetHigh) << 32) | offsetLow;
  if (offset > size || bytes > size - offset) return nullptr;
  auto* view = reinterpret_cast<uint8_t*>(uintptr_t(kernelFile->sysAddress)) + offset;
  if (process->viewsLock.request(0) != 0) return nullptr;
  const uint64_t key = reinterpret_cast<uint64_t>(view);
  auto found = process->views.find(key);
  if (found != process->views.end()) {
    ++found->value.count;
  } else {
    W32Process::MappedView entry;
    entry.mapping = held;
    entry.count = 1;
    process->views.insert(key, entry);
  }
  process->viewsLock.release();
  return view;
}

QXC_W32_MS int32_t ApiCoreMemory::UnmapViewOfFile(const void* address) {
  // TRUE for any address, as kernel DLLs expect; a view of this process
  // gives back its hold of the mapping.
  W32Process* process = W32Process::current();
  if (process == nullptr || process->viewsLock.request(0) != 0) return 1;
  // The mapping goes (when its handle is closed) after the lock is left.
  _Ptr<W32CountedObject> last;
  auto found = process->views.find(reinterpret_cast<uint64_t>(address));
  if (found != process->views.end() && --found->value.count == 0) {
    last = found->value.mapping;
    process->views.erase(found);
  }
  process->viewsLock.release();
  return 1;
}

}  // namespace QXC::W32
