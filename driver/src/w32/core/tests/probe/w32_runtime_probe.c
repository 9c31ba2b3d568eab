/* One probe of the Win32 core runtime, built twice: as a kernel DLL whose
   export Transcript runs inside the real-time kernel, and as a console
   program that runs under Wine. Both write the same transcript, one line per
   step: the step's name, what it answered and, where the step reads it, the
   last error. The test compares the two line by line.
   Only kernel32 functions are used; no C runtime. Steps whose name repeats
   are told apart by their place. */
typedef void* HANDLE;
typedef unsigned long long SIZE_T;
typedef unsigned short WCHAR;
typedef int LONG;

typedef struct __attribute__((aligned(16))) {
  unsigned long long first;
  unsigned long long rest;
} SLIST_HEADER;
/* Entries are 16-byte aligned: the x64 header of Windows keeps the link
   without its low four bits. */
typedef struct __attribute__((aligned(16))) SLIST_ENTRY {
  struct SLIST_ENTRY* next;
} SLIST_ENTRY;
typedef struct {
  void* BaseAddress;
  void* AllocationBase;
  unsigned AllocationProtect;
  unsigned short PartitionId;
  SIZE_T RegionSize;
  unsigned State;
  unsigned Protect;
  unsigned Type;
} MEMORY_BASIC_INFORMATION;

__declspec(dllimport) HANDLE GetModuleHandleA(const char* name);
__declspec(dllimport) void* GetProcAddress(HANDLE module, const char* name);
__declspec(dllimport) unsigned GetLastError(void);
__declspec(dllimport) void SetLastError(unsigned code);
__declspec(dllimport) HANDLE GetProcessHeap(void);
__declspec(dllimport) HANDLE HeapCreate(unsigned options, SIZE_T initial, SIZE_T maximum);
__declspec(dllimport) int HeapDestroy(HANDLE heap);
__declspec(dllimport) void* HeapAlloc(HANDLE heap, unsigned flags, SIZE_T bytes);
__declspec(dllimport) void* HeapReAlloc(HANDLE heap, unsigned flags, void* block, SIZE_T bytes);
__declspec(dllimport) int HeapFree(HANDLE heap, unsigned flags, void* block);
__declspec(dllimport) SIZE_T HeapSize(HANDLE heap, unsigned flags, const void* block);
__declspec(dllimport) int HeapValidate(HANDLE heap, unsigned flags, const void* block);
__declspec(dllimport) void* VirtualAlloc(void* address, SIZE_T size, unsigned type, unsigned protect);
__declspec(dllimport) int VirtualFree(void* address, SIZE_T size, unsigned type);
__declspec(dllimport) int VirtualProtect(void* address, SIZE_T size, unsigned protect, unsigned* old);
__declspec(dllimport) SIZE_T VirtualQuery(const void* address, MEMORY_BASIC_INFORMATION* info, SIZE_T length);
__declspec(dllimport) unsigned TlsAlloc(void);
__declspec(dllimport) int TlsFree(unsigned index);
__declspec(dllimport) void* TlsGetValue(unsigned index);
__declspec(dllimport) int TlsSetValue(unsigned index, void* value);
__declspec(dllimport) HANDLE GetCurrentProcess(void);
__declspec(dllimport) HANDLE GetCurrentThread(void);
__declspec(dllimport) unsigned GetCurrentProcessId(void);
__declspec(dllimport) unsigned GetProcessId(HANDLE process);
__declspec(dllimport) HANDLE CreateThread(void* attributes, SIZE_T stack, unsigned (*start)(void*), void* parameter,
                                         unsigned flags, unsigned* id);
__declspec(dllimport) unsigned WaitForSingleObject(HANDLE handle, unsigned milliseconds);
__declspec(dllimport) unsigned FlsAlloc(void (*callback)(void*));
__declspec(dllimport) int FlsFree(unsigned index);
__declspec(dllimport) void* FlsGetValue(unsigned index);
__declspec(dllimport) int FlsSetValue(unsigned index, void* value);
__declspec(dllimport) int SwitchToThread(void);
__declspec(dllimport) HANDLE CreateFileMappingW(HANDLE file, void* attributes, unsigned protection, unsigned maximumHigh,
                                                unsigned maximumLow, const WCHAR* name);
