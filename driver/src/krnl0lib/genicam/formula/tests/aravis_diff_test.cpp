// Differential test against aravis's formula evaluator (ArvEvaluator), an
// independent implementation of the same formula language: seeded random
// formulas over the operators, functions and precedence levels both support,
// each evaluated with several random variable assignments. Integer formulas
// must agree exactly, float formulas within 1e-12 relative.
//
// Where this compiler deliberately differs from aravis, the generator keeps
// clear of the difference or the comparison counts it under its reason:
//  - Formulas are typed at compile time here: in an integer formula a float
//    operand computes in float and only the result is truncated, where
//    aravis's integer evaluation reads every value as an integer. Integer
//    formulas are generated without float operands or float functions, which
//    aravis's integer evaluation refuses anyway.
//  - "%" on floats is fmod here and integer remainder in aravis: "%" gets
//    integer-valued operands only.
//  - A unary minus binds tighter than "**" here: a power is bracketed as the
//    operand of a unary operator.
//  - TRUNC, FLOOR, CEIL and ROUND of an integer give the integer itself here
//    (exact beyond 2^53): integer literals are small anyway.
//  - Shift counts are taken modulo 64 here, not in aravis: counts are 0 to 16.
//  - aravis reads integer literals through a double (exact to 2^53 only):
//    literals are small.
//  - aravis reads decimal literals without correct rounding (0.75 is
//    0.75000000000000011 there, 6.125 is 6.1249999999999991, 0.3 is
//    0.30000000000000004): decimals are halves and quarters it reads
//    exactly. The literals test below shows the difference.
//  - "==", "!=", "!", literals like ".5", and ROUND with two arguments are not
//    read by aravis (or round otherwise): not generated.
//  - aravis's parser refuses some conditionals inside a call's argument
//    ("1 ? 1 : (2) > ROUND(0 ? 3 : 4)" is "missing arguments" there, 1 here):
//    call arguments hold no conditional.
//  Counted, not avoided:
//  - aravis's parser refuses ROUND after a bracketed group ("(7) + ROUND(1)"
//    is "missing arguments" there, 8 here; deeper inside a formula it says
//    "remaining operands").
//  - A division by zero in a float formula gives an IEEE infinity or NaN
//    here; aravis fails the evaluation.
//  - aravis evaluates both branches of a conditional, so a division by zero in
//    the branch not taken fails there; here only the taken branch runs. A
//    division by zero that does run fails both.
#include "formula_test_support.h"

#include "cpl/tests/test_generator.h"
#include "krnl0lib/genicam/formula/formulaerrors.h"

#include <arv.h>
#include <gtest/gtest.h>

#include <cmath>
#include <cstdio>
#include <string>

namespace QXC::GeniCam::test {
namespace {

constexpr int kAtomLevel = 0;
constexpr int kUnaryLevel = 5;
constexpr int kPowerLevel = 6;  // above kUnaryLevel: bracketed as a unary operand
constexpr int kConditionalLevel = 110;

struct Expr {
  std::string text;
  int level;          // binding level of the top operator; 0 for atoms
  bool integerValued; // the value is an integer in both evaluators
  bool hasConditional;
};

struct BinaryOp {
  const char* text;
  int level;
};

class FormulaGenerator {
 public:
  FormulaGenerator(uint64_t seed, bool integerFormula) : g_(seed), intFormula_(integerFormula) {}

  Expr formula() { return gen(4, intFormula_); }

 private:
  static std::string paren(const std::string& s) { return "(" + s + ")"; }
  // An operand is bracketed when its own operator binds less tightly than the
  // place it stands in, so that the text parses as the tree was built; now and
  // then it is bracketed anyway.
  std::string operand(const Expr& e, int limit, bool right) {
    const bool needs = right ? e.level >= limit : e.level > limit;
    return needs || g_.chance(8) ? paren(e.text) : e.text;
  }

