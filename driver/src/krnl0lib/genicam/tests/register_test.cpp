// Register nodes over a register space in memory: byte order, sign, bit
// fields, floats, strings, addresses and the failures of each.
#include "described.h"

namespace QXC::GeniCam::testing {
namespace {

// Wraps extra, as it stands, in an IntReg element bound to the port node Device. extra must itself
// be well-formed child elements, and an element left out of it tests the default the node falls
// back to.
std::string intReg(const char* name, const char* extra) {
  return std::string("<IntReg Name=\"") + name + "\"><pPort>Device</pPort>" + extra + "</IntReg>";
}

// Several nodes overlay the same address on purpose: BE and LE read the same four bytes at 0x1000,
// S2 and U2 the same two at 0x1100. Differing results can then come only from byte order or sign,
// not from the data.
TEST(GenicamIntReg, ByteOrderSignAndLimits) {
  Described d(intReg("BE", "<Address>0x1000</Address><Length>4</Length><AccessMode>RO</AccessMode>"
                           "<Endianess>BigEndian</Endianess>") +
              intReg("LE", "<Address>0x1000</Address><Length>4</Length><AccessMode>RO</AccessMode>"
                           "<Endianess>LittleEndian</Endianess>") +
              intReg("S2", "<Address>0x1100</Address><Length>2</Length><AccessMode>RW</AccessMode>"
                           "<Endianess>BigEndian</Endianess><Sign>Signed</Sign>") +
              intReg("U2", "<Address>0x1100</Address><Length>2</Length><AccessMode>RW</AccessMode>"
                           "<Endianess>BigEndian</Endianess><Sign>Unsigned</Sign>") +
              intReg("S8", "<Address>0x1200</Address><Length>8</Length><AccessMode>RW</AccessMode><Sign>Signed</Sign>") +
              intReg("NoMode", "<Address>0x1000</Address><Length>4</Length>") +
              intReg("Long", "<Address>0x1000</Address><Length>16</Length><AccessMode>RW</AccessMode>"));
  ASSERT_EQ(d.result, 0);
  d.port.put(0x1000, {0x12, 0x34, 0x56, 0x78});
  d.port.put(0x1100, {0xFF, 0xFE});
  // The lowest address holds the most significant byte in big-endian order, so 12 34 56 78 reads
  // as 0x12345678. The little-endian node reads the same bytes as 0x78563412.
  EXPECT_EQ(d.readInt("BE"), 0x12345678);
  // A Transfer is a write flag, an address and a length, so false stands for a read. The node
  // fetches its four bytes in one access.
  EXPECT_EQ(d.port.transfers.back(), (Transfer{false, 0x1000, 4}));
  EXPECT_EQ(d.readInt("LE"), 0x78563412);
  EXPECT_EQ(d.integer("BE")->setValue(1), GENICAM_ACCESS_DENIED);
  // FF FE is 0xFFFE, or 65534. The signed node sees the top bit set and gives 65534 - 65536 = -2.
  EXPECT_EQ(d.readInt("S2"), -2);
  EXPECT_EQ(d.readInt("U2"), 65534);
  // The limits follow from length and sign, with no Min or Max element in the description. BE
  // names no Sign and yet starts at 0, so a register without one counts as unsigned.
  struct Limits {
    const char* name;
    int64_t min, max;
  } limits[] = {{"S2", -32768, 32767}, {"U2", 0, 65535}, {"S8", INT64_MIN, INT64_MAX}, {"BE", 0, 0xFFFFFFFF}};
  for (const Limits& l : limits) {
    int64_t v = 0;
    EXPECT_EQ(d.integer(l.name)->getMin(v), 0);
    EXPECT_EQ(v, l.min) << l.name;
    EXPECT_EQ(d.integer(l.name)->getMax(v), 0);
    EXPECT_EQ(v, l.max) << l.name;
    EXPECT_EQ(d.integer(l.name)->getInc(v), 0);
    EXPECT_EQ(v, 1);
  }
  // -3 in two bytes is 0xFFFD, stored with the high byte first.
  EXPECT_EQ(d.integer("S2")->setValue(-3), 0);
  EXPECT_EQ(d.port.at(0x1100, 2), (std::vector<uint8_t>{0xFF, 0xFD}));
  // S8 names no Endianess. The FE of 0xFFFFFFFFFFFFFFFE lands at the lowest address, so the
  // default order is little-endian.
  EXPECT_EQ(d.integer("S8")->setValue(-2), 0);
  EXPECT_EQ(d.port.at(0x1200, 8), (std::vector<uint8_t>{0xFE, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF}));
  // Without an AccessMode the register can be neither read nor written, although its address and
  // length are complete.
  d.readInt("NoMode", GENICAM_ACCESS_DENIED);
  EXPECT_EQ(d.integer("NoMode")->setValue(1), GENICAM_ACCESS_DENIED);
  // An integer wider than 8 bytes has no value; nothing is transferred for it.
  size_t before = d.port.transfers.size();
  d.readInt("Long", GENICAM_NO_REPRESENTATION);
  EXPECT_EQ(d.port.transfers.size(), before);
}

// Masked registers: bit positions count in the register's own order.
// A write the register cannot hold is refused with the limit it crosses,
// and nothing reaches the port.
TEST(GenicamIntReg, ValuesOutsideTheRegisterAreRefused) {
  // Two narrow registers with easily counted ranges: two unsigned bytes hold 0 to 65535, one
  // signed byte holds -128 to 127.
  Described d(R"(
    <IntReg Name="U2"><pPort>Device</pPort><Address>0</Address><Length>2</Length><AccessMode>RW</AccessMode>
      <Sign>Unsigned</Sign><Endianess>LittleEndian</Endianess></IntReg>
    <IntReg Name="S1"><pPort>Device</pPort><Address>4</Address><Length>1</Length><AccessMode>RW</AccessMode>
      <Sign>Signed</Sign><Endianess>LittleEndian</Endianess></IntReg>)");
  ASSERT_EQ(d.result, 0);
  // Each limit is tried together with the value one step beyond it, so a check that is off by one
  // fails in one direction or the other.
  struct Case {
    const char* node;
    int64_t value;
    QXError code;
  } cases[] = {
      {"U2", -1, GENICAM_BELOW_MINIMUM}, {"U2", 65536, GENICAM_ABOVE_MAXIMUM}, {"U2", 65535, 0}, {"U2", 0, 0},
      {"S1", -129, GENICAM_BELOW_MINIMUM}, {"S1", 128, GENICAM_ABOVE_MAXIMUM}, {"S1", -128, 0}, {"S1", 127, 0},
  };
  for (const Case& c : cases) {
    // Cleared for every case, because accepted writes leave transfers behind that would make the
    // check for an empty list fail in a later case.
    d.port.transfers.clear();
    EXPECT_EQ(d.integer(c.node)->setValue(c.value), c.code) << c.node << " " << c.value;
    // Shows that the range check comes before any port access, a read included.
    if (c.code != 0) EXPECT_TRUE(d.port.transfers.empty()) << c.node << " " << c.value;
  }
}

// A Converter's write lands in its register only when the register can hold
// what FormulaTo computes.
TEST(GenicamIntReg, AConverterWriteTheRegisterCannotHoldIsRefused) {
  // FormulaTo turns the written value into the register value: 2.0 becomes 200 and fits in one
  // byte, 3.0 becomes 300 and passes 255, -1.0 becomes -100 and falls below 0. The error is that
  // of the register, passed back through the Converter.
  Described d(R"(
    <IntReg Name="Byte"><pPort>Device</pPort><Address>8</Address><Length>1</Length><AccessMode>RW</AccessMode>
      <Sign>Unsigned</Sign><Endianess>LittleEndian</Endianess></IntReg>
    <Converter Name="Percent"><pValue>Byte</pValue><FormulaTo>FROM*100</FormulaTo><FormulaFrom>TO/100</FormulaFrom>
      <Slope>Increasing</Slope></Converter>)");
  ASSERT_EQ(d.result, 0);
  EXPECT_EQ(d.floating("Percent")->setValue(2.0), 0);
  EXPECT_EQ(d.port.at(8, 1), (std::vector<uint8_t>{200}));
  EXPECT_EQ(d.floating("Percent")->setValue(3.0), GENICAM_ABOVE_MAXIMUM) << "300 in one byte";
  EXPECT_EQ(d.floating("Percent")->setValue(-1.0), GENICAM_BELOW_MINIMUM);
  // Checked after both refused writes, so 200 can only come from the first one.
  EXPECT_EQ(d.port.at(8, 1), (std::vector<uint8_t>{200})) << "the register keeps its value";
}

// What reports writable: formulas never; a node whose value lives in another
// only when that one is.
TEST(GenicamAccess, FormulasAndNodesOverReadOnlyRegistersAreReadOnly) {
  // OverOverRO reaches its register through two nodes, which shows that the access mode is
  // followed along the whole chain. Imposed asks for RW on a formula and still has to stay
  // read-only. Constant holds its own value and depends on no other node.
  Described d(R"(
    <IntReg Name="RO"><pPort>Device</pPort><Address>0</Address><Length>4</Length><AccessMode>RO</AccessMode></IntReg>
    <IntReg Name="RW"><pPort>Device</pPort><Address>4</Address><Length>4</Length><AccessMode>RW</AccessMode></IntReg>
    <Integer Name="OverRO"><pValue>RO</pValue></Integer>
    <Integer Name="OverRW"><pValue>RW</pValue></Integer>
    <Integer Name="OverOverRO"><pValue>OverRO</pValue></Integer>
    <Integer Name="Constant"><Value>3</Value></Integer>
    <IntSwissKnife Name="IK"><pVariable Name="X">RW</pVariable><Formula>X+1</Formula></IntSwissKnife>
    <SwissKnife Name="FK"><pVariable Name="X">RW</pVariable><Formula>X/2</Formula></SwissKnife>
    <IntSwissKnife Name="Imposed"><ImposedAccessMode>RW</ImposedAccessMode><Formula>1</Formula></IntSwissKnife>)");
  ASSERT_EQ(d.result, 0);
  struct Case {
    const char* node;
    bool writable;
  } cases[] = {{"RO", false},         {"RW", true}, {"OverRO", false}, {"OverRW", true},  {"OverOverRO", false},
               {"Constant", true},    {"IK", false}, {"FK", false},    {"Imposed", false}};
  for (const Case& c : cases) {
    EXPECT_EQ(d.query(c.node)->getNode()->isWritable(), c.writable) << c.node;
    // Being read-only must not cost readability, so this is expected of each node in the table.
    EXPECT_TRUE(d.query(c.node)->getNode()->isReadable()) << c.node;
  }
  // The write itself must fail too, so that a caller who skips isWritable gets an error instead of
  // a lost value.
  EXPECT_EQ(d.integer("OverRO")->setValue(1), GENICAM_ACCESS_DENIED);
}

// In little-endian registers bit 0 is the lowest bit of the first byte. In big-endian registers
// bit 0 is the highest bit of the first byte, and bit 31 of a four-byte register is the lowest bit
// of the last byte.
TEST(GenicamMaskedIntReg, BitNumbering) {
  struct Case {
    const char* endianess;
    const char* sign;
    // For bits 8 to 11 in little-endian order the field is the low half of the second byte. 0x0A
    // there gives 10 unsigned, and 10 - 16 = -6 when the four bits are signed.
    const char* field;
    std::vector<uint8_t> bytes;  // at 0x300, in address order
    // In big-endian rows 80 00 00 00 has bit 0 set, and 00 00 00 01 has bit 31 set. A field there
    // has its LSB number above its MSB number: LSB 31 and MSB 24 cover the last byte, 0xAB.
    int64_t expected;
    // The range comes from the field width: four bits give 0 to 15, or -8 to 7 when signed. A
    // 64-bit unsigned field would reach past int64_t, so its maximum is held at INT64_MAX, which a
    // 63-bit field reaches exactly.
    int64_t min, max;
  } cases[] = {
      {"LittleEndian", "Unsigned", "<LSB>8</LSB><MSB>11</MSB>", {0x00, 0x0A, 0x00, 0x00}, 10, 0, 15},
      {"LittleEndian", "Signed", "<LSB>8</LSB><MSB>11</MSB>", {0x00, 0x0A, 0x00, 0x00}, -6, -8, 7},
      {"BigEndian", "Unsigned", "<Bit>0</Bit>", {0x80, 0x00, 0x00, 0x00}, 1, 0, 1},
      {"BigEndian", "Unsigned", "<Bit>31</Bit>", {0x00, 0x00, 0x00, 0x01}, 1, 0, 1},
      {"BigEndian", "Unsigned", "<LSB>31</LSB><MSB>24</MSB>", {0x00, 0x00, 0x00, 0xAB}, 0xAB, 0, 255},
      {"LittleEndian", "Unsigned", "<Bit>31</Bit>", {0x00, 0x00, 0x00, 0x80}, 1, 0, 1},
      {"LittleEndian", "Unsigned", "<LSB>0</LSB><MSB>63</MSB>", {0x01, 0x02, 0x03, 0x04}, 0x04030201, 0, INT64_MAX},
      {"LittleEndian", "Unsigned", "<LSB>0</LSB><MSB>62</MSB>", {0x01, 0x02, 0x03, 0x04}, 0x04030201, 0, INT64_MAX},
  };
  for (const Case& c : cases) {
    // The register length is taken from the text of the field: an MSB starting with the digit 6,
    // here 62 or 63, gets eight bytes and the others four. A new row with another wide field needs
    // this test extended.
    std::string length = std::string(c.field).find("<MSB>6") != std::string::npos ? "8" : "4";
    Described d("<MaskedIntReg Name=\"M\"><pPort>Device</pPort><Address>0x300</Address><Length>" + length +
                "</Length><AccessMode>RW</AccessMode><Endianess>" + c.endianess + "</Endianess><Sign>" + c.sign +
                "</Sign>" + c.field + "</MaskedIntReg>");
    ASSERT_EQ(d.result, 0);
    // The eight-byte rows put only four bytes. Their expected 0x04030201 relies on the upper four
    // reading as zero.
    d.port.put(0x300, c.bytes);
    EXPECT_EQ(d.readInt("M"), c.expected) << c.endianess << c.sign << c.field;
    int64_t v = 0;
    EXPECT_EQ(d.integer("M")->getMin(v), 0);
    EXPECT_EQ(v, c.min) << c.field;
    EXPECT_EQ(d.integer("M")->getMax(v), 0);
    EXPECT_EQ(v, c.max) << c.field;
  }
}

TEST(GenicamMaskedIntReg, WriteKeepsTheBitsOutsideTheField) {
  // Both nodes have the same field and differ only in access mode. M can read the register before
  // writing and so keep its other 28 bits; W cannot.
  Described d(R"(<MaskedIntReg Name="M"><pPort>Device</pPort><Address>0x300</Address><Length>4</Length>
      <AccessMode>RW</AccessMode><LSB>8</LSB><MSB>11</MSB></MaskedIntReg>
    <MaskedIntReg Name="W"><pPort>Device</pPort><Address>0x310</Address><Length>4</Length>
      <AccessMode>WO</AccessMode><LSB>8</LSB><MSB>11</MSB></MaskedIntReg>)");
  ASSERT_EQ(d.result, 0);
  d.port.put(0x300, {0xFF, 0xFF, 0xFF, 0xFF});
  EXPECT_EQ(d.integer("M")->setValue(5), 0);
  // Bits 8 to 11 become 0101: bits 9 and 11 cleared.
  EXPECT_EQ(d.port.at(0x300, 4), (std::vector<uint8_t>{0xFF, 0xF5, 0xFF, 0xFF}));
  // A write-only field cannot be read back: the rest of the register is 0.
  d.port.put(0x310, {0xFF, 0xFF, 0xFF, 0xFF});
  // Cleared so that the whole list can be compared below, which also proves that no read came
  // before the write.
  d.port.transfers.clear();
  // 0x13 needs five bits and the field has four. The value is cut to 0x13 & 0xF = 3 and the write
  // succeeds, unlike the plain IntReg, which refuses a value out of range.
  EXPECT_EQ(d.integer("W")->setValue(0x13), 0);
  EXPECT_EQ(d.port.at(0x310, 4), (std::vector<uint8_t>{0x00, 0x03, 0x00, 0x00}));
  EXPECT_EQ(d.port.transfers, (std::vector<Transfer>{{true, 0x310, 4}}));
}

TEST(GenicamFloatReg, LengthsAndByteOrder) {
  // F2 loads without an error although two bytes are no float format it supports; the failure
  // shows only when its value or limits are used.
  Described d(R"(<FloatReg Name="F2"><pPort>Device</pPort><Address>0x400</Address><Length>2</Length>
      <AccessMode>RW</AccessMode></FloatReg>
    <FloatReg Name="F4"><pPort>Device</pPort><Address>0x400</Address><Length>4</Length>
      <AccessMode>RW</AccessMode><Endianess>BigEndian</Endianess></FloatReg>
    <FloatReg Name="F8"><pPort>Device</pPort><Address>0x410</Address><Length>8</Length>
      <AccessMode>RW</AccessMode></FloatReg>)");
  ASSERT_EQ(d.result, 0);
  double x = 0;
  EXPECT_EQ(d.floating("F2")->getValue(x), GENICAM_NO_REPRESENTATION);
  EXPECT_EQ(d.floating("F2")->setValue(1), GENICAM_NO_REPRESENTATION);
  EXPECT_EQ(d.floating("F2")->getMin(x), GENICAM_NO_REPRESENTATION);
  // 3F 80 00 00 is the IEEE 754 single 1.0 with the high byte first.
  d.port.put(0x400, {0x3F, 0x80, 0x00, 0x00});
  EXPECT_EQ(d.floating("F4")->getValue(x), 0);
  EXPECT_EQ(x, 1.0);
  EXPECT_EQ(d.floating("F4")->setValue(-2.0), 0);
  // -2.0 as a single is 0xC0000000: sign bit set, exponent one above that of 1.0.
  EXPECT_EQ(d.port.at(0x400, 4), (std::vector<uint8_t>{0xC0, 0x00, 0x00, 0x00}));
  EXPECT_EQ(d.floating("F4")->getMax(x), 0);
  // The largest single, widened to double. The limit follows the register's length, not the double
  // that carries it.
  EXPECT_EQ(x, 3.4028234663852886e38);
  EXPECT_EQ(d.floating("F8")->setValue(0.5), 0);
  // 0.5 as a double is 0x3FE0000000000000. F8 names no Endianess, so the low byte comes first and
  // E0 3F end up last.
  EXPECT_EQ(d.port.at(0x410, 8), (std::vector<uint8_t>{0, 0, 0, 0, 0, 0, 0xE0, 0x3F}));
  EXPECT_EQ(d.floating("F8")->getMin(x), 0);
  EXPECT_EQ(x, -1.7976931348623157e308);
  EXPECT_EQ(d.floating("F8")->getInc(x), 0);
  // The call succeeds with an increment of 0 and does not report an error.
  EXPECT_EQ(x, 0.0);
}

TEST(GenicamStringReg, AtMost1024BytesAndTheFirstZero) {
  Described d(R"(<StringReg Name="Big"><pPort>Device</pPort><Address>0x800</Address><Length>2000</Length>
      <AccessMode>RW</AccessMode></StringReg>
    <StringReg Name="S"><pPort>Device</pPort><Address>0x500</Address><Length>4</Length>
      <AccessMode>RW</AccessMode></StringReg>)");
  ASSERT_EQ(d.result, 0);
  // The x behind the zero byte must not turn up in the text.
  d.port.put(0x800, {'C', 'a', 'm', 0, 'x'});
  GString text;
  EXPECT_EQ(d.string("Big")->getValue(text), 0);
  EXPECT_TRUE(text == "Cam");
  // The 2000-byte register is read with a length of 1024, and the read does not stop at the zero
  // byte.
  EXPECT_EQ(d.port.transfers.back(), (Transfer{false, 0x800, 1024}));
  EXPECT_EQ(d.string("Big")->setValue(GString("xy")), 0);
  // Even a text of two characters is sent as a full block. The zeros behind it overwrite the old m
  // at index 2, which would otherwise be read as part of the new text.
  EXPECT_EQ(d.port.transfers.back(), (Transfer{true, 0x800, 1024}));
  EXPECT_EQ(d.port.at(0x800, 4), (std::vector<uint8_t>{'x', 'y', 0, 0}));
  // Full length: no terminating zero; a longer text is refused, not cut.
  EXPECT_EQ(d.string("S")->setValue(GString("abcd")), 0);
  EXPECT_EQ(d.port.at(0x500, 5), (std::vector<uint8_t>{'a', 'b', 'c', 'd', 0}));
  // Five characters against a register of four bytes.
  EXPECT_EQ(d.string("S")->setValue(GString("wxyz!")), GENICAM_ABOVE_MAXIMUM);
  EXPECT_EQ(d.port.at(0x500, 5), (std::vector<uint8_t>{'a', 'b', 'c', 'd', 0})) << "nothing written";
  // With no zero byte in the register, its length ends the text.
  EXPECT_EQ(d.string("S")->getValue(text), 0);
  EXPECT_TRUE(text == "abcd");
}

TEST(GenicamRegister, AddressTermsAndPorts) {
  // The address is the sum of all terms: Address, each pIndex value times its offset, and the
  // value of each pAddress. Sel is 3 throughout, so every expected address can be worked out by
  // hand.
  Described d(R"(<Integer Name="Sel"><Value>3</Value></Integer>
    <IntReg Name="Off"><pPort>Device</pPort><Address>0x100</Address><pIndex Offset="0x10">Sel</pIndex>
      <Length>4</Length><AccessMode>RW</AccessMode></IntReg>
    <IntReg Name="Len"><pPort>Device</pPort><Address>0x100</Address><pIndex>Sel</pIndex>
      <Length>4</Length><AccessMode>RW</AccessMode></IntReg>
    <Integer Name="Step"><Value>0x20</Value></Integer>
    <IntReg Name="POff"><pPort>Device</pPort><Address>0x100</Address><pIndex pOffset="Step">Sel</pIndex>
      <pAddress>Sel</pAddress><Length>4</Length><AccessMode>RW</AccessMode></IntReg>
    <IntReg Name="NoPort"><pPort>Nowhere</pPort><Address>0</Address><Length>4</Length><AccessMode>RW</AccessMode></IntReg>
    <IntReg Name="NotPort"><pPort>Sel</pPort><Address>0</Address><Length>4</Length><AccessMode>RW</AccessMode></IntReg>
    <Register Name="Raw"><pPort>Device</pPort><Address>0x600</Address><Length>6</Length><AccessMode>RW</AccessMode></Register>)");
  // Loading succeeds even though two nodes have an unusable pPort. Those failures appear only when
  // the registers are accessed.
  ASSERT_EQ(d.result, 0);
  struct Case {
    const char* name;
    // Off is 0x100 + 3 * 0x10 = 0x130. Len gives no offset, so the index counts in register
    // lengths: 0x100 + 3 * 4 = 0x10C. POff takes its step of 0x20 from another node and adds Sel
    // once more: 0x163.
    int64_t address;
  } cases[] = {{"Off", 0x130}, {"Len", 0x10C}, {"POff", 0x100 + 3 * 0x20 + 3}};
  for (const Case& c : cases) {
    int64_t a = 0;
    EXPECT_EQ(d.reg(c.name)->getAddress(a), 0);
    EXPECT_EQ(a, c.address) << c.name;
  }
  // A pPort naming no node and one naming a node that is not a port fail with different codes, and
  // the second also tells reading from writing.
  d.readInt("NoPort", GENICAM_NO_PORT);
  d.readInt("NotPort", GENICAM_REGISTER_PORT_READ);
  EXPECT_EQ(d.integer("NotPort")->setValue(1), GENICAM_REGISTER_PORT_WRITE);
  // Raw registers: the smaller of the register length and the buffer.
  uint8_t bytes[8] = {1, 2, 3, 4, 5, 6, 7, 8};
  EXPECT_EQ(d.reg("Raw")->set(bytes, 8), 0);
  EXPECT_EQ(d.port.transfers.back(), (Transfer{true, 0x600, 6}));
  // Now the buffer is the smaller one, so only two of the six bytes are requested.
  EXPECT_EQ(d.reg("Raw")->get(bytes, 2), 0);
  EXPECT_EQ(d.port.transfers.back(), (Transfer{false, 0x600, 2}));
  // Before the camera service attaches its port, "Device" has none.
  static_cast<PortNode*>(d.map->find(GString("Device")))->portObject = nullptr;
  // A port node without a port object gives the same code as a pPort that names no node.
  d.readInt("Off", GENICAM_NO_PORT);
}

}  // namespace
}  // namespace QXC::GeniCam::testing