__declspec(dllimport) void* MapViewOfFile(HANDLE mapping, unsigned access, unsigned offsetHigh, unsigned offsetLow,
                                          SIZE_T bytes);
__declspec(dllimport) int UnmapViewOfFile(const void* address);
__declspec(dllimport) HANDLE CreateEventA(void* attributes, int manualReset, int initialState, const char* name);
__declspec(dllimport) int SetEvent(HANDLE handle);
__declspec(dllimport) void Sleep(unsigned milliseconds);
__declspec(dllimport) int RegisterWaitForSingleObject(HANDLE* wait, HANDLE object, void (*callback)(void*, unsigned char),
                                                      void* context, unsigned milliseconds, unsigned flags);
__declspec(dllimport) int UnregisterWaitEx(HANDLE wait, HANDLE completion);
__declspec(dllimport) void* LocalAlloc(unsigned flags, SIZE_T bytes);
__declspec(dllimport) void* LocalFree(void* memory);
__declspec(dllimport) unsigned SuspendThread(HANDLE thread);
__declspec(dllimport) unsigned ResumeThread(HANDLE thread);
__declspec(dllimport) int GetExitCodeThread(HANDLE thread, unsigned* code);
__declspec(dllimport) unsigned GetThreadId(HANDLE thread);
__declspec(dllimport) unsigned GetCurrentThreadId(void);
__declspec(dllimport) int CloseHandle(HANDLE handle);
__declspec(dllimport) char* GetCommandLineA(void);
__declspec(dllimport) char* GetEnvironmentStrings(void);
__declspec(dllimport) int FreeEnvironmentStringsA(char* block);
__declspec(dllimport) unsigned GetEnvironmentVariableA(const char* name, char* buffer, unsigned size);
__declspec(dllimport) int SetEnvironmentVariableA(const char* name, const char* value);
__declspec(dllimport) unsigned GetCurrentDirectoryA(unsigned length, char* buffer);
__declspec(dllimport) void InitializeSListHead(SLIST_HEADER* header);
__declspec(dllimport) SLIST_ENTRY* InterlockedPushEntrySList(SLIST_HEADER* header, SLIST_ENTRY* entry);
__declspec(dllimport) SLIST_ENTRY* InterlockedPopEntrySList(SLIST_HEADER* header);
__declspec(dllimport) SLIST_ENTRY* InterlockedFlushSList(SLIST_HEADER* header);
__declspec(dllimport) unsigned short QueryDepthSList(SLIST_HEADER* header);

typedef struct {
  char* at;
  char* end;
} Out;

static void put(Out* out, const char* text) {
  while (*text && out->at + 1 < out->end) *out->at++ = *text++;
  *out->at = 0;
}

static void putHex(Out* out, unsigned long long value) {
  char digits[19];
  int n = 0;
  do {
    digits[n++] = "0123456789abcdef"[value & 15];
    value >>= 4;
  } while (value);
  put(out, "0x");
  while (n) {
    char one[2] = {digits[--n], 0};
    put(out, one);
  }
}

/* "name = value" */
static void line(Out* out, const char* name, unsigned long long value) {
  put(out, name);
  put(out, " = ");
  putHex(out, value);
  put(out, "\n");
}

/* "name = value error last-error" */
static void lineError(Out* out, const char* name, unsigned long long value) {
  const unsigned error = GetLastError();
  put(out, name);
  put(out, " = ");
  putHex(out, value);
  put(out, " error ");
  putHex(out, error);
  put(out, "\n");
}

static int allZero(const unsigned char* p, SIZE_T n) {
  for (SIZE_T i = 0; i < n; ++i)
    if (p[i]) return 0;
  return 1;
}

static void fill(unsigned char* p, SIZE_T n, unsigned char seed) {
  for (SIZE_T i = 0; i < n; ++i) p[i] = (unsigned char)(seed + i);
}

static int same(const unsigned char* p, SIZE_T n, unsigned char seed) {
  for (SIZE_T i = 0; i < n; ++i)
    if (p[i] != (unsigned char)(seed + i)) return 0;
  return 1;
}

/* The 32-bit interlocked functions: kernel32 exports them where it does
   (the emulation); Wine's 64-bit kernel32, like Windows', has them only as
   processor instructions, which are then the reference. */