  Expr atom(bool integerValued) {
    const int pick = g_.below(integerValued || intFormula_ ? 2 : 5);
    switch (pick) {
      case 0:
        return {std::to_string(g_.chance(30) ? g_.below(10) : g_.below(101)), kAtomLevel, true, false};
      case 1:
        return {std::string(1, "ABC"[g_.below(3)]), kAtomLevel, true, false};
      case 2: {  // decimals aravis reads exactly (see above)
        const char* fractions[] = {"5", "25", "0"};
        return {std::to_string(g_.below(10)) + "." + fractions[g_.below(3)], kAtomLevel, false, false};
      }
      case 3:
        return {std::string(1, "XYZ"[g_.below(3)]), kAtomLevel, false, false};
      default: {
        const char* constants[] = {"PI()", "E()", "PI", "E"};
        return {constants[g_.below(4)], kAtomLevel, false, false};
      }
    }
  }

  Expr binary(const Expr& l, const BinaryOp& op, const Expr& r, bool integerValued) {
    return {operand(l, op.level, false) + " " + op.text + " " + operand(r, op.level, true), op.level, integerValued,
            l.hasConditional || r.hasConditional};
  }

  // Generates a call's argument, with no conditional inside.
  Expr argument(int depth, bool integerValued) {
    ++inCall_;
    Expr e = gen(depth, integerValued);
    --inCall_;
    return e;
  }

  Expr call(const char* name, const Expr& arg, bool integerValued) {
    return {std::string(name) + "(" + arg.text + ")", kAtomLevel, integerValued, arg.hasConditional};
  }

  // A small float argument: at most one operator over atoms.
  Expr small() { return argument(1, false); }

