// Stand-in for the Win32 forwarding entry (see the source).
#pragma once

#include "hw/context.h"

#include <cstdint>

namespace QXC::W32 {

struct ForwardedCall {
  uint64_t rcx, rdx, r8;
  uint64_t value;  // r9: the value patched into the thunk
  uint64_t count;  // calls so far
};

extern ForwardedCall _lastForwardedCall;

}  // namespace QXC::W32

// The entry a Win32 thunk jumps to: the caller's first three arguments and
// the thunk's value in r9. Returns the value.
extern "C" uint64_t QX_MSABI _w32ForwardEntry(uint64_t rcx, uint64_t rdx, uint64_t r8, uint64_t value);
