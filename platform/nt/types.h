// Fixed-width Windows kernel base types. LONG and ULONG are 32-bit here as on
// Windows (LLP64), never the host's 64-bit long.
#pragma once

#include <cstddef>
#include <cstdint>

using BOOLEAN = uint8_t;
using CHAR = char;
using UCHAR = uint8_t;
using SHORT = int16_t;
using USHORT = uint16_t;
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

static_assert(sizeof(LONG) == 4 && sizeof(ULONG) == 4, "LONG/ULONG must be 32-bit");
static_assert(sizeof(WCHAR) == 2, "WCHAR must be 16-bit");
static_assert(sizeof(HANDLE) == sizeof(void*), "handles are pointer-sized");

#ifndef TRUE
#define TRUE 1
#define FALSE 0
#endif
