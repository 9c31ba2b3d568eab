/* A kernel DLL whose exports real-time tasks run at once: each worker takes
   every kind of Win32 lock in turn and does a read-sleep-write increment
   inside it, so that a lock that lets two tasks in loses an update. The
   same image is loaded twice; the second copy is pointed at the first's
   objects, so that tasks of two DLLs of one process contend on the same
   critical section, SRW lock, condition variable and handles, and each
   worker opens the first copy's named semaphore by its name. Built with
   -nostdlib: no runtime. */
typedef void* HANDLE;

#define API __declspec(dllimport)
API HANDLE CreateEventA(void* attributes, int manualReset, int initialState, const char* name);
API HANDLE CreateMutexA(void* attributes, int initialOwner, const char* name);
API HANDLE CreateSemaphoreExW(void* attributes, int initial, int maximum, const void* name, unsigned flags,
                              unsigned access);
API HANDLE OpenSemaphoreW(unsigned access, int inherit, const void* name);
API int SetEvent(HANDLE handle);
API int ReleaseMutex(HANDLE handle);
API int ReleaseSemaphore(HANDLE handle, int count, int* previous);
API unsigned WaitForSingleObject(HANDLE handle, unsigned milliseconds);
API int CloseHandle(HANDLE handle);
API void InitializeCriticalSection(void* section);
API void EnterCriticalSection(void* section);
API void LeaveCriticalSection(void* section);
API void DeleteCriticalSection(void* section);
API void AcquireSRWLockExclusive(void* lock);
API void AcquireSRWLockShared(void* lock);
API void ReleaseSRWLockExclusive(void* lock);
API void ReleaseSRWLockShared(void* lock);
API int SleepConditionVariableCS(void* variable, void* section, unsigned milliseconds);
API void WakeAllConditionVariable(void* variable);
API void Sleep(unsigned milliseconds);

#define INFINITE 0xFFFFFFFFu
enum { kLocks = 7, kNamedLock = 6 };
#define SEMAPHORE_ALL_ACCESS 0x1F0003u
static const unsigned short kSemaphoreName[] = {'o', 'r', 'v', 'a', 'n', 'e', '.', 'r', 'a', 'c', 'e', 0};

struct Shared {
  __attribute__((aligned(16))) unsigned char section[40];
  __attribute__((aligned(16))) unsigned char queueSection[40];
  void* srw;
  void* condition;
  HANDLE mutex, semaphore, event, closing, named;
  volatile int counters[kLocks];
  volatile int inside[kLocks];
  volatile int overlaps;
  volatile int queued, produced, consumed;
  volatile int readersSawWriter;
  volatile int closingWaited;
};

static struct Shared own;
__declspec(dllexport) struct Shared* shared = &own;

/* The increment that loses an update when two tasks are inside at once. */
static void guarded(int lock) {
  struct Shared* s = shared;
  if (__atomic_add_fetch(&s->inside[lock], 1, __ATOMIC_SEQ_CST) != 1) __atomic_add_fetch(&s->overlaps, 1, __ATOMIC_SEQ_CST);
  int value = s->counters[lock];
  Sleep(1);
  s->counters[lock] = value + 1;
  __atomic_sub_fetch(&s->inside[lock], 1, __ATOMIC_SEQ_CST);
}

__declspec(dllexport) int Init(void* args) { return 0; }

__declspec(dllexport) int Setup(void* args) {
  struct Shared* s = shared;
  InitializeCriticalSection(s->section);
  InitializeCriticalSection(s->queueSection);
  s->mutex = CreateMutexA(0, 0, 0);
  s->semaphore = CreateSemaphoreExW(0, 1, 1, 0, 0, SEMAPHORE_ALL_ACCESS);
  s->named = CreateSemaphoreExW(0, 1, 1, kSemaphoreName, 0, SEMAPHORE_ALL_ACCESS);
  s->event = CreateEventA(0, 0, 1, 0);
  s->closing = CreateEventA(0, 1, 0, 0);
  return s->mutex != 0 && s->semaphore != 0 && s->event != 0 && s->named != 0 ? 0 : 1;
}

