// The four formula node kinds in node maps built from descriptions: what
// their formulas read (values, limits, enumeration entries, booleans,
// sub-expressions), the warnings of compilation, and the converters' inverse
// path.
#include "krnl0lib/frame/tests/log/logfixture.h"
#include "krnl0lib/genicam/converternode.h"
#include "krnl0lib/genicam/formula/formulaerrors.h"
#include "krnl0lib/genicam/genicamerror.h"
#include "krnl0lib/genicam/genicamreader.h"
#include "krnl0lib/genicam/nodemap.h"
#include "krnl0lib/genicam/swissknifenode.h"
#include "nt/system.h"

#include <gtest/gtest.h>

#include <cstring>
#include <limits>
#include <memory>
#include <string>
#include <vector>

namespace QXC::GeniCam {
namespace {

// A description with the Device port the node map needs, around the nodes.
std::string describe(const std::string& nodes) {
  // The node text goes in as it stands, without escaping, so callers must pass well-formed XML.
  return "<RegisterDescription SchemaMajorVersion=\"1\" SchemaMinorVersion=\"1\">\n" + nodes +
         "<Port Name=\"Device\"/>\n</RegisterDescription>\n";
}

// The fixed limits are part of what the tests expect: W.Max reads 1000, W.Min reads -1000, and a
// converter that computes 2000 is refused. Changing them changes those results.
std::string integerNode(const char* name, int64_t value) {
  return std::string("<Integer Name=\"") + name + "\"><Value>" + std::to_string(value) +
         "</Value><Min>-1000</Min><Max>1000</Max><Inc>1</Inc></Integer>\n";
}

// Each test builds one node map with build() and reaches its nodes by name. The typed helpers go
// through node(), and readFloat and readInt check the returned code as well as fetching the value.
class FormulaNodes : public LogFixture {
 protected:
  // Log records carry the writing thread's ids, which the Windows stand-in gives.
  void SetUp() override {
    // Must exist before the log fixture starts, and so comes ahead of the base class's SetUp.
    windows_ = std::make_unique<nt::Windows>();
    LogFixture::SetUp();
  }
  void TearDown() override {
    map_.reset();
    LogFixture::TearDown();
    windows_.reset();
  }

  // A failed ASSERT leaves only this function, not the calling test, and map_ is then not
  // replaced. On success map_ takes ownership of the raw pointer. Formulas are compiled in here
  // too, so compile warnings are in the log once this returns.
  void build(const std::string& nodes) {
    const std::string text = describe(nodes);
    NodeMap* map = nullptr;
    ASSERT_EQ(_buildNodeMap(text.data(), static_cast<int32_t>(text.size()), &map), 0) << text;
    map_.reset(map);
  }

  // Gives the node as IQuery, the interface from which the helpers below fetch the float, integer,
  // enumeration or boolean one.
  IQuery* node(const char* name) {
    Node* n = map_->find(GString(name));
    EXPECT_NE(n, nullptr) << name;
    return n;
  }
  IFloat* floatOf(const char* name) { return node(name)->getFloat(); }
  IInteger* integerOf(const char* name) { return node(name)->getInteger(); }

  // Compares the returned code with the expected one, success by default, and carries on after a
  // mismatch. Callers that expect a failure pass the code and ignore the value; -1 is only the
  // starting value.
  double readFloat(const char* name, QXError expected = 0) {
    double v = -1;
    EXPECT_EQ(floatOf(name)->getValue(v), expected) << name;
    return v;
  }
  int64_t readInt(const char* name, QXError expected = 0) {
    int64_t v = -1;
    EXPECT_EQ(integerOf(name)->getValue(v), expected) << name;
    return v;
  }

  // The texts of the warning records written so far.
  std::vector<std::string> warnings() {
    // No severity is looked at here: each record long enough to hold text contributes one entry,
    // in the order of records().
    std::vector<std::string> texts;
    for (const auto& r : records()) {
      // The text starts four bytes after the record header. Records that end at or before that
      // point hold no text and are skipped.
      constexpr size_t kTextAt = sizeof(LogRecordHeader) + 4;
      if (r.size() <= kTextAt) continue;
      // The length is taken from the record, so padding may follow the text. The zero bytes at the
      // end are stripped next, because the tests compare whole strings.
      texts.emplace_back(reinterpret_cast<const char*>(r.data()) + kTextAt, r.size() - kTextAt);
      while (!texts.back().empty() && texts.back().back() == '\0') texts.back().pop_back();
    }
    return texts;
  }

