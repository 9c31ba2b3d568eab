/* The C runtime under mingw-w64's static C++ support library in a kernel
   DLL, which has no msvcrt: memory from an arena of size classes, the string
   and memory routines, and the C++ exception globals of each calling task
   (the support library keeps them in one global when threads are off).
   Not part of the Wine build, which has the real runtime. */
typedef unsigned long long size_t;
typedef unsigned long long u64;

/* Threads are off for the support library: no Tls and semaphore calls. */
int _CRT_MT = 0;

/* --- memory ---------------------------------------------------------------- */
/* Blocks come from one arena by an atomic bump and go back to a free list of
   the calling task (no lock: a task spinning on one held by a task it
   preempted would never let it go). */
#define ARENA_BYTES (2u << 20)
#define CLASSES 8
#define HEADER 16
static _Alignas(16) unsigned char arena[ARENA_BYTES];
static u64 arenaUsed;
static size_t classBytes(int c) { return (size_t)64 << c; }
static void** _freeLists(void);

void* malloc(size_t n) {
  int c = 0;
  while (c < CLASSES && classBytes(c) - HEADER < n) ++c;
  if (c == CLASSES) return 0;
  void** lists = _freeLists();
  unsigned char* block = lists[c];
  if (block != 0) {
    lists[c] = *(void**)block;
  } else {
    u64 at = __atomic_fetch_add(&arenaUsed, classBytes(c), __ATOMIC_RELAXED);
    if (at + classBytes(c) > ARENA_BYTES) return 0;
    block = arena + at;
  }
  *(u64*)block = (u64)c;
  return block + HEADER;
}

void free(void* p) {
  if (p == 0) return;
  unsigned char* block = (unsigned char*)p - HEADER;
  void** lists = _freeLists();
  int c = (int)*(u64*)block;
  *(void**)block = lists[c];
  lists[c] = block;
}

void* memset(void* d, int v, size_t n) {
  unsigned char* p = d;
  while (n--) *p++ = (unsigned char)v;
  return d;
}

void* memcpy(void* d, const void* s, size_t n) {
  unsigned char* p = d;
  const unsigned char* q = s;
  while (n--) *p++ = *q++;
  return d;
}

void* calloc(size_t count, size_t size) {
  void* p = malloc(count * size);
  if (p != 0) memset(p, 0, count * size);
  return p;
}

void* realloc(void* p, size_t n) {
  if (p == 0) return malloc(n);
  unsigned char* block = (unsigned char*)p - HEADER;
  size_t have = classBytes((int)*(u64*)block) - HEADER;
  if (n <= have) return p;
  void* q = malloc(n);
  if (q != 0) {
    memcpy(q, p, have);
    free(p);
  }
  return q;
}

size_t strlen(const char* s) {
  size_t n = 0;
  while (s[n]) ++n;
  return n;
}
int strcmp(const char* a, const char* b) {
  while (*a && *a == *b) ++a, ++b;
  return (unsigned char)*a - (unsigned char)*b;
}
int strncmp(const char* a, const char* b, size_t n) {
  for (; n; --n, ++a, ++b) {
    if (*a != *b || !*a) return (unsigned char)*a - (unsigned char)*b;
  }
  return 0;
}

/* Ends the task through the processor's fault path. */
void abort(void) { __builtin_trap(); }
int atexit(void (*f)(void)) { (void)f; return 0; }

/* The verbose terminate handler writes to stderr: nothing here. */
void* __acrt_iob_func(unsigned index) { (void)index; return 0; }
void* __imp___acrt_iob_func = (void*)__acrt_iob_func;
int fputc(int c, void* f) { (void)f; return c; }
int fputs(const char* s, void* f) { (void)s; (void)f; return 0; }
size_t fwrite(const void* p, size_t s, size_t n, void* f) { (void)p; (void)s; (void)f; return n; }
int __mingw_vsprintf(char* b, const char* f, __builtin_va_list a) { (void)f; (void)a; b[0] = 0; return 0; }
int __mingwthr_key_dtor(unsigned long key, void (*dtor)(void*)) { (void)key; (void)dtor; return 0; }

/* --- per task: C++ exception globals and free lists ----------------------------- */
/* Every case records the top of its frame on entry; the caller's task is the
   one whose recorded top lies nearest above the current stack pointer (the
   stacks of tasks do not overlap). Outside a case (the DLL's entry) the
   last slot serves. */
struct EhGlobals {
  void* caughtExceptions;
  unsigned uncaughtExceptions;
};
#define TASK_SLOTS 32
static struct {
  volatile u64 top;
  struct EhGlobals globals;
  void* freeLists[CLASSES];
} slots[TASK_SLOTS + 1];

void _caseEnter(void* top) {
  for (int i = 0;; i = (i + 1) % TASK_SLOTS) {
    u64 none = 0;
    if (__atomic_compare_exchange_n(&slots[i].top, &none, (u64)top, 0, __ATOMIC_ACQ_REL, __ATOMIC_RELAXED)) {
      slots[i].globals.caughtExceptions = 0;
      slots[i].globals.uncaughtExceptions = 0;
      return;
    }
  }
}

void _caseLeave(void* top) {
  for (int i = 0; i < TASK_SLOTS; ++i) {
    if (slots[i].top == (u64)top) __atomic_store_n(&slots[i].top, 0, __ATOMIC_RELEASE);
  }
}

static int _taskSlot(void) {
  u64 sp = (u64)__builtin_frame_address(0);
  int best = TASK_SLOTS;
  u64 bestTop = 0;
  for (int i = 0; i < TASK_SLOTS; ++i) {
    u64 top = __atomic_load_n(&slots[i].top, __ATOMIC_ACQUIRE);
    if (top >= sp && (best == TASK_SLOTS || top < bestTop)) best = i, bestTop = top;
  }
  return best;
}

static void** _freeLists(void) { return slots[_taskSlot()].freeLists; }

struct EhGlobals* __cxa_get_globals_fast(void) {
  int slot = _taskSlot();
  if (slot == TASK_SLOTS) __builtin_trap();
  return &slots[slot].globals;
}
struct EhGlobals* __cxa_get_globals(void) { return __cxa_get_globals_fast(); }

/* --- entry ----------------------------------------------------------------------- */
/* The linker's constructor list: a marker word, the constructors, a null. */
extern void (*__CTOR_LIST__[])(void);

int __attribute__((ms_abi)) DllEntry(void* base, unsigned reason, void* reserved) {
  (void)base;
  (void)reserved;
  if (reason == 1) {
    unsigned long count = 0;
    while (__CTOR_LIST__[count + 1] != 0) ++count;
    while (count > 0) __CTOR_LIST__[count--]();
  }
  return 1;
}
