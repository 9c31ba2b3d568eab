/* One program, built twice: as a kernel DLL whose Run export the real-time
   kernel calls on a task, and as a console program run under Wine. Both
   write the same transcript of results and last-error values, one line per
   step, which the test compares line by line. Built with -nostdlib as a
   kernel DLL: no runtime, so the formatting is done by hand. */
typedef void* HANDLE;
/* A UTF-16 unit. Wide strings below are spelled out as arrays of these with an explicit closing 0,
   which the calls need to find the end of the text. */
typedef unsigned short WCHAR;
typedef unsigned long long u64;

/* The prototypes are written by hand, without a Windows header, so nothing checks them against the
   real exports: a wrong width or argument count would still compile and go wrong at the call. */
#define API __declspec(dllimport)
API unsigned GetLastError(void);
API void SetLastError(unsigned value);
API HANDLE CreateEventA(void* attributes, int manualReset, int initialState, const char* name);
API HANDLE CreateEventExA(void* attributes, const char* name, unsigned flags, unsigned access);
API HANDLE CreateMutexA(void* attributes, int initialOwner, const char* name);
API HANDLE CreateSemaphoreExW(void* attributes, int initial, int maximum, const WCHAR* name, unsigned flags,
                              unsigned access);
API int SetEvent(HANDLE handle);
API int ResetEvent(HANDLE handle);
API int ReleaseMutex(HANDLE handle);
API int ReleaseSemaphore(HANDLE handle, int count, int* previous);
API unsigned WaitForSingleObject(HANDLE handle, unsigned milliseconds);
API unsigned WaitForSingleObjectEx(HANDLE handle, unsigned milliseconds, int alertable);
API unsigned SignalObjectAndWait(HANDLE signal, HANDLE wait, unsigned milliseconds, int alertable);
API int CloseHandle(HANDLE handle);
API void InitializeCriticalSection(void* section);
API int InitializeCriticalSectionAndSpinCount(void* section, unsigned spinCount);
API void EnterCriticalSection(void* section);
API int TryEnterCriticalSection(void* section);
API void LeaveCriticalSection(void* section);
API void DeleteCriticalSection(void* section);
API void InitializeSRWLock(void* lock);
API void AcquireSRWLockExclusive(void* lock);
API void AcquireSRWLockShared(void* lock);
/* The two SRW try calls answer a one-byte BOOLEAN. Declared as int, they would also pick up the
   register's upper bits, which the callee need not set. */
API unsigned char TryAcquireSRWLockExclusive(void* lock);
API unsigned char TryAcquireSRWLockShared(void* lock);
API void ReleaseSRWLockExclusive(void* lock);
API void ReleaseSRWLockShared(void* lock);
API void InitializeConditionVariable(void* variable);
API int SleepConditionVariableCS(void* variable, void* section, unsigned milliseconds);
API int SleepConditionVariableSRW(void* variable, void* lock, unsigned milliseconds, unsigned flags);
API void WakeConditionVariable(void* variable);
API void WakeAllConditionVariable(void* variable);
API int InitOnceBeginInitialize(void* word, unsigned flags, int* pending, void** context);
API int InitOnceComplete(void* word, unsigned flags, void* context);
API int InitOnceExecuteOnce(void* word, void* function, void* parameter, void** context);
API void Sleep(unsigned milliseconds);
API HANDLE CreateEventW(void* attributes, int manualReset, int initialState, const WCHAR* name);
API HANDLE CreateEventExW(void* attributes, const WCHAR* name, unsigned flags, unsigned access);
API HANDLE CreateMutexW(void* attributes, int initialOwner, const WCHAR* name);
API int InitializeCriticalSectionEx(void* section, unsigned spinCount, unsigned flags);
API int DuplicateHandle(HANDLE sourceProcess, HANDLE source, HANDLE targetProcess, HANDLE* target, unsigned access,
                        int inherit, unsigned options);
/* A FILETIME is passed here as two 32-bit words, low half first, and a SYSTEMTIME further down as
   eight 16-bit words, so callers must supply arrays of those lengths. */
