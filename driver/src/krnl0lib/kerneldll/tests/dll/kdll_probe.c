/* A kernel DLL for the loader's peer tests: exports called with one and two
   arguments, a fault, an import that nothing provides, driver functions
   imported by ordinal and by name, a call that waits for the test, and an
   entry point that counts its reasons. Built with -nostdlib: no runtime. */
__declspec(dllimport) int QX_enumKernelFunctions(int hKernel, int index, char* pName, int flags);
__declspec(dllimport) int QX_getKernelFunction(int hKernel, const char* name, void** ppRelocated, int flags);
__declspec(dllimport) int QX_enterQuietSection(int flags);
__declspec(dllimport) int QX_malloc(void** ppAllocated, int bytes, int flags);
__declspec(dllimport) int QX_free(void* pAllocated, int flags);
__declspec(dllimport) int QX_memMove(void* pDst, const void* pSrc, int size, int flags);
__declspec(dllimport) int QX_throwException(int error, const char* pText, const char* pFile, int line);
__declspec(dllimport) int QX_getCurrentContext(int* pContextInfo, int flags);
__declspec(dllimport) int QX_loadKernelFromBuffer(int* phKernel, const char* dllName, const void* pBuffer, int length,
                                                  const char* initProcName, void* pArgs, int flags);
__declspec(dllimport) int QX_execKernelFunction(int hKernel, const char* name, void* pArgs, void* pContext, int flags);
__declspec(dllimport) int QX_freeKernel(int hKernel);
__declspec(dllimport) unsigned GetTickCount(void);
__declspec(dllimport) int QX_createCallBack(int* phCallBack, int (*routine)(int*, int*), void* pArgs, int flags,
                                            int prio);
__declspec(dllimport) int QX_execCallBack(int hCallBack, void* pContext, int flags);
__declspec(dllimport) int QX_removeCallBack(int hCallBack);

static int attachCounts[4];
static int base = 1000;

__declspec(dllexport) int Add(int* args, int* context) { return args[0] + (context != 0 ? context[0] : base); }
__declspec(dllexport) int Twice(int* args) { return args[0] * 2; }
/* Exported as _Decorated@8: found by its plain name. */
__declspec(dllexport) int Decorated(int* args, int* context) __asm__("_Decorated@8");
int Decorated(int* args, int* context) { return 8; }

__declspec(dllexport) int Divide(int* args) {
  volatile int divisor = args[0];
  return 100 / divisor;
}

__declspec(dllexport) int CallMissing(void* args) { return (int)GetTickCount(); }

/* An error of the DLL raised as the driver's exception: never returns here. */
__declspec(dllexport) int Throw(void* args) { return QX_throwException(0x10210005, "probe gives up", "probe.c", 12) + 1; }

/* The name of this DLL's first export, asked of the driver: 7 when it is Add. */
__declspec(dllexport) int CallDriver(int* args) {
  char name[256];
  int result = QX_enumKernelFunctions(args[0], 0, name, 0);
  if (result != 0) return result;
  return name[0] == 'A' && name[1] == 'd' && name[2] == 'd' && name[3] == 0 ? 7 : -1;
}

/* A driver function that has no ordinal, imported by name: it always refuses. */
__declspec(dllexport) int Quiet(void* args) { return QX_enterQuietSection(0); }

/* The driver's function, called on this very DLL: the address of Add. */
__declspec(dllexport) int FindAdd(int* args, void** out) {
  return QX_getKernelFunction(args[0], "Add", out, 0x40000000);
}

/* Says it is inside, waits until the test lets it go, then reads its image. */
__declspec(dllexport) int Hold(volatile int* flags) {
  flags[1] = 1;
  while (flags[0] == 0) __asm__ volatile("pause");
  return base + 1;
}

/* Through a table of absolute addresses that the loader must relocate. */
static int (*const table[])(int*) = {Twice};
__declspec(dllexport) int ViaTable(int* args) { return table[0](args) + 1; }

/* Driver memory (args[0]: the allocation flags) shifted onto itself: 5 when right. */
__declspec(dllexport) int Memory(int* args) {
  char* block = 0;
  int result = QX_malloc((void**)&block, 16, args[0]);
  if (result != 0) return result;
  for (int i = 0; i < 16; ++i) block[i] = (char)i;
  QX_memMove(block + 1, block, 10, 0);
  int right = block[0] == 0 && block[1] == 0 && block[10] == 9 && block[11] == 11;
  QX_free(block, 0);
  return right ? 5 : -1;
}

/* The level the DLL runs at, as the driver tells it (3: a real-time task). */
__declspec(dllexport) int Level(void* args) {
  int info[7] = {28};
  int result = QX_getCurrentContext(info, 0);
  return result != 0 ? result : 100 + info[1];
}

/* A task routine: counts its runs. */
static volatile int bumps;
__declspec(dllexport) int Bump(void* args, void* context) {
  bumps++;
  return 0;
}
__declspec(dllexport) int Bumps(int* out) {
  out[0] = bumps;
  return 0;
}

/* Loads the image at args[0] (args[1] bytes) as another kernel DLL, calls its
   Twice on 21 and frees it: 42 when all went well. */
__declspec(dllexport) int LoadOther(void** args) {
  int other = 0;
  int none = 0;
  int result = QX_loadKernelFromBuffer(&other, "other.dll", args[0], (int)(long long)args[1], "Init", &none, 0);
  if (result != 0) return result;
  int value[] = {21};
  result = QX_execKernelFunction(other, "Twice", value, 0, 0x8000);
  int freed = QX_freeKernel(other);
  return freed != 0 ? freed : result;
}

/* A callback routine of this image, in its own (Microsoft) convention:
   args[1] := args[0] + the first word of the call's context. */
static int Store(int* args, int* context) {
  args[1] = args[0] + context[0];
  return 0;
}

/* A ring-0 callback on Store that runs in the caller's context, run once
   with args[2] as its context. */
__declspec(dllexport) int CallBackOnStore(int* args) {
  int h = 0;
  int result = QX_createCallBack(&h, Store, args, 4 | 8, 0);
  if (result != 0) return result;
  result = QX_execCallBack(h, &args[2], 0);
  int removed = QX_removeCallBack(h);
  return result != 0 ? result : removed;
}

__declspec(dllexport) int Counts(int* out) {
  for (int i = 0; i < 4; ++i) out[i] = attachCounts[i];
  return 0;
}

int DllEntry(void* instance, unsigned reason, void* reserved) {
  if (reason < 4) attachCounts[reason]++;
  return 1;
}
