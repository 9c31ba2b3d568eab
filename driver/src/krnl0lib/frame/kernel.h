// The Kernel: the one object of the driver that owns the API dispatch tables,
// the services and modules, the process table and the driver's names and
// flags, and drives every service through the initialize, prepare and
// activate phases. Also the Service and Module bases and the singleton
// pattern every service follows.
#pragma once

#include "cpl/exception.h"
#include "cpl/string.h"
#include "kclosure.h"
#include "krnl0lib/frame/dispatchentry.h"
#include "ktree.h"
#include "kvector.h"
#include "nt/dispatcher.h"
#include "nt/io.h"
#include "nt/types.h"

#include <cstdint>

namespace QXC {

class Kernel;
class SystemDeviceNode;
class Process;

constexpr int32_t kKernelMagic = 0xB110;  // the kernel version number

// One instance per class: a second construction raises.
template <typename T>
class _SingleInstance {
 public:
  static T* instance() { return instance_; }

 protected:
  explicit _SingleInstance(T* self) {
    if (instance_ != nullptr) {
      SourcePosition position("hdr\\kmemory", 2217);
      XException error("Multiple instances of _SingleInstance<T> not allowed.");
      _throwException(position, error);
    }
    instance_ = self;
  }
  ~_SingleInstance() { instance_ = nullptr; }

 private:
  static inline T* instance_ = nullptr;
};

class Service {
 public:
  Service() = default;
  virtual ~Service() = default;
  virtual const char* getName() const = 0;
  // Slots 2 to 4 are reserved: no service overrides them.
  virtual void _reserved2() {}
  virtual void _reserved3() {}
  virtual bool _reserved4() { return false; }
  virtual int32_t getMagic() { return kKernelMagic; }
  virtual Kernel* getKernel();
  virtual Service* findService(const char* name);
  virtual int32_t getConfig(int32_t type, void* data);
  virtual int32_t setConfig(int32_t type, void* data);
  virtual int32_t initialize(bool on);
  virtual int32_t prepare(bool on);
  virtual int32_t activate(bool on);
  virtual const char* getModuleName() const { return ""; }

  static void* operator new(size_t size) { return _allocBlock(size); }
  static void operator delete(void* service) { _freeBlock(service); }

  bool initialized = false;
  bool prepared = false;
  bool active = false;
};

class Module {
 public:
  virtual ~Module() = default;
  virtual const char* getName() const = 0;
  virtual int32_t registerApi(bool enable) {
    enabled = enable;
    return 0;
  }

  static void* operator new(size_t size) { return _allocBlock(size); }
  static void operator delete(void* module) { _freeBlock(module); }

  bool enabled = false;
};

// A Plug and Play AddDevice handler of the driver, newest first.
struct AddDeviceHandler {
  _Delegate<bool(const _string<char>&)> matcher;
  _Delegate<int32_t(const _string<char>&, DEVICE_OBJECT*)> adder;
  AddDeviceHandler* next;

  static void* operator new(size_t size) { return _allocBlock(size); }
  static void operator delete(void* record) { _freeBlock(record); }
};

// The record of a Windows thread that called into the driver, kept until
// the thread ends.
struct ThreadRecord {
  uint64_t threadId;
  _Vector<ThreadRecord*>* threadList;  // the per-process list holding it
  void* reserved;
  void* userTask;  // the thread's user task, made on first use

  static void* operator new(size_t size) { return _allocBlock(size); }
  static void operator delete(void* record) { _freeBlock(record); }
};

class Kernel final : public Service, public _SingleInstance<Kernel> {
 public:
  explicit Kernel(DRIVER_OBJECT* driverObject);
  ~Kernel() override;

  // The short driver name; the registry key of the driver values is named
  // after it.
  static constexpr const char* kDriverName = "OrvaneDrv";

  const char* getName() const override { return kDriverName; }
  int32_t setConfig(int32_t type, void* data) override;
  int32_t initialize(bool on) override;
  int32_t prepare(bool on) override;
  int32_t activate(bool on) override;

  // ---- driver values below SOFTWARE\Velora\Drivers\<short name> --------
  // A missing key or value gives *defaultValue. Static: memory reads its
  // values before and after the Kernel lives.
  static bool readDriverFlag(const _string<char>& valueName, const bool* defaultValue);
  static int readDriverDword(const _string<char>& valueName, const int* defaultValue);

  // ---- services and modules ------------------------------------------
  void addService(Service* service);
  Service* findService(const _string<char>& name);
  int32_t setDriverConfig(const _string<char>& name, int32_t type, void* data);
  int32_t loadModules();
  void shutdown();

  // ---- dispatch -------------------------------------------------------
  void registerDispatch(int32_t code, DispatchEntry* entry);
  int32_t dispatch(int32_t code, QXCallBlock* block);
  DispatchEntry* entryOf(int32_t code) const;