  std::unique_ptr<nt::Windows> windows_;
  // Declared after windows_ so that it is also destroyed first if the members go without TearDown.
  std::unique_ptr<NodeMap> map_;
};

// The table pairs each kind's node type with its interface type. The two float kinds report 16 and
// the two integer kinds report 6.
TEST_F(FormulaNodes, KindsAndInterfaces) {
  build("<SwissKnife Name=\"S\"><Formula>1</Formula></SwissKnife>\n"
        "<IntSwissKnife Name=\"I\"><Formula>1</Formula></IntSwissKnife>\n" +
        integerNode("T", 1) +
        "<Converter Name=\"C\"><pValue>T</pValue><FormulaFrom>TO</FormulaFrom><FormulaTo>FROM</FormulaTo></Converter>\n"
        "<IntConverter Name=\"K\"><pValue>T</pValue><FormulaFrom>TO</FormulaFrom><FormulaTo>FROM</FormulaTo>"
        "</IntConverter>\n");
  struct Case {
    const char* name;
    int32_t nodeType;
    int32_t interfaceType;
  } cases[] = {{"C", 12, 16}, {"K", 13, 6}, {"S", 14, 16}, {"I", 15, 6}};
  for (const auto& c : cases) {
    Node* n = map_->find(GString(c.name));
    ASSERT_NE(n, nullptr) << c.name;
    EXPECT_EQ(n->getNodeType(), c.nodeType) << c.name;
    EXPECT_EQ(n->getInterfaceType(), c.interfaceType) << c.name;
    // Comparing two truth values checks both directions: a float kind must offer the float
    // interface, and an integer kind must not. The next line does the same for integers.
    EXPECT_EQ(n->getFloat() != nullptr, c.interfaceType == 16) << c.name;
    EXPECT_EQ(n->getInteger() != nullptr, c.interfaceType == 6) << c.name;
  }
}

// The same text VAL/2 with VAL = 7 gives 3 in the integer kind and 3.5 in the float kind: the
// node's kind decides the arithmetic, not the variable's type.
TEST_F(FormulaNodes, SwissKnifeReadsItsVariablesAndIsReadOnly) {
  build(integerNode("A", 3) + integerNode("VAL", 7) +
        "<SwissKnife Name=\"S\"><pVariable Name=\"A\">A</pVariable><Formula>A*2+1</Formula></SwissKnife>\n"
        "<IntSwissKnife Name=\"Half\"><pVariable Name=\"VAL\">VAL</pVariable><Formula>VAL/2</Formula></IntSwissKnife>\n"
        "<SwissKnife Name=\"FHalf\"><pVariable Name=\"VAL\">VAL</pVariable><Formula>VAL/2</Formula></SwissKnife>\n");
  EXPECT_DOUBLE_EQ(readFloat("S"), 7.0);
  EXPECT_EQ(floatOf("S")->setValue(1.0), GENICAM_ACCESS_DENIED);
  EXPECT_EQ(integerOf("Half")->setValue(1), GENICAM_ACCESS_DENIED);
  EXPECT_EQ(readInt("Half"), 3);
  EXPECT_DOUBLE_EQ(readFloat("FHalf"), 3.5);

  // Every read reads through to the variable's node.
  ASSERT_EQ(integerOf("A")->setValue(10), 0);
  EXPECT_DOUBLE_EQ(readFloat("S"), 21.0);

  double d;
  int64_t i;
  ASSERT_EQ(floatOf("S")->getMin(d), 0);
  // lowest() is the most negative double. min() would be the smallest positive normal one.
  EXPECT_EQ(d, std::numeric_limits<double>::lowest());
  ASSERT_EQ(floatOf("S")->getMax(d), 0);
  EXPECT_EQ(d, std::numeric_limits<double>::max());
  ASSERT_EQ(floatOf("S")->getInc(d), 0);
  EXPECT_EQ(d, 0.0);
  ASSERT_EQ(integerOf("Half")->getMin(i), 0);
  EXPECT_EQ(i, std::numeric_limits<int64_t>::min());
  ASSERT_EQ(integerOf("Half")->getMax(i), 0);
  EXPECT_EQ(i, std::numeric_limits<int64_t>::max());
  ASSERT_EQ(integerOf("Half")->getInc(i), 0);
  EXPECT_EQ(i, 1);
}

// The variable's name chooses what is read, by a suffix such as .Max, .Min, .Inc or .Entry, while
// the element's text names the node it is read from. Without a suffix the node's value is read,
// and a boolean counts as 0 or 1.
TEST_F(FormulaNodes, VariablesReadLimitsEntriesAndBooleans) {
  build(integerNode("W", 5) +
        "<Float Name=\"F\"><Value>2.5</Value><Min>-1.5</Min><Max>9.5</Max></Float>\n"
        "<Enumeration Name=\"M\"><EnumEntry Name=\"Off\"><Value>0</Value></EnumEntry>"
        "<EnumEntry Name=\"Continuous\"><Value>2</Value></EnumEntry><Value>2</Value></Enumeration>\n"
        "<Boolean Name=\"On\"><Value>true</Value></Boolean>\n"
        "<IntSwissKnife Name=\"WMax\"><pVariable Name=\"W.Max\">W</pVariable><Formula>W.Max</Formula></IntSwissKnife>\n"
        "<IntSwissKnife Name=\"WAll\"><pVariable Name=\"W\">W</pVariable><pVariable Name=\"W.Min\">W</pVariable>"
        "<pVariable Name=\"W.Inc\">W</pVariable><Formula>W * 10000 + W.Min * 10 + W.Inc</Formula></IntSwissKnife>\n"
        "<SwissKnife Name=\"FMin\"><pVariable Name=\"F.Min\">F</pVariable><pVariable Name=\"F\">F</pVariable>"
        "<Formula>F.Min + F</Formula></SwissKnife>\n"
        "<IntSwissKnife Name=\"Entry\"><pVariable Name=\"M.Entry.Continuous\">M</pVariable>"
        "<Formula>M.Entry.Continuous</Formula></IntSwissKnife>\n"
        "<SwissKnife Name=\"EnumValue\"><pVariable Name=\"M\">M</pVariable><Formula>M * 2</Formula></SwissKnife>\n"
        "<IntSwissKnife Name=\"Bool\"><pVariable Name=\"B\">On</pVariable><Formula>B + 10</Formula></IntSwissKnife>\n");
  EXPECT_EQ(readInt("WMax"), 1000);
  // 50000 - 10000 + 1 = 40001. The different weights keep the value, the minimum and the increment
  // from being mistaken for one another.
  EXPECT_EQ(readInt("WAll"), 5 * 10000 - 1000 * 10 + 1);
  // The minimum -1.5 plus the value 2.5.
  EXPECT_DOUBLE_EQ(readFloat("FMin"), 1.0);
  EXPECT_EQ(readInt("Entry"), 2);
  EXPECT_DOUBLE_EQ(readFloat("EnumValue"), 4.0);
  EXPECT_EQ(readInt("Bool"), 11);
  // The entry value is fixed at compile time; the enumeration's value is not.
  ASSERT_EQ(node("M")->getEnumeration()->setIntValue(0), 0);
  EXPECT_EQ(readInt("Entry"), 2);
  EXPECT_DOUBLE_EQ(readFloat("EnumValue"), 0.0);
  ASSERT_EQ(node("On")->getBoolean()->setValue(false), 0);
  EXPECT_EQ(readInt("Bool"), 10);
}

TEST_F(FormulaNodes, UnresolvedVariablesAndEntriesWarnOnceAndLeaveTheFormulaUncompiled) {
  build("<Enumeration Name=\"M\"><EnumEntry Name=\"Off\"><Value>0</Value></EnumEntry><Value>0</Value>"
        "</Enumeration>\n"
        "<IntSwissKnife Name=\"Missing\"><pVariable Name=\"X\">Nowhere</pVariable><Formula>X + 1</Formula>"
        "</IntSwissKnife>\n"
        "<IntSwissKnife Name=\"NoEntry\"><pVariable Name=\"M.Entry.Continuous\">M</pVariable>"
        "<Formula>M.Entry.Continuous</Formula></IntSwissKnife>\n");
  // Taken before the first read, which shows that the warnings come from building the map and not
  // from evaluating a formula.
  const std::vector<std::string> texts = warnings();
  // Counts whole-text matches, so a message with different wording or extra characters does not
  // count, and a repeated one gives 2.
  auto count = [&texts](const std::string& text) {
    int n = 0;
    for (const auto& t : texts) n += t == text;
    return n;
  };
  EXPECT_EQ(count("WARNING: Genicam: unresolved variable 'X' in feature 'Missing'"), 1);
  EXPECT_EQ(count("WARNING: Genicam: unresolved variable 'M.Entry.Continuous' in feature 'NoEntry', enum entry not "
                  "existing"),
            1);
  // "X + 1" is refused at the "+", "M.Entry.Continuous" at the end.
  EXPECT_EQ(count("WARNING: Genicam: unable to interpret formula for IntSwissKnife 'Missing', error=10212000"), 1);
  EXPECT_EQ(count("WARNING: Genicam: unable to interpret formula for IntSwissKnife 'NoEntry', error=10213000"), 1);
  readInt("Missing", GENICAM_NO_REPRESENTATION);
  readInt("NoEntry", GENICAM_NO_REPRESENTATION);
  // Reading logs nothing more.
  const size_t before = warnings().size();
  readInt("Missing", GENICAM_NO_REPRESENTATION);
  EXPECT_EQ(warnings().size(), before);
}

// Order of names counts, not order in the description. In Good, E1 is ready when E2 is compiled,
// though it is written second, and the result is 2 + 1 = 3. In Bad, E1 refers to E2, which is not
// yet known at that point, so the formula has no compiled code.
TEST_F(FormulaNodes, ExpressionsUseThoseThatSortBeforeThem) {
  build("<IntSwissKnife Name=\"Good\"><Expression Name=\"E2\">E1+1</Expression><Expression Name=\"E1\">2</Expression>"
        "<Formula>E2</Formula></IntSwissKnife>\n"
        "<IntSwissKnife Name=\"Bad\"><Expression Name=\"E1\">E2+1</Expression><Expression Name=\"E2\">2</Expression>"
        "<Formula>E1</Formula></IntSwissKnife>\n"
        "<SwissKnife Name=\"FloatExpr\"><Expression Name=\"H\">7/2</Expression><Formula>H * 2</Formula></SwissKnife>\n");
  EXPECT_EQ(readInt("Good"), 3);
  readInt("Bad", GENICAM_NO_REPRESENTATION);
  // Expressions of a float node are float formulas.
  EXPECT_DOUBLE_EQ(readFloat("FloatExpr"), 7.0);
}

// The first registration of a name wins. In a float kind the built-in PI comes before the
// description's own constant, so the 3 is ignored. In Wins the variable's 4 beats the 100 and the
// 200.
TEST_F(FormulaNodes, ConstantsAndTheNamesRegisteredFirst) {
  build(integerNode("A", 4) +
        "<SwissKnife Name=\"Pi\"><Constant Name=\"PI\">3</Constant><Formula>PI</Formula></SwissKnife>\n"
        "<SwissKnife Name=\"Half\"><Constant Name=\"H\">0.5</Constant><Formula>H * 3 + E</Formula></SwissKnife>\n"
        "<IntSwissKnife Name=\"IntConst\"><Constant Name=\"K\">0x10</Constant><Formula>K + 1</Formula></IntSwissKnife>\n"
        "<IntSwissKnife Name=\"NoPi\"><Formula>PI</Formula></IntSwissKnife>\n"
        // A variable wins over a constant and an expression of the same name.
        "<IntSwissKnife Name=\"Wins\"><Constant Name=\"A\">100</Constant><Expression Name=\"A\">200</Expression>"
        "<pVariable Name=\"A\">A</pVariable><Formula>A</Formula></IntSwissKnife>\n"
        "<SwissKnife Name=\"Empty\"><Formula></Formula></SwissKnife>\n");
  EXPECT_DOUBLE_EQ(readFloat("Pi"), 3.141592653589793);
  EXPECT_DOUBLE_EQ(readFloat("Half"), 1.5 + 2.718281828459045);
  // Constants may be written in hexadecimal: 0x10 is 16, plus 1.
  EXPECT_EQ(readInt("IntConst"), 17);
  readInt("NoPi", GENICAM_NO_REPRESENTATION);  // PI exists in float kinds only
  EXPECT_EQ(readInt("Wins"), 4);
  // An empty formula reads the same way as one that failed to compile.
  readFloat("Empty", GENICAM_NO_REPRESENTATION);
}

// TO stands for the converted node's value when reading, FROM for the value being set when
// writing. Raw = 5 reads as 50, and writing 70 stores 7.
TEST_F(FormulaNodes, ConverterRoundTrip) {
  build(integerNode("Raw", 5) +
        "<Converter Name=\"C\"><pValue>Raw</pValue><FormulaFrom>TO*10</FormulaFrom><FormulaTo>FROM/10</FormulaTo>"
        "</Converter>\n");
  EXPECT_DOUBLE_EQ(readFloat("C"), 50.0);
  ASSERT_EQ(floatOf("C")->setValue(70.0), 0);
  EXPECT_EQ(readInt("Raw"), 7);
  EXPECT_DOUBLE_EQ(readFloat("C"), 70.0);
  // The converted node's own checks apply to what FormulaTo computes.
  EXPECT_EQ(floatOf("C")->setValue(20000.0), GENICAM_ABOVE_MAXIMUM);
  EXPECT_EQ(readInt("Raw"), 7);
}

TEST_F(FormulaNodes, ConverterWithoutAUniqueInverseWritesWhatFormulaToComputes) {
  // Squaring has two roots and integer tenths lose the last digit: FormulaTo
  // is evaluated as written, nothing searches for an answer of FormulaFrom.
  build(integerNode("Raw", 3) + "<Float Name=\"Gain\"><Value>1.0</Value><Min>-100</Min><Max>100</Max></Float>\n"
        "<Converter Name=\"Square\"><pValue>Gain</pValue><FormulaFrom>TO*TO</FormulaFrom>"
        "<FormulaTo>SQRT(FROM)</FormulaTo></Converter>\n"
        "<IntConverter Name=\"Tenths\"><pValue>Raw</pValue><FormulaFrom>TO*10</FormulaFrom>"
        "<FormulaTo>FROM/10</FormulaTo></IntConverter>\n");
  // Set on the converted node directly, so that it holds the negative root before the converter
  // writes.
  ASSERT_EQ(node("Gain")->getFloat()->setValue(-7.0), 0);
  EXPECT_DOUBLE_EQ(readFloat("Square"), 49.0);
  ASSERT_EQ(floatOf("Square")->setValue(49.0), 0);
  EXPECT_DOUBLE_EQ(readFloat("Gain"), 7.0);  // the positive root, not the -7 it held
  EXPECT_DOUBLE_EQ(readFloat("Square"), 49.0);

  // Integer division makes 75 / 10 into 7, and reading back gives 7 * 10 = 70.
  ASSERT_EQ(integerOf("Tenths")->setValue(75), 0);
  EXPECT_EQ(readInt("Raw"), 7);
  EXPECT_EQ(readInt("Tenths"), 70);  // 75 is no value the converter can show
  // A negative square has no root: FormulaTo gives NaN, which the float node
  // refuses by its own checks.
  double gain = 0;
  // Only a refusal is required, not a particular code. The value read next shows that the failed
  // write left Gain alone.
  EXPECT_NE(floatOf("Square")->setValue(-4.0), 0);
  ASSERT_EQ(node("Gain")->getFloat()->getValue(gain), 0);
  EXPECT_DOUBLE_EQ(gain, 7.0);
}

// FROM starts at 0, so the first read gives 0 + 0. Writing 3 stores 3 * 2 = 6 in Raw and leaves
// FROM at 3, and the next read therefore gives 3 + 6 = 9.
TEST_F(FormulaNodes, ConverterFromIsSharedByBothFormulasAndKeepsTheLastWrite) {
  build(integerNode("Raw", 0) +
        "<IntConverter Name=\"K\"><pValue>Raw</pValue><FormulaFrom>FROM + TO</FormulaFrom>"
        "<FormulaTo>FROM * 2</FormulaTo></IntConverter>\n");
  EXPECT_EQ(readInt("K"), 0);
  ASSERT_EQ(integerOf("K")->setValue(3), 0);
  EXPECT_EQ(readInt("Raw"), 6);
  EXPECT_EQ(readInt("K"), 9);
}

// A converter with no pValue, or one naming a node that does not exist, can be neither read nor
// written, even though its FormulaFrom is the constant 1 and needs no input.
TEST_F(FormulaNodes, ConvertersWithoutUsablePValue) {
  build("<Boolean Name=\"Flag\"><Value>false</Value></Boolean>\n"
        "<Converter Name=\"NoP\"><FormulaFrom>1</FormulaFrom><FormulaTo>FROM</FormulaTo></Converter>\n"
        "<Converter Name=\"Unbound\"><pValue>Nowhere</pValue><FormulaFrom>1</FormulaFrom><FormulaTo>FROM</FormulaTo>"
        "</Converter>\n"
        "<IntConverter Name=\"OnBool\"><pValue>Flag</pValue><FormulaFrom>TO + 5</FormulaFrom>"
        "<FormulaTo>FROM</FormulaTo></IntConverter>\n");
  readFloat("NoP", GENICAM_NO_REPRESENTATION);
  EXPECT_EQ(floatOf("NoP")->setValue(1.0), GENICAM_NO_REPRESENTATION);
  readFloat("Unbound", GENICAM_NO_REPRESENTATION);
  EXPECT_EQ(floatOf("Unbound")->setValue(1.0), GENICAM_NO_REPRESENTATION);
  // A boolean is read as 0 or 1, but has no integer interface to be written
  // through.
  EXPECT_EQ(readInt("OnBool"), 5);
  EXPECT_EQ(integerOf("OnBool")->setValue(1), GENICAM_NO_INTEGER_TARGET);
}

// Three kinds of circle: a formula naming its own node, two formulas naming each other, and a
// converter whose target takes its value from the converter. Coming back to a node that is still
// being evaluated ends in GENICAM_STRUCTURE.
TEST_F(FormulaNodes, AFormulaThatReadsItselfFailsInsteadOfRecursing) {
  build("<IntSwissKnife Name=\"Self\"><pVariable Name=\"S\">Self</pVariable><Formula>S + 1</Formula>"
        "</IntSwissKnife>\n"
        "<SwissKnife Name=\"P\"><pVariable Name=\"Q\">Q</pVariable><Formula>Q</Formula></SwissKnife>\n"
        "<SwissKnife Name=\"Q\"><pVariable Name=\"P\">P</pVariable><Formula>P</Formula></SwissKnife>\n"
        "<Integer Name=\"Loop\"><pValue>Conv</pValue><Min>-1000</Min><Max>1000</Max></Integer>\n"
        "<IntConverter Name=\"Conv\"><pValue>Loop</pValue><FormulaFrom>TO</FormulaFrom><FormulaTo>FROM</FormulaTo>"
        "</IntConverter>\n");
  readInt("Self", GENICAM_STRUCTURE);
  readFloat("P", GENICAM_STRUCTURE);
  readInt("Conv", GENICAM_STRUCTURE);
  // Writing runs in the same circle, as Conv writes to Loop and Loop passes the write back to
  // Conv.
  EXPECT_EQ(integerOf("Conv")->setValue(1), GENICAM_STRUCTURE);
  // The guard is released: the next read fails the same way, not otherwise.
  readInt("Self", GENICAM_STRUCTURE);
}

// Dead has no node behind its pValue, and S reports that node's code instead of one of its own.
TEST_F(FormulaNodes, AFailingVariablePassesItsCodeOn) {
  build("<Integer Name=\"Dead\"><pValue>Nowhere</pValue></Integer>\n"
        "<IntSwissKnife Name=\"S\"><pVariable Name=\"D\">Dead</pVariable><Formula>D</Formula></IntSwissKnife>\n"
        "<IntSwissKnife Name=\"Div\"><Formula>1 / 0</Formula></IntSwissKnife>\n");
  readInt("S", GENICAM_UNBOUND_REFERENCE);
  // 1 / 0 compiles. The division fails only when the node is read, hence this code and not
  // GENICAM_NO_REPRESENTATION.
  readInt("Div", QXERROR_FORMULA_DIVISION_BY_ZERO);
}

}  // namespace
}  // namespace QXC::GeniCam
