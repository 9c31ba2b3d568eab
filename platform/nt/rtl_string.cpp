/*
 * Converts counted strings between UTF-16 and Windows-1252 and sets up or frees their descriptors.
 * The two init functions only point a descriptor at the caller's text, while the converters write
 * into the caller's buffer or, on request, into a new heap block. Such a block goes back through
 * the matching free function, which also lowers the shared count of live blocks that
 * rtlStringsAllocated reports.
 */
#include "nt/rtl_string.h"

#include "nt/status.h"

#include <atomic>
#include <cstdlib>
#include <cstring>

namespace {

constexpr NTSTATUS kInvalidParameter2 = ntStatus(0xC00000F0);  // STATUS_INVALID_PARAMETER_2

std::atomic<long> allocated{0};

// Windows-1252 bytes 0x80 to 0x9F; the five unassigned ones map to the same code
// point, as the system's table does.
constexpr char16_t kHigh1252[32] = {
    0x20AC, 0x0081, 0x201A, 0x0192, 0x201E, 0x2026, 0x2020, 0x2021, 0x02C6, 0x2030, 0x0160,
    0x2039, 0x0152, 0x008D, 0x017D, 0x008F, 0x0090, 0x2018, 0x2019, 0x201C, 0x201D, 0x2022,
    0x2013, 0x2014, 0x02DC, 0x2122, 0x0161, 0x203A, 0x0153, 0x009D, 0x017E, 0x0178,
};

char16_t toUnicode(uint8_t c) {
  return (c >= 0x80 && c < 0xA0) ? kHigh1252[c - 0x80] : static_cast<char16_t>(c);
}

// Reverses toUnicode by searching the table, so U+20AC at index 0 gives byte 0x80. U+0080 is not
// in the table and becomes '?', as does each half of a surrogate pair.
char toAnsi(char16_t u) {
  if (u < 0x80 || (u >= 0xA0 && u <= 0xFF)) {
    return static_cast<char>(u);
  }
  for (int i = 0; i < 32; ++i) {
    if (kHigh1252[i] == u) {
      return static_cast<char>(0x80 + i);
    }
  }
  return '?';
}

void* allocate(size_t size) {
  void* p = std::malloc(size);
  if (p != nullptr) {
    allocated.fetch_add(1);
  }
  return p;
}

void release(void* p) {
  if (p != nullptr) {
    allocated.fetch_sub(1);
    std::free(p);
  }
}

}  // namespace

void RtlInitUnicodeString(UNICODE_STRING* destination, const WCHAR* source) {
  destination->Buffer = const_cast<WCHAR*>(source);
  if (source == nullptr) {
    destination->Length = 0;
    destination->MaximumLength = 0;
    return;
  }
  size_t units = 0;
  while (source[units] != 0) {
    ++units;
  }
  size_t bytes = units * sizeof(WCHAR);
  // Length and MaximumLength are 16-bit byte counts. The cap keeps Length even and leaves room for
  // the terminator: 0xFFFC + 2 = 0xFFFE. Longer text is cut by Length alone; the source is not
  // modified.
  if (bytes > 0xFFFC) {
    bytes = 0xFFFC;
  }
  destination->Length = static_cast<USHORT>(bytes);
  destination->MaximumLength = static_cast<USHORT>(bytes + sizeof(WCHAR));
}

void RtlInitAnsiString(ANSI_STRING* destination, const CHAR* source) {
  destination->Buffer = const_cast<CHAR*>(source);
  if (source == nullptr) {
    destination->Length = 0;
    destination->MaximumLength = 0;
    return;
  }
  size_t bytes = std::strlen(source);
  if (bytes > 0xFFFE) {
    bytes = 0xFFFE;
  }
  destination->Length = static_cast<USHORT>(bytes);
  destination->MaximumLength = static_cast<USHORT>(bytes + 1);
}