  // ---- devices and processes -------------------------------------------
  bool isSystemDevice(const _string<char>& hardwareId);
  int32_t addDevice(const _string<char>& hardwareId, DEVICE_OBJECT* physicalDeviceObject);
  Process* addProcess(EPROCESS* process, bool is32Bit);
  void removeProcess(Process* record);
  Process* findProcess(uint64_t processId);
  // The record that a file of the system device carries (FsContext, with its
  // process id in FsContext2), while it is still in the process table: the
  // process notification may have ended it before the file's requests come.
  // With hold, its use count is raised before the table is let go.
  Process* _processOfFile(FILE_OBJECT* file, bool hold);
  int32_t processCount();
  // The calling Windows thread's record, made (with its process's list) on
  // first use.
  ThreadRecord* _currentThreadRecord();
  ThreadRecord* findThread(uint64_t threadId);
  // Forgetting a thread record releases its proxy task, unless real time
  // is already off.
  void _removeThread(uint64_t threadId);
  void _removeProcessThreads(uint64_t processId);
  // Releases every thread record's proxy task (before real time goes off).
  void _releaseThreadProxies();
  // Windows tells the Kernel of ending processes and threads through these.
  static void _processNotify(HANDLE parentId, HANDLE processId, BOOLEAN create);
  static void _threadNotify(HANDLE processId, HANDLE threadId, BOOLEAN create);
  // Client records: the table without the loading process's own.
  int32_t _clientCount();
  int32_t initProcess(const char* environmentStrings);
  int32_t exitProcess();

  // The structured-exception filter of the entry, the phases and the calls:
  // reports the exception and stops the system when BugCheckOnException is set.
  static LONG exceptionFilter(NTSTATUS code);

  // Runs body under the Kernel mutex and the exception guard.
  int32_t _synchronized(const _Closure<int32_t()>& body);

  // Fields, in their order.
  DispatchEntry* classicTable[QX_CLASSIC_SLOTS];
  DispatchEntry* newTable[QX_NEW_SLOTS];
  KMUTEX mutex;
  _Map<uint64_t, Process*> processes;
  _Map<uint64_t, ThreadRecord*> threads;
  _Map<uint64_t, _Vector<ThreadRecord*>*> processThreads;
  KMUTEX processMutex;
  _string<char> longName;
  _string<char> dllName;
  bool checkMode = false;
  bool bugCheckOnException = false;
  bool bugCheckOnDoubleFree = false;
  DRIVER_OBJECT* driverObject;
  UNICODE_STRING* registryPath = nullptr;
  PVOID powerStateHandle = nullptr;
  _Delegate<void(Kernel*)> moduleFactory;
  _Vector<Module*> modules;
  _Vector<Service*> services;
  Process* systemProcess = nullptr;
  // Optional Windows routines, null on a Windows that lacks them.
  PVOID rtlGetEnabledExtendedFeatures = nullptr;
  PVOID zwQueryDirectoryObject = nullptr;
  PVOID zwQueryInformationProcess = nullptr;
  SystemDeviceNode* systemDeviceNode = nullptr;
  // This Kernel's node in the list of the pool-memory root, null when it is
  // not registered.
  void* poolRootNode = nullptr;

 private:
  void _registerWithPoolRoot();
  void _unregisterFromPoolRoot();
  int32_t _phase(bool on, bool& flag, int32_t (Service::*slot)(bool), const char* exceptionText);
  int32_t _activateBody(bool on);
  // Adds blocks of about bytes to the driver heap's free blocks; QXERROR_NO_MEMORY
  // when the system gave none.
  int32_t _preGrowHeap(uint32_t bytes);
  // Forgets the thread records of a process; their proxy tasks are appended
  // to proxies, to be released once the table's lock is let go.
  void _removeProcessThreadsLocked(uint64_t processId, _Vector<void*>* proxies);
  void _deleteDispatchEntries();
  void _undoConstruction();
};

// The singleton, or null.
inline Kernel* _kernel() { return Kernel::instance(); }

// Registers the driver and process interface functions.
void _registerKernelApi();
// Enters the Kernel's own functions in the ordinal registry of kernel DLLs.
void _registerKernelExports();

// Creates and registers services 2 to 22 (the Kernel constructor made 1).
void _createServices(Kernel* kernel);
// The module factory: the seven modules in their order.
void _createModules(Kernel* kernel);

// Wraps function in a new entry and registers it under code.
template <typename... P>
void _registerDispatchEntry(int32_t code, int (*function)(P...)) {
  _kernel()->registerDispatch(code, new _DispatchEntry<int (*)(P...)>(function));
}

// The API functions of the shared table, as the driver implements them.
#define QX_API_DECLARE(kind, index, name, parameters, arguments) int name parameters;
QX_API_TABLE(QX_API_DECLARE)
#undef QX_API_DECLARE
// Kernel DLLs reach it by its ordinal only; it has no dispatch code.
int QX_interlocked(void* pInterlocked, int32_t operation, void* pParameter1, void* pParameter2, int32_t flags);

}  // namespace QXC
