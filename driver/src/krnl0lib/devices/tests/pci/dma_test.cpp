/*
 * Checks DMA memory for the driver's PCI node at two levels: single aligned buffers, and a packet
 * allocator that spreads slots over several blocks. To make large requests fail on demand, the
 * test puts its own adapter in front of the real one and swaps it into the node for the length of
 * a case. The allocator reports each slot through a callback, and the test compares the collected
 * addresses with the expected block sizes, strides and application mappings. The allocator has to
 * be gone before the node gets its own adapter back.
 */
#include "pci_fixture.h"

#include "hw/memory.h"
#include "hw/pager.h"
#include "hw/standins.h"

#include <cstring>
#include <vector>

namespace orvane_test {
namespace {

using namespace QXC;

// A DMA adapter over the node's Windows adapter that refuses common buffers
// above a length: the device memory a test leaves the allocator.
struct LimitedAdapter {
  // The adapter's operations are plain functions, so their state is static. Only one
  // LimitedAdapter may exist at a time, since a second would redirect the first one's calls.
  static inline DMA_ADAPTER* real = nullptr;
  static inline ULONG limit = 0;
  static inline int refusals = 0;

  static PVOID allocate(DMA_ADAPTER*, ULONG length, PHYSICAL_ADDRESS* logical, BOOLEAN cached) {
    // A length equal to the limit still passes. Refusals are counted so that a test can tell how
    // many attempts were made.
    if (length > limit) {
      ++refusals;
      return nullptr;
    }
    return real->DmaOperations->AllocateCommonBuffer(real, length, logical, cached);
  }
  static PVOID allocateEx(DMA_ADAPTER*, PHYSICAL_ADDRESS* maximum, ULONG length, PHYSICAL_ADDRESS* logical,
                          BOOLEAN cached, ULONG node) {
    if (length > limit) {
      ++refusals;
      return nullptr;
    }
    return real->DmaOperations->AllocateCommonBufferEx(real, maximum, length, logical, cached, node);
  }
  static void free(DMA_ADAPTER*, ULONG length, PHYSICAL_ADDRESS logical, PVOID address, BOOLEAN cached) {
    real->DmaOperations->FreeCommonBuffer(real, length, logical, address, cached);
  }

  explicit LimitedAdapter(DMA_ADAPTER* windows) {
    real = windows;
    // Works on a copy of the table, so the real adapter keeps its functions and entries not
    // replaced below stay as they were.
    operations = *windows->DmaOperations;
    operations.AllocateCommonBuffer = &LimitedAdapter::allocate;
    operations.FreeCommonBuffer = &LimitedAdapter::free;
    // A missing entry stays null, so callers see the same capabilities as on the real adapter.
    if (operations.AllocateCommonBufferEx != nullptr) operations.AllocateCommonBufferEx = &LimitedAdapter::allocateEx;
    adapter.Version = 3;
    adapter.Size = sizeof adapter;
    adapter.DmaOperations = &operations;
    holder.windowsAdapter = &adapter;
  }
  // Gives back the device blocks the allocator left registered for reuse.
  ~LimitedAdapter() {
    uint32_t length = 0;
    // Each call takes one block out of the registry and writes its length; null ends the loop.
    // This happens while real still points to the adapter that the blocks came from.
    while (void* buffer = Memory::_takeDeviceBlock(&holder, &length))
      free(&adapter, length, PhysicalAddress::init(buffer), buffer, TRUE);
  }

