// Which addresses a user-mode caller may name.
//
// On Windows the kernel lies above the user range, so a probe of the range
// alone refuses it. Here one host process holds applications and kernel
// alike: besides the range, a caller in user mode is refused every address
// the simulated kernel owns (the kernel view of physical memory with its
// pool and heaps, system-space mappings and other processes' views, native
// code pages, interrupt stacks, the driver image). The checked copies of
// mm.h consult this before they copy.
#pragma once

#include "nt/types.h"

#include <cstddef>

namespace nt {

// True when [address, address + length) lies in the numeric user range.
bool inUserAddressSpace(const volatile void* address, size_t length);
// True when any byte of [address, address + length) is the kernel's.
bool isKernelOwned(const volatile void* address, size_t length);
// The probe the copy helpers make: the numeric range always, and for a
// caller whose previous mode is user mode no byte the kernel owns.
bool userMayName(const volatile void* address, size_t length);

}  // namespace nt
