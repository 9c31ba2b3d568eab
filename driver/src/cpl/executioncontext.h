// The execution-context descriptor and the execution levels, and how the
// support library finds the calling context's descriptor.
//
// Locks take their owner from the descriptor, the pools ask its level before
// they wait, and the error report and the stop ask its level and flags. The
// descriptors themselves live in the per-CPU storage of the hardware layer:
// it installs its lookup here when it comes up and removes it when it goes.
// Without a lookup no caller has a descriptor, as on a thread that runs on no
// simulated processor.
#pragma once

#include <cstddef>
#include <cstdint>

namespace QXC {

// Execution levels.
enum : uint8_t {
  kLevelWindows = 0,        // a Windows thread
  kLevelDispatch = 2,       // Windows code at DISPATCH_LEVEL
  kLevelAboveDispatch = 3,  // Windows code above DISPATCH_LEVEL
  kLevelTask = 5,           // a real-time task
  kLevelNoSwitch = 6,       // where a dispatcher must not switch tasks directly
  kLevelDispatcher = 7,     // the real-time dispatcher and interrupts
  kLevelIpi = 8,            // an inter-processor call handler
  kLevelFault = 9,          // a processor fault handler
};

constexpr uint8_t kContextQuiet = 0x08;  // flags bit 3: nothing is logged

#pragma pack(push, 1)
struct ExecutionContext {
  uint8_t processor;  // also the lock owner
  uint8_t level;
  uint8_t flags;
  uint8_t depth;
  void* process;  // the current process record, or null
  // The descriptor this one was pushed over; a root descriptor holds a marker.
  ExecutionContext* previous;
};
#pragma pack(pop)
static_assert(sizeof(ExecutionContext) == 20);
static_assert(offsetof(ExecutionContext, process) == 4);
static_assert(offsetof(ExecutionContext, previous) == 12);

// The calling context's descriptor, or null.
using ContextLookup = ExecutionContext* (*)();

// Null removes the lookup.
void _installContextLookup(ContextLookup lookup);

extern ContextLookup _contextLookup;

// The calling context's descriptor through the installed lookup; null without
// one. Every lock request asks it, so it costs one indirect call at most.
inline ExecutionContext* _callerContext() {
  ContextLookup lookup = __atomic_load_n(&_contextLookup, __ATOMIC_ACQUIRE);
  return lookup != nullptr ? lookup() : nullptr;
}

// The calling context's level; a caller without a descriptor is a Windows thread.
inline uint8_t _callerLevel() {
  ExecutionContext* context = _callerContext();
  return context != nullptr ? context->level : uint8_t(kLevelWindows);
}

}  // namespace QXC
