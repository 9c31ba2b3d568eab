/* One probe of the file and I/O functions, built twice: as a kernel DLL
   whose export Transcript runs inside the real-time kernel, and as a console
   program that runs under Wine. Both write the same transcript, one line per
   step: the step's name, its answer and, where the step reads it, the last
   error. Every file it makes lies below C:\orvprobe and is removed again.
   Only kernel32 is used. */
typedef void* HANDLE;
/* The compiler's own wide type, so that L"..." literals can be passed without a cast. The W
   functions expect 16-bit units, hence the target must have a 16-bit wchar_t. */
typedef __WCHAR_TYPE__ WCHAR;
typedef int LONG;
/* A 64-bit count of 100-nanosecond steps since 1601, split into halves with the low one first. The
   halves are unsigned, which probeTimes relies on for values with the top bit set. */
typedef struct {
  unsigned low, high;
} FILETIME;
/* Eight 16-bit fields in the order in which FileTimeToSystemTime writes them; dayOfWeek stands
   between month and day and counts from Sunday as 0. */
typedef struct {
  unsigned short year, month, dayOfWeek, day, hour, minute, second, milliseconds;
} SYSTEMTIME;

/* The prototypes are written by hand, so their widths must match the system's: 32-bit int and
   unsigned, 64-bit handles. Result structures are passed as void pointers, and the probes read
   their fields by byte offset. */
__declspec(dllimport) unsigned GetLastError(void);
__declspec(dllimport) void SetLastError(unsigned code);
__declspec(dllimport) int CloseHandle(HANDLE handle);
__declspec(dllimport) HANDLE CreateFileA(const char* name, unsigned access, unsigned share, void* security,
                                         unsigned disposition, unsigned flags, HANDLE templateFile);
__declspec(dllimport) HANDLE CreateFileW(const WCHAR* name, unsigned access, unsigned share, void* security,
                                         unsigned disposition, unsigned flags, HANDLE templateFile);
__declspec(dllimport) int ReadFile(HANDLE file, void* buffer, unsigned size, unsigned* read, void* overlapped);
__declspec(dllimport) int WriteFile(HANDLE file, const void* data, unsigned size, unsigned* written, void* overlapped);
/* The method is 0 for the start of the file, 1 for the current position and 2 for the end. With a
   null high pointer the distance is a signed 32-bit number; otherwise high supplies its upper
   half. */
__declspec(dllimport) unsigned SetFilePointer(HANDLE file, LONG distance, LONG* high, unsigned method);
__declspec(dllimport) int SetFilePointerEx(HANDLE file, long long distance, long long* position, unsigned method);
__declspec(dllimport) unsigned GetFileSize(HANDLE file, unsigned* high);
__declspec(dllimport) unsigned GetFileType(HANDLE file);
__declspec(dllimport) int GetFileInformationByHandle(HANDLE file, void* information);
__declspec(dllimport) int CreateDirectoryA(const char* path, void* security);
__declspec(dllimport) int CreateDirectoryW(const WCHAR* path, void* security);
__declspec(dllimport) int RemoveDirectoryA(const char* path);
__declspec(dllimport) int RemoveDirectoryW(const WCHAR* path);
__declspec(dllimport) int DeleteFileA(const char* name);
__declspec(dllimport) int DeleteFileW(const WCHAR* name);
__declspec(dllimport) unsigned GetFileAttributesA(const char* name);
__declspec(dllimport) unsigned GetFileAttributesW(const WCHAR* name);
__declspec(dllimport) int GetFileAttributesExA(const char* name, int level, void* information);
__declspec(dllimport) int GetFileAttributesExW(const WCHAR* name, int level, void* information);
__declspec(dllimport) HANDLE FindFirstFileA(const char* pattern, void* data);
__declspec(dllimport) HANDLE FindFirstFileW(const WCHAR* pattern, void* data);
__declspec(dllimport) HANDLE FindFirstFileExA(const char* pattern, int level, void* data, int op, void* filter,
                                              unsigned flags);