API void GetSystemTimePreciseAsFileTime(unsigned* ft);
API u64 VerSetConditionMask(u64 mask, unsigned typeMask, unsigned char condition);
API unsigned SleepEx(unsigned milliseconds, int alertable);
API int lstrlenA(const char* text);
API int lstrlenW(const WCHAR* text);
API int lstrcmpA(const char* a, const char* b);
API int lstrcmpW(const WCHAR* a, const WCHAR* b);
API unsigned SetHandleCount(unsigned count);
API int QueryPerformanceCounter(long long* count);
API int QueryPerformanceFrequency(long long* frequency);
API void GetSystemInfo(void* info);
API int GetLogicalProcessorInformationEx(unsigned relationship, void* buffer, unsigned* length);
API void GetSystemTime(unsigned short* st);
API void GetLocalTime(unsigned short* st);
API void GetSystemTimeAsFileTime(unsigned* ft);
API int SystemTimeToFileTime(const unsigned short* st, unsigned* ft);
API int SystemTimeToTzSpecificLocalTime(void* zone, const unsigned short* in, unsigned short* out);
API unsigned GetTickCount(void);
API u64 GetTickCount64(void);
API unsigned GetVersion(void);
API void* SetUnhandledExceptionFilter(void* filter);
API unsigned SetErrorMode(unsigned mode);
API int IsDebuggerPresent(void);
API void* EncodePointer(void* pointer);
API void* DecodePointer(void* pointer);
API unsigned GetSystemDirectoryA(char* buffer, unsigned size);
API unsigned GetSystemDirectoryW(WCHAR* buffer, unsigned size);
API unsigned GetWindowsDirectoryA(char* buffer, unsigned size);
API unsigned GetWindowsDirectoryW(WCHAR* buffer, unsigned size);
API int GetVersionExA(void* info);
API int GetVersionExW(void* info);
API void OutputDebugStringA(const char* text);
API unsigned FormatMessageA(unsigned flags, const void* source, unsigned id, unsigned language, char* buffer,
                            unsigned size, void* arguments);
API unsigned FormatMessageW(unsigned flags, const void* source, unsigned id, unsigned language, WCHAR* buffer,
                            unsigned size, void* arguments);
API int LCMapStringA(unsigned locale, unsigned flags, const char* source, int sourceLength, char* out, int size);
API int GetDateFormatA(unsigned locale, unsigned flags, const unsigned short* date, const char* format, char* out,
                       int size);
API int GetDateFormatW(unsigned locale, unsigned flags, const unsigned short* date, const WCHAR* format, WCHAR* out,
                       int size);
API int GetDateFormatEx(const WCHAR* locale, unsigned flags, const unsigned short* date, const WCHAR* format,
                        WCHAR* out, int size, const WCHAR* calendar);
API int GetTimeFormatEx(const WCHAR* locale, unsigned flags, const unsigned short* time, const WCHAR* format,
                        WCHAR* out, int size);
API void OutputDebugStringW(const WCHAR* text);

#include "probe_transcript.h"

/* lstrcmp promises the sign of its result, not its size, so two correct implementations may answer
   -1 and -5. Reducing both to -1 keeps the transcripts equal; the callers widen it with its sign,
   so it is written as 0xffffffffffffffff. */
static int sign(int value) { return value < 0 ? -1 : (value > 0 ? 1 : 0); }

/* Hands its parameter back as the context and reports success, which marks the one-time
   initialisation done. The attribute fixes the calling convention that kernel32 uses when it calls
   back. */
static int __attribute__((ms_abi)) initOnceCallback(void* word, void* parameter, void** context) {
  *context = parameter;
  return 1;
}

static void events(void) {
  HANDLE manual = CreateEventA(0, 1, 0, 0);
  /* Handle values may differ between the two builds, so just the success is recorded. The error on
     this line is what CreateEventA left, since step reads the last error after its argument has
     been evaluated. */
  step("CreateEventA manual made", manual != 0);
  /* A timeout of 0 polls without blocking: Windows answers 0 for a signalled object and 0x102 for
     a timeout. With a single thread here, an endless wait on an unset event would hang the probe. */
  step("WaitForSingleObject unsignalled 0ms", WaitForSingleObject(manual, 0));
  step("SetEvent", SetEvent(manual));
  step("WaitForSingleObject manual signalled", WaitForSingleObject(manual, 0));
  step("WaitForSingleObject manual stays signalled", WaitForSingleObject(manual, 10));
  step("ResetEvent", ResetEvent(manual));
  step("WaitForSingleObjectEx after reset", WaitForSingleObjectEx(manual, 0, 0));
  /* An auto-reset event that starts set: the first wait succeeds and resets it, so the second
     times out. */
  HANDLE automatic = CreateEventA(0, 0, 1, 0);
  step("WaitForSingleObject auto initially set", WaitForSingleObject(automatic, 0));
  step("WaitForSingleObject auto reset itself", WaitForSingleObject(automatic, 0));
  HANDLE both = CreateEventExA(0, 0, 3, 0x1F0003);
  /* Two waits check both properties: the first succeeds because the event starts set, the second
     because manual reset leaves it set. */
  step("CreateEventExA manual and set first", WaitForSingleObject(both, 0));
  step("CreateEventExA manual and set second", WaitForSingleObject(both, 0));
  /* The earlier waits left this event unset. Signalling it and then waiting on the same handle
     succeeds even with a timeout of 0, and the wait consumes the signal again. */
  step("SignalObjectAndWait event to event", SignalObjectAndWait(automatic, automatic, 0, 0));
  step("CloseHandle event", CloseHandle(manual));
  step("CloseHandle auto event", CloseHandle(automatic));
  step("CloseHandle ex event", CloseHandle(both));
}

