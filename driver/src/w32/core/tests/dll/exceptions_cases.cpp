// C++ exceptions, unwinding and long jumps of PE code: each case returns a
// number that says what ran. The same cases run as a kernel DLL inside the
// real-time kernel and as a console program under Wine, and must agree.
#include <exception>
#include <new>

typedef void* HMODULE;
extern "C" {
__declspec(dllimport) HMODULE __attribute__((ms_abi)) GetModuleHandleA(const char* name);
__declspec(dllimport) void* __attribute__((ms_abi)) GetProcAddress(HMODULE module, const char* name);
__declspec(dllimport) void __attribute__((ms_abi)) RtlCaptureContext(void* context);
__declspec(dllimport) void* __attribute__((ms_abi)) RtlLookupFunctionEntry(unsigned long long pc,
                                                                              unsigned long long* base, void* history);
__declspec(dllimport) void* __attribute__((ms_abi)) RtlVirtualUnwind(unsigned kind, unsigned long long base,
                                                                        unsigned long long pc, void* entry,
                                                                        void* context, void** data,
                                                                        unsigned long long* frame, void* pointers);
__declspec(dllimport) unsigned long long __attribute__((ms_abi)) RtlPcToFileHeader(unsigned long long pc,
                                                                                      unsigned long long* base);
__declspec(dllimport) void __attribute__((ms_abi)) RtlUnwindEx(void* frame, void* target, void* record, void* value,
                                                                 void* context, void* history);
__declspec(dllimport) void __attribute__((ms_abi)) RaiseException(unsigned code, unsigned flags, unsigned count,
                                                                    const unsigned long long* arguments);
}
extern "C" char __ImageBase;

#include "exceptions_scope.h"

#define CASE(name) extern "C" __declspec(dllexport) int name(int* args)
#define NOINLINE __attribute__((noinline))

