// Enumerations (the nine operations, entry conditions, the nearest numeric
// choice) and categories.
#include "described.h"

#include <string>
#include <vector>

namespace QXC::GeniCam::testing {
namespace {

// These tests check how an enumeration translates between entry names, integer values and numeric
// values, and how a category lists its features. The description here backs an enumeration with a
// register and includes an unavailable entry, two entries sharing the value 3 and a repeated name,
// so that lookups by name and by value can disagree. The other tests bring their own descriptions
// and keep the enumeration value in the node itself.
constexpr const char* kModes = R"(
  <IntReg Name="R"><pPort>Device</pPort><Address>0x10</Address><Length>4</Length><AccessMode>RW</AccessMode></IntReg>
  <Integer Name="Zero"><Value>0</Value></Integer>
  <Enumeration Name="Mode"><pValue>R</pValue>
    <EnumEntry Name="Off"><Value>0</Value></EnumEntry>
    <EnumEntry Name="On"><Value>1</Value></EnumEntry>
    <EnumEntry Name="Gone"><Value>2</Value><pIsAvailable>Zero</pIsAvailable></EnumEntry>
    <EnumEntry Name="A"><Value>3</Value></EnumEntry>
    <EnumEntry Name="B"><Value>3</Value></EnumEntry>
    <EnumEntry Name="On"><Value>9</Value></EnumEntry>
  </Enumeration>)";

TEST(GenicamEnumeration, Operations) {
  Described d(kModes);
  ASSERT_EQ(d.result, 0);
  IEnumeration* e = d.enumeration("Mode");
  ASSERT_NE(e, nullptr);
  EXPECT_EQ(e->setSymbolic(GString("On")), 0);
  EXPECT_EQ(d.port.at(0x10, 4), (std::vector<uint8_t>{1, 0, 0, 0}));
  GString name;
  double x = 0;
  int64_t v = 0;
  EXPECT_EQ(e->getSymbolic(name), 0);
  EXPECT_TRUE(name == "On");
  EXPECT_EQ(e->getFloatValue(x), 0);
  // Entry "On" has no NumericValue, so its integer value 1 serves as the float.
  EXPECT_EQ(x, 1.0);
  d.port.put(0x10, {3, 0, 0, 0});
  EXPECT_EQ(e->getSymbolic(name), 0);
  EXPECT_TRUE(name == "A");  // the first entry of a value
  d.port.put(0x10, {7, 0, 0, 0});
  EXPECT_EQ(e->getSymbolic(name), GENICAM_ENTRY_NOT_FOUND);
  EXPECT_EQ(e->getFloatValue(x), GENICAM_ENTRY_NOT_FOUND);
  // Reading the integer does not need a matching entry: 7 comes back as stored, while the name and
  // float lookups fail.
  EXPECT_EQ(e->getIntValue(v), 0);
  EXPECT_EQ(v, 7);
  // The calls run in order while the array is initialised, before the loop compares anything, so
  // later rows see the state left by earlier ones.
  struct Case {
    const char* what;
    QXError got;
    QXError expected;
  } cases[] = {
      {"setSymbolic unknown", e->setSymbolic(GString("Nope")), GENICAM_ENTRY_NOT_FOUND},
      {"setSymbolic unavailable", e->setSymbolic(GString("Gone")), GENICAM_NOT_AVAILABLE},
      {"setIntValue unavailable", e->setIntValue(2), GENICAM_NOT_AVAILABLE},
      {"setIntValue unknown", e->setIntValue(5), GENICAM_ENTRY_NOT_FOUND},
      {"setIntValue", e->setIntValue(3), 0},
      // The second 'On' (value 9) is listed but its name finds the first.
      {"setIntValue shadowed", e->setIntValue(9), 0},
      {"getEntryValue", e->getEntryValue(GString("On"), v), 0},
      {"getEntryValue unknown", e->getEntryValue(GString("x"), v), GENICAM_ENTRY_NOT_FOUND},
  };
  for (const Case& c : cases) EXPECT_EQ(c.got, c.expected) << c.what;
  // The value comes from the "On" row; the failed lookup of "x" after it left v alone.
  EXPECT_EQ(v, 1);
  Int64Vector values;
  // A leftover element that must be gone afterwards, showing that getEntryValues replaces the
  // contents instead of appending.
  values.append(42);
  EXPECT_EQ(e->getEntryValues(values), 0);
  // The last value is 1 and not the 9 written in the description, because the repeated name "On"
  // leads to the first entry.
  EXPECT_EQ(std::vector<int64_t>(values.begin(), values.end()), (std::vector<int64_t>{0, 1, 2, 3, 3, 1}));
  NodeVector entries;
  EXPECT_EQ(e->getEntries(entries), 0);
  std::vector<std::string> names;
  for (INode* n : entries) names.push_back(n->getName().c_str());
  EXPECT_EQ(names, (std::vector<std::string>{"Off", "On", "Gone", "A", "B", "On"}));
  // Unavailable entries are still listed; a caller has to ask each one.
  EXPECT_FALSE(entries[2]->isAvailable());
}

TEST(GenicamEnumeration, NearestNumericChoice) {
  Described d(R"(<Enumeration Name="E"><Value>0</Value>
      <EnumEntry Name="One"><Value>10</Value><NumericValue>1.0</NumericValue></EnumEntry>
      <EnumEntry Name="Two"><Value>20</Value><NumericValue>2.0</NumericValue></EnumEntry>
      <EnumEntry Name="Four"><Value>40</Value><NumericValue>4.0</NumericValue></EnumEntry>
      <EnumEntry Name="Gone"><Value>50</Value><NumericValue>5.0</NumericValue><pIsAvailable>Z</pIsAvailable></EnumEntry>
    </Enumeration>
    <Integer Name="Z"><Value>0</Value></Integer>
    <Enumeration Name="Empty"><Value>0</Value></Enumeration>)");
  ASSERT_EQ(d.result, 0);
  struct Case {
    double x;
    // The expected integer of the entry whose NumericValue lies closest to x. For 3.1 the
    // distances are 1.1 to "Two" and 0.9 to "Four", giving 40. A tie such as 3.0 or 1.5 goes to
    // the earlier entry, and 100 picks "Gone" with 50, so availability is not considered in this
    // choice.
    int64_t value;
  } cases[] = {{3.0, 20}, {3.1, 40}, {100, 50}, {-5, 10}, {1.5, 10}, {1.6, 20}, {2.0, 20}, {4.6, 50}};
  for (const Case& c : cases) {
    EXPECT_EQ(d.enumeration("E")->setFloatValue(c.x), 0);
    // No entry has the value 0, so a getter that writes nothing cannot pass.
    int64_t v = 0;
    EXPECT_EQ(d.enumeration("E")->getIntValue(v), 0);
    EXPECT_EQ(v, c.value) << c.x;
  }
  // With no entries there is no nearest one, and the call reports an error instead of storing the
  // number.
  EXPECT_EQ(d.enumeration("Empty")->setFloatValue(1), GENICAM_ENTRY_NOT_FOUND);
  double x = 0;
  ASSERT_EQ(d.enumeration("E")->setSymbolic(GString("Four")), 0);
  EXPECT_EQ(d.enumeration("E")->getFloatValue(x), 0);
  // Entry "Four" stores 40 but reads back as its NumericValue 4.0.
  EXPECT_EQ(x, 4.0);
}

TEST(GenicamCategory, FeaturesInDocumentOrder) {
  Described d(R"(<Category Name="Root"><pFeature>X</pFeature><pFeature>Y</pFeature><pFeature>Missing</pFeature>
      <pFeature>X</pFeature></Category>
    <Integer Name="X"><Value>1</Value></Integer><Integer Name="Y"><Value>2</Value></Integer>)");
  ASSERT_EQ(d.result, 0);
  NodeVector features;
  ASSERT_EQ(d.query("Root")->getCategory()->getFeatures(features), 0);
  std::vector<std::string> names;
  for (INode* n : features) names.push_back(n->getName().c_str());
  // The reference to "Missing" is dropped without an error, while the repeated X is kept. X and Y
  // are defined after the category, so references may point forward in the text.
  EXPECT_EQ(names, (std::vector<std::string>{"X", "Y", "X"}));
  EXPECT_EQ(d.query("Root")->getInterfaceType(), kInterfaceCategory);
}

}  // namespace
}  // namespace QXC::GeniCam::testing
