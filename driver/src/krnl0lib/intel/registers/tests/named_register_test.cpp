// The named registers: the width dispatch of read, write and writeValue, the
// placement and names of array elements, the dump list of a map, and direct
// access through the mapped address.
#include "cpl/blockalloc.h"
#include "krnl0lib/intel/registers/register.h"
#include "krnl0lib/intel/registers/tests/recording_access.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace QXC {
namespace {

// No kValueSize here, so _registerValueSize falls back to 4 and Value becomes uint32_t.
struct Mac_DEFAULT {};
struct Mac_COUNTER64 {
  static constexpr uint32_t kValueSize = 8;
};

// Runs one read and one write per width and compares the result, the sized operation chosen and
// the value that reaches the window. The last three widths match no sized access, so the read must
// give 0 and neither call may reach the accessor.
TEST(NamedRegister, ReadAndWriteDispatchOnTheAccessWidth) {
  // The window holds 0x1122334455667788 at offset 0x40; every access starts there.
  const struct {
    uint32_t width;
    uint32_t readResult;
    const char* readOp;  // null: no access
    const char* writeOp;
    uint64_t written;  // what write(0xA1B2C3D4) stores
  } cases[] = {
      {1, 0x88, "read8", "write8", 0xD4},
      {2, 0x7788, "read16", "write16", 0xC3D4},
      {4, 0x55667788, "read32", "write32", 0xA1B2C3D4},
      {8, 0x55667788, "read64", "write64", 0x00000000A1B2C3D4},  // low half read; value zero-extended
      {3, 0, nullptr, nullptr, 0},
      {uint32_t(-1), 0, nullptr, nullptr, 0},
      {0, 0, nullptr, nullptr, 0},
  };
  for (const auto& c : cases) {
    // The accessor's stride stays 4 in every case while the register gets c.width, so the outcome
    // shows that the register's own width picks the operation, not the map's.
    RecordingAccess access(4);
    _RegisterMap map(nullptr, &access);
    DumpObj reg(&map, 0x40, 4, c.width, "R");
    const uint64_t pattern = 0x1122334455667788ull;
    // Stored little-endian, so the byte at 0x40 is 0x88 and the 16-bit word there is 0x7788; a
    // narrower access at the same offset sees the low end of the pattern.
    std::memcpy(access.bytes() + 0x40, &pattern, 8);

    EXPECT_EQ(reg.read(), c.readResult) << "width " << c.width;
    reg.write(0xA1B2C3D4);
    // Checked after both the read and the write, so one empty log covers the two calls. The
    // remaining checks index the log and need the names that are null here.
    if (c.readOp == nullptr) {
      EXPECT_TRUE(access.log.empty()) << "width " << c.width << " touches nothing";
      continue;
    }
    ASSERT_EQ(access.log.size(), 2u) << "width " << c.width;
    EXPECT_EQ(access.log[0].op, c.readOp);
    EXPECT_EQ(access.log[1], (RecordingAccess::Access{c.writeOp, 0x40, c.written}));
  }
}

// The bytes are taken in memory order: width 4 picks up 01 02 03 04, which as a little-endian word
// is 0x04030201. Width 5 has no sized access and writes nothing.
TEST(NamedRegister, WriteValueTakesAccessWidthBytesFromMemory) {
  const uint8_t source[8] = {0x01, 0x02, 0x03, 0x04, 0x05, 0x06, 0x07, 0x08};
  const struct {
    uint32_t width;
    const char* op;  // null: no access
    uint64_t written;
  } cases[] = {
      {1, "write8", 0x01},
      {2, "write16", 0x0201},
      {4, "write32", 0x04030201},
      {8, "write64", 0x0807060504030201},
      {5, nullptr, 0},
  };
  for (const auto& c : cases) {
    RecordingAccess access(4);
    // The map's base of 0x100 is added to the register's offset 0x10, so the accessor must see
    // 0x110.
    _RegisterMap map(nullptr, &access, 0x100);
    DumpObj reg(&map, 0x10, 4, c.width, "R");
    reg.writeValue(source);
    if (c.op == nullptr) {
      EXPECT_TRUE(access.log.empty());
      continue;
    }
    ASSERT_EQ(access.log.size(), 1u);
    EXPECT_EQ(access.log[0], (RecordingAccess::Access{c.op, 0x110, c.written})) << "map base added";
  }
}

// A small map in the style of the family maps: single registers and arrays
// in table order.
class SampleMap : public _RegisterMap {
 public:
  // The constructor body runs after all register members are built, which meets the rule that
  // _finishMap comes last. The base class, with its dump list, is built before them, so each
  // register can link itself.
  SampleMap(HwAccess* access, _ArrayStride rule, int32_t base = 0) : _RegisterMap(nullptr, access, base), rule(rule) {
    _finishMap();
  }
  // Must stay declared ahead of QRX_CTRL: members are initialized in declaration order, and the
  // array's initializer reads this one.
  _ArrayStride rule;
  _Register<Mac_DEFAULT> FIRST{this, 0x100, "FIRST"};
  _RegisterArray<Mac_DEFAULT, 130> QRX_CTRL{this, 0x1000, "QRX_CTRL", rule};
  _Register<Mac_COUNTER64> COUNTER{this, 0x2000, "COUNTER"};
  _RegisterArray<Mac_COUNTER64, 3> WIDE{this, 0x3000, "WIDE", _ArrayStride::kEight};
  _Register<Mac_DEFAULT> LAST{this, 0x4000, "LAST"};
};

TEST(NamedRegister, ArrayElementsAreNamedByIndexAndPlacedByStride) {
  const struct {
    int32_t width;
    _ArrayStride rule;
    int32_t stride;
  } cases[] = {
      {4, _ArrayStride::kAccessWidth, 4},
      {2, _ArrayStride::kAccessWidth, 2},
      {-1, _ArrayStride::kAccessWidth, 0},  // a negative width puts every element at the base
      {4, _ArrayStride::kAtLeastEight, 8},
      {16, _ArrayStride::kAtLeastEight, 16},
      {4, _ArrayStride::kEight, 8},
  };
  for (const auto& c : cases) {
    // The accessor's stride is what accessWidth() returns, so c.width feeds both the array's
    // spacing and the width stored in each element.
    RecordingAccess access(c.width);
    SampleMap map(&access, c.rule);
    for (int i : {0, 1, 127, 128, 129}) {
      // With width 4 and kAtLeastEight the stride is 8, so element 128 lies at 0x1000 + 128 * 8 =
      // 0x1400.
      EXPECT_EQ(map.QRX_CTRL[i].offset, 0x1000 + i * c.stride) << "width " << c.width << " element " << i;
      EXPECT_EQ(map.QRX_CTRL[i].map, &map);
      EXPECT_EQ(map.QRX_CTRL[i].accessWidth, uint32_t(c.width));
    }
    EXPECT_STREQ(map.QRX_CTRL[128].name.c_str(), "QRX_CTRL[128]");
    EXPECT_STREQ(map.QRX_CTRL[0].name.c_str(), "QRX_CTRL[0]");
    EXPECT_STREQ(map.WIDE[2].name.c_str(), "WIDE[2]");
    EXPECT_EQ(map.WIDE[2].offset, 0x3010) << "64-bit counters lie 8 apart whatever the width";
  }
}

TEST(NamedRegister, SixtyFourBitCountersUseEightByteAccess) {
  RecordingAccess access(4);
  SampleMap map(&access, _ArrayStride::kAccessWidth);
  EXPECT_EQ(map.COUNTER.valueSize, 8u);
  // The accessor's stride is 4, but a value size of 8 overrides the map's width.
  EXPECT_EQ(map.COUNTER.accessWidth, 8u);
  EXPECT_EQ(map.FIRST.valueSize, 4u);
  EXPECT_EQ(map.FIRST.accessWidth, 4u);
  static_assert(sizeof(map.COUNTER.value) == 8 && sizeof(map.FIRST.value) == 4);

  const uint64_t wide = 0xCAFEBABE00000001ull;
  std::memcpy(access.bytes() + 0x2000, &wide, 8);
  EXPECT_EQ(map.COUNTER.read(), 1u) << "read yields only the low 32 bits";
  // The 32-bit argument is widened to 64 bits before the store, so 0xCAFEBABE in the upper half is
  // replaced by zero rather than kept.
  map.COUNTER.write(0xFFFFFFFF);
  uint64_t stored;
  std::memcpy(&stored, access.bytes() + 0x2000, 8);
  EXPECT_EQ(stored, 0xFFFFFFFFull) << "the upper half is written as zero";
}

TEST(NamedRegister, DumpListHoldsEveryRegisterInTableOrder) {
  RecordingAccess access(4);
  // Taken before the map exists and compared after its scope has closed, so a list node or name
  // left behind would show as a difference.
  const long before = BlockAllocTesting::liveBlocks();
  {
    SampleMap map(&access, _ArrayStride::kAccessWidth);
    std::vector<std::string> names;
    map.dumpList.forEach([&](DumpObj* r) {
      names.push_back(r->name.c_str());
      return true;
    });
    ASSERT_EQ(map.dumpList.count, 1u + 130u + 1u + 3u + 1u);
    ASSERT_EQ(names.size(), map.dumpList.count);
    EXPECT_EQ(names[0], "FIRST");
    // FIRST holds index 0, so element i is at 1 + i. The array ends at 130, COUNTER follows at
    // 131, WIDE fills 132 to 134 and LAST is at 135.
    for (int i = 0; i < 130; ++i) EXPECT_EQ(names[size_t(1 + i)], "QRX_CTRL[" + std::to_string(i) + "]");
    EXPECT_EQ(names[131], "COUNTER");
    EXPECT_EQ(names[132], "WIDE[0]");
    EXPECT_EQ(names[134], "WIDE[2]");
    EXPECT_EQ(names.back(), "LAST");
    EXPECT_EQ(map.dumpList.sentinel.previous->item, &map.LAST) << "the list is circular both ways";
    EXPECT_EQ(map.dumpList.sentinel.next->previous, &map.dumpList.sentinel);
  }
  EXPECT_EQ(BlockAllocTesting::liveBlocks(), before) << "nodes and names are freed with the map";
}

TEST(NamedRegister, DirectAccessGoesThroughTheMappedAddress) {
  RecordingAccess access(4);
  SampleMap map(&access, _ArrayStride::kAccessWidth, 0x20);
  EXPECT_EQ(map.mappedBase, access.base);
  ASSERT_TRUE(map.LAST.isMapped());
  // A mapped address is the accessor's base plus the map's base plus the offset, here 0x20 +
  // 0x4000 = 0x4020 into the window.
  EXPECT_EQ(reinterpret_cast<uint64_t>(map.LAST.address), access.base + 0x20 + 0x4000);
  map.LAST.writeDirect(0x12345678);
  EXPECT_EQ(access.word(0x4020), 0x12345678u);
  // Element 5 lies at 0x20 + 0x1000 + 5 * 4 = 0x1034.
  access.setWord(0x1020 + 4 * 5, 0xABCD);
  EXPECT_EQ(map.QRX_CTRL[5].readDirect(), 0xABCDu);
  EXPECT_TRUE(access.log.empty()) << "direct access bypasses the access object";
  EXPECT_EQ(map.LAST.self, &map.LAST);
}

TEST(NamedRegister, RegistersWithoutAMapStayUnlinkedAndInert) {
  _Register<Mac_DEFAULT> placeholder;
  EXPECT_STREQ(placeholder.name.c_str(), "{uninitialized array element}");
  EXPECT_EQ(placeholder.map, nullptr);
  EXPECT_EQ(placeholder.accessWidth, uint32_t(-1));
  EXPECT_FALSE(placeholder.isMapped());
  // The placeholder's width of -1 matches no sized access, so read gives 0 and write does nothing
  // although map is null.
  EXPECT_EQ(placeholder.read(), 0u);
  placeholder.write(1);  // nothing to write to

  _Register<Mac_COUNTER64> wide;
  EXPECT_EQ(wide.valueSize, 8u);
  // The default constructor passes -1 itself; the width of 8 comes only when the register is given
  // its map, through _widthFor.
  EXPECT_EQ(wide.accessWidth, uint32_t(-1)) << "64-bit placeholders are built with width -1 too";

  // A map without hardware links its registers but maps none of them.
  SampleMap bare(nullptr, _ArrayStride::kAccessWidth);
  EXPECT_EQ(bare.dumpList.count, 136u);
  EXPECT_FALSE(bare.FIRST.isMapped());
  EXPECT_EQ(bare.FIRST.read(), 0u);
  EXPECT_EQ(bare.QRX_CTRL[9].offset, 0x1000) << "no accessor: width -1, all elements at the base";
}

}  // namespace
}  // namespace QXC
