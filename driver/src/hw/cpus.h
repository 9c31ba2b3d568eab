// Stand-in for what the memory manager needs of the processor inventory and
// of the inter-processor calls, until those exist: whether the inventory is
// active, the processors' NUMA nodes, pinning the calling thread, the control
// region of the current processor, and running a routine in Windows context.
// The inventory here answers from the machine's Windows processors, and the
// thread is moved between them directly.
#pragma once

#include <cstdint>

namespace QXC {

class Cpus {
 public:
  // The inventory is active once activate() ran (the hardware tree's
  // activation does that in the driver).
  static bool active() { return active_; }
  static void activate();
  static void deactivate() { active_ = false; }

  static int32_t count();
  static int32_t windowsCount();
  // The NUMA node recorded for processor index; a negative index counts from
  // the end of the processor array.
  static uint32_t numaNode(int32_t index);

 private:
  static inline bool active_ = false;
};

// The thread's placement before a pinning, for _restoreAffinity.
struct _Affinity {
  int32_t processor;  // the machine processor the thread was on; -1: none
};

// Pins the calling thread to the processor it runs on; returns the previous
// placement for _restoreAffinity.
_Affinity _pinToCurrentProcessor();
// Pins the calling thread to Windows processor index.
void _setThreadProcessor(uint32_t index);
void _restoreAffinity(const _Affinity& previous);
// Windows' index of the processor the calling thread runs on.
uint32_t _currentProcessorIndex();

// The number of processors Windows runs.
uint32_t _activeProcessorCount();

// The control region (GS area) of the calling thread's processor.
void* _controlRegion();

// Runs routine in Windows context (a deferred call at DISPATCH_LEVEL, with an
// execution-context descriptor of level 2): on the current Windows processor
// from Windows levels, on a Windows processor from a dedicated one.
void _postToWindows(void (*routine)());

}  // namespace QXC