__declspec(dllimport) int FindNextFileA(HANDLE search, void* data);
__declspec(dllimport) int FindNextFileW(HANDLE search, void* data);
__declspec(dllimport) int FindClose(HANDLE search);
__declspec(dllimport) unsigned GetFullPathNameA(const char* name, unsigned length, char* buffer, char** part);
__declspec(dllimport) unsigned GetFullPathNameW(const WCHAR* name, unsigned length, WCHAR* buffer, WCHAR** part);
__declspec(dllimport) unsigned GetDriveTypeA(const char* root);
__declspec(dllimport) unsigned GetDriveTypeW(const WCHAR* root);
__declspec(dllimport) unsigned GetLogicalDriveStringsW(unsigned length, WCHAR* buffer);
__declspec(dllimport) int GetVolumeInformationW(const WCHAR* root, WCHAR* volume, unsigned volumeSize,
                                                unsigned* serial, unsigned* component, unsigned* flags,
                                                WCHAR* fileSystem, unsigned fileSystemSize);
__declspec(dllimport) int GetFileInformationByHandleEx(HANDLE file, int infoClass, void* information, unsigned size);
__declspec(dllimport) int SetFileInformationByHandle(HANDLE file, int infoClass, void* information, unsigned size);
__declspec(dllimport) unsigned GetTempFileNameW(const WCHAR* path, const WCHAR* prefix, unsigned unique, WCHAR* name);
__declspec(dllimport) int CompareFileTime(const FILETIME* a, const FILETIME* b);
__declspec(dllimport) int FileTimeToLocalFileTime(const FILETIME* time, FILETIME* local);
__declspec(dllimport) int FileTimeToSystemTime(const FILETIME* time, SYSTEMTIME* fields);

#define GENERIC_READ 0x80000000u
#define GENERIC_WRITE 0x40000000u
#define CREATE_NEW 1
#define CREATE_ALWAYS 2
#define OPEN_EXISTING 3
#define FILE_SHARE_READ 1
#define FILE_SHARE_WRITE 2
/* The create and find functions report failure by this value and not by null, so the probes
   compare with it. */
#define INVALID ((HANDLE)(long long)-1)

#define PROBE_WRITES_CALLERS_BUFFER
#include "probe_transcript.h"

/* "step = text" of a narrow or wide string (wide ones by their low bytes). */
static void stepText(const char* name, const char* value) {
  put(name);
  put(" = '");
  put(value);
  put("'\n");
}

static void stepWide(const char* name, const WCHAR* value) {
  /* Room for 63 characters and the closing zero; a longer text is cut. A unit of 0x80 or more
     becomes '?', so U+00E9 does not appear as a stray byte in the transcript. */
  char narrow[64];
  int i = 0;
  for (; value[i] && i < 63; ++i) narrow[i] = value[i] < 0x80 ? (char)value[i] : '?';
  narrow[i] = 0;
  stepText(name, narrow);
}

/* Stops at the first difference or at the end of a, so the texts are equal only if both stand at
   their zero. Case counts: "B.TXT" is not "b.txt", which lets findAll check the stored spelling. */
static int equal(const char* a, const char* b) {
  while (*a && *a == *b) ++a, ++b;
  return *a == *b;
}

static unsigned u32(const unsigned char* p, int offset) {
  /* Put together byte by byte, low byte first, so the offset need not be aligned. The last byte is
     made unsigned before the shift, as a value of 0x80 or more would otherwise run into the sign
     bit of an int. */
  return p[offset] | (p[offset + 1] << 8) | (p[offset + 2] << 16) | ((unsigned)p[offset + 3] << 24);
}

static void clear(void* p, int n) {
  /* The volatile writes keep the compiler from turning the loop into a call of memset, which would
     need a library besides kernel32. */
  volatile unsigned char* b = (volatile unsigned char*)p;
  for (int i = 0; i < n; ++i) b[i] = 0;
}

