/* user32's formatting and case conversion, built twice: as a kernel DLL whose
   Run export the real-time kernel calls on a task, and as a console program
   run under Wine. Both write one line per step: the count returned and the
   characters stored (as code units, escaped), which the test compares.
   Built with -nostdlib as a kernel DLL: the transcript is formatted by hand. */
typedef unsigned short WCHAR;
typedef unsigned long long u64;
typedef __builtin_va_list va_list;
#define va_start(v, l) __builtin_va_start(v, l)
#define va_end(v) __builtin_va_end(v)

#define API __declspec(dllimport)
API int wsprintfA(char* buffer, const char* format, ...);
API int wsprintfW(WCHAR* buffer, const WCHAR* format, ...);
API int wvsprintfA(char* buffer, const char* format, va_list arguments);
API unsigned CharUpperBuffA(char* buffer, unsigned length);
API unsigned CharUpperBuffW(WCHAR* buffer, unsigned length);

/* Defined ahead of the include, as the header can see it only then. */
#define PROBE_TRANSCRIPT_SIZE 32768
#include "probe_transcript.h"

static void addNumber(long long value) {
  char digits[24];
  int n = 0;
  /* The negation is done in unsigned arithmetic, where even the most negative value has a defined
     magnitude. */
  unsigned long long v = value < 0 ? 0ull - (unsigned long long)value : (unsigned long long)value;
  if (value < 0) put("-");
  do {
    digits[n++] = (char)('0' + v % 10);
    v /= 10;
  } while (v != 0);
  char text[24];
  for (int i = 0; i < n; ++i) text[i] = digits[n - 1 - i];
  text[n] = 0;
  put(text);
}

/* Printable ASCII goes out as it is and other units as four hex digits, so 0xE9 becomes \x00e9.
   The quote and the backslash are escaped too, since they delimit the units and start an escape. */
static void addUnit(unsigned unit) {
  static const char hex[] = "0123456789abcdef";
  if (unit >= 0x20 && unit < 0x7F && unit != '\\' && unit != '\'') {
    char text[2] = {(char)unit, 0};
    put(text);
    return;
  }
  char text[8] = {'\\', 'x', hex[(unit >> 12) & 15], hex[(unit >> 8) & 15], hex[(unit >> 4) & 15], hex[unit & 15], 0};
  put(text);
}

/* "<step> = <count> '<units>'": count units of the buffer, or up to its
   terminator when limit is negative (at most 64 shown, then the last 4). */
static void lineA(const char* step, long long count, const char* buffer, int length) {
  put(step);
  put(" = ");
  addNumber(count);
  put(" '");
  for (int i = 0; i < length; ++i) {
    /* Long text is shortened: after 64 units the index jumps to the last four. For a length of
       1024 that shows 0..63 and 1020..1023. The limit of 72 makes the jump go forward, so this
       branch runs once. */
    if (length > 72 && i == 64) {
      put("...");
      i = length - 4;
    }
    /* Without the cast a signed char of 0xE9 would be extended and shown as \xffe9. */
    addUnit((unsigned char)buffer[i]);
  }
  put("'\n");
}

static void lineW(const char* step, long long count, const WCHAR* buffer, int length) {
  put(step);
  put(" = ");
  addNumber(count);
  put(" '");
  for (int i = 0; i < length; ++i) addUnit(buffer[i]);
  put("'\n");
}

/* The scan has no bound, so it needs a terminator in the buffer. After fill() there is none, and
   the one found was stored by the step itself. */
static int lengthA(const char* text) {
  int n = 0;
  while (text[n] != 0) ++n;
  return n;
}

static int lengthW(const WCHAR* text) {
  int n = 0;
  while (text[n] != 0) ++n;
  return n;
}

static char out[2048];
static WCHAR outW[2048];

/* Overwrites what the step before left, so stale text cannot pass for new output and units not
   written show as '#'. */
static void fill(void) {
  for (int i = 0; i < (int)sizeof out; ++i) out[i] = '#';
  for (int i = 0; i < (int)(sizeof outW / 2); ++i) outW[i] = '#';
}

/* The loop makes the macro a single statement and gives n its own scope. step is a separate
   argument because it is printed literally, percent signs included. */
#define STEP_A(step, ...)                         \
  do {                                            \
    fill();                                       \
    int n = wsprintfA(out, __VA_ARGS__);          \
    lineA(step, n, out, lengthA(out));            \
  } while (0)

#define STEP_W(step, ...)                         \
  do {                                            \
    fill();                                       \
    int n = wsprintfW(outW, __VA_ARGS__);         \
    lineW(step, n, outW, lengthW(outW));          \
  } while (0)

/* Turns variable arguments into the va_list that wvsprintfA takes; the list is ended after the
   call, before the return. */
static int viaList(char* buffer, const char* format, ...) {
  va_list arguments;
  va_start(arguments, format);
  int n = wvsprintfA(buffer, format, arguments);
  va_end(arguments);
  return n;
}

