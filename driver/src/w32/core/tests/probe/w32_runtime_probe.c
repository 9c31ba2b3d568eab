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

/* The x64 list functions swap the whole 16-byte header in one processor instruction, which faults
   on an address that is not a multiple of 16; the alignment must stay. */
typedef struct __attribute__((aligned(16))) {
  unsigned long long first;
  unsigned long long rest;
} SLIST_HEADER;
/* Entries are 16-byte aligned: the x64 header of Windows keeps the link
   without its low four bits. */
typedef struct __attribute__((aligned(16))) SLIST_ENTRY {
  struct SLIST_ENTRY* next;
} SLIST_ENTRY;
/* The layout has to match what VirtualQuery fills in on x64. With padding after PartitionId and
   after Type it comes to 48 bytes, and RegionSize sits at offset 24; probeVirtualMemory depends on
   that size. */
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
__declspec(dllimport) unsigned WaitForMultipleObjects(unsigned count, const HANDLE* handles, int waitAll,
                                                     unsigned milliseconds);
__declspec(dllimport) HANDLE CreateSemaphoreA(void* attributes, int initial, int maximum, const char* name);
__declspec(dllimport) HANDLE CreateSemaphoreW(void* attributes, int initial, int maximum, const WCHAR* name);
__declspec(dllimport) HANDLE OpenSemaphoreA(unsigned access, int inherit, const char* name);
__declspec(dllimport) HANDLE OpenSemaphoreW(unsigned access, int inherit, const WCHAR* name);
__declspec(dllimport) int ReleaseSemaphore(HANDLE handle, int count, int* previous);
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

#define PROBE_WRITES_CALLERS_BUFFER
#include "probe_transcript.h"

/* An empty range counts as zero, so n of 0 answers 1 without reading p. */
static int allZero(const unsigned char* p, SIZE_T n) {
  for (SIZE_T i = 0; i < n; ++i)
    if (p[i]) return 0;
  return 1;
}

/* Byte i becomes seed + i modulo 256, so a block that was shifted or mixed up with one of another
   seed is noticed by same(). With seed 7, byte 0 is 7 and byte 249 wraps to 0. */
static void fill(unsigned char* p, SIZE_T n, unsigned char seed) {
  for (SIZE_T i = 0; i < n; ++i) p[i] = (unsigned char)(seed + i);
}

/* Checks the pattern fill() wrote with the same seed. The cast is needed because seed + i is
   computed in 64 bits and would no longer equal a byte once it passes 255. */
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
/* Win32 passes the new value before the comparand, the builtin takes the comparand first, hence
   the swapped arguments. Both return the value held before the call, whether or not it was
   replaced. */
static LONG builtinCompareExchange(volatile LONG* t, LONG x, LONG c) { return __sync_val_compare_and_swap(t, c, x); }
/* Increment and decrement answer the new value, unlike the exchange functions below, which answer
   the old one; the choice of add_and_fetch or fetch_and_add follows from that. */
static LONG builtinIncrement(volatile LONG* t) { return __sync_add_and_fetch(t, 1); }
static LONG builtinDecrement(volatile LONG* t) { return __sync_sub_and_fetch(t, 1); }
static LONG builtinExchange(volatile LONG* t, LONG v) { return __atomic_exchange_n(t, v, __ATOMIC_SEQ_CST); }
static LONG builtinExchangeAdd(volatile LONG* t, LONG v) { return __sync_fetch_and_add(t, v); }

/* Runs each interlocked function through a pointer, so the same steps serve both an exported
   function and the builtin in its place. Each answer is cast to unsigned so that a negative LONG
   is written as its 32-bit pattern. */