/* Handle-based I/O on a file the application opens for writing. */
static void probeWritable(void) {
  /* A call that succeeds may leave the last error as it was, so it is set to a known value before
     the steps that print it. */
  SetLastError(0);
  /* The folder must not exist yet, or this step answers differently. The folder, data.bin, b.txt
     and sub stay behind for the later probes; probeCleanUp removes them. */
  lineError("CreateDirectoryA", CreateDirectoryA("C:\\orvprobe", 0));
  lineError("CreateDirectoryA.again", CreateDirectoryA("C:\\orvprobe", 0));
  lineError("CreateDirectoryA.noParent", CreateDirectoryA("C:\\orvprobe\\none\\x", 0));
  lineError("CreateDirectoryW.sub", CreateDirectoryW(L"C:\\orvprobe\\sub", 0));

  HANDLE file = CreateFileA("C:\\orvprobe\\data.bin", GENERIC_READ | GENERIC_WRITE, 0, 0, CREATE_ALWAYS, 0x80, 0);
  lineError("CreateFileA.createAlways", file != INVALID);
  unsigned char bytes[100];
  /* Each byte holds its own offset, so any bytes read back tell where in the file they came from. */
  for (int i = 0; i < 100; ++i) bytes[i] = (unsigned char)i;
  /* 77 is not the number of bytes written, so the count line shows whether WriteFile really stored
     100. */
  unsigned count = 77;
  lineError("WriteFile", WriteFile(file, bytes, 100, &count, 0));
  line("WriteFile.count", count);
  lineError("SetFilePointer.begin", SetFilePointer(file, 10, 0, 0));
  unsigned char back[16];
  clear(back, sizeof back);
  lineError("ReadFile", ReadFile(file, back, 5, &count, 0));
  line("ReadFile.count", count);
  /* Five bytes from offset 10 are 10 to 14, so the line's value is 10 + 14 * 256 = 3594. */
  line("ReadFile.bytes", back[0] | (back[4] << 8));
  lineError("SetFilePointer.fromEnd", SetFilePointer(file, -1, 0, 2));
  long long position = -1;
  /* Moving by 0 from the current position only asks for it: one byte before the end of 100 is 99.
     The next read wants 10 bytes and gets 1, and the one after it succeeds with a count of 0. */
  lineError("SetFilePointerEx.current", SetFilePointerEx(file, 0, &position, 1));
  line("SetFilePointerEx.position", (unsigned long long)position);
  lineError("ReadFile.last", ReadFile(file, back, 10, &count, 0));
  line("ReadFile.last.count", count);
  lineError("ReadFile.atEnd", ReadFile(file, back, 10, &count, 0));
  line("ReadFile.atEnd.count", count);
  LONG high = 0;
  lineError("SetFilePointer.withHigh", SetFilePointer(file, 3, &high, 0));
  line("SetFilePointer.withHigh.high", (unsigned)high);
  SetLastError(0);
  /* With no high pointer -5 is a true negative distance from the start, so the call must fail and
     leave the position alone. */
  lineError("SetFilePointer.negative", SetFilePointer(file, -5, 0, 0));
  unsigned sizeHigh = 9;
  lineError("GetFileSize", GetFileSize(file, &sizeHigh));
  line("GetFileSize.high", sizeHigh);
  lineError("GetFileType", GetFileType(file));
  /* The attributes lie at offset 0 of this 52-byte structure, the low half of the size at 36 and
     the number of links at 40. */
  unsigned char information[52];
  clear(information, sizeof information);
  lineError("GetFileInformationByHandle", GetFileInformationByHandle(file, information));
  line("GetFileInformationByHandle.attributes", u32(information, 0));
  line("GetFileInformationByHandle.size", u32(information, 36));
  line("GetFileInformationByHandle.links", u32(information, 40));
  line("CloseHandle", CloseHandle(file));

  HANDLE other = CreateFileA("C:\\orvprobe\\b.txt", GENERIC_WRITE, 0, 0, CREATE_NEW, 0, 0);
  lineError("CreateFileA.createNew", other != INVALID);
  CloseHandle(other);
  /* The file was closed just before, so the refusal comes from CREATE_NEW finding the name taken
     and not from a sharing conflict. */
  lineError("CreateFileA.createNew.exists",
            CreateFileA("C:\\orvprobe\\b.txt", GENERIC_WRITE, 0, 0, CREATE_NEW, 0, 0) != INVALID);
  SetLastError(0);
  lineError("CreateFileW.missing",
            CreateFileW(L"C:\\orvprobe\\none.bin", GENERIC_READ | GENERIC_WRITE, 0, 0, OPEN_EXISTING, 0, 0) != INVALID);
}

