/* One probe of the locale, code-page, string, registry and security
   functions, built twice: as a kernel DLL whose export Transcript runs
   inside the real-time kernel, and as a console program that runs under
   Wine. Both write the same transcript, one line per step: the step's name,
   what it answered, the last error where the step reads it, and the bytes
   it wrote. Only kernel32 and advapi32 functions are used; no C runtime. */
typedef void* HANDLE;
/* HKEY and HANDLE are both void*, so the compiler does not catch one passed where the other is
   meant. */
typedef void* HKEY;
/* UTF-16 code units are 16 bits here whatever the compiler's wchar_t is. That is why the wide
   strings below are spelled out unit by unit instead of as L"" literals. */
typedef unsigned short WCHAR;
typedef unsigned long long ULL;

/* The predefined key handles are 32-bit values sign-extended to pointer width: 0x80000001 becomes
   0xFFFFFFFF80000001. The step through ULL gives the integer the width of a 64-bit pointer before
   the cast. */
#define HKEY_CURRENT_USER ((HKEY)(ULL)0xFFFFFFFF80000001ULL)
#define HKEY_LOCAL_MACHINE ((HKEY)(ULL)0xFFFFFFFF80000002ULL)

/* The prototypes are written by hand, with 32-bit unsigned and int where Windows uses DWORD, BOOL
   and LSTATUS. A changed parameter has to match the real function exactly, as no system header is
   included to contradict it. */
__declspec(dllimport) unsigned GetLastError(void);
__declspec(dllimport) void SetLastError(unsigned code);
__declspec(dllimport) HANDLE LoadLibraryA(const char* name);
__declspec(dllimport) void* GetProcAddress(HANDLE module, const char* name);
__declspec(dllimport) unsigned GetACP(void);
__declspec(dllimport) unsigned GetOEMCP(void);
__declspec(dllimport) int GetCPInfo(unsigned codePage, void* info);
__declspec(dllimport) int IsValidCodePage(unsigned codePage);
__declspec(dllimport) int MultiByteToWideChar(unsigned cp, unsigned flags, const char* in, int inLength, WCHAR* out,
                                             int outLength);
__declspec(dllimport) int WideCharToMultiByte(unsigned cp, unsigned flags, const WCHAR* in, int inLength, char* out,
                                             int outLength, const char* defaultChar, int* usedDefault);
__declspec(dllimport) int CompareStringW(unsigned locale, unsigned flags, const WCHAR* a, int aLength, const WCHAR* b,
                                        int bLength);
__declspec(dllimport) int CompareStringA(unsigned locale, unsigned flags, const char* a, int aLength, const char* b,
                                        int bLength);
__declspec(dllimport) int CompareStringEx(const WCHAR* name, unsigned flags, const WCHAR* a, int aLength,
                                         const WCHAR* b, int bLength, void* version, void* reserved, ULL param);
__declspec(dllimport) int LCMapStringW(unsigned locale, unsigned flags, const WCHAR* in, int inLength, WCHAR* out,
                                      int outLength);
__declspec(dllimport) int LCMapStringEx(const WCHAR* name, unsigned flags, const WCHAR* in, int inLength, WCHAR* out,
                                       int outLength, void* version, void* reserved, ULL sortHandle);
__declspec(dllimport) int LCMapStringA(unsigned locale, unsigned flags, const char* in, int inLength, char* out,
                                      int outLength);
__declspec(dllimport) int GetStringTypeW(unsigned type, const WCHAR* in, int length, unsigned short* types);
__declspec(dllimport) unsigned LocaleNameToLCID(const WCHAR* name, unsigned flags);
__declspec(dllimport) int LCIDToLocaleName(unsigned locale, WCHAR* name, int length, unsigned flags);
__declspec(dllimport) int GetLocaleInfoW(unsigned locale, unsigned type, WCHAR* data, int length);
__declspec(dllimport) int GetLocaleInfoEx(const WCHAR* name, unsigned type, WCHAR* data, int length);
__declspec(dllimport) int IsValidLocale(unsigned locale, unsigned flags);
__declspec(dllimport) int IsValidLocaleName(const WCHAR* name);
__declspec(dllimport) int EnumSystemLocalesEx(int (*callback)(const WCHAR*, unsigned, ULL), unsigned flags, ULL param, void* reserved);
__declspec(dllimport) int RegCreateKeyExW(HKEY key, const WCHAR* sub, unsigned reserved, WCHAR* cls, unsigned options,
                                         unsigned desired, void* security, HKEY* result, unsigned* disposition);
__declspec(dllimport) int RegCreateKeyExA(HKEY key, const char* sub, unsigned reserved, char* cls, unsigned options,
                                         unsigned desired, void* security, HKEY* result, unsigned* disposition);
__declspec(dllimport) int RegOpenKeyExW(HKEY key, const WCHAR* sub, unsigned options, unsigned desired, HKEY* result);
__declspec(dllimport) int RegOpenKeyExA(HKEY key, const char* sub, unsigned options, unsigned desired, HKEY* result);
__declspec(dllimport) int RegCloseKey(HKEY key);
__declspec(dllimport) int RegSetValueExW(HKEY key, const WCHAR* name, unsigned reserved, unsigned type,
                                        const void* data, unsigned size);
__declspec(dllimport) int RegSetValueExA(HKEY key, const char* name, unsigned reserved, unsigned type,
                                        const void* data, unsigned size);
__declspec(dllimport) int RegQueryValueExW(HKEY key, const WCHAR* name, unsigned* reserved, unsigned* type,
                                          void* data, unsigned* size);
__declspec(dllimport) int RegQueryValueExA(HKEY key, const char* name, unsigned* reserved, unsigned* type, void* data,
                                          unsigned* size);
__declspec(dllimport) int RegEnumKeyExW(HKEY key, unsigned index, WCHAR* name, unsigned* nameLength,
                                       unsigned* reserved, WCHAR* cls, unsigned* classLength, void* lastWrite);
__declspec(dllimport) int RegEnumKeyExA(HKEY key, unsigned index, char* name, unsigned* nameLength,
                                       unsigned* reserved, char* cls, unsigned* classLength, void* lastWrite);
