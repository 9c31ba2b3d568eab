// The Kernel, the Service base and the API dispatch.
#include "krnl0lib/frame/kernel.h"

#include "cpl/errorreport.h"
#include "cpl/winversion.h"
#include "hw/cpus.h"
#include "hw/hardware.h"
#include "hw/heap.h"
#include "hw/kernelsettings.h"
#include "hw/memory.h"
#include "hw/percpu.h"
#include "hw/standins.h"
#include "hw/sysreg.h"
#include "kksyslib/sysentry.h"
#include "krnl0lib/frame/debuglog.h"
#include "krnl0lib/frame/debugmonitor.h"
#include "kernel/faulthandler.h"
#include "kernel/taskdispatcher.h"
#include "krnl0lib/frame/realtimecalls.h"
#include "krnl0lib/frame/process.h"
#include "krnl0lib/frame/debugservice.h"
#include "krnl0lib/frame/kernelcomposition.h"
#include "nt/mm.h"
#include "nt/rtl_string.h"
#include "nt/seh.h"
#include "nt/status.h"
#include "nt/sysinfo.h"

#include <cstddef>
#include <cstring>

namespace QXC {

namespace {

constexpr const char* kSource = "krnl0lib\\kernel";

// Lets go of the proxy task that a thread record held, outside the table's
// lock: the proxy waits for its task to stop. The real-time core does it, and
// leaves alone a proxy whose dispatcher is gone.
void _releaseProxyTask(void* userTask) {
  if (userTask == nullptr) return;
  if (const FrameRealTimeCalls* calls = _frameRealTimeCalls()) calls->releaseProxyTask(userTask);
}

void _releaseProxyTasks(_Vector<void*>& proxies) {
  for (void* proxy : proxies) _releaseProxyTask(proxy);
  proxies.clear();
}

// Holds the Kernel mutex for a scope (a Windows mutex: Windows levels only).
class _KernelLock {
 public:
  explicit _KernelLock(KMUTEX* mutex) : mutex_(mutex) {
    KeWaitForSingleObject(mutex_, Executive, KernelMode, FALSE, nullptr);
  }
  ~_KernelLock() { KeReleaseMutex(mutex_, FALSE); }
  _KernelLock(const _KernelLock&) = delete;
  _KernelLock& operator=(const _KernelLock&) = delete;