static void probeInterlocked(void) {
  HANDLE kernel32 = GetModuleHandleA("kernel32.dll");
  CompareExchange cmpxchg = (CompareExchange)GetProcAddress(kernel32, "InterlockedCompareExchange");
  OneArgument increment = (OneArgument)GetProcAddress(kernel32, "InterlockedIncrement");
  OneArgument decrement = (OneArgument)GetProcAddress(kernel32, "InterlockedDecrement");
  TwoArguments exchange = (TwoArguments)GetProcAddress(kernel32, "InterlockedExchange");
  TwoArguments exchangeAdd = (TwoArguments)GetProcAddress(kernel32, "InterlockedExchangeAdd");
  /* The fallback is chosen for each function separately, so a kernel32 that exports only some of
     them still has those tested. */
  if (!cmpxchg) cmpxchg = builtinCompareExchange;
  if (!increment) increment = builtinIncrement;
  if (!decrement) decrement = builtinDecrement;
  if (!exchange) exchange = builtinExchange;
  if (!exchangeAdd) exchangeAdd = builtinExchangeAdd;
  volatile LONG x = 3;
  /* x is 3 and matches, so the call answers 3 and leaves 5. The later miss compares 5 with 3,
     answers 5 and must not store the 9. */
  line("InterlockedCompareExchange.match", (unsigned)cmpxchg(&x, 5, 3));
  line("InterlockedCompareExchange.matchTarget", (unsigned)x);
  line("InterlockedCompareExchange.miss", (unsigned)cmpxchg(&x, 9, 3));
  /* One more than the largest LONG wraps to the smallest, written as 2147483648. */
  x = 0x7FFFFFFF;
  line("InterlockedIncrement.wrap", (unsigned)increment(&x));
  x = 0;
  line("InterlockedDecrement.zero", (unsigned)decrement(&x));
  x = 7;
  /* Answers the old 7 and leaves -9, which is written as 4294967287. Adding 15 then answers -9
     again and leaves 6. */
  line("InterlockedExchange", (unsigned)exchange(&x, -9));
  line("InterlockedExchange.target", (unsigned)x);
  line("InterlockedExchangeAdd", (unsigned)exchangeAdd(&x, 15));
  line("InterlockedExchangeAdd.target", (unsigned)x);

  static SLIST_HEADER header;
  static SLIST_ENTRY a, b;
  InitializeSListHead(&header);
  line("QueryDepthSList.empty", QueryDepthSList(&header));
  /* A push answers the former first entry: null for an empty list, then &a. Entries are compared
     with known addresses and not written out, because addresses differ between the two builds. */
  line("InterlockedPushEntrySList.first", InterlockedPushEntrySList(&header, &a) == 0);
  line("InterlockedPushEntrySList.second", InterlockedPushEntrySList(&header, &b) == &a);
  line("QueryDepthSList.two", QueryDepthSList(&header));
  line("InterlockedPopEntrySList.b", InterlockedPopEntrySList(&header) == &b);
  line("QueryDepthSList.one", QueryDepthSList(&header));
  line("InterlockedPopEntrySList.a", InterlockedPopEntrySList(&header) == &a);
  line("InterlockedPopEntrySList.empty", (unsigned long long)InterlockedPopEntrySList(&header));
  /* Pushed in the reverse order of before, so the flushed chain has to run from a to b. The flush
     detaches the whole list at once, which the depth and the second flush then confirm. */
  InterlockedPushEntrySList(&header, &b);
  InterlockedPushEntrySList(&header, &a);
  SLIST_ENTRY* chain = InterlockedFlushSList(&header);
  line("InterlockedFlushSList.chain", chain == &a && a.next == &b);
  line("InterlockedFlushSList.depth", QueryDepthSList(&header));
  line("InterlockedFlushSList.empty", (unsigned long long)InterlockedFlushSList(&header));
}