static void mutexes(void) {
  /* Created as owned, so the count of holds starts at 1 and the wait below raises it to 2. Two
     releases bring it to 0, and a third one must be refused. */
  HANDLE mutex = CreateMutexA(0, 1, 0);
  step("CreateMutexA owned made", mutex != 0);
  step("WaitForSingleObject own mutex", WaitForSingleObject(mutex, 0));
  step("ReleaseMutex first", ReleaseMutex(mutex));
  step("ReleaseMutex second", ReleaseMutex(mutex));
  step("ReleaseMutex not owned", ReleaseMutex(mutex));
  /* The handle is live but names another kind of object, so these two steps exercise the type
     check rather than the handle lookup. */
  step("ResetEvent on a mutex", ResetEvent(mutex));
  step("SetEvent on a mutex", SetEvent(mutex));
  step("CloseHandle mutex", CloseHandle(mutex));
}

static void semaphores(void) {
  /* Starts at 0 with a maximum of 3. Releasing 2 lets exactly two waits through, and the third
     times out with the count back at 0. */
  HANDLE semaphore = CreateSemaphoreExW(0, 0, 3, 0, 0, 0x1F0003);
  step("CreateSemaphoreExW made", semaphore != 0);
  step("WaitForSingleObject empty semaphore", WaitForSingleObject(semaphore, 0));
  step("ReleaseSemaphore 2", ReleaseSemaphore(semaphore, 2, 0));
  step("WaitForSingleObject semaphore unit 1", WaitForSingleObject(semaphore, 0));
  step("WaitForSingleObject semaphore unit 2", WaitForSingleObject(semaphore, 0));
  step("WaitForSingleObject semaphore used up", WaitForSingleObject(semaphore, 0));
  /* 0 + 5 exceeds the maximum of 3. Windows refuses such a release as a whole instead of filling
     up to 3, and the wait after it shows that no unit was added. */
  step("ReleaseSemaphore beyond maximum", ReleaseSemaphore(semaphore, 5, 0));
  step("WaitForSingleObject after release beyond maximum", WaitForSingleObject(semaphore, 0));
  step("ReleaseSemaphore 0", ReleaseSemaphore(semaphore, 0, 0));
  step("CloseHandle semaphore", CloseHandle(semaphore));
}

static void wideCreators(void) {
  /* The event below is the one object that the probe creates under a name. */
  static const WCHAR name[] = {'p', 'r', 'o', 'b', 'e', 0};
  HANDLE event = CreateEventW(0, 1, 1, name);
  step("CreateEventW signalled", WaitForSingleObject(event, 0));
  HANDLE eventEx = CreateEventExW(0, 0, 0, 0x1F0003);
  step("CreateEventExW auto and unset", WaitForSingleObject(eventEx, 0));
  HANDLE mutex = CreateMutexW(0, 0, 0);
  step("CreateMutexW free", WaitForSingleObject(mutex, 0));
  step("ReleaseMutex of CreateMutexW", ReleaseMutex(mutex));
  HANDLE copy = 0;
  /* (HANDLE)-1 is the pseudo handle of the current process, so the copy is made within the same
     process. The copy's value is not recorded, as it may differ between the builds. */
  step("DuplicateHandle of an event", DuplicateHandle((HANDLE)-1, event, (HANDLE)-1, &copy, 0, 0, 2));
  step("DuplicateHandle null source", DuplicateHandle((HANDLE)-1, 0, (HANDLE)-1, &copy, 0, 0, 2));
  /* These results are not recorded, but a last error left by one of them would appear on the next
     step's line. */
  CloseHandle(event);
  CloseHandle(eventEx);
  CloseHandle(mutex);
  static __attribute__((aligned(16))) unsigned char section[40];
  step("InitializeCriticalSectionEx", InitializeCriticalSectionEx(section, 100, 0));
  step("TryEnterCriticalSection after Ex", TryEnterCriticalSection(section));
  /* Balances the successful try above: a section must not be deleted while it is held. */
  LeaveCriticalSection(section);
  DeleteCriticalSection(section);
}