__declspec(dllimport) int RegQueryInfoKeyW(HKEY key, WCHAR* cls, unsigned* classLength, unsigned* reserved,
                                          unsigned* subKeys, unsigned* maxSubKey, unsigned* maxClass,
                                          unsigned* values, unsigned* maxValueName, unsigned* maxValue,
                                          unsigned* security, void* lastWrite);
__declspec(dllimport) int AllocateAndInitializeSid(void* authority, unsigned char count, unsigned a0, unsigned a1,
                                                  unsigned a2, unsigned a3, unsigned a4, unsigned a5, unsigned a6,
                                                  unsigned a7, void** sid);
__declspec(dllimport) void* FreeSid(void* sid);
__declspec(dllimport) unsigned GetLengthSid(void* sid);
__declspec(dllimport) int InitializeSecurityDescriptor(void* descriptor, unsigned revision);
__declspec(dllimport) int SetSecurityDescriptorDacl(void* descriptor, int present, void* dacl, int defaulted);
__declspec(dllimport) unsigned RegisterTraceGuidsW(void* callback, void* context, const void* guid, unsigned count,
                                                  void* registrations, const WCHAR* image, const WCHAR* resource,
                                                  ULL* handle);
__declspec(dllimport) unsigned UnregisterTraceGuids(ULL handle);

#define PROBE_WRITES_CALLERS_BUFFER
/* Must stay ahead of the include so that the header sees the value when it is expanded. */
#define PROBE_TRANSCRIPT_SIZE 65536
#include "probe_transcript.h"

/* Writes bytes in memory order, two lower-case digits each, so 16-bit units appear low byte first:
   0x20ac is written as ac20. A count of 0 gives an empty pair of brackets, which is how steps
   without a usable buffer are shown. */
static void putBytes(const void* data, int count) {
  const unsigned char* p = (const unsigned char*)data;
  put(" [");
  for (int i = 0; i < count; ++i) {
    /* The high nibble goes first, then the low one, then a terminator, because put takes a string:
       0xe9 gives "e9". */
    char two[3] = {"0123456789abcdef"[p[i] >> 4], "0123456789abcdef"[p[i] & 15], 0};
    put(two);
  }
  put("]");
}

/* Leaves the line open. The caller appends its own fields and has to write the newline itself. */
static void begin(const char* name, ULL value) {
  put(name);
  put(" = ");
  putHex(value);
}

/* "name = value error e [bytes]" */
static void lineBytes(const char* name, ULL value, const void* data, int count) {
  /* The last error is read before anything is written, so that output cannot replace it. Callers
     place the probed call in the argument list; it has therefore finished by the time this line
     runs, and the error belongs to it unless it left the old one standing. */
  const unsigned error = GetLastError();
  begin(name, value);
  put(" error ");
  putHex(error);
  putBytes(data, count);
  put("\n");
}

/* n counts bytes, not elements, so callers pass sizeof of the array. A 16-bit unit that was not
   written afterwards reads 0xEEEE. */
static void fill(void* p, int n, unsigned char value) {
  for (int i = 0; i < n; ++i) ((unsigned char*)p)[i] = value;
}

static int length16(const WCHAR* text) {
  int n = 0;
  while (text[n]) ++n;
  return n;
}

#define MB_PRECOMPOSED 1
#define MB_ERR_INVALID_CHARS 8
#define WC_NO_BEST_FIT_CHARS 0x400
#define WC_ERR_INVALID_CHARS 0x80
#define NORM_IGNORECASE 1
#define LCMAP_LOWERCASE 0x100
#define LCMAP_UPPERCASE 0x200
#define LOCALE_SENGLANGUAGE 0x1001
#define LOCALE_SNAME 0x5c
#define LOCALE_IDEFAULTANSICODEPAGE 0x1004
#define LOCALE_IDEFAULTCODEPAGE 0xb
#define LCID_SUPPORTED 2
/* Placed in the last error before a call. If it comes back unchanged, the call did not set the
   error, which is a different answer from setting it to 0. */
#define ERROR_SENTINEL 0x4321

/* One conversion of bytes to units: its result, last error and the
   buffer's bytes (filled with 0xEE first). */
static void toWide(const char* name, unsigned cp, unsigned flags, const char* in, int inLength,
                   int outLength) {
  WCHAR buffer[32];
  fill(buffer, sizeof buffer, 0xEE);
  SetLastError(ERROR_SENTINEL);
  /* A room of 0 also passes a null buffer, which turns the call into a size query. outLength
     counts units and may not exceed the 32 that the buffer holds. */
  const int n = MultiByteToWideChar(cp, flags, in, inLength, outLength ? buffer : 0, outLength);
  /* The dump covers the room offered, not the count returned, so it also shows partial output of a
     failed call and writes past the result. With "abc" and room for 10, 20 bytes are dumped: 6 of
     text and 14 that stay ee if untouched. A room of 32 or more would dump nothing. */
  lineBytes(name, (unsigned)n, buffer, (outLength > 0 && outLength < 32 ? outLength : 0) * 2);
}

/* The counterpart of toWide, with room counted in bytes. defaultChar and the used flag are passed
   only when a step asks for them, because their mere presence can change the answer, as the 65001
   steps test. */
static void toBytes(const char* name, unsigned cp, unsigned flags, const WCHAR* in, int inLength,
                    int outLength, const char* defaultChar, int withUsed) {
  char buffer[48];
  /* 7 is neither of the two BOOL values, so a flag that the call never wrote can be told from one
     it set to 0 or 1. */
  int used = 7;
  fill(buffer, sizeof buffer, 0xEE);
  SetLastError(ERROR_SENTINEL);
  const int n = WideCharToMultiByte(cp, flags, in, inLength, outLength ? buffer : 0, outLength, defaultChar,
                                    withUsed ? &used : 0);
  lineBytes(name, (unsigned)n, buffer, outLength > 0 && outLength < 48 ? outLength : 0);
  if (withUsed) line("  usedDefault", (unsigned)used);
}

