// Fixed-width Windows kernel base types. LONG and ULONG are 32-bit here as on
// Windows (LLP64), never the host's 64-bit long.
#pragma once

#include <cstddef>
#include <cstdint>

using BOOLEAN = uint8_t;
using CHAR = char;
using CCHAR = char;
using UCHAR = uint8_t;
using SHORT = int16_t;
using USHORT = uint16_t;
using CSHORT = int16_t;
using LONG = int32_t;
using ULONG = uint32_t;
using LONG64 = int64_t;
using ULONG64 = uint64_t;
using LONGLONG = int64_t;
using ULONGLONG = uint64_t;
using LONG_PTR = intptr_t;
using ULONG_PTR = uintptr_t;
using SIZE_T = size_t;
using WCHAR = char16_t;
using PVOID = void*;
using HANDLE = void*;
using NTSTATUS = int32_t;
using KIRQL = uint8_t;
using KAFFINITY = uint64_t;
using ACCESS_MASK = uint32_t;
using KPRIORITY = int32_t;
using LOGICAL = ULONG;
using PWSTR = WCHAR*;
using PCWSTR = const WCHAR*;
using PCSTR = const char*;
using PCHAR = char*;
using PUCHAR = UCHAR*;

static_assert(sizeof(LONG) == 4 && sizeof(ULONG) == 4, "LONG/ULONG must be 32-bit");
// UNICODE_STRING lengths are computed as two bytes per WCHAR, so a four-byte wide character, as
// wchar_t is on Linux, would break them.
static_assert(sizeof(WCHAR) == 2, "WCHAR must be 16-bit");
static_assert(sizeof(HANDLE) == sizeof(void*), "handles are pointer-sized");

#ifndef TRUE
#define TRUE 1
#define FALSE 0
#endif

// Tests only the sign bit. 0x10230000 is positive and passes; 0xC0000005 is negative as an int32_t
// and fails, and so does a warning such as 0x80000005.
constexpr bool NT_SUCCESS(NTSTATUS status) { return status >= 0; }

// 64-bit value with 32-bit halves; PHYSICAL_ADDRESS is one of these.
union LARGE_INTEGER {
  // LowPart comes first to match a little-endian QuadPart. HighPart is signed and carries the
  // sign: a QuadPart of -1 reads as LowPart 0xFFFFFFFF and HighPart -1.
  struct {
    ULONG LowPart;
    LONG HighPart;
  } u;
  LONGLONG QuadPart;
};
static_assert(sizeof(LARGE_INTEGER) == 8);
using PHYSICAL_ADDRESS = LARGE_INTEGER;

// Same layout as LARGE_INTEGER but with an unsigned upper half, so values with the top bit set
// compare as large rather than negative.
union ULARGE_INTEGER {
  struct {
    ULONG LowPart;
    ULONG HighPart;
  } u;
  ULONGLONG QuadPart;
};
static_assert(sizeof(ULARGE_INTEGER) == 8);

// Counted strings: Length and MaximumLength are in bytes, Buffer need not be
// NUL-terminated.
struct UNICODE_STRING {
  // Bytes in use, without any terminator: u"abc" has Length 6 and, with its terminator,
  // MaximumLength 8. Divide by sizeof(WCHAR) before indexing Buffer.
  USHORT Length;
  USHORT MaximumLength;
  WCHAR* Buffer;
};
// The two USHORTs take four bytes and four more of padding align Buffer at 8; binaries built for
// 64-bit Windows expect exactly this.
static_assert(sizeof(UNICODE_STRING) == 16 && offsetof(UNICODE_STRING, Buffer) == 8);
using PUNICODE_STRING = UNICODE_STRING*;
using PCUNICODE_STRING = const UNICODE_STRING*;

struct ANSI_STRING {
  USHORT Length;
  USHORT MaximumLength;
  CHAR* Buffer;
};
static_assert(sizeof(ANSI_STRING) == 16 && offsetof(ANSI_STRING, Buffer) == 8);
using STRING = ANSI_STRING;
using PANSI_STRING = ANSI_STRING*;

// Doubly linked list with a head of the same type (see nt/list.h).
struct LIST_ENTRY {
  LIST_ENTRY* Flink;
  LIST_ENTRY* Blink;
};
static_assert(sizeof(LIST_ENTRY) == 16);
using PLIST_ENTRY = LIST_ENTRY*;

struct SINGLE_LIST_ENTRY {
  SINGLE_LIST_ENTRY* Next;
};

struct GUID {
  ULONG Data1;
  USHORT Data2;
  USHORT Data3;
  UCHAR Data4[8];
};
static_assert(sizeof(GUID) == 16);

// Compares field by field, and the order of the bytes in Data4 counts. The GUID has no padding, so
// all 16 bytes take part.
inline bool operator==(const GUID& a, const GUID& b) {
  if (a.Data1 != b.Data1 || a.Data2 != b.Data2 || a.Data3 != b.Data3) return false;
  for (int i = 0; i < 8; ++i) {
    if (a.Data4[i] != b.Data4[i]) return false;
  }
  return true;
}

// Processor mode of a caller: where a request or a pointer came from.
using KPROCESSOR_MODE = CCHAR;
// Zero means kernel mode, so a zeroed mode field reads as a kernel caller; set UserMode explicitly
// where it applies.
constexpr KPROCESSOR_MODE KernelMode = 0;
constexpr KPROCESSOR_MODE UserMode = 1;

struct CLIENT_ID {
  HANDLE UniqueProcess;
  HANDLE UniqueThread;
};

