/*
 * Records the blocks handed out in one list shared by all processes and guarded by a spin lock.
 * _keepHandedCopy pushes an entry at the head; _takeHandedCopy unlinks the first one whose block,
 * kind and process all match and returns its value. Neither frees the block itself, which remains
 * the caller's task.
 */
#include "w32/netmisc/handedcopies.h"

#include "cpl/blockalloc.h"
#include "kernel/tasksync.h"
#include "krnl0lib/frame/process.h"

namespace QXC::W32 {

namespace {

struct HandedCopy {
  _CopyKind kind;
  const void* process;
  const void* block;
  uint64_t value;
  HandedCopy* next;
};

SpinLock handedLock;
HandedCopy* handed = nullptr;

}  // namespace

void _keepHandedCopy(_CopyKind kind, void* block, uint64_t value) {
  // Allocated before the lock: the allocation may raise.
  auto* entry = static_cast<HandedCopy*>(_allocBlock(sizeof(HandedCopy)));
  *entry = HandedCopy{kind, Process::current(), block, value, nullptr};
  _SpinGuard guard(handedLock);
  entry->next = handed;
  handed = entry;
}

bool _takeHandedCopy(_CopyKind kind, const void* block, uint64_t* value) {
  if (block == nullptr) return false;
  const void* process = Process::current();
  HandedCopy* found = nullptr;
  {
    _SpinGuard guard(handedLock);
    for (HandedCopy** at = &handed; *at != nullptr; at = &(*at)->next) {
      HandedCopy* entry = *at;
      if (entry->block != block || entry->kind != kind || entry->process != process) continue;
      *at = entry->next;
      found = entry;
      break;
    }
  }
  if (found == nullptr) return false;
  *value = found->value;
  // Once unlinked, the entry can be found by no other caller, so it is read and freed outside the
  // lock.
  _freeBlock(found);
  return true;
}

}  // namespace QXC::W32
