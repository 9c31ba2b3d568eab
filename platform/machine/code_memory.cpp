/*
 * Maps anonymous pages that can be written and executed, and keeps each mapping registered as a
 * kernel range until just before it is unmapped.
 */
#include "machine/code_memory.h"

#include "machine/kernel_ranges.h"

#include <sys/mman.h>

namespace machine {

namespace {
// Rounds up to whole pages: 1 gives 4096, 4097 gives 8192.
size_t pages(size_t size) { return (size + 4095) & ~size_t(4095); }
}  // namespace

uint8_t* allocateCode(size_t size) {
  if (size == 0) return nullptr;
  void* p = mmap(nullptr, pages(size), PROT_READ | PROT_WRITE | PROT_EXEC, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
  if (p == MAP_FAILED) return nullptr;
  addKernelRange(p, pages(size));
  return static_cast<uint8_t*>(p);
}

// size must round to the same page count as at allocation.
void freeCode(uint8_t* code, size_t size) {
  if (code == nullptr) return;
  removeKernelRange(code);
  munmap(code, pages(size));
}

}  // namespace machine
