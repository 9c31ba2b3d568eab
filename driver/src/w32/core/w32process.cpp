#include "w32/core/w32process.h"

#include "hw/cpus.h"
#include "cpl/blockalloc.h"
#include "kernel/task.h"
#include "krnl0lib/kerneldll/krnlruvfile.h"
#include "w32/core/w32forward.h"

namespace QXC {

namespace {

constexpr const char* kKernel32 = "kernel32.dll";

ProcessW32Data* _holderOf(Process* process, bool create) {
  ProcessW32State* state = process->w32;
  if (state == nullptr && create) {
    auto* made = new ProcessW32Data;
    ProcessW32State* expected = nullptr;
    if (__atomic_compare_exchange_n(&process->w32, &expected, made, false, __ATOMIC_SEQ_CST, __ATOMIC_SEQ_CST)) {
      state = made;
    } else {
      delete made;
      state = expected;
    }
  }
  return static_cast<ProcessW32Data*>(state);
}

// The processors that real-time tasks may use: those Windows does not keep.
uint64_t _realTimeMask() {
  Cpus* cpus = Cpus::_current;
  if (cpus == nullptr) return 0;
  uint64_t mask = 0;
  for (int32_t i = cpus->windowsCount; i < cpus->cpuCount() && i < 64; ++i) mask |= 1ull << i;
  return mask;
}

}  // namespace

ProcessW32Data::~ProcessW32Data() {
  delete __atomic_exchange_n(&process, nullptr, __ATOMIC_SEQ_CST);
}

W32Process* W32Process::of(Process* process) {
  ProcessW32Data* holder = process != nullptr ? _holderOf(process, false) : nullptr;
  return holder != nullptr ? holder->process : nullptr;
}

W32Process* W32Process::current() {
  Process* process = Process::current();
  if (process == nullptr) return nullptr;
  ProcessW32Data* holder = _holderOf(process, true);
  W32Process* record = holder->process;
  if (record != nullptr && record->mainModule != 0) return record;
  if (Task::current() == nullptr) return record;
  const bool taken = holder->creation.request(0) == 0;
  if (holder->process == nullptr) {
    // Entered first, so that a nested Win32 call of the constructing task
    // finds the record under construction instead of making a second one.
    auto* made = static_cast<W32Process*>(::operator new(sizeof(W32Process)));
    holder->process = made;
    new (made) W32Process(process);
  }
  if (taken) holder->creation.release();
  return holder->process;
}

W32Process::W32Process(Process* process) : fileLock(new TaskMutexShared), process(process) {
  processAffinityMask = systemAffinityMask = _realTimeMask();
  _construct();
}

void W32Process::_construct() {
  // Without the application's RPC server there is nobody to ask: the values
  // stay zero (as after failed calls) and the record is still usable.
  if (process->rpcEnabled == 0 || Task::current() == nullptr) return;
  RpcConnection* connection = RpcConnection::current();
  _readStartupInfo(false);
  _readStartupInfo(true);
  if (uint64_t line = W32::_RpcForward<W32::Void>::call(kKernel32, "GetCommandLineA"); line != 0) {
    char* copy = nullptr;
    if (connection->readRemoteStringA(line, &copy) == 0 && copy != nullptr) {
      commandLineA = copy;
      commandLineAOwned = 1;
    }
  }
  if (uint64_t line = W32::_RpcForward<W32::Void>::call(kKernel32, "GetCommandLineW"); line != 0) {
    char16_t* copy = nullptr;
    if (connection->readRemoteStringW(line, &copy) == 0 && copy != nullptr) {
      commandLineW = copy;
      commandLineWOwned = 1;
    }
  }
  mainModule = W32::_RpcForward<W32::Handle>::call(kKernel32, "GetModuleHandleA", 0);
}

void W32Process::_readStartupInfo(bool wide) {
  // 32-bit applications are not served by the RPC channel here, so only the
  // 64-bit layout is read.
  W32StartupInfo& info = wide ? startupInfoW : startupInfoA;
  W32::_RpcForward<W32::VersionInfo>::call(kKernel32, wide ? "GetStartupInfoW" : "GetStartupInfoA", &info,
                                           int32_t(sizeof info));
  info.cb = kStartupInfoSize;
  RpcConnection* connection = RpcConnection::current();
  for (uint64_t* field : {&info.lpDesktop, &info.lpTitle}) {
    if (*field == 0) continue;
    void* copy = nullptr;
    const int32_t code = wide ? connection->readRemoteStringW(*field, reinterpret_cast<char16_t**>(&copy))
                              : connection->readRemoteStringA(*field, reinterpret_cast<char**>(&copy));
    *field = code == 0 ? uint64_t(uintptr_t(copy)) : 0;
  }
}

uint64_t W32Process::handleFromValue(uint64_t value) {
  if ((value >> 32) != 0) return value;
  return handles.fromLow32(uint32_t(value));
}

void W32Process::removeFile(W32::W32File* file) {
  for (auto it = openFiles.begin(); it != openFiles.end(); ++it) {
    if (it->value == file) {
      openFiles.erase(it);
      return;
    }
  }
}

void W32Process::addSyncRecord(void* record, bool owned) {
  _W32TaskGuard guard(syncRecordsLock);
  syncRecords.append(SyncRecord{record, uint8_t(owned ? 1 : 0)});
}

W32Process::~W32Process() {
  closing = 1;
  delete __atomic_exchange_n(&windowManager, nullptr, __ATOMIC_SEQ_CST);
  for (const SyncRecord& record : syncRecords) {
    if (record.owned) _freeBlock(record.pointer);
  }
  syncRecords.clear();
  // File references released from now on no longer take the lock.
  if (fileLock.get() != nullptr) fileLock->enabled = 0;
  // handles goes with the members, after this body; then the open files
  // (entries only) and the lock record.
  if (commandLineAOwned) _freeBlock(commandLineA);
  if (commandLineWOwned) _freeBlock(commandLineW);
  for (W32StartupInfo* info : {&startupInfoA, &startupInfoW}) {
    if (info->lpDesktop != 0) _freeBlock(reinterpret_cast<void*>(uintptr_t(info->lpDesktop)));
    if (info->lpTitle != 0) _freeBlock(reinterpret_cast<void*>(uintptr_t(info->lpTitle)));
  }
}

}  // namespace QXC

namespace QXC::W32 {

_string<char> _moduleNameFromBase(uint64_t module) {
  Process* process = Process::current();
  if (process == nullptr || module == 0) return _string<char>();
  for (auto& item : process->modules.loadedFiles) {
    auto* file = dynamic_cast<KrnlRuvFile*>(item.value);
    if (file != nullptr && file->imageBase == module) return item.key;
  }
  return _string<char>();
}

}  // namespace QXC::W32
