// Layouts and count tables of driver memory: the block header, granule
// arithmetic, nodes per pool chunk, bucket sizes by machine size, and the
// per-CPU records.
#include "cpl/exception.h"
#include "cpl/bucket.h"
#include "hw/memory.h"
#include "hw/memory_pools.h"
#include "hw/percpu.h"
#include "hw/standins.h"
#include "kalloc.h"

#include <gtest/gtest.h>

#include <cstring>

namespace QXC {
namespace {

// Lays a hand-written byte image over a Bucket and reads it back through the accessors, so a moved
// field or bit fails here. The size word 0xB8000123 splits from the top: bits 31 to 29 are 101
// (kind 5), bit 28 is in use, bit 27 is last, and the low 27 bits hold 0x123 granules.
TEST(BucketHeader, FieldsLieWhereTheCentralFreeReadsThem) {
  // owner = 0x1122334455667788, size word = kind 5 | in use | last | 0x123
  // granules, link = 0x0102030405060708, all little-endian.
  const uint8_t bytes[20] = {
      0x88, 0x77, 0x66, 0x55, 0x44, 0x33, 0x22, 0x11,  // owner
      0x23, 0x01, 0x00, 0xB8,                          // size word 0xB8000123
      0x08, 0x07, 0x06, 0x05, 0x04, 0x03, 0x02, 0x01,  // link
  };
  Bucket b;
  std::memcpy(&b, bytes, sizeof b);
  EXPECT_EQ(reinterpret_cast<uintptr_t>(static_cast<Heap*>(b.owner)), 0x1122334455667788u);
  EXPECT_EQ(b.kind(), 5u);
  EXPECT_TRUE(b.inUse());
  EXPECT_TRUE(b.isLast());
  EXPECT_EQ(b.granules(), 0x123u);
  EXPECT_EQ(b.bytes(), 0x123u * 32);
  // The unary plus passes a copy of the value. The field itself starts at offset 12, which is not
  // a multiple of eight, so no reference to it should be taken.
  EXPECT_EQ(+b.link, 0x0102030405060708u);
  EXPECT_EQ(reinterpret_cast<char*>(b.user()) - reinterpret_cast<char*>(&b), 20);
  EXPECT_EQ(Bucket::of(b.user()), &b);
}

// Starts with both flag bits set and writes the widest granule count, 27 one bits, then kinds 0
// and 7. Bits 28 and 27 must survive each step, so the word goes from 0xBFFFFFFF to 0x1FFFFFFF to
// 0xFFFFFFFF.
TEST(BucketHeader, SettersKeepTheOtherBits) {
  Bucket b{nullptr, 0xB8000123, 0};
  b.setGranules(0x7ffffff);
  EXPECT_EQ(+b.sizeWord, 0xBFFFFFFFu);
  b.setKind(kBucketFreed);
  EXPECT_EQ(+b.sizeWord, 0x1FFFFFFFu);
  b.setKind(kBucketMapped);
  EXPECT_EQ(+b.sizeWord, 0xFFFFFFFFu);
}

// A block takes the request plus the 20-byte header, rounded up to granules of 32 bytes. The cases
// sit on the edges: 12 + 20 = 32 fits one granule, 13 + 20 = 33 needs two, and 4076 + 20 = 4096 is
// exactly 128.
TEST(GranuleArithmetic, RequestSizesMapToTheirGranuleCounts) {
  struct Case {
    uint64_t request;
    uint32_t granules;
  };
  const Case cases[] = {
      {0, 1},     {12, 1},    {13, 2},     {44, 2},     {45, 3},      {4044, 127},
      {4045, 128}, {4076, 128}, {4077, 129}, {65536, 2049}, {0x200000, 65537},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.request);
    EXPECT_EQ(_granulesFor(c.request), c.granules);
    EXPECT_EQ(_blockBytesFor(c.request), uint64_t(c.granules) * 32);
    // The block holds the header and the request, and no whole granule more.
    EXPECT_GE(_blockBytesFor(c.request), c.request + 20);
    EXPECT_LT(_blockBytesFor(c.request), c.request + 20 + 32);
  }
}

struct Node24 {
  void* words[3];
};
struct Node32 {
  void* words[4];
};
struct alignas(16) Node112 {
  unsigned char bytes[112];
};
struct alignas(16) Node320 {
  unsigned char bytes[320];
};

// In the rows that spell out a chunk size, the expected count is that size divided by the node
// size, rounded down, less one: 0x40000 / 24 gives 10922, so 10921 nodes; 0x10200 / 1024 gives 64,
// so 63.
TEST(FixedBlockPools, NodesPerChunkFollowTheNodeSize) {
  struct Case {
    const char* pool;
    size_t nodeSize;
    uint32_t perChunk;
    uint32_t expectedSize;
    uint32_t expectedPerChunk;
  };
  const Case cases[] = {
      {"_OldList nodes", sizeof(Node24), _AllocationBlock<Node24, 0x40000, 1>::kNodesPerChunk, 24, 10921},
      {"task chain nodes", sizeof(_List<Task::ChainNode, 0>::Node),
       _AllocationBlock<_List<Task::ChainNode, 0>::Node, 0x40000, 1>::kNodesPerChunk, 32, 8191},
      {"task sync-object nodes", sizeof(_List<Task::SyncObjectNode, 0>::Node),
       _AllocationBlock<_List<Task::SyncObjectNode, 0>::Node, 0x40000, 1>::kNodesPerChunk, 32, 8191},
      {"waiter nodes", sizeof(_List<SyncObject::SyncNode, 0>::Node),
       _AllocationBlock<_List<SyncObject::SyncNode, 0>::Node, 0x40000, 1>::kNodesPerChunk, 32, 8191},
      {"queue nodes", sizeof(Node32), _AllocationBlock<Node32, 0x40000, 0x10>::kNodesPerChunk, 32, 8191},
      {"action queue nodes", sizeof(Node112), _AllocationBlock<Node112, 0x40000, 0x10>::kNodesPerChunk, 112, 2339},
      {"fault queue nodes", sizeof(Node320), _AllocationBlock<Node320, 0x40000, 0x10>::kNodesPerChunk, 320, 818},
      {"message buffers", sizeof(MsgBuffer), _AllocationBlock<MsgBuffer, 0x10200, 1>::kNodesPerChunk, 1024, 63},
      {"area-list nodes", sizeof(_AreaList::Node), _AreaNodePool::kNodesPerChunk, 24, 10921},
      {"heap-set nodes", sizeof(_FreeSizeSet::Node), _HeapSetNodePool::kNodesPerChunk, 40, 6552},
      {"Bucket pointers", sizeof(Bucket*), _BucketPointerPool::kNodesPerChunk, 8, 32767},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.pool);
    EXPECT_EQ(c.nodeSize, c.expectedSize);
    EXPECT_EQ(c.perChunk, c.expectedPerChunk);
  }
}