struct PROCESSOR_NUMBER {
  USHORT Group;
  UCHAR Number;
  UCHAR Reserved;
};
static_assert(sizeof(PROCESSOR_NUMBER) == 4);

struct GROUP_AFFINITY {
  // One bit per processor within Group, so a single record covers at most 64 processors of one
  // group.
  KAFFINITY Mask;
  USHORT Group;
  USHORT Reserved[3];
};
static_assert(sizeof(GROUP_AFFINITY) == 16);

constexpr USHORT ALL_PROCESSOR_GROUPS = 0xFFFF;

// Result of an I/O request.
struct IO_STATUS_BLOCK {
  // Status fills only the low four bytes of the eight that Pointer occupies, so storing a Status
  // leaves the upper half as it was. Read back the member that was written.
  union {
    NTSTATUS Status;
    PVOID Pointer;
  };
  ULONG_PTR Information;
};
static_assert(sizeof(IO_STATUS_BLOCK) == 16);
using PIO_STATUS_BLOCK = IO_STATUS_BLOCK*;

// Names an object for the Zw open and create routines: a path, relative to
// RootDirectory when that handle is set.
struct OBJECT_ATTRIBUTES {
  ULONG Length;
  HANDLE RootDirectory;
  UNICODE_STRING* ObjectName;
  ULONG Attributes;
  PVOID SecurityDescriptor;
  PVOID SecurityQualityOfService;
};
// Length and Attributes are each followed by four bytes of padding, which brings the six fields to
// 48 bytes.
static_assert(sizeof(OBJECT_ATTRIBUTES) == 48 && offsetof(OBJECT_ATTRIBUTES, ObjectName) == 16);
using POBJECT_ATTRIBUTES = OBJECT_ATTRIBUTES*;

constexpr ULONG OBJ_INHERIT = 0x00000002;
constexpr ULONG OBJ_PERMANENT = 0x00000010;
constexpr ULONG OBJ_EXCLUSIVE = 0x00000020;
constexpr ULONG OBJ_CASE_INSENSITIVE = 0x00000040;
constexpr ULONG OBJ_OPENIF = 0x00000080;
constexpr ULONG OBJ_KERNEL_HANDLE = 0x00000200;

// Sets every field, so the structure may start uninitialised. It keeps the pointers it is given
// and copies nothing: name, its Buffer and the security descriptor must stay alive for as long as
// the attributes are used.
inline void InitializeObjectAttributes(OBJECT_ATTRIBUTES* attributes, UNICODE_STRING* name,
                                       ULONG flags, HANDLE root, PVOID securityDescriptor) {
  attributes->Length = sizeof(OBJECT_ATTRIBUTES);
  attributes->RootDirectory = root;
  attributes->ObjectName = name;
  attributes->Attributes = flags;
  attributes->SecurityDescriptor = securityDescriptor;
  attributes->SecurityQualityOfService = nullptr;
}

// Generic and standard access rights.
constexpr ACCESS_MASK DELETE = 0x00010000;
constexpr ACCESS_MASK READ_CONTROL = 0x00020000;
constexpr ACCESS_MASK WRITE_DAC = 0x00040000;
constexpr ACCESS_MASK WRITE_OWNER = 0x00080000;
constexpr ACCESS_MASK SYNCHRONIZE = 0x00100000;
// The union of DELETE, READ_CONTROL, WRITE_DAC and WRITE_OWNER; STANDARD_RIGHTS_ALL adds
// SYNCHRONIZE to give 0x001F0000.
constexpr ACCESS_MASK STANDARD_RIGHTS_REQUIRED = 0x000F0000;
// The read, write and execute sets are all just READ_CONTROL, so these bits alone cannot tell
// which kind of access was asked for.
constexpr ACCESS_MASK STANDARD_RIGHTS_READ = READ_CONTROL;
constexpr ACCESS_MASK STANDARD_RIGHTS_WRITE = READ_CONTROL;
constexpr ACCESS_MASK STANDARD_RIGHTS_EXECUTE = READ_CONTROL;
constexpr ACCESS_MASK STANDARD_RIGHTS_ALL = 0x001F0000;
constexpr ACCESS_MASK GENERIC_READ = 0x80000000;
constexpr ACCESS_MASK GENERIC_WRITE = 0x40000000;
constexpr ACCESS_MASK GENERIC_EXECUTE = 0x20000000;
constexpr ACCESS_MASK GENERIC_ALL = 0x10000000;
constexpr ACCESS_MASK MAXIMUM_ALLOWED = 0x02000000;
// STANDARD_RIGHTS_ALL plus all 16 object-specific bits.
constexpr ACCESS_MASK THREAD_ALL_ACCESS = 0x001FFFFF;
constexpr ACCESS_MASK PROCESS_ALL_ACCESS = 0x001FFFFF;

// Pool types.
enum POOL_TYPE : int32_t {
  NonPagedPool = 0,
  // Shares the value 0 with NonPagedPool, so the two cannot be told apart and cannot both be cases
  // of one switch.
  NonPagedPoolExecute = 0,
  PagedPool = 1,
  NonPagedPoolMustSucceed = 2,
  NonPagedPoolCacheAligned = 4,
  // Combines the cache-aligned value 4 with the paged value 1. Bit 0 therefore marks paged memory
  // in this list, and NonPagedPoolNx, at 512, leaves it clear.
  PagedPoolCacheAligned = 5,
  NonPagedPoolNx = 512,
};

// Memory caching types.
enum MEMORY_CACHING_TYPE : int32_t {
  MmNonCached = 0,
  MmCached = 1,
  MmWriteCombined = 2,
};