static void probeHeaps(void) {
  HANDLE process = GetProcessHeap();
  line("GetProcessHeap", process != 0);
  line("GetProcessHeap.again", GetProcessHeap() == process);
  /* The zero size is part of the test: HeapAlloc has to give a real block for it, one that can be
     measured and freed like the others. */
  static const SIZE_T sizes[] = {0, 1, 28, 29, 100, 4096, 262124, 262125, 1 << 20};
  for (unsigned i = 0; i < sizeof sizes / sizeof sizes[0]; ++i) {
    unsigned char* p = HeapAlloc(process, 0, sizes[i]);
    line("HeapAlloc", p != 0);
    line("HeapAlloc.aligned16", ((unsigned long long)p & 15) == 0);
    /* Compared with at least and not with equality, so a heap that reports a rounded-up block size
       gives the same line as one that reports the size asked for. */
    line("HeapSize.atLeastAsked", HeapSize(process, 0, p) >= sizes[i]);
    fill(p, sizes[i], 7);
    line("HeapFree", HeapFree(process, 0, p));
  }
  /* Leaves a freed block full of non-zero bytes, so that if the next allocation of the same size
     reuses it, the zeroing flag has something to clear. Without this step fresh memory could pass
     by luck. */
  unsigned char* dirty = HeapAlloc(process, 0, 500);
  fill(dirty, 500, 1);
  HeapFree(process, 0, dirty);
  unsigned char* zero = HeapAlloc(process, 8, 500);
  line("HeapAlloc.zeroed", allZero(zero, 500));
  fill(zero, 500, 3);
  /* Each reallocation takes over the block, and only the newest pointer is used afterwards. The
     sizes go 500, 5000, 40, 400000, so after the shrink only the first 40 bytes of the pattern can
     still be expected. */
  unsigned char* larger = HeapReAlloc(process, 0, zero, 5000);
  line("HeapReAlloc.larger", larger != 0 && same(larger, 500, 3));
  unsigned char* smaller = HeapReAlloc(process, 0, larger, 40);
  line("HeapReAlloc.smaller", smaller != 0 && same(smaller, 40, 3));
  unsigned char* big = HeapReAlloc(process, 0, smaller, 400000);
  line("HeapReAlloc.large", big != 0 && same(big, 40, 3));
  line("HeapFree.large", HeapFree(process, 0, big));
  /* A null block asks for a check of the whole heap, here after the reallocations and frees above. */
  line("HeapValidate", HeapValidate(process, 0, 0));

  HANDLE own = HeapCreate(0, 0, 0);
  line("HeapCreate", own != 0 && own != process);
  void* blocks[64];
  /* One flag gathers some 190 answers into a single line. The &= works on bits, so a HeapFree
     counts as good only if its answer has bit 0 set, as TRUE does. */
  int good = 1;
  /* Sizes run from 0 to 63 * 97 = 6111 bytes, and each block is filled with its own index as seed,
     so that blocks that overlap spoil each other's pattern. */
  for (int i = 0; i < 64; ++i) {
    blocks[i] = HeapAlloc(own, 0, (SIZE_T)(i * 97));
    if (!blocks[i]) good = 0;
    else fill(blocks[i], (SIZE_T)(i * 97), (unsigned char)i);
  }
  /* The even blocks go first, which leaves holes between the odd ones; the odd ones are then
     checked for damage done by those frees before they are freed too. */
  for (int i = 0; i < 64; i += 2) good &= HeapFree(own, 0, blocks[i]);
  for (int i = 1; i < 64; i += 2) good &= same(blocks[i], (SIZE_T)(i * 97), (unsigned char)i);
  for (int i = 1; i < 64; i += 2) good &= HeapFree(own, 0, blocks[i]);
  line("HeapCreate.manyBlocks", good);
  line("HeapDestroy", HeapDestroy(own));
  /* Answered differently on purpose (named in the test). */
  line("HeapFree.null", HeapFree(process, 0, 0));
  /* Clears the last error first, so that the code in the line can only come from the call itself.
     The same is done before the other failing steps whose error is recorded. */
  SetLastError(0);
  lineError("HeapReAlloc.null", (unsigned long long)HeapReAlloc(process, 0, 0, 10));
}

/* Allocates with commit and reserve together (0x3000), then with either alone, and gives areas
   back with release (0x8000) or decommit (0x4000). Protection 4 is read and write. */
static void probeVirtualMemory(void) {
  unsigned char* area = VirtualAlloc(0, 10000, 0x3000, 4);
  line("VirtualAlloc", area != 0);
  line("VirtualAlloc.aligned4096", ((unsigned long long)area & 4095) == 0);
  /* Has to come before the fill, which in turn writes up to the last byte asked for and so shows
     that all 10000 bytes, spread over three pages, are usable. */
  line("VirtualAlloc.zeroed", allZero(area, 10000));
  fill(area, 10000, 5);
  /* No address and no reserve flag: the call has to reserve the range itself as well as commit it. */
  unsigned char* committed = VirtualAlloc(0, 100, 0x1000, 4);
  line("VirtualAlloc.commitOnly", committed != 0);
  unsigned old = 0;
  /* Protection works on whole pages, so a size of 1 changes the first 4096 bytes. The call fails
     without a place for the old protection, so old is passed although it is not written to the
     transcript. */
  line("VirtualProtect", VirtualProtect(area, 1, 2, &old));
  /* Release takes size 0 and the address VirtualAlloc returned; it gives back the whole area,
     including the page whose protection was changed. */
  line("VirtualFree.release", VirtualFree(area, 0, 0x8000));
  line("VirtualFree.releaseCommitted", VirtualFree(committed, 0, 0x8000));
  /* A variable on the stack gives an address that is sure to be mapped in both builds. It is
     volatile so that it really lives in memory. */
  volatile int local = 0;
  MEMORY_BASIC_INFORMATION info;
  SIZE_T n = VirtualQuery((const void*)&local, &info, sizeof info);
  /* The answer is the number of bytes written to info, 48 for the full structure. */
  line("VirtualQuery.stack", n);
  line("VirtualQuery.state", info.State);
  line("VirtualQuery.protect", info.Protect);
  line("VirtualQuery.type", info.Type);
  /* The address is rounded down to its page, for example 0x5238 to 0x5000, because the base
     reported is that of the page and not of the variable. */
  line("VirtualQuery.base", info.BaseAddress == (void*)((unsigned long long)&local & ~4095ull));
  /* One byte less than the 48 of the structure, the nearest case of a buffer that is too short. */
  line("VirtualQuery.short", VirtualQuery((const void*)&local, &info, 47));
  /* Answered differently on purpose (named in the test). */
  SetLastError(0);
  lineError("VirtualAlloc.reserveOnly", VirtualAlloc(0, 1, 0x2000, 4) != 0);
  unsigned char* kept = VirtualAlloc(0, 5000, 0x3000, 4);
  /* Decommit with size 0 covers the whole area but keeps the addresses reserved, so the release
     that follows is still needed. */
  line("VirtualFree.decommit", VirtualFree(kept, 0, 0x4000));
  VirtualFree(kept, 0, 0x8000);
}

