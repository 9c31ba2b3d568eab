/*
 * Gives every processor a root execution-context descriptor, reached through one GS-relative slot,
 * and answers queries about the current one. initPerCpuStorage must succeed before descriptors are
 * found; until then, and after _exitPerCpuStorage, lookups yield null and the level reads as
 * kLevelWindows. _ContextPush layers a modified copy over the current descriptor, and its
 * destructor uncovers the earlier one, so scopes must end in reverse order.
 */
#include "hw/percpu.h"

#include "hw/cpus.h"
#include "machine/instructions.h"
#include "nt/machine_link.h"

namespace QXC {

uint32_t _perCpuSlot = 0;
ExecutionContext _rootContexts[kMaxProcessors];
uint64_t _perCpuSlotAddresses[kMaxProcessors];
SystemStatus* _systemStatus = nullptr;

bool initPerCpuStorage() {
  for (uint32_t offset : kSlotCandidates) {
    // A candidate is taken when it reads zero: with 0x40 in use and 0x48 zero, the slot becomes
    // 0x48.
    if (machine::readGsQword(offset) == 0) {
      _perCpuSlot = offset;
      break;
    }
  }
  if (_perCpuSlot == 0) return false;

  _Affinity previous = _pinToCurrentProcessor();
  uint32_t count = _activeProcessorCount();
  if (count > uint32_t(kMaxProcessors)) {
    _restoreAffinity(previous);
    // The arrays hold 64 entries, so a count of 65 fails as a whole; offset 0 keeps
    // _currentContext from reading a slot that was never filled.
    _perCpuSlot = 0;
    return false;
  }
  for (uint32_t i = 0; i < count; ++i) {
    _setThreadProcessor(i);
    ExecutionContext& root = _rootContexts[i];
    root.processor = uint8_t(i);
    root.level = kLevelWindows;
    root.flags = 2;
    root.depth = 0;
    root.process = nullptr;
    // The end of the chain is a marker value, not an address, so code following previous must stop
    // here and not dereference it.
    root.previous = reinterpret_cast<ExecutionContext*>(kRootMarkerWindows);
    machine::writeGsQword(_perCpuSlot, reinterpret_cast<uint64_t>(&root));
    _perCpuSlotAddresses[i] = reinterpret_cast<uint64_t>(_controlRegion()) + _perCpuSlot;
  }
  _restoreAffinity(previous);
  // Installed last, once each counted processor's slot points to its root.
  _installContextLookup(&_currentContext);
  return true;
}

void _exitPerCpuStorage() {
  if (_perCpuSlot == 0) return;
  _installContextLookup(nullptr);
  _Affinity previous = _pinToCurrentProcessor();
  uint32_t count = _activeProcessorCount();
  if (count > uint32_t(kMaxProcessors)) count = kMaxProcessors;
  for (uint32_t i = 0; i < count; ++i) {
    _setThreadProcessor(i);
    machine::writeGsQword(_perCpuSlot, 0);
    _perCpuSlotAddresses[i] = 0;
  }
  // Cleared after the loop, whose writes still need the offset.
  _perCpuSlot = 0;
  _restoreAffinity(previous);
}

namespace {

// Windows code at DISPATCH_LEVEL has its processor to itself: nothing else
// runs there until the deferred call returns. Here a Windows processor is
// shared by several host threads, so a descriptor pushed on one stays with
// the thread that pushed it instead of showing its level to the others.
thread_local ExecutionContext* _windowsThreadContext = nullptr;

bool _onWindowsProcessor() { return nt::currentWindowsCpu() >= 0; }

}  // namespace

ExecutionContext* _currentContext() {
  if (_perCpuSlot == 0 || machine::currentCpuIndex() < 0) return nullptr;
  if (_windowsThreadContext != nullptr && _onWindowsProcessor()) return _windowsThreadContext;
  return reinterpret_cast<ExecutionContext*>(machine::readGsQword(_perCpuSlot));
}

uint8_t _executionLevel() {
  ExecutionContext* c = _currentContext();
  return c != nullptr ? c->level : uint8_t(kLevelWindows);
}

void* _contextProcess() {
  ExecutionContext* c = _currentContext();
  return c != nullptr ? c->process : nullptr;
}

bool _interruptsEnabled() { return machine::currentCpuIndex() < 0 || machine::interruptsEnabled(); }

_ContextPush::_ContextPush(uint8_t level, uint8_t flags) : previous_(_currentContext()), installed_(false) {
  if (previous_ == nullptr) return;
  context_ = *previous_;
  context_.level = level;
  context_.flags |= flags;
  // Over a root with depth 0 and flags 2, pushing flags 1 gives depth 1 and flags 3; the root
  // itself stays unchanged.
  context_.depth = uint8_t(context_.depth + 1);
  context_.previous = previous_;
  if (_onWindowsProcessor()) {
    threadLocal_ = true;
    savedThreadContext_ = _windowsThreadContext;
    _windowsThreadContext = &context_;
  } else {
    machine::writeGsQword(_perCpuSlot, reinterpret_cast<uint64_t>(&context_));
  }
  installed_ = true;
}

_ContextPush::~_ContextPush() {
  if (!installed_) return;
  if (threadLocal_) {
    // For the outermost push this is null, which makes _currentContext fall back to the
    // processor's slot.
    _windowsThreadContext = savedThreadContext_;
  } else {
    machine::writeGsQword(_perCpuSlot, reinterpret_cast<uint64_t>(previous_));
  }
}

}  // namespace QXC
