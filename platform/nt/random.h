// The system's preferred random number generator (the kernel CNG export).
#pragma once

#include "nt/types.h"

constexpr ULONG BCRYPT_USE_SYSTEM_PREFERRED_RNG = 0x00000002;

// Fills buffer with size random bytes. Only the system-preferred generator
// (algorithm null with the flag) is offered.
NTSTATUS BCryptGenRandom(void* algorithm, PUCHAR buffer, ULONG size, ULONG flags);
