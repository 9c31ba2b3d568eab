// Fixed-block pools.
//
// Small nodes of one size, served at every execution level from a lock-free
// free list that is filled from 256 KB chunks. The pool always keeps one spare
// chunk, the backup: when the free list runs dry the backup is carved at once
// and a new backup is prepared. Two families:
//   _AllocationBlock<Node, Area, Align>     chunks from the general allocator;
//                                           the next backup is prepared directly.
//   _SysAllocationBlock<Node, Area, Align>  chunks of system pages, for the
//                                           memory manager itself; a backup
//                                           wanted where Windows may not be
//                                           called is prepared later in Windows
//                                           context.
// Every chunk record, first chunks and backups alike, lies on a chunk stack:
// one of the two of the memory root, from which the memory teardown frees
// them, or the stack a pool was given. A node goes back to its pool by a
// lock-free push onto the free list (release()).
#pragma once

#include "klock.h"
#include "klockfree_stack.h"

#include <cstddef>
#include <cstdint>
#include <new>

namespace QXC {

// A chunk record of a heap-family pool (and the base of such a pool).
class AllocationBlock {
 public:
  AllocationBlock() : link(0), memory(nullptr), owned(0) {}
  AllocationBlock(void* memory, bool owned) : link(0), memory(memory), owned(owned) {}
  // Frees the chunk when the record owns it.
  virtual ~AllocationBlock();

  // Records live in blocks of the general allocator.
  static void* operator new(size_t size);
  static void* operator new(size_t, void* storage) { return storage; }
  static void operator delete(void* record);

  // Creates the next backup of a heap-family pool: a chunk of the pool's area
  // size from the general allocator, recorded on the pool's chunk stack.
  // Raises XMemoryError when there is no memory.
  static void _prepareBackup(struct _PoolCore* pool);
  // The same, answering false instead of raising.
  static bool _tryPrepareBackup(struct _PoolCore* pool);

  uint64_t link;  // next record on a chunk stack
  void* memory;
  uint8_t owned;
};

// A chunk record of a system-family pool (and the base of such a pool).
class SysAllocationBlock {
 public:
  // What a pool asks for when it wants its next backup.
#pragma pack(push, 1)
  struct RenewBackupRequest {
    SysAllocationBlock** target;  // the pool's backup word
    uint32_t areaSize;
    uint32_t nodeSize;
    uint32_t flag;                    // 1
    volatile _TaggedPtr* chunkStack;  // 0: the default stack
  };
#pragma pack(pop)
  static_assert(sizeof(RenewBackupRequest) == 28);

  SysAllocationBlock() : link(0), memory(nullptr), owned(0) {}
  // Takes a chunk of areaSize bytes of system pages, owns it and pushes the
  // record onto chunkStack (the default system chunk stack when null).
  SysAllocationBlock(uint32_t areaSize, volatile _TaggedPtr* chunkStack);
  virtual ~SysAllocationBlock();

  // Records live in blocks of the system allocation routine: they must not
  // depend on the heap, whose set nodes come from such a pool.
  static void* operator new(size_t size);
  static void* operator new(size_t size, const std::nothrow_t&) noexcept;
  static void* operator new(size_t, void* storage) { return storage; }
  static void operator delete(void* record);

  // Prepares the next backup of a system-family pool, at once where Windows
  // may be called, else through the renewal queue in Windows context.
  static void _renewBackup(const RenewBackupRequest& request);

  uint64_t link;
  void* memory;
  uint8_t owned;
};

// The working part of every pool, after its chunk-record fields: the spare
// chunk, where chunk records go, the free list and the lock that serialises
// carving.
struct _PoolCore {
  void* backup;                        // the prepared spare chunk record, or null
  volatile _TaggedPtr* renewalTarget;  // the chunk stack; null: the default one
  volatile _TaggedPtr freeList;        // {first free node, change counter}
  SpinLock lock;
  uint32_t nodeSize;
  uint32_t area;
  uint32_t align;
  uint32_t chunks;  // chunk records made for the pool, the first one included
  // The context that carved the last backup and now prepares the next one;
  // null when none does. Another context that finds the list empty meanwhile
  // waits for it instead of failing.
  const void* volatile preparer;

  void _init(uint32_t nodeSize, uint32_t area, uint32_t align, volatile _TaggedPtr* chunkStack);
  // Pushes floor(area / node size) - 1 nodes of chunk onto the free list, the
  // last first, so that they are handed out in address order.
  void _carve(void* chunk);
  void release(void* node) { _LockFreeStack::push(&freeList, node); }