static void formatting(void) {
  STEP_A("wsprintfA %d-%s", "%d-%s", 7, "ab");
  STEP_A("wsprintfA %d negative", "%d", -42);
  /* The value is above INT32_MAX; read as signed it would print as -294967296. */
  STEP_A("wsprintfA %u", "%u", 4000000000u);
  STEP_A("wsprintfA %ld", "%ld", -1);
  STEP_A("wsprintfA %lu", "%lu", 0xFFFFFFFFu);
  STEP_A("wsprintfA %x and %X", "%x %X", 0xBEEFu, 0xBEEFu);
  STEP_A("wsprintfA %08x", "%08x", 0x1234u);
  STEP_A("wsprintfA %#x", "%#x", 255u);
  /* The bar after the conversion makes trailing padding visible. */
  STEP_A("wsprintfA %-5d|", "%-5d|", 12);
  STEP_A("wsprintfA %5s|", "%5s|", "ab");
  STEP_A("wsprintfA %.2s", "%.2s", "abcdef");
  STEP_A("wsprintfA %c", "%c", 'Q');
  STEP_A("wsprintfA %hs", "%hs", "narrow");
  STEP_A("wsprintfA %ws", "%ws", L"wide");
  STEP_A("wsprintfA %%", "100%%");
  /* The cast matters in a variable argument list, where a plain 0 would be passed as an int and
     not as a pointer. */
  STEP_A("wsprintfA %s null", "%s", (const char*)0);
  STEP_A("wsprintfA %lld", "%lld", 0x123456789ABCull);
  {
    /* The stop conversion stores no terminator: four units are shown. */
    fill();
    int n = wsprintfA(out, "abc%L");
    /* The length is fixed because lengthA would find no terminator here. The fourth unit shows
       what follows "abc". */
    lineA("wsprintfA abc%L", n, out, 4);
  }
  STEP_A("wsprintfA %C", "a%Cb", 'x');
  STEP_A("wsprintfA empty", "");
  {
    static char big[1501];
    for (int i = 0; i < 1500; ++i) big[i] = (char)('a' + i % 26);
    big[1500] = 0;
    fill();
    int n = wsprintfA(out, "%s", big);
    lineA("wsprintfA 1500 characters", n, out, lengthA(out));
    /* wsprintfA stores at most 1024 units, so the 1500 characters overrun its limit on purpose.
       Units 1023 and 1024 are printed as numbers; a 35, the '#' of fill(), at 1024 means nothing
       was stored past the limit. */
    addNumber(out[1023]);
    put(" is the unit at 1023, ");
    addNumber(out[1024]);
    put(" the one after it\n");
  }
  {
    fill();
    int n = viaList(out, "%d+%d=%s", 2, 3, "five");
    lineA("wvsprintfA", n, out, lengthA(out));
  }
  static const WCHAR wideFormat[] = {'%', 'w', 's', '/', '%', 'd', 0};
  static const WCHAR wideText[] = {'a', 0xE9, 'z', 0};
  STEP_W("wsprintfW %ws/%d", wideFormat, wideText, 5);
  static const WCHAR plainS[] = {'%', 's', 0};
  /* In the wide function %s reads 16-bit units, so these bytes form the single unit 0x6261 and a
     zero. That is why the array is aligned to 2 and ends in two zero bytes. */
  static __attribute__((aligned(2))) const char narrowAb[4] = {'a', 'b', 0, 0};
  STEP_W("wsprintfW %s", plainS, narrowAb);
  static const WCHAR hs[] = {'%', 'h', 's', 0};
  STEP_W("wsprintfW %hs", hs, "ab");
  static const WCHAR ld[] = {'%', 'l', 'd', ' ', '%', 'x', 0};
  STEP_W("wsprintfW %ld %x", ld, -7, 0xABCu);
  static const WCHAR c[] = {'[', '%', 'c', ']', 0};
  STEP_W("wsprintfW %c", c, 'k');
}

static void caseConversion(void) {
  char a[] = "aZ1{";
  unsigned n = CharUpperBuffA(a, 4);
  lineA("CharUpperBuffA aZ1{", n, a, 4);
  char middle[] = {'a', 'b', 0, 'c', 'd', 0};
  /* The length of 5 reaches past the zero at index 2, so the line shows whether conversion goes by
     the count or stops at a terminator. */
  n = CharUpperBuffA(middle, 5);
  lineA("CharUpperBuffA past a zero", n, middle, 5);
  char partial[] = "abcd";
  /* Only the first two characters are in range, yet all four are printed to show that the rest
     stays as it was. */
  n = CharUpperBuffA(partial, 2);
  lineA("CharUpperBuffA two of four", n, partial, 4);
  char accented[] = {(char)0xE9, 'e', 0};
  n = CharUpperBuffA(accented, 2);
  lineA("CharUpperBuffA 0xe9", n, accented, 2);
  WCHAR w[] = {'a', 0xE9, 'z', '_', 0};
  n = CharUpperBuffW(w, 4);
  lineW("CharUpperBuffW a 0xe9 z _", n, w, 4);
  WCHAR none[] = {'q', 0};
  n = CharUpperBuffW(none, 0);
  /* One unit is printed although the length was 0, to show that the 'q' is left alone. */
  lineW("CharUpperBuffW length 0", n, none, 1);
}

static void runProbe(void) {
  formatting();
  caseConversion();
  put("end\n");
}