typedef LONG (*CompareExchange)(volatile LONG*, LONG, LONG);
typedef LONG (*OneArgument)(volatile LONG*);
typedef LONG (*TwoArguments)(volatile LONG*, LONG);
static LONG builtinCompareExchange(volatile LONG* t, LONG x, LONG c) { return __sync_val_compare_and_swap(t, c, x); }
static LONG builtinIncrement(volatile LONG* t) { return __sync_add_and_fetch(t, 1); }
static LONG builtinDecrement(volatile LONG* t) { return __sync_sub_and_fetch(t, 1); }
static LONG builtinExchange(volatile LONG* t, LONG v) { return __atomic_exchange_n(t, v, __ATOMIC_SEQ_CST); }
static LONG builtinExchangeAdd(volatile LONG* t, LONG v) { return __sync_fetch_and_add(t, v); }

static void probeInterlocked(Out* out) {
  HANDLE kernel32 = GetModuleHandleA("kernel32.dll");
  CompareExchange cmpxchg = (CompareExchange)GetProcAddress(kernel32, "InterlockedCompareExchange");
  OneArgument increment = (OneArgument)GetProcAddress(kernel32, "InterlockedIncrement");
  OneArgument decrement = (OneArgument)GetProcAddress(kernel32, "InterlockedDecrement");
  TwoArguments exchange = (TwoArguments)GetProcAddress(kernel32, "InterlockedExchange");
  TwoArguments exchangeAdd = (TwoArguments)GetProcAddress(kernel32, "InterlockedExchangeAdd");
  if (!cmpxchg) cmpxchg = builtinCompareExchange;
  if (!increment) increment = builtinIncrement;
  if (!decrement) decrement = builtinDecrement;
  if (!exchange) exchange = builtinExchange;
  if (!exchangeAdd) exchangeAdd = builtinExchangeAdd;
  volatile LONG x = 3;
  line(out, "InterlockedCompareExchange.match", (unsigned)cmpxchg(&x, 5, 3));
  line(out, "InterlockedCompareExchange.matchTarget", (unsigned)x);
  line(out, "InterlockedCompareExchange.miss", (unsigned)cmpxchg(&x, 9, 3));
  x = 0x7FFFFFFF;
  line(out, "InterlockedIncrement.wrap", (unsigned)increment(&x));
  x = 0;
  line(out, "InterlockedDecrement.zero", (unsigned)decrement(&x));
  x = 7;
  line(out, "InterlockedExchange", (unsigned)exchange(&x, -9));
  line(out, "InterlockedExchange.target", (unsigned)x);
  line(out, "InterlockedExchangeAdd", (unsigned)exchangeAdd(&x, 15));
  line(out, "InterlockedExchangeAdd.target", (unsigned)x);

  static SLIST_HEADER header;
  static SLIST_ENTRY a, b;
  InitializeSListHead(&header);
  line(out, "QueryDepthSList.empty", QueryDepthSList(&header));
  line(out, "InterlockedPushEntrySList.first", InterlockedPushEntrySList(&header, &a) == 0);
  line(out, "InterlockedPushEntrySList.second", InterlockedPushEntrySList(&header, &b) == &a);
  line(out, "QueryDepthSList.two", QueryDepthSList(&header));
  line(out, "InterlockedPopEntrySList.b", InterlockedPopEntrySList(&header) == &b);
  line(out, "QueryDepthSList.one", QueryDepthSList(&header));
  line(out, "InterlockedPopEntrySList.a", InterlockedPopEntrySList(&header) == &a);
  line(out, "InterlockedPopEntrySList.empty", (unsigned long long)InterlockedPopEntrySList(&header));
  InterlockedPushEntrySList(&header, &b);
  InterlockedPushEntrySList(&header, &a);
  SLIST_ENTRY* chain = InterlockedFlushSList(&header);
  line(out, "InterlockedFlushSList.chain", chain == &a && a.next == &b);
  line(out, "InterlockedFlushSList.depth", QueryDepthSList(&header));
  line(out, "InterlockedFlushSList.empty", (unsigned long long)InterlockedFlushSList(&header));
}

