/*
 * Answers the Win32 loader calls of kernel DLLs from what the calling process already has in the
 * real-time kernel. Library names are copied within a bound and brought to lower case, then looked
 * up in a LoadedImages snapshot and, failing that, in the process's module lookup, where the
 * address of the export set serves as the handle. GetProcAddress turns a handle back into an
 * export set and hands out the address that PE code calls. Wide names are narrowed first and take
 * the same path. For two name endings LoadLibraryA has the application load the DLL and then looks
 * again.
 */
#include "w32/core/libraryloader.h"

#include "cpl/errorreport.h"
#include "cpl/executioncontext.h"
#include "hw/debuglog.h"
#include "hw/percpu.h"
#include "kernel/task.h"
#include "krnl0lib/frame/kernel.h"
#include "krnl0lib/frame/process.h"
#include "krnl0lib/kerneldll/krnlruvfile.h"
#include "krnl0lib/kerneldll/ruvplussvc.h"
#include "krnl_shared/pefile.h"
#include "qxerror.h"
#include "w32/core/applicationloads.h"
#include "w32/core/coreexports.h"
#include "w32/core/loadedimages.h"

#include <cstring>

namespace QXC::W32 {

namespace {

constexpr const char* kSource = "libraryloader.cpp";
constexpr uint32_t kErrorFileNotFound = 2;
constexpr uint32_t kErrorInvalidParameter = 87;
constexpr uint32_t kLoadAsDataSearchFlag = 0x800;  // LOAD_LIBRARY_SEARCH_SYSTEM32: accepted, no effect
constexpr uint32_t kModuleHandleFromAddress = 0x4;  // GET_MODULE_HANDLE_EX_FLAG_FROM_ADDRESS
constexpr int32_t kWideNameLimit = 259;             // characters of GetModuleHandleW's copy

// The block that GetModuleHandle(NULL) hands out: a PE header without
// sections, enough for compiled code that inspects "its" image.
alignas(16) uint8_t _pseudoImage[0x400];

// The fields are written anew for each GetModuleHandle(NULL), so a caller that changed them does
// not affect the next one. The offsets follow from e_lfanew = 0x40: the file header's fields lie
// at 0x40 + 0x06 = 0x46 and 0x40 + 0x14 = 0x54. The 64-bit write at 0x3C also clears the four
// signature bytes at 0x40.
void _writePseudoImage() {
  _peWrite<uint16_t>(_pseudoImage + 0x00, 0);      // e_magic
  _peWrite<uint64_t>(_pseudoImage + 0x3C, 0x40);   // e_lfanew, then 4 zero bytes
  _peWrite<uint16_t>(_pseudoImage + 0x46, 0);      // NumberOfSections
  _peWrite<uint16_t>(_pseudoImage + 0x54, 0);      // SizeOfOptionalHeader
}

// A name from a kernel DLL, bounded as every name from an image is; false
// for none or one without its end within the bound.
bool _copyName(const char* name, _string<char>& out) {
  if (name == nullptr) return false;
  // Looks one character past the bound: a name of exactly PE_MAX_NAME_LENGTH characters passes,
  // while a longer or unterminated one is refused without reading further.
  const size_t length = strnlen(name, PE_MAX_NAME_LENGTH + 1);
  if (length > PE_MAX_NAME_LENGTH) return false;
  out = _string<char>(name, int32_t(length));
  return true;
}

// Narrows a wide name to its low bytes; false as _copyName, or (strict) at a
// character above 0x7F or past limit characters.
bool _narrowName(const char16_t* name, _string<char>& out, bool strict, size_t limit) {
  if (name == nullptr) return false;
  char buffer[PE_MAX_NAME_LENGTH + 1];
  size_t length = 0;
  for (; name[length] != 0; ++length) {
    // The two modes differ at the limit: strict cuts the name there and succeeds, the other
    // refuses it. The limit must not exceed PE_MAX_NAME_LENGTH, because the terminator is still
    // written at buffer[length].
    if (length >= limit) {
      if (strict) break;
      return false;
    }
    if (strict && name[length] > 0x7F) return false;
    buffer[length] = char(name[length] & 0xFF);
  }
  buffer[length] = 0;
  out = _string<char>(buffer, int32_t(length));
  return true;
}

// Lower case, because LoadLibraryA compares it with a name that it has already lowered. Built anew
// on each call from the kernel object's dllName.
_string<char> _driverLibraryName() {
  Kernel* kernel = _kernel();
  _string<char> own(kernel != nullptr ? kernel->dllName.c_str() : "");
  own.toLower();
  return own;
}

// The virtual-module handle of the export set of a library the module
// lookup knows.
uint64_t _virtualModule(Process* process, const _string<char>& name) {
  // Call this only after hasModule has confirmed the name, as the callers here do. Recording the
  // address in virtualModules is what lets _setOfVirtualModule accept it later; a repeated lookup
  // of the same set gives the same handle.
  PeFunctionSet& set = process->modules.findModule(name.c_str());
  const uint64_t handle = reinterpret_cast<uint64_t>(&set);
  process->modules.virtualModules.insert(handle);
  return handle;
}

// The set behind a virtual-module handle, or null: the handle must have been
// handed out, and its set must still be one of the module table's.
PeFunctionSet* _setOfVirtualModule(Process* process, uint64_t handle) {
  // The handle comes from the caller and is only compared as a number, not dereferenced, so an
  // arbitrary value ends in null. The pointer returned is the table's own entry, not the cast
  // handle.
  if (process->modules.virtualModules.find(handle) == process->modules.virtualModules.end()) return nullptr;
  for (auto& item : process->modules.moduleTable) {
    if (reinterpret_cast<uint64_t>(item.value) == handle) return item.value;
  }
  return nullptr;
}

PeFunction* _findByName(PeFunctionSet& set, const _string<char>& name) {
  // The set is searched with a temporary record that carries nothing but the name. The result
  // belongs to the set and must not outlive it there.
  _Ptr<PeFunction> probe(new PeFunction(0, name, -1, 0));
  auto it = set.find(probe);
  return it != set.end() ? it->get() : nullptr;
}

// Ordinals need a walk over the whole set, since its find is used with names; the first record
// with the ordinal wins.
PeFunction* _findByOrdinal(PeFunctionSet& set, int32_t ordinal) {
  for (const _Ptr<PeFunction>& record : set) {
    if (record->ordinal == ordinal) return record.get();
  }
  return nullptr;
}

// What PE code calls for a record: the driver's own functions through their
// stub into the driver's convention, everything else as it is.
uint64_t _peAddress(const PeFunction* record) {
  // Without the registry there is no stub to look up, and the record's address goes out unchanged.
  RuvPlusSvc* registry = _SingleInstance<RuvPlusSvc>::instance();
  return registry != nullptr ? registry->peEntry(record->function) : record->function;
}

}  // namespace

// Outside a task there is nowhere to keep the value, and it is dropped.
void _setLastError(uint32_t value) {
  if (Task* task = Task::current()) task->lastError = value;
}

// The snapshot is gone on return, so the caller gets a plain number that does not keep the DLL
// loaded.
uint64_t _imageBaseContaining(uint64_t address) {
  const LoadedImages loaded(Process::current());
  KrnlRuvFile* file = loaded.containing(address);
  return file != nullptr ? file->imageBase : 0;
}

QXC_W32_REGISTER(ApiCoreLibraryLoader, QXC_W32_API_CORE_LIBRARY_LOADER)

// --- LoadLibrary ---------------------------------------------------------------------

uint64_t ApiCoreLibraryLoader::LoadLibraryA(const char* name) {
  _string<char> module;
  if (!_copyName(name, module)) {
    _setLastError(kErrorInvalidParameter);
    return 0;
  }
  // Only "\" separates here; the file name alone is the module name.
  int32_t slash = -1;
  // Keeps the last backslash: "C:\Dir\My.DLL" becomes "my.dll" and "foo" becomes "foo.dll". A name
  // that already has a dot gets no extension, so "foo.bin" stays as it is.
  for (int32_t i = 0; i < module.length(); ++i) {
    if (module.c_str()[i] == '\\') slash = i;
  }
  if (slash >= 0) module = module.mid(slash + 1);
  if (std::strchr(module.c_str(), '.') == nullptr) module.append(".dll");
  module.toLower();

  // Stands before the level check, so the driver's own library is answered at every execution
  // level; what follows is for task level only.
  if (_string<char>::equals(module, _driverLibraryName()) || module == kDriverDllAlias) return kDriverModuleHandle;
  if (_executionLevel() != kLevelTask) {
    _reportError(QXERROR_WRONG_CONTEXT, "W32::LoadLibraryA; not called at task level", kSource, __LINE__);
    return 0;
  }
  Process* process = Process::current();
  if (process == nullptr) {
    _setLastError(kErrorFileNotFound);
    return 0;
  }
  {
    // The inner block ends the snapshot's holds before the application is asked to load anything.
    // The use count is raised while the file is still held, so the file cannot be freed between
    // the lookup and the increment.
    const LoadedImages loaded(process);
    if (KrnlRuvFile* file = loaded.named(module)) {
      __atomic_add_fetch(&file->useCount, 1, __ATOMIC_SEQ_CST);
      if (file->imageBase != 0) {
        _setLastError(0);
        return file->imageBase;
      }
    }
  }
  // Reached when no loaded file with an image base bears the name: the module lookup may still
  // know an export set for it.
  if (process->modules.hasModule(module.c_str())) {
    const uint64_t handle = _virtualModule(process, module);
    _setLastError(0);
    return handle;
  }
  if (module.endsWith("hcpudnn.dll", false) || module.endsWith("halcondl.dll", false)) {
    // A nonzero result means that the load failed. Only the end of the name is compared, so a
    // prefix before either ending is accepted too.
    if (_loadKernelThroughApplication(module.c_str()) != 0) {
      _setLastError(kErrorFileNotFound);
      return 0;
    }
    // Now in the file table, unless the application loaded something else.
    if (LoadedImages(process).named(module) == nullptr) {
      _setLastError(kErrorFileNotFound);
      return 0;
    }
    // Starts over with the caller's name: the second pass takes its own snapshot, which now
    // contains the file, and does the counting and the last-error value as for any loaded DLL.
    return LoadLibraryA(name);
  }
  _setLastError(kErrorFileNotFound);
  return 0;
}

uint64_t ApiCoreLibraryLoader::LoadLibraryW(const char16_t* name) {
  _string<char> narrow;
  // Non-strict: characters above 0xFF lose their high byte instead of being refused, and a name
  // over the limit fails.
  if (!_narrowName(name, narrow, false, PE_MAX_NAME_LENGTH)) {
    _setLastError(kErrorInvalidParameter);
    return 0;
  }
  return LoadLibraryA(narrow.c_str());
}

uint64_t ApiCoreLibraryLoader::LoadLibraryExA(const char* name, uint64_t file, uint32_t flags) {
  if (file != 0) {
    _logWarning("W32::ApiCoreLibraryLoader::LoadLibraryExA; hFile is not NULL, returning NULL");
    _setLastError(kErrorInvalidParameter);
    return 0;
  }
  // Masks out the one accepted flag: 0x800 leaves 0 and goes on, 0x802 leaves 2 and is refused.
  if ((flags & ~kLoadAsDataSearchFlag) != 0) {
    _logWarning("W32::ApiCoreLibraryLoader::LoadLibraryExA; unsupported flags, returning NULL");
    _setLastError(kErrorInvalidParameter);
    return 0;
  }
  return LoadLibraryA(name);
}

uint64_t ApiCoreLibraryLoader::LoadLibraryExW(const char16_t* name, uint64_t file, uint32_t flags) {
  if (file != 0) {
    _logWarning("W32::ApiCoreLibraryLoader::LoadLibraryExW; hFile is not NULL, returning NULL");
    _setLastError(kErrorInvalidParameter);
    return 0;
  }
  if ((flags & ~kLoadAsDataSearchFlag) != 0) {
    _logWarning("W32::ApiCoreLibraryLoader::LoadLibraryExW; unsupported flags, returning NULL");
    _setLastError(kErrorInvalidParameter);
    return 0;
  }
  return LoadLibraryW(name);
}

// --- GetModuleHandle -----------------------------------------------------------------

uint64_t ApiCoreLibraryLoader::GetModuleHandleA(const char* name) {
  if (name == nullptr) {
    _writePseudoImage();
    return reinterpret_cast<uint64_t>(_pseudoImage);
  }
  _string<char> module;
  if (!_copyName(name, module)) return 0;
  module.toLower();
  // "Foo" becomes "foo.dll", "foo.bin" becomes "foo.bin.dll" and "app.exe" stays. A final dot
  // suppresses the extension and is then cut off, so "foo." is looked up as "foo". Unlike
  // LoadLibraryA, a directory part is not removed.
  if (!module.endsWith(".dll")) {
    if (!module.endsWith(".") && !module.endsWith(".exe")) module.append(".dll");
  }
  if (module.endsWith(".")) module = module.mid(0, module.length() - 1);

  Process* process = Process::current();
  if (process != nullptr) {
    const LoadedImages loaded(process);
    KrnlRuvFile* file = loaded.named(module);
    // The use count stays as it is: asking for a handle is not a load.
    if (file != nullptr && file->imageBase != 0) return file->imageBase;
    if (process->modules.hasModule(module.c_str())) return _virtualModule(process, module);
  }
  _logWarning("W32::ApiCoreLibraryLoader::GetModuleHandleA; module '%s' not found, return NULL", module.c_str());
  return 0;
}

uint64_t ApiCoreLibraryLoader::GetModuleHandleW(const char16_t* name) {
  if (name == nullptr) return GetModuleHandleA(nullptr);
  _string<char> narrow;
  // Strict: a character above 0x7F gives 0, and a name of 300 characters is looked up by its first
  // 259.
  if (!_narrowName(name, narrow, true, kWideNameLimit)) return 0;
  return GetModuleHandleA(narrow.c_str());
}

int32_t ApiCoreLibraryLoader::GetModuleHandleExA(uint32_t flags, const char* name, uint64_t* module) {
  if (module == nullptr) return 0;
  // With this flag, name is not a string but an address inside the wanted image, so it must not be
  // read as text. Other flags have no effect.
  if ((flags & kModuleHandleFromAddress) != 0) {
    *module = _imageBaseContaining(reinterpret_cast<uint64_t>(name));
    return *module != 0 ? 1 : 0;
  }
  *module = GetModuleHandleA(name);
  return *module != 0 ? 1 : 0;
}

int32_t ApiCoreLibraryLoader::GetModuleHandleExW(uint32_t flags, const char16_t* name, uint64_t* module) {
  if (module == nullptr) return 0;
  // As in the narrow variant, name is an address here and is not narrowed.
  if ((flags & kModuleHandleFromAddress) != 0) {
    *module = _imageBaseContaining(reinterpret_cast<uint64_t>(name));
    return *module != 0 ? 1 : 0;
  }
  *module = GetModuleHandleW(name);
  return *module != 0 ? 1 : 0;
}

// --- GetProcAddress ------------------------------------------------------------------

uint64_t ApiCoreLibraryLoader::GetProcAddress(uint64_t module, const char* procName) {
  Process* process = Process::current();
  PeFunctionSet* set = nullptr;
  // Lives until the function returns, so the DLL found by its base stays held while its name is
  // read. For a null process it is empty.
  const LoadedImages loaded(process);
  if (process != nullptr) {
    const uint32_t low = uint32_t(module);
    // Only the low half is compared, so kDriverModuleHandle matches, and so does a handle cut to
    // 32 bits, 0x00000000FFFFFFFF. It must come first, since neither value is an image base or a
    // set address.
    if (low == 0xFFFFFFFFu || low == 0xFFFFFFFEu) {
      const _string<char> own = _driverLibraryName();
      if (process->modules.hasModule(own.c_str())) set = &process->modules.findModule(own.c_str());
    } else if (_executionLevel() == kLevelTask && (set = _setOfVirtualModule(process, module)) != nullptr) {
    } else if (KrnlRuvFile* file = loaded.withBase(module)) {
      const _string<char> name = file->fileName();
      if (process->modules.hasModule(name.c_str())) set = &process->modules.findModule(name.c_str());
    }
  }
  const uint64_t asNumber = reinterpret_cast<uint64_t>(procName);
  // A value below 0x10000 is an ordinal, not a pointer: 5 asks for ordinal 5. Zero is excluded and
  // takes the name path, where _copyName turns null into a result of 0.
  const bool byOrdinal = asNumber < 0x10000 && (asNumber & 0xFFFF) != 0;
  if (set == nullptr) {
    if (byOrdinal) {
      _logWarning("W32::ApiCoreLibraryLoader::GetProcAddress; unknown module handle %p for procedure #%u, return NULL",
                  reinterpret_cast<void*>(module), unsigned(asNumber));
    } else {
      _string<char> name;
      _copyName(procName, name);
      _logWarning("W32::ApiCoreLibraryLoader::GetProcAddress; unknown module handle %p for procedure %s, return NULL",
                  reinterpret_cast<void*>(module), name.c_str());
    }
    return 0;
  }
  if (byOrdinal) {
    PeFunction* record = _findByOrdinal(*set, int32_t(asNumber));
    return record != nullptr ? _peAddress(record) : 0;
  }
  _string<char> name;
  if (!_copyName(procName, name) || name.isEmpty()) return 0;
  PeFunction* record = _findByName(*set, name);
  return record != nullptr ? _peAddress(record) : 0;
}

// --- GetModuleFileName ---------------------------------------------------------------

uint32_t ApiCoreLibraryLoader::GetModuleFileNameA(uint64_t module, char* buffer, uint32_t size) {
  if (module == 0) return _applicationModuleFileName(false, buffer, size);
  Process* process = Process::current();
  if (process == nullptr) return 0;
  _string<char> path;
  const LoadedImages loaded(process);
  if (KrnlRuvFile* file = loaded.withBase(module)) {
    path = _pathToString(file->path);
    if (_string<char>::equals(path, file->fileName())) {
      _logWarning("W32::ApiCoreLibraryLoader::GetModuleFileNameA; Fully qualified path not available");
    }
  }
  if (path.isEmpty()) {
    // A virtual module has no image base to match; the DLL that owns the export set supplies its
    // bare file name instead of a path.
    if (PeFunctionSet* set = _setOfVirtualModule(process, module)) {
      if (KrnlRuvFile* file = loaded.withExports(set)) path = file->fileName();
    }
  }
  if (path.isEmpty() || buffer == nullptr) return 0;
  const uint32_t length = uint32_t(path.length());
  // For a path of 10 characters, size 11 copies it with its terminator and returns 10. Size 10
  // copies 10 characters without a terminator and returns 10, so a result equal to size means that
  // the buffer was too small.
  if (size > length) {
    std::memcpy(buffer, path.c_str(), length + 1);
    return length;
  }
  std::memcpy(buffer, path.c_str(), size);
  return size;
}

uint32_t ApiCoreLibraryLoader::GetModuleFileNameW(uint64_t module, char16_t* buffer, uint32_t size) {
  if (module == 0) return _applicationModuleFileName(true, buffer, size);
  if (size == 0 || buffer == nullptr) return 0;
  void* narrow = _allocBlock(size);
  if (narrow == nullptr) return 0;
  const uint32_t result = GetModuleFileNameA(module, static_cast<char*>(narrow), size);
  if (result != 0) {
    const uint8_t* bytes = static_cast<const uint8_t*>(narrow);
    uint32_t i = 0;
    // Bounded by result because the narrow copy may lack a terminator, and by size - 1 to leave
    // room for one here. With size 10 and a longer path, 9 characters and the terminator are
    // stored and 10 is returned. Reading unsigned bytes turns 0xE9 into 0x00E9 without sign
    // extension.
    for (; i < result && i < size - 1; ++i) buffer[i] = char16_t(bytes[i]);
    buffer[i] = 0;
  }
  _freeBlock(narrow);
  return result;
}

// --- FreeLibrary ---------------------------------------------------------------------

int32_t ApiCoreLibraryLoader::FreeLibrary(uint64_t /*module*/) {
  // Kernel DLLs go only through QX_freeKernel or with their process.
  return 1;
}

// Declared noreturn, so Task::exitCurrent must not come back.
void ApiCoreLibraryLoader::FreeLibraryAndExitThread(uint64_t module, uint32_t exitCode) {
  FreeLibrary(module);
  // The emulated ExitThread: the calling Win32 thread is its task.
  Task::exitCurrent(exitCode);
}

}  // namespace QXC::W32