  Expr gen(int depth, bool integerValued) {
    const bool iv = integerValued || intFormula_;
    if (depth == 0 || g_.chance(20)) return atom(iv);
    const int d = depth - 1;
    int production = g_.below(intFormula_ ? 9 : 11);
    if (production == 7 && inCall_ > 0) production = 0;
    if (production == 10 && iv) production = 9;  // the transcendental functions give fractions
    switch (production) {
      case 0:
      case 1: {  // + - *
        static const BinaryOp ops[] = {{"+", 20}, {"-", 20}, {"*", 10}};
        return binary(gen(d, integerValued), ops[g_.below(3)], gen(d, integerValued), iv);
      }
      case 2: {  // / (a float result in float formulas), %
        if (!iv || intFormula_) {
          if (g_.chance(50) || intFormula_) return binary(gen(d, integerValued), {"/", 10}, gen(d, integerValued), iv);
        }
        return binary(gen(d, true), {"%", 10}, gen(d, true), true);
      }
      case 3: {  // bitwise, shifts
        static const BinaryOp ops[] = {{"&", 60}, {"|", 80}, {"^", 70}};
        if (g_.chance(30)) {
          const BinaryOp shift = g_.chance(50) ? BinaryOp{"<<", 30} : BinaryOp{">>", 30};
          return binary(gen(d, false), shift, Expr{std::to_string(g_.below(17)), kAtomLevel, true, false}, true);
        }
        return binary(gen(d, false), ops[g_.below(3)], gen(d, false), true);
      }
      case 4: {  // comparisons, with NaN (the root of a negative number) on one side now and then
        static const BinaryOp ops[] = {{"<", 40}, {">", 40}, {"<=", 40}, {">=", 40}, {"=", 50}, {"<>", 50}};
        if (!intFormula_ && g_.chance(20)) {
          Expr nan = call("SQRT", {"-1 - ABS(" + argument(d, false).text + ")", 20, false, false}, false);
          return g_.chance(50) ? binary(nan, ops[g_.below(6)], gen(d, false), true)
                               : binary(gen(d, false), ops[g_.below(6)], nan, true);
        }
        return binary(gen(d, false), ops[g_.below(6)], gen(d, false), true);
      }
      case 5: {  // logical
        static const BinaryOp ops[] = {{"&&", 90}, {"||", 100}};
        return binary(gen(d, false), ops[g_.below(2)], gen(d, false), true);
      }
      case 6: {  // unary
        if (g_.chance(50)) {
          Expr e = gen(d, integerValued);
          return {"-" + operand(e, kUnaryLevel, false), kUnaryLevel, e.integerValued, e.hasConditional};
        }
        Expr e = gen(d, false);
        return {"~" + operand(e, kUnaryLevel, false), kUnaryLevel, true, e.hasConditional};
      }
      case 7: {  // conditional
        Expr c = gen(d, false), t = gen(d, integerValued), f = gen(d, integerValued);
        return {operand(c, kConditionalLevel, true) + " ? " + operand(t, kConditionalLevel, true) + " : " +
                    operand(f, kConditionalLevel, false),
                kConditionalLevel, t.integerValued && f.integerValued, true};
      }
      case 8: {  // powers, right to left and tighter than "*", and the functions of integer formulas
        if (g_.chance(40)) {
          Expr base = atom(iv);
          std::string text = base.text + " ** " + std::to_string(g_.below(3));
          if (g_.chance(50)) text += " ** " + std::to_string(g_.below(3));
          // In a float formula a negative exponent gives a fraction.
          if (!iv && g_.chance(30)) text = std::to_string(1 + g_.below(9)) + " ** -" + std::to_string(1 + g_.below(3));
          return {text, kPowerLevel, base.integerValued && iv, false};
        }
        if (g_.chance(50)) return call("SGN", argument(d, false), true);
        Expr e = argument(d, integerValued);
        return call("NEG", e, e.integerValued);
      }
      case 9: {  // rounding functions and ABS
        static const char* rounding[] = {"TRUNC", "FLOOR", "CEIL", "ROUND"};
        if (g_.chance(25)) {
          Expr e = argument(d, integerValued);
          return call("ABS", e, e.integerValued);
        }
        // A float stays a float: of large values too where no integer is
        // needed (aravis's "%" of an out-of-range value traps).
        if (!iv) return call(rounding[g_.below(4)], argument(d, false), false);
        return call(rounding[g_.below(4)], small(), true);
      }
      default: {  // transcendental functions inside their domains
        Expr e = argument(d, false);
        switch (g_.below(9)) {
          case 0: return call("LN", {"ABS(" + e.text + ") + 1", 20, false, e.hasConditional}, false);
          case 1: return call("LG", {"ABS(" + e.text + ") + 1", 20, false, e.hasConditional}, false);
          case 2: return call("SQRT", call("ABS", e, false), false);
          case 3: return call("EXP", call("SIN", e, false), false);
          case 4: return call("SIN", e, false);
          case 5: return call("COS", e, false);
          case 6: return call("ATAN", e, false);
          case 7: return call("ASIN", call("SIN", e, false), false);
          default: return call("ACOS", call("COS", e, false), false);
        }
      }
    }
  }

  TestGenerator g_;
  bool intFormula_;
  int inCall_ = 0;
};

struct Variables {
  int64_t ints[3];
  double floats[3];
};

struct Tally {
  int formulas = 0;
  int evaluations = 0;
  int agreed = 0;
  int bothFailedDivision = 0;
  int floatDivisionByZero = 0;    // IEEE result here, failure in aravis
  int untakenBranchDivision = 0;  // aravis evaluates both branches
  int aravisRefusedRound = 0;     // aravis's parser, ROUND after a group
};

bool closeEnough(double a, double b) {
  if (std::isnan(a) && std::isnan(b)) return true;
  if (a == b) return true;
  return std::fabs(a - b) <= 1e-12 * std::max(std::fabs(a), std::fabs(b));
}

class AravisDifferential : public ::testing::TestWithParam<bool> {
 protected:
  void SetUp() override {
    for (int i = 0; i < 3; ++i) {
      parser_.addIntVariable(_string<char>(std::string(1, "ABC"[i]).c_str()), ints_[i].closure());
      parser_.addFloatVariable(_string<char>(std::string(1, "XYZ"[i]).c_str()), floats_[i].closure());
    }
    // As the SwissKnife and Converter kinds register them.
    parser_.addFloatConstant(_string<char>("PI"), 3.141592653589793);
    parser_.addFloatConstant(_string<char>("E"), 2.718281828459045);
  }