static void invalidHandles(void) {
  /* Create nothing between this close and the last use of stale: a freed handle value can be given
     out again, and the steps would then act on a live object. */
  HANDLE stale = CreateEventA(0, 1, 1, 0);
  CloseHandle(stale);
  /* Drops whatever the two unrecorded calls left, so that the first step's error is its own. */
  SetLastError(0);
  step("CloseHandle closed handle", CloseHandle(stale));
  step("SetEvent closed handle", SetEvent(stale));
  step("SetEvent null", SetEvent(0));
  step("ResetEvent null", ResetEvent(0));
  step("ReleaseMutex null", ReleaseMutex(0));
  step("ReleaseSemaphore null", ReleaseSemaphore(0, 1, 0));
  step("WaitForSingleObject closed handle", WaitForSingleObject(stale, 0));
  /* A running process is not signalled, so on Windows this poll times out instead of failing as an
     invalid handle would. */
  step("WaitForSingleObject current process", WaitForSingleObject((HANDLE)-1, 0));
  step("CloseHandle current process", CloseHandle((HANDLE)-1));
  step("CloseHandle current thread", CloseHandle((HANDLE)-2));
}

static void criticalSections(void) {
  /* Both placements of the 16-byte lock word. */
  static __attribute__((aligned(16))) unsigned char storage[56];
  /* The storage is aligned to 16, so the section starts on a 16-byte boundary in the first pass
     and 8 bytes past one in the second. There it ends at 8 + 40 = 48, within the 56 bytes. */
  for (int offset = 0; offset <= 8; offset += 8) {
    void* section = storage + offset;
    InitializeCriticalSection(section);
    EnterCriticalSection(section);
    EnterCriticalSection(section);
    step("TryEnterCriticalSection by the owner", TryEnterCriticalSection(section));
    /* Three leaves match the two enters and the owner's successful try. With one fewer, the
       section would still be held when it is deleted below. */
    LeaveCriticalSection(section);
    LeaveCriticalSection(section);
    LeaveCriticalSection(section);
    step("TryEnterCriticalSection free", TryEnterCriticalSection(section));
    LeaveCriticalSection(section);
    DeleteCriticalSection(section);
  }
  /* Takes over the memory of the sections used in the loop, which is allowed because each of them
     was left and deleted first. */
  step("InitializeCriticalSectionAndSpinCount", InitializeCriticalSectionAndSpinCount(storage, 4000));
  DeleteCriticalSection(storage);
}

static void srwLocks(void) {
  /* The lock is one pointer-sized word, and its address is what identifies it, so the calls take
     &lock rather than the value. */
  void* lock = 0;
  InitializeSRWLock(&lock);
  step("TryAcquireSRWLockExclusive free", TryAcquireSRWLockExclusive(&lock));
  /* An SRW lock is not recursive: even the thread that holds it exclusively is refused. The steps
     use the try forms for this, because a blocking acquire here would wait for itself forever. */
  step("TryAcquireSRWLockShared while exclusive", TryAcquireSRWLockShared(&lock));
  ReleaseSRWLockExclusive(&lock);
  step("TryAcquireSRWLockShared first", TryAcquireSRWLockShared(&lock));
  step("TryAcquireSRWLockShared second", TryAcquireSRWLockShared(&lock));
  /* Two shared holds are open at this point, so exclusive access must be refused. Each shared hold
     then needs a release of its own before the blocking exclusive acquire can return. */
  step("TryAcquireSRWLockExclusive while shared", TryAcquireSRWLockExclusive(&lock));
  ReleaseSRWLockShared(&lock);
  ReleaseSRWLockShared(&lock);
  AcquireSRWLockExclusive(&lock);
  step("TryAcquireSRWLockExclusive while held", TryAcquireSRWLockExclusive(&lock));
  ReleaseSRWLockExclusive(&lock);
  AcquireSRWLockShared(&lock);
  ReleaseSRWLockShared(&lock);
  /* An all-zero word is the valid static initial state of an SRW lock, so this one is used without
     InitializeSRWLock. */
  void* zeroed = 0;
  step("TryAcquireSRWLockExclusive on a zeroed lock", TryAcquireSRWLockExclusive(&zeroed));
  ReleaseSRWLockExclusive(&zeroed);
}

static void conditionVariables(void) {
  static __attribute__((aligned(16))) unsigned char section[40];
  void* variable = 0;
  void* lock = 0;
  InitializeConditionVariable(&variable);
  InitializeConditionVariable(&variable);
  InitializeCriticalSection(section);
  EnterCriticalSection(section);
  /* Condition variables do not store wakes. With no sleeper these two are lost, so the sleep that
     follows must still time out. */
  WakeAllConditionVariable(&variable);
  WakeConditionVariable(&variable);
  /* Windows answers 0 here with a last error of 1460 (0x5b4) for the timeout. The section must be
     held once by the caller, since the sleep releases it and takes it back. */
  step("SleepConditionVariableCS 0ms", SleepConditionVariableCS(&variable, section, 0));
  /* The section is taken back before the sleep returns, even on a timeout. The try adds a second
     hold, which is why two leaves follow. */
  step("TryEnterCriticalSection held again", TryEnterCriticalSection(section));
  LeaveCriticalSection(section);
  LeaveCriticalSection(section);
  DeleteCriticalSection(section);
  AcquireSRWLockExclusive(&lock);
  step("SleepConditionVariableSRW 0ms", SleepConditionVariableSRW(&variable, &lock, 0, 0));
  /* This must fail: the sleep returned with the exclusive hold restored, and that shuts out shared
     access too. */
  step("TryAcquireSRWLockShared lock held again", TryAcquireSRWLockShared(&lock));
  ReleaseSRWLockExclusive(&lock);
  AcquireSRWLockShared(&lock);
  /* The last argument tells the call that the lock is held shared. It has to match the way the
     lock was acquired, because the sleep releases and reacquires it in that mode. */
  step("SleepConditionVariableSRW shared 1ms", SleepConditionVariableSRW(&variable, &lock, 1, 1));
  ReleaseSRWLockShared(&lock);
}

