// The compiler: golden byte code for the language's examples, the values they
// compute, and the errors with their codes.
#include "formula_test_support.h"

#include "krnl0lib/genicam/formula/formulaerrors.h"
#include "krnl0lib/genicam/formula/opcodes.h"

#include <gtest/gtest.h>

#include <cmath>
#include <string>

namespace QXC::GeniCam::test {
namespace {

using Bytes = std::vector<uint8_t>;

// Joins the parts in order, so an expected program can mix plain opcode lists with the computed
// bytes of le64.
Bytes cat(std::initializer_list<Bytes> parts) {
  Bytes out;
  for (const auto& p : parts) out.insert(out.end(), p.begin(), p.end());
  return out;
}
Bytes d(double x) {  // 36 and the double
  return cat({{Op::PushDouble}, le64(x)});
}

// Each test gets its own fixture, so names registered in one test are unknown in the others.
// Integer and float variables are numbered separately: in "A ? X : B", A and B take integer slots
// 0 and 1 while X takes float slot 0.
class FormulaParser : public ::testing::Test {
 protected:
  // The closures are taken before any test sets a value. They read the counters at evaluation, so
  // a test can change a value between two runs of the same code.
  FormulaParser() {
    parser.addIntVariable(_string<char>("A"), a.closure());
    parser.addIntVariable(_string<char>("B"), b.closure());
    parser.addFloatVariable(_string<char>("X"), x.closure());
    parser.addFloatVariable(_string<char>("Y"), y.closure());
    parser.addIntConstant(_string<char>("K"), 1000);
    parser.addFloatConstant(_string<char>("PI"), 3.141592653589793);
  }

  // A failure is recorded without ending the test, and the pointer then stays null, so callers
  // check it before use.
  _Ptr<ByteCode> compile(const char* text, bool floatResult) {
    _Ptr<ByteCode> code;
    QXError rc = parser.compile(text, code, floatResult);
    EXPECT_EQ(rc, 0) << text;
    return code;
  }
  // Compiles afresh on each call. If compiling or evaluating fails, the test has already been
  // marked as failed, so a returned 0 cannot pass for a correct result.
  int64_t intOf(const char* text) {
    _Ptr<ByteCode> code = compile(text, false);
    int64_t v = 0;
    if (code) {
      EXPECT_EQ(code->evaluateInt(&v), 0) << text;
    }
    return v;
  }
  // The float result type changes the arithmetic itself and not just the last conversion: "7/2"
  // gives 3.5 here and 3 through intOf.
  double floatOf(const char* text) {
    _Ptr<ByteCode> code = compile(text, true);
    double v = 0;
    if (code) {
      EXPECT_EQ(code->evaluateFloat(&v), 0) << text;
    }
    return v;
  }

