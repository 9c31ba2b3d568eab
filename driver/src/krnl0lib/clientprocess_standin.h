// Stand-in for the record of a client process, until the process records
// and the ring-0 cleaner exist: as much as the system device needs of it.
// The record is created when a process opens the system device, counts the
// requests of that process in flight, and is torn down at cleanup and
// detached from the Kernel at close.
#pragma once

#include "cpl/blockalloc.h"
#include "nt/process.h"
#include "nt/types.h"

#include <cstdint>

namespace QXC {

class ClientProcess {
 public:
  ClientProcess(EPROCESS* windowsProcess, bool is32Bit)
      : windowsProcess(windowsProcess), is32Bit(is32Bit) {}

  // Marks the record closing and waits in 50 ms steps until no request of
  // the process is in flight.
  static void waitAndDestroy(ClientProcess* record);

  static void* operator new(size_t size) { return _allocBlock(size); }
  static void operator delete(void* record) { _freeBlock(record); }

  EPROCESS* windowsProcess;
  bool is32Bit;
  bool closing = false;
  // Requests of this process in flight on the system device (atomic).
  volatile LONG useCount = 0;
};

}  // namespace QXC
