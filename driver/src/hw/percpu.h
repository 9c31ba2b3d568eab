// Per-CPU storage: the execution-context descriptor of every processor, and
// the machine-wide status record that every instance of the driver shares.
//
// Each processor's descriptor is reached through one pointer-sized slot in
// the processor's control region (the GS-relative area). The same slot offset
// is used on every processor; it is found at driver entry.
#pragma once

#include "cpl/executioncontext.h"

#include <cstddef>
#include <cstdint>

namespace QXC {

constexpr uint64_t kRootMarkerWindows = 0xDEADBEAF;
constexpr uint64_t kRootMarkerDedicated = 0xDED1CA7E;

constexpr uint32_t kSlotCandidates[] = {0x40, 0x48, 0x68, 0x70, 0x78, 0x100, 0x110, 0x1B8};
constexpr int kMaxProcessors = 64;

// The slot's offset in the control region; 0 = no per-CPU storage.
extern uint32_t _perCpuSlot;
extern ExecutionContext _rootContexts[kMaxProcessors];
// Address of each processor's slot.
extern uint64_t _perCpuSlotAddresses[kMaxProcessors];

bool initPerCpuStorage();
void _exitPerCpuStorage();

// The current processor's descriptor; null without per-CPU storage or when the
// calling thread is on no processor.
ExecutionContext* _currentContext();
// The current execution level (0 without a descriptor).
uint8_t _executionLevel();
// The process recorded in the current descriptor.
void* _contextProcess();
// The virtual interrupt flag of the calling thread's processor.
bool _interruptsEnabled();

// Enters a context for as long as the scope lives: a copy of the current
// descriptor with the new level, flags ORed in, depth + 1 and the current one
// as previous. The previous descriptor is put back when the scope ends.
class _ContextPush {
 public:
  explicit _ContextPush(uint8_t level, uint8_t flags = 0);
  ~_ContextPush();
  _ContextPush(const _ContextPush&) = delete;
  _ContextPush& operator=(const _ContextPush&) = delete;

  ExecutionContext& context() { return context_; }

 private:
  ExecutionContext context_;
  ExecutionContext* previous_;
  bool installed_;
  bool threadLocal_ = false;
  ExecutionContext* savedThreadContext_ = nullptr;
};

// The machine-wide status record: 40 bytes in processor 0's control region,
// found again by every later instance of the driver through its magic.
struct SystemStatus {
  uint32_t flags;      // bit 0: real time claimed by an instance
  void* listHead;      // the following pair when empty
  uint32_t words[2];   // 0 when empty
  uint32_t marker;     // 0x4D4C0000; upper half 0x4D4C: the list is initialised
  uint32_t magic;      // 0xBEEFFACE once any instance set the record up
  void* poolRecord;    // 20-byte non-paged record holding the list's sentinel
};
static_assert(sizeof(SystemStatus) == 40);
static_assert(offsetof(SystemStatus, listHead) == 8);
static_assert(offsetof(SystemStatus, words) == 16);
static_assert(offsetof(SystemStatus, marker) == 24);
static_assert(offsetof(SystemStatus, magic) == 28);
static_assert(offsetof(SystemStatus, poolRecord) == 32);

constexpr uint32_t kStatusRecordOffset = 0x118;
constexpr uint32_t kStatusMagic = 0xBEEFFACE;
constexpr uint32_t kStatusMarker = 0x4D4C0000;
constexpr uint64_t kSystemStatusSize = sizeof(SystemStatus);

// The status record once Memory::_poolRoot made it reachable, else null.
extern SystemStatus* _systemStatus;
inline void* _systemStatusRecord() { return _systemStatus; }

}  // namespace QXC