/* The information classes of an open file, on a file of its own. */
static void probeInformation(void) {
  /* This file is deleted again within the function, since probeSearches counts the entries of the
     folder and would otherwise find one too many. */
  HANDLE file = CreateFileW(L"C:\\orvprobe\\c.bin", GENERIC_READ | GENERIC_WRITE, 0, 0, CREATE_NEW, 0, 0);
  unsigned char bytes[64];
  for (int i = 0; i < 64; ++i) bytes[i] = (unsigned char)i;
  unsigned count = 0;
  WriteFile(file, bytes, 64, &count, 0);
  /* Class 1 fills 24 bytes: the end of file is at offset 8, here 64, the link count at 16 and the
     directory flag at 21. The later call with a size of 8 offers too little room. */
  unsigned char standard[24];
  clear(standard, sizeof standard);
  SetLastError(0);
  lineError("GetFileInformationByHandleEx.standard", GetFileInformationByHandleEx(file, 1, standard, 24));
  line("GetFileInformationByHandleEx.standard.end", u32(standard, 8));
  line("GetFileInformationByHandleEx.standard.links", u32(standard, 16));
  line("GetFileInformationByHandleEx.standard.directory", standard[21]);
  lineError("GetFileInformationByHandleEx.short", GetFileInformationByHandleEx(file, 1, standard, 8));
  unsigned char basic[40];
  clear(basic, sizeof basic);
  SetLastError(0);
  lineError("GetFileInformationByHandleEx.basic", GetFileInformationByHandleEx(file, 0, basic, 40));
  line("GetFileInformationByHandleEx.basic.attributes", u32(basic, 32));
  /* The time changes with each run, so only whether it is set goes into the transcript, which has
     to be the same on both sides. */
  line("GetFileInformationByHandleEx.basic.written", u32(basic, 16) != 0 || u32(basic, 20) != 0);
  /* Class 6 takes the new length as a 64-bit number, low byte first. The file shrinks from 64 to
     20 bytes, which the following GetFileSize confirms. */
  unsigned char end[8] = {20, 0, 0, 0, 0, 0, 0, 0};
  lineError("SetFileInformationByHandle.endOfFile", SetFileInformationByHandle(file, 6, end, 8));
  line("SetFileInformationByHandle.endOfFile.size", GetFileSize(file, 0));
  CloseHandle(file);
  SetLastError(0);
  lineError("GetFileInformationByHandleEx.invalid", GetFileInformationByHandleEx(INVALID, 1, standard, 24));
  DeleteFileW(L"C:\\orvprobe\\c.bin");
  WCHAR name[260];
  SetLastError(0);
  /* With a number other than 0 the function only builds the name and creates no file, so there is
     nothing to remove. It uses the first three letters of the prefix, "orv", followed by the
     number in hexadecimal. */
  lineError("GetTempFileNameW", GetTempFileNameW(L"C:\\orvprobe", L"orvx", 0x1a2b, name));
  stepWide("GetTempFileNameW.name", name);
  lineError("GetTempFileNameW.noPath", GetTempFileNameW(0, L"x", 1, name));
}