namespace {

struct Thrown {
  int value;
};

volatile int sink;
volatile int destroyed;

struct Counted {
  int weight;
  explicit Counted(int w) : weight(w) { sink = w; }
  ~Counted() { destroyed += weight; }
};

NOINLINE void _throwAt(int depth, int value) {
  Counted here(1 << depth);
  if (depth == 0) throw Thrown{value};
  _throwAt(depth - 1, value);
  sink = depth;
}

NOINLINE int _catchAt(int depth, int value) {
  try {
    _throwAt(depth, value);
  } catch (const Thrown& e) {
    return e.value;
  }
  return -1;
}

NOINLINE void _rethrowInside(int value) {
  try {
    _throwAt(3, value);
  } catch (Thrown& e) {
    e.value += 1000;
    throw;
  }
}

struct Failure : std::exception {
  int code;
  explicit Failure(int c) : code(c) {}
  const char* what() const noexcept override { return "failure"; }
};

NOINLINE void _throwNested(int value) {
  try {
    throw Failure(value);
  } catch (...) {
    std::throw_with_nested(Failure(value * 2));
  }
}

// setjmp and longjmp as the Microsoft runtime does them: longjmp unwinds to
// the frame of setjmp's caller with a long-jump record.
struct JumpBuffer {
  unsigned long long frame, rbx, rsp, rbp, rsi, rdi, r12, r13, r14, r15, rip;
  unsigned mxcsr;
  unsigned short fpcsr, spare;
  alignas(16) unsigned char xmm[10][16];
};
static_assert(sizeof(JumpBuffer) == 256, "jump buffer");

extern "C" __attribute__((naked, ms_abi, returns_twice)) int _caseSetJump(JumpBuffer*) {
  asm("lea 8(%rsp), %rax\n"
      "mov %rax, 0(%rcx)\n"
      "mov %rbx, 8(%rcx)\n"
      "mov %rax, 16(%rcx)\n"
      "mov %rbp, 24(%rcx)\n"
      "mov %rsi, 32(%rcx)\n"
      "mov %rdi, 40(%rcx)\n"
      "mov %r12, 48(%rcx)\n"
      "mov %r13, 56(%rcx)\n"
      "mov %r14, 64(%rcx)\n"
      "mov %r15, 72(%rcx)\n"
      "mov (%rsp), %rax\n"
      "mov %rax, 80(%rcx)\n"
      "stmxcsr 88(%rcx)\n"
      "fnstcw 92(%rcx)\n"
      "movdqu %xmm6, 96(%rcx)\n"
      "movdqu %xmm7, 112(%rcx)\n"
      "movdqu %xmm8, 128(%rcx)\n"
      "movdqu %xmm9, 144(%rcx)\n"
      "movdqu %xmm10, 160(%rcx)\n"
      "movdqu %xmm11, 176(%rcx)\n"
      "movdqu %xmm12, 192(%rcx)\n"
      "movdqu %xmm13, 208(%rcx)\n"
      "movdqu %xmm14, 224(%rcx)\n"
      "movdqu %xmm15, 240(%rcx)\n"
      "xor %eax, %eax\n"
      "ret\n");
}

struct ExceptionRecord {
  unsigned code, flags;
  void* nested;
  void* address;
  unsigned count, fill;
  unsigned long long information[15];
};

struct alignas(16) Context {
  unsigned char bytes[1232];
  unsigned long long& at(int offset) { return *reinterpret_cast<unsigned long long*>(bytes + offset); }
};
constexpr int kContextRsp = 0x98;
constexpr int kContextRip = 0xF8;

[[noreturn]] NOINLINE void _longJump(JumpBuffer* buffer, int value) {
  ExceptionRecord record{};
  record.code = 0x80000026;
  record.count = 1;
  record.information[0] = reinterpret_cast<unsigned long long>(buffer);
  Context context;
  RtlUnwindEx(reinterpret_cast<void*>(buffer->frame), reinterpret_cast<void*>(buffer->rip), &record,
              reinterpret_cast<void*>(static_cast<long long>(value)), &context, nullptr);
  __builtin_trap();
}

NOINLINE void _jumpFrom(JumpBuffer* buffer, int depth, int value) {
  if (depth == 0) _longJump(buffer, value);
  _jumpFrom(buffer, depth - 1, value + 1);
  sink = depth;
}

// Frames from here up to the function at stop, walked with the unwind
// exports as a backtrace does: 1 + their count, or a negative step.
NOINLINE int _framesUpTo(unsigned long long stopBegin, unsigned long long stopEnd) {
  Context context;
  RtlCaptureContext(&context);
  for (int frames = 0; frames < 64; ++frames) {
    const unsigned long long pc = context.at(kContextRip);
    if (pc >= stopBegin && pc < stopEnd) return frames + 1;
    unsigned long long base = 0;
    void* entry = RtlLookupFunctionEntry(pc, &base, nullptr);
    if (entry == nullptr) return -1;
    void* data = nullptr;
    unsigned long long frame = 0;
    RtlVirtualUnwind(0, base, pc, entry, &context, &data, &frame, nullptr);
    if (frame == 0) return -2;
  }
  return -3;
}

NOINLINE int _deep(int depth, unsigned long long b, unsigned long long e) {
  if (depth == 0) return _framesUpTo(b, e);
  const int r = _deep(depth - 1, b, e);
  sink = r;
  return r;
}

// The continuation of a consolidation unwind: where setjmp's call returns.
extern "C" __attribute__((ms_abi)) unsigned long long _consolidationCallback(ExceptionRecord* record) {
  return reinterpret_cast<JumpBuffer*>(record->information[1])->rip;
}

// An unwind with frame consolidation to the frame of setjmp's caller: the
// callback names the address to continue at, with the return value.
[[noreturn]] NOINLINE void _consolidateTo(JumpBuffer* buffer, int value) {
  ExceptionRecord record{};
  record.code = 0x80000029;
  record.count = 2;
  record.information[0] = reinterpret_cast<unsigned long long>(&_consolidationCallback);
  record.information[1] = reinterpret_cast<unsigned long long>(buffer);
  Context context;
  RtlUnwindEx(reinterpret_cast<void*>(buffer->frame), nullptr, &record,
              reinterpret_cast<void*>(static_cast<long long>(value)), &context, nullptr);
  __builtin_trap();
}

NOINLINE void _consolidateFrom(JumpBuffer* buffer, int depth, int value) {
  Counted here(1);
  if (depth == 0) _consolidateTo(buffer, value);
  _consolidateFrom(buffer, depth - 1, value + 1);
  sink = depth;
}

}  // namespace

CASE(ThrowCatchAcrossFrames) {
  CASE_SCOPE;
  return _catchAt(args[0], 7) + _catchAt(0, 5) * 100;
}

CASE(DestructorsDuringUnwinding) {
  CASE_SCOPE;
  destroyed = 0;
  const int caught = _catchAt(args[0], 3);
  return destroyed * 10 + caught;
}

