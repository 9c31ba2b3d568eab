// Counted-string routines of the kernel run-time library.
//
// The ANSI code page is Windows-1252. Characters it cannot represent become '?',
// as the system's default character. Strings that a conversion allocates are
// released with RtlFreeAnsiString / RtlFreeUnicodeString.
#pragma once

#include "nt/types.h"

// Points the counted string at a zero-terminated text (null: an empty string
// without buffer). Lengths are in bytes; a text longer than the counted string can
// describe is cut to 0xFFFC bytes (wide) or 0xFFFE bytes (narrow).
void RtlInitUnicodeString(UNICODE_STRING* destination, const WCHAR* source);
void RtlInitAnsiString(ANSI_STRING* destination, const CHAR* source);

// Convert; with allocate set, the destination buffer is allocated with room for
// the terminator, which is written. Without it, a destination too small gives
// STATUS_BUFFER_OVERFLOW: to ANSI after converting what fits (terminated), to
// Unicode without converting anything. A result above 0xFFFF bytes is refused with
// STATUS_INVALID_PARAMETER_2.
NTSTATUS RtlUnicodeStringToAnsiString(ANSI_STRING* destination, const UNICODE_STRING* source,
                                      BOOLEAN allocate);
NTSTATUS RtlAnsiStringToUnicodeString(UNICODE_STRING* destination, const ANSI_STRING* source,
                                      BOOLEAN allocate);

void RtlFreeAnsiString(ANSI_STRING* string);
void RtlFreeUnicodeString(UNICODE_STRING* string);

namespace nt {

// Strings allocated by the conversions and not yet freed (tests).
long rtlStringsAllocated();

}  // namespace nt
