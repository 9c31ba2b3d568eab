// The pool of exception message buffers.
//
// It behaves as the fixed-block pool _AllocationBlock<MsgBuffer,0x10200,1>: areas
// of 0x10200 bytes from the general allocator, the first 63 buffers of each area
// on a lock-free free list (pointer and change counter swapped together with one
// 16-byte compare-exchange), and one backup area kept ready, carved under the
// pool's spin lock when the list runs dry; the next backup is allocated after the
// lock is released. Unlike the other pools it never raises: with the list empty
// and no backup ready (its preparation failed, and fails again now), take()
// answers null and the exception goes without message.
#pragma once

#include "cpl/exception.h"

#include <cstdint>

namespace QXC {

class MsgBufferPool {
 public:
  static constexpr uint32_t kAreaSize = 0x10200;
  // One buffer fewer than would fit, as every fixed-block pool carves.
  static constexpr int kBuffersPerArea = kAreaSize / sizeof(MsgBuffer) - 1;
  static_assert(kBuffersPerArea == 63);

  MsgBufferPool();
  // Frees every area (teardown of the memory system).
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
  struct Area {
    Area* link;  // next record on the pool's chunk stack
    void* memory;
  };
  struct alignas(16) FreeList {
    MsgBuffer* head;
    uint64_t counter;
  };

  bool _start();
  Area* _newArea();
  void _carve(Area* area);
  bool _prepareBackup();
  MsgBuffer* _pop();
  void _lock();
  void _unlock();

  FreeList freeList_;
  Area* areas_;            // every area of the pool, first and backups alike
  Area* volatile backup_;  // the prepared spare, null when none
  volatile uint8_t lock_;
  volatile uint8_t started_;
};

}  // namespace QXC
