// CreateFileMappingW, MapViewOfFile and UnmapViewOfFile of kernel DLLs. A
// mapping backed by the paging file is zeroed memory of its maximum size,
// and every view of it is that memory (so two views share their bytes, as
// on Windows). A mapping of a file is refused: the driver has no Win32
// file objects for kernel DLLs to map.
#include "w32/core/memoryexports.h"

#include "w32/core/libraryloader.h"
#include "w32/core/w32files.h"
#include "w32/core/w32handles.h"
#include "w32/core/w32process.h"

#include "cpl/blockalloc.h"
#include "hw/debuglog.h"

#include <cstring>

namespace QXC::W32 {

namespace {

constexpr uint64_t kPagingFile = ~uint64_t(0);  // INVALID_HANDLE_VALUE
constexpr uint32_t kErrorAccessDenied = 5;
constexpr uint32_t kErrorInvalidHandle = 6;
constexpr uint32_t kErrorNotEnoughMemory = 8;
constexpr uint32_t kErrorInvalidParameter = 87;
constexpr uint32_t kErrorInvalidAddress = 487;
// One mapping is memory of the real-time kernel's pool: kept to what a
// kernel DLL shares between its threads.
constexpr uint64_t kMappingLimit = uint64_t(256) << 20;

}  // namespace

W32FileMapping::~W32FileMapping() {
  if (memory != nullptr) _freeBlock(memory);
}

QXC_W32_MS uint64_t ApiCoreMemory::CreateFileMappingW(uint64_t file, void*, uint32_t, uint32_t maximumHigh,
                                                      uint32_t maximumLow, const char16_t* name) {
  if (name != nullptr) _logWarning("W32::ApiCoreMemory::CreateFileMappingW: implementation ignores name");
  W32Process* process = W32Process::current();
  if (process == nullptr) return 0;
  if (file != kPagingFile) {
    _logWarning("W32::ApiCoreMemory::CreateFileMappingW; mappings of files are not offered, return 0");
    _setLastError(W32ObjectHandle::validate(file) != nullptr ? kErrorAccessDenied : kErrorInvalidHandle);
    return 0;
  }
  const uint64_t size = (uint64_t(maximumHigh) << 32) | maximumLow;
  if (size == 0) {
    _setLastError(kErrorInvalidParameter);
    return 0;
  }
  void* memory = size <= kMappingLimit ? _tryAllocBlock(size_t(size)) : nullptr;
  if (memory == nullptr) {
    _setLastError(kErrorNotEnoughMemory);
    return 0;
  }
  std::memset(memory, 0, size_t(size));
  const uint64_t handle = process->handles.add(new W32FileMapping(memory, size), false);
  _setLastError(0);
  return handle;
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
  auto* object = static_cast<W32FileMapping*>(held.get());
  if (object->memory == nullptr) return nullptr;
  const uint64_t offset = (uint64_t(offsetHigh) << 32) | offsetLow;
  if (offset > object->size || bytes > object->size - offset) return nullptr;
  auto* view = static_cast<uint8_t*>(object->memory) + offset;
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
  W32Process* process = W32Process::current();
  if (process == nullptr || process->viewsLock.request(0) != 0) return 0;
  // The mapping goes (when its handle is closed) after the lock is left.
  _Ptr<W32CountedObject> last;
  auto found = process->views.find(reinterpret_cast<uint64_t>(address));
  const bool mapped = found != process->views.end();
  if (mapped && --found->value.count == 0) {
    last = found->value.mapping;
    process->views.erase(found);
  }
  process->viewsLock.release();
  if (!mapped) {
    _setLastError(kErrorInvalidAddress);
    return 0;
  }
  return 1;
}

}  // namespace QXC::W32