  Parser parser;
  CountedInt a, b;
  CountedFloat x, y;
};

// floatResult belongs to the case because the same text compiles differently for each result type,
// as the two "7/2" rows show.
struct GoldenCase {
  const char* text;
  bool floatResult;
  Bytes code;
};

// Jump distances are two bytes, low byte first, counted from the byte after them. In "1 ? 2 : 3"
// the 6 leads from offset 5 to the else-branch at 11, and the 2 leads from 11 to the return at 13.
// The placeholder after the then-branch is one byte, as is the conversion that may replace it, so
// distances that are already set stay right.
TEST_F(FormulaParser, GoldenByteCode) {
  const GoldenCase cases[] = {
      // Precedence: 2+3*4 multiplies first.
      {"2+3*4", false, {34, 2, 34, 3, 34, 4, Op::IntMultiply, Op::IntAdd, Op::ReturnInt}},
      // "**" binds tighter than "*" and to the right.
      {"2**3**2", false, {34, 2, 34, 3, 34, 2, Op::IntPower, Op::IntPower, Op::ReturnInt}},
      {"2*3**2", false, {34, 2, 34, 3, 34, 2, Op::IntPower, Op::IntMultiply, Op::ReturnInt}},
      // In a float formula it computes in float.
      {"2**3", true,
       {34, 2, 34, 3, Op::Swap, Op::IntToFloat, Op::Swap, Op::IntToFloat, Op::FloatPower, Op::ReturnFloat}},
      {"-2**2", false, {34, 2, Op::IntNegate, 34, 2, Op::IntPower, Op::ReturnInt}},
      // Integer division in an integer formula; converted operands in a float one.
      {"7/2", false, {34, 7, 34, 2, Op::IntDivide, Op::ReturnInt}},
      {"7/2", true,
       {34, 7, 34, 2, Op::Swap, Op::IntToFloat, Op::Swap, Op::IntToFloat, Op::FloatDivide, Op::ReturnFloat}},
      {"7.0/2", false, cat({d(7.0), {34, 2, Op::IntToFloat, Op::FloatDivide, Op::FloatToInt, Op::ReturnInt}})},
      // The then-branch placeholder becomes a conversion.
      {"1 ? 2 : 3.5", true,
       cat({{34, 1, Op::JumpIfFalse, 6, 0, 34, 2, Op::IntToFloat, Op::Jump, 9, 0}, d(3.5), {Op::ReturnFloat}})},
      {"1 ? 2 : 3", false, {34, 1, Op::JumpIfFalse, 6, 0, 34, 2, Op::Nop, Op::Jump, 2, 0, 34, 3, Op::ReturnInt}},
      // The else-branch converted after it.
      {"A ? X : B", true,
       {Op::PushIntVariable, 0, Op::JumpIfFalse, 6, 0, Op::PushFloatVariable, 0, Op::Nop, Op::Jump, 3, 0,
        Op::PushIntVariable, 1, Op::IntToFloat, Op::ReturnFloat}},
      // A float condition is truncated first.
      {"X ? 1 : 2", false,
       {Op::PushFloatVariable, 0, Op::FloatToInt, Op::JumpIfFalse, 6, 0, 34, 1, Op::Nop, Op::Jump, 2, 0, 34, 2,
        Op::ReturnInt}},
      // Float operands of logical operators are truncated, the left one between swaps.
      {"0.5 && 1", false, cat({d(0.5), {34, 1, Op::Swap, Op::FloatToInt, Op::Swap, Op::LogicalAnd, Op::ReturnInt}})},
      // "=" and "==", "<>" and "!=" are the same; "!=" negates; ">" and ">="
      // swap their operands.
      {"A = B", false, {Op::PushIntVariable, 0, Op::PushIntVariable, 1, Op::IntEqual, Op::ReturnInt}},
      {"A == B", false, {Op::PushIntVariable, 0, Op::PushIntVariable, 1, Op::IntEqual, Op::ReturnInt}},
      {"A <> B", false,
       {Op::PushIntVariable, 0, Op::PushIntVariable, 1, Op::IntEqual, Op::LogicalNot, Op::ReturnInt}},
      {"A != B", false,
       {Op::PushIntVariable, 0, Op::PushIntVariable, 1, Op::IntEqual, Op::LogicalNot, Op::ReturnInt}},
      {"X > Y", false,
       {Op::PushFloatVariable, 0, Op::PushFloatVariable, 1, Op::Swap, Op::FloatLess, Op::ReturnInt}},
      {"X >= Y", false,
       {Op::PushFloatVariable, 0, Op::PushFloatVariable, 1, Op::Swap, Op::FloatLessEqual, Op::ReturnInt}},
      // Calls: PI() and E() are functions, plain PI a registered constant.
      {"PI()", true, {Op::PushPi, Op::ReturnFloat}},
      {"E()", true, {Op::PushE, Op::ReturnFloat}},
      {"PI", true, cat({d(3.141592653589793), {Op::ReturnFloat}})},
      {"ROUND(2.345, 2)", true, cat({d(2.345), {34, 2, Op::RoundDigits, Op::ReturnFloat}})},
      {"ROUND(2.5)", false, cat({d(2.5), {Op::Round, Op::FloatToInt, Op::ReturnInt}})},
      {"ROUND(A)", false, {Op::PushIntVariable, 0, Op::ReturnInt}},
      {"ROUND(A, X)", true,
       {Op::PushIntVariable, 0, Op::PushFloatVariable, 0, Op::Swap, Op::IntToFloat, Op::Swap, Op::FloatToInt,
        Op::RoundDigits, Op::ReturnFloat}},
      {"SQRT(4)", true, {34, 4, Op::IntToFloat, Op::Sqrt, Op::ReturnFloat}},
      {"ABS(A)", false, {Op::PushIntVariable, 0, Op::IntAbs, Op::ReturnInt}},
      {"SGN(X)", false, {Op::PushFloatVariable, 0, Op::FloatSign, Op::ReturnInt}},
      {"!X", false, {Op::PushFloatVariable, 0, Op::FloatToInt, Op::LogicalNot, Op::ReturnInt}},
      {"~A", false, {Op::PushIntVariable, 0, Op::BitNot, Op::ReturnInt}},
      {"+A", false, {Op::PushIntVariable, 0, Op::ReturnInt}},
      // Literals: 100 in one byte, 1000 in eight; hexadecimal, octal, floats.
      {"100", false, {34, 100, Op::ReturnInt}},
      {"1000", false, cat({{Op::PushInt64}, le64(uint64_t{1000}), {Op::ReturnInt}})},
      {"K", false, cat({{Op::PushInt64}, le64(uint64_t{1000}), {Op::ReturnInt}})},
      {"0x1F", false, {34, 31, Op::ReturnInt}},
      {"017", false, {34, 15, Op::ReturnInt}},
      {"1.5e2", true, cat({d(150.0), {Op::ReturnFloat}})},
      {".5", true, cat({d(0.5), {Op::ReturnFloat}})},
      // The same variable twice uses one slot.
      {"A*A", false, {Op::PushIntVariable, 0, Op::PushIntVariable, 0, Op::IntMultiply, Op::ReturnInt}},
  };
  for (const auto& c : cases) {
    // Names the formula in each failure below, which would otherwise show only bytes or a null
    // pointer.
    SCOPED_TRACE(c.text);
    _Ptr<ByteCode> code = compile(c.text, c.floatResult);
    // Ends the whole test, not just this case, because the next line needs real code to read.
    ASSERT_TRUE(code);
    EXPECT_EQ(bytesOf(code), c.code);
  }
}

TEST_F(FormulaParser, ValuesOfTheLanguagesExamples) {
  // Multiplication comes first, 2 + 12; grouping from the left would give 20.
  EXPECT_EQ(intOf("2+3*4"), 14);
  // Grouped from the right this is 2 ** 9 = 512; from the left it would be 8 ** 2 = 64.
  EXPECT_EQ(intOf("2**3**2"), 512);
  EXPECT_EQ(intOf("2*3**2"), 18);
  EXPECT_EQ(intOf("3 * 2 ** 2"), 12);
  // An integer power with a negative exponent drops the fraction, so the 0.5 of the float formula
  // on the next line becomes 0 here.
  EXPECT_EQ(intOf("2 ** -1"), 0);
  EXPECT_DOUBLE_EQ(floatOf("2 ** -1"), 0.5);
  // 1e30 is far beyond the 64-bit integer range, so TRUNC has to stay in float to return it.
  EXPECT_DOUBLE_EQ(floatOf("TRUNC(1e30)"), 1e30);
  EXPECT_DOUBLE_EQ(floatOf("FLOOR(-2.5) + CEIL(2.25) + ROUND(0.5)"), -3.0 + 3.0 + 1.0);
  // The number is 2 to the 53rd plus 1, which a double cannot hold. A detour through float would
  // end in 992.
  EXPECT_EQ(intOf("TRUNC(9007199254740993)"), 9007199254740993) << "an integer stays exact";
  // The sign binds tighter than the power, so this is (-2) ** 2. Negating last would give -4.
  EXPECT_EQ(intOf("-2**2"), 4);
  EXPECT_EQ(intOf("7/2"), 3);
  EXPECT_DOUBLE_EQ(floatOf("7/2"), 3.5);
  EXPECT_DOUBLE_EQ(floatOf("7.0/2"), 3.5);
  // The division runs in float because one operand is float. Only its result, 3.5, is cut to 3.
  EXPECT_EQ(intOf("7.0/2"), 3);
  EXPECT_DOUBLE_EQ(floatOf("1 ? 2 : 3.5"), 2.0);
  // The left operand is truncated to 0 before the test for true, so 0.5 counts as false.
  EXPECT_EQ(intOf("0.5 && 1"), 0);
  EXPECT_DOUBLE_EQ(floatOf("ROUND(2.345, 2)"), 2.35);
  EXPECT_EQ(intOf("ROUND(2.5)"), 3);
  // Hexadecimal 1F is 31 and octal 17 is 15. Reading the second as decimal would give 48.
  EXPECT_EQ(intOf("0x1F + 017"), 46);
  EXPECT_EQ(intOf("(1 + 2) * 3"), 9);
  EXPECT_EQ(intOf("1 < 2 && 2 < 3 || 0"), 1);
  // Shifts group from the left: 16 >> 2 is 4, whereas 1 << (4 >> 2) would be 2.
  EXPECT_EQ(intOf("1 << 4 >> 2"), 4);
  // The parts are 6 & 3 = 2 and 8 ^ 1 = 9, joined to 11. If the bar bound tighter than the
  // ampersand, 6 & 11 would give 2 and the last step 3.
  EXPECT_EQ(intOf("6 & 3 | 8 ^ 1"), 11);
  EXPECT_EQ(intOf("5 % 3"), 2);
  EXPECT_DOUBLE_EQ(floatOf("2*PI()"), 2 * 3.141592653589793);

  // Nesting to the right in either branch.
  struct Nested {
    int64_t a, b;
    int64_t elseNest, thenNest;
  } nested[] = {{1, 0, 10, 30}, {0, 1, 20, 40}, {0, 0, 40, 40}, {1, 1, 10, 20}};
  // The rows cover all four combinations of true and false. With A = 0 and B = 1 the first formula
  // skips 10 and takes 20 from the inner choice, while the second jumps over its whole inner
  // choice to 40.
  for (const auto& n : nested) {
    a.value = n.a;
    b.value = n.b;
    EXPECT_EQ(intOf("A ? 10 : B ? 20 : 40"), n.elseNest) << n.a << n.b;
    EXPECT_EQ(intOf("A ? B ? 20 : 30 : 40"), n.thenNest) << n.a << n.b;
  }
}

// ">" and ">=" are compiled as the less-than forms with swapped operands, so NaN has to be tried
// on both sides. Replacing "X >= Y" by the negation of "X < Y" would turn its 0 into 1. Only "!="
// is a negation, of an equality that is 0, and so gives 1.
TEST_F(FormulaParser, OrderedComparisonsWithNaNAreFalse) {
  x.value = std::nan("");
  y.value = 1.0;
  struct {
    const char* text;
    int64_t expected;
  } cases[] = {{"X = Y", 0}, {"X != Y", 1}, {"X < Y", 0},    {"X <= Y", 0}, {"X > Y", 0},
               {"X >= Y", 0}, {"Y > X", 0},  {"Y >= X", 0}, {"X = X", 0},  {"SGN(X)", 0}};
  // "X = X" reads one slot twice and must still be 0, which rules out a shortcut that treats equal
  // slots as equal values.
  for (const auto& c : cases) EXPECT_EQ(intOf(c.text), c.expected) << c.text;
}

// The code tells where compiling stopped: at the end of the text (incomplete), at a token that may
// not follow (refused), or at a bad character. The kind tells why. An unknown name gives
// "incomplete" in "1 + NOPE" but "refused" in "NOPE + 1", with the same kind.
struct ErrorCase {
  std::string text;
  QXError code;
  int32_t kind;
};

// All rows go through one parser, so each compilation must also clear what the failed one before
// it left behind.
TEST_F(FormulaParser, ErrorTable) {
  const ErrorCase cases[] = {
      {"", QXERROR_FORMULA_INCOMPLETE, Parser::ErrorOperandExpected},
      {"1 +", QXERROR_FORMULA_INCOMPLETE, Parser::ErrorOperandExpected},
      {"(1", QXERROR_FORMULA_INCOMPLETE, Parser::ErrorTokenCannotFollow},
      {"1 )", QXERROR_FORMULA_TOKEN_REFUSED, Parser::ErrorTokenCannotFollow},
      {"#1", QXERROR_FORMULA_INVALID_CHARACTER, Parser::ErrorInvalidCharacter},
      {"1 # 2", QXERROR_FORMULA_INVALID_CHARACTER, Parser::ErrorInvalidCharacter},
      {"1 \xC3\xA9", QXERROR_FORMULA_INVALID_CHARACTER, Parser::ErrorInvalidCharacter},
      {"0x", QXERROR_FORMULA_INVALID_CHARACTER, Parser::ErrorInvalidCharacter},
      {"1e+", QXERROR_FORMULA_INVALID_CHARACTER, Parser::ErrorInvalidCharacter},
      {"1 !! 2", QXERROR_FORMULA_TOKEN_REFUSED, Parser::ErrorTokenCannotFollow},
      {"ROUND(1,2,3)", QXERROR_FORMULA_TOKEN_REFUSED, Parser::ErrorTokenCannotFollow},
      // Function names are case-sensitive; a call is checked when it is reduced.
      {"sqrt(4)", QXERROR_FORMULA_INCOMPLETE, Parser::ErrorUnknownFunction},
      {"FOO(1) + 1", QXERROR_FORMULA_TOKEN_REFUSED, Parser::ErrorUnknownFunction},
      {"SQRT(4", QXERROR_FORMULA_INCOMPLETE, Parser::ErrorTokenCannotFollow},
      {"PI(1)", QXERROR_FORMULA_INCOMPLETE, Parser::ErrorUnknownFunction},
      {"ABS() * 2", QXERROR_FORMULA_TOKEN_REFUSED, Parser::ErrorUnknownFunction},
      {"NOPE + 1", QXERROR_FORMULA_TOKEN_REFUSED, Parser::ErrorUnknownName},
      {"1 + NOPE", QXERROR_FORMULA_INCOMPLETE, Parser::ErrorUnknownName},
      {"1 ? 2", QXERROR_FORMULA_INCOMPLETE, Parser::ErrorTokenCannotFollow},
      {"(1 ? 2)", QXERROR_FORMULA_TOKEN_REFUSED, Parser::ErrorTokenCannotFollow},
      {"1 : 2", QXERROR_FORMULA_TOKEN_REFUSED, Parser::ErrorTokenCannotFollow},
      {"(1, 2)", QXERROR_FORMULA_TOKEN_REFUSED, Parser::ErrorTokenCannotFollow},
      {"1 2", QXERROR_FORMULA_TOKEN_REFUSED, Parser::ErrorTokenCannotFollow},
      {"* 2", QXERROR_FORMULA_TOKEN_REFUSED, Parser::ErrorOperandExpected},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    // Starts with an existing object, because a null pointer could not show whether a failed
    // compilation had cleared it.
    _Ptr<ByteCode> kept(new ByteCode());
    ByteCode* before = kept.get();
    EXPECT_EQ(parser.compile(c.text.c_str(), kept, false), c.code);
    EXPECT_EQ(parser.errorKind(), c.kind);
    EXPECT_EQ(kept.get(), before);  // the out pointer is left as it was
  }
  // The position of the error: the character that was refused, or the
  // appended blank at the end.
  _Ptr<ByteCode> code;
  // Positions count from 0: the two digits are at 0 and 1, the blank at 2 and the refused
  // character at 3.
  parser.compile("12 # 3", code, false);
  EXPECT_EQ(parser.errorPosition(), 3);
  // The text has three characters, at 0 to 2, so 3 is the place of the appended blank.
  parser.compile("1 +", code, false);
  EXPECT_EQ(parser.errorPosition(), 3);
}

TEST_F(FormulaParser, TwoHundredFiftySixGettersFitAndOneMoreFails) {
  // Sized in full before the first closure is taken. The closures refer to the elements, so
  // growing the vector afterwards could move them away.
  std::vector<CountedInt> vars(257);
  std::string formula;
  for (int i = 0; i < 257; ++i) {
    vars[i].value = i;
    parser.addIntVariable(_string<char>(("V" + std::to_string(i)).c_str()), vars[i].closure());
  }
  // Gives "V0+V1+...+V255", with 256 different variables. Using one variable repeatedly would not
  // reach the limit, since it keeps one slot.
  for (int i = 0; i < 256; ++i) formula += (i ? "+V" : "V") + std::to_string(i);
  // Each variable holds its own index, so the sum is 0 + 1 + ... + 255 = 32640. A slot number that
  // was cut short or mixed up would change it.
  EXPECT_EQ(intOf(formula.c_str()), 255 * 256 / 2);

  // Slot indexes restart with each compilation, so each formula has its own 256.
  EXPECT_EQ(intOf("V256"), 256);

  // One more name makes 257 different variables. It is registered like the others, so only the
  // number of slots can fail.
  const std::string tooMany = formula + "+V256";
  _Ptr<ByteCode> code;
  EXPECT_EQ(parser.compile(tooMany.c_str(), code, false), QXERROR_FORMULA_INCOMPLETE);
  EXPECT_EQ(parser.errorKind(), Parser::ErrorTooManyVariables);
  // The pointer was null before the call, and a failed compilation must not leave a partly built
  // program in it.
  EXPECT_FALSE(code);
  // Within the text, the same error refuses the token that follows.
  const std::string tooManyThenMore = tooMany + " + 1";
  EXPECT_EQ(parser.compile(tooManyThenMore.c_str(), code, false), QXERROR_FORMULA_TOKEN_REFUSED);
  EXPECT_EQ(parser.errorKind(), Parser::ErrorTooManyVariables);
}

// The rule holds across kinds: A stays an integer variable although a constant of that name is
// added later, and PI keeps its first value. Code that registers names from several sources
// therefore decides by its order which one wins.
TEST_F(FormulaParser, FirstRegistrationOfANameStays) {
  parser.addIntConstant(_string<char>("A"), 99);
  parser.addFloatConstant(_string<char>("PI"), 3.0);
  a.value = 5;
  EXPECT_EQ(intOf("A"), 5);
  EXPECT_DOUBLE_EQ(floatOf("PI"), 3.141592653589793);
}

TEST_F(FormulaParser, SubExpressionsAreEvaluatedOncePerRunWithFreshVariables) {
  _Ptr<ByteCode> twice = compile("A*2", false);
  // The type given here has to match the one the code was compiled for, which is integer.
  parser.addExpression(_string<char>("TWICE"), twice, FormulaTypeInt);
  _Ptr<ByteCode> sum = compile("TWICE + TWICE + 1", false);
  a.value = 3;
  int64_t v = 0;
  ASSERT_EQ(sum->evaluateInt(&v), 0);
  // With A = 3, TWICE is 6 and the sum 6 + 6 + 1 = 13.
  EXPECT_EQ(v, 13);
  // One read, although TWICE occurs twice: the second use takes the result stored in this run.
  EXPECT_EQ(a.reads, 1);
  a.value = 4;
  ASSERT_EQ(sum->evaluateInt(&v), 0);
  // The stored result must not outlive its run. A kept 6 would give 13 again instead of 8 + 8 + 1
  // = 17.
  EXPECT_EQ(v, 17);
  // The counter runs on across evaluations, so 2 means one read in each run.
  EXPECT_EQ(a.reads, 2);
  // The calling formula keeps the sub-expression alive.
  twice.reset();
  ASSERT_EQ(sum->evaluateInt(&v), 0);
  EXPECT_EQ(v, 17);
}

}  // namespace
}  // namespace QXC::GeniCam::test
