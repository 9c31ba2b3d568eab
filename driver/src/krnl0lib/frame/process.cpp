// Client process records, their exit and the ring-0 cleaner.
#include "krnl0lib/frame/process.h"
#include "krnl0lib/frame/systemsvc.h"
#include "krnl0lib/frame/debugservice.h"

#include "cpl/errorreport.h"
#include "hw/memory.h"
#include "hw/percpu.h"
#include "krnl0lib/frame/kernel.h"
#include "ksort.h"
#include "kvector.h"
#include "nt/dispatcher.h"
#include "nt/mm.h"
#include "nt/object.h"
#include "nt/process.h"
#include "nt/seh.h"
#include "nt/status.h"

#include <cstring>

namespace QXC {

namespace {

constexpr const char* kSource = "src/krnl0lib/frame/process";
// The exit polls for the last user in 50 ms steps.
constexpr LONGLONG kUserPollStep = 500000;
// A user that never lets go must not hold the exit forever: after this many
// steps (10 s) the cleaner runs anyway.
constexpr int32_t kUserPollSteps = 200;

class _ObjectLock {
 public:
  explicit _ObjectLock(SpinLock* lock) : lock_(lock), held_(lock->request()) {}
  ~_ObjectLock() {
    if (held_) lock_->release();
  }
  _ObjectLock(const _ObjectLock&) = delete;
  _ObjectLock& operator=(const _ObjectLock&) = delete;

