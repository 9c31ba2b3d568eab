// The 40 GbE register map: every register in table order with its name,
// offset and width, port arrays one register per port.
#include "cpl/blockalloc.h"
#include "krnl0lib/intel/i40e/i40gbeaccess.h"
#include "krnl0lib/intel/registers/tests/recording_access.h"

#include <gtest/gtest.h>

#include <memory>
#include <set>
#include <string>
#include <vector>

namespace QXC {
namespace {

// Flattens the register map's dump list into plain entries and compares them with the expected
// layout. One test pins the count, the names and chosen positions; the other checks that registers
// take their access width from the BAR, reach the right offsets and give back their memory. Both
// build the map without a BAR too, where the layout is still complete but nothing is mapped.
struct Entry {
  std::string name;
  int32_t offset;
  uint32_t width;
};

// Walks the list in order and copies each name, so the entries stay valid after the map is gone.
std::vector<Entry> dump(const I40GbeAccess& map) {
  std::vector<Entry> all;
  map.dumpList.forEach([&](DumpObj* r) {
    all.push_back({r->name.c_str(), r->offset, r->accessWidth});
    return true;
  });
  return all;
}

TEST(I40GbeAccess, DumpListHoldsSevenHundredFourteenRegistersInTableOrder) {
  auto map = std::make_unique<I40GbeAccess>(nullptr);
  const std::vector<Entry> bare = dump(*map);
  // The stored count and the number of entries actually walked are checked separately, so a list
  // that disagrees with its own counter fails.
  EXPECT_EQ(map->dumpList.count, 714u);
  ASSERT_EQ(bare.size(), 714u);

  std::set<std::string> names;
  for (const Entry& e : bare) names.insert(e.name);
  EXPECT_EQ(names.size(), 714u) << "every register has a name of its own";

  // Positions in the list: 6 singles, 65 port arrays of 4, GLV_RDPC[384], ...
  const struct {
    size_t position;
    const char* name;
    int32_t offset;
  } cases[] = {
      {0, "PF_FUNC_RID", 0x9C000},
      {5, "GLGEN_RSTCTL", 0xB8180},
      {6, "GLPRT_GORCL[0]", 0x300000},
      {9, "GLPRT_GORCL[3]", 0x300018},
      {10, "GLPRT_GORCH[0]", 0x300004},
      {6 + 4 * 64 + 3, "GLPRT_PTC9522H[3]", 0x300764 + 24},
      {6 + 4 * 65, "GLV_RDPC[0]", 0x310000},
      {6 + 4 * 65 + 383, "GLV_RDPC[383]", 0x310000 + 383 * 8},
      {6 + 4 * 65 + 384, "PF_ATQBAL", 0x80000},
      {6 + 4 * 65 + 384 + 9, "PF_ARQT", 0x80480},
      {6 + 4 * 65 + 384 + 10, "PFGEN_CTRL", 0x92400},
      {713, "PRTMAC_HSEC_CTL_TX_SA_PART2", 0x1E34C0},
  };
  for (const auto& c : cases) {
    // Stops the test before a short list would be indexed past its end.
    ASSERT_LT(c.position, bare.size());
    EXPECT_EQ(bare[c.position].name, c.name) << "position " << c.position;
    EXPECT_EQ(bare[c.position].offset, c.offset) << c.name;
  }
}

TEST(I40GbeAccess, RegistersTakeTheBarWidthAndAreFreedWithTheMap) {
  // Taken before either map exists; the inner scope destroys both before the count is compared
  // again.
  const long before = BlockAllocTesting::liveBlocks();
  {
    // Declared before the map so that it is destroyed after it.
    RecordingAccess access(4);
    auto map = std::make_unique<I40GbeAccess>(nullptr, &access);
    for (const Entry& e : dump(*map)) EXPECT_EQ(e.width, 4u) << e.name;
    EXPECT_EQ(map->mappedBase, access.base);
    ASSERT_TRUE(map->PFGEN_CTRL.isMapped());
    map->PFGEN_CTRL.write(1);
    EXPECT_EQ(access.word(0x92400), 1u);
    // Port 2 of an array with a stride of 8 lies 16 bytes in, at 0x300014.
    access.setWord(0x300004 + 8 * 2, 0x77);
    EXPECT_EQ(map->GLPRT_GORCH[2].readDirect(), 0x77u);

    auto bare = std::make_unique<I40GbeAccess>(nullptr);
    for (const Entry& e : dump(*bare)) EXPECT_EQ(e.width, uint32_t(-1)) << e.name << ": no BAR, no access";
    EXPECT_FALSE(bare->PFGEN_CTRL.isMapped());
    EXPECT_EQ(bare->GLV_RDPC[1].offset, 0x310008) << "40 GbE arrays lie at least 8 apart";
  }
  EXPECT_EQ(BlockAllocTesting::liveBlocks(), before);
}

}  // namespace
}  // namespace QXC