static void initOnce(void) {
  void* word = 0;
  /* Neither 0 nor 1, so a call that leaves the flag unwritten can be told from one that sets it. */
  int pending = 7;
  void* context = 0;
  step("InitOnceBeginInitialize check only, not started", InitOnceBeginInitialize(&word, 1, &pending, &context));
  step("InitOnceBeginInitialize first", InitOnceBeginInitialize(&word, 0, &pending, &context));
  step("pending after first begin", pending);
  /* The initialisation is now open. A plain second begin would block until it completes, which
     this same thread could never bring about, so the state is asked for with check only. */
  step("InitOnceBeginInitialize check only, in progress", InitOnceBeginInitialize(&word, 1, &pending, &context));
  step("pending while in progress", pending);
  /* The low bits of the context are reserved for the state of the one-time word, so 0x101 is
     refused. The refusal must leave the initialisation open, or the next step could not complete
     it with 0x100. */
  step("InitOnceComplete with a misaligned context", InitOnceComplete(&word, 0, (void*)0x101));
  step("InitOnceComplete", InitOnceComplete(&word, 0, (void*)0x100));
  /* Once done, a begin succeeds at once with pending 0 and hands out the stored context, 0x100. */
  step("InitOnceBeginInitialize done", InitOnceBeginInitialize(&word, 0, &pending, &context));
  step("context after done", (u64)context);
  step("pending after done", pending);
  step("InitOnceBeginInitialize check only and async", InitOnceBeginInitialize(&word, 3, &pending, &context));
  /* Completing a second time must fail, since no initialisation is open any more. */
  step("InitOnceComplete when done", InitOnceComplete(&word, 0, (void*)0x200));
  void* other = 0;
  step("InitOnceExecuteOnce", InitOnceExecuteOnce(&other, (void*)initOnceCallback, (void*)0x300, &context));
  step("context of InitOnceExecuteOnce", (u64)context);
  /* The callback must not run again: the context stays 0x300 from the first call, and 0x400
     appearing here would show a second run. */
  step("InitOnceExecuteOnce again", InitOnceExecuteOnce(&other, (void*)initOnceCallback, (void*)0x400, &context));
  step("context of the second InitOnceExecuteOnce", (u64)context);
  /* A failed completion returns the word to its unstarted state, so the next begin does not block
     and reports pending 1 again. No context may be given along with the failure. */
  void* failed = 0;
  InitOnceBeginInitialize(&failed, 0, &pending, &context);
  step("InitOnceComplete failed", InitOnceComplete(&failed, 4, 0));
  step("InitOnceBeginInitialize after a failure", InitOnceBeginInitialize(&failed, 0, &pending, &context));
  step("pending after a failure", pending);
}

static void strings(void) {
  static const WCHAR wide[] = {'a', 'b', 'c', 'd', 0};
  static const WCHAR wideB[] = {'a', 'b', 'd', 0};
  step("lstrlenA", lstrlenA("abc"));
  /* The lstr functions accept null and answer 0 for its length, where a plain strlen would read
     from address 0. */
  step("lstrlenA null", lstrlenA(0));
  step("lstrlenW", lstrlenW(wide));
  step("lstrlenW null", lstrlenW(0));
  step("lstrcmpA a b sign", (u64)(long long)sign(lstrcmpA("a", "b")));
  step("lstrcmpA b a sign", (u64)(long long)sign(lstrcmpA("b", "a")));
  step("lstrcmpA equal", lstrcmpA("same", "same"));
  step("lstrcmpA null and empty", lstrcmpA(0, ""));
  /* Signed bytes, unsigned bytes and a locale's collation can place 0x80 differently relative to
     'a', so this step fixes which ordering is used. */
  step("lstrcmpA high character sign", (u64)(long long)sign(lstrcmpA("\x80", "a")));
  /* "abcd" against "abd" is decided at the third character, so the longer text still sorts first. */
  step("lstrcmpW sign", (u64)(long long)sign(lstrcmpW(wide, wideB)));
  /* wide + 4 points at the closing 0 of "abcd", which makes it an empty wide string. */
  step("lstrcmpW null and empty", lstrcmpW(0, wide + 4));
  step("SetHandleCount", SetHandleCount(20));
}

