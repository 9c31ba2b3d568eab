// The bits of a process's DIB sections as the kernel reaches them: for each
// application address of a section's bits, the kernel address of the same
// bytes (0 when they could not be mapped). Entries are never removed; a
// later section whose bits have the same application address replaces the
// kernel address. The window manager of the process keeps this table with
// its window-procedure thunks; until it does, the table lives here, one per
// kernel process record.
#pragma once

#include "kernel/tasksync.h"
#include "krnl0lib/frame/process.h"
#include "ktree.h"

#include <cstdint>

namespace QXC::W32 {

class W32DibBits {
 public:
  static void* operator new(size_t size) { return _allocBlock(size); }
  static void operator delete(void* memory) { _freeBlock(memory); }

  // The table of the calling task's process, made on first use; null
  // outside a process.
  static W32DibBits* current();

  void record(uint64_t appAddress, uint64_t kernelAddress);
  // The kernel address of the bits at appAddress, or 0 when none is known.
  uint64_t findKernelBits(uint64_t appAddress);

  Process* process = nullptr;
  uint64_t processId = 0;
  W32DibBits* next = nullptr;
  TaskMutex mutex;
  _Map<uint64_t, uint64_t> dibBits;
};

}  // namespace QXC::W32
