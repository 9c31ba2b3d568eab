// What the two families of fixed-block pools (kalloc.h) share when a pool's
// free list runs dry: carving the backup, waiting for the context that
// prepares the next one, and the raise when there is no backup.
#pragma once

#include "kalloc.h"
#include "klock.h"
#include "klockfree_stack.h"

#include <cstdint>

namespace QXC {

// A pool whose list is empty: carves the backup under the lock. Answers
// whether a backup was carved, whether the list was refilled meanwhile, and
// whether another context is preparing the next backup right now.
enum class Refill { Carved, Refilled, NoBackup, Preparing };

template <typename Record>
Refill _carveBackup(_PoolCore& core, bool preparesAtOnce) {
  const void* me = _LockOwner::current().thread;
  bool took = core.lock.request();
  if (_loadTagged(&core.freeList).pointer != nullptr) {
    if (took) core.lock.release();
    return Refill::Refilled;
  }
  // The preparer is read before the backup: a preparer stores the backup
  // before it clears its mark, so no preparer here and no backup after it
  // mean that nobody is making one. Read the other way round, a preparation
  // ending between the two reads looked like no backup at all.
  const void* preparer = __atomic_load_n(&core.preparer, __ATOMIC_ACQUIRE);
  auto* backup = static_cast<Record*>(__atomic_load_n(&core.backup, __ATOMIC_ACQUIRE));
  if (backup == nullptr) {
    if (took) core.lock.release();
    return preparer != nullptr && preparer != me ? Refill::Preparing : Refill::NoBackup;
  }
  core.backup = nullptr;
  core._carve(backup->memory);
  if (preparesAtOnce) __atomic_store_n(&core.preparer, me, __ATOMIC_RELEASE);
  if (took) core.lock.release();
  return Refill::Carved;
}

// Waits for another context's preparation. A Windows thread gives up its time
// slice and waits as long as it takes: the preparer is another thread that
// can always run on. At any higher level the preparer may be stuck behind the
// caller on this processor, so the wait is a bounded spin, after which the
// caller fails as without a backup.
bool _waitForPreparer(uint32_t& waits);

// Clears the preparer mark when the preparation ends, raised or not.
class PreparerScope {
 public:
  explicit PreparerScope(_PoolCore& core) : core_(core) {}
  ~PreparerScope() { __atomic_store_n(&core_.preparer, static_cast<const void*>(nullptr), __ATOMIC_RELEASE); }

 private:
  _PoolCore& core_;
};

// "Kernel memory requested before backup available!" for the family whose
// pool has no backup: line tells the family.
[[noreturn]] void _raiseNoBackup(int line);

// A pool that goes with the memory teardown empties the slot that names it,
// so that a later bootstrap creates it anew; a slot that names another pool
// by then is left alone.
inline void _vacateInstanceSlot(void** slot, void* pool) {
  if (slot != nullptr) __atomic_compare_exchange_n(slot, &pool, nullptr, false, __ATOMIC_ACQ_REL, __ATOMIC_ACQUIRE);
}

}  // namespace QXC