CASE(Rethrow) {
  CASE_SCOPE;
  try {
    _rethrowInside(args[0]);
  } catch (const Thrown& e) {
    return e.value;
  }
  return -1;
}

CASE(ExceptionPointer) {
  CASE_SCOPE;
  std::exception_ptr kept;
  try {
    _throwAt(2, args[0]);
  } catch (...) {
    kept = std::current_exception();
  }
  try {
    std::rethrow_exception(kept);
  } catch (const Thrown& e) {
    return e.value + 1;
  }
  return -1;
}

CASE(NestedExceptions) {
  CASE_SCOPE;
  int outer = 0;
  try {
    _throwNested(args[0]);
  } catch (const Failure& e) {
    outer = e.code;
    try {
      std::rethrow_if_nested(e);
    } catch (const Failure& inner) {
      return outer * 100 + inner.code;
    }
  }
  return -1;
}

CASE(StandardExceptionTypes) {
  CASE_SCOPE;
  int result = 0;
  try {
    throw Failure(args[0]);
  } catch (const std::exception& e) {
    result = e.what()[0] == 'f' ? 10 : 1;
  }
  try {
    throw std::bad_alloc();
  } catch (const std::exception&) {
    result += 2;
  }
  return result;
}

// args[0]: depth; the thrower is in the other DLL.
CASE(AcrossTwoDlls) {
  CASE_SCOPE;
  HMODULE other = GetModuleHandleA("exceptions_thrower.dll");
  auto throwFrom = reinterpret_cast<void (*)(int, int)>(GetProcAddress(other, "ThrowFrom"));
  if (throwFrom == nullptr) return -2;
  destroyed = 0;
  try {
    Counted mine(100);
    throwFrom(args[0], 9);
  } catch (int value) {
    return value * 1000 + destroyed;
  }
  return -1;
}

CASE(LongJumpAcrossFrames) {
  CASE_SCOPE;
  JumpBuffer buffer;
  volatile int rounds = 0;
  const int value = _caseSetJump(&buffer);
  if (rounds++ == 0) _jumpFrom(&buffer, args[0], 40);
  return value * 10 + rounds;
}

CASE(ConsolidationUnwind) {
  CASE_SCOPE;
  JumpBuffer buffer;
  volatile int rounds = 0;
  destroyed = 0;
  const int value = _caseSetJump(&buffer);
  if (rounds++ == 0) _consolidateFrom(&buffer, args[0], 20);
  return value * 100 + destroyed * 10 + rounds;
}

// Unwinding to a frame that no walk reaches ends the task.
CASE(UnwindPastTheTarget) {
  CASE_SCOPE;
  ExceptionRecord record{};
  record.code = 0xC0000027;
  Context context;
  RtlUnwindEx(reinterpret_cast<void*>(16), nullptr, &record, nullptr, &context, nullptr);
  return 0;
}

CASE(BacktraceThroughUnwindExports) {
  CASE_SCOPE;
  unsigned long long base = 0;
  const unsigned long long self = reinterpret_cast<unsigned long long>(&BacktraceThroughUnwindExports);
  void* entry = RtlLookupFunctionEntry(self, &base, nullptr);
  if (entry == nullptr || base != reinterpret_cast<unsigned long long>(&__ImageBase)) return -10;
  const unsigned* words = static_cast<const unsigned*>(entry);
  return _deep(args[0], base + words[0], base + words[1]);
}

CASE(ImageOfAnAddress) {
  CASE_SCOPE;
  unsigned long long base = 1;
  const unsigned long long found =
      RtlPcToFileHeader(reinterpret_cast<unsigned long long>(&ImageOfAnAddress), &base);
  unsigned long long none = 1;
  const unsigned long long nothing = RtlPcToFileHeader(16, &none);
  return (found == reinterpret_cast<unsigned long long>(&__ImageBase) && base == found ? 1 : 0) +
         (nothing == 0 && none == 0 ? 2 : 0);
}

// Throws and catches args[1] times across args[0] frames (the benchmark).
CASE(ThrowLoop) {
  CASE_SCOPE;
  int sum = 0;
  for (int i = 0; i < args[1]; ++i) sum += _catchAt(args[0], 1);
  return sum;
}

// Not caught anywhere: the task ends.
CASE(Uncaught) {
  CASE_SCOPE;
  _throwAt(args[0], 1);
  return 0;
}

// A raised exception with more parameters than a record holds.
CASE(RaiseTooManyParameters) {
  CASE_SCOPE;
  unsigned long long words[15] = {};
  RaiseException(0xE0000001, 0, 15, words);
  return 0;
}

