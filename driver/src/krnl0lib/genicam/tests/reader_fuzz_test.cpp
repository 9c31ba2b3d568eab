// A bounded random-mutation run over the reader: mutated descriptions are
// built and every node of each node map that results is read and written
// over a register space in memory. Nothing may crash, every failure must be
// one of the reader's codes, no reference walk may be left open, and no
// block of the support library's allocator may leak.
#include "cpl/blockalloc.h"
#include "described.h"
#include "node_exercise.h"

#include <random>
#include <string>
#include <vector>

namespace QXC::GeniCam::testing {
namespace {

// Takes the two seed descriptions in turn, damages each copy with a few random edits, builds a
// node map from it and, if that succeeds, runs the operations of its nodes. The seeds mix many
// node kinds with links between them, among them the cycle of Loop1 and Loop2, so that edits land
// on indexes, limits, copies, formulas and ports. A run passes through mutate, Described and
// exercise, and ends by comparing the allocator's live block count with the one taken before the
// build.
const char* const kSeeds[] = {
    R"(<IntReg Name="A"><pPort>Device</pPort><Address>0x10</Address><Length>4</Length><AccessMode>RW</AccessMode>
      <Endianess>BigEndian</Endianess><Sign>Signed</Sign></IntReg>
    <Integer Name="I"><pValue>A</pValue><Min>0</Min><Max>100</Max><Inc>2</Inc><pValueCopy>B</pValueCopy></Integer>
    <MaskedIntReg Name="B"><pPort>Device</pPort><Address>0x20</Address><Length>4</Length><AccessMode>RW</AccessMode>
      <LSB>4</LSB><MSB>9</MSB></MaskedIntReg>
    <Float Name="F"><pIndex>E</pIndex><ValueIndexed Index="1">1.5</ValueIndexed><pValueDefault>G</pValueDefault>
      <pMin>I</pMin></Float>
    <FloatReg Name="G"><pPort>Device</pPort><Address>0x30</Address><Length>8</Length><AccessMode>RW</AccessMode></FloatReg>
    <Enumeration Name="E"><pValue>A</pValue><EnumEntry Name="X"><Value>1</Value><NumericValue>1.5e1</NumericValue>
      </EnumEntry><EnumEntry Name="Y"><Value>2</Value><pIsAvailable>I</pIsAvailable></EnumEntry></Enumeration>
    <Boolean Name="Bo"><pValue>B</pValue><OnValue>3</OnValue></Boolean>
    <Command Name="C"><pValue>Bo</pValue><CommandValue>1</CommandValue></Command>
    <Category Name="Root"><pFeature>I</pFeature><pFeature>E</pFeature><pFeature>C</pFeature></Category>)",
    R"(<StructReg Name="S"><Address>0x40</Address><Length>4</Length><pPort>Device</pPort><AccessMode>RW</AccessMode>
      <StructEntry Name="S0"><Bit>0</Bit></StructEntry><StructEntry Name="S1"><LSB>1</LSB><MSB>3</MSB></StructEntry>
    </StructReg>
    <StringReg Name="T"><pPort>Device</pPort><Address>0x100</Address><pLength>L</pLength><AccessMode>RW</AccessMode>
    </StringReg><Integer Name="L"><Value>64</Value></Integer>
    <Register Name="R"><pPort>Device</pPort><Address>0x200</Address><pIndex pOffset="L">S1</pIndex>
      <Length>16</Length><AccessMode>RO</AccessMode></Register>
    <Port Name="P"><ChunkID>10</ChunkID></Port><Port Name="Q"><EventID>A</EventID></Port>
    <IntReg Name="CR"><pPort>P</pPort><Address>0</Address><Length>2</Length><AccessMode>RO</AccessMode></IntReg>
    <IntReg Name="SK"><IntSwissKnife Name="K"><pVariable Name="V">L</pVariable><Formula>V*2</Formula></IntSwissKnife>
      <pPort>Device</pPort><Length>4</Length><AccessMode>RW</AccessMode></IntReg>
    <Group Comment="x"><Integer Name="Loop1"><pValue>Loop2</pValue></Integer>
      <Integer Name="Loop2"><pValue>Loop1</pValue></Integer></Group>
    <![CDATA[ text ]]><!-- comment --><?pi data?>)",
};