/* Opens for reading alone: the kernel's own files, one per path. */
static void probeReadOnly(void) {
  SetLastError(0);
  HANDLE first = CreateFileA("C:\\orvprobe\\data.bin", GENERIC_READ, FILE_SHARE_READ, 0, OPEN_EXISTING, 0, 0);
  lineError("CreateFileA.read", first != INVALID);
  /* The same file in another spelling, opened while the first handle is still open. Each handle
     must keep a position of its own, whatever the two share below. */
  HANDLE second = CreateFileA("C:\\ORVPROBE\\DATA.BIN", GENERIC_READ, FILE_SHARE_READ, 0, OPEN_EXISTING, 0, 0);
  line("CreateFileA.read.again", second != INVALID);
  unsigned char back[16];
  unsigned count = 0;
  line("ReadFile.first", ReadFile(first, back, 4, &count, 0));
  line("ReadFile.first.bytes", back[0] | (back[3] << 8));
  line("ReadFile.second", ReadFile(second, back, 10, &count, 0));
  line("ReadFile.second.bytes", back[0] | (back[9] << 8));
  line("ReadFile.first.again", ReadFile(first, back, 4, &count, 0));
  /* The first handle goes on at 4 although the second has read 10 bytes in between: bytes 4 to 7
     give 4 + 7 * 256 = 1796. */
  line("ReadFile.first.again.bytes", back[0] | (back[3] << 8));
  /* Preset so that the next lines show that a read of zero bytes succeeds and stores 0 as its
     count. */
  count = 5;
  line("ReadFile.read.zero", ReadFile(first, back, 0, &count, 0));
  line("ReadFile.read.zero.count", count);
  line("SetFilePointer.second", SetFilePointer(second, 0, 0, 1));
  unsigned high = 5;
  line("GetFileSize.read", GetFileSize(first, &high));
  line("GetFileSize.read.high", high);
  line("GetFileType.read", GetFileType(first));
  long long position = 0;
  /* From 98 only two of the 100 bytes are left, so the read of 16 returns 2 and the next one
     returns 0, both as successes. */
  line("SetFilePointerEx.read", SetFilePointerEx(first, 98, &position, 0));
  line("SetFilePointerEx.read.position", (unsigned long long)position);
  line("ReadFile.read.tail", ReadFile(first, back, 16, &count, 0));
  line("ReadFile.read.tail.count", count);
  line("ReadFile.read.end", ReadFile(first, back, 16, &count, 0));
  line("ReadFile.read.end.count", count);
  unsigned char information[52];
  line("GetFileInformationByHandle.read", GetFileInformationByHandle(first, information));
  line("CloseHandle.first", CloseHandle(first));
  /* Closing the first handle must not disturb the second, which still stands at 10: bytes 10 and
     11 give 10 + 11 * 256 = 2826. */
  line("ReadFile.second.afterClose", ReadFile(second, back, 2, &count, 0));
  line("ReadFile.second.afterClose.bytes", back[0] | (back[1] << 8));
  line("CloseHandle.second", CloseHandle(second));
  SetLastError(0);
  lineError("CreateFileA.read.missing",
            CreateFileA("C:\\orvprobe\\none.bin", GENERIC_READ, FILE_SHARE_READ, 0, OPEN_EXISTING, 0, 0) != INVALID);
  SetLastError(0);
  /* The count still holds 2 from the last good read, so the line after this one shows whether a
     failing read resets it. */
  lineError("ReadFile.invalidHandle", ReadFile(INVALID, back, 1, &count, 0));
  line("ReadFile.invalidHandle.count", count);
}

