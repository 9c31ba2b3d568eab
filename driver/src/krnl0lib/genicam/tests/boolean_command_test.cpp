// Boolean and command nodes.
#include "described.h"

namespace QXC::GeniCam::testing {
namespace {

// Each test builds a small node map from inline description text, drives it through the typed
// accessors of Described, then checks both the returned code and the bytes held by the memory
// port. Booleans are read and set through a shared register or as constants, and commands are
// executed and polled for completion. Steps within a test depend on order, because the register,
// the constants and the transfer log carry over from one check to the next.
TEST(GenicamBoolean, OnOffValuesOfAReferencedRegister) {
  Described d(R"(<IntReg Name="R"><pPort>Device</pPort><Address>0x10</Address><Length>4</Length>
      <AccessMode>RW</AccessMode></IntReg>
    <Boolean Name="B"><pValue>R</pValue><OnValue>3</OnValue><OffValue>0</OffValue></Boolean>
    <Boolean Name="Same"><pValue>R</pValue><OnValue>5</OnValue><OffValue>5</OffValue></Boolean>
    <Boolean Name="C"><Value>true</Value></Boolean>
    <Boolean Name="Upper"><Value>TRUE</Value></Boolean>
    <Boolean Name="Back"><pValue>R</pValue><Value>1</Value></Boolean>)");
  ASSERT_EQ(d.result, 0);
  struct Case {
    uint8_t reg;
    QXError code;
    bool value;
  } cases[] = {{3, 0, true}, {0, 0, false}, {1, GENICAM_NOT_INTEGER, false}};
  for (const Case& c : cases) {
    d.port.put(0x10, {c.reg, 0, 0, 0});
    // Starts as the opposite of the expected value, so a getter that returns 0 without writing its
    // result fails the check.
    bool b = !c.value;
    EXPECT_EQ(d.boolean("B")->getValue(b), c.code) << int(c.reg);
    if (c.code == 0) EXPECT_EQ(b, c.value);
  }
  EXPECT_EQ(d.boolean("B")->setValue(true), 0);
  // Setting true stores OnValue, here 3, as four bytes with the lowest first.
  EXPECT_EQ(d.port.at(0x10, 4), (std::vector<uint8_t>{3, 0, 0, 0}));
  d.port.put(0x10, {5, 0, 0, 0});
  bool b = true;
  EXPECT_EQ(d.boolean("Same")->getValue(b), 0);
  EXPECT_FALSE(b);  // off is tested first
  EXPECT_EQ(d.boolean("C")->getValue(b), 0);
  EXPECT_TRUE(b);
  EXPECT_EQ(d.boolean("C")->setValue(false), 0);
  EXPECT_EQ(d.boolean("C")->getValue(b), 0);
  EXPECT_FALSE(b);
  EXPECT_EQ(d.boolean("Upper")->getValue(b), 0);
  EXPECT_FALSE(b);
  // A "Value" after "pValue" makes the node a constant again.
  d.port.transfers.clear();
  // The register still holds 5 here, yet the constant 1 is returned and the empty log proves that
  // R was not consulted.
  EXPECT_EQ(d.boolean("Back")->getValue(b), 0);
  EXPECT_TRUE(b);
  EXPECT_TRUE(d.port.transfers.empty());
}

TEST(GenicamCommand, ExecuteAndDone) {
  Described d(R"(<IntReg Name="R"><pPort>Device</pPort><Address>0x20</Address><Length>4</Length>
      <AccessMode>RW</AccessMode></IntReg>
    <Command Name="Go"><pValue>R</pValue><CommandValue>1</CommandValue></Command>
    <Command Name="WoGo"><pValue>R</pValue><CommandValue>1</CommandValue>
      <ImposedAccessMode>WO</ImposedAccessMode></Command>
    <Boolean Name="Flag"><Value>false</Value></Boolean>
    <Command Name="Toggle"><pValue>Flag</pValue><CommandValue>2</CommandValue></Command>
    <Command Name="Nowhere"><pValue>Gone</pValue><CommandValue>1</CommandValue></Command>)");
  // The build succeeds although "Nowhere" refers to a node that does not exist; the error only
  // appears when that command is executed.
  ASSERT_EQ(d.result, 0);
  EXPECT_EQ(d.command("Go")->execute(), 0);
  EXPECT_EQ(d.port.at(0x20, 4), (std::vector<uint8_t>{1, 0, 0, 0}));
  bool done = true;
  EXPECT_EQ(d.command("Go")->isDone(done), 0);
  // The register still holds the command value 1, which counts as pending. Clearing it to 0, as a
  // device would on completion, turns the answer to done.
  EXPECT_FALSE(done);
  d.port.put(0x20, {0, 0, 0, 0});
  EXPECT_EQ(d.command("Go")->isDone(done), 0);
  EXPECT_TRUE(done);
  d.port.put(0x20, {1, 0, 0, 0});
  d.port.transfers.clear();
  // The imposed WO mode rules out polling, so the command reports done without a transfer even
  // though the register holds 1.
  EXPECT_EQ(d.command("WoGo")->isDone(done), 0);
  EXPECT_TRUE(done);
  EXPECT_TRUE(d.port.transfers.empty());
  EXPECT_EQ(d.command("Toggle")->execute(), 0);
  bool flag = false;
  EXPECT_EQ(d.boolean("Flag")->getValue(flag), 0);
  // The command value 2 went into a constant Boolean, which now reads true: the value need not be
  // exactly 1.
  EXPECT_TRUE(flag);
  EXPECT_EQ(d.command("Nowhere")->execute(), GENICAM_UNBOUND_REFERENCE);
}

}  // namespace
}  // namespace QXC::GeniCam::testing