  Variables randomVariables(TestGenerator& g) {
    Variables v;
    for (int i = 0; i < 3; ++i) {
      v.ints[i] = g.chance(10) ? 0 : static_cast<int64_t>(g.below(2001)) - 1000;
      const int kind = g.below(10);
      if (kind < 2)
        v.floats[i] = static_cast<double>(g.below(401) - 200) / 2.0;  // integers and exact halves
      else
        v.floats[i] = (static_cast<double>(g.bits() >> 11) / 9007199254740992.0) * 200.0 - 100.0;
    }
    return v;
  }

  Parser parser_;
  CountedInt ints_[3];
  CountedFloat floats_[3];
};

TEST_P(AravisDifferential, RandomFormulasAgree) {
  const bool integerFormula = GetParam();
  const uint64_t seed = integerFormula ? 0x1A2B3C4D : 0x5E6F7081;
  FormulaGenerator generator(seed, integerFormula);
  TestGenerator values(seed ^ 0xFFFF);
  Tally tally;
  constexpr int kFormulas = 2500;
  constexpr int kAssignments = 4;

  for (int n = 0; n < kFormulas; ++n) {
    const Expr formula = generator.formula();
    SCOPED_TRACE(formula.text);
    _Ptr<ByteCode> code;
    ASSERT_EQ(parser_.compile(formula.text.c_str(), code, !integerFormula), 0)
        << "error kind " << parser_.errorKind() << " at " << parser_.errorPosition();
    ArvEvaluator* aravis = arv_evaluator_new(formula.text.c_str());
    ++tally.formulas;

    for (int k = 0; k < kAssignments; ++k) {
      const Variables v = randomVariables(values);
      for (int i = 0; i < 3; ++i) {
        ints_[i].value = v.ints[i];
        floats_[i].value = v.floats[i];
        arv_evaluator_set_int64_variable(aravis, std::string(1, "ABC"[i]).c_str(), v.ints[i]);
        arv_evaluator_set_double_variable(aravis, std::string(1, "XYZ"[i]).c_str(), v.floats[i]);
      }
      ++tally.evaluations;
      GError* error = nullptr;
      int64_t theirInt = 0, ourInt = 0;
      double theirFloat = 0, ourFloat = 0;
      QXError ours;
      if (integerFormula) {
        theirInt = arv_evaluator_evaluate_as_int64(aravis, &error);
        ours = code->evaluateInt(&ourInt);
      } else {
        theirFloat = arv_evaluator_evaluate_as_double(aravis, &error);
        ours = code->evaluateFloat(&ourFloat);
      }
      const std::string assignment = "A=" + std::to_string(v.ints[0]) + " B=" + std::to_string(v.ints[1]) +
                                     " C=" + std::to_string(v.ints[2]) + " X=" + std::to_string(v.floats[0]) +
                                     " Y=" + std::to_string(v.floats[1]) + " Z=" + std::to_string(v.floats[2]);
      if (error) {
        const std::string message = error->message;
        g_clear_error(&error);
        if (message.find("division by zero") == std::string::npos &&
            formula.text.find("ROUND(") != std::string::npos) {
          ++tally.aravisRefusedRound;
          continue;
        }
        ASSERT_NE(message.find("division by zero"), std::string::npos)
            << "aravis refused a generated formula: " << message;
        if (ours == QXERROR_FORMULA_DIVISION_BY_ZERO) {
          ++tally.bothFailedDivision;
        } else if (!integerFormula) {
          ASSERT_EQ(ours, 0) << assignment;
          ++tally.floatDivisionByZero;
        } else {
          ASSERT_EQ(ours, 0) << assignment;
          ASSERT_TRUE(formula.hasConditional) << "aravis divided by zero where this evaluator did not: "
                                              << assignment;
          ++tally.untakenBranchDivision;
        }
        continue;
      }
      ASSERT_EQ(ours, 0) << "aravis evaluated what this evaluator refused: " << assignment;
      if (integerFormula) {
        ASSERT_EQ(ourInt, theirInt) << assignment;
      } else {
        ASSERT_TRUE(closeEnough(ourFloat, theirFloat))
            << assignment << ": ours " << ourFloat << ", aravis " << theirFloat;
      }
      ++tally.agreed;
    }
    g_object_unref(aravis);
  }

  std::printf("%s formulas: %d formulas, %d evaluations: %d agree, %d fail in both (division by zero),\n"
              "  %d division by zero in a float formula (IEEE result here, failure in aravis),\n"
              "  %d division by zero in a branch not taken (failure in aravis only),\n"
              "  %d refused by aravis's parser (ROUND after a bracketed group)\n",
              integerFormula ? "integer" : "float", tally.formulas, tally.evaluations, tally.agreed,
              tally.bothFailedDivision, tally.floatDivisionByZero, tally.untakenBranchDivision,
              tally.aravisRefusedRound);
  // Most evaluations must be plain agreements, or the generator tests nothing.
  EXPECT_GT(tally.agreed, tally.evaluations * 8 / 10);
}

// One formula of each value class, evaluated as a float formula by both;
// where aravis answers otherwise the case names why it is wrong.
TEST(AravisFormulaClasses, EachValueClassAgreesOrDiffersForAStatedReason) {
  struct Case {
    const char* text;
    double ours;
    const char* aravisWrong;  // null: aravis gives the same
  } cases[] = {
      {"3 * 2 ** 2", 12, nullptr},
      {"2 ** 3 ** 2", 512, nullptr},
      {"2 ** -1", 0.5, nullptr},
      {"TRUNC(1e30)", 1e30, nullptr},
      {"FLOOR(-2.5) + CEIL(2.25)", -3 + 3, nullptr},
      {"ROUND(-2.5)", -3, nullptr},
      {"SQRT(-4) < 1", 0, nullptr},
      {"SQRT(-4) >= 1", 0, nullptr},
      {"SQRT(-4) = SQRT(-4)", 0, nullptr},
      {"SQRT(-4) <> 1", 1, nullptr},
      {"SGN(SQRT(-4))", 0, nullptr},
      {"08 + 09", 17, nullptr},
      {"1e3 + 0x10", 1016, nullptr},
      {"0.3", 0.3, "decimal literals are not read correctly rounded"},
      {"6.125 - 3.125", 3, "decimal literals are not read correctly rounded"},
      {"TRUNC(6.125 - 3.125)", 3, "decimal literals are not read correctly rounded"},
  };
  Parser parser;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    _Ptr<ByteCode> code;
    ASSERT_EQ(parser.compile(c.text, code, true), 0);
    double ours = 0;
    ASSERT_EQ(code->evaluateFloat(&ours), 0);
    EXPECT_EQ(ours, c.ours);
    ArvEvaluator* aravis = arv_evaluator_new(c.text);
    GError* error = nullptr;
    const double theirs = arv_evaluator_evaluate_as_double(aravis, &error);
    g_object_unref(aravis);
    ASSERT_EQ(error, nullptr) << error->message;
    if (c.aravisWrong == nullptr) {
      EXPECT_EQ(theirs, ours) << "aravis";
    } else {
      EXPECT_NE(theirs, ours) << "aravis now reads it right: " << c.aravisWrong;
    }
  }
}

INSTANTIATE_TEST_SUITE_P(Formulas, AravisDifferential, ::testing::Values(true, false),
                         [](const ::testing::TestParamInfo<bool>& info) {
                           return std::string(info.param ? "Integer" : "Float");
                         });

}  // namespace
}  // namespace QXC::GeniCam::test
