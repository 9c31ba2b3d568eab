// Differential test against aravis's formula evaluator (ArvEvaluator), an
// independent implementation of the same formula language: seeded random
// formulas over the operators, functions and precedence levels both support,
// each evaluated with several random variable assignments. Integer formulas
// must agree exactly, float formulas within 1e-12 relative.
//
// Where this compiler deliberately differs from aravis, the generator keeps
// clear of the difference or the comparison counts it under its reason:
//  - "**" is left-associative at the level of "*" here; aravis binds it
//    tighter and to the right. Generated only as "(atom ** k)".
//  - An integer "**" stays integer in float formulas (2 ** -1 is 0 here, 0.5
//    in aravis): exponents are 0 to 3.
//  - Formulas are typed at compile time here: in an integer formula a float
//    operand computes in float and only the result is truncated, where
//    aravis's integer evaluation reads every value as an integer. Integer
//    formulas are generated without float operands or float functions, which
//    aravis's integer evaluation refuses anyway.
//  - "%" on floats is fmod here and integer remainder in aravis: "%" gets
//    integer-valued operands only.
//  - TRUNC, FLOOR, CEIL and ROUND answer an int64 here (out of range: -2^63),
//    a double in aravis: their arguments are kept small.
//  - A comparison with NaN is fixed by the language here ("=" is 1): the
//    arguments of LN, LG, SQRT, ASIN and ACOS are kept in their domains.
//  - Shift counts are taken modulo 64 here, not in aravis: counts are 0 to 16.
//  - aravis reads integer literals through a double (exact to 2^53 only):
//    literals are small.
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
      case 2: {  // exactly representable decimals read alike by both
        const char* fractions[] = {"5", "25", "75", "125", "0"};
        return {std::to_string(g_.below(10)) + "." + fractions[g_.below(5)], kAtomLevel, false, false};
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
      case 4: {  // comparisons
        static const BinaryOp ops[] = {{"<", 40}, {">", 40}, {"<=", 40}, {">=", 40}, {"=", 50}, {"<>", 50}};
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
      case 8: {  // power and the functions of integer formulas
        if (g_.chance(40)) {
          Expr base = atom(iv);
          return {"(" + base.text + " ** " + std::to_string(g_.below(4)) + ")", kAtomLevel, base.integerValued,
                  false};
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

INSTANTIATE_TEST_SUITE_P(Formulas, AravisDifferential, ::testing::Values(true, false),
                         [](const ::testing::TestParamInfo<bool>& info) {
                           return std::string(info.param ? "Integer" : "Float");
                         });

}  // namespace
}  // namespace QXC::GeniCam::test
