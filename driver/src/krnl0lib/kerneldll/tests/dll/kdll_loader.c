/* A kernel DLL for the Win32 library loader's peer tests: it asks the
   emulated kernel32.dll for modules and their functions, and calls one
   export that binds only (missing linkage) and one whose work is not in the
   driver yet. Built with -nostdlib: no runtime. */
typedef void* HMODULE;
typedef unsigned short WCHAR;

__declspec(dllimport) HMODULE LoadLibraryA(const char* name);
__declspec(dllimport) HMODULE LoadLibraryW(const WCHAR* name);
__declspec(dllimport) HMODULE LoadLibraryExA(const char* name, void* file, unsigned flags);
__declspec(dllimport) HMODULE GetModuleHandleA(const char* name);
__declspec(dllimport) HMODULE GetModuleHandleW(const WCHAR* name);
__declspec(dllimport) int GetModuleHandleExA(unsigned flags, const char* name, HMODULE* module);
__declspec(dllimport) void* GetProcAddress(HMODULE module, const char* name);
__declspec(dllimport) unsigned GetModuleFileNameA(HMODULE module, char* buffer, unsigned size);
__declspec(dllimport) unsigned GetModuleFileNameW(HMODULE module, WCHAR* buffer, unsigned size);
__declspec(dllimport) int FreeLibrary(HMODULE module);
__declspec(dllimport) void* EncodePointer(void* pointer);
__declspec(dllimport) void* CreateUmsThreadContext(void** context);
__declspec(dllimport) void Sleep(unsigned milliseconds);

extern char __ImageBase;

__declspec(dllexport) int Twice(int* args) { return args[0] * 2; }

/* Each step that answers wrongly sets its bit in the result; 0: all right.
   args[0]: this DLL's own kernel handle. */
__declspec(dllexport) int RoundTrip(int* args) {
  int wrong = 0;
  HMODULE self = (HMODULE)&__ImageBase;
  HMODULE driver = LoadLibraryA("orvanedrv");
  if (driver != (HMODULE)-1 || LoadLibraryA("C:\\Drivers\\VELORA.DLL") != (HMODULE)-1) wrong |= 1 << 0;
  /* The driver's own function, through its stub, on this very DLL. */
  int (*enumFunctions)(int, int, char*, int) = GetProcAddress(driver, "QX_enumKernelFunctions");
  char name[256];
  if (enumFunctions == 0 || enumFunctions(args[0], 0, name, 0) != 0 || name[0] != 'C') wrong |= 1 << 1;
  HMODULE kernel32 = LoadLibraryA("kernel32");
  if (kernel32 == 0 || LoadLibraryA("KERNEL32.DLL") != kernel32 || GetModuleHandleA("kernel32") != kernel32 ||
      GetModuleHandleA("kernel32.dll") != kernel32)
    wrong |= 1 << 2;
  void* (*encode)(void*) = GetProcAddress(kernel32, "EncodePointer");
  if (encode == 0 || encode((void*)42) != (void*)42 || GetProcAddress(kernel32, "_Sleep@4") != 0 ||
      GetProcAddress(kernel32, "sleep") != 0)
    wrong |= 1 << 3;
  if (GetModuleHandleA("kdll_loader.dll") != self || LoadLibraryA("kdll_loader") != self ||
      GetProcAddress(self, "Twice") != (void*)Twice)
    wrong |= 1 << 4;
  const unsigned char* pseudo = (const unsigned char*)GetModuleHandleA(0);
  if (pseudo == 0 || *(const unsigned*)(pseudo + 0x3C) != 0x40 || *(const unsigned short*)(pseudo + 0x46) != 0)
    wrong |= 1 << 5;
  if (LoadLibraryA("nothing_here.dll") != 0 || GetModuleHandleA("nothing_here") != 0) wrong |= 1 << 6;
  if (LoadLibraryExA("kernel32", 0, 0x800) != kernel32 || LoadLibraryExA("kernel32", 0, 8) != 0 ||
      LoadLibraryExA("kernel32", (void*)1, 0) != 0)
    wrong |= 1 << 7;
  char path[8] = {'x', 'x', 'x', 'x', 'x', 'x', 'x', 'x'};
  if (GetModuleFileNameA(self, path, 4) != 4 || path[0] != 'k' || path[3] != 'l' || path[4] != 'x') wrong |= 1 << 8;
  WCHAR wide[32];
  if (GetModuleFileNameW(self, wide, 32) != 15 || wide[0] != 'k' || wide[15] != 0) wrong |= 1 << 9;
  if (FreeLibrary(kernel32) != 1 || FreeLibrary(self) != 1) wrong |= 1 << 10;
  /* Neither loaded nor emulated: the application would have to load it. */
  if (LoadLibraryA("C:\\x\\hcpudnn.dll") != 0) wrong |= 1 << 11;
  HMODULE owner = 0;
  if (GetModuleHandleExA(4, (const char*)Twice, &owner) != 1 || owner != self) wrong |= 1 << 12;
  const WCHAR wideName[] = {'K', 'e', 'r', 'n', 'e', 'l', '3', '2', 0};
  if (LoadLibraryW(wideName) != kernel32 || GetModuleHandleW(wideName) != kernel32) wrong |= 1 << 13;
  /* A handle that is no module finds nothing. */
  if (GetProcAddress((HMODULE)name, "Twice") != 0) wrong |= 1 << 14;
  /* By ordinal: Winsock's htonl carries its standard ordinal 8. */
  HMODULE ws2 = LoadLibraryA("ws2_32.dll");
  void* htonlByName = GetProcAddress(ws2, "htonl");
  if (htonlByName == 0 || GetProcAddress(ws2, (const char*)8) != htonlByName || GetProcAddress(ws2, (const char*)7) != 0)
    wrong |= 1 << 15;
  return wrong;
}

/* Binds, but ends the calling task with the missing linkage when called. */
__declspec(dllexport) int CallUms(void* args) {
  void* context = 0;
  CreateUmsThreadContext(&context);
  return 1;
}

/* Emulated, but its work is not in the driver: ends the task the same way. */
__declspec(dllexport) int CallSleep(void* args) {
  Sleep(1);
  return 1;
}

int DllEntry(void* instance, unsigned reason, void* reserved) { return 1; }