/* Every byte of a single-byte code page to units and back. */
static void roundTrip(const char* name, unsigned cp) {
  char bytes[256], back[256];
  WCHAR units[256];
  for (int i = 0; i < 256; ++i) bytes[i] = (char)i;
  /* All 256 byte values go in with an explicit length, since byte 0 is among them and would end a
     terminated string. In a single-byte code page each byte yields one unit, so n should be 256. */
  const int n = MultiByteToWideChar(cp, 0, bytes, 256, units, 256);
  const int m = WideCharToMultiByte(cp, 0, units, n, back, 256, 0, 0);
  /* The contents are compared only if the length is right, and the loop ends at the first byte
     that differs. */
  int same = m == 256;
  for (int i = 0; same && i < 256; ++i) same = bytes[i] == back[i];
  begin(name, (unsigned)n);
  put(" back ");
  putHex((unsigned)m);
  put(" same ");
  putHex((unsigned)same);
  /* 64 bytes are the 32 units for bytes 0x80 to 0x9f, a range in which single-byte code pages
     differ strongly from one another. */
  putBytes(units + 0x80, 64);
  put("\n");
}

/* Runs the code-page queries first, then conversions to units, then conversions to bytes, and last
   the round trips. Most inputs sit on an edge: an odd length, a missing trail byte, a buffer one
   character too small. */
static void probeCodePages(void) {
  /* 1252 and 437 are single-byte pages, 932 is double-byte and 65001 is UTF-8. 1200 names UTF-16,
     which these conversion functions do not take as a code page, and 12345 is there to be refused. */
  static const unsigned pages[] = {1252, 437, 932, 65001, 1200, 12345};
  for (unsigned i = 0; i < sizeof pages / sizeof pages[0]; ++i) {
    unsigned char info[20];
    fill(info, sizeof info, 0xEE);
    SetLastError(ERROR_SENTINEL);
    put("cp ");
    putHex(pages[i]);
    put(" ");
    line("IsValidCodePage", (unsigned)IsValidCodePage(pages[i]));
    SetLastError(ERROR_SENTINEL);
    /* CPINFO holds a 4-byte size, 2 default bytes and 12 lead-byte entries, 18 bytes in all. The 2
       bytes of padding that bring it to 20 are left out of the dump. */
    lineBytes("  GetCPInfo", (unsigned)GetCPInfo(pages[i], info), info, 18);
  }

  toWide("MB.1252.ascii", 1252, 0, "abc", 3, 10);
  /* Length -1 means up to and including the terminator, so the result counts 4 units where the
     step above counts 3. */
  toWide("MB.1252.terminated", 1252, 0, "abc", -1, 10);
  /* An identical call, to show whether a second one answers as the first did. */
  toWide("MB.1252.terminated.again", 1252, 0, "abc", -1, 10);
  /* In 1252, 0x80 is the euro sign and 0x81 has no character assigned, so this shows how an
     unassigned byte is mapped. */
  toWide("MB.1252.high", 1252, 0, "\x80\x81\xe9\xff", 4, 10);
  toWide("MB.1252.sizeQuery", 1252, 0, "\x80\xe9", -1, 0);
  /* Four units are needed and two are offered. The dump shows whether the units that fit were
     written before the call gave up. */
  toWide("MB.1252.short", 1252, 0, "abcd", 4, 2);
  toWide("MB.1252.shortHigh", 1252, 0, "\xe9\xe9\xe9", 3, 2);
  toWide("MB.1252.badFlags", 1252, 0x100, "abc", 3, 10);
  toWide("MB.1252.nullInput", 1252, 0, 0, 3, 10);
  toWide("MB.1252.zeroLength", 1252, 0, "abc", 0, 10);
  toWide("MB.437.high", 437, 0, "\x82\x9b\xb0\xe1", 4, 10);
  toWide("MB.437.short", 437, 0, "abcd", 4, 2);
  /* Two double-byte characters, the same two that begin the nihon array used for the opposite
     direction. */
  toWide("MB.932.kanji", 932, 0, "\x93\xfa\x96\x7b", 4, 10);
  /* 0xb1 and 0xdf are half-width katakana, single bytes in 932 although they are above 0x7f, so
     three bytes give three units. */
  toWide("MB.932.kana", 932, 0, "a\xb1\xdf", 3, 10);
  /* 0x93 is a lead byte, and the counted length ends before any trail byte. The next step repeats
     this with the strict flag. */
  toWide("MB.932.leadAtEnd", 932, 0, "a\x93", 2, 10);
  toWide("MB.932.leadAtEnd.strict", 932, MB_ERR_INVALID_CHARS, "a\x93", 2, 10);
  /* 0x81 is a lead byte, but 0x20 lies below 0x40, the lowest trail byte. */
  toWide("MB.932.badTrail", 932, 0, "\x81\x20", 2, 10);
  /* The characters take 1, 2, 3 and 4 bytes, 10 together, and become 5 units because the last one
     needs a surrogate pair. The size query below also counts the terminator, which makes 6. */
  toWide("MB.65001.valid", 65001, 0, "a\xc3\xa9\xe2\x82\xac\xf0\x9f\x98\x80", 10, 10);
  toWide("MB.65001.sizeQuery", 65001, 0, "a\xc3\xa9\xe2\x82\xac\xf0\x9f\x98\x80", -1, 0);
  /* 0xc3 announces a two-byte sequence, but 0x28 is a plain parenthesis and no continuation byte.
     The result shows whether it is kept as a character of its own. */
  toWide("MB.65001.invalid", 65001, 0, "\xc3\x28", 2, 10);
  toWide("MB.65001.invalid.strict", 65001, MB_ERR_INVALID_CHARS, "\xc3\x28", 2, 10);
  /* An overlong form: two bytes that would decode to the slash, which UTF-8 allows only as the
     single byte 0x2f. */
  toWide("MB.65001.overlong", 65001, 0, "\xc0\xaf", 2, 10);
  /* The three-byte pattern for U+D800, a surrogate, which well-formed UTF-8 may not contain. */
  toWide("MB.65001.surrogate", 65001, 0, "\xed\xa0\x80", 3, 10);
  /* The first two of the euro sign's three bytes, cut off by the length. */
  toWide("MB.65001.truncated", 65001, 0, "a\xe2\x82", 3, 10);
  toWide("MB.65001.surrogate.strict", 65001, MB_ERR_INVALID_CHARS, "\xed\xa0\x80", 3, 10);
  /* One character that needs two units, with room for one, so a pair would have to be split to
     fill the buffer. */
  toWide("MB.65001.short", 65001, 0, "\xf0\x9f\x98\x80", 4, 1);
  toWide("MB.65001.badFlags", 65001, MB_PRECOMPOSED, "a", 1, 10);
  toWide("MB.12345", 12345, 0, "a", 1, 10);

  /* The euro sign exists in 1252 but not in 437, so the same text is fully mapped by one page and
     not by the other. */
  static const WCHAR euro[] = {0x20ac, 0xe9, 'a', 0};
  static const WCHAR cjk[] = {'a', 0x4e00, 0};
  /* In 932 these units take 2, 2 and 1 bytes, 6 with the terminator. The step with room for 3
     therefore runs out in the middle of the second character. */
  static const WCHAR nihon[] = {0x65e5, 0x672c, 0xff71, 0};
  /* UTF-8 needs 1, 2, 3 and 4 bytes for these characters, 11 with the terminator. With room for 4,
     the first two characters use 3 bytes and the euro sign no longer fits. */
  static const WCHAR emoji[] = {'a', 0xe9, 0x20ac, 0xd83d, 0xde00, 0};
  /* A high surrogate followed by a letter instead of its low half. It is converted once leniently
     and once with WC_ERR_INVALID_CHARS. */
  static const WCHAR lone[] = {'a', 0xd800, 'b', 0};
  static const WCHAR ascii[] = {'h', 'i', 0};
  toBytes("WC.1252.ascii", 1252, 0, ascii, 2, 8, 0, 1);
  toBytes("WC.1252.high", 1252, 0, euro, -1, 8, 0, 1);
  toBytes("WC.1252.unmapped", 1252, 0, cjk, -1, 8, 0, 1);
  toBytes("WC.1252.unmapped.default", 1252, 0, cjk, -1, 8, "*", 1);
  toBytes("WC.1252.sizeQuery", 1252, 0, euro, -1, 0, 0, 0);
  toBytes("WC.1252.short", 1252, 0, euro, -1, 2, 0, 0);
  toBytes("WC.437.high", 437, 0, euro, -1, 8, 0, 1);
  toBytes("WC.932.kanji", 932, 0, nihon, -1, 8, 0, 1);
  toBytes("WC.932.short", 932, 0, nihon, -1, 3, 0, 0);
  toBytes("WC.65001.valid", 65001, 0, emoji, -1, 16, 0, 0);
  toBytes("WC.65001.sizeQuery", 65001, 0, emoji, -1, 0, 0, 0);
  toBytes("WC.65001.lone", 65001, 0, lone, -1, 16, 0, 0);
  toBytes("WC.65001.lone.strict", 65001, WC_ERR_INVALID_CHARS, lone, -1, 16, 0, 0);
  /* The text is plain ASCII, so no default character is ever needed. This step and the next
     therefore test only whether 65001 accepts the extra argument. */
  toBytes("WC.65001.withDefault", 65001, 0, ascii, -1, 16, "?", 0);
  toBytes("WC.65001.withUsed", 65001, 0, ascii, -1, 16, 0, 1);
  toBytes("WC.65001.short", 65001, 0, emoji, -1, 4, 0, 0);
  toBytes("WC.1252.nullInput", 1252, 0, 0, 3, 8, 0, 0);
  toBytes("WC.12345", 12345, 0, ascii, 2, 8, 0, 0);

  roundTrip("RoundTrip.1252", 1252);
  roundTrip("RoundTrip.437", 437);
  /* Every double-byte character of lead byte 0x88 in 932 to units and back. */
  char dbcs[2 * 188], back[2 * 188];
  /* One unit for each of the 188 pairs, provided that every pair converts to a single unit. */
  WCHAR units[188];
  int k = 0;
  /* Trail bytes run from 0x40 to 0xfc without 0x7f, which 932 does not use: 189 values less one is
     188, so k ends at 376 and fills dbcs exactly. */
  for (int t = 0x40; t <= 0xfc; ++t) {
    if (t == 0x7f) continue;
    dbcs[k++] = (char)0x88;
    dbcs[k++] = (char)t;
  }
  const int n = MultiByteToWideChar(932, 0, dbcs, k, units, 188);
  const int m = WideCharToMultiByte(932, 0, units, n, back, sizeof back, 0, 0);
  /* A pair without a character of its own can come back as something else, so same is an answer to
     record and not a condition that has to hold. */
  int same = m == k;
  for (int i = 0; same && i < k; ++i) same = dbcs[i] == back[i];
  begin("RoundTrip.932.lead88", (unsigned)n);
  put(" back ");
  putHex((unsigned)m);
  put(" same ");
  putHex((unsigned)same);
  /* Twenty units from index 90, which belongs to trail byte 0x9b because 0x7f was skipped (0x9b -
     0x41 = 90). The kanji of this lead byte begin at trail 0x9f, index 94, so the dump covers the
     border between unassigned and assigned pairs. */
  putBytes(units + 90, 40);
  put("\n");
}

