#include "krnl0lib/kerneldll/krnlruvfile.h"

#include "nt/process.h"

#include "cpl/errorreport.h"
#include "cpl/exception.h"
#include "cpl/vsnprinter.h"
#include "hw/context.h"
#include "hw/percpu.h"
#include "kernel/task.h"
#include "krnl0lib/frame/debuglog.h"
#include "krnl0lib/frame/kernel.h"
#include "krnl0lib/frame/process.h"
#include "krnl0lib/kerneldll/abibridge.h"
#include "krnl0lib/kerneldll/moduletls.h"
#include "krnl0lib/kerneldll/pecall.h"
#include "krnl0lib/kerneldll/ruvplussvc.h"
#include "kscopeguard.h"
#include "nt/process.h"

#include <cstdarg>
#include <cstring>

namespace QXC {

namespace {

constexpr const char* kSource = "krnlruvfile.cpp";

// sub rsp, 0x28; mov rcx, <record>; mov rdx, <handler>; call rdx; then the
// end marker, which tells how much of it to copy.
const uint8_t kMissingTemplate[] = {
    0x48, 0x83, 0xEC, 0x28,                                    //
    0x48, 0xB9, 0x4C, 0x45, 0x42, 0x41, 0x4C, 0x4A, 0x42, 0x4F,  // object marker
    0x48, 0xBA, 0x4C, 0x45, 0x42, 0x41, 0x4C, 0x54, 0x45, 0x4D,  // handler marker
    0xFF, 0xD2,                                                //
    0x4C, 0x45, 0x42, 0x41, 0x4C, 0x44, 0x4E, 0x45,            // end marker
};
constexpr uint32_t kEndSearchLimit = 0x3F8;

// The template's bytes may be read up to the end marker only.
uint32_t _missingTemplateLength(const uint8_t* code) {
  for (uint32_t at = 0; at <= kEndSearchLimit && at + 8 <= sizeof kMissingTemplate; ++at) {
    if (_peRead<uint64_t>(code + at) == kMissingEndMarker) return at;
  }
  return 0;
}

void _patch(uint8_t* code, uint32_t length, uint64_t marker, uint64_t value) {
  for (uint32_t at = 0; at + 8 <= length; ++at) {
    if (_peRead<uint64_t>(code + at) == marker) _peWrite<uint64_t>(code + at, value);
  }
}

int _format(char* buffer, size_t size, const char* format, ...) {
  va_list args;
  va_start(args, format);
  const int length = _vsnprintf(buffer, size, format, args);
  va_end(args);
  return length;
}

// The implicit-TLS index for a new module of the process: one past the
// highest that a loaded kernel DLL of the process holds.
uint32_t _nextTlsIndex(Process* process, const KrnlRuvFile* self) {
  uint32_t next = 0;
  for (auto& item : process->modules.loadedFiles) {
    auto* file = dynamic_cast<KrnlRuvFile*>(item.value);
    if (file == nullptr || file == self || file->tlsStart == 0) continue;
    if (file->tlsIndex + 1 > next) next = file->tlsIndex + 1;
  }
  return next;
}

struct TlsDirectory64 {
  uint64_t startAddressOfRawData;
  uint64_t endAddressOfRawData;
  uint64_t addressOfIndex;
  uint64_t addressOfCallBacks;
  uint32_t sizeOfZeroFill;
  uint32_t characteristics;
};
static_assert(sizeof(TlsDirectory64) == 40);

}  // namespace

// --- missing imports --------------------------------------------------------------

MissingPeFunction::MissingPeFunction(PeImport* record, const _string<char>& name, int32_t ordinal)
    : NotAvailablePeFunction(ordinal, name, -1, 0), codeTemplate(kMissingTemplate), code(inlineCode),
      importRecord(record), dllName(record != nullptr ? record->dllName : _emptyString<char>()) {
  function = reinterpret_cast<uint64_t>(inlineCode);
  const uint32_t length = _missingTemplateLength(codeTemplate);
  if (length == 0 || length > sizeof inlineCode) {
    _reportError(QXERROR_INTERNAL, "End label not found", kSource, 60);
    return;
  }
  codeLength = length;
  std::memcpy(inlineCode, codeTemplate, length);
  _patch(inlineCode, length, kMissingObjectMarker, reinterpret_cast<uint64_t>(this));
  _patch(inlineCode, length, kMissingHandlerMarker, reinterpret_cast<uint64_t>(&_missingCall));
}

MissingPeFunction::~MissingPeFunction() = default;

void* MissingPeFunction::operator new(size_t size) {
  void* memory = _allocCode(size);
  if (memory == nullptr) {
    XMemoryError error("Out of executable memory");
    _throwException(SourcePosition(kSource, __LINE__), error);
  }
  return memory;
}

void MissingPeFunction::operator delete(void* record) {
  _freeCode(static_cast<uint8_t*>(record), sizeof(MissingPeFunction));
}

namespace {

// The reports of a missing import called by a task. Its own function: the
// task's exit that follows never returns, so nothing that owns memory may
// still live in the caller's frame then.
__attribute__((noinline)) void _reportMissingInTask(MissingPeFunction* record) {
  char line[512];
  _format(line, sizeof line, "%s!%s(%d)", record->dllName.c_str(), record->name.c_str(), record->ordinal);
  const _string<char> text(line);
  _reportError(QXERROR_NOT_SUPPORTED, "Missing linkage: %s!%s(%d)", kSource, 150, record->dllName.c_str(),
               record->name.c_str(), record->ordinal);
  Task* task = Task::current();
  KrnlObject* source = task != nullptr ? static_cast<KrnlObject*>(task->handleObject) : nullptr;
  if (Process* process = Process::current()) process->raiseErrorDefault(source, text);
}

}  // namespace

void _missingCall(MissingPeFunction* record) {
  if (_executionLevel() == kLevelTask) {
    _reportMissingInTask(record);
    Task::exitCurrent(uint32_t(QXERROR_NOT_SUPPORTED));
  }
  // No C++ exception may cross the image's frames: the call ends through the
  // processor-exception guard of whoever called into the image.
  _reportError(QXERROR_NOT_SUPPORTED, "Not available call to '%s#%d' in '%s'.", kSource, 160,
               record->name.c_str(), record->ordinal, record->dllName.c_str());
  _raiseOutOfPeCode(kMissingLinkageStatus);
}

// --- the file -----------------------------------------------------------------------

KrnlRuvFile::KrnlRuvFile(int32_t type, const _string<char>& name, uint32_t flags) : RuvExeFile(type, name, flags) {}

void KrnlRuvFile::shutdown() {
  if (RuvPlusSvc* service = RuvPlusSvc::instance()) service->_leaveLoadedModule(this);
  RuvExeFile::shutdown();
}

KrnlRuvFile::~KrnlRuvFile() {
  if (RuvPlusSvc* service = RuvPlusSvc::instance()) service->_leaveLoadedModule(this);
  // Later imports of the name resolve anew; the file table forgets the file.
  // The tables are the owner's, wherever the last reference goes: another
  // process's would keep the address of this export set.
  if (Process* process = getOwner()) {
    const _string<char> file = fileName();
    auto entry = process->modules.loadedFiles.find(file);
    if (entry != process->modules.loadedFiles.end() && entry->value == this) {
      process->modules.addModule(file.c_str(), nullptr);
      process->modules.loadedFiles.erase(entry);
    }
  }
  if (tlsSerial != 0) __atomic_sub_fetch(&tlsImages, 1, __ATOMIC_RELEASE);
  _freeImage();
  for (auto& item : sysvEntries_) _freeAbiStub(item.value);
  sysvEntries_.clear();
}

void KrnlRuvFile::_freeImage() {
  if (imageAllocation != 0) _freeCode(reinterpret_cast<uint8_t*>(imageAllocation), 0);
  imageAllocation = 0;
}

uint64_t KrnlRuvFile::sysvEntry(uint64_t function) {
  // Tasks of the process create callbacks on the same file at once; the
  // stub is made outside the lock, which holds interrupts back.
  uint64_t stub = 0;
  bool took = stubLock.request();
  auto it = sysvEntries_.find(function);
  if (it != sysvEntries_.end()) stub = it->value;
  if (took) stubLock.release();
  if (stub != 0) return stub;
  const uint64_t made = _newSysvStub(function);
  if (made == 0) return 0;
  took = stubLock.request();
  it = sysvEntries_.find(function);
  if (it != sysvEntries_.end()) {
    stub = it->value;
  } else {
    sysvEntries_.insert(function, made);
    stub = made;
  }
  if (took) stubLock.release();
  if (stub != made) _freeAbiStub(made);
  return stub;
}

_PeFileBase* KrnlRuvFile::createPeFile(const void* image) {
  return new _PeFile<Image64PeTypes>(image, viewLength_);
}

uint64_t KrnlRuvFile::allocImage(uint64_t size) { return reinterpret_cast<uint64_t>(_allocCode(size)); }

PeFunction* KrnlRuvFile::createMissingFunction(PeImport* record, const _string<char>& name, int32_t ordinal) {
  return new MissingPeFunction(record, name, ordinal);
}

void KrnlRuvFile::_bindImports(PeImport* record, PeFunctionSet& set) {
  for (const _Ptr<PeFunction>& import : record->functions) {
    PeFunction* found = nullptr;
    if (!import->name.isEmpty()) {
      _Ptr<PeFunction> probe(new PeFunction(0, import->name, -1, 0));
      auto exact = set.find(probe);
      if (exact == set.end()) {
        // A decorated import binds to the plain export; exports stay as they are.
        _Ptr<PeFunction> plain(new PeFunction(0, _undecoratedName(import->name), -1, 0));
        if (!plain->name.isEmpty()) exact = set.find(plain);
      }
      if (exact != set.end()) found = exact->get();
    } else {
      for (const _Ptr<PeFunction>& candidate : set) {
        if (candidate->ordinal == import->ordinal) {
          found = candidate.get();
          break;
        }
      }
    }
    if (found == nullptr) {
      _string<char> key = import->name;
      if (key.isEmpty()) {
        char text[16];
        _format(text, sizeof text, "#%d", import->ordinal);
        key = _string<char>(text);
      }
      _Ptr<PeFunction> missing(createMissingFunction(record, key, import->ordinal));
      auto entered = set.find(missing);
      if (entered == set.end()) {
        set.insert(missing);
        entered = set.find(missing);
      }
      found = entered->get();
    }
    // A driver function is called through its stub into the driver's convention.
    RuvPlusSvc* registry = RuvPlusSvc::instance();
    const uint64_t address = registry != nullptr ? registry->peEntry(found->function) : found->function;
    _peWrite<uint64_t>(reinterpret_cast<void*>(import->function), address);
  }
}

int32_t KrnlRuvFile::_loadImage(const void* buffer, uint64_t length) {
  const uint8_t* bytes = static_cast<const uint8_t*>(buffer);
  // The signatures and the machine; a 32-bit image is no kernel DLL here.
  bool isPe = bytes != nullptr && length >= PE_DOS_HEADER_SIZE && _peRead<uint16_t>(bytes) == PE_MZ_SIGNATURE;
  if (isPe) {
    const int32_t nt = _peRead<int32_t>(bytes + PE_NT_HEADERS_OFFSET_FIELD);
    isPe = nt >= 0 && uint64_t(nt) + PeNt::FILE_HEADER + 2 <= length &&
           _peRead<uint32_t>(bytes + nt) == PE_NT_SIGNATURE &&
           _peRead<uint16_t>(bytes + nt + PeNt::FILE_HEADER) == PE_MACHINE_AMD64;
  }
  if (!isPe) return _reportError(QXERROR_KERNEL_NOT_PE, "Not a PE file.", kSource, 300);

  viewLength_ = length;
  auto* view = static_cast<_PeFile<Image64PeTypes>*>(createPeFile(buffer));
  ScopeGuard deleteView([view] { _PeFileBase::operator delete(view); });
  // Headers that do not fit the file, or sizes and tables beyond the image,
  // are refused before anything is allocated.
  if (view->check() != 0) return _reportError(QXERROR_KERNEL_NOT_PE, "Not a PE file.", kSource, 300);

  const PeDataDirectory relocations = view->directory(PE_DIRECTORY_BASE_RELOCATION);
  if (!view->isRelocatable() && (relocations.virtualAddress == 0 || relocations.size == 0))
    return _reportError(QXERROR_KERNEL_NOT_RELOCATABLE, "Image is not relocatable.", kSource, 310);

  // An entry point outside the image would run whatever lies there.
  const uint32_t entry = _peRead<uint32_t>(view->ntHeaders() + PeNt::OPTIONAL_HEADER + 16);
  if (entry >= view->sizeOfImage())
    return _reportError(QXERROR_KERNEL_RELOCATE, "Failed to relocate image.", kSource, 330);

  imageSize = view->sizeOfImage();
  const uint64_t alignment = view->sectionAlignment();
  imageAllocation = allocImage(uint64_t(imageSize) + alignment - 1);
  imageBase = imageAllocation == 0 ? 0 : (imageAllocation + alignment - 1) & ~(alignment - 1);
  if (imageBase == 0) return _reportError(QXERROR_NO_MEMORY, "Failed to allocate image memory.", kSource, 320);
  std::memset(reinterpret_cast<void*>(imageBase), 0, imageSize);

  const uint64_t mapped = mapImage(imageBase);
  if (!view->load(reinterpret_cast<void*>(imageBase), mapped, exportSet, RuvExeFile::importRecords))
    return _reportError(QXERROR_KERNEL_RELOCATE, "Failed to relocate image.", kSource, 330);

  // The TLS directory of the loaded image holds relocated addresses: its
  // template and index variable must lie inside the image.
  const PeDataDirectory tls = view->directory(PE_DIRECTORY_TLS);
  TlsDirectory64 tlsDirectory{};
  if (tls.virtualAddress != 0) {
    const uint64_t end = imageBase + imageSize;
    bool sound = uint64_t(tls.virtualAddress) + sizeof tlsDirectory <= imageSize;
    if (sound) {
      std::memcpy(&tlsDirectory, reinterpret_cast<const void*>(imageBase + tls.virtualAddress), sizeof tlsDirectory);
      const TlsDirectory64& d = tlsDirectory;
      sound = d.startAddressOfRawData >= imageBase && d.endAddressOfRawData >= d.startAddressOfRawData &&
              d.endAddressOfRawData <= end && d.addressOfIndex >= imageBase && d.addressOfIndex + 4 <= end &&
              d.addressOfIndex + 4 > d.addressOfIndex;
    }
    if (!sound) {
      // Nothing of the refused image is handed out.
      exportSet.clear();
      RuvExeFile::importRecords.deleteAll();
      return _reportError(QXERROR_KERNEL_RELOCATE, "Failed to relocate image.", kSource, 330);
    }
  }

  Process* owner = getOwner();
  if (owner != nullptr) {
    for (PeImport* record : RuvExeFile::importRecords)
      _bindImports(record, owner->modules.findModule(record->dllName.c_str()));
    owner->modules.addModule(fileName().c_str(), &exportSet);
  }

  if (tls.virtualAddress != 0) {
    tlsStart = tlsDirectory.startAddressOfRawData;
    tlsSize = tlsDirectory.endAddressOfRawData - tlsDirectory.startAddressOfRawData;
    tlsZeroFill = tlsDirectory.sizeOfZeroFill;
    tlsCallbacks = tlsDirectory.addressOfCallBacks;
    tlsIndex = owner != nullptr ? _nextTlsIndex(owner, this) : 0;
    static uint64_t loads = 0;
    tlsSerial = __atomic_add_fetch(&loads, 1, __ATOMIC_RELAXED);
    __atomic_add_fetch(&tlsImages, 1, __ATOMIC_RELEASE);
    _peWrite<uint32_t>(reinterpret_cast<void*>(tlsDirectory.addressOfIndex), tlsIndex);
  }

  entryPoint = entry != 0 ? imageBase + entry : 0;
  return 0;
}

// --- calls into the image ----------------------------------------------------------

namespace {

// The report of an exception that ended a guarded call: the driver's filter
// sees it first (and stops the system where that is asked for).
int32_t _exceptionResult(uint32_t status, const char* text, int line) {
  Kernel::exceptionFilter(NTSTATUS(status));
  const int32_t code = qxFoldWholeStatus(int32_t(status), QXERROR_FAILED);
  return _reportError(code, "%s", kSource, line, text);
}

}  // namespace

int32_t KrnlRuvFile::execFunction(const char* name, void* pArgs, void* pContext, uint32_t flags) {
  uint64_t function = 0;
  const int32_t found = getFunction(name, &function, flags);
  if (found != 0) return _reportError(found, "Failed to get function.", kSource, 400);
  const bool withContext = (flags & QXF_NO_CONTEXT) == 0;
  if ((flags & QXF_TASK_EXEC) == 0) {
    const PeCallOutcome outcome = _guardedPeCall(function, pArgs, pContext, withContext);
    if (outcome.status == 0) return outcome.result;
    _log("KrnlRuvFile::execFunction; EXCEPTION! %08x", outcome.status);
    return _exceptionResult(outcome.status, "Exception during user function.", 410);
  }
  const uint8_t level = _executionLevel();
  if (level != kLevelWindows && level != kLevelTask)
    return _reportError(QXERROR_WRONG_CONTEXT, "Function is not allowed to be called from this context", kSource,
                        420);
  auto body = [&]() -> int32_t {
    if (_executionLevel() == kLevelTask) {
      // A task that started before this DLL came has no block of it yet.
      _initModuleTls(static_cast<RealTimeTask*>(Task::current()), false);
      return _directPeCall(function, pArgs, pContext, withContext);
    }
    // Without real time the Windows thread stays where it is: guarded.
    const PeCallOutcome outcome = _guardedPeCall(function, pArgs, pContext, withContext);
    return outcome.status == 0 ? outcome.result
                               : _exceptionResult(outcome.status, "Exception during user function.", 430);
  };
  _LambdaClosure<decltype(body), decltype(&decltype(body)::operator())> call(body);
  return _runAtTaskLevel("KrnlRuvFile::execFunction", call);
}

int32_t KrnlRuvFile::execEntryPoint(int32_t reason, uint32_t flags) {
  if (entryPoint == 0) return 0;
  if ((flags & QXF_TASK_EXEC) == 0) {
    const PeCallOutcome outcome = _guardedEntryCall(entryPoint, imageBase, uint32_t(reason));
    if (outcome.status != 0) return _exceptionResult(outcome.status, "Exeption during entry point", 450);
    if (outcome.result == 0)
      return _reportError(QXERROR_FAILED, "Unable to execute entry point", kSource, 455);
    return 0;
  }
  const uint8_t level = _executionLevel();
  if ((reason == kDllThreadAttach || reason == kDllThreadDetach) && level != kLevelTask)
    return _reportError(QXERROR_WRONG_CONTEXT, "Thread attach/detach must be triggered on task level", kSource,
                        460);
  if (level == kLevelWindows) {
    // Without real time the thread has no task level to reach and stays here.
    auto body = [&]() -> int32_t {
      if (_executionLevel() != kLevelTask)
        return _reportError(QXERROR_WRONG_CONTEXT, "Entry points must be executed in task environment", kSource,
                            465);
      return execEntryPoint(reason, flags);
    };
    _LambdaClosure<decltype(body), decltype(&decltype(body)::operator())> call(body);
    return _runAtTaskLevel("KrnlRuvFile::execEntryPoint", call);
  }
  if (level != kLevelTask)
    return _reportError(QXERROR_WRONG_CONTEXT, "Entry points must be executed in task environment", kSource, 470);
  _initModuleTls(static_cast<RealTimeTask*>(Task::current()), false);
  const bool took = entryLock.request();
  nt::KernelModeCall kernelCode;
  const int32_t result = reinterpret_cast<PeEntryPoint>(entryPoint)(imageBase, uint32_t(reason), nullptr);
  if (took) entryLock.release();
  if (reason == kDllProcessDetach || reason == kDllProcessAttach) attached = reason == kDllProcessAttach ? 1 : 0;
  if (result == 0) return _reportError(QXERROR_FAILED, "Unabled to execute entry point", kSource, 480);
  return 0;
}

}  // namespace QXC
