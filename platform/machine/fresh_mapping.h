// A new host mapping may land where a task's stack lived before: the address
// sanitizer's shadow still holds that stack's frame poison, and the first use
// of the fresh memory would be reported as a stack overflow. Mappings clear it.
#pragma once

#include <cstddef>

#if defined(__SANITIZE_ADDRESS__)
#include <sanitizer/asan_interface.h>
#endif

namespace machine {

inline void clearStalePoison(void* address, size_t size) {
#if defined(__SANITIZE_ADDRESS__)
  __asan_unpoison_memory_region(address, size);
#else
  (void)address;
  (void)size;
#endif
}

}  // namespace machine
