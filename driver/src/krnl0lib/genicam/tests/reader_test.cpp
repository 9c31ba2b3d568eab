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
  EXPECT_EQ(names, (std::vector<std::string>{"a<b&&c", "&quot;x&lt;"}));
  d.readInt("A", GENICAM_UNBOUND_REFERENCE);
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
  EXPECT_EQ(d.map->_walkDepth, 0);
}

}  // namespace
}  // namespace QXC::GeniCam::testing
