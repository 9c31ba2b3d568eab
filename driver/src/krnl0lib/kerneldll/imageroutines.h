// The driver's entries for routines inside loaded kernel DLLs: the loaded
// image that holds an address gives its stub into the Microsoft convention.
#pragma once

#include "krnl0lib/realtime/peroutineentry.h"

namespace QXC {

class KernelDllRoutineEntries final : public PeRoutineEntries {
 public:
  uint64_t entryFor(Process* process, uint64_t routine, bool* inImage) override;
};

}  // namespace QXC