// Fragments a mutation may splice in: markup bytes, element names and
// entity texts.
const char* const kFragments[] = {
    "<", ">", "/", "\"", "'", "=", "&amp;", "&lt;", " ", "\n", "<![CDATA[", "<!--", "?>", "<Group>", "</Group>",
    "<EnumEntry Name=\"Z\">", "</Enumeration>", "<pValue>A</pValue>", "<pIndex>E</pIndex>", "<Length>9</Length>",
    "<Length>-1</Length>", "<Address>0xFFFFFFFFFFFFFFF0</Address>", "<MSB>200</MSB>", "<Bit>63</Bit>",
    "<NumericValue>1e400</NumericValue>", "<Value>-9223372036854775808</Value>", "<StructEntry Name=\"Q\">",
    "<pValueCopy>I</pValueCopy>", "<Inc>-1</Inc>", "<Min>-9223372036854775808</Min>", "<MSB>62</MSB>", "<ChunkID>FFFFFFFF</ChunkID>", "<RegisterDescription>", "</RegisterDescription>",
};

// Applies one to four edits, each to the result of the one before. The text comes in by value, so
// the caller's seed stays whole.
std::string mutate(std::string text, std::mt19937& random) {
  int steps = 1 + static_cast<int>(random() % 4);
  // Truncation at position 0 or an erase can empty the text; the loop must then stop, since a
  // remainder by a size of 0 is undefined.
  for (int s = 0; s < steps && !text.empty(); ++s) {
    size_t at = random() % text.size();
    switch (random() % 5) {
      case 0:
        text[at] = static_cast<char>(random() % 256);
        break;
      case 1:
        text.insert(at, kFragments[random() % (sizeof(kFragments) / sizeof(kFragments[0]))]);
        break;
      case 2:
        // Removes 1 to 16 bytes; erase stops at the end of the text, so a position near the end
        // needs no check.
        text.erase(at, 1 + random() % 16);
        break;
      case 3: {
        size_t from = random() % text.size();
        // substr makes its own copy before the insert moves any bytes, so source and target may
        // overlap.
        text.insert(at, text.substr(from, 1 + random() % 64));
        break;
      }
      default:
        text.resize(at);
        break;
    }
  }
  return text;
}

// Every node, and no reference walk left open after any of them.
void exercise(Described& d) {
  for (auto i = d.map->nodes.begin(); i != d.map->nodes.end(); ++i) {
    exerciseNode(i->value);
    // A failed ASSERT leaves only this helper, not the test that called it. Checking after each
    // node lets the message name the one that left a walk open.
    ASSERT_EQ(d.map->_walk.depth, 0) << i->key.c_str();
  }
}

TEST(GenicamReaderFuzz, MutatedDescriptionsNeverCrashOrLeak) {
  // The fixed seed makes the sequence repeatable. Adding or removing a draw in mutate changes the
  // texts of the later runs.
  std::mt19937 random(20261217);
  constexpr int kRuns = 20000;
  int built = 0;
  uint8_t chunk[8] = {1, 2, 3, 4, 5, 6, 7, 8};
  for (int run = 0; run < kRuns; ++run) {
    std::string seed = wrapDescription(kSeeds[run % (sizeof(kSeeds) / sizeof(kSeeds[0]))]);
    std::string text = mutate(seed, random);
    // The count is taken before the inner block, whose end destroys the map and whatever the
    // operations allocated. Comparing while Described is still alive would count its blocks as
    // leaks.
    long before = BlockAllocTesting::liveBlocks();
    {
      // The text was wrapped before it was mutated, so wrapping is turned off here; this way the
      // edits can hit the root element and the Device port as well.
      Described d(text, false);
      ASSERT_TRUE(d.result == 0 || d.result == GENICAM_STRUCTURE || d.result == GENICAM_FILE_NOT_READABLE)
          << std::hex << d.result;
      // A failed build must hand out no map, and a successful one must hand out a map.
      ASSERT_EQ(d.map != nullptr, d.result == 0);
      if (d.map) {
        ++built;
        // The ids match the seeds' ports P and Q, whose texts "10" and "A" are read as
        // hexadecimal. Without chunk data, register CR would answer that it is not available and
        // its read path would go untried.
        d.map->putChunkData(0x10, chunk, sizeof chunk);
        d.map->putEventData(0xA, chunk, sizeof chunk);
        exercise(d);
      }
    }
    // The message carries the whole mutated text, so a leaking description can be built again
    // without repeating the runs before it.
    ASSERT_EQ(BlockAllocTesting::liveBlocks(), before) << "run " << run << ":\n" << text;
  }
  // The run reached the node kinds, not only the reader's failures.
  EXPECT_GT(built, kRuns / 10);
}

}  // namespace
}  // namespace QXC::GeniCam::testing