static void errors(void) {
  SetLastError(5);
  /* The argument is evaluated before step reads the last error itself, so 5 appears on this line
     both as the value and as the error. */
  step("SetLastError 5 then GetLastError", GetLastError());
  /* The previous filter may differ between the builds and is kept rather than recorded. The second
     call puts it back and answers 0x1234, so the made-up address does not stay installed as a
     filter. */
  void* first = SetUnhandledExceptionFilter((void*)0x1234);
  step("SetUnhandledExceptionFilter again", (u64)SetUnhandledExceptionFilter(first));
  step("IsDebuggerPresent", IsDebuggerPresent());
  /* The mode in force before this call depends on the surroundings, so its answer is dropped. The
     next call then reports the known 1 and leaves the mode at 0. */
  SetErrorMode(1);
  step("SetErrorMode after mode 1", SetErrorMode(0));
  void* plain = (void*)0x5678;
  /* The encoded form depends on a secret of the process, so only the round trip can be compared. */
  step("DecodePointer of EncodePointer", DecodePointer(EncodePointer(plain)) == plain);
}

static void systemInformation(void) {
  unsigned char info[48];
  /* A filler makes a field that the call did not write show up as 0xeeeeeeee instead of a
     believable 0. */
  for (int i = 0; i < 48; ++i) info[i] = 0xEE;
  GetSystemInfo(info);
  step("GetSystemInfo page size", *(unsigned*)(info + 4));
  step("GetSystemInfo minimum application address", *(u64*)(info + 8));
  /* From here on, values that depend on the machine or the moment are reduced to a condition that
     holds on both sides, such as a count above 0. */
  step("GetSystemInfo has processors", *(unsigned*)(info + 32) > 0);
  unsigned length = 0;
  /* A length of 0 asks for the size: the call fails, but it stores the number of bytes needed. */
  step("GetLogicalProcessorInformationEx length 0", GetLogicalProcessorInformationEx(0xFFFF, 0, &length));
  step("GetLogicalProcessorInformationEx needs records", length > 0);
  /* Static, which keeps 64 KB off the stack. */
  static unsigned char records[65536];
  unsigned room = sizeof records;
  step("GetLogicalProcessorInformationEx all", GetLogicalProcessorInformationEx(0xFFFF, records, &room));
  /* room now holds the size that the previous call used. The core records are a part of that full
     set, so they fit. */
  step("GetLogicalProcessorInformationEx core", GetLogicalProcessorInformationEx(0, records, &room));
  /* Year, month, weekday, day, hour, minute, second, millisecond: Thursday 2 January 2020,
     03:04:05.006. A fixed date gives the same converted value in every run. */
  static const unsigned short date[8] = {2020, 1, 4, 2, 3, 4, 5, 6};
  unsigned ft[2] = {0, 0};
  step("SystemTimeToFileTime", SystemTimeToFileTime(date, ft));
  step("SystemTimeToFileTime value", ((u64)ft[1] << 32) | ft[0]);
  unsigned short copy[8];
  step("SystemTimeToTzSpecificLocalTime", SystemTimeToTzSpecificLocalTime(0, date, copy));
  /* At 03:04 the day remains 2 in zones up to three hours behind UTC and in those ahead of it. */
  step("SystemTimeToTzSpecificLocalTime keeps the day", copy[3]);
  unsigned short now[8], local[8];
  GetSystemTime(now);
  GetLocalTime(local);
  step("GetSystemTime year plausible", now[0] >= 2020 && now[0] < 2100);
  step("GetSystemTime month valid", now[1] >= 1 && now[1] <= 12);
  unsigned fileTime[2];
  GetSystemTimeAsFileTime(fileTime);
  /* The high half advances once in 2^32 units of 100 ns, about 429.5 seconds, which is fine enough
     here: 0x01D5C000 lies some six and a half hours before the start of 2020. */
  step("GetSystemTimeAsFileTime after 2020", fileTime[1] >= 0x01D5C000);
  GetSystemTimePreciseAsFileTime(fileTime);
  step("GetSystemTimePreciseAsFileTime after 2020", fileTime[1] >= 0x01D5C000);
  step("VerSetConditionMask", VerSetConditionMask(0, 2, 3));
  u64 t1 = GetTickCount64();
  u64 t2 = GetTickCount64();
  step("GetTickCount64 runs forward", t2 >= t1);
  /* The unsigned 32-bit subtraction stays correct when the counter wraps: 0x10 - 0xfffffff0 is
     0x20. The margin of 1000 ms covers the time between the two readings. */
  step("GetTickCount is the low half", (GetTickCount() - (unsigned)t2) < 1000);
  step("GetVersion major at least 6", (GetVersion() & 0xFF) >= 6);
  long long frequency = 0, count = 0;
  step("QueryPerformanceFrequency", QueryPerformanceFrequency(&frequency));
  step("QueryPerformanceFrequency positive", frequency > 0);
  step("QueryPerformanceCounter", QueryPerformanceCounter(&count));
}