static void probeHeaps(Out* out) {
  HANDLE process = GetProcessHeap();
  line(out, "GetProcessHeap", process != 0);
  line(out, "GetProcessHeap.again", GetProcessHeap() == process);
  static const SIZE_T sizes[] = {0, 1, 28, 29, 100, 4096, 262124, 262125, 1 << 20};
  for (unsigned i = 0; i < sizeof sizes / sizeof sizes[0]; ++i) {
    unsigned char* p = HeapAlloc(process, 0, sizes[i]);
    line(out, "HeapAlloc", p != 0);
    line(out, "HeapAlloc.aligned16", ((unsigned long long)p & 15) == 0);
    line(out, "HeapSize.atLeastAsked", HeapSize(process, 0, p) >= sizes[i]);
    fill(p, sizes[i], 7);
    line(out, "HeapFree", HeapFree(process, 0, p));
  }
  unsigned char* dirty = HeapAlloc(process, 0, 500);
  fill(dirty, 500, 1);
  HeapFree(process, 0, dirty);
  unsigned char* zero = HeapAlloc(process, 8, 500);
  line(out, "HeapAlloc.zeroed", allZero(zero, 500));
  fill(zero, 500, 3);
  unsigned char* larger = HeapReAlloc(process, 0, zero, 5000);
  line(out, "HeapReAlloc.larger", larger != 0 && same(larger, 500, 3));
  unsigned char* smaller = HeapReAlloc(process, 0, larger, 40);
  line(out, "HeapReAlloc.smaller", smaller != 0 && same(smaller, 40, 3));
  unsigned char* big = HeapReAlloc(process, 0, smaller, 400000);
  line(out, "HeapReAlloc.large", big != 0 && same(big, 40, 3));
  line(out, "HeapFree.large", HeapFree(process, 0, big));
  line(out, "HeapValidate", HeapValidate(process, 0, 0));

  HANDLE own = HeapCreate(0, 0, 0);
  line(out, "HeapCreate", own != 0 && own != process);
  void* blocks[64];
  int good = 1;
  for (int i = 0; i < 64; ++i) {
    blocks[i] = HeapAlloc(own, 0, (SIZE_T)(i * 97));
    if (!blocks[i]) good = 0;
    else fill(blocks[i], (SIZE_T)(i * 97), (unsigned char)i);
  }
  for (int i = 0; i < 64; i += 2) good &= HeapFree(own, 0, blocks[i]);
  for (int i = 1; i < 64; i += 2) good &= same(blocks[i], (SIZE_T)(i * 97), (unsigned char)i);
  for (int i = 1; i < 64; i += 2) good &= HeapFree(own, 0, blocks[i]);
  line(out, "HeapCreate.manyBlocks", good);
  line(out, "HeapDestroy", HeapDestroy(own));
  /* Answered differently on purpose (named in the test). */
  line(out, "HeapFree.null", HeapFree(process, 0, 0));
  SetLastError(0);
  lineError(out, "HeapReAlloc.null", (unsigned long long)HeapReAlloc(process, 0, 0, 10));
}

static void probeVirtualMemory(Out* out) {
  unsigned char* area = VirtualAlloc(0, 10000, 0x3000, 4);
  line(out, "VirtualAlloc", area != 0);
  line(out, "VirtualAlloc.aligned4096", ((unsigned long long)area & 4095) == 0);
  line(out, "VirtualAlloc.zeroed", allZero(area, 10000));
  fill(area, 10000, 5);
  unsigned char* committed = VirtualAlloc(0, 100, 0x1000, 4);
  line(out, "VirtualAlloc.commitOnly", committed != 0);
  unsigned old = 0;
  line(out, "VirtualProtect", VirtualProtect(area, 1, 2, &old));
  line(out, "VirtualFree.release", VirtualFree(area, 0, 0x8000));
  line(out, "VirtualFree.releaseCommitted", VirtualFree(committed, 0, 0x8000));
  volatile int local = 0;
  MEMORY_BASIC_INFORMATION info;
  SIZE_T n = VirtualQuery((const void*)&local, &info, sizeof info);
  line(out, "VirtualQuery.stack", n);
  line(out, "VirtualQuery.state", info.State);
  line(out, "VirtualQuery.protect", info.Protect);
  line(out, "VirtualQuery.type", info.Type);
  line(out, "VirtualQuery.base", info.BaseAddress == (void*)((unsigned long long)&local & ~4095ull));
  line(out, "VirtualQuery.short", VirtualQuery((const void*)&local, &info, 47));
  /* Answered differently on purpose (named in the test). */
  SetLastError(0);
  lineError(out, "VirtualAlloc.reserveOnly", VirtualAlloc(0, 1, 0x2000, 4) != 0);
  unsigned char* kept = VirtualAlloc(0, 5000, 0x3000, 4);
  line(out, "VirtualFree.decommit", VirtualFree(kept, 0, 0x4000));
  VirtualFree(kept, 0, 0x8000);
}