static void probeAttributes(void) {
  SetLastError(0);
  lineError("GetFileAttributesA.directory", GetFileAttributesA("C:\\orvprobe"));
  lineError("GetFileAttributesA.file", GetFileAttributesA("C:\\orvprobe\\data.bin"));
  lineError("GetFileAttributesW.file", GetFileAttributesW(L"C:\\orvprobe\\b.txt"));
  lineError("GetFileAttributesA.otherCase", GetFileAttributesA("C:\\OrvProbe\\DATA.bin"));
  /* The folder is found despite its other case, but the file is missing, so the error has to speak
     of the file and not of the path. */
  lineError("DeleteFileA.otherCase", DeleteFileA("C:\\ORVPROBE\\SUB\\none"));
  HANDLE mixed = CreateFileA("C:\\OrvProbe\\B.TXT", GENERIC_READ | GENERIC_WRITE, 0, 0, OPEN_EXISTING, 0, 0);
  lineError("CreateFileA.otherCase", mixed != INVALID);
  CloseHandle(mixed);
  lineError("GetFileAttributesA.missing", GetFileAttributesA("C:\\orvprobe\\none"));
  /* Paired with the step before: there only the last name is missing, here the folder as well, and
     the system has different error codes for the two. */
  lineError("GetFileAttributesA.missingFolder", GetFileAttributesA("C:\\orvprobenone\\none"));
  SetLastError(0);
  lineError("GetFileAttributesA.empty", GetFileAttributesA(""));
  SetLastError(0);
  lineError("GetFileAttributesW.empty", GetFileAttributesW(L""));
  SetLastError(0);
  lineError("CreateDirectoryA.empty", CreateDirectoryA("", 0));
  SetLastError(0);
  lineError("DeleteFileA.empty", DeleteFileA(""));
  SetLastError(0);
  lineError("CreateFileA.empty", CreateFileA("", GENERIC_READ | GENERIC_WRITE, 0, 0, OPEN_EXISTING, 0, 0) != INVALID);
  SetLastError(0);
  lineError("GetFileAttributesA.root", GetFileAttributesA("C:\\"));
  SetLastError(0);
  /* The path starts one folder deep and goes up three times. At the root the surplus steps have no
     effect, so the name asked for is C:\orvprobe_outside. */
  lineError("GetFileAttributesA.outside", GetFileAttributesA("C:\\orvprobe\\..\\..\\..\\orvprobe_outside"));
  SetLastError(0);
  /* In these 36 bytes the attributes are at offset 0, the last-write time at 20 and the low half
     of the size at 32. */
  unsigned char data[36];
  clear(data, sizeof data);
  lineError("GetFileAttributesExA", GetFileAttributesExA("C:\\orvprobe\\data.bin", 0, data));
  line("GetFileAttributesExA.attributes", u32(data, 0));
  line("GetFileAttributesExA.size", u32(data, 32));
  line("GetFileAttributesExA.written", u32(data, 24) != 0 || u32(data, 28) != 0);
  SYSTEMTIME fields;
  line("FileTimeToSystemTime.written", FileTimeToSystemTime((const FILETIME*)(data + 20), &fields));
  /* A limit instead of the year itself, so that the transcript does not depend on the day of the
     run. */
  line("FileTimeToSystemTime.written.recent", fields.year >= 2020);
  lineError("GetFileAttributesExW.directory", GetFileAttributesExW(L"C:\\orvprobe\\sub", 0, data));
  line("GetFileAttributesExW.directory.attributes", u32(data, 0));
  SetLastError(0);
  lineError("GetFileAttributesExA.missing", GetFileAttributesExA("C:\\orvprobe\\none", 0, data));
}

/* The caller has already fetched the first entry into data, so the loop counts it before asking
   for another. The entries may come in any order, as each known name sets its own bit in seen; all
   five together give 31. */
static int findAll(HANDLE search, unsigned char* data, int wide, int* seen) {
  int count = 0;
  do {
    ++count;
    char name[16];
    int i = 0;
    for (; i < 15; ++i) {
      /* In both forms of the find data the name begins at offset 44; the wide form has two bytes
         for each unit, low byte first. */
      const unsigned c = wide ? (unsigned)(data[44 + 2 * i] | (data[45 + 2 * i] << 8)) : data[44 + i];
      name[i] = (char)c;
      if (!c) break;
    }
    name[15] = 0;
    if (equal(name, ".")) *seen |= 1;
    if (equal(name, "..")) *seen |= 2;
    if (equal(name, "b.txt")) *seen |= 4;
    if (equal(name, "data.bin")) *seen |= 8;
    if (equal(name, "sub") && u32(data, 0) == 0x10) *seen |= 16;
  } while (count < 20 && (wide ? FindNextFileW(search, data) : FindNextFileA(search, data)));
  return count;
}