static void probeTls(void) {
  unsigned index = TlsAlloc();
  /* Only the range is written, since the index itself depends on which slots the process has
     already taken. The failure value 0xFFFFFFFF falls outside the range. */
  line("TlsAlloc", index < 64);
  /* Null is a valid slot value, so TlsGetValue tells success by setting the last error to 0.
     Starting from 77 makes that visible; starting from 0 would hide a call that leaves the error
     alone. */
  SetLastError(77);
  lineError("TlsGetValue.fresh", (unsigned long long)TlsGetValue(index));
  line("TlsSetValue", TlsSetValue(index, (void*)0x1234));
  SetLastError(77);
  lineError("TlsGetValue.set", (unsigned long long)TlsGetValue(index));
  line("TlsFree", TlsFree(index));
  /* The freed index has to come back, and its slot must read null again although 0x1234 was stored
     in it before. */
  unsigned again = TlsAlloc();
  line("TlsAlloc.reused", again == index);
  lineError("TlsGetValue.reused", (unsigned long long)TlsGetValue(again));
  TlsFree(again);
  /* The pseudo handles are fixed values, so they can be written as they are, whereas the process
     ids below may only be compared. */
  line("GetCurrentProcess", (unsigned long long)GetCurrentProcess());
  line("GetCurrentThread", (unsigned long long)GetCurrentThread());
  line("GetProcessId.self", GetProcessId(GetCurrentProcess()) == GetCurrentProcessId());
  /* Answered differently on purpose (named in the test). */
  SetLastError(0);
  lineError("TlsGetValue.bad", (unsigned long long)TlsGetValue(0xFFFFFFFF));
}

/* Shared by probeThreads and the thread it starts. The creator sets tlsIndex and heap before the
   thread can run and reads the results only after waiting for it, which is why most fields need no
   atomic access. */
typedef struct {
  /* Counts over both threads of probeThreads: 1 after the first has ended, still 1 while the
     second is suspended, 2 after that one has run. */
  volatile LONG entered;
  unsigned tlsIndex;
  void* tlsSeen;
  unsigned id;
  HANDLE heap;
  int heapGood;
} ThreadRun;

static unsigned threadBody(void* parameter) {
  ThreadRun* run = parameter;
  /* Read before the slot is set, so that the creator can see that a new thread starts with null.
     The thread then stores a different value, to show that the creator's slot stays as it was. */
  run->tlsSeen = TlsGetValue(run->tlsIndex);
  TlsSetValue(run->tlsIndex, run);
  run->id = GetCurrentThreadId();
  /* Blocks of a heap shared with the other threads: some freed here, some
     left for the creator to free. */
  void* mine[32];
  int good = 1;
  /* Sizes from 16 to 1256 bytes, in steps of 40. */
  for (int i = 0; i < 32; ++i) {
    mine[i] = HeapAlloc(run->heap, 0, (SIZE_T)(16 + i * 40));
    if (!mine[i]) good = 0;
  }
  /* All 32 blocks are freed here, so the heap holds none of them when the creator destroys it. */
  for (int i = 0; i < 32; ++i) good &= HeapFree(run->heap, 0, mine[i]);
  run->heapGood = good;
  __sync_add_and_fetch(&run->entered, 1);
  return 7;
}

