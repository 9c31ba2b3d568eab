// Routines that code of a loaded kernel DLL names to the driver (callback
// and task routines) follow the Microsoft x64 convention; the driver calls
// its routines in its own. The kernel-DLL layer above tells an image's
// address from a host one and gives the driver a stub for the first; the
// composition root installs it.
#pragma once

#include <cstdint>

namespace QXC {

class Process;

class PeRoutineEntries {
 public:
  virtual ~PeRoutineEntries() = default;
  // The address through which the driver calls routine as one of its own:
  // a stub into the Microsoft convention when routine lies inside a kernel
  // DLL that process loaded (*inImage true), routine itself otherwise; 0
  // when no stub could be made.
  virtual uint64_t entryFor(Process* process, uint64_t routine, bool* inImage) = 0;
};

void _installPeRoutineEntries(PeRoutineEntries* entries);

// entryFor of the installed lookup for the calling process; without one,
// every routine is a host one.
uint64_t _driverEntryOf(uint64_t routine, bool* inImage);

}  // namespace QXC