static const WCHAR wAbc[] = {'a', 'b', 'c', 0};
static const WCHAR wABC[] = {'A', 'B', 'C', 0};
static const WCHAR wAbd[] = {'a', 'b', 'd', 0};
static const WCHAR wB[] = {'b', 0};
static const WCHAR wUmlaut[] = {'a', 'b', 'c', 0xe4, 0xf6, 0xdf, 0xc9, 0};
static const WCHAR wEnUs[] = {'e', 'n', '-', 'U', 'S', 0};
static const WCHAR wDeDe[] = {'d', 'e', '-', 'D', 'E', 0};
static const WCHAR wJaJp[] = {'j', 'a', '-', 'J', 'P', 0};
static const WCHAR wBogus[] = {'x', 'x', '-', 'Y', 'Y', 0};
static const WCHAR wEmpty[] = {0};

static void probeCompare(void) {
  /* US English, German and Japanese. The loop bound is written as 3 and has to follow the table. */
  static const unsigned locales[] = {0x409, 0x407, 0x411};
  for (unsigned i = 0; i < 3; ++i) {
    put("locale ");
    putHex(locales[i]);
    put("\n");
    const unsigned l = locales[i];
    /* Set once for the eight comparisons, so an error left by one of them can still be showing in
       the lines after it. */
    SetLastError(ERROR_SENTINEL);
    /* A comparison answers 1 for less, 2 for equal and 3 for greater; 0 means failure. */
    lineError("  CompareStringW.case", (unsigned)CompareStringW(l, 0, wAbc, -1, wABC, -1));
    lineError("  CompareStringW.ignoreCase", (unsigned)CompareStringW(l, NORM_IGNORECASE, wAbc, -1, wABC, -1));
    lineError("  CompareStringW.less", (unsigned)CompareStringW(l, 0, wAbc, -1, wAbd, -1));
    lineError("  CompareStringW.greater", (unsigned)CompareStringW(l, 0, wB, -1, wAbc, -1));
    /* Only "ab" is compared on both sides, so the differing third letters do not count and the
       strings are equal. */
    lineError("  CompareStringW.counted", (unsigned)CompareStringW(l, 0, wAbc, 2, wAbd, 2));
    lineError("  CompareStringW.prefix", (unsigned)CompareStringW(l, 0, wAbc, 2, wAbc, -1));
    /* One length is -1 and the other is counted. The terminator takes no part in the comparison,
       so both sides are three letters long. */
    lineError("  CompareStringA.ignoreCase", (unsigned)CompareStringA(l, NORM_IGNORECASE, "abc", -1, "ABC", 3));
    lineError("  CompareStringA.less", (unsigned)CompareStringA(l, 0, "abc", 3, "abd", -1));
    WCHAR mapped[16];
    fill(mapped, sizeof mapped, 0xEE);
    SetLastError(ERROR_SENTINEL);
    /* Seven letters and the terminator make 16 bytes. The 20 dumped include two more units, which
       should still hold the fill. */
    lineBytes("  LCMapStringW.upper", (unsigned)LCMapStringW(l, LCMAP_UPPERCASE, wUmlaut, -1, mapped, 16),
              mapped, 20);
    fill(mapped, sizeof mapped, 0xEE);
    /* A counted input without terminator gives a result without one: 6 bytes of text, then 4 of
       fill in the dump. */
    lineBytes("  LCMapStringW.lower", (unsigned)LCMapStringW(l, LCMAP_LOWERCASE, wABC, 3, mapped, 16), mapped,
              10);
    char narrow[16];
    fill(narrow, sizeof narrow, 0xEE);
    /* The byte 0xe9 is read through the locale's ANSI code page. It is a letter in 1252, but in
       932, which the Japanese locale uses, it is a lead byte and the terminator follows it. */
    lineBytes("  LCMapStringA.upper", (unsigned)LCMapStringA(l, LCMAP_UPPERCASE, "ab\xe9", -1, narrow, 16),
              narrow, 6);
  }
  SetLastError(ERROR_SENTINEL);
  lineError("CompareStringW.badFlags", (unsigned)CompareStringW(0x409, 0x40000000, wAbc, -1, wABC, -1));
  SetLastError(ERROR_SENTINEL);
  lineError("CompareStringW.null", (unsigned)CompareStringW(0x409, 0, 0, -1, wABC, -1));
  SetLastError(ERROR_SENTINEL);
  lineError("CompareStringEx.enUS", (unsigned)CompareStringEx(wEnUs, NORM_IGNORECASE, wAbc, -1, wABC, -1, 0, 0, 0));
  SetLastError(ERROR_SENTINEL);
  lineError("CompareStringEx.counted", (unsigned)CompareStringEx(wDeDe, 0, wAbc, 3, wAbd, 3, 0, 0, 0));
  WCHAR mapped[8];
  fill(mapped, sizeof mapped, 0xEE);
  SetLastError(ERROR_SENTINEL);
  lineBytes("LCMapStringEx.upper", (unsigned)LCMapStringEx(wDeDe, LCMAP_UPPERCASE, wAbc, -1, mapped, 8, 0, 0, 0),
            mapped, 16);
  SetLastError(ERROR_SENTINEL);
  /* No output buffer and a room of 0 ask for the length, 8 units with the terminator. The call is
     repeated below to compare a second answer with the first. */
  lineError("LCMapStringW.sizeQuery", (unsigned)LCMapStringW(0x409, LCMAP_UPPERCASE, wUmlaut, -1, 0, 0));
  SetLastError(ERROR_SENTINEL);
  lineError("LCMapStringW.sizeQuery.again", (unsigned)LCMapStringW(0x409, LCMAP_UPPERCASE, wUmlaut, -1, 0, 0));
  fill(mapped, sizeof mapped, 0xEE);
  SetLastError(ERROR_SENTINEL);
  lineBytes("LCMapStringW.short", (unsigned)LCMapStringW(0x409, LCMAP_UPPERCASE, wUmlaut, -1, mapped, 3), mapped,
            6);
  SetLastError(ERROR_SENTINEL);
  /* Together the two flags make 0x300, the value Windows defines as LCMAP_TITLECASE, so they are
     not simply a contradiction. */
  lineError("LCMapStringW.bothCases", (unsigned)LCMapStringW(0x409, LCMAP_UPPERCASE | LCMAP_LOWERCASE, wAbc, -1,
                                                                  mapped, 8));
  unsigned short types[8];
  /* Seven characters of different kinds and the terminator give 8 type masks, which fill the 16
     bytes of types exactly. */
  static const WCHAR kinds[] = {'A', 'z', '5', ' ', ',', 0xe9, 0x3000, 0};
  fill(types, sizeof types, 0xEE);
  SetLastError(ERROR_SENTINEL);
  lineBytes("GetStringTypeW.ctype1", (unsigned)GetStringTypeW(1, kinds, -1, types), types, 16);
  static const WCHAR han[] = {'a', 0x4e00, 0};
  fill(types, sizeof types, 0xEE);
  /* Two units are classified, so 4 bytes are expected. The dump takes 6 to show whether a third
     mask was written. */
  lineBytes("GetStringTypeW.han", (unsigned)GetStringTypeW(1, han, 2, types), types, 6);
  fill(types, sizeof types, 0xEE);
  lineBytes("GetStringTypeW.none", (unsigned)GetStringTypeW(1, kinds, 0, types), types, 4);
}

