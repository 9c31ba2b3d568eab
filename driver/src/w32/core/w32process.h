// The Win32 view of one application process inside the real-time kernel:
// what Win32 functions answer for the whole process, and the tables of its
// Win32 objects. Created on the first Win32 call of a task of the process,
// from values read once from the application.
#pragma once

#include "kernel/tasksync.h"
#include "krnl0lib/frame/process.h"
#include "kvector.h"
#include "w32/core/w32environment.h"
#include "w32/core/w32files.h"
#include "w32/core/w32handles.h"
#include "w32/core/w32processheaps.h"
#include "w32/core/w32thread.h"

#include <cstddef>
#include <cstdint>

namespace QXC {

// STARTUPINFOA/W in the 64-bit layout (natural alignment).
struct W32StartupInfo {
  uint32_t cb;
  uint64_t lpReserved, lpDesktop, lpTitle;
  uint32_t dwX, dwY, dwXSize, dwYSize, dwXCountChars, dwYCountChars, dwFillAttribute, dwFlags;
  uint16_t wShowWindow, cbReserved2;
  uint64_t lpReserved2, hStdInput, hStdOutput, hStdError;
};
static_assert(sizeof(W32StartupInfo) == 104 && offsetof(W32StartupInfo, lpDesktop) == 16 &&
              offsetof(W32StartupInfo, wShowWindow) == 64 && offsetof(W32StartupInfo, lpReserved2) == 72);

// A part of a process's Win32 state that a library above this one keeps
// (the window manager of the user-interface libraries); deleted with the state.
class W32ProcessPart {
 public:
  virtual ~W32ProcessPart() = default;
};

class W32Process {
 public:
  static constexpr uint32_t kStartupInfoSize = 104;

  // The process of the calling task, created on first use; null outside a
  // process, or when a Windows thread asks before any task created it.
  static W32Process* current();
  // The record of a given kernel process record (none created).
  static W32Process* of(Process* process);

  explicit W32Process(Process* process);
  ~W32Process();
  W32Process(const W32Process&) = delete;
  W32Process& operator=(const W32Process&) = delete;

  // The handle a value stands for: pseudo handles and full handle values
  // unchanged, a value that fits in 32 bits looked up among the registered
  // 32-bit values (0 when none). Driver addresses here lie in the lower half
  // of the address space, so a full value is told by its upper 32 bits
  // rather than by its sign.
  uint64_t handleFromValue(uint64_t value);

  // Erases the entry of file (the caller holds fileLock).
  void removeFile(W32::W32File* file);

  // Links a lazily created synchronisation record (freed with the process
  // only when owned).
  void addSyncRecord(void* record, bool owned);

  W32StartupInfo startupInfoA{};
  W32StartupInfo startupInfoW{};
  char* commandLineA = nullptr;
  uint8_t commandLineAOwned = 0;
  char16_t* commandLineW = nullptr;
  uint8_t commandLineWOwned = 0;
  _Ptr<TaskMutexShared> fileLock;
  // Not owning: a file leaves when its last reference goes.
  _Map<_string<char>, W32::W32File*> openFiles;
  W32HandleTable handles;
  uint64_t processAffinityMask = 0;
  volatile uint64_t mainModule = 0;
  uint64_t unhandledExceptionFilter = 0;
  struct SyncRecord {
    void* pointer;
    uint8_t owned;
  };
  _Vector<SyncRecord> syncRecords;
  TaskMutex syncRecordsLock;
  // The mapped views by address, each holding its mapping (a closed mapping
  // handle leaves its views in place) and counting the times it was mapped.
  struct MappedView {
    _Ptr<W32CountedObject> mapping;
    int32_t count = 0;
  };
  _Map<uint64_t, MappedView> views;
  TaskMutex viewsLock;
  uint64_t systemAffinityMask = 0;
  volatile uint8_t closing = 0;
  // Made by its library on first use (set once, by compare and exchange).
  W32ProcessPart* windowManager = nullptr;
  Process* process;
  // Last, so that the heaps go first and the threads, whose slots the
  // heaps use, right after them.
  W32ProcessEnvironment environment;
  W32ThreadMgr threads{&processAffinityMask};
  W32ProcessHeaps heaps{process, &threads};

 private:
  void _construct();
  void _readStartupInfo(bool wide);
};

namespace W32 {
// The name under which the calling process's kernel DLL whose image base is
// module is entered in its module table; empty when none is.
_string<char> _moduleNameFromBase(uint64_t module);
}  // namespace W32

// The kernel process record's Win32 holder: the W32Process and the mutex
// that serialises its creation.
class ProcessW32Data final : public ProcessW32State {
 public:
  ~ProcessW32Data() override;
  W32Process* volatile process = nullptr;
  TaskMutex creation;
};

}  // namespace QXC
