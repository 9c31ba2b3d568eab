/* HeapAlloc/HeapFree pairs and CreateThread of the host's Win32 (Wine), the
   yardstick of perf_w32_heap_thread: prints "<bytes> <nanoseconds per pair>"
   for each size, then "thread <median nanoseconds from CreateThread to the
   thread's first instruction>". The argument is the number of pairs. */
typedef void* HANDLE;
typedef unsigned long long SIZE_T;
__declspec(dllimport) HANDLE GetProcessHeap(void);
__declspec(dllimport) void* HeapAlloc(HANDLE heap, unsigned flags, SIZE_T bytes);
__declspec(dllimport) int HeapFree(HANDLE heap, unsigned flags, void* block);
__declspec(dllimport) int QueryPerformanceCounter(long long* count);
__declspec(dllimport) int QueryPerformanceFrequency(long long* frequency);
__declspec(dllimport) char* GetCommandLineA(void);
__declspec(dllimport) HANDLE GetStdHandle(unsigned which);
__declspec(dllimport) int WriteFile(HANDLE file, const void* data, unsigned size, unsigned* written, void* overlapped);
__declspec(dllimport) void ExitProcess(unsigned code);
__declspec(dllimport) HANDLE CreateThread(void* attributes, SIZE_T stack, unsigned (*start)(void*), void* parameter,
                                         unsigned flags, unsigned* id);
__declspec(dllimport) unsigned WaitForSingleObject(HANDLE handle, unsigned milliseconds);
__declspec(dllimport) int CloseHandle(HANDLE handle);

/* Writes the counter through the pointer to the creator's local variable, so the creator has to
   keep that variable alive until this thread has ended. */
static unsigned firstInstruction(void* parameter) {
  QueryPerformanceCounter((long long*)parameter);
  return 0;
}

/* Median of n values (n at most 64), sorted in place. */
static long long median(long long* values, int n) {
  /* Insertion sort, ample for so few values. With an even n the upper of the two middle values is
     returned: n = 4 gives values[2]. */
  for (int i = 1; i < n; ++i)
    for (int j = i; j > 0 && values[j - 1] > values[j]; --j) {
      long long t = values[j];
      values[j] = values[j - 1];
      values[j - 1] = t;
    }
  return values[n / 2];
}

/* Writes value in decimal at at and returns the position after the last digit, with no terminating
   zero, so calls can be chained. The digits come out lowest first and are copied back in reverse;
   the do loop makes 0 print as "0". */
static char* putNumber(char* at, unsigned long long value) {
  char digits[24];
  int n = 0;
  do {
    digits[n++] = (char)('0' + value % 10);
    value /= 10;
  } while (value);
  while (n) *at++ = digits[--n];
  return at;
}

/* The entry point itself, without the C runtime's startup: it gets no argv, so it parses the
   command line by hand, and it ends through ExitProcess. */
void mainCRTStartup(void) {
  const char* line = GetCommandLineA();
  unsigned long long pairs = 0;
  while (*line && *line != ' ') ++line;
  while (*line == ' ') ++line;
  while (*line >= '0' && *line <= '9') pairs = pairs * 10 + (unsigned long long)(*line++ - '0');
  /* A missing or zero count would otherwise divide by zero below. */
  if (pairs == 0) pairs = 1000;
  static const SIZE_T sizes[] = {64, 4096};
  char text[256];
  char* at = text;
  long long frequency = 1;
  QueryPerformanceFrequency(&frequency);
  HANDLE heap = GetProcessHeap();
  for (int s = 0; s < 2; ++s) {
    long long begin = 0, end = 0;
    QueryPerformanceCounter(&begin);
    for (unsigned long long i = 0; i < pairs; ++i) {
      void* volatile p = HeapAlloc(heap, 0, sizes[s]);
      HeapFree(heap, 0, p);
    }
    QueryPerformanceCounter(&end);
    /* Picoseconds keep the fraction until the division by pairs: 500 ticks at 10 MHz for 1000
       pairs are 50000000 ps, printed as 50 ns. */
    const unsigned long long picos = (unsigned long long)(end - begin) * 1000000000000ull / (unsigned long long)frequency;
    at = putNumber(at, sizes[s]);
    *at++ = ' ';
    at = putNumber(at, picos / pairs / 1000);
    *at++ = '\n';
  }
  long long delays[64];
  /* Between 4 and 64 threads, the size of delays: 2 pairs give 4, 20 give 20, 200000 give 64. */
  const int threads = pairs < 64 ? (int)(pairs < 4 ? 4 : pairs) : 64;
  for (int i = 0; i < threads; ++i) {
    long long begin = 0, first = 0;
    QueryPerformanceCounter(&begin);
    HANDLE thread = CreateThread(0, 0, firstInstruction, &first, 0, 0);
    /* The wait must come before first is read or goes out of scope, as the thread writes to it. */
    WaitForSingleObject(thread, 0xFFFFFFFF);
    CloseHandle(thread);
    delays[i] = (first - begin) * 1000000000ll / frequency;
  }
  for (const char* t = "thread "; *t; ++t) *at++ = *t;
  at = putNumber(at, (unsigned long long)median(delays, threads));
  *at++ = '\n';
  unsigned written = 0;
  /* -11 is the standard output handle. The length comes from at, since text is not terminated. */
  WriteFile(GetStdHandle((unsigned)-11), text, (unsigned)(at - text), &written, 0);
  ExitProcess(0);
}