/* Shared between countLocale and probeLocales, which must reset it before each enumeration. */
static unsigned enumerated;
/* Stops at the first locale. */
static int countLocale(const WCHAR* name, unsigned flags, ULL param) {
  (void)name, (void)flags, (void)param;
  ++enumerated;
  /* Returning 0 stops the enumeration, which keeps the count independent of how many locales the
     system has installed. */
  return 0;
}

static void probeLocales(void) {
  line("GetACP", GetACP());
  line("GetOEMCP", GetOEMCP());
  /* names and labels run in parallel: entry i of one describes entry i of the other, and the loop
     bound of 5 must match both. */
  static const WCHAR* names[] = {wEnUs, wDeDe, wJaJp, wBogus, wEmpty};
  static const char* labels[] = {"en-US", "de-DE", "ja-JP", "xx-YY", "empty"};
  for (unsigned i = 0; i < 5; ++i) {
    put("name ");
    put(labels[i]);
    put("\n");
    SetLastError(ERROR_SENTINEL);
    lineError("  LocaleNameToLCID", LocaleNameToLCID(names[i], 0));
    lineError("  IsValidLocaleName", (unsigned)IsValidLocaleName(names[i]));
  }
  static const unsigned lcids[] = {0x409, 0x407, 0x411, 0x1234};
  for (unsigned i = 0; i < 4; ++i) {
    WCHAR name[16];
    put("lcid ");
    putHex(lcids[i]);
    put("\n");
    fill(name, sizeof name, 0xEE);
    SetLastError(ERROR_SENTINEL);
    /* 14 bytes are 7 units: a name such as en-US takes 6 with its terminator, leaving one unit to
       show a write past the end. */
    lineBytes("  LCIDToLocaleName", (unsigned)LCIDToLocaleName(lcids[i], name, 16, 0), name, 14);
    /* Only the known identifiers are repeated here. 0x1234 gets its second call after the loop. */
    if (lcids[i] != 0x1234) {
      fill(name, sizeof name, 0xEE);
      SetLastError(ERROR_SENTINEL);
      const int n = LCIDToLocaleName(lcids[i], name, 16, 0);
      /* n counts units including the terminator, so it is doubled for bytes. The range check keeps
         a zero, negative or oversized answer from making the dump read outside the 16-unit array. */
      lineBytes("  LCIDToLocaleName.again", (unsigned)n, name, n > 0 && n <= 16 ? n * 2 : 0);
    }
    SetLastError(ERROR_SENTINEL);
    lineError("  IsValidLocale", (unsigned)IsValidLocale(lcids[i], LCID_SUPPORTED));
    WCHAR data[16];
    fill(data, sizeof data, 0xEE);
    SetLastError(ERROR_SENTINEL);
    int n = GetLocaleInfoW(lcids[i], LOCALE_SENGLANGUAGE, data, 16);
    lineBytes("  GetLocaleInfoW.language", (unsigned)n, data, n > 0 && n <= 16 ? n * 2 : 0);
    fill(data, sizeof data, 0xEE);
    SetLastError(ERROR_SENTINEL);
    /* The code page comes back as decimal text and not as a number: "1252" is 5 units with its
       terminator, dumped as 10 bytes. */
    n = GetLocaleInfoW(lcids[i], LOCALE_IDEFAULTANSICODEPAGE, data, 16);
    lineBytes("  GetLocaleInfoW.ansiCodePage", (unsigned)n, data, n > 0 && n <= 16 ? n * 2 : 0);
    fill(data, sizeof data, 0xEE);
    SetLastError(ERROR_SENTINEL);
    n = GetLocaleInfoW(lcids[i], LOCALE_IDEFAULTCODEPAGE, data, 16);
    lineBytes("  GetLocaleInfoW.oemCodePage", (unsigned)n, data, n > 0 && n <= 16 ? n * 2 : 0);
  }
  WCHAR name[16];
  /* The same failing call again. */
  fill(name, sizeof name, 0xEE);
  SetLastError(ERROR_SENTINEL);
  lineBytes("LCIDToLocaleName.bad.again", (unsigned)LCIDToLocaleName(0x1234, name, 16, 0), name, 14);
  SetLastError(ERROR_SENTINEL);
  lineError("LCIDToLocaleName.sizeQuery", (unsigned)LCIDToLocaleName(0x407, 0, 0, 0));
  fill(name, sizeof name, 0xEE);
  SetLastError(ERROR_SENTINEL);
  /* The name de-DE needs 6 units and gets 3, so the dump covers exactly the room offered. */
  lineBytes("LCIDToLocaleName.short", (unsigned)LCIDToLocaleName(0x407, name, 3, 0), name, 6);
  WCHAR data[16];
  fill(data, sizeof data, 0xEE);
  SetLastError(ERROR_SENTINEL);
  int n = GetLocaleInfoEx(wJaJp, LOCALE_SNAME, data, 16);
  lineBytes("GetLocaleInfoEx.name", (unsigned)n, data, n > 0 && n <= 16 ? n * 2 : 0);
  SetLastError(ERROR_SENTINEL);
  lineError("GetLocaleInfoW.sizeQuery", (unsigned)GetLocaleInfoW(0x407, LOCALE_SENGLANGUAGE, 0, 0));
  SetLastError(ERROR_SENTINEL);
  lineError("GetLocaleInfoW.short", (unsigned)GetLocaleInfoW(0x407, LOCALE_SENGLANGUAGE, data, 2));
  /* Cleared first, so that the "called" line below counts this enumeration alone. */
  enumerated = 0;
  SetLastError(ERROR_SENTINEL);
  lineError("EnumSystemLocalesEx", (unsigned)EnumSystemLocalesEx(countLocale, 0, 0, 0));
  line("  called", enumerated);
}