static void probeThreads(void) {
  static ThreadRun run;
  run.tlsIndex = TlsAlloc();
  run.heap = HeapCreate(0, 0, 0);
  /* The creator's slot must hold something other than null, or a thread that wrongly saw the
     creator's value could not be told from one that started fresh. */
  TlsSetValue(run.tlsIndex, (void*)&run.id);
  unsigned id = 0;
  HANDLE thread = CreateThread(0, 0, threadBody, &run, 0, &id);
  line("CreateThread", thread != 0);
  line("CreateThread.id", id != 0 && id != GetCurrentThreadId());
  line("GetThreadId", GetThreadId(thread) == id);
  /* The fields of run may be read only after this wait, which ends when the thread does. */
  line("WaitForSingleObject.thread", WaitForSingleObject(thread, 0xFFFFFFFF));
  line("thread.entered", run.entered);
  line("thread.id", run.id == id);
  line("thread.tlsFresh", (unsigned long long)run.tlsSeen);
  line("thread.heap", run.heapGood);
  line("TlsGetValue.creatorKept", TlsGetValue(run.tlsIndex) == (void*)&run.id);
  /* 99 differs from the 7 that threadBody returns, so an exit code that was not filled in would
     show. */
  unsigned code = 99;
  line("GetExitCodeThread", GetExitCodeThread(thread, &code));
  /* Answered differently on purpose (named in the test). */
  line("GetExitCodeThread.code", code);
  line("CloseHandle.thread", CloseHandle(thread));

  /* Flag 4 creates the thread suspended, with a suspend count of 1. SuspendThread answers that 1
     and makes it 2, the first ResumeThread answers 2 and leaves 1, so the thread must still not
     run; the second answers 1 and lets it go. */
  HANDLE held = CreateThread(0, 0, threadBody, &run, 4, &id);
  line("CreateThread.suspended", held != 0 && id != 0);
  /* A suspended thread cannot end, so the wait has to run out after 20 ms, and entered must still
     be 1. */
  line("WaitForSingleObject.suspended", WaitForSingleObject(held, 20));
  line("suspended.entered", run.entered);
  line("SuspendThread", SuspendThread(held));
  line("ResumeThread.two", ResumeThread(held));
  line("WaitForSingleObject.stillSuspended", WaitForSingleObject(held, 20));
  line("ResumeThread.one", ResumeThread(held));
  line("WaitForSingleObject.resumed", WaitForSingleObject(held, 0xFFFFFFFF));
  line("resumed.entered", run.entered);
  line("CloseHandle.suspended", CloseHandle(held));
  /* Index and heap are used by both threads, so they are given up only now that both have ended. */
  TlsFree(run.tlsIndex);
  line("HeapDestroy.shared", HeapDestroy(run.heap));
}

static int sameText(const char* a, const char* b) {
  while (*a && *a == *b) ++a, ++b;
  /* The loop stops at the first difference or at the end of a. The texts are equal only if both
     ended there: "on" against "one" stops at the terminator and 'e' and answers 0. */
  return *a == *b;
}

/* Whether the block holds the entry name=value. */
static int blockHolds(const char* block, const char* entry) {
  /* The block is a row of terminated strings closed by an empty one, so an empty string at the
     start of a step ends the search. A null block counts as holding nothing. */
  for (const char* at = block; at && *at; ) {
    if (sameText(at, entry)) return 1;
    while (*at) ++at;
    /* Steps over the terminator to the next entry, or to the empty string at the end. */
    ++at;
  }
  return 0;
}

static void probeEnvironment(void) {
  line("GetCommandLineA", GetCommandLineA() != 0 && GetCommandLineA() == GetCommandLineA());
  line("SetEnvironmentVariableA", SetEnvironmentVariableA("ORVANE_PROBE", "on"));
  /* With no buffer the answer is the size needed with the terminator, 3 for "on". The successful
     read below answers 2, the length without it, and the two-byte buffer gets 3 again because the
     terminator does not fit. */
  line("GetEnvironmentVariableA.needed", GetEnvironmentVariableA("ORVANE_PROBE", 0, 0));
  char value[8] = {0};
  line("GetEnvironmentVariableA", GetEnvironmentVariableA("ORVANE_PROBE", value, sizeof value));
  line("GetEnvironmentVariableA.value", sameText(value, "on"));
  char small[2] = {0};
  line("GetEnvironmentVariableA.small", GetEnvironmentVariableA("ORVANE_PROBE", small, sizeof small));
  char* block = GetEnvironmentStrings();
  line("GetEnvironmentStrings.holds", blockHolds(block, "ORVANE_PROBE=on"));
  line("FreeEnvironmentStringsA", FreeEnvironmentStringsA(block));
  line("SetEnvironmentVariableA.delete", SetEnvironmentVariableA("ORVANE_PROBE", 0));
  /* An answer of 0 alone could also mean a variable with an empty value; only the last error tells
     that it is missing. */
  SetLastError(0);
  lineError("GetEnvironmentVariableA.deleted", GetEnvironmentVariableA("ORVANE_PROBE", value, sizeof value));
  /* The environment is fetched again because the earlier block was a copy from before the deletion
     and has already been freed. */
  block = GetEnvironmentStrings();
  line("GetEnvironmentStrings.deleted", blockHolds(block, "ORVANE_PROBE=on"));
  FreeEnvironmentStringsA(block);
  char directory[260];
  /* The directory differs between the builds, so only a relation is written: the length answered
     leaves out the terminator, the size needed counts it. */
  const unsigned length = GetCurrentDirectoryA(sizeof directory, directory);
  line("GetCurrentDirectoryA.needed", GetCurrentDirectoryA(0, 0) == length + 1);
}