  DMA_OPERATIONS operations{};
  DMA_ADAPTER adapter{};
  DmaAdapter holder;
};

class DmaTest : public PciFixture {
 protected:
  void SetUp() override {
    PciFixture::SetUp();
    // A fatal failure in SetUp keeps the test body from running, so the tests use i210_ and its
    // adapter without further checks.
    i210_ = node("PCI\\VEN_8086&DEV_1533");
    ASSERT_NE(i210_, nullptr);
    ASSERT_NE(i210_->dmaAdapter, nullptr);
  }
  PciNode* i210_ = nullptr;
};

TEST_F(DmaTest, BufferIsAlignedZeroedAndAllocatedOnce) {
  // The template argument is the alignment. The usable address is rounded up inside the raw block,
  // so it can lie behind the block's start.
  _DmaBuffer<4096> ring;
  ASSERT_EQ(ring.allocate(i210_, 100), 0);
  EXPECT_EQ(ring.owned, 1);
  EXPECT_EQ(ring.size, 100);
  EXPECT_EQ(reinterpret_cast<uintptr_t>(ring.address) % 4096, 0u);
  EXPECT_GE(ring.address, ring.block);
  const auto* bytes = static_cast<const uint8_t*>(ring.address);
  for (int i = 0; i < 100; ++i) ASSERT_EQ(bytes[i], 0) << i;
  EXPECT_EQ(ring.physicalAddress, uint64_t(PhysicalAddress::init(ring.address).QuadPart));
  void* first = ring.address;
  // A second allocate is refused and leaves the first buffer as it was, with its size still 100.
  EXPECT_EQ(ring.allocate(i210_, 200), int32_t(0x10190000));
  EXPECT_TRUE(reported(0x10190000, "Buffer is already allocated"));
  EXPECT_EQ(ring.address, first);
  EXPECT_EQ(ring.size, 100);

  _DmaBuffer<32> small;
  ASSERT_EQ(small.allocate(i210_, 48), 0);
  EXPECT_EQ(reinterpret_cast<uintptr_t>(small.address) % 32, 0u);
  _DmaBuffer<32> none;
  EXPECT_EQ(none.allocate(nullptr, 48), int32_t(0x100C0000));
  EXPECT_TRUE(reported(0x100C0000, "Failed to allocate dma buffer memory"));
}

struct Slot {
  void* record;
  void* data;
  void* application;
  uint64_t physical;
  int32_t size;
};

// Slot counts per block, as the allocator halves a count that does not fit.
TEST_F(DmaTest, PacketAllocatorHalvesAndMaps) {
  constexpr int32_t kSize = 4000;  // data areas of 4096 bytes: one page each
  constexpr ULONG kUnlimited = 0xFFFFFFFF;
  // The largest length allowed for a number of slots: 3 slots give 12288 + 4095 + 256 = 16639, and
  // 0 slots refuse everything.
  auto limitFor = [](int slots) { return slots == 0 ? 0 : ULONG(slots * 4096 + 4095 + 256); };
  struct Case {
    const char* what;
    int32_t count;
    int limitSlots;  // -1: no limit
    Option option;
    int32_t code;
    // Expected slots per block, in list order. For 7 slots with a limit for 3, 7 is halved to 3
    // and blocks of 3 are added until 7 are covered, which makes 9. For 8 with a limit for 5,
    // halving gives 4, not 5, so two blocks do.
    std::vector<int> blocks;
  } cases[] = {
      {"fits in one block", 8, 8, kOptionNone, 0, {8}},
      {"7 halved to 3, three blocks", 7, 3, kOptionNone, 0, {3, 3, 3}},
      {"8 halved to 4, two blocks", 8, 5, kOptionMapIntoApp, 0, {4, 4}},
      {"mapped, no limit", 5, -1, kOptionMapIntoApp, 0, {5}},
      {"no memory at all", 1, 0, kOptionNone, int32_t(0x100C2000), {}},
  };
  win32::ProcessThread in(*app_);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    LimitedAdapter limited(i210_->dmaAdapter->windowsAdapter);
    LimitedAdapter::limit = c.limitSlots < 0 ? kUnlimited : limitFor(c.limitSlots);
    LimitedAdapter::refusals = 0;
    DmaAdapter* own = i210_->dmaAdapter;
    i210_->dmaAdapter = &limited.holder;
    {
      // The inner scope destroys the allocator while the node still points to the limiting adapter
      // its blocks came from.
      std::vector<Slot> slots;
      _DmaPacketAllocator<512, 512> allocator;
      auto record = [&](void* rec, void* data, void* app, uint64_t& physical, int32_t size) {
        slots.push_back({rec, data, app, physical, size});
      };
      ReportedErrors::clear();
      EXPECT_EQ(allocator.allocate(i210_, kSize, c.count, c.option, record), c.code);
      // Fatal because the loop below indexes c.blocks by block number.
      ASSERT_EQ(allocator.count, c.blocks.size());
      int total = 0;
      size_t at = 0;
      for (auto* block = allocator.first; block != nullptr; block = block->next, ++at) {
        EXPECT_EQ(block->applicationAddress != nullptr, c.option == kOptionMapIntoApp);
        for (int i = 0; i < c.blocks[at]; ++i) {
          // Slots were recorded in block order, so total, the sum of the earlier blocks, is the
          // first index of this one: in the second case block two starts at slot 3.
          const Slot& s = slots[size_t(total + i)];
          EXPECT_EQ(s.size, kSize);
          EXPECT_EQ(reinterpret_cast<uintptr_t>(s.data) % 4096, 0u) << "data areas fill whole pages";
          EXPECT_EQ(s.physical, uint64_t(PhysicalAddress::init(s.data).QuadPart));
          EXPECT_EQ(reinterpret_cast<uintptr_t>(s.record) % 512, 0u);
          // Distances hold only within a block; separate blocks need not be adjacent.
          if (i > 0) {
            EXPECT_EQ(static_cast<uint8_t*>(s.data) - static_cast<uint8_t*>(slots[size_t(total + i - 1)].data), 4096);
            EXPECT_EQ(static_cast<uint8_t*>(s.record) - static_cast<uint8_t*>(slots[size_t(total + i - 1)].record),
                      512);
          }
          if (c.option == kOptionMapIntoApp) {
            ASSERT_NE(s.application, nullptr);
            // The application's view starts at the first data area: no
            // record and no block header lies in a mapped page.
            EXPECT_EQ(static_cast<uint8_t*>(s.application) - static_cast<uint8_t*>(block->applicationAddress),
                      i * 4096);
            std::memset(s.data, 0x40 + i, 16);
            EXPECT_EQ(static_cast<uint8_t*>(s.application)[15], 0x40 + i) << "the same pages, seen twice";
          } else {
            EXPECT_EQ(s.application, nullptr);
          }
        }
        total += c.blocks[at];
      }
      EXPECT_EQ(int(slots.size()), total);
      // On failure the product is 0, so the check then asks for nothing.
      EXPECT_GE(total, c.count * (c.code == 0));
      if (c.code != 0) {
        // A count of 1 cannot be halved any further, so the first refusal is final.
        EXPECT_EQ(LimitedAdapter::refusals, 1) << "one attempt for one slot";
        EXPECT_TRUE(reported(int32_t(0x100C2000), "Failed to allocate DMA memory"));
      }
      allocator.free();
      EXPECT_EQ(allocator.first, nullptr);
      EXPECT_EQ(allocator.count, 0u);
    }
    // Restored before limited is destroyed at the end of the iteration, so the node is not left
    // with a pointer to a dead adapter.
    i210_->dmaAdapter = own;
  }
}

}  // namespace
}  // namespace orvane_test