/* A path relative to the root key passed with it, so it has no leading backslash. The doubled
   backslash is a single unit. */
static const WCHAR wKey[] = {'S', 'o', 'f', 't', 'w', 'a', 'r', 'e', '\\', 'O', 'r', 'v', 'a', 'n', 'e', 'P',
                             'r', 'o', 'b', 'e', 0};

/* size is the room offered in bytes and must not exceed the 40 of data, because the call is told
   it may write that much. A size of 0 passes a null buffer and asks for the length only. */
static void queryValue(HKEY key, const char* label, const WCHAR* name, unsigned size) {
  unsigned char data[40];
  /* bytes goes in as the room and comes out as the size the call reports, so it has to be a copy
     of size. The 0xEE in type shows whether the type was written. */
  unsigned type = 0xEE, bytes = size;
  fill(data, sizeof data, 0xEE);
  SetLastError(ERROR_SENTINEL);
  const int r = RegQueryValueExW(key, name, 0, &type, size ? data : 0, &bytes);
  /* Registry functions return their error code directly, so the result is printed without the last
     error. */
  begin(label, (unsigned)r);
  put(" type ");
  putHex(type);
  put(" size ");
  putHex(bytes);
  /* The offered room is dumped, not the reported size, which can be larger than the buffer when
     the value did not fit. */
  putBytes(data, size < 40 ? (int)size : 40);
  put("\n");
}