static void probeSearches(void) {
  /* 592 bytes is the size of the wide find data; the narrow form is smaller and fits as well. */
  unsigned char data[592];
  SetLastError(0);
  HANDLE search = FindFirstFileA("C:\\orvprobe\\*", data);
  lineError("FindFirstFileA.all", search != INVALID);
  int seen = 0;
  line("FindNextFileA.all.count", findAll(search, data, 0, &seen));
  lineError("FindNextFileA.all.seen", seen);
  line("FindClose", FindClose(search));
  /* "*.*" matches names without a dot too, so "sub" must be among them and the answers must equal
     those for "*". */
  search = FindFirstFileW(L"C:\\orvprobe\\*.*", data);
  seen = 0;
  line("FindFirstFileW.all.count", findAll(search, data, 1, &seen));
  lineError("FindNextFileW.all.seen", seen);
  FindClose(search);
  /* The upper-case pattern must find b.txt and return the name as it is stored. It is the only
     match, so the next step finds no further entry. */
  search = FindFirstFileExA("C:\\orvprobe\\*.TXT", 0, data, 0, 0, 0);
  lineError("FindFirstFileExA.txt", search != INVALID);
  stepText("FindFirstFileExA.txt.name", (const char*)data + 44);
  lineError("FindNextFileA.txt.end", FindNextFileA(search, data));
  FindClose(search);
  SetLastError(0);
  lineError("FindFirstFileA.noMatch", FindFirstFileA("C:\\orvprobe\\*.none", data) != INVALID);
  lineError("FindFirstFileA.noFolder", FindFirstFileA("C:\\orvprobenone\\*", data) != INVALID);
}

static void probePathsAndVolumes(void) {
  char path[260];
  char* part = 0;
  /* A marker to show that a buffer too short is not written to. The call then returns the size
     needed with the zero, 21 for C:\orvprobe\data.bin, while the call with enough room returns 20
     without it. */
  path[0] = '#';
  line("GetFullPathNameA.short", GetFullPathNameA("C:\\orvprobe\\sub\\..\\data.bin", 5, path, &part));
  line("GetFullPathNameA.short.untouched", path[0] == '#');
  line("GetFullPathNameA", GetFullPathNameA("C:\\orvprobe\\sub\\..\\data.bin", sizeof path, path, &part));
  stepText("GetFullPathNameA.path", path);
  /* The part points into the caller's buffer, so its distance is printed and not its address:
     data.bin starts at 12. 999 stands for a null pointer. */
  line("GetFullPathNameA.part", part ? (unsigned long long)(part - path) : 999);
  WCHAR wide[64];
  WCHAR* widePart = 0;
  line("GetFullPathNameW", GetFullPathNameW(L"C:\\orvprobe\\.\\sub\\", 64, wide, &widePart));
  stepWide("GetFullPathNameW.path", wide);
  /* The path ends in a backslash and so has no file name; the part must be null. */
  line("GetFullPathNameW.part", widePart != 0);
  line("GetDriveTypeA.c", GetDriveTypeA("C:\\"));
  line("GetDriveTypeW.q", GetDriveTypeW(L"Q:\\"));
  WCHAR drives[64];
  /* Which drives exist depends on the machine, so only lower bounds are tested. One drive takes
     "C:\" and a zero, 4 units, and the list's closing zero makes 5; a successful call does not
     count that last one. */
  line("GetLogicalDriveStringsW.needed", GetLogicalDriveStringsW(0, 0) >= 5);
  line("GetLogicalDriveStringsW", GetLogicalDriveStringsW(64, drives) >= 4);
  stepWide("GetLogicalDriveStringsW.first", drives);
  WCHAR volume[32], fileSystem[32];
  unsigned serial = 0, component = 0, flags = 0;
  SetLastError(0);
  lineError("GetVolumeInformationW", GetVolumeInformationW(L"C:\\", volume, 32, &serial, &component, &flags,
                                                               fileSystem, 32));
  stepWide("GetVolumeInformationW.fileSystem", fileSystem);
  line("GetVolumeInformationW.component", component);
  line("GetVolumeInformationW.serial", serial != 0);
  /* Only the two lowest flags, case-sensitive search and preserved case, are printed; the others
     may differ between file systems. */
  line("GetVolumeInformationW.caseBits", flags & 3);
  lineError("GetVolumeInformationW.short", GetVolumeInformationW(L"C:\\", volume, 32, 0, 0, 0, fileSystem, 2));
}