/* What the FLS callback was last given, and how often it ran. */
static void* volatile flsSeen;
static volatile LONG flsCalls;
/* Called with the slot's value when a thread that set one ends, and when the index is freed.
   probeFls reads both records after each event to tell the two cases apart. */
static void flsCallback(void* value) {
  flsSeen = value;
  __sync_add_and_fetch(&flsCalls, 1);
}
/* Kept outside the thread's parameter because flsThreadBody uses that parameter as the value to
   store. */
static unsigned flsIndex;
static unsigned flsThreadBody(void* parameter) {
  FlsSetValue(flsIndex, parameter);
  return 0;
}

/* Two threads hold different values in one slot: 0x5678 in this one, 0x9ABC in the one it starts.
   The end of the thread must pass 0x9ABC to the callback once and leave this thread's value alone;
   FlsFree must then pass 0x5678. */
static void probeFls(void) {
  flsIndex = FlsAlloc(flsCallback);
  line("FlsAlloc", flsIndex < 64);
  line("FlsGetValue.fresh", (unsigned long long)FlsGetValue(flsIndex));
  line("FlsSetValue", FlsSetValue(flsIndex, (void*)0x5678));
  line("FlsGetValue.set", (unsigned long long)FlsGetValue(flsIndex));
  HANDLE thread = CreateThread(0, 0, flsThreadBody, (void*)0x9ABC, 0, 0);
  /* The callback has run by the time the thread has ended, so flsSeen and flsCalls may be read
     after this wait. */
  WaitForSingleObject(thread, 0xFFFFFFFF);
  CloseHandle(thread);
  line("FlsCallback.threadEnd", (unsigned long long)flsSeen);
  line("FlsCallback.calls", flsCalls);
  line("FlsGetValue.own", (unsigned long long)FlsGetValue(flsIndex));
  line("FlsFree", FlsFree(flsIndex));
  line("FlsCallback.free", (unsigned long long)flsSeen);
  SetLastError(0);
  lineError("FlsSetValue.bad", FlsSetValue(0xFFFFFFFF, (void*)1));
  /* A fixed 1 is written, because what SwitchToThread answers depends on whether another thread
     was ready to run and would make the transcripts differ by chance. */
  line("SwitchToThread.called", 1);
  SwitchToThread();

  unsigned char* local = (unsigned char*)LocalAlloc(0x40, 64);
  line("LocalAlloc.zeroed", local != 0 && allZero(local, 64));
  /* LocalFree answers null on success and the block itself on failure, so 0 is the good answer
     here. */
  line("LocalFree", (unsigned long long)LocalFree(local));
  line("LocalFree.null", (unsigned long long)LocalFree(0));
}

/* A registered wait's calls: how many, and the time-out flag of the last. */
typedef struct {
  volatile LONG calls;
  volatile LONG timedOut;
} WaitRecord;
/* The flag is stored before the count is raised, since awaitCalls watches the count: once it sees
   a call, the flag belongs to that call. */
static void waitCallback(void* context, unsigned char timedOut) {
  WaitRecord* record = (WaitRecord*)context;
  record->timedOut = timedOut;
  __sync_add_and_fetch(&record->calls, 1);
}
/* Up to a second for the pool's callback. */
static void awaitCalls(WaitRecord* record) {
  /* The bound turns a callback that does not come into a line with 0 calls, not into a probe that
     hangs. */
  for (int i = 0; i < 1000 && record->calls == 0; ++i) Sleep(1);
}

static void probeRegisteredWaits(void) {
  /* Once only: the pool fires each registration once. */
  const unsigned kOnlyOnce = 8;
  HANDLE event = CreateEventA(0, 0, 0, 0);
  /* The flag starts at 7, which is neither of the two values a callback passes, so a flag that was
     not written shows. The infinite time-out below leaves the event as the only thing that can
     fire this wait. */
  WaitRecord signalled = {0, 7};
  HANDLE wait = 0;
  line("RegisterWaitForSingleObject", RegisterWaitForSingleObject(&wait, event, waitCallback, &signalled,
                                                                     0xFFFFFFFF, kOnlyOnce));
  line("RegisterWaitForSingleObject.handle", wait != 0);
  SetEvent(event);
  awaitCalls(&signalled);
  line("RegisterWaitForSingleObject.signalled", signalled.calls);
  line("RegisterWaitForSingleObject.signalledFlag", signalled.timedOut);
  /* The completion handle -1 makes the call wait until a running callback has returned. The record
     lives on this function's stack, so this has to happen before it goes out of scope. */
  line("UnregisterWaitEx.signalled", UnregisterWaitEx(wait, (HANDLE)-1));
  WaitRecord expired = {0, 7};
  /* The event resets itself when a wait takes it, so the signal from before is used up and only
     the 10 ms time-out can fire this second wait. */
  RegisterWaitForSingleObject(&wait, event, waitCallback, &expired, 10, kOnlyOnce);
  awaitCalls(&expired);
  line("RegisterWaitForSingleObject.expired", expired.calls);
  line("RegisterWaitForSingleObject.expiredFlag", expired.timedOut);
  line("UnregisterWaitEx.expired", UnregisterWaitEx(wait, (HANDLE)-1));
  CloseHandle(event);
}