static void probeTls(Out* out) {
  unsigned index = TlsAlloc();
  line(out, "TlsAlloc", index < 64);
  SetLastError(77);
  lineError(out, "TlsGetValue.fresh", (unsigned long long)TlsGetValue(index));
  line(out, "TlsSetValue", TlsSetValue(index, (void*)0x1234));
  SetLastError(77);
  lineError(out, "TlsGetValue.set", (unsigned long long)TlsGetValue(index));
  line(out, "TlsFree", TlsFree(index));
  unsigned again = TlsAlloc();
  line(out, "TlsAlloc.reused", again == index);
  lineError(out, "TlsGetValue.reused", (unsigned long long)TlsGetValue(again));
  TlsFree(again);
  line(out, "GetCurrentProcess", (unsigned long long)GetCurrentProcess());
  line(out, "GetCurrentThread", (unsigned long long)GetCurrentThread());
  line(out, "GetProcessId.self", GetProcessId(GetCurrentProcess()) == GetCurrentProcessId());
  /* Answered differently on purpose (named in the test). */
  SetLastError(0);
  lineError(out, "TlsGetValue.bad", (unsigned long long)TlsGetValue(0xFFFFFFFF));
}

typedef struct {
  volatile LONG entered;
  unsigned tlsIndex;
  void* tlsSeen;
  unsigned id;
  HANDLE heap;
  int heapGood;
} ThreadRun;

static unsigned threadBody(void* parameter) {
  ThreadRun* run = parameter;
  run->tlsSeen = TlsGetValue(run->tlsIndex);
  TlsSetValue(run->tlsIndex, run);
  run->id = GetCurrentThreadId();
  /* Blocks of a heap shared with the other threads: some freed here, some
     left for the creator to free. */
  void* mine[32];
  int good = 1;
  for (int i = 0; i < 32; ++i) {
    mine[i] = HeapAlloc(run->heap, 0, (SIZE_T)(16 + i * 40));
    if (!mine[i]) good = 0;
  }
  for (int i = 0; i < 32; ++i) good &= HeapFree(run->heap, 0, mine[i]);
  run->heapGood = good;
  __sync_add_and_fetch(&run->entered, 1);
  return 7;
}

static void probeThreads(Out* out) {
  static ThreadRun run;
  run.tlsIndex = TlsAlloc();
  run.heap = HeapCreate(0, 0, 0);
  TlsSetValue(run.tlsIndex, (void*)&run.id);
  unsigned id = 0;
  HANDLE thread = CreateThread(0, 0, threadBody, &run, 0, &id);
  line(out, "CreateThread", thread != 0);
  line(out, "CreateThread.id", id != 0 && id != GetCurrentThreadId());
  line(out, "GetThreadId", GetThreadId(thread) == id);
  line(out, "WaitForSingleObject.thread", WaitForSingleObject(thread, 0xFFFFFFFF));
  line(out, "thread.entered", run.entered);
  line(out, "thread.id", run.id == id);
  line(out, "thread.tlsFresh", (unsigned long long)run.tlsSeen);
  line(out, "thread.heap", run.heapGood);
  line(out, "TlsGetValue.creatorKept", TlsGetValue(run.tlsIndex) == (void*)&run.id);
  unsigned code = 99;
  line(out, "GetExitCodeThread", GetExitCodeThread(thread, &code));
  /* Answered differently on purpose (named in the test). */
  line(out, "GetExitCodeThread.code", code);
  line(out, "CloseHandle.thread", CloseHandle(thread));

  HANDLE held = CreateThread(0, 0, threadBody, &run, 4, &id);
  line(out, "CreateThread.suspended", held != 0 && id != 0);
  line(out, "WaitForSingleObject.suspended", WaitForSingleObject(held, 20));
  line(out, "suspended.entered", run.entered);
  line(out, "SuspendThread", SuspendThread(held));
  line(out, "ResumeThread.two", ResumeThread(held));
  line(out, "WaitForSingleObject.stillSuspended", WaitForSingleObject(held, 20));
  line(out, "ResumeThread.one", ResumeThread(held));
  line(out, "WaitForSingleObject.resumed", WaitForSingleObject(held, 0xFFFFFFFF));
  line(out, "resumed.entered", run.entered);
  line(out, "CloseHandle.suspended", CloseHandle(held));
  TlsFree(run.tlsIndex);
  line(out, "HeapDestroy.shared", HeapDestroy(run.heap));
}

