// Numeric texts of description elements and the conversions by which one
// node reads another.
#include "described.h"
#include "krnl0lib/genicam/numbertext.h"
#include "krnl0lib/genicam/valuesource.h"

#include <cmath>

namespace QXC::GeniCam::testing {
namespace {

// Checks how number texts become doubles and 64-bit integers, and how a node that reads another
// converts its value. The two text readers differ: the float one gives 0 when part of the text
// does not fit, as for "1,5", while the integer one skips leading blanks and keeps the leading
// digits, so "12abc" gives 12. The first tests call the conversion functions directly; the last
// one goes through a built node map and expects the same rounding, 2.5 becoming 3.
TEST(GenicamFloatText, ReadsWholeTextsAsStrtodDoes) {
  struct Case {
    const char* text;
    double expected;
  } cases[] = {
      {"1.5e2", 150.0},  {"1.5E+2", 150.0}, {"-2.25", -2.25}, {"1e-3", 0.001}, {"12", 12.0},
      {" 1.5", 0.0},     {"1,5", 0.0},      {"", 0.0},        {".5", 0.5},     {"0.125", 0.125},
      {"+7", 7.0},       {"3.", 3.0},       {"abc", 0.0},     {"0e400", 0.0},  {"-0.5e1", -5.0},
      // Correctly rounded: the double nearest the decimal value, as strtod.
      {"0.3", 0.3},      {"100.5", 100.5},  {"6.125", 6.125}, {"0.75", 0.75},  {"2.2250738585072014e-308", 2.2250738585072014e-308},
      {"0.1e1", 1.0},    {"INF", INFINITY}, {"-INF", -INFINITY}, {"0x1.8p1", 3.0}, {"0X10", 16.0},
  };
  // Exact comparison is right here, because a correctly rounded result has the same bits as the
  // compiler's literal; a tolerance would hide an error in the last place.
  for (const Case& c : cases) EXPECT_EQ(_textToDouble(GString(c.text)), c.expected) << c.text;
  EXPECT_TRUE(std::isinf(_textToDouble(GString("1e999"))));
}

// A leading zero means octal only while the digits allow it: "010" gives 8, but "08" and "-019"
// are read as decimal, where strtoll itself would stop at the 8 or 9. Values out of range stop at
// the nearest 64-bit limit.
TEST(GenicamIntegerText, StrtollRulesWithBaseZero) {
  struct Case {
    const char* text;
    int64_t expected;
  } cases[] = {
      {"0x10", 16}, {"  42", 42}, {"-7", -7}, {"010", 8}, {"", 0}, {"12abc", 12},
      {"08", 8}, {"09", 9}, {"-019", -19}, {"0", 0}, {"007", 7},
      {"99999999999999999999", INT64_MAX}, {"-99999999999999999999", INT64_MIN},
  };
  for (const Case& c : cases) EXPECT_EQ(_textToInt64(GString(c.text)), c.expected) << c.text;
}

// Converting NaN or an out-of-range double to an integer is undefined in C++, so these inputs need
// fixed results: 0 for NaN, the nearest limit for the others.
TEST(GenicamConversions, RoundHalfAwayFromZeroAndSaturate) {
  struct Case {
    double value;
    int64_t expected;
  } cases[] = {
      {2.5, 3}, {-2.5, -3}, {2.4999, 2}, {-0.5, -1}, {0.5, 1}, {1e300, INT64_MAX}, {-1e300, INT64_MIN},
      {NAN, 0}, {INFINITY, INT64_MAX},
  };
  for (const Case& c : cases) EXPECT_EQ(_roundHalfAway(c.value), c.expected) << c.value;
  EXPECT_EQ(_truncateToInt64(-2.9), -2);
  EXPECT_EQ(_truncateToInt64(2.9), 2);
}

// An integer node whose pValue names a float, a boolean or an enumeration
// reads them by the node map's conversions.
TEST(GenicamConversions, OneNodeReadsAnother) {
  // Mode's entry has Value 4 but NumericValue 7.5, and IndexedByMode gives 80, 40 or 1 for index
  // 8, index 4 or neither, so the result shows which of the two numbers was used.
  Described d(R"(
    <Float Name="Half"><Value>2.5</Value></Float>
    <Float Name="MinusHalf"><Value>-2.5</Value></Float>
    <Boolean Name="Flag"><Value>true</Value></Boolean>
    <Enumeration Name="Mode"><EnumEntry Name="A"><Value>4</Value><NumericValue>7.5</NumericValue></EnumEntry>
      <Value>4</Value></Enumeration>
    <Integer Name="FromHalf"><pValue>Half</pValue></Integer>
    <Integer Name="FromMinusHalf"><pValue>MinusHalf</pValue></Integer>
    <Integer Name="FromFlag"><pValue>Flag</pValue></Integer>
    <Float Name="FloatFromFlag"><pValue>Flag</pValue></Float>
    <Float Name="FloatFromMode"><pValue>Mode</pValue></Float>
    <Integer Name="IndexedByMode"><pIndex>Mode</pIndex><ValueIndexed Index="8">80</ValueIndexed>
      <ValueIndexed Index="4">40</ValueIndexed><ValueDefault>1</ValueDefault></Integer>
    <Category Name="Cat"/>
    <Integer Name="FromCategory"><pValue>Cat</pValue></Integer>
    <Float Name="FloatFromCategory"><pValue>Cat</pValue></Float>)");
  ASSERT_EQ(d.result, 0);
  EXPECT_EQ(d.readInt("FromHalf"), 3);
  EXPECT_EQ(d.readInt("FromMinusHalf"), -3);
  EXPECT_EQ(d.readInt("FromFlag"), 1);
  double f = 0;
  EXPECT_EQ(d.floating("FloatFromFlag")->getValue(f), 0);
  EXPECT_EQ(f, 1.0);
  EXPECT_EQ(d.floating("FloatFromMode")->getValue(f), 0);
  EXPECT_EQ(f, 7.5);
  // An enumeration index gives its numeric value rounded: 7.5 -> 8.
  EXPECT_EQ(d.readInt("IndexedByMode"), 80);
  // The code follows the type of the node that reads, not that of the category it names.
  d.readInt("FromCategory", GENICAM_NOT_INTEGER);
  EXPECT_EQ(d.floating("FloatFromCategory")->getValue(f), GENICAM_NOT_DOUBLE);
}

}  // namespace
}  // namespace QXC::GeniCam::testing