static void probeFileMappings(void) {
  const unsigned kPageReadWrite = 4;
  const unsigned kMapAllAccess = 0xF001F;
  HANDLE pagingFile = (HANDLE)-1;
  /* 77 is a marker: the line shows whether a successful call leaves the last error alone or
     overwrites it. */
  SetLastError(77);
  HANDLE mapping = CreateFileMappingW(pagingFile, 0, kPageReadWrite, 0, 4096, 0);
  lineError("CreateFileMappingW.pagingFile", mapping != 0);
  if (mapping != 0) CloseHandle(mapping);
  line("MapViewOfFile.null", (unsigned long long)MapViewOfFile(0, kMapAllAccess, 0, 0, 0));
  unsigned char local[16];
  SetLastError(0);
  /* An address on the stack is not the start of a mapped view, so the call has to fail and say
     why. */
  lineError("UnmapViewOfFile.notAView", UnmapViewOfFile(local));
}

/* A thread that ends when its go event is set. */
static unsigned waitingBody(void* go) {
  WaitForSingleObject((HANDLE)go, 0xFFFFFFFF);
  return 0;
}
/* A thread that sets an event while its creator waits. */
static unsigned settingBody(void* event) {
  /* The delay gives the creator time to be inside its wait, so that the event is set under a
     waiter and not beforehand. */
  Sleep(20);
  SetEvent((HANDLE)event);
  return 0;
}

/* Waits on one set of three: the event stop at index 0 and two threads at 1 and 2. stop resets
   itself when a wait takes it, a thread that has ended stays signalled; the order of the steps
   relies on both. A wait for any answers the index of the object that ended it. */
static void probeMultipleWaits(void) {
  const unsigned kInfinite = 0xFFFFFFFF;
  HANDLE stop = CreateEventA(0, 0, 0, 0);
  HANDLE goA = CreateEventA(0, 1, 0, 0);
  HANDLE goB = CreateEventA(0, 1, 0, 0);
  HANDLE set[3] = {stop, CreateThread(0, 0, waitingBody, goA, 0, 0), CreateThread(0, 0, waitingBody, goB, 0, 0)};
  line("WaitForMultipleObjects.poll", WaitForMultipleObjects(3, set, 0, 0));
  line("WaitForMultipleObjects.expires", WaitForMultipleObjects(3, set, 0, 20));
  SetEvent(stop);
  line("WaitForMultipleObjects.event", WaitForMultipleObjects(3, set, 0, kInfinite));
  /* The wait before has to have taken the event, so this poll must time out. */
  line("WaitForMultipleObjects.eventTaken", WaitForSingleObject(stop, 0));
  SetEvent(goB);
  /* Only thread B can end this wait, so the answer is 2. B stays signalled for the rest of the
     steps. */
  line("WaitForMultipleObjects.threadB", WaitForMultipleObjects(3, set, 0, kInfinite));
  SetEvent(stop);
  /* stop and B are signalled but A still runs, so the wait for all expires. It must not take stop
     on the way, which the next poll checks by finding it still set. */
  line("WaitForMultipleObjects.allExpires", WaitForMultipleObjects(3, set, 1, 20));
  line("WaitForMultipleObjects.allLeftEvent", WaitForSingleObject(stop, 0));
  /* Set again because the poll above took it. With goA set too, thread A can end and the wait for
     all is met, this time taking stop. */
  SetEvent(stop);
  SetEvent(goA);
  line("WaitForMultipleObjects.all", WaitForMultipleObjects(3, set, 1, kInfinite));
  line("WaitForMultipleObjects.allTookEvent", WaitForSingleObject(stop, 0));
  HANDLE late[2] = {stop, CreateThread(0, 0, settingBody, stop, 0, 0)};
  /* Met only when the thread has both set the event and ended. It also uses up the event, so stop
     is unsignalled afterwards. */
  line("WaitForMultipleObjects.setMeanwhile", WaitForMultipleObjects(2, late, 1, kInfinite));
  SetLastError(0);
  lineError("WaitForMultipleObjects.none", WaitForMultipleObjects(0, set, 0, 0));
  /* One more than the 64 handles a single wait accepts. The same handle fills all places, as only
     the count matters here. */
  HANDLE many[65];
  for (int i = 0; i < 65; ++i) many[i] = stop;
  SetLastError(0);
  lineError("WaitForMultipleObjects.tooMany", WaitForMultipleObjects(65, many, 0, 0));
  /* Both wait-for-all steps ended only after these threads did, so no thread still waits on the
     events closed below. */
  CloseHandle(late[1]);
  CloseHandle(set[1]);
  CloseHandle(set[2]);
  CloseHandle(goA);
  CloseHandle(goB);
  CloseHandle(stop);
}