NTSTATUS RtlUnicodeStringToAnsiString(ANSI_STRING* destination, const UNICODE_STRING* source,
                                      BOOLEAN allocate) {
  if (destination == nullptr || source == nullptr || (source->Buffer == nullptr && source->Length != 0)) {
    return STATUS_INVALID_PARAMETER;
  }
  // An odd trailing byte in Length is dropped: 5 bytes count as 2 units.
  const size_t units = source->Length / sizeof(WCHAR);
  // One byte per unit, and the terminator.
  size_t needed = units + 1;
  if (needed > 0xFFFF) {
    return kInvalidParameter2;
  }
  NTSTATUS status = STATUS_SUCCESS;
  if (allocate) {
    // The parameter hides the helper of the same name, hence the :: qualifier. If allocation
    // fails, Buffer is left null and the length fields keep their old values.
    destination->Buffer = static_cast<CHAR*>(::allocate(needed));
    if (destination->Buffer == nullptr) {
      return STATUS_NO_MEMORY;
    }
    destination->MaximumLength = static_cast<USHORT>(needed);
  } else if (needed > destination->MaximumLength) {
    // A caller's buffer too small receives what fits, terminated.
    if (destination->MaximumLength == 0 || destination->Buffer == nullptr) {
      return STATUS_BUFFER_OVERFLOW;
    }
    status = STATUS_BUFFER_OVERFLOW;
    // With MaximumLength 4 and six source units, n becomes 3: three characters and a NUL are
    // written, Length is 3, and the overflow status is still returned.
    needed = destination->MaximumLength;
  }
  const size_t n = needed - 1;
  for (size_t i = 0; i < n; ++i) {
    destination->Buffer[i] = toAnsi(source->Buffer[i]);
  }
  destination->Buffer[n] = 0;
  destination->Length = static_cast<USHORT>(n);
  return status;
}

NTSTATUS RtlAnsiStringToUnicodeString(UNICODE_STRING* destination, const ANSI_STRING* source,
                                      BOOLEAN allocate) {
  if (destination == nullptr || source == nullptr || (source->Buffer == nullptr && source->Length != 0)) {
    return STATUS_INVALID_PARAMETER;
  }
  const size_t units = source->Length;
  const size_t needed = (units + 1) * sizeof(WCHAR);
  // The largest accepted source is 32766 characters, needing 65534 bytes; one more would need
  // 65536, which a USHORT cannot hold.
  if (needed > 0xFFFF) {
    return kInvalidParameter2;
  }
  if (allocate) {
    destination->Buffer = static_cast<WCHAR*>(::allocate(needed));
    if (destination->Buffer == nullptr) {
      return STATUS_NO_MEMORY;
    }
    destination->MaximumLength = static_cast<USHORT>(needed);
  } else if (units * sizeof(WCHAR) >= destination->MaximumLength || destination->Buffer == nullptr) {
    // This direction converts nothing into a buffer that is too small.
    return STATUS_BUFFER_OVERFLOW;
  }
  for (size_t i = 0; i < units; ++i) {
    destination->Buffer[i] = toUnicode(static_cast<uint8_t>(source->Buffer[i]));
  }
  destination->Length = static_cast<USHORT>(units * sizeof(WCHAR));
  // A caller's buffer may hold the text but not the terminator. For three characters,
  // MaximumLength 6 is refused, 7 succeeds without a NUL, and 8 gets one.
  if (needed <= destination->MaximumLength) {
    destination->Buffer[units] = 0;
  }
  return STATUS_SUCCESS;
}

void RtlFreeAnsiString(ANSI_STRING* string) {
  if (string != nullptr && string->Buffer != nullptr) {
    // Only buffers allocated by the converters belong here, since release calls free and lowers
    // the count. Clearing the fields afterwards makes a second call on the same descriptor do
    // nothing.
    release(string->Buffer);
    string->Buffer = nullptr;
    string->Length = 0;
    string->MaximumLength = 0;
  }
}

void RtlFreeUnicodeString(UNICODE_STRING* string) {
  if (string != nullptr && string->Buffer != nullptr) {
    release(string->Buffer);
    string->Buffer = nullptr;
    string->Length = 0;
    string->MaximumLength = 0;
  }
}

namespace nt {

long rtlStringsAllocated() { return allocated.load(); }

}  // namespace nt