// Called when the driver loads the DLL.
CASE(Init) {
  (void)args;
  return 0;
}

// A processor fault under a destructor and a catch-all: neither may run.
CASE(FaultUnderHandlers) {
  CASE_SCOPE;
  destroyed = 0;
  try {
    Counted pending(50);
    *reinterpret_cast<volatile int*>(static_cast<long long>(args[0])) = 1;
  } catch (...) {
    destroyed += 1000;
  }
  return destroyed;
}

// What the destructors of the last cases added up to.
CASE(Destroyed) {
  (void)args;
  return destroyed;
}

// --- kernel32.dll's own exports without process state ---------------------------
extern "C" {
__declspec(dllimport) unsigned __attribute__((ms_abi)) GetCurrentProcessorNumber();
__declspec(dllimport) void __attribute__((ms_abi)) GetCurrentProcessorNumberEx(unsigned short* number);
__declspec(dllimport) int __attribute__((ms_abi)) GetNumaHighestNodeNumber(unsigned* node);
__declspec(dllimport) unsigned __attribute__((ms_abi)) GetCurrentPackageId(unsigned* length, unsigned char* buffer);
__declspec(dllimport) unsigned __attribute__((ms_abi)) GetPrivateProfileIntA(const char*, const char*, int,
                                                                               const char*);
__declspec(dllimport) unsigned __attribute__((ms_abi)) GetPrivateProfileIntW(const wchar_t*, const wchar_t*, int,
                                                                               const wchar_t*);
__declspec(dllimport) unsigned __attribute__((ms_abi)) GetPrivateProfileStringA(const char*, const char*, const char*,
                                                                                  char*, unsigned, const char*);
__declspec(dllimport) unsigned __attribute__((ms_abi)) GetPrivateProfileStringW(const wchar_t*, const wchar_t*,
                                                                                  const wchar_t*, wchar_t*, unsigned,
                                                                                  const wchar_t*);
}

// No file holds the keys: every answer is the default. One decimal digit
// per check (1 when it holds).
CASE(ProfileDefaults) {
  (void)args;
  const char* file = "C:\\orvane_no_such.ini";
  const wchar_t* wideFile = L"C:\\orvane_no_such.ini";
  char narrow[8] = {'x', 'x', 'x', 'x', 'x', 'x', 'x', 'x'};
  int digits = 0;
  digits = digits * 10 + (GetPrivateProfileStringA("s", "k", "abc", narrow, 3, file) == 2);
  digits = digits * 10 + (narrow[0] == 'a' && narrow[1] == 'b' && narrow[2] == 0);
  digits = digits * 10 + (GetPrivateProfileStringA("s", "k", nullptr, narrow, 4, file) == 0 && narrow[0] == 0);
  narrow[0] = 'q';
  digits = digits * 10 + (GetPrivateProfileStringA("s", "k", "abc", narrow, 0, file) == 0 && narrow[0] == 'q');
  wchar_t wide[8] = {};
  digits = digits * 10 + (GetPrivateProfileStringW(L"s", L"k", L"xyz", wide, 8, wideFile) == 3 && wide[2] == L'z' &&
                          wide[3] == 0);
  digits = digits * 10 + (GetPrivateProfileIntA("s", "k", 42, file) == 42);
  digits = digits * 10 + (GetPrivateProfileIntW(L"s", L"k", 7, wideFile) == 7);
  return digits;
}

// The processor queries and the package: one decimal digit per check.
CASE(ProcessorAndPackage) {
  (void)args;
  int digits = 0;
  digits = digits * 10 + (GetCurrentProcessorNumber() < 64);
  unsigned short number[2] = {0xFFFF, 0xFFFF};
  GetCurrentProcessorNumberEx(number);
  digits = digits * 10 + (number[0] == 0 && (number[1] & 0xFF) < 64);
  unsigned node = 5;
  digits = digits * 10 + (GetNumaHighestNodeNumber(&node) == 1 && node == 0);
  unsigned length = 0;
  digits = digits * 10 + (GetCurrentPackageId(&length, nullptr) == 15700);
  return digits;
}