static int sameText(const char* a, const char* b) {
  while (*a && *a == *b) ++a, ++b;
  return *a == *b;
}

/* Whether the block holds the entry name=value. */
static int blockHolds(const char* block, const char* entry) {
  for (const char* at = block; at && *at; ) {
    if (sameText(at, entry)) return 1;
    while (*at) ++at;
    ++at;
  }
  return 0;
}

static void probeEnvironment(Out* out) {
  line(out, "GetCommandLineA", GetCommandLineA() != 0 && GetCommandLineA() == GetCommandLineA());
  line(out, "SetEnvironmentVariableA", SetEnvironmentVariableA("ORVANE_PROBE", "on"));
  line(out, "GetEnvironmentVariableA.needed", GetEnvironmentVariableA("ORVANE_PROBE", 0, 0));
  char value[8] = {0};
  line(out, "GetEnvironmentVariableA", GetEnvironmentVariableA("ORVANE_PROBE", value, sizeof value));
  line(out, "GetEnvironmentVariableA.value", sameText(value, "on"));
  char small[2] = {0};
  line(out, "GetEnvironmentVariableA.small", GetEnvironmentVariableA("ORVANE_PROBE", small, sizeof small));
  char* block = GetEnvironmentStrings();
  line(out, "GetEnvironmentStrings.holds", blockHolds(block, "ORVANE_PROBE=on"));
  line(out, "FreeEnvironmentStringsA", FreeEnvironmentStringsA(block));
  line(out, "SetEnvironmentVariableA.delete", SetEnvironmentVariableA("ORVANE_PROBE", 0));
  SetLastError(0);
  lineError(out, "GetEnvironmentVariableA.deleted", GetEnvironmentVariableA("ORVANE_PROBE", value, sizeof value));
  block = GetEnvironmentStrings();
  line(out, "GetEnvironmentStrings.deleted", blockHolds(block, "ORVANE_PROBE=on"));
  FreeEnvironmentStringsA(block);
  char directory[260];
  const unsigned length = GetCurrentDirectoryA(sizeof directory, directory);
  line(out, "GetCurrentDirectoryA.needed", GetCurrentDirectoryA(0, 0) == length + 1);
}

/* What the FLS callback was last given, and how often it ran. */
static void* volatile flsSeen;
static volatile LONG flsCalls;
static void flsCallback(void* value) {
  flsSeen = value;
  __sync_add_and_fetch(&flsCalls, 1);
}
static unsigned flsIndex;
static unsigned flsThreadBody(void* parameter) {
  FlsSetValue(flsIndex, parameter);
  return 0;
}

static void probeFls(Out* out) {
  flsIndex = FlsAlloc(flsCallback);
  line(out, "FlsAlloc", flsIndex < 64);
  line(out, "FlsGetValue.fresh", (unsigned long long)FlsGetValue(flsIndex));
  line(out, "FlsSetValue", FlsSetValue(flsIndex, (void*)0x5678));
  line(out, "FlsGetValue.set", (unsigned long long)FlsGetValue(flsIndex));
  HANDLE thread = CreateThread(0, 0, flsThreadBody, (void*)0x9ABC, 0, 0);
  WaitForSingleObject(thread, 0xFFFFFFFF);
  CloseHandle(thread);
  line(out, "FlsCallback.threadEnd", (unsigned long long)flsSeen);
  line(out, "FlsCallback.calls", flsCalls);
  line(out, "FlsGetValue.own", (unsigned long long)FlsGetValue(flsIndex));
  line(out, "FlsFree", FlsFree(flsIndex));
  line(out, "FlsCallback.free", (unsigned long long)flsSeen);
  SetLastError(0);
  lineError(out, "FlsSetValue.bad", FlsSetValue(0xFFFFFFFF, (void*)1));
  line(out, "SwitchToThread.called", 1);
  SwitchToThread();

  unsigned char* local = (unsigned char*)LocalAlloc(0x40, 64);
  line(out, "LocalAlloc.zeroed", local != 0 && allZero(local, 64));
  line(out, "LocalFree", (unsigned long long)LocalFree(local));
  line(out, "LocalFree.null", (unsigned long long)LocalFree(0));
}

