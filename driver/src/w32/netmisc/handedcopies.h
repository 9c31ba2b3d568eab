// The driver copies that the IP helper and network management hand to
// kernel DLLs, each kept with what its free needs: the application's
// address of the interface table it copies, or the record count of a
// transport array. Only a copy kept here, handed to the calling process,
// is freed: anything else given to FreeMibTable or NetApiBufferFree is
// refused.
#pragma once

#include <cstdint>

namespace QXC::W32 {

enum class _CopyKind : uint8_t { kInterfaceTable, kTransports };

// Keeps block as a copy of kind handed to the calling process, with value.
void _keepHandedCopy(_CopyKind kind, void* block, uint64_t value);

// Takes the calling process's copy at block of kind out of the list and
// gives its value; false when there is none (nothing changes then).
bool _takeHandedCopy(_CopyKind kind, const void* block, uint64_t* value);

}  // namespace QXC::W32