  // Heap family. _take raises XMemoryError when the list is empty and there
  // is no backup; _tryTake answers null then, after one more attempt to
  // prepare the backup.
  void* _take();
  void* _tryTake();
};

// A heap-family pool: its first chunk's record with the pool's working part.
class _AllocationBlockPool : public AllocationBlock {
 public:
  _AllocationBlockPool(void* firstChunk, uint32_t nodeSize, uint32_t area, uint32_t align,
                       volatile _TaggedPtr* chunkStack);
  ~_AllocationBlockPool() override;

  _PoolCore core;
  void** instanceSlot;  // the static pointer of the pool's template instance
  // Distinct for every pool ever created in the process: a structure that
  // keeps nodes across a memory teardown tells by it that its pool was
  // replaced, even when the new one lies at the old address.
  uint64_t serial;
};

// A system-family pool.
class _SysAllocationBlockPool : public SysAllocationBlock {
 public:
  _SysAllocationBlockPool(uint32_t nodeSize, uint32_t area, uint32_t align, volatile _TaggedPtr* chunkStack);
  ~_SysAllocationBlockPool() override;

  void* _take();
  void _requestBackup();

  _PoolCore core;
  void** instanceSlot;
};

// Nodes a chunk yields: one fewer than would fit, which leaves room for the
// start to be rounded up to the node alignment.
constexpr uint32_t _nodesPerChunk(uint32_t area, uint32_t nodeSize) { return area / nodeSize - 1; }

// The chunk stack of the memory root, which frees the heap family's chunk
// records at its teardown; null while there is no root, when they stay on a
// stack of their own for the life of the process.
extern volatile _TaggedPtr* _chunkStack;

// Creation of a template instance's pool, with its first chunk carved and its
// backup prepared. When two processors create at once, the loser's pool stays
// on the chunk stack unused. The heap family answers null instead of raising
// when raising is false.
void* _createAllocationBlockPool(void** slot, uint32_t nodeSize, uint32_t area, uint32_t align, bool raising);
void* _createSysAllocationBlockPool(void** slot, uint32_t nodeSize, uint32_t area, uint32_t align);

template <typename Node, uint32_t Area, uint32_t Align>
class _AllocationBlock : public _AllocationBlockPool {
 public:
  static constexpr uint32_t kNodesPerChunk = _nodesPerChunk(Area, sizeof(Node));

  static Node* alloc() { return static_cast<Node*>(pool()->core._take()); }
  // The same without raising: null when the pool has no memory.
  static Node* tryAlloc() {
    _AllocationBlock* p = existing();
    if (p == nullptr) p = static_cast<_AllocationBlock*>(_create(false));
    return p != nullptr ? static_cast<Node*>(p->core._tryTake()) : nullptr;
  }
  static void release(Node* node) { pool()->core.release(node); }
  // The pool, or null before its first use.
  static _AllocationBlock* existing() { return static_cast<_AllocationBlock*>(__atomic_load_n(&_instance, __ATOMIC_ACQUIRE)); }

  // The pool, created on first use.
  static _AllocationBlock* pool() {
    _AllocationBlock* p = existing();
    return p != nullptr ? p : static_cast<_AllocationBlock*>(_create(true));
  }

 private:
  using _AllocationBlockPool::_AllocationBlockPool;

  static void* _create(bool raising) {
    static_assert(sizeof(Node) >= sizeof(void*), "a free node holds the next pointer");
    return _createAllocationBlockPool(&_instance, sizeof(Node), Area, Align, raising);
  }
  static inline void* _instance = nullptr;
};

template <typename Node, uint32_t Area, uint32_t Align>
class _SysAllocationBlock : public _SysAllocationBlockPool {
 public:
  static constexpr uint32_t kNodesPerChunk = _nodesPerChunk(Area, sizeof(Node));

  static Node* alloc() { return static_cast<Node*>(pool()->_take()); }
  static void release(Node* node) { pool()->core.release(node); }
  static _SysAllocationBlock* existing() {
    return static_cast<_SysAllocationBlock*>(__atomic_load_n(&_instance, __ATOMIC_ACQUIRE));
  }

  // Created by the memory bootstrap, or on first use.
  static _SysAllocationBlock* pool() {
    _SysAllocationBlock* p = existing();
    return p != nullptr ? p : static_cast<_SysAllocationBlock*>(_create());
  }

 private:
  using _SysAllocationBlockPool::_SysAllocationBlockPool;

  static void* _create() {
    static_assert(sizeof(Node) >= sizeof(void*), "a free node holds the next pointer");
    return _createSysAllocationBlockPool(&_instance, sizeof(Node), Area, Align);
  }
  static inline void* _instance = nullptr;
};

}  // namespace QXC
