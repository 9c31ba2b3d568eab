/*
 * Hands out and takes back message buffers in one of two modes. With driver_ set, the object only
 * forwards to the driver-wide DriverPool; otherwise it runs its own core_, whose area records
 * gather on chunks_ until the destructor frees them. An own pool allocates nothing at
 * construction: the first take() runs _start(), which must carve an area before core_ can serve
 * buffers.
 */
#include "cpl/msgbufferpool.h"

#include "cpl/blockalloc.h"
#include "katomic.h"

#include <new>

namespace QXC {

MsgBufferPool::MsgBufferPool() : chunks_{nullptr, 0}, started_(0), driver_(false) {
  core_._init(sizeof(MsgBuffer), kAreaSize, 1, &chunks_);
}

MsgBufferPool::MsgBufferPool(DriversPool) : MsgBufferPool() { driver_ = true; }

MsgBufferPool::~MsgBufferPool() {
  while (AllocationBlock* record = _LockFreeStackEx<AllocationBlock>::pop(&chunks_)) delete record;
}

MsgBufferPool& MsgBufferPool::instance() {
  // Never destroyed: buffers may be taken and given back until the very end.
  alignas(MsgBufferPool) static unsigned char storage[sizeof(MsgBufferPool)];
  static MsgBufferPool* pool = new (storage) MsgBufferPool(DriversPool{});
  return *pool;
}

// The first area and the backup of a pool of its own.
bool MsgBufferPool::_start() {
  bool took = core_.lock.request();
  if (started_ == 0) {
    if (!AllocationBlock::_tryPrepareBackup(&core_)) {
      if (took) core_.lock.release();
      return false;
    }
    // The record just prepared becomes the first area, and the slot is emptied so that the next
    // call can fill it with a real backup. That second result is ignored: without a backup the 63
    // carved buffers still serve, and _tryTake() tries again when they run out.
    auto* first = static_cast<AllocationBlock*>(core_.backup);
    core_.backup = nullptr;
    AllocationBlock::_tryPrepareBackup(&core_);
    core_._carve(first->memory);
    // Set after carving, so that a take() that reads 1 finds the list filled.
    __atomic_store_n(&started_, 1, __ATOMIC_RELEASE);
  }
  if (took) core_.lock.release();
  return true;
}

MsgBuffer* MsgBufferPool::take() {
  if (driver_) return DriverPool::tryAlloc();
  if (__atomic_load_n(&started_, __ATOMIC_ACQUIRE) == 0 && !_start()) {
    return nullptr;
  }
  return static_cast<MsgBuffer*>(core_._tryTake());
}

void MsgBufferPool::give(MsgBuffer* buffer) {
  if (driver_) {
    DriverPool::release(buffer);
  } else {
    core_.release(buffer);
  }
}

const _PoolCore* MsgBufferPool::_core() const {
  if (!driver_) return &core_;
  DriverPool* pool = DriverPool::existing();
  return pool != nullptr ? &pool->core : nullptr;
}

int MsgBufferPool::areaCount() const {
  const _PoolCore* core = _core();
  return core != nullptr ? int(core->chunks) : 0;
}

const void* MsgBufferPool::backupArea() const {
  const _PoolCore* core = _core();
  auto* spare = core != nullptr ? static_cast<AllocationBlock*>(core->backup) : nullptr;
  return spare ? spare->memory : nullptr;
}

bool MsgBufferPool::isInArea(const MsgBuffer* buffer, const void* area) const {
  auto* first = static_cast<const MsgBuffer*>(area);
  return buffer >= first && buffer < first + kBuffersPerArea;
}

}  // namespace QXC
