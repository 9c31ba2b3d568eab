// Host memory that belongs to the simulated kernel although the machine's
// physical memory does not hold it: native code pages, the alternate stacks
// interrupts of dedicated processors run on, the driver image. One host
// process holds the applications and the kernel alike, so the user-copy
// helpers consult this list to refuse such addresses, as Windows refuses an
// address above the user range.
#pragma once

#include <cstddef>
#include <cstdint>

namespace machine {

// Ranges are keyed by their base; adding a base again replaces its size.
void addKernelRange(const void* base, size_t size);
void removeKernelRange(const void* base);
// True when [start, start + length) meets any registered range.
bool overlapsKernelRange(uintptr_t start, size_t length);

}  // namespace machine
