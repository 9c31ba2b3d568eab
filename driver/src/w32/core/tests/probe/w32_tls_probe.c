/* Implicit thread-local storage of a kernel DLL: two thread variables
   (_Thread_local, compiled by clang for the mingw target, which reads them
   through the TLS index and GS offset 0x58), its own TLS directory with one
   callback (the image has no C runtime), and an entry point that counts its
   reasons. Threads it creates and the tasks that call it each see their own
   copy, starting from the template. */
typedef void* HANDLE;
typedef unsigned long long SIZE_T;
typedef int LONG;

__declspec(dllimport) HANDLE CreateThread(void* attributes, SIZE_T stack, unsigned (*start)(void*), void* parameter,
                                          unsigned flags, unsigned* id);
__declspec(dllimport) unsigned WaitForSingleObject(HANDLE handle, unsigned milliseconds);
__declspec(dllimport) int CloseHandle(HANDLE handle);
__declspec(dllimport) void Sleep(unsigned milliseconds);

/* The TLS directory as the C runtime would make it: template between the
   two markers, callbacks between .CRT$XLA and .CRT$XLZ. */
typedef void (*TlsCallback)(void* instance, unsigned long reason, void* reserved);
typedef struct {
  unsigned long long start, end, index, callbacks;
  unsigned zeroFill, characteristics;
} TlsDirectory;
unsigned _tls_index = 0;
__attribute__((section(".tls"))) char _tls_start = 0;
__attribute__((section(".tls$ZZZ"))) char _tls_end = 0;

_Thread_local int threadValue = 7;
_Thread_local int attachedHere;

static volatile LONG entryCounts[4];
static volatile LONG callbackCounts[4];
static volatile LONG detachSum;

static void countCallback(void* instance, unsigned long reason, void* reserved) {
  (void)instance;
  (void)reserved;
  if (reason < 4) __sync_add_and_fetch(&callbackCounts[reason], 1);
}
__attribute__((section(".CRT$XLA"))) TlsCallback __xl_a = 0;
__attribute__((section(".CRT$XLC"))) TlsCallback __xl_c = countCallback;
__attribute__((section(".CRT$XLZ"))) TlsCallback __xl_z = 0;
__attribute__((section(".rdata$T"), used)) const TlsDirectory _tls_used = {
    (unsigned long long)&_tls_start, (unsigned long long)&_tls_end, (unsigned long long)&_tls_index,
    (unsigned long long)(&__xl_a + 1), 0, 0};

__declspec(dllexport) int Init(void* args) {
  (void)args;
  return 0;
}

/* io[0] receives the caller's copy, io[1] replaces it, io[2] receives its address. */
__declspec(dllexport) int Touch(long long* io) {
  io[0] = threadValue;
  threadValue = (int)io[1];
  io[2] = (long long)&threadValue;
  return 0;
}

typedef struct {
  long long value, initial, attached, after, address;
} ThreadRecord;

static unsigned worker(void* parameter) {
  ThreadRecord* r = (ThreadRecord*)parameter;
  r->initial = threadValue;
  r->attached = attachedHere;
  threadValue = (int)r->value;
  /* The other threads write their copies meanwhile. */
  Sleep(1);
  r->after = threadValue;
  r->address = (long long)&threadValue;
  return 0;
}

/* Four threads at once; records[i] as ThreadRecord, value filled in by the caller. */
__declspec(dllexport) int Threads(ThreadRecord* records) {
  HANDLE threads[4];
  for (int i = 0; i < 4; ++i) {
    threads[i] = CreateThread(0, 0, worker, &records[i], 0, 0);
    if (threads[i] == 0) return 1 + i;
  }
  for (int i = 0; i < 4; ++i) {
    WaitForSingleObject(threads[i], 0xFFFFFFFF);
    CloseHandle(threads[i]);
  }
  return 0;
}

/* out: entry-point counts by reason, callback counts by reason, then the sum
   of the copies the thread detaches saw. */
__declspec(dllexport) int Counts(long long* out) {
  for (int i = 0; i < 4; ++i) out[i] = entryCounts[i];
  for (int i = 0; i < 4; ++i) out[4 + i] = callbackCounts[i];
  out[8] = detachSum;
  return 0;
}

int DllEntry(void* instance, unsigned reason, void* reserved) {
  (void)instance;
  (void)reserved;
  if (reason < 4) __sync_add_and_fetch(&entryCounts[reason], 1);
  if (reason == 2) attachedHere = 1;
  if (reason == 3) __sync_add_and_fetch(&detachSum, threadValue);
  return 1;
}
