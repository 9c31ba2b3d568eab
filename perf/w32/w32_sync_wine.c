/* The yardstick of perf_w32_sync: the same two figures under Wine on the
   host. An uncontended EnterCriticalSection/LeaveCriticalSection pair
   (mean over argv[1] pairs) and the wake-up of a thread waiting for an
   event, as half the median round trip of an event ping-pong (argv[2]
   rounds). Prints "<pair ns> <wake ns>". */
typedef void* HANDLE;
#define API __declspec(dllimport)
API void InitializeCriticalSection(void* section);
API void EnterCriticalSection(void* section);
API void LeaveCriticalSection(void* section);
API HANDLE CreateEventA(void* attributes, int manualReset, int initialState, const char* name);
API int SetEvent(HANDLE handle);
API unsigned WaitForSingleObject(HANDLE handle, unsigned milliseconds);
API HANDLE CreateThread(void* attributes, unsigned long long stack, unsigned(__attribute__((ms_abi)) * start)(void*),
                        void* parameter, unsigned flags, unsigned* id);
API int QueryPerformanceCounter(long long* count);
API int QueryPerformanceFrequency(long long* frequency);

#include <stdio.h>
#include <stdlib.h>

static HANDLE ping, pong;
static int rounds;

static unsigned __attribute__((ms_abi)) answer(void* unused) {
  for (int i = 0; i < rounds; ++i) {
    WaitForSingleObject(ping, 0xFFFFFFFF);
    SetEvent(pong);
  }
  return 0;
}

static int compare(const void* a, const void* b) {
  double x = *(const double*)a, y = *(const double*)b;
  return x < y ? -1 : x > y;
}

int main(int argc, char** argv) {
  int pairs = argc > 1 ? atoi(argv[1]) : 1000000;
  rounds = argc > 2 ? atoi(argv[2]) : 10000;
  long long frequency, start, end;
  QueryPerformanceFrequency(&frequency);
  static __attribute__((aligned(16))) unsigned char section[40];
  InitializeCriticalSection(section);
  QueryPerformanceCounter(&start);
  for (int i = 0; i < pairs; ++i) {
    EnterCriticalSection(section);
    LeaveCriticalSection(section);
  }
  QueryPerformanceCounter(&end);
  double pairNs = (double)(end - start) * 1e9 / (double)frequency / pairs;
  ping = CreateEventA(0, 0, 0, 0);
  pong = CreateEventA(0, 0, 0, 0);
  CreateThread(0, 0, answer, 0, 0, 0);
  double* times = malloc(sizeof(double) * (size_t)rounds);
  for (int i = 0; i < rounds; ++i) {
    QueryPerformanceCounter(&start);
    SetEvent(ping);
    WaitForSingleObject(pong, 0xFFFFFFFF);
    QueryPerformanceCounter(&end);
    times[i] = (double)(end - start) * 1e9 / (double)frequency / 2;
  }
  qsort(times, (size_t)rounds, sizeof(double), compare);
  printf("%.1f %.1f\n", pairNs, times[rounds / 2]);
  return 0;
}
