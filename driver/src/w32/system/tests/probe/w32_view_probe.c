/* A kernel DLL that maps files it opens through the application's file
   agent: a file opened for reading only is a memory file whose view is the
   kernel file's memory, within its size; a file too large for a memory file
   is read but has no view; a file the application opens for writing cannot
   be mapped. Every step goes into the transcript that the test reads. */
typedef void* HANDLE;
typedef __WCHAR_TYPE__ WCHAR;

__declspec(dllimport) int CloseHandle(HANDLE handle);
__declspec(dllimport) HANDLE CreateFileA(const char* name, unsigned access, unsigned share, void* security,
                                         unsigned disposition, unsigned flags, HANDLE templateFile);
__declspec(dllimport) HANDLE CreateFileMappingA(HANDLE file, void* attributes, unsigned protection,
                                                unsigned maximumHigh, unsigned maximumLow, const char* name);
__declspec(dllimport) HANDLE CreateFileMappingW(HANDLE file, void* attributes, unsigned protection,
                                                unsigned maximumHigh, unsigned maximumLow, const WCHAR* name);
__declspec(dllimport) void* MapViewOfFile(HANDLE mapping, unsigned access, unsigned offsetHigh, unsigned offsetLow,
                                          unsigned long long bytes);
__declspec(dllimport) int UnmapViewOfFile(const void* address);
__declspec(dllimport) int ReadFile(HANDLE file, void* buffer, unsigned size, unsigned* read, void* overlapped);

#define GENERIC_READ 0x80000000u
#define GENERIC_WRITE 0x40000000u
#define OPEN_EXISTING 3
#define FILE_SHARE_READ 1
#define PAGE_READONLY 2
#define FILE_MAP_READ 4
#define INVALID ((HANDLE)(long long)-1)

/* The size of small.txt, which the test writes. */
#define SMALL_SIZE 45

#define PROBE_WRITES_CALLERS_BUFFER
#include "probe_transcript.h"

/* "name = 'text'" of count bytes at bytes (a stop at a zero). */
static void lineBytes(const char* name, const char* bytes, int count) {
  char text[64];
  int i = 0;
  for (; i < count && i < 63 && bytes[i] != 0; ++i) text[i] = bytes[i];
  text[i] = 0;
  put(name);
  put(" = '");
  put(text);
  put("'\n");
}

/* Where a view lies from the first one, or all ones when there is none. */
static unsigned long long delta(const char* view, const char* first) {
  return view != 0 ? (unsigned long long)(view - first) : ~0ull;
}

static void probeSmall(void) {
  HANDLE file = CreateFileA("C:\\view\\small.txt", GENERIC_READ, FILE_SHARE_READ, 0, OPEN_EXISTING, 0, 0);
  step("small.open", file != INVALID);
  HANDLE mapping = CreateFileMappingA(file, 0, PAGE_READONLY, 0, 0, 0);
  step("small.mapA", mapping != 0);
  const char* view = (const char*)MapViewOfFile(mapping, FILE_MAP_READ, 0, 0, 0);
  line("small.view", view != 0);
  if (view == 0) return;
  lineBytes("small.view.text", view, SMALL_SIZE);
  unsigned sum = 0;
  for (int i = 0; i < SMALL_SIZE; ++i) sum = sum * 31 + (unsigned char)view[i];
  line("small.view.sum", sum);

  const char* whole = (const char*)MapViewOfFile(mapping, FILE_MAP_READ, 0, 0, SMALL_SIZE);
  line("small.bytes.size", delta(whole, view));
  line("small.bytes.sizePlusOne", delta((const char*)MapViewOfFile(mapping, FILE_MAP_READ, 0, 0, SMALL_SIZE + 1), view));
  const char* inside = (const char*)MapViewOfFile(mapping, FILE_MAP_READ, 0, 3, SMALL_SIZE - 3);
  line("small.offset.inside", delta(inside, view));
  if (inside != 0) lineBytes("small.offset.inside.text", inside, 5);
  line("small.offset.passingEnd", delta((const char*)MapViewOfFile(mapping, FILE_MAP_READ, 0, 3, SMALL_SIZE - 2), view));
  const char* atEnd = (const char*)MapViewOfFile(mapping, FILE_MAP_READ, 0, SMALL_SIZE, 0);
  line("small.offset.atEnd", delta(atEnd, view));
  line("small.offset.beyond", delta((const char*)MapViewOfFile(mapping, FILE_MAP_READ, 0, SMALL_SIZE + 1, 0), view));
  line("small.offset.high", delta((const char*)MapViewOfFile(mapping, FILE_MAP_READ, 1, 0, 0), view));

  HANDLE wide = CreateFileMappingW(file, 0, PAGE_READONLY, 0, 0, L"named");
  step("small.mapW", wide != 0);
  const char* again = (const char*)MapViewOfFile(wide, FILE_MAP_READ, 0, 0, 0);
  line("small.mapW.sameMemory", delta(again, view));

  /* The handle still reads, from the same bytes. */
  char read[16];
  unsigned count = 0;
  step("small.read", ReadFile(file, read, 16, &count, 0));
  line("small.read.count", count);
  lineBytes("small.read.text", read, (int)count);

  if (again != 0) UnmapViewOfFile(again);
  if (atEnd != 0) UnmapViewOfFile(atEnd);
  if (inside != 0) UnmapViewOfFile(inside);
  if (whole != 0) UnmapViewOfFile(whole);
  /* The view outlives its handles until it is unmapped. */
  line("small.close.wide", CloseHandle(wide));
  line("small.close.mapping", CloseHandle(mapping));
  line("small.close.file", CloseHandle(file));
  lineBytes("small.view.afterClose", view, 8);
  line("small.unmap", UnmapViewOfFile(view));
}

static void probeLarge(void) {
  HANDLE file = CreateFileA("C:\\view\\large.bin", GENERIC_READ, FILE_SHARE_READ, 0, OPEN_EXISTING, 0, 0);
  step("large.open", file != INVALID);
  HANDLE mapping = CreateFileMappingA(file, 0, PAGE_READONLY, 0, 0, 0);
  step("large.mapA", mapping != 0);
  line("large.view", MapViewOfFile(mapping, FILE_MAP_READ, 0, 0, 0) != 0);
  char read[8];
  unsigned count = 0;
  step("large.read", ReadFile(file, read, 8, &count, 0));
  line("large.read.count", count);
  lineBytes("large.read.text", read, (int)count);
  CloseHandle(mapping);
  CloseHandle(file);
}

static void probeWritable(void) {
  HANDLE file = CreateFileA("C:\\view\\small.txt", GENERIC_READ | GENERIC_WRITE, FILE_SHARE_READ, 0, OPEN_EXISTING, 0, 0);
  step("writable.open", file != INVALID);
  step("writable.mapA", CreateFileMappingA(file, 0, PAGE_READONLY, 0, 0, 0) != 0);
  CloseHandle(file);
}

static void runProbe(void) {
  probeSmall();
  probeLarge();
  probeWritable();
  put("end\n");
}
