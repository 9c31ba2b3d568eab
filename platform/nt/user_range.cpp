/*
 * Decides whether a caller may name an address range, by combining a numeric bounds check with a
 * search of what the simulated kernel owns.
 */
#include "nt/user_range.h"

#include "machine/kernel_ranges.h"
#include "machine/machine.h"
#include "machine/physical_memory.h"
#include "nt/machine_link.h"
#include "nt/mm.h"
#include "nt/process.h"
#include "nt/system.h"

namespace nt {

bool inUserAddressSpace(const volatile void* address, size_t length) {
  auto start = reinterpret_cast<ULONG_PTR>(address);
  // The middle test catches a length that wraps past the top of the address space, where the sum
  // comes out below start.
  return start >= MM_LOWEST_USER_ADDRESS && start + length >= start && start + length <= MM_USER_PROBE_ADDRESS;
}

bool isKernelOwned(const volatile void* address, size_t length) {
  const auto start = reinterpret_cast<uintptr_t>(address);
  // An empty range is checked as one byte, so a bare kernel address is still recognised.
  const size_t span = length != 0 ? length : 1;
  if (currentMachine() != nullptr) {
    const machine::PhysicalMemory& memory = physicalMemory();
    const auto base = reinterpret_cast<uintptr_t>(memory.kernelBase());
    // Half-open ranges overlap when each starts before the other ends; merely touching does not
    // count.
    if (start < base + memory.size() && start + span > base) return true;
  }
  if (windows().memory().meetsMappingOutside(start, span, currentProcess())) return true;
  return machine::overlapsKernelRange(start, span);
}

bool userMayName(const volatile void* address, size_t length) {
  if (!inUserAddressSpace(address, length)) return false;
  return ExGetPreviousMode() != UserMode || !isKernelOwned(address, length);
}

}  // namespace nt
