// Integer and float nodes: constants, references, limits and their codes,
// copy targets and their write order, indexed values.
#include "described.h"

namespace QXC::GeniCam::testing {
namespace {

// Checks integer and float nodes by building small descriptions and comparing the values and codes
// that reads and writes give. Registers A, B and C sit at 0x10, 0x20 and 0x30, so an address in
// the port's transfer log tells which of them was written. BLimited puts a maximum of 50 in front
// of B, and S is a constant 1 used as a limit. Writes stay in effect within a test, so later
// expectations depend on the order of earlier steps.
constexpr const char* kRegisters = R"(
  <IntReg Name="A"><pPort>Device</pPort><Address>0x10</Address><Length>4</Length><AccessMode>RW</AccessMode></IntReg>
  <IntReg Name="B"><pPort>Device</pPort><Address>0x20</Address><Length>4</Length><AccessMode>RW</AccessMode></IntReg>
  <Integer Name="BLimited"><pValue>B</pValue><Max>50</Max></Integer>
  <IntReg Name="C"><pPort>Device</pPort><Address>0x30</Address><Length>4</Length><AccessMode>RW</AccessMode></IntReg>
  <Integer Name="S"><Value>1</Value></Integer>)";

TEST(GenicamInteger, ConstantValueChangesByWrite) {
  Described d(R"(<Integer Name="X"><Value>5</Value><Value>9</Value></Integer>)");
  ASSERT_EQ(d.result, 0);
  EXPECT_EQ(d.readInt("X"), 5);  // the second "Value" is not taken
  EXPECT_EQ(d.integer("X")->setValue(7), 0);
  EXPECT_EQ(d.readInt("X"), 7);
}

// The range is judged before the grid: 101 is also off Grid's step of 4, yet it gives the
// maximum's code. Steps count from the minimum, not from zero: for Shifted, 6 - 2 = 4 fits, while
// 8 - 2 = 6 does not, although 8 is a multiple of 4.
TEST(GenicamInteger, SetValueTableWithCodes) {
  Described d(std::string(kRegisters) + R"(
    <Integer Name="Grid"><pValue>A</pValue><Min>0</Min><Max>100</Max><Inc>4</Inc></Integer>
    <Integer Name="Shifted"><pValue>A</pValue><Min>2</Min><Inc>4</Inc></Integer>
    <Integer Name="Limits"><pValue>A</pValue><pMin>S</pMin><pMax>Nowhere</pMax></Integer>
    <Integer Name="Ro"><pValue>A</pValue><ImposedAccessMode>RO</ImposedAccessMode></Integer>
    <Integer Name="Off"><pIsImplemented>Zero</pIsImplemented><pValue>A</pValue></Integer>
    <Integer Name="Zero"><Value>0</Value></Integer>)");
  ASSERT_EQ(d.result, 0);
  struct Case {
    const char* name;
    int64_t value;
    QXError expected;
  } cases[] = {
      {"Grid", 10, GENICAM_OFF_GRID},      {"Grid", 12, 0},
      {"Grid", -1, GENICAM_BELOW_MINIMUM}, {"Grid", 101, GENICAM_ABOVE_MAXIMUM},
      {"Shifted", 6, 0},                   {"Shifted", 8, GENICAM_OFF_GRID},
      {"Limits", 5, GENICAM_UNBOUND_REFERENCE},
      {"Ro", 1, GENICAM_ACCESS_DENIED},    {"Off", 1, GENICAM_NOT_IMPLEMENTED},
  };
  for (const Case& c : cases) {
    d.port.transfers.clear();
    EXPECT_EQ(d.integer(c.name)->setValue(c.value), c.expected) << c.name << " " << c.value;
    // A refused write may still read registers; what must not appear in the log is a write
    // transfer.
    if (c.expected != 0) {
      for (const Transfer& t : d.port.transfers) EXPECT_FALSE(t.write) << c.name;
    }
  }
  // Grid and Shifted share register A, and the last accepted case was Shifted with 6. Grid reads
  // it back although 6 is off its own grid, so the increment does not restrict reads.
  EXPECT_EQ(d.readInt("Grid"), 6);
  d.readInt("Off", GENICAM_NOT_IMPLEMENTED);
  int64_t v = 0;
  EXPECT_EQ(d.integer("Off")->getMin(v), GENICAM_NOT_IMPLEMENTED);
  // The unbound pMax that made setValue fail does not spoil the other limit: pMin leads to S and
  // gives 1.
  EXPECT_EQ(d.integer("Limits")->getMin(v), 0);
  EXPECT_EQ(v, 1);
}

TEST(GenicamInteger, CopyTargetsNarrowLimitsAndKeepWriteOrder) {
  Described d(std::string(kRegisters) + R"(
    <Integer Name="Copied"><pValue>A</pValue><pValueCopy>BLimited</pValueCopy></Integer>
    <Integer Name="Around"><pValueCopy>B</pValueCopy><pValue>A</pValue><pValueCopy>C</pValueCopy></Integer>
    <Integer Name="NotInteger"><pValue>A</pValue><pValueCopy>Cat</pValueCopy></Integer>
    <Category Name="Cat"/>)");
  ASSERT_EQ(d.result, 0);
  // Copied has no maximum of its own; the 50 comes from its copy target BLimited. Targets must be
  // checked before the first write, or A would hold 60 while B kept its old value.
  EXPECT_EQ(d.integer("Copied")->setValue(60), GENICAM_ABOVE_MAXIMUM);
  for (const Transfer& t : d.port.transfers) EXPECT_FALSE(t.write);
  d.port.transfers.clear();
  EXPECT_EQ(d.integer("Copied")->setValue(40), 0);
  std::vector<uint64_t> written;
  for (const Transfer& t : d.port.transfers) {
    if (t.write) written.push_back(t.address);
  }
  EXPECT_EQ(written, (std::vector<uint64_t>{0x10, 0x20}));
  d.port.transfers.clear();
  EXPECT_EQ(d.integer("Around")->setValue(9), 0);
  written.clear();
  for (const Transfer& t : d.port.transfers) {
    if (t.write) written.push_back(t.address);
  }
  // Copies before the pValue first, then the value, then the copies after.
  EXPECT_EQ(written, (std::vector<uint64_t>{0x20, 0x10, 0x30}));
  // A category cannot take a copy, and the code is the one for doubles even though the node
  // written is an integer.
  EXPECT_EQ(d.integer("NotInteger")->setValue(1), GENICAM_NOT_DOUBLE);
}

TEST(GenicamInteger, IndexedValues) {
  Described d(R"(<Integer Name="Sel"><Value>1</Value></Integer>
    <Integer Name="X"><pIndex>Sel</pIndex><ValueIndexed Index="0">10</ValueIndexed>
      <ValueIndexed Index="1">20</ValueIndexed><ValueDefault>99</ValueDefault></Integer>
    <Integer Name="Plain"><pIndex>Sel</pIndex></Integer>)");
  ASSERT_EQ(d.result, 0);
  EXPECT_EQ(d.readInt("X"), 20);
  ASSERT_EQ(d.integer("Sel")->setValue(7), 0);
  EXPECT_EQ(d.readInt("X"), 99);
  EXPECT_EQ(d.integer("X")->setValue(55), 0);  // the default constant changes
  EXPECT_EQ(d.readInt("X"), 55);
  // Entry 0 still holds 10, so writing 55 changed only the default. This step also sets the 0 that
  // Plain reads below.
  ASSERT_EQ(d.integer("Sel")->setValue(0), 0);
  EXPECT_EQ(d.readInt("X"), 10);
  // Without entries the index node's own value is the value.
  EXPECT_EQ(d.readInt("Plain"), 0);
}

TEST(GenicamFloat, LimitsIndexAndNaN) {
  Described d(R"(<Integer Name="Sel"><Value>7</Value></Integer>
    <Float Name="F"><Value>1.5</Value><Min>-1</Min><Max>10</Max><Inc>0.5</Inc></Float>
    <Float Name="Idx"><pIndex>Sel</pIndex><ValueIndexed Index="0">1.25</ValueIndexed>
      <ValueDefault>9.5</ValueDefault></Float>
    <Float Name="MinOff"><Value>0</Value><pMin>Gone</pMin><Max>5</Max></Float>
    <Float Name="Gone"><pIsImplemented>Zero</pIsImplemented><Value>100</Value></Float>
    <Integer Name="Zero"><Value>0</Value></Integer>
    <Float Name="Ref"><pValue>R</pValue></Float>
    <IntReg Name="R"><pPort>Device</pPort><Address>0x40</Address><Length>4</Length><AccessMode>RW</AccessMode>
      <Sign>Signed</Sign></IntReg>)");
  ASSERT_EQ(d.result, 0);
  double x = 0;
  EXPECT_EQ(d.floating("F")->getValue(x), 0);
  EXPECT_EQ(x, 1.5);
  // Ordered comparisons with NaN are false, so a plain "value < minimum" test would let it
  // through. MinOff takes -50 because its pMin node is not implemented, so that node's 100 does
  // not count. Idx is on its default while Sel is 7, and a float's default refuses writes, unlike
  // an integer's.
  struct Case {
    const char* name;
    double value;
    QXError expected;
  } cases[] = {
      {"F", NAN, GENICAM_BELOW_MINIMUM}, {"F", -1.5, GENICAM_BELOW_MINIMUM}, {"F", 10.5, GENICAM_ABOVE_MAXIMUM},
      {"F", 3.3, 0},                     {"Idx", 2.0, GENICAM_ACCESS_DENIED}, {"MinOff", -50, 0},
      {"MinOff", 6, GENICAM_ABOVE_MAXIMUM}, {"Ref", -2.7, 0},
  };
  // The rows leave their values behind: the checks below rely on 3.3 being the last one written to
  // F and on -2.7 having gone through Ref to R.
  for (const Case& c : cases) EXPECT_EQ(d.floating(c.name)->setValue(c.value), c.expected) << c.name << " " << c.value;
  EXPECT_EQ(d.floating("F")->getValue(x), 0);
  EXPECT_EQ(x, 3.3);  // no increment check
  EXPECT_EQ(d.floating("Idx")->getValue(x), 0);
  EXPECT_EQ(x, 9.5);  // reads the default; writes never reach it
  ASSERT_EQ(d.integer("Sel")->setValue(0), 0);
  EXPECT_EQ(d.floating("Idx")->setValue(2.0), 0);
  EXPECT_EQ(d.floating("Idx")->getValue(x), 0);
  EXPECT_EQ(x, 2.0);
  // A double written to an integer is truncated.
  EXPECT_EQ(d.readInt("R"), -2);
}

}  // namespace
}  // namespace QXC::GeniCam::testing