 private:
  SpinLock* lock_;
  bool held_;
};

_string<char> _upperName(const char* text, int32_t length) {
  _string<char> name;
  for (int32_t i = 0; i < length; ++i) {
    char c = text[i];
    name.appendChar(c >= 'a' && c <= 'z' ? char(c - 'a' + 'A') : c);
  }
  return name;
}

// The buffer rules shared by both lookups: needed = length + 1; a buffer
// shorter than that is refused, a null buffer only learns the size.
int32_t _copyOut(const _string<char>& text, char* buffer, int32_t length, int32_t* needed) {
  *needed = text.length() + 1;
  if (length < *needed) return QXERROR_NO_MEMORY;
  if (buffer == nullptr) return 0;
  std::memcpy(buffer, text.c_str(), size_t(text.length()) + 1);
  return 0;
}

void _copyCut(uint8_t* field, const _string<char>& text, int32_t size) {
  int32_t n = text.length() < size - 1 ? text.length() : size - 1;
  std::memcpy(field, text.c_str(), size_t(n));
  std::memset(field + n, 0, size_t(size - n));
}

}  // namespace

// ---- task errors --------------------------------------------------------------------

void* TaskErrorContext::getContext(void* out) {
  uint8_t record[kTaskErrorRecordSize] = {};
  const int32_t eventTypeWord = eventType;
  const int64_t typeWord = sourceType;
  std::memcpy(record + 0, &eventTypeWord, 4);
  std::memcpy(record + 4, &code, 4);
  std::memcpy(record + 8, &address, 8);
  std::memcpy(record + 16, &reserved, 8);
  std::memcpy(record + 24, &typeWord, 8);
  std::memcpy(record + 32, &moduleBase, 8);
  std::memcpy(record + 40, &sourceHandle, 4);
  _copyCut(record + 44, functionName, 64);
  _copyCut(record + 108, moduleName, 64);
  std::memcpy(record + 172, &offset, 4);
  std::memcpy(out, record, sizeof record);
  return out;
}

// ---- the record ------------------------------------------------------------------------

Process::Process(EPROCESS* process, bool is32Bit)
    : processId(uint64_t(uintptr_t(PsGetProcessId(process)))), process(process), is32Bit(is32Bit ? 1 : 0) {
  // The memory layer finds the current process through the frame from the
  // first process record on.
  _installFrameProcessContext();
  apcThread = new ApcThread(this);
  // Every process starts with one region of application memory.
  heap = new ProcessHeap(process);
  heap->grow();
}

Process::~Process() {
  delete __atomic_exchange_n(&w32, nullptr, __ATOMIC_SEQ_CST);
  delete fileAgent;
  fileAgent = nullptr;
  delete rpcMaster;
  rpcMaster = nullptr;
  delete heap;
  heap = nullptr;
  environment.clear();
  ApcThread::destroy(apcThread);
  apcThread = nullptr;
}

Process* Process::current() {
  if (_executionLevel() > kLevelWindows) return static_cast<Process*>(_contextProcess());
  Kernel* kernel = _kernel();
  // The process whose address space the thread is in: a process's action
  // thread, attached to it, works for that process.
  return kernel != nullptr ? kernel->findProcess(uint64_t(uintptr_t(PsGetProcessId(PsGetCurrentProcess())))) : nullptr;
}

namespace {

bool _runInCurrentProcess(const _Closure<void()>& work) {
  Process* process = Process::current();
  if (process == nullptr || process->apcThread == nullptr) return false;
  ApcThread::execute(process->apcThread, nullptr, work, true);
  return true;
}

Heap* _currentHeapOfProcess() {
  Process* process = Process::current();
  return process != nullptr ? process->heap : nullptr;
}

const ProcessContext kFrameProcessContext{&_runInCurrentProcess, &_currentHeapOfProcess};

}  // namespace

void _installFrameProcessContext() { _installProcessContext(&kFrameProcessContext); }

void Process::queueForCleaner(KrnlObject* object) { cleanerQueue.push(object); }

void Process::insertObject(KrnlObject* object) {
  _ObjectLock guard(&objectLock);
  objects.insert(object);
}

void Process::eraseObject(KrnlObject* object) {
  _ObjectLock guard(&objectLock);
  objects.eraseKey(object);
}

// ---- the process heap -------------------------------------------------------------------

namespace {

// Runs op in the address space of process (attached when it is not the
// caller's own).
template <typename Op>
void _inAddressSpace(EPROCESS* process, Op op) {
  if (process == IoGetCurrentProcess()) {
    op();
    return;
  }
  KAPC_STATE state;
  KeStackAttachProcess(process, &state);
  op();
  KeUnstackDetachProcess(&state);
}

}  // namespace

ProcessHeap::ProcessHeap(EPROCESS* process) : Heap(kBucketProcess, &lockObject, kGrowthSize), process(process) {
  ObReferenceObject(process);
}

ProcessHeap::~ProcessHeap() {
  lockObject.mutex.release();
  for (const Region& region : regions) freeRegion(region.address, region.size);
  regions.clear();
  ObDereferenceObject(process);
}

bool ProcessHeap::grow() {
  uint64_t size = kGrowthSize;
  void* region = allocRegion(size);
  if (region == nullptr) return false;
  addRegion(region, size);
  return true;
}

void* ProcessHeap::allocRegion(uint64_t& size) {
  PVOID base = nullptr;
  SIZE_T length = SIZE_T(size);
  NTSTATUS status = STATUS_UNSUCCESSFUL;
  _inAddressSpace(process, [&] {
    status = ZwAllocateVirtualMemory(NtCurrentProcess(), &base, 0, &length, MEM_RESERVE | MEM_COMMIT, PAGE_READWRITE);
  });
  if (!NT_SUCCESS(status)) return nullptr;
  // Regions go back to the process one by one, so each is remembered.
  regions.append(Region{base, uint64_t(length)});
  size = length;
  return base;
}

void ProcessHeap::freeRegion(void* address, uint64_t size) {
  PVOID base = address;
  SIZE_T length = 0;
  NTSTATUS status = STATUS_UNSUCCESSFUL;
  _inAddressSpace(process, [&] { status = ZwFreeVirtualMemory(NtCurrentProcess(), &base, &length, MEM_RELEASE); });
  if (!NT_SUCCESS(status)) {
    _reportError(qxFoldStatusInternal(status), "Failed to free application memory", kSource,
                 __LINE__);
  }
  (void)size;
}

void ProcessHeap::free(void* pointer) { Memory::free(nullptr, pointer); }

// ---- the exit ---------------------------------------------------------------------------

void Process::waitAndDestroy(Process* record) {
  uint8_t expected = 1;
  if (!__atomic_compare_exchange_n(&record->alive, &expected, 0, false, __ATOMIC_SEQ_CST, __ATOMIC_SEQ_CST)) return;
  record->terminate();
  // The cleanup request that runs this holds the record itself.
  record->waitForUsers(1);
  record->cleanup();
}

void Process::waitForUsers(int32_t limit) {
  LARGE_INTEGER step;
  step.QuadPart = -kUserPollStep;
  for (int32_t steps = 0; __atomic_load_n(&useCount, __ATOMIC_SEQ_CST) > limit; ++steps) {
    if (steps == kUserPollSteps) {
      _reportError(QXERROR_TIMEOUT, "Timeout while waiting for the last user of the process", kSource, __LINE__);
      break;
    }
    KeDelayExecutionThread(KernelMode, FALSE, &step);
  }
}

void Process::terminate() {
  NTSTATUS caught = SehGuard([this] {
    // The log writes into the tracer's blocks: the channel closes before they go.
    if (DebugSvc* debug = DebugSvc::instance()) debug->detachTracer(this);
    // Handlers of the system service hear the end while the process's
    // objects still exist.
    if (_kernel() != nullptr) {
      if (SystemSvc* system = SystemSvc::instance()) system->fireEvent(kSystemEventProcessEnded, processId);
    }
    terminating = 1;
    // A shutdown may create or end objects of this process, so the walk
    // works on a snapshot taken under the lock and starts over whenever the
    // number of objects changed.
    bool restart = true;
    while (restart) {
      restart = false;
      _Vector<KrnlObject*> snapshot;
      int32_t before;
      {
        _ObjectLock guard(&objectLock);
        before = objects.size();
        for (KrnlObject* object : objects) snapshot.append(object);
      }
      for (KrnlObject* object : snapshot) {
        bool stillHere;
        {
          _ObjectLock guard(&objectLock);
          stillHere = objects.find(object) != objects.end();
        }
        if (!stillHere || object->shuttingDown) continue;
        object->shutdown();
        _ObjectLock guard(&objectLock);
        if (objects.size() != before) {
          restart = true;
          break;
        }
      }
    }
  });
  if (caught != 0) _reportError(QXERROR_INTERNAL, "Exception in process termination.", kSource, __LINE__);
}

void Process::drainCleanerQueue() {
  NTSTATUS caught = SehGuard([this] {
    // Each object once: one that fails goes back to the end for a later run.
    for (int32_t n = cleanerQueue.size(); n > 0; --n) {
      KrnlObject* object = nullptr;
      if (!cleanerQueue.pop(&object)) break;
      if (!_terminateNow(object, false)) queueForCleaner(object);
    }
  });
  if (caught != 0) _reportError(QXERROR_INTERNAL, "Exception in Ring 0 Cleaner.", kSource, __LINE__);
}

void Process::cleanup() {
  NTSTATUS caught = SehGuard([this] {
    drainCleanerQueue();
    SignalSlot::install(&taskError, nullptr);
    _Vector<KrnlObject*> left;
    {
      _ObjectLock guard(&objectLock);
      for (KrnlObject* object : objects) left.append(object);
    }
    // Objects still queued for the cleaner are among these; the queue only
    // keeps their addresses and is emptied first so none is closed twice.
    while (cleanerQueue.pop(nullptr)) {
    }
    _sortByPriority(left.begin(), left.end());
    for (KrnlObject* object : left) _terminateNow(object, true);
    // The Win32 state goes after the tasks that used it.
    delete __atomic_exchange_n(&w32, nullptr, __ATOMIC_SEQ_CST);
  });
  if (caught != 0) {
    _reportError(qxFoldWholeStatus(caught, QXERROR_CPU_EXCEPTION), "Exception caught", kSource, __LINE__);
  }
}

// ---- task errors -----------------------------------------------------------------------------

AddressDescription Process::describeAddress(uint64_t address) {
  AddressDescription result;
  uint64_t base = 0;
  _string<char> name;
  const auto inImage = [address](const void* start, uint64_t size) {
    const auto first = uint64_t(uintptr_t(start));
    return first != 0 && address >= first && address - first < size;
  };
  Kernel* kernel = _kernel();
  DRIVER_OBJECT* driver = kernel != nullptr ? kernel->driverObject : nullptr;
  if (_loadedImageAt != nullptr && _loadedImageAt(address, &base, &name)) {
  } else if (driver != nullptr && inImage(driver->DriverStart, driver->DriverSize)) {
    // The driver's exports are its interface functions, entered under its
    // library name.
    base = uint64_t(uintptr_t(driver->DriverStart));
    name = kernel->dllName;
  } else {
    return result;
  }
  result.moduleBase = base;
  result.moduleName = name;
  // Looking up a name the table does not know would enter an empty set.
  if (!modules.hasModule(name.c_str())) return result;
  const PeFunctionSet& exports = modules.findModule(name.c_str());
  uint64_t nearest = 0x7FFFFFFF;
  for (const _Ptr<PeFunction>& function : exports) {
    uint64_t at = function->function;
    if (at == 0) continue;
    // An export that is a relative jump stands for the jump's target.
    const auto* code = reinterpret_cast<const uint8_t*>(uintptr_t(at));
    if (code[0] == 0xE9) {
      int32_t displacement;
      std::memcpy(&displacement, code + 1, 4);
      at = at + 5 + uint64_t(int64_t(displacement));
    }
    if (address >= at && address - at < nearest) {
      nearest = address - at;
      result.functionName = *function->getName();
    }
  }
  if (!result.functionName.isEmpty()) result.offset = int32_t(nearest);
  return result;
}

bool Process::raiseError(KrnlObject* source, int32_t code, uint64_t address) {
  taskError.code = code;
  taskError.address = address;
  taskError.reserved = 0;
  auto* handleObject = dynamic_cast<KrnlHandle*>(source);
  taskError.sourceHandle = handleObject != nullptr ? handleObject->handle : 0;
  taskError.sourceType = source != nullptr ? source->type : 0;
  const AddressDescription where = describeAddress(address);
  taskError.functionName = where.functionName;
  taskError.moduleName = where.moduleName;
  taskError.moduleBase = where.moduleBase;
  taskError.offset = where.offset;
  SignalSlot::signal(&taskError);
  return true;
}

bool Process::raiseErrorDefault(KrnlObject* source, const _string<char>& moduleName) {
  taskError.code = QXERROR_NOT_SUPPORTED;
  taskError.address = 0;
  auto* handleObject = dynamic_cast<KrnlHandle*>(source);
  taskError.sourceHandle = handleObject != nullptr ? handleObject->handle : 0;
  taskError.sourceType = source != nullptr ? source->type : 0;
  taskError.functionName = _string<char>();
  taskError.moduleBase = 0;
  taskError.offset = 0;
  taskError.moduleName = moduleName;
  return SignalSlot::signal(&taskError) == 0;
}

int32_t Process::installTaskErrorHandler(KrnlObject* signal) {
  SignalSlot::install(&taskError, nullptr);
  return SignalSlot::install(&taskError, signal != nullptr ? signal : taskError.defaultSignal);
}

// ---- environment -------------------------------------------------------------------------------

int32_t Process::setEnvironment(const char* block) {
  for (const char* entry = block; *entry != '\0'; entry += std::strlen(entry) + 1) {
    const char* equals = std::strchr(entry, '=');
    const int32_t total = int32_t(std::strlen(entry));
    const int32_t nameLength = equals != nullptr ? int32_t(equals - entry) : total;
    _string<char> name = _upperName(entry, nameLength);
    _string<char> value(equals != nullptr ? equals + 1 : "");
    environment[name] = value;
  }
  return 0;
}

int32_t Process::enumEnvironmentVariable(int32_t index, char* buffer, int32_t length, int32_t* needed) {
  if (index < 0) return QXERROR_BAD_INDEX;
  int32_t i = 0;
  for (auto it = environment.begin(); it != environment.end(); ++it, ++i) {
    if (i == index) return _copyOut((*it).key, buffer, length, needed);
  }
  return QXERROR_BAD_INDEX;
}

int32_t Process::getEnvironmentVariable(const char* name, char* buffer, int32_t length, int32_t* needed) {
  _string<char> key = _upperName(name, int32_t(std::strlen(name)));
  auto it = environment.find(key);
  if (it == environment.end()) return QXERROR_BAD_INDEX;
  return _copyOut((*it).value, buffer, length, needed);
}

}  // namespace QXC
