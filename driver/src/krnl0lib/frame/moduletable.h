// The module table of a client process: which function set the imports of
// its kernel DLLs bind to for a DLL name, found among the kernel DLLs the
// process loaded, the driver's own interface DLLs and the emulated Win32
// libraries; and the late binding of imports when a DLL arrives after the
// DLLs that import from it.
#pragma once

#include "cpl/blockalloc.h"
#include "cpl/string.h"
#include "klock.h"
#include "krnl_shared/pefile.h"
#include "ktree.h"

#include <cstdint>

namespace QXC {

// Provider of one DLL's exports (the driver's interface DLLs, the emulated
// Win32 libraries).
class ExportProvider {
 public:
  ExportProvider() = default;
  virtual ~ExportProvider() = default;
  ExportProvider(const ExportProvider&) = delete;
  ExportProvider& operator=(const ExportProvider&) = delete;

  // The DLL's file name, for example "kernel32.dll".
  virtual const char* dllName() const = 0;
  // Fills exportSet.
  virtual void registerExports() = 0;

  // The provider's export set; while it is empty the provider registers its
  // exports first, so one that exports nothing is asked at every call.
  static PeFunctionSet& exports(ExportProvider* provider);

  // Registers the function of N parameters under name (ordinal 0). A name
  // already in the set keeps its first record.
  template <int N>
  void addExport(const void* function, const char* name) {
    static_assert((N >= 0 && N <= 9) || N == 11 || N == 12 || N == 13, "no registration of that many parameters");
    _addExport(0, name, N, function);
  }
  // The same under a 16-bit ordinal as well (ordinal 0: as addExport).
  template <int N>
  void addExportWithOrdinal(const void* function, const char* name, uint16_t ordinal) {
    static_assert(N >= 0 && N <= 5, "no ordinal registration of that many parameters");
    _addExport(ordinal, name, N, function);
  }
  // Takes in every export of source (registered first if still empty) as a
  // record of its own sharing the name; names already here keep theirs.
  void importExports(ExportProvider& source);

  static void* operator new(size_t size) { return _allocBlock(size); }
  static void operator delete(void* provider) { _freeBlock(provider); }

  PeFunctionSet exportSet;

 private:
  // Two first readers at once must not both fill the set.
  SpinLock registration_;

  void _addExport(int32_t ordinal, const char* name, int32_t argumentCount, const void* function);
};

using ExportProviderMap = _Map<_string<char>, ExportProvider*>;

// The kernel-DLL service's table of the driver's interface DLLs (keys: lower
// -case DLL names) and the Win32 service's map of emulated libraries (keys:
// DLL file names). Each service installs its table for as long as it lives;
// null while none is installed, and then nothing is found there.
extern ExportProviderMap* _interfaceDllTable;
extern ExportProviderMap* _w32LibraryTable;

// What the module table asks of the file object of a loaded kernel DLL.
class LoadedModuleFile {
 public:
  virtual ~LoadedModuleFile() = default;
  // The image's import records, by DLL name as the image writes it.
  virtual PeImportSet& importRecords() = 0;
  // Rewrites the record's import-address-table slots with the addresses of
  // the functions found in set.
  virtual void bindImports(PeImport* record, PeFunctionSet& set) = 0;
};

class ProcessModules {
 public:
  ProcessModules() = default;
  // Deletes the sets that the table made itself.
  ~ProcessModules();
  ProcessModules(const ProcessModules&) = delete;
  ProcessModules& operator=(const ProcessModules&) = delete;

  // The function set for a DLL name, never null: a loaded DLL's, an
  // interface DLL's, an emulated library's, or a new empty one that stays.
  PeFunctionSet& findModule(const char* name);
  // Whether the DLL is loaded or some provider has it; makes no empty set.
  bool hasModule(const char* name);
  // Enters a DLL's export set under its name (null: the DLL is gone) and
  // binds to it the imports that loaded DLLs have from that name.
  void addModule(const char* name, PeFunctionSet* set);

  bool _addCustomDriverModule(const _string<char>& lowerName);
  PeFunctionSet* _addW32Module(const _string<char>& lowerName);

  // DLL name (lower case) -> its function set, null until one is known.
  _Map<_string<char>, PeFunctionSet*> moduleTable;
  // File name of each kernel DLL the process loaded -> its file object.
  _Map<_string<char>, LoadedModuleFile*> loadedFiles;
  // The export sets that the Win32 library loader handed out as module
  // handles; a handle counts only while its set is still in moduleTable.
  _Set<uint64_t> virtualModules;

 private:
  PeFunctionSet* _ownedCopy(const PeFunctionSet& source);
  void _store(PeFunctionSet*& slot, PeFunctionSet* set);

  // The sets that the table made and therefore deletes.
  _Set<PeFunctionSet*> owned_;
  // The empty sets made for DLLs that nobody provided.
  _Set<PeFunctionSet*> placeholders_;
};

}  // namespace QXC