 private:
  KMUTEX* mutex_;
};

[[noreturn]] void _raiseNtError(const char* routine, NTSTATUS status, int line) {
  SourcePosition position(kSource, line);
  XNtError error(routine, int32_t(status));
  _throwException(position, error);
}

// Routines older Windows versions lack: looked up once, null when absent.
PVOID _optionalRoutine(const char* name) {
  WCHAR wide[64];
  size_t length = std::strlen(name);
  if (length >= sizeof wide / sizeof wide[0])
    _raiseNtError(name, qxFoldStatusInternal(STATUS_INVALID_PARAMETER), __LINE__);
  for (size_t i = 0; i <= length; ++i) wide[i] = WCHAR(uint8_t(name[i]));
  UNICODE_STRING routine;
  RtlInitUnicodeString(&routine, wide);
  return MmGetSystemRoutineAddress(&routine);
}

// The layers below the frame reach the real-time core and the debug monitor
// only through what the Kernel puts in for its lifetime: a hardware tree built
// meanwhile gets its interrupt sources and its scheduler, a raise inside a
// task ends the task, and a task's fault and the debug monitor reach each
// other.
void _wireLayers(bool on) {
  const KernelComposition* composition = _kernelComposition();
  if (composition != nullptr && composition->wire != nullptr) composition->wire(on);
  _installMonitorFaultHook(on);
}

bool _driverFlag(const char* name, bool fallback) { return Kernel::readDriverFlag(_string<char>(name), &fallback); }

int _driverDword(const char* name, int fallback) { return Kernel::readDriverDword(_string<char>(name), &fallback); }

}  // namespace

// ---- driver values -----------------------------------------------------------

bool Kernel::readDriverFlag(const _string<char>& valueName, const bool* defaultValue) {
  return _readDriverFlag(valueName, defaultValue);
}

int Kernel::readDriverDword(const _string<char>& valueName, const int* defaultValue) {
  return _readDriverDword(valueName, defaultValue);
}

// ---- Service ------------------------------------------------------------------

Kernel* Service::getKernel() { return _kernel(); }

Service* Service::findService(const char* name) {
  Kernel* kernel = _kernel();
  return kernel != nullptr ? kernel->findService(_string<char>(name)) : nullptr;
}

int32_t Service::getConfig(int32_t, void*) { return QXERROR_NOT_SUPPORTED; }
int32_t Service::setConfig(int32_t, void*) { return QXERROR_NOT_SUPPORTED; }

int32_t Service::initialize(bool on) {
  initialized = on;
  return 0;
}

int32_t Service::prepare(bool on) {
  prepared = on;
  return 0;
}

int32_t Service::activate(bool on) {
  active = on;
  return 0;
}

// ---- construction and destruction ---------------------------------------------

namespace {

// The settings the memory and processor layers read, from the Kernel there is.
const KernelSettings kKernelSettings{
    [] {
      Kernel* kernel = _kernel();
      return kernel != nullptr && kernel->bugCheckOnDoubleFree;
    },
    []() -> void* {
      Kernel* kernel = _kernel();
      return kernel != nullptr ? kernel->rtlGetEnabledExtendedFeatures : nullptr;
    },
};

}  // namespace

Kernel::Kernel(DRIVER_OBJECT* driverObject)
    : _SingleInstance<Kernel>(this), driverObject(driverObject) {
  std::memset(classicTable, 0, sizeof classicTable);
  std::memset(newTable, 0, sizeof newTable);
  KeInitializeMutex(&mutex, 0);
  KeInitializeMutex(&processMutex, 0);
  _installKernelSettings(&kKernelSettings);
  longName = _string<char>::format("Velora-%s", getName());
  dllName = _string<char>::format("%s.dll", getName());
  dllName.toLower();

  systemProcess = addProcess(IoGetCurrentProcess(), false);

  rtlGetEnabledExtendedFeatures = _optionalRoutine("RtlGetEnabledExtendedFeatures");
  zwQueryDirectoryObject = _optionalRoutine("ZwQueryDirectoryObject");
  zwQueryInformationProcess = _optionalRoutine("ZwQueryInformationProcess");

  _registerWithPoolRoot();

  _registerKernelApi();

  // A Kernel that cannot hear of ending processes would keep their records
  // for ever; it gives back what it built so far and refuses to exist.
  NTSTATUS status = PsSetCreateProcessNotifyRoutine(&Kernel::_processNotify, FALSE);
  if (!NT_SUCCESS(status)) {
    _undoConstruction();
    _raiseNtError("PsSetCreateProcessNotifyRoutine", status, __LINE__);
  }
  status = PsSetCreateThreadNotifyRoutine(&Kernel::_threadNotify);
  if (!NT_SUCCESS(status)) {
    PsSetCreateProcessNotifyRoutine(&Kernel::_processNotify, TRUE);
    _undoConstruction();
    _raiseNtError("PsSetCreateThreadNotifyRoutine", status, __LINE__);
  }

  auto* debug = new DebugSvc;
  addService(debug);
  // Messages of the start-up are kept until the kernel ring exists.
  debug->selectSink(kSinkStartup);

  const WindowsVersion& version = _getWindowsVersion();
  _log("SYS: %s.sys - v%S %S, System %d.%x (%s)", getName(), u"11.11", u"Build 6783.134",
       int(version.major), unsigned(version.minor), "x64");

  if (const KernelComposition* composition = _kernelComposition()) {
    moduleFactory = _Delegate<void(Kernel*)>(composition->createModules);
  }

  AddDeviceHandler* handler = new AddDeviceHandler;
  _registerAddDeviceHandler(handler, _Delegate<bool(const _string<char>&)>(this, &Kernel::isSystemDevice),
                            _Delegate<int32_t(const _string<char>&, DEVICE_OBJECT*)>(this, &Kernel::addDevice));

  _wireLayers(true);
}

void Kernel::_undoConstruction() {
  _deleteDispatchEntries();
  if (systemProcess != nullptr) {
    Process::waitAndDestroy(systemProcess);
    removeProcess(systemProcess);
    systemProcess = nullptr;
  }
  _unregisterFromPoolRoot();
}

// ---- the pool-memory root ----------------------------------------------------------
//
// Every Kernel loaded on the machine is listed in the pool-memory root that
// the machine-wide status record names; the root lives as long as one Kernel
// is registered.

namespace {

#pragma pack(push, 1)
struct _PoolRootRecord {
  uint64_t count;  // registered Kernels
  uint32_t sizeWord;
  uint64_t sentinel;  // the list's 32-byte sentinel node
};
#pragma pack(pop)
static_assert(sizeof(_PoolRootRecord) == 20);
static_assert(offsetof(_PoolRootRecord, sentinel) == 12);

struct _PoolRootNode {
  _PoolRootNode* next;
  _PoolRootNode* previous;
  Kernel* kernel;
  void* reserved;
};
static_assert(sizeof(_PoolRootNode) == 32);

}  // namespace

void Kernel::_registerWithPoolRoot() {
  auto* root = static_cast<_PoolRootRecord*>(Memory::_poolRoot());
  auto* sentinel = reinterpret_cast<_PoolRootNode*>(root->sentinel);
  auto* node = static_cast<_PoolRootNode*>(Memory::allocPool(sizeof(_PoolRootNode)));
  node->kernel = this;
  node->reserved = nullptr;
  node->next = sentinel;
  node->previous = sentinel->previous;
  sentinel->previous->next = node;
  sentinel->previous = node;
  root->count += 1;
  poolRootNode = node;
}

void Kernel::_unregisterFromPoolRoot() {
  auto* node = static_cast<_PoolRootNode*>(poolRootNode);
  if (node == nullptr) return;
  poolRootNode = nullptr;
  node->previous->next = node->next;
  node->next->previous = node->previous;
  ExFreePoolWithTag(node, kTagGlobal);
  SystemStatus* status = _systemStatus;
  auto* root = status != nullptr ? static_cast<_PoolRootRecord*>(status->poolRecord) : nullptr;
  if (root == nullptr) return;
  root->count -= 1;
  if (root->count != 0) return;
  // The last Kernel frees the root. The status record stays in processor 0's
  // control region, but must no longer name the freed record: the next
  // instance builds a new one instead of reusing this memory.
  ExFreePoolWithTag(reinterpret_cast<void*>(root->sentinel), kTagGlobal);
  ExFreePoolWithTag(root, kTagGlobal);
  status->poolRecord = nullptr;
  status->magic = 0;
}

Kernel::~Kernel() {
  NTSTATUS status = PsRemoveCreateThreadNotifyRoutine(&Kernel::_threadNotify);
  if (!NT_SUCCESS(status)) {
    _reportError(qxFoldStatusInternal(status), "Failed to remove thread notifier", kSource, __LINE__);
  }
  status = PsSetCreateProcessNotifyRoutine(&Kernel::_processNotify, TRUE);
  if (!NT_SUCCESS(status)) {
    _reportError(qxFoldStatusInternal(status), "Failed to remove process notifier", kSource, __LINE__);
  }
  if (systemProcess != nullptr) {
    Process::waitAndDestroy(systemProcess);
    removeProcess(systemProcess);
    systemProcess = nullptr;
  }
  _unregisterFromPoolRoot();
  // A client that never left would keep Windows awake after the driver.
  if (powerStateHandle != nullptr) {
    PoUnregisterSystemState(powerStateHandle);
    powerStateHandle = nullptr;
  }
  for (auto it = processes.begin(); it != processes.end(); ++it) delete (*it).value;
  processes.clear();
  _Vector<void*> proxies;
  while (processThreads.begin() != processThreads.end()) {
    _removeProcessThreadsLocked((*processThreads.begin()).key, &proxies);
  }
  _releaseProxyTasks(proxies);
  for (Module* module : modules) delete module;
  modules.clear();
  services.clear();
  // The listener list lives in this load's memory; a later load starts anew.
  _clearRealTimeModeListeners();
  _wireLayers(false);
}

// ---- services -----------------------------------------------------------------

void Kernel::addService(Service* service) {
  if (findService(_string<char>(service->getName())) != nullptr) return;
  services.append(service);
}

Service* Kernel::findService(const _string<char>& name) {
  for (Service* service : services) {
    if (std::strcmp(service->getName(), name.c_str()) == 0) return service;
  }
  return nullptr;
}

int32_t Kernel::_phase(bool on, bool& flag, int32_t (Service::*slot)(bool), const char* exceptionText) {
  int32_t result = 0;
  NTSTATUS caught = SehGuard(
      [&] {
        _KernelLock lock(&mutex);
        if (on == flag) return;
        if (on) {
          for (Service* service : services) {
            result = (service->*slot)(true);
            if (result != 0) return;
          }
          flag = true;
        } else {
          for (int32_t i = services.count; i-- > 0;) (services[i]->*slot)(false);
          flag = false;
        }
      },
      &Kernel::exceptionFilter);
  if (caught != 0) return _reportError(QXERROR_INTERNAL, "%s", kSource, __LINE__, exceptionText);
  return result;
}

int32_t Kernel::initialize(bool on) {
  const int32_t code = _phase(on, initialized, &Service::initialize, "Exception during initialize");
  // The modules' functions are there from the first client on.
  if (code == 0 && on) return loadModules();
  return code;
}

int32_t Kernel::prepare(bool on) { return _phase(on, prepared, &Service::prepare, "Exception during prepare"); }

int32_t Kernel::_synchronized(const _Closure<int32_t()>& body) {
  int32_t result = 0;
  NTSTATUS caught = SehGuard(
      [&] {
        _KernelLock lock(&mutex);
        result = body.invoke();
      },
      &Kernel::exceptionFilter);
  if (caught != 0) return _reportError(QXERROR_INTERNAL, "Exception during sync", kSource, __LINE__);
  return result;
}

int32_t Kernel::activate(bool on) {
  auto body = [this, on] { return _activateBody(on); };
  return _synchronized(_LambdaClosure<decltype(body), decltype(&decltype(body)::operator())>(body));
}

int32_t Kernel::_activateBody(bool on) {
  const bool memoryOn = _memoryRoot != nullptr && _memoryRoot->activated;
  const bool hardwareOn = Hardware::_instance != nullptr;
  // A failed activation leaves memory paging and the hardware layer on while
  // the Kernel stays inactive: switching off still takes them down.
  if (on == active && (on || (!memoryOn && !hardwareOn))) return 0;
  if (on) {
    bugCheckOnException = _driverFlag("BugCheckOnException", false);
    bugCheckOnDoubleFree = _driverFlag("BugCheckOnDoubleFree", bugCheckOnDoubleFree);
    if (_memoryRoot != nullptr) {
      int32_t code = _memoryRoot->doActivation(true);
      if (code != 0) return _reportError(code, "Failed to activate memory", kSource, __LINE__);
    }
    int32_t code = _activateHardware();
    if (code != 0) return _reportError(code, "Failed to activate hardware", kSource, __LINE__);
    if (_driverDword("CheckMode", 0) != 0 || _driverDword("ProofMode", 0) != 0) checkMode = true;
    for (Service* service : services) {
      code = service->activate(true);
      if (code != 0) {
        return _reportError(code, "Failed to activate service %s", kSource, __LINE__, service->getName());
      }
    }
    _notifyRealTimeModeListeners(_realTimeSchedulerActive(), true);
    if (const KernelComposition* composition = _kernelComposition()) composition->registerKernelExports();
    if (DebugSvc* debug = DebugSvc::instance()) debug->selectSink(kSinkKernelRing);
    active = true;
    return 0;
  }
  _notifyRealTimeModeListeners(false, true);
  for (int32_t i = services.count; i-- > 0;) services[i]->activate(false);
  // Listeners told that the kernel is no longer alive release what they hold.
  _notifyRealTimeModeListeners(false, false);
  // Proxy tasks go while their dispatchers are still there.
  _releaseThreadProxies();
  // The tree is switched off under its own lock, then paging, then the tree
  // goes (a later activation builds it again).
  if (Hardware* hardware = Hardware::_instance) hardware->setActive(false);
  if (_memoryRoot != nullptr && _memoryRoot->activated) _memoryRoot->doActivation(false);
  _deleteHardware();
  active = false;
  return 0;
}

int32_t Kernel::setDriverConfig(const _string<char>& name, int32_t type, void* data) {
  for (Service* service : services) {
    if (std::strcmp(service->getModuleName(), name.c_str()) != 0) continue;
    int32_t result = service->setConfig(type, data);
    if (result != QXERROR_NOT_SUPPORTED) return result;
  }
  Service* named = findService(name);
  return named != nullptr ? named->setConfig(type, data) : setConfig(type, data);
}

int32_t Kernel::setConfig(int32_t type, void* data) {
  // The type decides whether there is a value to read at all.
  if (type != 1 && type != 3 && type != 100) return QXERROR_BAD_PARAMETER;
  if (data == nullptr) return qxErrorCode(QXERROR_BAD_PARAMETER, 3);
  uint32_t value;
  std::memcpy(&value, data, sizeof value);
  switch (type) {
    case 1:
      checkMode = (value & 0x20) != 0;
      return 0;
    case 100:
      checkMode = value != 0;
      return 0;
    case 3:
      return _preGrowHeap(value);
    default:
      return QXERROR_BAD_PARAMETER;
  }
}

int32_t Kernel::_preGrowHeap(uint32_t bytes) {
  Memory* root = _memoryRoot;
  VeloraHeap* heap = root != nullptr ? root->rootHeap : nullptr;
  bool added = false;
  uint64_t remaining = bytes;
  // The search steps down from the request 4 KB at a time, so it starts no
  // higher than the machine's memory, and each later search no higher than
  // the block the last one found: the largest block the system has can only
  // shrink while the heap takes blocks, and a search that started at the top
  // again for every block would try every size once per block.
  uint64_t ceiling = _physicalPageCount() * 4096;
  while (heap != nullptr && remaining > 0 && ceiling > 0) {
    uint64_t size = remaining < ceiling ? remaining : ceiling;
    void* region = allocateBiggestBlock(0, size);
    if (region == nullptr) break;
    heap->addFreeRegion(region, size);
    added = true;
    ceiling = size;
    remaining = size < remaining ? remaining - size : 0;
  }
  return added ? 0 : QXERROR_NO_MEMORY;
}

int32_t Kernel::loadModules() {
  _KernelLock lock(&mutex);
  if (!modules.empty()) return 0;
  moduleFactory(this);
  for (Module* module : modules) module->registerApi(true);
  return 0;
}

void Kernel::_deleteDispatchEntries() {
  for (auto& entry : classicTable) {
    delete entry;
    entry = nullptr;
  }
  for (auto& entry : newTable) {
    delete entry;
    entry = nullptr;
  }
}

void Kernel::shutdown() {
  _deleteDispatchEntries();
  activate(false);
  // An activation that failed part-way leaves on what it had switched on
  // (the tree built by QX_activateDriver, paging); the unload takes it down.
  _deleteHardware();
  if (_memoryRoot != nullptr && _memoryRoot->activated) _memoryRoot->doActivation(false);
  for (int32_t i = services.count; i-- > 0;) delete services[i];
  services.clear();
}

LONG Kernel::exceptionFilter(NTSTATUS code) {
  _reportError(QXERROR_INTERNAL, "Exception %08x at %p (%p)", kSource, __LINE__, unsigned(code), nullptr, nullptr);
  Kernel* kernel = _kernel();
  if (kernel != nullptr && kernel->bugCheckOnException) _bugCheck(0, 0, 0, 0, 0);
  return EXCEPTION_EXECUTE_HANDLER;
}

// ---- dispatch -------------------------------------------------------------------

void Kernel::registerDispatch(int32_t code, DispatchEntry* entry) {
  DispatchEntry** slot;
  if (code < 0) {
    int32_t index = code & 0x7FFFFFFF;
    if (index >= QX_CLASSIC_SLOTS) {
      _reportError(index | qxErrorCode(QXERROR_INTERNAL, 1), "Old dispatch code out of range", kSource, __LINE__);
      delete entry;
      return;
    }
    slot = &classicTable[index];
  } else {
    if (code >= QX_NEW_SLOTS) {
      _reportError(code | qxErrorCode(QXERROR_INTERNAL, 2), "Dispatch code out of range", kSource, __LINE__);
      delete entry;
      return;
    }
    slot = &newTable[code];
  }
  delete *slot;
  *slot = entry;
}

DispatchEntry* Kernel::entryOf(int32_t code) const {
  if (code < 0) {
    int32_t index = code & 0x7FFFFFFF;
    return index < QX_CLASSIC_SLOTS ? classicTable[index] : nullptr;
  }
  return code < QX_NEW_SLOTS ? newTable[code] : nullptr;
}

int32_t Kernel::dispatch(int32_t code, QXCallBlock* block) {
  DispatchEntry* entry;
  int32_t failure;
  if (code < 0) {
    int32_t index = code & 0x7FFFFFFF;
    entry = index < QX_CLASSIC_SLOTS ? classicTable[index] : nullptr;
    failure = qxErrorCode(QXERROR_BAD_CALL, 1) | (index < QX_CLASSIC_SLOTS ? index : 0x7FFF);
  } else {
    entry = code < QX_NEW_SLOTS ? newTable[code] : nullptr;
    failure = qxErrorCode(QXERROR_BAD_CALL, 2) | (code < QX_NEW_SLOTS ? code : 0x7FFF);
  }
  if (entry == nullptr) return _reportError(failure, "Invalid dispatch code", kSource, __LINE__);
  return entry->call(block);
}

// ---- system device --------------------------------------------------------------

bool Kernel::isSystemDevice(const _string<char>& hardwareId) {
  return _strCaseFind(hardwareId.c_str(), "VELORA_SYSTEM_DEVICE") != nullptr;
}

int32_t Kernel::addDevice(const _string<char>&, DEVICE_OBJECT* physicalDeviceObject) {
  if (systemDeviceNode != nullptr) {
    return _reportError(QXERROR_INTERNAL, "System device already exists", kSource, __LINE__);
  }
  // The node's class lives with the device nodes above this library.
  const KernelComposition* composition = _kernelComposition();
  if (composition == nullptr || composition->createSystemDevice == nullptr) {
    return _reportError(QXERROR_INTERNAL, "No system device node to create", kSource, __LINE__);
  }
  return composition->createSystemDevice(this, physicalDeviceObject);
}

// ---- processes -------------------------------------------------------------------

Process* Kernel::addProcess(EPROCESS* process, bool is32Bit) {
  _KernelLock lock(&processMutex);
  const uint64_t id = uint64_t(uintptr_t(PsGetProcessId(process)));
  if (processes.find(id) != processes.end()) {
    _reportError(QXERROR_INTERNAL, "Process already exist", kSource, __LINE__);
    return nullptr;
  }
  auto* record = new Process(process, is32Bit);
  processes.insert(id, record);
  return record;
}

void Kernel::removeProcess(Process* record) {
  // The process notification and the close request both end a record; the
  // one that comes second finds it gone and must not touch it.
  _Vector<void*> proxies;
  {
    _KernelLock lock(&processMutex);
    auto it = processes.begin();
    while (it != processes.end() && (*it).value != record) ++it;
    if (it == processes.end()) return;
    processes.erase(it);
    _removeProcessThreadsLocked(record->processId, &proxies);
  }
  _releaseProxyTasks(proxies);
  // Out of the table nobody takes a new hold; a request that still holds it
  // lowers the count on the record when it ends, so it goes only after that.
  record->waitForUsers(0);
  delete record;
}

Process* Kernel::_processOfFile(FILE_OBJECT* file, bool hold) {
  if (file == nullptr || file->FsContext == nullptr) return nullptr;
  _KernelLock lock(&processMutex);
  auto it = processes.find(uint64_t(uintptr_t(file->FsContext2)));
  if (it == processes.end() || (*it).value != file->FsContext) return nullptr;
  Process* record = (*it).value;
  if (hold) __atomic_add_fetch(&record->useCount, 1, __ATOMIC_SEQ_CST);
  return record;
}

ThreadRecord* Kernel::_currentThreadRecord() {
  const uint64_t threadId = uint64_t(uintptr_t(PsGetCurrentThreadId()));
  const uint64_t processId = uint64_t(uintptr_t(PsGetCurrentProcessId()));
  _KernelLock lock(&processMutex);
  auto it = threads.find(threadId);
  if (it != threads.end()) return (*it).value;
  _Vector<ThreadRecord*>* list;
  auto listIt = processThreads.find(processId);
  if (listIt != processThreads.end()) {
    list = (*listIt).value;
  } else {
    list = new (_allocBlock(sizeof(_Vector<ThreadRecord*>))) _Vector<ThreadRecord*>();
    processThreads.insert(processId, list);
  }
  auto* record = new ThreadRecord{threadId, list, nullptr, nullptr};
  list->append(record);
  threads.insert(threadId, record);
  return record;
}

ThreadRecord* Kernel::findThread(uint64_t threadId) {
  _KernelLock lock(&processMutex);
  auto it = threads.find(threadId);
  return it != threads.end() ? (*it).value : nullptr;
}

void Kernel::_removeThread(uint64_t threadId) {
  void* proxy = nullptr;
  {
    _KernelLock lock(&processMutex);
    auto it = threads.find(threadId);
    if (it == threads.end()) return;
    ThreadRecord* record = (*it).value;
    threads.erase(it);
    _Vector<ThreadRecord*>* list = record->threadList;
    for (ThreadRecord** entry = list->begin(); entry != list->end(); ++entry) {
      if (*entry == record) {
        list->erase(entry);
        break;
      }
    }
    proxy = __atomic_exchange_n(&record->userTask, nullptr, __ATOMIC_ACQ_REL);
    delete record;
  }
  _releaseProxyTask(proxy);
}

void Kernel::_removeProcessThreads(uint64_t processId) {
  _Vector<void*> proxies;
  {
    _KernelLock lock(&processMutex);
    _removeProcessThreadsLocked(processId, &proxies);
  }
  _releaseProxyTasks(proxies);
}

void Kernel::_removeProcessThreadsLocked(uint64_t processId, _Vector<void*>* proxies) {
  auto listIt = processThreads.find(processId);
  if (listIt == processThreads.end()) return;
  _Vector<ThreadRecord*>* list = (*listIt).value;
  processThreads.erase(listIt);
  for (ThreadRecord* record : *list) {
    threads.eraseKey(record->threadId);
    if (void* proxy = __atomic_exchange_n(&record->userTask, nullptr, __ATOMIC_ACQ_REL)) proxies->append(proxy);
    delete record;
  }
  list->~_Vector<ThreadRecord*>();
  _freeBlock(list);
}

void Kernel::_releaseThreadProxies() {
  _Vector<void*> proxies;
  {
    _KernelLock lock(&processMutex);
    for (auto it = threads.begin(); it != threads.end(); ++it) {
      if (void* proxy = __atomic_exchange_n(&(*it).value->userTask, nullptr, __ATOMIC_ACQ_REL)) {
        proxies.append(proxy);
      }
    }
  }
  _releaseProxyTasks(proxies);
}

void Kernel::_processNotify(HANDLE, HANDLE processId, BOOLEAN create) {
  if (create) return;
  Kernel* kernel = _kernel();
  if (kernel == nullptr) return;
  NTSTATUS caught = SehGuard([&] {
    const uint64_t id = uint64_t(uintptr_t(processId));
    Process* record = kernel->findProcess(id);
    if (record == nullptr) {
      kernel->_removeProcessThreads(id);
      return;
    }
    Process::waitAndDestroy(record);
    kernel->removeProcess(record);
  });
  if (caught != 0)
    _reportError(qxFoldWholeStatus(caught, QXERROR_CPU_EXCEPTION), "Exception caught", kSource, __LINE__);
}

void Kernel::_threadNotify(HANDLE, HANDLE threadId, BOOLEAN create) {
  if (create) return;
  if (Kernel* kernel = _kernel()) kernel->_removeThread(uint64_t(uintptr_t(threadId)));
}

Process* Kernel::findProcess(uint64_t processId) {
  _KernelLock lock(&processMutex);
  auto it = processes.find(processId);
  return it != processes.end() ? (*it).value : nullptr;
}

int32_t Kernel::processCount() {
  _KernelLock lock(&processMutex);
  return processes.size();
}

int32_t Kernel::_clientCount() {
  _KernelLock lock(&processMutex);
  int32_t count = processes.size();
  if (systemProcess != nullptr && processes.find(systemProcess->processId) != processes.end()) --count;
  return count;
}

int32_t Kernel::initProcess(const char* environmentStrings) {
  Process* record = Process::current();
  if (record != nullptr && environmentStrings != nullptr) record->setEnvironment(environmentStrings);
  // The record of the loading process is always in the table: Windows is
  // kept awake from the first client on.
  {
    _KernelLock lock(&mutex);
    if (powerStateHandle == nullptr && _clientCount() == 1) {
      powerStateHandle = PoRegisterSystemState(nullptr, ES_SYSTEM_REQUIRED | ES_CONTINUOUS);
    }
  }
  // Processor masks and the per-processor tables hold 64 processors; the
  // machine's processors are those of the inventory once it exists.
  const Cpus* cpus = Cpus::_current;
  const uint32_t count = cpus != nullptr ? uint32_t(cpus->cpuCount()) : KeQueryActiveProcessorCountEx(ALL_PROCESSOR_GROUPS);
  if (count >= 65)
    return _reportError(qxErrorCode(QXERROR_TOO_MANY_CPUS, 0xD) | int32_t(count), "More CPUs than supported", kSource,
                        __LINE__);
  return 0;
}

int32_t Kernel::exitProcess() {
  Process* record = Process::current();
  if (record != nullptr) {
    if (DebugSvc* debug = DebugSvc::instance()) debug->detachTracer(record);
    record->drainCleanerQueue();
  }
  {
    _KernelLock lock(&mutex);
    if (powerStateHandle != nullptr && _clientCount() == 1) {
      PoUnregisterSystemState(powerStateHandle);
      powerStateHandle = nullptr;
    }
  }
  return 0;
}

}  // namespace QXC