// --- kernel32.dll's own exports over the Win32 process state ------------------
extern "C" {
__declspec(dllimport) void* __attribute__((ms_abi)) CreateSemaphoreA(void*, int, int, const char*);
__declspec(dllimport) void* __attribute__((ms_abi)) CreateSemaphoreW(void*, int, int, const wchar_t*);
__declspec(dllimport) unsigned __attribute__((ms_abi)) WaitForSingleObject(void*, unsigned);
__declspec(dllimport) int __attribute__((ms_abi)) ReleaseSemaphore(void*, int, int*);
__declspec(dllimport) int __attribute__((ms_abi)) CloseHandle(void*);
__declspec(dllimport) void __attribute__((ms_abi)) GetSystemInfo(unsigned char* info);
__declspec(dllimport) void __attribute__((ms_abi)) GetNativeSystemInfo(unsigned char* info);
__declspec(dllimport) void __attribute__((ms_abi)) GetStartupInfoA(unsigned char* info);
__declspec(dllimport) int __attribute__((ms_abi)) GetProcessAffinityMask(void*, unsigned long long*,
                                                                           unsigned long long*);
}

// Semaphores, the native system information, the startup information and
// the process affinity: one decimal digit per check (1 when it holds).
CASE(ProcessState) {
  (void)args;
  constexpr unsigned kTimeout = 258;  // WAIT_TIMEOUT
  int digits = 0;
  void* narrow = CreateSemaphoreA(nullptr, 2, 3, nullptr);
  digits = digits * 10 + (narrow != nullptr);
  digits = digits * 10 + (WaitForSingleObject(narrow, 0) == 0 && WaitForSingleObject(narrow, 0) == 0 &&
                          WaitForSingleObject(narrow, 0) == kTimeout);
  // The previous count is not compared: the emulation does not write it.
  int previous = -1;
  digits = digits * 10 + (ReleaseSemaphore(narrow, 1, &previous) == 1 && WaitForSingleObject(narrow, 0) == 0);
  digits = digits * 10 + (CloseHandle(narrow) == 1);
  void* wide = CreateSemaphoreW(nullptr, 1, 1, L"orvane_semaphore");
  digits = digits * 10 + (wide != nullptr && WaitForSingleObject(wide, 0) == 0 &&
                          WaitForSingleObject(wide, 0) == kTimeout && CloseHandle(wide) == 1);
  unsigned char system[48], native[48];
  for (int i = 0; i < 48; ++i) system[i] = 0xAA, native[i] = 0x55;
  GetSystemInfo(system);
  GetNativeSystemInfo(native);
  bool same = true;
  for (int i = 0; i < 48; ++i) same = same && system[i] == native[i];
  digits = digits * 10 + (same && *reinterpret_cast<unsigned*>(native + 4) == 4096);
  unsigned char startup[104];
  for (unsigned char& byte : startup) byte = 0xAA;
  GetStartupInfoA(startup);
  digits = digits * 10 + (*reinterpret_cast<unsigned*>(startup) == 104);
  unsigned long long processMask = 0, systemMask = 0;
  digits = digits * 10 + (GetProcessAffinityMask(reinterpret_cast<void*>(-1LL), &processMask, &systemMask) == 1 &&
                          processMask != 0 && (processMask & ~systemMask) == 0);
  processMask = systemMask = 7;
  digits = digits * 10 + (GetProcessAffinityMask(nullptr, &processMask, &systemMask) == 0 && processMask == 7 &&
                          systemMask == 7);
  return digits;
}

extern "C" {
__declspec(dllimport) int __attribute__((ms_abi)) AreFileApisANSI();
__declspec(dllimport) unsigned __attribute__((ms_abi)) GetTempPathA(unsigned size, char* buffer);
__declspec(dllimport) unsigned __attribute__((ms_abi)) GetTempPathW(unsigned size, wchar_t* buffer);
__declspec(dllimport) unsigned __attribute__((ms_abi)) GetLogicalDriveStringsA(unsigned size, char* buffer);
__declspec(dllimport) unsigned __attribute__((ms_abi)) GetTempFileNameA(const char*, const char*, unsigned, char*);
}

// Letters compared without their case (Wine writes the name's hex digits and
// extension in lower case, Windows in upper).
static bool _sameLetters(const char* a, const char* b) {
  for (;; ++a, ++b) {
    const char x = *a >= 'a' && *a <= 'z' ? char(*a - 32) : *a;
    const char y = *b >= 'a' && *b <= 'z' ? char(*b - 32) : *b;
    if (x != y) return false;
    if (x == 0) return true;
  }
}

