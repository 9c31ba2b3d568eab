// The evaluator run over byte code written by hand: each opcode's result at
// its edges, the variable cache, and code that no compiler would write.
#include "formula_test_support.h"

#include "krnl0lib/genicam/formula/formulaerrors.h"
#include "krnl0lib/genicam/formula/opcodes.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>

namespace QXC::GeniCam::test {
namespace {

// Also the expected answer for conversions and powers that leave the int64 range, so a case
// expecting kMin can mean either: "41 on -2^63 exactly" is a true result, "41 on 2^63" is the
// out-of-range one.
constexpr int64_t kMin = std::numeric_limits<int64_t>::min();

// Parts are joined end to end with nothing added between or after them. Jump offsets therefore
// count across part borders, and code given without a return opcode really runs off its end.
_Ptr<ByteCode> build(const std::vector<std::vector<uint8_t>>& parts) {
  _Ptr<ByteCode> code(new ByteCode());
  for (const auto& p : parts)
    for (uint8_t b : p) code->code.append(b);
  return code;
}
// Takes nine bytes whatever the value, opcode first. Unlike ByteCode::emit it does not shorten
// small values, so hand-counted positions stay fixed: pushInt(0) fills bytes 0 to 8.
std::vector<uint8_t> pushInt(int64_t v) {
  auto b = le64(static_cast<uint64_t>(v));
  b.insert(b.begin(), Op::PushInt64);
  return b;
}
// The double argument selects the le64 overload that copies the bit pattern, so NaN and -0.0 reach
// the evaluator unchanged.
std::vector<uint8_t> pushFloat(double x) {
  auto b = le64(x);
  b.insert(b.begin(), Op::PushDouble);
  return b;
}

// Expects success but does not stop the test on failure. The odd starting value shows up as a
// second mismatch if the evaluator reports 0 without storing a result, since no case expects
// 12345.
int64_t runInt(const _Ptr<ByteCode>& code) {
  int64_t v = 12345;
  EXPECT_EQ(code->evaluateInt(&v), 0);
  return v;
}
double runFloat(const _Ptr<ByteCode>& code) {
  double v = 12345;
  EXPECT_EQ(code->evaluateFloat(&v), 0);
  return v;
}

struct IntCase {
  const char* what;
  std::vector<std::vector<uint8_t>> code;
  int64_t expected;
};

// Jump operands are signed 16-bit offsets, low byte first, counted from the byte after the
// operand. In "conditional jumps" JumpIfFalse sits at 9 and its operand ends before 12, so 5 leads
// to 17, the push of 20. The Jump of the skipped branch would go from 17 to 19, the return. "swap"
// turns 1, 2 into 2, 1, so the subtraction gives 1 and not -1.
TEST(FormulaByteCode, IntegerResultsAtTheirEdges) {
  const double nan = std::nan("");
  const IntCase cases[] = {
      {"34 FF: signed byte", {{Op::PushInt8, 0xFF, Op::ReturnInt}}, -1},
      {"33: the eight bytes of -2^63", {pushInt(kMin), {Op::ReturnInt}}, kMin},
      {"shift left by 65 shifts by 1", {pushInt(1), pushInt(65), {Op::ShiftLeft, Op::ReturnInt}}, 2},
      {"arithmetic shift right", {pushInt(-8), pushInt(1), {Op::ShiftRight, Op::ReturnInt}}, -4},
      {"power 2^62", {pushInt(2), pushInt(62), {Op::IntPower, Op::ReturnInt}}, int64_t{1} << 62},
      {"power 2^63 out of range", {pushInt(2), pushInt(63), {Op::IntPower, Op::ReturnInt}}, kMin},
      {"power 2^-1 truncates", {pushInt(2), pushInt(-1), {Op::IntPower, Op::ReturnInt}}, 0},
      {"41 on -2.7", {pushFloat(-2.7), {Op::FloatToInt, Op::ReturnInt}}, -2},
      {"41 on NaN", {pushFloat(nan), {Op::FloatToInt, Op::ReturnInt}}, kMin},
      {"41 on -2^63 exactly", {pushFloat(-9223372036854775808.0), {Op::FloatToInt, Op::ReturnInt}}, kMin},
      {"41 on 2^63", {pushFloat(9223372036854775808.0), {Op::FloatToInt, Op::ReturnInt}}, kMin},
      {"41 on the largest double below 2^63", {pushFloat(9223372036854774784.0), {Op::FloatToInt, Op::ReturnInt}},
       9223372036854774784LL},
      {"27 NaN = 1", {pushFloat(nan), pushFloat(1.0), {Op::FloatEqual, Op::ReturnInt}}, 0},
      {"27 NaN = NaN", {pushFloat(nan), pushFloat(nan), {Op::FloatEqual, Op::ReturnInt}}, 0},
      {"28 NaN < 1", {pushFloat(nan), pushFloat(1.0), {Op::FloatLess, Op::ReturnInt}}, 0},
      {"29 NaN <= 1", {pushFloat(nan), pushFloat(1.0), {Op::FloatLessEqual, Op::ReturnInt}}, 0},
      {"43 sign of -0.0", {pushFloat(-0.0), {Op::FloatSign, Op::ReturnInt}}, 0},
      {"43 sign of NaN", {pushFloat(nan), {Op::FloatSign, Op::ReturnInt}}, 0},
      {"61 abs of -2^63", {pushInt(kMin), {Op::IntAbs, Op::ReturnInt}}, kMin},
      {"62 sign", {pushInt(-7), {Op::IntSign, Op::ReturnInt}}, -1},
      {"add wraps", {pushInt(INT64_MAX), pushInt(1), {Op::IntAdd, Op::ReturnInt}}, kMin},
      {"multiply wraps", {pushInt(kMin), pushInt(-1), {Op::IntMultiply, Op::ReturnInt}}, kMin},
      {"negate -2^63", {pushInt(kMin), {Op::IntNegate, Op::ReturnInt}}, kMin},
      {"divide truncates toward zero", {pushInt(-7), pushInt(2), {Op::IntDivide, Op::ReturnInt}}, -3},
      {"remainder takes the left sign", {pushInt(-7), pushInt(2), {Op::IntRemainder, Op::ReturnInt}}, -1},
      {"-2^63 / -1 wraps, no trap", {pushInt(kMin), pushInt(-1), {Op::IntDivide, Op::ReturnInt}}, kMin},
      {"-2^63 % -1 is 0, no trap", {pushInt(kMin), pushInt(-1), {Op::IntRemainder, Op::ReturnInt}}, 0},
      {"logical and", {pushInt(5), pushInt(0), {Op::LogicalAnd, Op::ReturnInt}}, 0},
      {"logical or", {pushInt(0), pushInt(-3), {Op::LogicalOr, Op::ReturnInt}}, 1},
      {"bit not", {pushInt(0), {Op::BitNot, Op::ReturnInt}}, -1},
      {"swap", {pushInt(1), pushInt(2), {Op::Swap, Op::IntSubtract, Op::ReturnInt}}, 1},
      {"duplicate", {pushInt(3), {Op::Duplicate, Op::IntMultiply, Op::ReturnInt}}, 9},
      {"placeholder does nothing", {pushInt(3), {Op::Nop, Op::ReturnInt}}, 3},
      // 5 ? 10 : 20 written by hand: jump if false over the then-branch.
      {"conditional jumps",
       {pushInt(0), {Op::JumpIfFalse, 5, 0}, {Op::PushInt8, 10, Op::Jump, 2, 0}, {Op::PushInt8, 20, Op::ReturnInt}},
       20},
      {"jump if true", {pushInt(1), {Op::JumpIfTrue, 2, 0, Op::PushInt8, 1, Op::PushInt8, 2, Op::ReturnInt}}, 2},
  };
  for (const auto& c : cases) {
    // Puts the case's name into a failure message, as the checks inside runInt would otherwise not
    // tell which row failed.
    SCOPED_TRACE(c.what);
    EXPECT_EQ(runInt(build(c.code)), c.expected);
  }
}

struct FloatCase {
  const char* what;
  std::vector<std::vector<uint8_t>> code;
  double expected;
};

// Halves round away from zero: 2.375 becomes 237.5, then 238, then 2.38, and -2.5 becomes -3. A
// negative digit count rounds left of the point: 1250 becomes 12.5, then 13, then 1300.
TEST(FormulaByteCode, FloatResults) {
  const FloatCase cases[] = {
      {"52 round 2.375 to 2 digits", {pushFloat(2.375), pushInt(2), {Op::RoundDigits, Op::ReturnFloat}}, 2.38},
      {"52 round 1250 to -2 digits", {pushFloat(1250.0), pushInt(-2), {Op::RoundDigits, Op::ReturnFloat}}, 1300.0},
      // 1.005 * 100 is just below 100.5 in doubles.
      {"52 round 1.005 to 2 digits", {pushFloat(1.005), pushInt(2), {Op::RoundDigits, Op::ReturnFloat}}, 1.0},
      {"53 e", {{Op::PushE, Op::ReturnFloat}}, 2.718281828459045},
      {"54 pi", {{Op::PushPi, Op::ReturnFloat}}, 3.141592653589793},
      {"40 int to float", {pushInt(-3), {Op::IntToFloat, Op::ReturnFloat}}, -3.0},
      {"float remainder", {pushFloat(-7.5), pushFloat(2.0), {Op::FloatRemainder, Op::ReturnFloat}}, -1.5},
      {"float power", {pushFloat(2.0), pushFloat(0.5), {Op::FloatPower, Op::ReturnFloat}}, std::sqrt(2.0)},
      {"float divide by zero is infinite", {pushFloat(1.0), pushFloat(0.0), {Op::FloatDivide, Op::ReturnFloat}},
       INFINITY},
      {"lg", {pushFloat(1000.0), {Op::Lg, Op::ReturnFloat}}, 3.0},
      {"atan", {pushFloat(1.0), {Op::Atan, Op::ReturnFloat}}, std::atan(1.0)},
      // The rounding functions keep a float a float, beyond the int64 range too.
      {"49 floor -2.5", {pushFloat(-2.5), {Op::Floor, Op::ReturnFloat}}, -3.0},
      {"50 ceil -2.5", {pushFloat(-2.5), {Op::Ceil, Op::ReturnFloat}}, -2.0},
      {"51 round -2.5", {pushFloat(-2.5), {Op::Round, Op::ReturnFloat}}, -3.0},
      {"51 round 2.5", {pushFloat(2.5), {Op::Round, Op::ReturnFloat}}, 3.0},
      {"48 trunc -2.7", {pushFloat(-2.7), {Op::Trunc, Op::ReturnFloat}}, -2.0},
      {"48 trunc 1e30", {pushFloat(1e30), {Op::Trunc, Op::ReturnFloat}}, 1e30},
      {"49 floor -1e30", {pushFloat(-1e30), {Op::Floor, Op::ReturnFloat}}, -1e30},
      {"48 trunc -inf", {pushFloat(-INFINITY), {Op::Trunc, Op::ReturnFloat}}, -INFINITY},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    // The comparison allows a few units in the last place, which the computed roots and decimals
    // need, and it treats infinities of the same sign as equal. NaN equals nothing, so the NaN
    // results are checked after the loop.
    EXPECT_DOUBLE_EQ(runFloat(build(c.code)), c.expected);
  }
  // A domain error gives NaN, never a code.
  double v = 0;
  EXPECT_EQ(build({pushFloat(-1.0), {Op::Sqrt, Op::ReturnFloat}})->evaluateFloat(&v), 0);
  EXPECT_TRUE(std::isnan(v));
  EXPECT_EQ(build({pushFloat(NAN), pushInt(2), {Op::RoundDigits, Op::ReturnFloat}})->evaluateFloat(&v), 0);
  EXPECT_TRUE(std::isnan(v));
}

// Like the result tables above, but the last field is the code that evaluateInt must return, not a
// value.
struct FailCase {
  const char* what;
  std::vector<std::vector<uint8_t>> code;
  QXError expected;
};

// The jump cases leave from position 3, the byte after the operand. F0 FF is -16 and leads to -13;
// 10 00 is +16 and leads to 19 in code of three bytes. "operand cut short" gives two of the eight
// bytes that PushInt64 needs.
TEST(FormulaByteCode, MalformedCodeFailsWithoutTouchingTheResult) {
  const FailCase cases[] = {
      {"opcode 0", {{0}}, QXERROR_FORMULA_BAD_OPCODE},
      {"opcode 66", {pushInt(1), {66}}, QXERROR_FORMULA_BAD_OPCODE},
      {"integer variable past the table", {{Op::PushIntVariable, 0, Op::ReturnInt}}, QXERROR_FORMULA_BAD_VARIABLE},
      {"float variable past the table", {{Op::PushFloatVariable, 3, Op::ReturnFloat}}, QXERROR_FORMULA_BAD_VARIABLE},
      {"runs off the end", {pushInt(1)}, QXERROR_FORMULA_BAD_OPCODE},
      {"operand cut short", {{Op::PushInt64, 1, 2}}, QXERROR_FORMULA_BAD_OPCODE},
      {"stack underflow", {{Op::IntAdd, Op::ReturnInt}}, QXERROR_FORMULA_BAD_OPCODE},
      {"return on an empty stack", {{Op::ReturnInt}}, QXERROR_FORMULA_BAD_OPCODE},
      {"jump before the start", {{Op::Jump, 0xF0, 0xFF}}, QXERROR_FORMULA_BAD_OPCODE},
      {"jump past the end", {{Op::Jump, 0x10, 0x00}}, QXERROR_FORMULA_BAD_OPCODE},
      {"integer division by zero", {pushInt(7), pushInt(0), {Op::IntDivide, Op::ReturnInt}},
       QXERROR_FORMULA_DIVISION_BY_ZERO},
      {"integer remainder by zero", {pushInt(7), pushInt(0), {Op::IntRemainder, Op::ReturnInt}},
       QXERROR_FORMULA_DIVISION_BY_ZERO},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    // A marker that must survive the failed run: the evaluator may store through the pointer only
    // when it succeeds.
    int64_t v = 77;
    EXPECT_EQ(build(c.code)->evaluateInt(&v), c.expected);
    EXPECT_EQ(v, 77);
  }
}

// Integer and float variables have separate tables, so both opcodes address their variable as 0.
// The counters tell a cached value from a fresh read, which the sum alone could not while the
// value stays the same.
TEST(FormulaByteCode, EachVariableIsReadOncePerEvaluation) {
  CountedInt a;
  a.value = 4;
  CountedFloat f;
  f.value = 0.5;
  _Ptr<ByteCode> code(new ByteCode());
  EXPECT_EQ(code->addIntVariable(a.closure()), 0);
  EXPECT_EQ(code->addFloatVariable(f.closure()), 0);
  // A + A + A, then + F twice, as float.
  for (uint8_t b : std::initializer_list<uint8_t>{Op::PushIntVariable, 0, Op::PushIntVariable, 0, Op::IntAdd, Op::PushIntVariable, 0, Op::IntAdd,
                    Op::IntToFloat, Op::PushFloatVariable, 0, Op::FloatAdd, Op::PushFloatVariable, 0, Op::FloatAdd,
                    Op::ReturnFloat})
    code->code.append(b);
  // 4 + 4 + 4 is 12, and two times 0.5 makes 13. Three pushes of A and two of F cost one read
  // each.
  EXPECT_DOUBLE_EQ(runFloat(code), 13.0);
  EXPECT_EQ(a.reads, 1);
  EXPECT_EQ(f.reads, 1);
  // The cache lasts for one run only: the next one reads again and gives 5 * 3 + 1 = 16, with both
  // counters at 2.
  a.value = 5;
  EXPECT_DOUBLE_EQ(runFloat(code), 16.0);
  EXPECT_EQ(a.reads, 2);
  EXPECT_EQ(f.reads, 2);
  // A nested run keeps the values of the run it belongs to.
  a.value = 100;
  double v = 0;
  // With true as the second argument the run counts as nested and leaves the cached values in
  // place. Reading A afresh would give 301 here.
  EXPECT_EQ(code->evaluateFloat(&v, true), 0);
  EXPECT_DOUBLE_EQ(v, 16.0);
  EXPECT_EQ(a.reads, 2);
}

// One read although the code pushes the variable twice: the first failure ends the run before the
// second push. The code comes back unchanged and v keeps its 9.
TEST(FormulaByteCode, AFailingVariableEndsTheRunWithItsCode) {
  CountedInt a;
  // A nonzero code makes CountedInt::get return before it writes its output.
  a.failWith = 0x27860000;
  _Ptr<ByteCode> code(new ByteCode());
  code->addIntVariable(a.closure());
  for (uint8_t b : std::initializer_list<uint8_t>{Op::PushIntVariable, 0, Op::PushIntVariable, 0, Op::IntAdd, Op::ReturnInt}) code->code.append(b);
  int64_t v = 9;
  EXPECT_EQ(code->evaluateInt(&v), 0x27860000);
  EXPECT_EQ(v, 9);
  EXPECT_EQ(a.reads, 1);
}

// All the pushes come before the first add, so 1000 values lie on the stack at once. The 999 adds
// then fold them into one, and a value lost or damaged while the stack grows would change the sum.
TEST(FormulaByteCode, DeepStacksGrowBeyondTheFirst256Slots) {
  _Ptr<ByteCode> code(new ByteCode());
  // The operand is passed as a pointer to its bytes, here the single byte 1.
  for (int i = 0; i < 1000; ++i) code->emit(Op::PushInt8, "\x01");
  for (int i = 0; i < 999; ++i) code->emit(Op::IntAdd);
  code->emit(Op::ReturnInt);
  EXPECT_EQ(runInt(code), 1000);
}

// Both functions return the position just after the instruction they wrote. The values run on from
// one call to the next, so the order of the calls matters.
TEST(FormulaByteCode, EmitPicksTheShortPushAndPatchJumpChecksTheOpcode) {
  _Ptr<ByteCode> code(new ByteCode());
  // The two values on either side of the short form's limit: -128 still fits a signed byte, 128
  // does not and needs the full eight.
  const int64_t small = -128, big = 128;
  EXPECT_EQ(code->emit(Op::PushInt64, &small), 2);
  EXPECT_EQ(code->emit(Op::PushInt64, &big), 11);
  // Emitted without an operand, the jump still takes its two operand bytes, 11 + 3 = 14, which
  // patchJump fills in later.
  EXPECT_EQ(code->emit(Op::Jump), 14);
  // The first argument is the position of the jump's opcode, not of its operand. The offset -5 is
  // 0xFFFB, stored as FB FF.
  EXPECT_EQ(code->patchJump(11, -5), 14);
  // Position 0 holds a push, so nothing is patched. The byte comparison below confirms that the
  // push is still whole.
  EXPECT_EQ(code->patchJump(0, 1), -1);
  const std::vector<uint8_t> expected = {Op::PushInt8, 0x80, Op::PushInt64, 128, 0, 0, 0, 0, 0, 0, 0,
                                         Op::Jump,     0xFB, 0xFF};
  EXPECT_EQ(bytesOf(code), expected);
}

}  // namespace
}  // namespace QXC::GeniCam::test