/* The steps depend on their order: the key is created first, then values are written before they
   are read, and subkeys are created before they are listed and counted. All of it goes through
   key, which stays open until the end. */
static void probeRegistry(void) {
  HKEY key = 0, sub = 0;
  unsigned disposition = 0xEE;
  SetLastError(ERROR_SENTINEL);
  int r = RegCreateKeyExW(HKEY_CURRENT_USER, wKey, 0, 0, 0, 0xF003F, 0, &key, &disposition);
  line("RegCreateKeyExW", (unsigned)r);
  /* 1 stands for a key that was created and 2 for one that already existed, so this line depends
     on what the registry held before the run. The second creation below should answer 2. */
  line("  disposition", disposition);
  /* Only whether there is a handle is written, since its value may differ from run to run. */
  line("  key", key != 0);
  r = RegCreateKeyExW(HKEY_CURRENT_USER, wKey, 0, 0, 0, 0xF003F, 0, &sub, &disposition);
  line("RegCreateKeyExW.again", (unsigned)r);
  line("  disposition", disposition);
  /* Closes the second handle only; key refers to the same registry key and remains usable. */
  RegCloseKey(sub);

  static const WCHAR vSz[] = {'s', 'z', 0}, vExpand[] = {'e', 'x', 'p', 'a', 'n', 'd', 0},
                     vMulti[] = {'m', 'u', 'l', 't', 'i', 0}, vDword[] = {'d', 'w', 'o', 'r', 'd', 0},
                     vQword[] = {'q', 'w', 'o', 'r', 'd', 0}, vBinary[] = {'b', 'i', 'n', 0},
                     vNone[] = {'n', 'o', 'n', 'e', 0}, vMissing[] = {'m', 'i', 's', 's', 0};
  static const WCHAR sz[] = {'h', 0xe9, 'l', 'l', 'o', 0};
  static const WCHAR expand[] = {'%', 'T', 'E', 'M', 'P', '%', 0};
  /* Two strings, "a" and "bc", each with its terminator, then one more zero that ends the list: 6
     units, 12 bytes. */
  static const WCHAR multi[] = {'a', 0, 'b', 'c', 0, 0};
  const unsigned dword = 0x12345678;
  const ULL qword = 0x1122334455667788ULL;
  static const unsigned char binary[] = {1, 2, 0, 0xff, 0x80};
  /* Sizes are in bytes and include the terminator: 6 units give 12. */
  line("RegSetValueExW.sz", (unsigned)RegSetValueExW(key, vSz, 0, 1, sz, sizeof sz));
  line("RegSetValueExW.expand", (unsigned)RegSetValueExW(key, vExpand, 0, 2, expand, sizeof expand));
  line("RegSetValueExW.multi", (unsigned)RegSetValueExW(key, vMulti, 0, 7, multi, sizeof multi));
  line("RegSetValueExW.dword", (unsigned)RegSetValueExW(key, vDword, 0, 4, &dword, 4));
  line("RegSetValueExW.qword", (unsigned)RegSetValueExW(key, vQword, 0, 11, &qword, 8));
  line("RegSetValueExW.binary", (unsigned)RegSetValueExW(key, vBinary, 0, 3, binary, sizeof binary));
  line("RegSetValueExW.none", (unsigned)RegSetValueExW(key, vNone, 0, 0, 0, 0));
  /* The 5 bytes include the terminator. The text is written through the narrow function and read
     back below through the wide one, which shows how 0xe9 was converted. */
  line("RegSetValueExA.sz", (unsigned)RegSetValueExA(key, "narrow", 0, 1, "caf\xe9", 5));
  /* Offers 3 bytes for a four-byte type. The dword query below shows which contents the value has
     after this attempt. */
  line("RegSetValueExW.badDwordSize", (unsigned)RegSetValueExW(key, vDword, 0, 4, &dword, 3));
  queryValue(key, "RegQueryValueExW.sz", vSz, 40);
  queryValue(key, "RegQueryValueExW.expand", vExpand, 40);
  queryValue(key, "RegQueryValueExW.multi", vMulti, 40);
  queryValue(key, "RegQueryValueExW.dword", vDword, 40);
  queryValue(key, "RegQueryValueExW.qword", vQword, 40);
  queryValue(key, "RegQueryValueExW.binary", vBinary, 40);
  queryValue(key, "RegQueryValueExW.none", vNone, 40);
  queryValue(key, "RegQueryValueExW.sizeOnly", vSz, 0);
  /* Room for 4 of the 12 bytes, to show the error, the reported size and whether anything was
     copied. */
  queryValue(key, "RegQueryValueExW.short", vSz, 4);
  queryValue(key, "RegQueryValueExW.missing", vMissing, 40);
  {
    char data[16];
    unsigned type = 0xEE, bytes = sizeof data;
    fill(data, sizeof data, 0xEE);
    /* Stored as 12 bytes of units but read as narrow text, which takes 6 in a single-byte code
       page. The 8 dumped bytes reach two past that. */
    r = RegQueryValueExA(key, "sz", 0, &type, data, &bytes);
    begin("RegQueryValueExA.sz", (unsigned)r);
    put(" type ");
    putHex(type);
    put(" size ");
    putHex(bytes);
    putBytes(data, 8);
    put("\n");
    static const WCHAR vNarrow[] = {'n', 'a', 'r', 'r', 'o', 'w', 0};
    queryValue(key, "RegQueryValueExW.narrow", vNarrow, 40);
  }

  static const WCHAR kB[] = {'B', 'e', 't', 'a', 0}, kA[] = {'a', 'l', 'p', 'h', 'a', 0};
  HKEY child = 0;
  /* Beta is created before alpha on purpose of order: by unit value B (0x42) precedes a (0x61),
     while with case ignored alpha comes first. The enumeration below shows which order the
     registry uses. */
  line("RegCreateKeyExW.beta", (unsigned)RegCreateKeyExW(key, kB, 0, 0, 0, 0xF003F, 0, &child, 0));
  RegCloseKey(child);
  line("RegCreateKeyExA.alpha", (unsigned)RegCreateKeyExA(key, "alpha", 0, 0, 0, 0xF003F, 0, &child, 0));
  RegCloseKey(child);
  /* Two subkeys are created here, so on a key with no others index 2 is one past the end and shows
     how the list finishes. */
  for (unsigned i = 0; i < 3; ++i) {
    WCHAR name[16];
    /* Goes in as the room in units, terminator included, and comes out as the name's length
       without it. It must be set again for every call. */
    unsigned length = 16;
    fill(name, sizeof name, 0xEE);
    r = RegEnumKeyExW(key, i, name, &length, 0, 0, 0, 0);
    begin("RegEnumKeyExW", (unsigned)r);
    put(" length ");
    putHex(length);
    putBytes(name, 12);
    put("\n");
  }
  {
    WCHAR name[16];
    /* Both names are longer than 3 units, so the buffer is too small whichever of them comes
       first. */
    unsigned length = 3;
    fill(name, sizeof name, 0xEE);
    r = RegEnumKeyExW(key, 0, name, &length, 0, 0, 0, 0);
    begin("RegEnumKeyExW.short", (unsigned)r);
    put(" length ");
    putHex(length);
    put("\n");
    char narrow[16];
    /* The call above may have changed length, so it is restored before it serves as the room for
       the narrow name. */
    length = 16;
    fill(narrow, sizeof narrow, 0xEE);
    r = RegEnumKeyExA(key, 1, narrow, &length, 0, 0, 0, 0);
    begin("RegEnumKeyExA", (unsigned)r);
    put(" length ");
    putHex(length);
    putBytes(narrow, 6);
    put("\n");
  }
  {
    unsigned subKeys = 0xEE, maxSub = 0xEE, values = 0xEE, maxName = 0xEE, maxValue = 0xEE;
    /* The longest value name is 6 units (expand, narrow), the longest subkey name 5 (alpha), and
       the largest data 14 bytes, the expand string's 7 units, if the key holds only what was
       written above. */
    r = RegQueryInfoKeyW(key, 0, 0, 0, &subKeys, &maxSub, 0, &values, &maxName, &maxValue, 0, 0);
    begin("RegQueryInfoKeyW", (unsigned)r);
    put(" subKeys ");
    putHex(subKeys);
    put(" maxSubKey ");
    putHex(maxSub);
    put(" values ");
    putHex(values);
    put(" maxValueName ");
    putHex(maxName);
    put(" maxValue ");
    putHex(maxValue);
    put("\n");
  }
  {
    HKEY opened = 0;
    /* The subkey was created as alpha, so success here means that names are matched without regard
       to case. */
    r = RegOpenKeyExA(key, "ALPHA", 0, 0x20019, &opened);
    line("RegOpenKeyExA.otherCase", (unsigned)r);
    RegCloseKey(opened);
    static const WCHAR kMissing[] = {'g', 'a', 'm', 'm', 'a', 0};
    /* A marker that is no real handle. Printing it after the failed open shows whether the call
       overwrote the result, and it is not closed. */
    opened = (HKEY)(ULL)0x5555;
    r = RegOpenKeyExW(key, kMissing, 0, 0x20019, &opened);
    line("RegOpenKeyExW.missing", (unsigned)r);
    line("  result", (ULL)opened);
  }
  HANDLE advapi = LoadLibraryA("advapi32.dll");
  /* Only looks the function up and never calls it. The answer is reduced to 1 or 0 because an
     address would differ between builds. */
  line("RegDeleteKeyW.bound", advapi != 0 && GetProcAddress(advapi, "RegDeleteKeyW") != 0);
  line("RegCloseKey", (unsigned)RegCloseKey(key));
  /* The same handle a second time, to record the answer for one that is already closed. No step
     may use key after this. */
  line("RegCloseKey.again", (unsigned)RegCloseKey(key));
}

