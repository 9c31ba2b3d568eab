// The kernel-DLL service's registry of the driver's own API: every module
// enters its QX_ functions here (ordinal, name, argument count, address)
// under the driver's lower-case library name and under the fixed alias
// "velora.dll", and the imports of kernel DLLs bind against those two
// providers by ordinal or by name.
#pragma once

#include "klock.h"
#include "krnl0lib/frame/exportregistry.h"
#include "krnl0lib/frame/kernel.h"
#include "krnl0lib/frame/moduletable.h"
#include "kvector.h"

#include <cstdint>

namespace QXC {

class KrnlRuvFile;

// The fixed alias under which the API is offered besides the driver's own
// library name.
constexpr const char* kDriverDllAlias = "velora.dll";

// An export provider whose set is filled only from outside.
class CustomDriverDll final : public ExportProvider {
 public:
  explicit CustomDriverDll(const _string<char>& name) : name(name) {}
  ~CustomDriverDll() override { exportSet.clear(); }

  const char* dllName() const override { return name.c_str(); }
  void registerExports() override {}

  // The record of ordinal (ordinal 0 is never looked up: such functions
  // are meant to be imported by name), or null.
  PeFunction* findOrdinal(uint32_t ordinal) const;
  // The record of name, or null.
  PeFunction* findName(const char* functionName) const;

  static void* operator new(size_t size) { return _allocBlock(size); }
  static void operator delete(void* provider) { _freeBlock(provider); }

  _string<char> name;
};

class RuvPlusSvc final : public Service, public ExportRegistry, public _SingleInstance<RuvPlusSvc> {
 public:
  RuvPlusSvc();
  ~RuvPlusSvc() override;

  const char* getName() const override { return "RuvPlusSvc"; }

  // Enters one API function under the driver's library name and the alias.
  // A name registered before keeps its first record in both.
  void registerExport(uint16_t ordinal, const char* name, int32_t argumentCount, const void* function) override;
  void _addCustomExport(const _string<char>& libraryName, uint16_t ordinal, const char* name,
                        int32_t argumentCount, const void* function);

  // The provider of a library name (compared in ASCII lower case), or null.
  CustomDriverDll* findProvider(const char* libraryName) const;

  // The address that PE code calls for a registered driver function: a stub
  // into the driver's calling convention, made once per function. Any other
  // address (an export of a kernel DLL or of an emulated library) is its own.
  uint64_t peEntry(uint64_t function);

  // Types 1 to 4 on the kernel DLL whose handle is the first word of data:
  // image base, imported library names, process attach here or at task level.
  int32_t getConfig(int32_t type, void* data) override;

  // The loaded kernel modules of every process, in load order: a file enters
  // when its load succeeded and leaves when it is shut down (before its
  // deletion, so a listed file is never retired).
  void _enterLoadedModule(KrnlRuvFile* file);
  void _leaveLoadedModule(KrnlRuvFile* file);
  // The listed modules that are not terminated, in load order, each held
  // for the caller: an array of count files (null when none) that the
  // caller gives back with _releaseLoadedModules.
  KrnlRuvFile** _holdLoadedModules(int32_t* count);
  static void _releaseLoadedModules(KrnlRuvFile** files, int32_t count);
  // The first loaded module whose QXDRV_checkBoard export answers 0 for
  // (deviceName, 0): 0 and the module (for its identity only: it is not
  // held once this returns), else the code that no module drives it.
  int32_t findBoardModule(const char* deviceName, KrnlRuvFile** module);

  // Library file name -> provider; installed as the interface-DLL table of
  // the process module tables while the service lives.
  ExportProviderMap providers;
  // Registered function -> its stub for PE callers.
  _Map<uint64_t, uint64_t> peEntries;
  // The loaded-module list (through the files' own links) and its lock.
  SpinLock modulesLock;
  KrnlRuvFile* firstModule = nullptr;
  KrnlRuvFile* lastModule = nullptr;
  int32_t moduleCount = 0;
};

}  // namespace QXC