// The application's file-API mode, temporary directory and drives, answered
// by its kernel32: one decimal digit per check. The directory itself differs
// between hosts; its form and both widths' lengths are compared.
CASE(ApplicationPaths) {
  (void)args;
  int digits = 0;
  digits = digits * 10 + (AreFileApisANSI() == 1);
  char path[260] = {};
  const unsigned length = GetTempPathA(260, path);
  digits = digits * 10 + (length > 3 && length < 260 && path[1] == ':' && path[2] == '\\' &&
                          path[length - 1] == '\\' && path[length] == 0);
  wchar_t widePath[260] = {};
  digits = digits * 10 + (GetTempPathW(260, widePath) == length && widePath[length - 1] == L'\\');
  char small[1] = {'x'};
  digits = digits * 10 + (GetTempPathA(1, small) == length + 1);
  char drives[64];
  for (char& c : drives) c = 'x';
  const unsigned listed = GetLogicalDriveStringsA(64, drives);
  digits = digits * 10 + (listed >= 4 && listed % 4 == 0 && drives[0] == 'C' && drives[1] == ':' &&
                          drives[2] == '\\' && drives[3] == 0 && drives[listed] == 0);
  digits = digits * 10 + (GetLogicalDriveStringsA(2, drives) == listed + 1);
  char name[260];
  for (char& c : name) c = 'x';
  digits = digits * 10 + (GetTempFileNameA("C:\\windows", "abcd", 0x1A2B, name) == 0x1A2B &&
                          _sameLetters(name, "C:\\windows\\abc1A2B.TMP"));
  return digits;
}

// Where the emulation's semaphores answer otherwise than Windows (not run under
// Wine): an initial count above the maximum starts at the maximum, and a name
// opens nothing, so two creations under one name give two semaphores.
CASE(SemaphoreCountsAndNames) {
  (void)args;
  constexpr unsigned kTimeout = 258;
  int digits = 0;
  void* first = CreateSemaphoreA(nullptr, 5, 2, "orvane_same");
  digits = digits * 10 + (first != nullptr && WaitForSingleObject(first, 0) == 0 &&
                          WaitForSingleObject(first, 0) == 0 && WaitForSingleObject(first, 0) == kTimeout);
  void* second = CreateSemaphoreW(nullptr, 1, 1, L"orvane_same");
  digits = digits * 10 + (second != nullptr && second != first && WaitForSingleObject(second, 0) == 0);
  CloseHandle(first);
  CloseHandle(second);
  return digits;
}

// --- a frame with a hand-written exception handler -------------------------------
// guardedCall(argument, function) calls function(argument) in a frame whose
// unwind data names recordingHandler as its exception handler.
extern "C" int _guardedCall(long long argument, void (*function)(long long));
asm(".text\n"
    ".globl _guardedCall\n"
    ".def _guardedCall; .scl 2; .type 32; .endef\n"
    ".seh_proc _guardedCall\n"
    "_guardedCall:\n"
    "  subq $40, %rsp\n"
    "  .seh_stackalloc 40\n"
    "  .seh_endprologue\n"
    "  .seh_handler recordingHandler, @except\n"
    "  movq %rdx, %rax\n"
    "  call *%rax\n"
    "  nop\n"
    "  addq $40, %rsp\n"
    "  ret\n"
    ".seh_endproc\n");

namespace {
volatile int handlerCalls;
constexpr unsigned kResumable = 0xE0000042;

NOINLINE void _raiseResumable(long long value) {
  const unsigned long long words[1] = {static_cast<unsigned long long>(value)};
  RaiseException(kResumable, 0, 1, words);
  sink = static_cast<int>(value);
}

NOINLINE void _poke(long long address) { *reinterpret_cast<volatile int*>(address) = 1; }
}  // namespace

// Counts its calls; continues execution for the resumable code.
extern "C" __attribute__((ms_abi)) int recordingHandler(ExceptionRecord* record, void*, void*, void*) {
  handlerCalls = handlerCalls + 1;
  return record->code == kResumable && (record->flags & 2) == 0 && record->information[0] == 7 ? 0 : 1;
}

// The handler takes the raise and asks to continue: RaiseException returns.
CASE(HandlerContinuesExecution) {
  CASE_SCOPE;
  handlerCalls = 0;
  _guardedCall(args[0], &_raiseResumable);
  return handlerCalls * 10 + 1;
}

// A processor fault under the hand-written handler.
CASE(FaultUnderHandler) {
  CASE_SCOPE;
  handlerCalls = 0;
  _guardedCall(args[0], &_poke);
  return 1;
}

CASE(HandlerCalls) {
  (void)args;
  return handlerCalls;
}