static void probeSecurity(void) {
  unsigned char authority[6] = {0, 0, 0, 0, 0, 5};
  /* A marker that shows below whether the call stored a pointer; the pointer itself would vary
     between runs. */
  void* sid = (void*)(ULL)0x77;
  SetLastError(ERROR_SENTINEL);
  lineError("AllocateAndInitializeSid",
            (unsigned)AllocateAndInitializeSid(authority, 1, 18, 0, 0, 0, 0, 0, 0, 0, &sid));
  line("  sidChanged", sid != (void*)(ULL)0x77);
  /* A SID laid out by hand: revision 1, one sub-authority, the six-byte authority 5, then 18 as
     four little-endian bytes. Its length is 8 + 4 * 1 = 12, which the next step should report. */
  static unsigned char fakeSid[12] = {1, 1, 0, 0, 0, 0, 0, 5, 18, 0, 0, 0};
  SetLastError(ERROR_SENTINEL);
  lineError("GetLengthSid", GetLengthSid(fakeSid));
  SetLastError(ERROR_SENTINEL);
  lineError("FreeSid.null", (ULL)FreeSid(0));
  unsigned char descriptor[40];
  fill(descriptor, sizeof descriptor, 0xEE);
  SetLastError(ERROR_SENTINEL);
  /* The first 4 bytes are the revision, a reserved byte and the 16-bit control flags. The pointers
     after them are not dumped. */
  lineBytes("InitializeSecurityDescriptor", (unsigned)InitializeSecurityDescriptor(descriptor, 1), descriptor, 4);
  SetLastError(ERROR_SENTINEL);
  /* Needs the descriptor initialised above. The DACL is marked present but is null, which is not
     the same as having none. The descriptor stays in this function and is attached to no object. */
  lineError("SetSecurityDescriptorDacl", (unsigned)SetSecurityDescriptorDacl(descriptor, 1, 0, 0));
  ULL handle = 0x99;
  static const unsigned char guid[16] = {1};
  SetLastError(ERROR_SENTINEL);
  lineError("RegisterTraceGuidsW", RegisterTraceGuidsW(0, 0, guid, 0, 0, 0, 0, &handle));
  /* Passes the constant and not handle, so the answer does not depend on whether the registration
     stored anything. */
  lineError("UnregisterTraceGuids", UnregisterTraceGuids(0x99));
}

/* The order of the probes is the order of the transcript, so both builds have to run them alike
   for their lines to match. The closing "end" shows that every probe returned; without it the run
   stopped partway. */
static void runProbe(void) {
  probeCodePages();
  probeCompare();
  probeLocales();
  probeRegistry();
  probeSecurity();
  put("end\n");
}