/* A registered wait's calls: how many, and the time-out flag of the last. */
typedef struct {
  volatile LONG calls;
  volatile LONG timedOut;
} WaitRecord;
static void waitCallback(void* context, unsigned char timedOut) {
  WaitRecord* record = (WaitRecord*)context;
  record->timedOut = timedOut;
  __sync_add_and_fetch(&record->calls, 1);
}
/* Up to a second for the pool's callback. */
static void awaitCalls(WaitRecord* record) {
  for (int i = 0; i < 1000 && record->calls == 0; ++i) Sleep(1);
}

static void probeRegisteredWaits(Out* out) {
  /* Once only: the pool fires each registration once. */
  const unsigned kOnlyOnce = 8;
  HANDLE event = CreateEventA(0, 0, 0, 0);
  WaitRecord signalled = {0, 7};
  HANDLE wait = 0;
  line(out, "RegisterWaitForSingleObject", RegisterWaitForSingleObject(&wait, event, waitCallback, &signalled,
                                                                     0xFFFFFFFF, kOnlyOnce));
  line(out, "RegisterWaitForSingleObject.handle", wait != 0);
  SetEvent(event);
  awaitCalls(&signalled);
  line(out, "RegisterWaitForSingleObject.signalled", signalled.calls);
  line(out, "RegisterWaitForSingleObject.signalledFlag", signalled.timedOut);
  line(out, "UnregisterWaitEx.signalled", UnregisterWaitEx(wait, (HANDLE)-1));
  WaitRecord expired = {0, 7};
  RegisterWaitForSingleObject(&wait, event, waitCallback, &expired, 10, kOnlyOnce);
  awaitCalls(&expired);
  line(out, "RegisterWaitForSingleObject.expired", expired.calls);
  line(out, "RegisterWaitForSingleObject.expiredFlag", expired.timedOut);
  line(out, "UnregisterWaitEx.expired", UnregisterWaitEx(wait, (HANDLE)-1));
  CloseHandle(event);
}

static void probeFileMappings(Out* out) {
  const unsigned kPageReadWrite = 4;
  const unsigned kMapAllAccess = 0xF001F;
  HANDLE pagingFile = (HANDLE)-1;
  SetLastError(77);
  HANDLE mapping = CreateFileMappingW(pagingFile, 0, kPageReadWrite, 0, 4096, 0);
  lineError(out, "CreateFileMappingW.pagingFile", mapping != 0);
  if (mapping != 0) CloseHandle(mapping);
  line(out, "MapViewOfFile.null", (unsigned long long)MapViewOfFile(0, kMapAllAccess, 0, 0, 0));
  unsigned char local[16];
  SetLastError(0);
  lineError(out, "UnmapViewOfFile.notAView", UnmapViewOfFile(local));
}

void runProbe(char* buffer, int size) {
  Out out = {buffer, buffer + size};
  *buffer = 0;
  probeInterlocked(&out);
  probeHeaps(&out);
  probeVirtualMemory(&out);
  probeTls(&out);
  probeThreads(&out);
  probeFls(&out);
  probeRegisteredWaits(&out);
  probeFileMappings(&out);
  probeEnvironment(&out);
  put(&out, "end\n");
}

#ifdef PROBE_KERNEL_DLL
/* args: the transcript's buffer and its size. */
__declspec(dllexport) int Transcript(unsigned long long* args) {
  runProbe((char*)args[0], (int)args[1]);
  return 0;
}
int DllEntry(void* instance, unsigned reason, void* reserved) { return 1; }
#else
__declspec(dllimport) HANDLE GetStdHandle(unsigned which);
__declspec(dllimport) int WriteFile(HANDLE file, const void* data, unsigned size, unsigned* written, void* overlapped);
__declspec(dllimport) void ExitProcess(unsigned code);
static char transcript[16384];
void mainCRTStartup(void) {
  runProbe(transcript, sizeof transcript);
  unsigned length = 0, written = 0;
  while (transcript[length]) ++length;
  WriteFile(GetStdHandle((unsigned)-11), transcript, length, &written, 0);
  ExitProcess(0);
}
#endif