static void probeTimes(void) {
  /* These values catch a signed comparison: low is greater than zero only if its top bit is no
     sign, and highB is greater than highA for the same reason, although the low half of highA is
     the larger one. */
  const FILETIME zero = {0, 0}, low = {0x80000000u, 0}, highA = {5, 1}, highB = {0, 0x80000001u};
  line("CompareFileTime.lowBit", (unsigned)CompareFileTime(&low, &zero));
  line("CompareFileTime.equal", (unsigned)CompareFileTime(&zero, &zero));
  line("CompareFileTime.high", (unsigned)CompareFileTime(&highA, &highB));
  SYSTEMTIME fields;
  line("FileTimeToSystemTime.zero", FileTimeToSystemTime(&zero, &fields));
  /* Year, month and day are packed into one number; time zero is 1601-01-01 and gives 16010101, a
     Monday, so the weekday is 1. */
  line("FileTimeToSystemTime.zero.date", fields.year * 10000ull + fields.month * 100 + fields.day);
  line("FileTimeToSystemTime.zero.weekday", fields.dayOfWeek);
  /* 2016-06-01 00:00:00.123 UTC */
  const FILETIME june = {(unsigned)(131092128001230000ull & 0xFFFFFFFFu), (unsigned)(131092128001230000ull >> 32)};
  line("FileTimeToSystemTime.june", FileTimeToSystemTime(&june, &fields));
  line("FileTimeToSystemTime.june.date", fields.year * 10000ull + fields.month * 100 + fields.day);
  line("FileTimeToSystemTime.june.weekday", fields.dayOfWeek);
  line("FileTimeToSystemTime.june.milliseconds", fields.milliseconds);
  const FILETIME beyond = {0, 0x80000000u};
  /* A time with the top bit set is refused, and the preset year shows that the failing call wrote
     nothing. */
  fields.year = 7;
  line("FileTimeToSystemTime.beyond", FileTimeToSystemTime(&beyond, &fields));
  line("FileTimeToSystemTime.beyond.untouched", fields.year == 7);
  FILETIME local = {0, 0};
  line("FileTimeToLocalFileTime", FileTimeToLocalFileTime(&june, &local));
  line("FileTimeToLocalFileTime.same", local.low == june.low && local.high == june.high);
}

static void probeCleanUp(void) {
  SetLastError(0);
  /* The order matters: the folder is refused while it still has entries, and can go only after
     both files and sub are gone. */
  lineError("RemoveDirectoryA.notEmpty", RemoveDirectoryA("C:\\orvprobe"));
  lineError("DeleteFileA", DeleteFileA("C:\\orvprobe\\data.bin"));
  lineError("DeleteFileW", DeleteFileW(L"C:\\orvprobe\\b.txt"));
  lineError("DeleteFileA.missing", DeleteFileA("C:\\orvprobe\\data.bin"));
  lineError("RemoveDirectoryW.sub", RemoveDirectoryW(L"C:\\orvprobe\\sub"));
  lineError("RemoveDirectoryA", RemoveDirectoryA("C:\\orvprobe"));
  lineError("RemoveDirectoryA.missing", RemoveDirectoryA("C:\\orvprobe"));
}

/* The probes must run in this order, because each builds on the files the earlier ones left, and
   the clean-up has to come last. */
static void runProbe(void) {
  probeWritable();
  probeInformation();
  probeReadOnly();
  probeAttributes();
  probeSearches();
  probePathsAndVolumes();
  probeTimes();
  probeCleanUp();
  /* The closing line tells a complete transcript from one that broke off. */
  put("end\n");
}
