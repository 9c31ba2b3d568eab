// The description reader: what it creates, how it keys and binds nodes, how
// it takes malformed and hostile descriptions.
#include "cpl/errorreport.h"
#include "described.h"
#include "krnl0lib/genicam/enumerationnode.h"
#include "krnl0lib/genicam/integernode.h"
#include "krnl0lib/genicam/maskedintregnode.h"

#include <string>

namespace QXC::GeniCam::testing {
namespace {

int countReports(const char* text) {
  int n = 0;
  int kept = ReportedErrors::count() < ReportedErrors::kKept ? ReportedErrors::count() : ReportedErrors::kKept;
  for (int i = 0; i < kept; ++i) {
    if (std::string(ReportedErrors::recent(i).message).find(text) != std::string::npos) ++n;
  }
  return n;
}

TEST(GenicamReader, RootOtherThanRegisterDescriptionCreatesNothing) {
  ReportedErrors::clear();
  Described d("<Other><Integer Name=\"X\"><Value>1</Value></Integer></Other>", false);
  EXPECT_EQ(d.result, GENICAM_FILE_NOT_READABLE);
  EXPECT_EQ(d.map, nullptr);
  // Every end tag meets an empty element stack.
  EXPECT_EQ(countReports("End tag found before any start tag in GenICam XML file"), 3);
}

TEST(GenicamReader, SchemaVersionFromTheRoot) {
  Described with("");
  ASSERT_EQ(with.result, 0);
  EXPECT_EQ(with.map->schemaVersion, 0x10100u);
  Described without("<RegisterDescription><Port Name=\"Device\"/></RegisterDescription>", false);
  ASSERT_EQ(without.result, 0);
  EXPECT_EQ(without.map->schemaVersion, 0x10000u);
}

TEST(GenicamReader, IntegerConstantAndDuplicateNames) {
  Described d(R"(
    <Integer Name="Gain"><Value>0x10</Value></Integer>
    <Group Comment="g"><Integer Name="Gain"><Value>99</Value></Integer></Group>)");
  ASSERT_EQ(d.result, 0);
  EXPECT_EQ(d.readInt("Gain"), 16);  // the first node named 'Gain' stays
  EXPECT_EQ(d.map->_unlisted.size(), 1);
}

TEST(GenicamReader, EnumEntriesAreKeyedApartFromFeatures) {
  Described d(R"(
    <Integer Name="Off"><Value>7</Value></Integer>
    <Enumeration Name="E"><EnumEntry Name="Off"><Value>0</Value></EnumEntry><Value>0</Value></Enumeration>
    <Enumeration Name="F"><EnumEntry Name="Off"><Value>5</Value></EnumEntry><Value>5</Value></Enumeration>)");
  ASSERT_EQ(d.result, 0);
  EXPECT_EQ(d.readInt("Off"), 7);
  Node* entry = d.map->find(GString("__enumentry_Off"));
  ASSERT_NE(entry, nullptr);
  EXPECT_EQ(entry->getNodeType(), kNodeTypeEnumEntry);
  // The second enumeration's entry is not in the node map but still serves F.
  GString symbolic;
  EXPECT_EQ(d.enumeration("F")->getSymbolic(symbolic), 0);
  EXPECT_TRUE(symbolic == "Off");
}

TEST(GenicamReader, EntitiesOfPropertyTexts) {
  Described d(R"(
    <Integer Name="A"><pValue>a&lt;b&amp;&amp;c</pValue></Integer>
    <Integer Name="B"><pValue>&quot;x&amp;lt;</pValue></Integer>)");
  ASSERT_EQ(d.result, 0);
  // Both stay unbound: nothing bears these names. What they were recorded
  // under shows in a rebuilt reader's pending list.
  std::string text = wrapDescription(R"(<Integer Name="A"><pValue>a&lt;b&amp;&amp;c</pValue></Integer>
    <Integer Name="B"><pValue>&quot;x&amp;lt;</pValue></Integer>)");
  Buffer buffer(text.data(), static_cast<int>(text.size()), static_cast<int>(text.size()));
  GeniCamReader reader(&buffer);
  ASSERT_TRUE(reader.parse());
  std::vector<std::string> names;
  for (const PendingReference& p : reader.pending) names.push_back(p.name.c_str());
  EXPECT_EQ(names, (std::vector<std::string>{"a<b&&c", "\"x&lt;"}));
  d.readInt("A", GENICAM_UNBOUND_REFERENCE);
}

// A property's text is one value however the markup splits it: comments and
// CDATA sections inside it, and character references for any character.
TEST(GenicamReader, APropertyTextIsOneValueWithItsReferencesDecoded) {
  Described d(R"(
    <Integer Name="Commented"><Value>1<!-- the tens -->2</Value></Integer>
    <Integer Name="Sectioned"><Value><![CDATA[4]]>2</Value></Integer>
    <Integer Name="Referenced"><Value>&#49;&#x30;&#48;</Value></Integer>
    <IntSwissKnife Name="Formula"><pVariable Name="X">Commented</pVariable><Formula>X &#62; 11 ? 7 : 0</Formula></IntSwissKnife>
    <IntSwissKnife Name="Quoted"><Formula>&apos;&#0;</Formula></IntSwissKnife>)");
  ASSERT_EQ(d.result, 0);
  struct Case {
    const char* node;
    int64_t value;
  } cases[] = {{"Commented", 12}, {"Sectioned", 42}, {"Referenced", 100}, {"Formula", 7}};
  for (const Case& c : cases) EXPECT_EQ(d.readInt(c.node), c.value) << c.node;
  // "&#0;" names no character and stays as it stands: the formula does not compile.
  int64_t ignored = 0;
  EXPECT_NE(d.integer("Quoted")->getValue(ignored), 0);
}

TEST(GenicamReader, StructRegEntriesShareTheStructsProperties) {
  Described d(R"(
    <StructReg Name="S">
      <Address>0x200</Address><Length>4</Length><AccessMode>RW</AccessMode><pPort>Device</pPort>
      <StructEntry Name="A"><Bit>0</Bit></StructEntry>
      <StructEntry Name="B"><LSB>4</LSB><MSB>7</MSB></StructEntry>
    </StructReg>)");
  ASSERT_EQ(d.result, 0);
  d.port.put(0x200, {0x31, 0, 0, 0});
  EXPECT_EQ(d.readInt("A"), 1);
  EXPECT_EQ(d.readInt("B"), 3);
  int64_t address = 0;
  EXPECT_EQ(d.reg("B")->getAddress(address), 0);
  EXPECT_EQ(address, 0x200);
  EXPECT_EQ(d.map->find(GString("S")), nullptr);
  EXPECT_EQ(d.map->nodes.size(), 3);  // Device, A, B
}

TEST(GenicamReader, InlineSwissKnifeBecomesAnAddressTerm) {
  // The formula kinds come with their own nodes; the address term exists
  // either way and names the formula node.
  std::string text = wrapDescription(R"(<IntReg Name="R"><Address>0x10</Address>
    <IntSwissKnife Name="Adr"><Formula>4</Formula></IntSwissKnife>
    <Length>4</Length><AccessMode>RO</AccessMode><pPort>Device</pPort></IntReg>)");
  Buffer buffer(text.data(), static_cast<int>(text.size()), static_cast<int>(text.size()));
  GeniCamReader reader(&buffer);
  ASSERT_TRUE(reader.parse());
  auto* r = static_cast<RegisterNode*>(reader.nodeMap->find(GString("R")));
  ASSERT_NE(r, nullptr);
  ASSERT_EQ(r->addressTerms.size(), 2);
  EXPECT_TRUE(r->addressTerms.last().source.reference);
  bool adrPending = false;
  for (const PendingReference& p : reader.pending) adrPending |= p.name == "Adr";
  EXPECT_TRUE(adrPending);
}

TEST(GenicamReader, UndefinedReferenceStaysUnbound) {
  Described d(R"(<Integer Name="X"><pValue>Nowhere</pValue></Integer>)");
  ASSERT_EQ(d.result, 0);
  d.readInt("X", GENICAM_UNBOUND_REFERENCE);
  // Unbound conditions count as true.
  Described c(R"(<Integer Name="Y"><pIsAvailable>Nowhere</pIsAvailable><Value>3</Value></Integer>)");
  EXPECT_EQ(c.readInt("Y"), 3);
}

TEST(GenicamReader, MismatchedEndTagDropsTheInnerRecord) {
  ReportedErrors::clear();
  Described d(R"(<Integer Name="X"><Value>5</Integer></Value>
    <Integer Name="Y"><Value>6</Value></Integer>)");
  EXPECT_EQ(countReports("Missing start tag for found end tag in GenICam XML file"), 2);
  ASSERT_NE(d.map, nullptr);
  EXPECT_EQ(d.map->find(GString("X")), nullptr);  // its element never closed
  EXPECT_EQ(d.readInt("Y"), 6);
}

TEST(GenicamReader, NoDevicePortFailsFinalisation) {
  Described d("<RegisterDescription><Integer Name=\"X\"/></RegisterDescription>", false);
  EXPECT_EQ(d.result, GENICAM_FILE_NOT_READABLE);
  Described notPort("<RegisterDescription><Integer Name=\"Device\"/></RegisterDescription>", false);
  EXPECT_EQ(notPort.result, GENICAM_FILE_NOT_READABLE);
}

// Hostile descriptions fail with the reader's code and the line where they
// went wrong, and never take the reader down.
TEST(GenicamReader, BoundsOfAnUntrustedDescription) {
  std::string deep = "<RegisterDescription>\n<Port Name=\"Device\"/>\n";
  for (int i = 0; i < kMaxElementDepth + 10; ++i) deep += "<Group>";
  deep += "</RegisterDescription>";
  std::string longText = wrapDescription("<Integer Name=\"X\">\n<pValue>" + std::string(kMaxTextBytes + 1, 'a') +
                                         "</pValue></Integer>");
  std::string longAttribute = wrapDescription("<Integer Name=\"" + std::string(kMaxAttributeBytes + 1, 'n') + "\"/>");
  std::string many = "<RegisterDescription><Port Name=\"Device\"/>";
  for (int i = 0; i < kMaxNodes + 1; ++i) many += "<Integer/>";
  many += "</RegisterDescription>";
  std::string refs = "<RegisterDescription><Port Name=\"Device\"/><Category Name=\"C\">";
  for (int i = 0; i < kMaxReferences + 1; ++i) refs += "<pFeature>x</pFeature>";
  refs += "</Category></RegisterDescription>";
  std::string wideStruct = wrapDescription("<StructReg Name=\"S\">" + [] {
    std::string p;
    for (int i = 0; i < kMaxStructProperties + 1; ++i) p += "<Address>1</Address>";
    return p;
  }() + "\n<StructEntry Name=\"E\"/></StructReg>");
  struct Case {
    const char* what;
    std::string text;
    int32_t line;
  } cases[] = {
      {"references", refs, 1},
      {"struct properties", wideStruct, 5},
      {"nesting", deep, 3},
      {"text", longText, 5},
      {"attribute", longAttribute, 4},
      {"nodes", many, 1},
      {"markup", wrapDescription("<Integer Name=\"X\"\n bad></Integer>"), 5},
  };
  for (const Case& c : cases) {
    NodeMap* map = reinterpret_cast<NodeMap*>(1);
    int32_t line = 0;
    EXPECT_EQ(_buildNodeMap(c.text.data(), static_cast<int32_t>(c.text.size()), &map, &line), GENICAM_STRUCTURE)
        << c.what;
    EXPECT_EQ(map, nullptr) << c.what;
    EXPECT_EQ(line, c.line) << c.what;
  }
}

TEST(GenicamReader, ReferenceCyclesEndWithTheStructureCode) {
  Described d(R"(
    <Integer Name="A"><pValue>B</pValue></Integer>
    <Integer Name="B"><pValue>A</pValue></Integer>
    <Integer Name="C"><pIsAvailable>C</pIsAvailable><Value>1</Value></Integer>
    <Integer Name="D"><pValue>E</pValue></Integer>
    <Integer Name="E"><pMax>D</pMax><pValue>D</pValue></Integer>)");
  ASSERT_EQ(d.result, 0);
  d.readInt("A", GENICAM_STRUCTURE);
  // A self-referencing condition reads as false once the walk is too deep.
  d.readInt("C", GENICAM_NOT_AVAILABLE);
  EXPECT_EQ(d.integer("E")->setValue(1), GENICAM_STRUCTURE);
  EXPECT_EQ(d.map->_walk.depth, 0);
}

// A long chain of pValue links reads; a description whose every node reads
// its successor three times (implemented, available, value) would cost 3^60
// register reads for one value: the work of one read is bounded and the read
// fails instead.
TEST(GenicamReader, LongChainsReadAndFanOutIsBounded) {
  std::string chain;
  for (int i = 0; i < 100; ++i) {
    chain += "<Integer Name=\"L" + std::to_string(i) + "\"><pValue>L" + std::to_string(i + 1) + "</pValue></Integer>\n";
  }
  chain += "<Integer Name=\"L100\"><Value>7</Value></Integer>\n";
  std::string fan;
  for (int i = 0; i < 60; ++i) {
    const std::string next = "N" + std::to_string(i + 1);
    fan += "<Integer Name=\"N" + std::to_string(i) + "\"><pIsImplemented>" + next + "</pIsImplemented><pIsAvailable>" +
           next + "</pIsAvailable><pValue>" + next + "</pValue></Integer>\n";
  }
  fan += "<IntReg Name=\"N60\"><Address>0</Address><Length>4</Length><AccessMode>RO</AccessMode>"
         "<pPort>Device</pPort><Cachable>NoCache</Cachable><Sign>Unsigned</Sign><Endianess>LittleEndian</Endianess>"
         "</IntReg>\n";
  Described d(chain + fan);
  ASSERT_EQ(d.result, 0);
  d.port.put(0, {1, 0, 0, 0});
  EXPECT_EQ(d.readInt("L0"), 7) << "a chain of 100 links";
  EXPECT_EQ(d.readInt("N59"), 1) << "one level of fan-out";
  d.port.transfers.clear();
  // The condition that ran out of budget reads as false, as a cycle's does.
  d.readInt("N0", GENICAM_NOT_IMPLEMENTED);
  EXPECT_LT(d.port.transfers.size(), 100000u) << "register reads for one value";
  EXPECT_EQ(d.map->_walk.depth, 0);
  d.port.transfers.clear();
  EXPECT_EQ(d.readInt("N58"), 1) << "the next read has its own budget";
}

// Formula variables are links too: a cycle through them, fan-out through
// them and a nesting deeper than the stack allows end with an error.
TEST(GenicamReader, FormulaVariablesCountAsLinks) {
  std::string fan, deep;
  for (int i = 0; i < 40; ++i) {
    const std::string next = "F" + std::to_string(i + 1);
    fan += "<IntSwissKnife Name=\"F" + std::to_string(i) + "\"><pVariable Name=\"A\">" + next +
           "</pVariable><pVariable Name=\"B\">" + next + "</pVariable><pVariable Name=\"C\">" + next +
           "</pVariable><Formula>A+B+C-A-B</Formula></IntSwissKnife>\n";
    deep += "<SwissKnife Name=\"S" + std::to_string(i) + "\"><pVariable Name=\"X\">S" + std::to_string(i + 1) +
            "</pVariable><Formula>X</Formula></SwissKnife>\n";
  }
  fan += "<Integer Name=\"F40\"><Value>2</Value></Integer>\n";
  deep += "<Float Name=\"S40\"><Value>2.5</Value></Float>\n";
  Described d(fan + deep + R"(
    <IntSwissKnife Name="Self"><pVariable Name="X">Self</pVariable><Formula>X+1</Formula></IntSwissKnife>
    <IntSwissKnife Name="Three"><pVariable Name="X">F37</pVariable><Formula>X</Formula></IntSwissKnife>
    <SwissKnife Name="Near"><pVariable Name="X">S35</pVariable><Formula>X</Formula></SwissKnife>)");
  ASSERT_EQ(d.result, 0);
  d.readInt("Self", GENICAM_STRUCTURE);
  EXPECT_EQ(d.readInt("Three"), 2) << "fan-out of three levels";
  int64_t ignored = 0;
  EXPECT_NE(d.integer("F0")->getValue(ignored), 0) << "3^40 variable reads";
  double x = 0;
  EXPECT_EQ(d.floating("Near")->getValue(x), 0);
  EXPECT_EQ(x, 2.5);
  EXPECT_EQ(d.floating("S0")->getValue(x), GENICAM_STRUCTURE) << "forty formulas inside each other";
  EXPECT_EQ(d.map->_walk.depth, 0);
}

}  // namespace
}  // namespace QXC::GeniCam::testing
