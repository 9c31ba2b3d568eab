/*
 * Holds the driver's side of image loading: the functions offered to images under DLL names, the
 * stubs through which Microsoft-convention code reaches them, and the list of loaded kernel DLLs.
 * Registering a function files it under its provider and makes a stub for its address, which
 * peEntry later looks up. The module list changes under modulesLock, and walkers take a held
 * snapshot so that they can work without the lock. Configuration requests find a file by handle
 * and return its base or imports, or run its process attach.
 */
#include "krnl0lib/kerneldll/ruvplussvc.h"

#include "cpl/errorreport.h"
#include "kernel/handle.h"
#include "krnl0lib/kerneldll/abibridge.h"
#include "krnl0lib/kerneldll/krnlruvfile.h"
#include "kclosure.h"
#include "hw/percpu.h"
#include "kernel/task.h"
#include "krnl0lib/kerneldll/moduletls.h"
#include "kscopeguard.h"

#include <cstring>

namespace QXC {

// Ordinal 0 means none. The set is searched by name, so an ordinal needs a walk through the
// records.
PeFunction* CustomDriverDll::findOrdinal(uint32_t ordinal) const {
  if (ordinal == 0) return nullptr;
  for (const _Ptr<PeFunction>& record : exportSet) {
    if (uint32_t(record->ordinal) == ordinal) return record.get();
  }
  return nullptr;
}

PeFunction* CustomDriverDll::findName(const char* functionName) const {
  if (functionName == nullptr || *functionName == 0) return nullptr;
  _Ptr<PeFunction> probe(new PeFunction(0, _string<char>(functionName), 0, 0));
  auto it = exportSet.find(probe);
  return it != exportSet.end() ? it->get() : nullptr;
}

RuvPlusSvc::RuvPlusSvc() : _SingleInstance<RuvPlusSvc>(this) {
  _interfaceDllTable = &providers;
  _installExportRegistry(this);
}

RuvPlusSvc::~RuvPlusSvc() {
  _removeExportRegistry(this);
  // Withdrawn before the providers are deleted, and only if the table is still this object's.
  if (_interfaceDllTable == &providers) _interfaceDllTable = nullptr;
  for (auto& item : providers) delete item.value;
  providers.clear();
  // The stubs end here, so no image may still call an address that peEntry gave out.
  for (auto& item : peEntries) _freeAbiStub(item.value);
  peEntries.clear();
}

void RuvPlusSvc::registerExport(uint16_t ordinal, const char* name, int32_t argumentCount, const void* function) {
  Kernel* kernel = _kernel();
  if (kernel != nullptr) {
    _string<char> own(kernel->dllName.c_str());
    // findProvider lowers the name it is asked for, so the key must be in lower case;
    // kDriverDllAlias is used as it stands and has to be so already.
    own.toLower();
    _addCustomExport(own, ordinal, name, argumentCount, function);
  }
  _addCustomExport(_string<char>(kDriverDllAlias), ordinal, name, argumentCount, function);
}

void RuvPlusSvc::_addCustomExport(const _string<char>& libraryName, uint16_t ordinal, const char* name,
                                  int32_t argumentCount, const void* function) {
  auto it = providers.find(libraryName);
  if (it == providers.end()) {
    providers.insert(libraryName, new CustomDriverDll(libraryName));
    it = providers.find(libraryName);
  }
  // The set refuses a second record of a name: the first stays.
  const uint64_t address = uint64_t(reinterpret_cast<uintptr_t>(function));
  // Stubs are keyed by function address, so registering the same function under the second DLL
  // name reuses the first stub.
  if (address != 0 && peEntries.find(address) == peEntries.end()) {
    const uint64_t stub = _newMsAbiStub(address);
    if (stub != 0) peEntries.insert(address, stub);
  }
  it->value->exportSet.insert(_Ptr<PeFunction>(new PeFunction(
      int32_t(uint32_t(ordinal)), _string<char>(name), argumentCount, uint64_t(reinterpret_cast<uintptr_t>(function)))));
}

CustomDriverDll* RuvPlusSvc::findProvider(const char* libraryName) const {
  _string<char> lower(libraryName != nullptr ? libraryName : "");
  lower.toLower();
  auto it = providers.find(lower);
  return it != providers.end() ? static_cast<CustomDriverDll*>(it->value) : nullptr;
}

void RuvPlusSvc::_enterLoadedModule(KrnlRuvFile* file) {
  // The lock is released below only if this request took it.
  const bool took = modulesLock.request();
  // The mark makes a second entry harmless; without it the file would be linked twice and the
  // chain broken.
  if (file->listedModule == 0) {
    file->listedModule = 1;
    file->nextModule = nullptr;
    file->previousModule = lastModule;
    (lastModule != nullptr ? lastModule->nextModule : firstModule) = file;
    lastModule = file;
    ++moduleCount;
  }
  if (took) modulesLock.release();
}

void RuvPlusSvc::_leaveLoadedModule(KrnlRuvFile* file) {
  const bool took = modulesLock.request();
  // A file that is not listed is left alone, so a repeated leave cannot unlink its neighbours or
  // lower the count twice.
  if (file->listedModule != 0) {
    (file->previousModule != nullptr ? file->previousModule->nextModule : firstModule) = file->nextModule;
    (file->nextModule != nullptr ? file->nextModule->previousModule : lastModule) = file->previousModule;
    file->nextModule = file->previousModule = nullptr;
    file->listedModule = 0;
    --moduleCount;
  }
  if (took) modulesLock.release();
}

// Returns an array of held files, which the caller must give back through _releaseLoadedModules,
// or null with a count of 0.
KrnlRuvFile** RuvPlusSvc::_holdLoadedModules(int32_t* count) {
  *count = 0;
  for (;;) {
    // Room is made outside the lock; a list that grew meanwhile is counted again.
    const int32_t room = __atomic_load_n(&moduleCount, __ATOMIC_ACQUIRE);
    if (room == 0) return nullptr;
    auto* files = static_cast<KrnlRuvFile**>(_allocBlock(sizeof(KrnlRuvFile*) * size_t(room)));
    const bool took = modulesLock.request();
    // With room for 3 and a list grown to 4, the array is dropped and the count read again. A list
    // that shrank simply leaves places unused.
    if (moduleCount > room) {
      if (took) modulesLock.release();
      _freeBlock(files);
      continue;
    }
    int32_t n = 0;
    for (KrnlRuvFile* file = firstModule; file != nullptr; file = file->nextModule) {
      // Files that are ending are passed over, so the count can be smaller than the list, even
      // zero.
      if (__atomic_load_n(&file->terminated, __ATOMIC_SEQ_CST) != 0) continue;
      // A listed file is not shut down yet, so not retired: the hold keeps it.
      file->hold();
      files[n++] = file;
    }
    if (took) modulesLock.release();
    *count = n;
    if (n == 0) {
      _freeBlock(files);
      return nullptr;
    }
    return files;
  }
}

void RuvPlusSvc::_releaseLoadedModules(KrnlRuvFile** files, int32_t count) {
  for (int32_t i = 0; i < count; ++i) files[i]->releaseHold();
  _freeBlock(files);
}

// An address without a stub is returned unchanged.
uint64_t RuvPlusSvc::peEntry(uint64_t function) {
  auto it = peEntries.find(function);
  return it != peEntries.end() ? it->value : function;
}

namespace {

constexpr const char* kSource = "ruvplussvc.cpp";
constexpr int32_t kImportNamesLimit = 1024;

}  // namespace

// data is input and output at once: it starts with the handle, and the answer overwrites it. Types
// 1 and 2 return the image base and the import names; 3 and 4 run the process attach.
int32_t RuvPlusSvc::getConfig(int32_t type, void* data) {
  if (type < 1 || type > 4) return QXERROR_NOT_SUPPORTED;
  int32_t handle = 0;
  std::memcpy(&handle, data, sizeof handle);
  // The reference lasts to the end of the call, so the file stays valid through the attach as
  // well.
  _HandleRef held = _referenceHandle(handle);
  KrnlObject* object = held.get();
  if (object == nullptr || object->getType() != kTypeExeFile) return QXERROR_INVALID_HANDLE;
  auto* file = static_cast<KrnlRuvFile*>(object);
  switch (type) {
    case 1:
      // Writes 8 bytes, twice the size of the handle that came in.
      std::memcpy(data, &file->imageBase, sizeof file->imageBase);
      return 0;
    case 2: {
      char* out = static_cast<char*>(data);
      int32_t length = 0;
      for (PeImport* record : file->importRecords()) {
        _string<char> name = record->dllName;
        name.toLower();
        const int32_t size = int32_t(name.length());
        // The 2 covers the ";" and the final zero. At length 1000 a name of 22 characters still
        // fits, with the zero at offset 1023; one of 23 is refused, leaving the earlier names in
        // the buffer.
        if (length + 2 + size > kImportNamesLimit) return QXERROR_NO_MEMORY;
        std::memcpy(out + length, name.c_str(), size_t(size));
        length += size;
        out[length++] = ';';
      }
      out[length] = 0;
      return 0;
    }
    default: {
      // The caller's task (a Windows thread's own user-thread task) gets its
      // blocks anew, then the process attach runs.
      auto setUp = [&]() -> int32_t {
        _initModuleTls(static_cast<RealTimeTask*>(Task::current()), true);
        return 0;
      };
      _LambdaClosure<decltype(setUp), decltype(&decltype(setUp)::operator())> call(setUp);
      // Blocks are set up directly at task level, or through a switch to it from Windows level; at
      // another level this step is skipped.
      if (_executionLevel() == kLevelTask)
        setUp();
      else if (_executionLevel() == kLevelWindows)
        _runAtTaskLevel("RuvPlusSvc::getConfig", call);
      // Comes after the blocks, since the entry point may already use thread-local data. Type 4
      // differs from 3 just by QXF_TASK_EXEC.
      return file->execEntryPoint(kDllProcessAttach, type == 4 ? QXF_TASK_EXEC : 0);
    }
  }
}

}  // namespace QXC
