// The exports of the synchronisation API sets, all native: handle objects
// (events, mutexes, semaphores) and the waits on them, critical sections,
// SRW locks, condition variables, one-time initialisation and the sleeps.
#pragma once

#include "cpl/string.h"
#include "w32/core/w32exports.h"

#include <cstdint>

namespace QXC::W32 {

// The 100-ns time-outs of the task waits for Win32 milliseconds.
int32_t _waitTimeout(uint32_t milliseconds);
// For condition-variable sleeps only: 0 ms gives -1 and an infinite time gives 0, whereas
// _waitTimeout gives 1 and 0.
int32_t _conditionTimeout(uint32_t milliseconds);

// A new semaphore handle of the calling process, named name (may be empty).
uint64_t _createSemaphore(int32_t initial, int32_t maximum, const _string<char>& name);
// The UTF-8 form of a whole wide object name; empty for null.
_string<char> _objectName(const char16_t* name);
// OpenSemaphoreA's work: a new handle of the calling process for its
// semaphore of that name, or 0.
uint64_t _openSemaphore(const _string<char>& name);

// The exports are static and need no provider object; an instance serves only for the library name
// and the registration.
class ApiCoreSynchV110 : public ExportProvider {
 public:
  static constexpr FixedText kLibrary{"api-ms-win-core-synch-l1-1-0.dll"};
  const char* dllName() const override { return kLibrary.text; }
  void registerExports() override;

  static QXC_W32_MS void AcquireSRWLockExclusive(uint64_t* lock);
  static QXC_W32_MS void AcquireSRWLockShared(uint64_t* lock);
  // Returns the new handle, or 0 when there is no current process. attributes and name are
  // ignored.
  static QXC_W32_MS uint64_t CreateEventA(void* attributes, int32_t manualReset, int32_t initialState,
                                          const void* name);
  static QXC_W32_MS uint64_t CreateEventExA(void* attributes, const void* name, uint32_t flags, uint32_t access);
  static QXC_W32_MS uint64_t CreateEventExW(void* attributes, const void* name, uint32_t flags, uint32_t access);
  static QXC_W32_MS uint64_t CreateEventW(void* attributes, int32_t manualReset, int32_t initialState,
                                          const void* name);
  // A nonzero initialOwner makes the calling task the owner before the handle is returned.
  static QXC_W32_MS uint64_t CreateMutexA(void* attributes, int32_t initialOwner, const void* name);
  static QXC_W32_MS uint64_t CreateMutexW(void* attributes, int32_t initialOwner, const void* name);
  // name may be null, which creates a semaphore that OpenSemaphoreW cannot open. attributes, flags
  // and access are ignored.
  static QXC_W32_MS uint64_t CreateSemaphoreExW(void* attributes, int32_t initial, int32_t maximum,
                                                const char16_t* name, uint32_t flags, uint32_t access);
  static QXC_W32_MS void DeleteCriticalSection(void* section);
  static QXC_W32_MS void EnterCriticalSection(void* section);
  static QXC_W32_MS void InitializeCriticalSection(void* section);
  // Always returns 1; the Ex form ends here too and drops its flags.
  static QXC_W32_MS int32_t InitializeCriticalSectionAndSpinCount(void* section, uint32_t spinCount);
  static QXC_W32_MS int32_t InitializeCriticalSectionEx(void* section, uint32_t spinCount, uint32_t flags);
  static QXC_W32_MS void InitializeSRWLock(uint64_t* lock);
  static QXC_W32_MS void LeaveCriticalSection(void* section);
  // The result is a separate handle that the caller has to close itself; 0 means that this process
  // has no semaphore of that name.
  static QXC_W32_MS uint64_t OpenSemaphoreW(uint32_t access, int32_t inherit, const char16_t* name);
  static QXC_W32_MS int32_t ReleaseMutex(uint64_t handle);
  static QXC_W32_MS void ReleaseSRWLockExclusive(uint64_t* lock);
  static QXC_W32_MS void ReleaseSRWLockShared(uint64_t* lock);
  static QXC_W32_MS int32_t ReleaseSemaphore(uint64_t handle, int32_t count, int32_t* previous);
  static QXC_W32_MS int32_t ResetEvent(uint64_t handle);
  static QXC_W32_MS int32_t SetEvent(uint64_t handle);
  // Always returns 0, as alertable is ignored and no sleep ends early for it.
  static QXC_W32_MS uint32_t SleepEx(uint32_t milliseconds, int32_t alertable);
  // The result is one byte wide, like the Win32 BOOLEAN, unlike the int32_t of
  // TryEnterCriticalSection.
  static QXC_W32_MS uint8_t TryAcquireSRWLockExclusive(uint64_t* lock);
  static QXC_W32_MS uint8_t TryAcquireSRWLockShared(uint64_t* lock);
  static QXC_W32_MS int32_t TryEnterCriticalSection(void* section);
  // Returns 0 when the object was obtained, 0x102 after a time-out and 0xFFFFFFFF for a handle
  // that cannot be waited on.
  static QXC_W32_MS uint32_t WaitForSingleObject(uint64_t handle, uint32_t milliseconds);
  // A nonzero alertable only causes a warning; the wait is the same as WaitForSingleObject.
  static QXC_W32_MS uint32_t WaitForSingleObjectEx(uint64_t handle, uint32_t milliseconds, int32_t alertable);
};

// Inherits the static exports of the older set and adds its own. SignalObjectAndWait relies on
// this, calling the inherited ReleaseMutex and WaitForSingleObject.
class ApiCoreSynchV120 : public ApiCoreSynchV110 {
 public:
  // Hides the base class's kLibrary. dllName must be overridden along with it, since the base
  // version would still return the l1-1-0 name.
  static constexpr FixedText kLibrary{"api-ms-win-core-synch-l1-2-0.dll"};
  const char* dllName() const override { return kLibrary.text; }
  void registerExports() override;

  static QXC_W32_MS int32_t InitOnceBeginInitialize(uint64_t* word, uint32_t flags, int32_t* pending,
                                                    uint64_t* context);
  static QXC_W32_MS int32_t InitOnceComplete(uint64_t* word, uint32_t flags, uint64_t context);
  static QXC_W32_MS int32_t InitOnceExecuteOnce(uint64_t* word, void* function, void* parameter, uint64_t* context);
  // May be called again for the same variable: the object of the earlier call is removed from the
  // table first.
  static QXC_W32_MS void InitializeConditionVariable(uint64_t* variable);
  // signal must be a semaphore, an event or a mutex; wait may be anything WaitForSingleObject
  // accepts.
  static QXC_W32_MS uint32_t SignalObjectAndWait(uint64_t signal, uint64_t wait, uint32_t milliseconds,
                                                 int32_t alertable);
  static QXC_W32_MS void Sleep(uint32_t milliseconds);
  // Returns 1 when woken; otherwise 0 with the last error set to 1460.
  static QXC_W32_MS int32_t SleepConditionVariableCS(uint64_t* variable, void* section, uint32_t milliseconds);
  static QXC_W32_MS int32_t SleepConditionVariableSRW(uint64_t* variable, uint64_t* lock, uint32_t milliseconds,
                                                      uint32_t flags);
  static QXC_W32_MS void WakeAllConditionVariable(uint64_t* variable);
  static QXC_W32_MS void WakeConditionVariable(uint64_t* variable);
};

}  // namespace QXC::W32