/* Compares without regard to ASCII case, so a path matches however its letters are capitalised.
   The end is tested after equality, so a mere prefix answers 0: the closing 0 differs from the
   other text's next character. Neither pointer may be null. */
static int sameText(const char* a, const char* b) {
  for (;; ++a, ++b) {
    char x = *a >= 'A' && *a <= 'Z' ? *a + 32 : *a;
    char y = *b >= 'A' && *b <= 'Z' ? *b + 32 : *b;
    if (x != y) return 0;
    if (x == 0) return 1;
  }
}

/* Calls answered by the application's own kernel32. */
static void forwarded(void) {
  char path[260];
  WCHAR widePath[260];
  /* Success answers the length without the terminator, 19 for the expected path, while a buffer
     that is too short gets the size needed with the terminator, 20. The text is checked before the
     short call reuses the buffer. */
  step("GetSystemDirectoryA", GetSystemDirectoryA(path, sizeof path));
  step("GetSystemDirectoryA text", sameText(path, "C:\\windows\\system32"));
  step("GetSystemDirectoryA short buffer", GetSystemDirectoryA(path, 4));
  step("GetSystemDirectoryW", GetSystemDirectoryW(widePath, 260));
  step("GetSystemDirectoryW ends the text", widePath[19] == 0 && widePath[0] == 'C');
  /* The buffers are far larger than the text and the answers must still be those of the small
     ones. Being static, they do not burden the stack. */
  static char largePath[5000];
  static WCHAR largeWide[4000];
  step("GetSystemDirectoryA large buffer", GetSystemDirectoryA(largePath, sizeof largePath));
  step("GetSystemDirectoryA large buffer text", sameText(largePath, "C:\\windows\\system32"));
  step("GetSystemDirectoryW large buffer", GetSystemDirectoryW(largeWide, 4000));
  step("GetSystemDirectoryW large buffer text", largeWide[0] == 'C' && largeWide[19] == 0);
  step("GetWindowsDirectoryA", GetWindowsDirectoryA(path, sizeof path));
  step("GetWindowsDirectoryA text", sameText(path, "C:\\windows"));
  step("GetWindowsDirectoryW", GetWindowsDirectoryW(widePath, 260));
  /* The first word tells the call which structure it is given: 148 bytes is the plain ANSI form,
     284 the extended wide one, and 12 matches neither and must be refused. It has to be set before
     each call. */
  static unsigned char version[284];
  *(unsigned*)version = 148;
  step("GetVersionExA", GetVersionExA(version));
  /* The platform is the fifth 32-bit field, after size, major, minor and build, hence offset 16. */
  step("GetVersionExA platform", *(unsigned*)(version + 16));
  step("GetVersionExA keeps the size", *(unsigned*)version);
  *(unsigned*)version = 12;
  step("GetVersionExA wrong size", GetVersionExA(version));
  *(unsigned*)version = 284;
  step("GetVersionExW extended", GetVersionExW(version));
  step("GetVersionExW platform", *(unsigned*)(version + 16));
  static const unsigned short date[8] = {2020, 1, 4, 2, 3, 4, 5, 6};
  static const WCHAR enUs[] = {'e', 'n', '-', 'U', 'S', 0};
  static const WCHAR longPicture[] = {'d', ' ', 'M', 'M', 'M', 'M', ' ', 'y', 'y', 'y', 'y', 0};
  static const WCHAR shortPicture[] = {'M', 'M', '/', 'd', 'd', '/', 'y', 'y', 0};
  static const WCHAR timePicture[] = {'H', 'H', '-', 'm', 'm', '-', 's', 's', 0};
  static const WCHAR halfDay[] = {'h', 'h', ' ', 't', 't', 0};
  char text[32];
  WCHAR wideText[64];
  step("GetDateFormatA", GetDateFormatA(0x400, 0, date, "yyyy-MM-dd", text, sizeof text));
  step("GetDateFormatA text", sameText(text, "2020-01-02"));
  /* With no buffer and size 0 the call answers the room needed, 11 characters for "2020-01-02" and
     its terminator. The 4 offered in the next step are therefore too few. */
  step("GetDateFormatA size needed", GetDateFormatA(0x400, 0, date, "yyyy-MM-dd", 0, 0));
  step("GetDateFormatA short buffer", GetDateFormatA(0x400, 0, date, "yyyy-MM-dd", text, 4));
  step("GetDateFormatW", GetDateFormatW(0x400, 0, date, longPicture, wideText, 64));
  /* The picture gives "2 January 2020", so the month name starts at index 2. */
  step("GetDateFormatW month name", wideText[2] == 'J' && wideText[3] == 'a');
  step("GetDateFormatEx", GetDateFormatEx(enUs, 0, date, shortPicture, wideText, 64, 0));
  /* The picture gives "01/02/20": the month at 0 and 1, the year at 6 and 7. */
  step("GetDateFormatEx text", wideText[0] == '0' && wideText[1] == '1' && wideText[6] == '2' && wideText[7] == '0');
  step("GetTimeFormatEx", GetTimeFormatEx(enUs, 0, date, timePicture, wideText, 64));
  step("GetTimeFormatEx text", wideText[0] == '0' && wideText[1] == '3' && wideText[7] == '5');
  step("GetTimeFormatEx half day", GetTimeFormatEx(enUs, 0, date, halfDay, wideText, 64));
  /* Hour 3 with this picture gives "03 AM", so the marker starts at index 3. */
  step("GetTimeFormatEx half day text", wideText[3] == 'A' && wideText[4] == 'M');
  char message[256];
  WCHAR wideMessage[256];
  unsigned length = FormatMessageA(0x1200, 0, 2, 0, message, sizeof message, 0);
  step("FormatMessageA system message answered", length > 0);
  /* The wording of a system message may differ, so its ending is checked instead. The length test
     comes first because a failed call answers 0, and length - 2 would then wrap around. */
  step("FormatMessageA ends with a line break", length >= 2 && message[length - 2] == '\r' && message[length - 1] == '\n');
  step("FormatMessageA unknown message", FormatMessageA(0x1200, 0, 0x12345, 0, message, sizeof message, 0));
  step("FormatMessageA short buffer", FormatMessageA(0x1200, 0, 2, 0, message, 5, 0));
  /* No arguments are passed, so the flags must tell the call to ignore inserts; %1 then stays in
     the text as it is. */
  step("FormatMessageA from a string", FormatMessageA(0x600, "hello %1", 0, 0, message, sizeof message, 0));
  step("FormatMessageA from a string text", sameText(message, "hello %1"));
  length = FormatMessageW(0x1200, 0, 5, 0, wideMessage, 256, 0);
  step("FormatMessageW system message answered", length > 0 && wideMessage[length - 1] == '\n');
  char mapped[16];
  /* A source length of -1 means terminated text, and the terminator is mapped and counted too:
     "abc" answers 4. */
  step("LCMapStringA upper", LCMapStringA(0x400, 0x200, "abc", -1, mapped, sizeof mapped));
  /* sameText ignores case, so it would accept an unmapped "abc"; the test of the first character
     shows that the mapping took place. */
  step("LCMapStringA upper text", sameText(mapped, "ABC") && mapped[0] == 'A');
  step("LCMapStringA size needed", LCMapStringA(0x400, 0x100, "ABC", -1, 0, 0));
  /* A marker behind the two characters to be mapped. With an explicit count no terminator is
     added, so the marker must survive. */
  mapped[2] = 'z';
  step("LCMapStringA counted", LCMapStringA(0x400, 0x100, "ABC", 2, mapped, sizeof mapped));
  step("LCMapStringA counted text", mapped[0] == 'a' && mapped[1] == 'b' && mapped[2] == 'z');
  static const WCHAR wide[] = {'w', 'i', 'd', 'e', 0};
  OutputDebugStringA("probe says hello");
  OutputDebugStringW(wide);
  /* The debug output calls return nothing, and a last error they may leave is kept out of the
     comparison. The step shows just that control came back. */
  SetLastError(0);
  step("OutputDebugString returned", 1);
}

static void sleeps(void) {
  Sleep(0);
  step("Sleep 0 returned", 1);
  /* Answers 0 when the full time has passed. The time actually slept is not recorded, as it
     differs from run to run. */
  step("SleepEx 1", SleepEx(1, 0));
}

/* The whole transcript, in order. */
static void runProbe(void) {
  /* The thread may arrive with an old last error; clearing it gives both builds the same starting
     state. Keep the order of the calls below, since it fixes the order of the lines that are
     compared. */
  SetLastError(0);
  errors();
  events();
  mutexes();
  semaphores();
  wideCreators();
  invalidHandles();
  criticalSections();
  srwLocks();
  conditionVariables();
  initOnce();
  strings();
  systemInformation();
  forwarded();
  sleeps();
  /* put drops text silently once the buffer is full, so this last line shows that the transcript
     is complete. */
  put("end\n");
}