// The structure ends eight bytes after chunkStack begins at offset 20, so an eight-byte member
// there fits only without alignment padding.
TEST(FixedBlockPools, RenewalRequestIs28Bytes) {
  using R = SysAllocationBlock::RenewBackupRequest;
  EXPECT_EQ(sizeof(R), 28u);
  EXPECT_EQ(offsetof(R, areaSize), 8u);
  EXPECT_EQ(offsetof(R, nodeSize), 12u);
  EXPECT_EQ(offsetof(R, flag), 16u);
  EXPECT_EQ(offsetof(R, chunkStack), 20u);
}

// The limits are inclusive, hence the pairs n and n + 1. With 4 KB pages, 0x8000 pages are 128 MB
// and still get 2 MB buckets; one page more moves to 4 MB. Above 0x800000 pages, or 32 GB, the
// bucket jumps from 16 MB to 1 GB.
TEST(MemoryBootstrap, BucketSizeFollowsThePhysicalPageCount) {
  struct Case {
    uint64_t pages;
    uint32_t bucket;
  };
  const Case cases[] = {
      {1, 0x200000},           {0x8000, 0x200000},    {0x8001, 0x400000},   {0x10000, 0x400000},
      {0x10001, 0x800000},     {0x20000, 0x800000},   {0x20001, 0xC00000},  {0x30000, 0xC00000},
      {0x30001, 0x1000000},    {0x800000, 0x1000000}, {0x800001, 0x40000000},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.pages);
    EXPECT_EQ(_bucketSizeForPages(c.pages), c.bucket);
  }
}

// The process pointer follows four single bytes directly, at offset 4, so the descriptor must keep
// its unpadded layout.
TEST(PerCpuStorage, DescriptorBytes) {
  ExecutionContext c{3, kLevelTask, kContextQuiet, 2, reinterpret_cast<void*>(0x1122334455667788),
                     reinterpret_cast<ExecutionContext*>(0xDEADBEAF)};
  const uint8_t expected[20] = {
      3, 5, 8, 2,                                      // processor, level, flags, depth
      0x88, 0x77, 0x66, 0x55, 0x44, 0x33, 0x22, 0x11,  // process
      0xAF, 0xBE, 0xAD, 0xDE, 0, 0, 0, 0,              // previous: the Windows root marker
  };
  EXPECT_EQ(std::memcmp(&c, expected, sizeof expected), 0);
}

// On a little-endian machine the first character is the lowest byte of the tag, so "QrvM" is the
// number 0x4D767251.
TEST(PoolTags, ReadAsTheirCharactersInMemory) {
  const ULONG tags[] = {kTagRegion, kTagSystem, kTagGlobal, kTagResource};
  const char* texts[] = {"QrvM", "QrvS", "QrvG", "QrvI"};
  for (int i = 0; i < 4; ++i) EXPECT_EQ(std::memcmp(&tags[i], texts[i], 4), 0) << texts[i];
}

}  // namespace
}  // namespace QXC
