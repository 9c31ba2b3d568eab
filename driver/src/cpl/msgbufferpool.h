// The pool of exception message buffers.
//
// The driver's pool is the fixed-block pool _AllocationBlock<MsgBuffer,0x10200,1>:
// areas of 0x10200 bytes from the general allocator, the first 63 buffers of each
// area on a lock-free free list (pointer and change counter swapped together with
// one 16-byte compare-exchange), and one backup area kept ready, carved under the
// pool's spin lock when the list runs dry; the next backup is allocated after the
// lock is released. Its areas are recorded with the memory root and freed with it.
// Unlike the other pools it never raises: with the list empty and no backup ready
// (its preparation failed, and fails again now), take() answers null and the
// exception goes without message.
//
// A MsgBufferPool constructed on its own is the same pool with a chunk stack of
// its own, freed when it is destroyed.
#pragma once

#include "cpl/exception.h"
#include "kalloc.h"

#include <cstdint>

namespace QXC {

class MsgBufferPool {
 public:
  static constexpr uint32_t kAreaSize = 0x10200;
  // One buffer fewer than would fit, as every fixed-block pool carves.
  static constexpr int kBuffersPerArea = kAreaSize / sizeof(MsgBuffer) - 1;
  static_assert(kBuffersPerArea == 63);
  using DriverPool = _AllocationBlock<MsgBuffer, kAreaSize, 1>;
  static_assert(int(DriverPool::kNodesPerChunk) == kBuffersPerArea);

  MsgBufferPool();
  // Frees every area of a pool of its own.
  ~MsgBufferPool();
  MsgBufferPool(const MsgBufferPool&) = delete;
  MsgBufferPool& operator=(const MsgBufferPool&) = delete;

  // The driver's pool, created on first use.
  static MsgBufferPool& instance();

  // A buffer, or null when the list is empty and no backup is ready.
  MsgBuffer* take();
  // Returns a buffer taken from this pool (lock-free push).
  void give(MsgBuffer* buffer);

  // Inspection (tests).
  int areaCount() const;
  const void* backupArea() const;
  bool isInArea(const MsgBuffer* buffer, const void* area) const;

 private:
  struct DriversPool {};
  explicit MsgBufferPool(DriversPool);

  bool _start();
  const _PoolCore* _core() const;

  _PoolCore core_;              // a pool of its own
  volatile _TaggedPtr chunks_;  // its chunk records
  volatile uint8_t started_;
  bool driver_;  // the facade of the driver's pool
};

}  // namespace QXC
