// A formula is outside input: its code size and nesting are bounded, and a
// formula past the bounds is refused with the compiler's codes rather than
// overflowing positions, jump offsets or stacks.
#include "formula_test_support.h"

#include "krnl0lib/genicam/formula/formulaerrors.h"

#include <gtest/gtest.h>

#include <string>

namespace QXC::GeniCam::test {
namespace {

// A count of zero or less gives an empty string.
std::string repeat(const std::string& s, int n) {
  std::string out;
  for (int i = 0; i < n; ++i) out += s;
  return out;
}

// The code says where the compiler gave up, at a token or at the end of the text. The kind says
// why, and is ErrorTooLarge in each row here.
struct LimitCase {
  const char* what;
  std::string text;
  QXError code;
  int32_t kind;
};

// 1000 does not fit the one-byte push, so it costs nine bytes and each "+1000" costs ten. With
// 3275 terms the code is 9 + 32750 = 32759 bytes; the 3276th brings it to 32769, past the bound
// only at the very end, hence INCOMPLETE instead of a refused token.
TEST(FormulaLimits, OversizedOrDeeplyNestedFormulasAreRefused) {
  const LimitCase cases[] = {
      // 4000 eight-byte literals: more code than 16-bit positions reach.
      {"code past 32767 bytes", "1000" + repeat("+1000", 4000), QXERROR_FORMULA_TOKEN_REFUSED, Parser::ErrorTooLarge},
      {"code past 32767 bytes at the end", "1000" + repeat("+1000", 3276), QXERROR_FORMULA_INCOMPLETE,
       Parser::ErrorTooLarge},
      {"parentheses nested 10000 deep", repeat("(", 10000) + "1" + repeat(")", 10000), QXERROR_FORMULA_TOKEN_REFUSED,
       Parser::ErrorTooLarge},
      {"unary operators 10000 deep", repeat("-", 10000) + "1", QXERROR_FORMULA_TOKEN_REFUSED, Parser::ErrorTooLarge},
      {"conditionals nested 5000 deep", repeat("1 ? 1 : ", 5000) + "1", QXERROR_FORMULA_TOKEN_REFUSED,
       Parser::ErrorTooLarge},
  };
  // One parser serves all the rows, so a refused formula must not spoil the next compilation.
  Parser parser;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    _Ptr<ByteCode> code;
    EXPECT_EQ(parser.compile(c.text.c_str(), code, false), c.code);
    EXPECT_EQ(parser.errorKind(), c.kind);
    // A refused formula leaves the caller's handle empty, with no partly built code in it.
    EXPECT_FALSE(code);
  }
}

// Running the code matters as much as compiling it, since a wrong jump or a lost operand shows
// only in the value: 600 levels of "1+(" around a 1 must sum to 601, and 1000 false conditions
// must fall through to the 5.
TEST(FormulaLimits, FormulasJustInsideTheBoundsCompileAndRun) {
  struct Case {
    const char* what;
    std::string text;
    int64_t expected;
  } cases[] = {
      // 3000 eight-byte pushes and adds: 29998 bytes of code.
      {"long code", "1000" + repeat("+1000", 2999), 3000000},
      {"deep parentheses", repeat("(", 200) + "7" + repeat(")", 200), 7},
      {"parentheses past the old bound of 256", repeat("(", 1000) + "7" + repeat(")", 1000), 7},
      {"deep right nesting", repeat("1+(", 100) + "1" + repeat(")", 100), 101},
      {"right nesting past 256", repeat("1+(", 600) + "1" + repeat(")", 600), 601},
      {"long conditional chain", repeat("0 ? 1 : ", 100) + "5", 5},
      {"conditional chain past 256", repeat("0 ? 1 : ", 1000) + "5", 5},
      // Blanks cost no code.
      {"long text", "1" + std::string(100000, ' ') + "+ 2", 3},
  };
  Parser parser;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    _Ptr<ByteCode> code;
    // Stops the test on failure, because the code is used right after.
    ASSERT_EQ(parser.compile(c.text.c_str(), code, false), 0);
    int64_t v = 0;
    ASSERT_EQ(code->evaluateInt(&v), 0);
    EXPECT_EQ(v, c.expected);
  }
}

// Formulas from a seeded generator of random token sequences never crash the
// compiler, and what compiles runs to a result or a code.
TEST(FormulaLimits, RandomTokenSequencesCompileOrFailCleanly) {
  // Pieces are joined without blanks, so neighbours can merge into new tokens: "1" and "0" make
  // 10, "<" and "<" make a shift.
  const char* pieces[] = {"1", "0", "-1", "2.5", "0x7FFFFFFFFFFFFFFF", "A", "X", "(", ")", "+", "-", "*", "/",
                          "%", "**", "&", "|", "^", "~", "!", "<<", ">>", "<", "<=", "=", "!=", "&&", "||", "?",
                          ":", ",", "ROUND(", "SQRT(", "PI()", "ABS(", " ", "1e308", ".", "#"};
  Parser parser;
  // The closures registered below point at a and x, so both must stay alive while compiled code
  // runs.
  CountedInt a;
  a.value = 3;
  CountedFloat x;
  x.value = -0.5;
  parser.addIntVariable(_string<char>("A"), a.closure());
  parser.addFloatVariable(_string<char>("X"), x.closure());
  // A fixed seed gives the same 20000 formulas on each run, so a failure can be repeated.
  uint64_t state = 0x9E3779B97F4A7C15ull;
  int compiled = 0;
  for (int i = 0; i < 20000; ++i) {
    std::string text;
    state = state * 6364136223846793005ull + 1442695040888963407ull;
    // One to twelve pieces. The upper bits are used because the low bits of such a generator
    // repeat after short periods.
    const int n = 1 + static_cast<int>((state >> 33) % 12);
    for (int k = 0; k < n; ++k) {
      state = state * 6364136223846793005ull + 1442695040888963407ull;
      text += pieces[(state >> 33) % (sizeof pieces / sizeof *pieces)];
    }
    _Ptr<ByteCode> code;
    // Odd rounds compile as float formulas, even ones as integer formulas. Both are run through
    // evaluateInt below.
    const bool asFloat = (i & 1) != 0;
    const QXError rc = parser.compile(text.c_str(), code, asFloat);
    if (rc != 0) {
      EXPECT_TRUE(rc == QXERROR_FORMULA_INVALID_CHARACTER || rc == QXERROR_FORMULA_TOKEN_REFUSED ||
                  rc == QXERROR_FORMULA_INCOMPLETE)
          << text;
      EXPECT_FALSE(code) << text;
      continue;
    }
    ++compiled;
    int64_t v;
    const QXError run = code->evaluateInt(&v);
    EXPECT_TRUE(run == 0 || run == QXERROR_FORMULA_DIVISION_BY_ZERO) << text << " " << std::hex << run;
  }
  // Guards against a loop that proves nothing: if nearly every text were refused, the checks on
  // running code would hardly be reached.
  EXPECT_GT(compiled, 300);
}

}  // namespace
}  // namespace QXC::GeniCam::test
