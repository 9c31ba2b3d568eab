// The file class of a kernel DLL: loading an image file into driver memory
// (checks, placement, relocation, binding of every import against the
// owning process's modules, the module-table entry, the image's implicit
// TLS template and its entry point), and the records that stand for imports
// that nothing exports.
#pragma once

#include "kernel/qxflags.h"
#include "klock.h"
#include "krnl0lib/frame/moduletable.h"
#include "krnl0lib/kerneldll/ruvexefile.h"

#include <cstdint>

namespace QXC {

// "Not a PE file.": no MZ or PE signature, not an x86-64 image, or headers
// that do not fit the file.
constexpr QXError QXERROR_KERNEL_NOT_PE = qxErrorCode(QXERROR_BAD_IMAGE, 1);
// "Image is not relocatable."
constexpr QXError QXERROR_KERNEL_NOT_RELOCATABLE = qxErrorCode(QXERROR_IMAGE_LOAD, 1);
// "Failed to relocate image."
constexpr QXError QXERROR_KERNEL_RELOCATE = qxErrorCode(QXERROR_IMAGE_LOAD, 2);

// The reasons of DllMain.
constexpr int32_t kDllProcessDetach = 0;
constexpr int32_t kDllProcessAttach = 1;
constexpr int32_t kDllThreadAttach = 2;
constexpr int32_t kDllThreadDetach = 3;

// The record of an import that nothing exports: its code, made from a
// template in the driver image, calls _missingCall with the record, so that
// a call of the import reports the missing linkage and ends only the caller.
class MissingPeFunction final : public NotAvailablePeFunction {
 public:
  MissingPeFunction(PeImport* record, const _string<char>& name, int32_t ordinal);
  ~MissingPeFunction() override;

  // The code must run: records live in executable non-paged memory.
  static void* operator new(size_t size);
  static void operator delete(void* record);

  const uint8_t* codeTemplate;
  uint8_t* code;
  uint32_t codeLength = 0;
  uint8_t ownsCode = 0;
  uint8_t inlineCode[32] = {};
  PeImport* importRecord;
  // The DLL name for the messages: the record may outlive the import record
  // it was made for, when another DLL binds to it after that one was freed.
  _string<char> dllName;
};

// Marker words of the template, patched with the record and the handler.
constexpr uint64_t kMissingObjectMarker = 0x4F424A4C4142454Cull;
constexpr uint64_t kMissingHandlerMarker = 0x4D45544C4142454Cull;
constexpr uint64_t kMissingEndMarker = 0x454E444C4142454Cull;

class KrnlRuvFile : public RuvExeFile, public LoadedModuleFile {
 public:
  static constexpr int32_t kType = kTypeExeFile;

  KrnlRuvFile(int32_t type, const _string<char>& name, uint32_t flags);
  ~KrnlRuvFile() override;

  // Closing leaves the image in place: a call into it that holds the file
  // may still run. The last hold's destruction frees it.
  void cleanup() override {}
  // A closing module is no longer asked by the kernel-DLL service.
  void shutdown() override;
  _PeFileBase* createPeFile(const void* image) override;
  uint64_t allocImage(uint64_t size) override;
  PeFunction* createMissingFunction(PeImport* record, const _string<char>& name, int32_t ordinal) override;
  virtual uint64_t mapImage(uint64_t address) { return address; }

  // Calls the export name in the caller's context (guarded against
  // exceptions) or, with QXF_TASK_EXEC, at task level: its 32-bit result or
  // the code of the failure (reported).
  int32_t execFunction(const char* name, void* pArgs, void* pContext, uint32_t flags) override;
  // DllMain(image base, reason, null) as execFunction places its calls; 0
  // without an entry point.
  virtual int32_t execEntryPoint(int32_t reason, uint32_t flags);

  // Loads the image file of length bytes at buffer: 0 or the code of the
  // failed step (reported). Runs no code of the image.
  int32_t _loadImage(const void* buffer, uint64_t length);
  // Writes into every slot of the record the function that set exports for
  // it, or a missing record entered into set.
  void _bindImports(PeImport* record, PeFunctionSet& set);

  // LoadedModuleFile: the module table binds late arrivals through these.
  PeImportSet& importRecords() override { return RuvExeFile::importRecords; }
  void bindImports(PeImport* record, PeFunctionSet& set) override { _bindImports(record, set); }

  // The address through which the driver calls the export at function as
  // one of its own routines (callbacks and tasks); made once per export and
  // freed with the file. 0 when no executable memory is left.
  uint64_t sysvEntry(uint64_t function);

  // The file name with its extension: the key of the process's tables.
  _string<char> fileName() const { return path.fileName(); }

  uint8_t attached = 0;
  uint64_t entryPoint = 0;
  uint64_t tlsStart = 0;
  uint32_t tlsIndex = 0;
  uint64_t tlsSize = 0;
  uint32_t tlsZeroFill = 0;
  uint64_t tlsCallbacks = 0;
  // Which load a task's block belongs to: a later DLL may take the index.
  uint64_t tlsSerial = 0;
  // Set once the TLS callbacks have had their first (process) attach.
  uint8_t tlsAttached = 0;
  // Loaded images with a TLS template: while there are none, a task's start
  // has nothing to set up and looks no further.
  static inline volatile int32_t tlsImages = 0;
  SpinLock entryLock;
  SpinLock stubLock;
  // Links of the kernel-DLL service's loaded-module list.
  KrnlRuvFile* nextModule = nullptr;
  KrnlRuvFile* previousModule = nullptr;
  uint8_t listedModule = 0;

 private:
  void _freeImage();

  // Length of the file bytes that createPeFile views.
  uint64_t viewLength_ = 0;
  // Export address -> its stub in the driver's convention.
  _Map<uint64_t, uint64_t> sysvEntries_;
};

// Handler of every missing-import template; does not return.
[[noreturn]] __attribute__((ms_abi)) void _missingCall(MissingPeFunction* record);

}  // namespace QXC
