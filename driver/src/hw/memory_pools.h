// The node pools of the memory manager itself, and the containers that use
// them: the memory-area list and the heaps' free-size sets. Their nodes come
// from system-family pools, so they never depend on the heap.
#pragma once

#include "cpl/bucket.h"
#include "kalloc.h"
#include "klist.h"
#include "ktree.h"

namespace QXC {

// The heaps' free-size set orders free block headers by granule count; equal
// sizes keep their filing order (a new block goes after those already there).
struct _BucketBySize {
  bool operator()(const Bucket* a, const Bucket* b) const { return a->granules() < b->granules(); }
};
using _FreeSizeSet = _Set<Bucket*, _BucketBySize, 0, 1>;
using _AreaList = _List<Bucket*, 0>;

using _AreaNodePool = _SysAllocationBlock<_AreaList::Node, 0x40000, 1>;
using _HeapSetNodePool = _SysAllocationBlock<_FreeSizeSet::Node, 0x40000, 1>;
using _BucketPointerPool = _SysAllocationBlock<Bucket*, 0x40000, 1>;

static_assert(sizeof(_AreaList::Node) == 24);
static_assert(sizeof(_FreeSizeSet::Node) == 40);

template <>
struct _NodeStorage<_AreaList::Node> {
  static void* alloc() { return _AreaNodePool::alloc(); }
  static void free(void* node) { _AreaNodePool::release(static_cast<_AreaList::Node*>(node)); }
};

template <>
struct _NodeStorage<_FreeSizeSet::Node> {
  static void* alloc() { return _HeapSetNodePool::alloc(); }
  static void free(void* node) { _HeapSetNodePool::release(static_cast<_FreeSizeSet::Node*>(node)); }
};

// The area list (null until the memory bootstrap created it).
extern _AreaList* _areaList;

}  // namespace QXC