/* args[0]: rounds. */
__declspec(dllexport) int Worker(int* args) {
  struct Shared* s = shared;
  /* This worker's own handle of the named semaphore, found by its name. */
  HANDLE named = OpenSemaphoreW(SEMAPHORE_ALL_ACCESS, 0, kSemaphoreName);
  if (named == 0) return 500;
  for (int round = 0; round < args[0]; ++round) {
    EnterCriticalSection(s->section);
    guarded(0);
    LeaveCriticalSection(s->section);

    AcquireSRWLockExclusive(&s->srw);
    guarded(1);
    ReleaseSRWLockExclusive(&s->srw);
    AcquireSRWLockShared(&s->srw);
    if (s->inside[1] != 0) __atomic_add_fetch(&s->readersSawWriter, 1, __ATOMIC_SEQ_CST);
    ReleaseSRWLockShared(&s->srw);

    if (WaitForSingleObject(s->mutex, INFINITE) != 0) return 100 + round;
    guarded(2);
    ReleaseMutex(s->mutex);

    if (WaitForSingleObject(s->semaphore, INFINITE) != 0) return 200 + round;
    guarded(3);
    ReleaseSemaphore(s->semaphore, 1, 0);

    if (WaitForSingleObject(s->event, INFINITE) != 0) return 300 + round;
    guarded(4);
    SetEvent(s->event);

    if (WaitForSingleObject(named, INFINITE) != 0) return 600 + round;
    guarded(kNamedLock);
    ReleaseSemaphore(named, 1, 0);
  }
  return CloseHandle(named) ? 0 : 700;
}

/* args[0]: items to hand over. */
__declspec(dllexport) int Producer(int* args) {
  struct Shared* s = shared;
  for (int i = 0; i < args[0]; ++i) {
    EnterCriticalSection(s->queueSection);
    ++s->queued;
    ++s->produced;
    WakeAllConditionVariable(&s->condition);
    LeaveCriticalSection(s->queueSection);
    Sleep(1);
  }
  return 0;
}

/* args[0]: items to take. */
__declspec(dllexport) int Consumer(int* args) {
  struct Shared* s = shared;
  for (int i = 0; i < args[0]; ++i) {
    EnterCriticalSection(s->queueSection);
    while (s->queued == 0) {
      if (!SleepConditionVariableCS(&s->condition, s->queueSection, INFINITE)) {
        LeaveCriticalSection(s->queueSection);
        return 400 + i;
      }
    }
    --s->queued;
    ++s->consumed;
    guarded(5);
    LeaveCriticalSection(s->queueSection);
  }
  return 0;
}

/* A wait that the event's last handle is closed under: it holds the event
   and ends with its time-out. */
__declspec(dllexport) int WaitWhileClosed(void* args) {
  __atomic_store_n(&shared->closingWaited, 1, __ATOMIC_SEQ_CST);
  return (int)WaitForSingleObject(shared->closing, 50);
}
/* Closes once the other task is about to wait (a loaded host may start it
   late), then gives it a moment to be inside its wait. */
__declspec(dllexport) int CloseWhileWaited(void* args) {
  for (int i = 0; i < 5000 && !__atomic_load_n(&shared->closingWaited, __ATOMIC_SEQ_CST); ++i) Sleep(1);
  Sleep(10);
  return CloseHandle(shared->closing);
}
__declspec(dllexport) int SetClosed(void* args) { return SetEvent(shared->closing); }

__declspec(dllexport) int Counter(int* args) { return shared->counters[args[0]]; }
__declspec(dllexport) int Overlaps(void* args) { return shared->overlaps + 1000 * shared->readersSawWriter; }
__declspec(dllexport) int Consumed(void* args) { return shared->consumed; }

__declspec(dllexport) int Teardown(void* args) {
  struct Shared* s = shared;
  DeleteCriticalSection(s->section);
  DeleteCriticalSection(s->queueSection);
  return CloseHandle(s->mutex) && CloseHandle(s->semaphore) && CloseHandle(s->event) && CloseHandle(s->named) ? 0
                                                                                                        : 1;
}

int __attribute__((stdcall)) DllEntry(void* module, unsigned reason, void* reserved) { return 1; }