/* Shows through the count that two handles lead to one semaphore: the single unit is taken by one
   handle, and a poll by the other must then time out. */
static void probeNamedSemaphores(void) {
  const unsigned kSemaphoreAllAccess = 0x1F0003;
  HANDLE created = CreateSemaphoreA(0, 1, 2, "orvane.probe.semaphore");
  HANDLE opened = OpenSemaphoreA(kSemaphoreAllAccess, 0, "orvane.probe.semaphore");
  line("OpenSemaphoreA", opened != 0 && opened != created);
  line("OpenSemaphoreA.takesUnit", WaitForSingleObject(opened, 0));
  line("OpenSemaphoreA.sameObject", WaitForSingleObject(created, 0));
  /* Gives back one unit through the second handle. That unit is taken through the first one after
     the second is closed, so closing one handle must not destroy the object or its count. */
  line("OpenSemaphoreA.release", ReleaseSemaphore(opened, 1, 0));
  line("CloseHandle.opened", CloseHandle(opened));
  line("OpenSemaphoreA.creatorKept", WaitForSingleObject(created, 0));
  HANDLE unnamed = CreateSemaphoreA(0, 1, 1, 0);
  line("OpenSemaphoreA.unnamed", (unsigned long long)OpenSemaphoreA(kSemaphoreAllAccess, 0, ""));
  CloseHandle(unnamed);
  /* Two of the units lie beyond ASCII, one of which does not fit in eight bits, so a name cut down
     to bytes on the way would not survive unchanged. */
  static const WCHAR wide[] = {'o', 'r', 'v', 'a', 'n', 'e', '.', 0xE9, 0x20AC, 0};
  /* Shares its first seven characters with the name above but is never created here, so a lookup
     that compared only the start would wrongly find something. */
  static const WCHAR missing[] = {'o', 'r', 'v', 'a', 'n', 'e', '.', 'n', 'o', 0};
  HANDLE wideCreated = CreateSemaphoreW(0, 1, 1, wide);
  HANDLE wideOpened = OpenSemaphoreW(kSemaphoreAllAccess, 0, wide);
  line("OpenSemaphoreW", wideOpened != 0 && wideOpened != wideCreated);
  line("OpenSemaphoreW.takesUnit", WaitForSingleObject(wideOpened, 0));
  line("OpenSemaphoreW.sameObject", WaitForSingleObject(wideCreated, 0));
  SetLastError(0);
  lineError("OpenSemaphoreW.missing", (unsigned long long)OpenSemaphoreW(kSemaphoreAllAccess, 0, missing));
  CloseHandle(wideOpened);
  CloseHandle(wideCreated);
  CloseHandle(created);
}

/* The order is part of the transcript: the two are compared line by line, and repeated names are
   told apart by place, so a step moved or added here changes both. */
static void runProbe(void) {
  probeInterlocked();
  probeHeaps();
  probeVirtualMemory();
  probeTls();
  probeThreads();
  probeFls();
  probeRegisteredWaits();
  probeMultipleWaits();
  probeNamedSemaphores();
  probeFileMappings();
  probeEnvironment();
  /* Written last, so a transcript without it belongs to a run that stopped early. */
  put("end\n");
}

#ifndef PROBE_CONSOLE
/* args[0]: 0 a semaphore before an event, 1 the current-thread pseudo
   handle after one. Neither is served: the task ends in the wait. */
__declspec(dllexport) int WaitUnsupported(unsigned long long* args) {
  /* Manual reset and already set, so the event by itself would satisfy a wait for any at once,
     even with a time-out of 0. */
  HANDLE event = CreateEventA(0, 1, 1, 0);
  HANDLE handles[2] = {args[0] == 0 ? CreateSemaphoreA(0, 1, 1, 0) : event, args[0] == 0 ? event : (HANDLE)-2};
  WaitForMultipleObjects(2, handles, 0, 0);
  /* Reached only if the wait returns, so a 5 tells that the task was not ended in it. */
  return 5;
}
#endif
