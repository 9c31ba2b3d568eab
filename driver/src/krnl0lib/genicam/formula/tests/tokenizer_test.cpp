// The tokenizer alone: which tokens a text gives, and the float text reader
// that reads float literals.
#include "krnl0lib/genicam/formula/floattext.h"
#include "krnl0lib/genicam/formula/tokenizer.h"
#include "krnl0lib/genicam/formula/tokens.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace QXC::GeniCam {
namespace {

// The tokens of text (fed with the terminating blank), stopping at the first
// invalid one.
std::vector<int> tokensOf(const std::string& text, Tokenizer& t) {
  std::vector<int> out;
  t.reset();
  for (char c : text + " ") {
    const uint8_t token = t.feed(c);
    if (token == Token::None) continue;
    out.push_back(token);
    if (token == Token::Invalid) break;
  }
  return out;
}

TEST(FormulaTokenizer, OperatorsAndLiterals) {
  struct Case {
    const char* text;
    std::vector<int> tokens;
  } cases[] = {
      {"<= >= != <> ** << >> && ||",
       {Token::LessEqual, Token::GreaterEqual, Token::NotEqual, Token::NotEqual, Token::Power, Token::ShiftLeft,
        Token::ShiftRight, Token::LogicalAnd, Token::LogicalOr}},
      {"== = ! < > & | *", {'=', '=', '!', '<', '>', '&', '|', '*'}},
      {"(a)+b", {'(', Token::Name, ')', '+', Token::Name}},
      {"^%/?~,:-", {'^', '%', '/', '?', '~', ',', ':', '-'}},
      {"1<2", {Token::IntLiteral, '<', Token::IntLiteral}},
      {"a.Entry.b_1", {Token::Name}},
      {"1.5e-3 .5 7. 0.25", {Token::FloatLiteral, Token::FloatLiteral, Token::FloatLiteral, Token::FloatLiteral}},
      // Invalid: a character that starts no token, "0x" without digits, an
      // exponent without digits, a character above 127. Pairs outside the
      // operator list split into their characters.
      {"1 $", {Token::IntLiteral, Token::Invalid}},
      {"0x", {Token::Invalid}},
      {"2e", {Token::Invalid}},
      {"\x80", {Token::Invalid}},
      {"<=<", {Token::LessEqual, '<'}},
      {"=<", {'=', '<'}},
      {"&|", {'&', '|'}},
  };
  Tokenizer t;
  for (const auto& c : cases) EXPECT_EQ(tokensOf(c.text, t), c.tokens) << c.text;
}

TEST(FormulaTokenizer, LiteralValues) {
  struct IntCase {
    const char* text;
    int64_t value;
  } ints[] = {{"0", 0}, {"017", 15}, {"08", 8}, {"09", 9}, {"0189", 189}, {"0x1F", 31}, {"0XfF", 255}, {"123", 123},
              {"99999999999999999999", INT64_MAX}, {"0xFFFFFFFFFFFFFFFFF", INT64_MAX}};
  Tokenizer t;
  for (const auto& c : ints) {
    ASSERT_EQ(tokensOf(c.text, t), std::vector<int>{Token::IntLiteral}) << c.text;
    EXPECT_EQ(t.intValue, c.value) << c.text;
  }
  struct FloatCase {
    const char* text;
    double value;
  } floats[] = {{"1.5e2", 150.0}, {".5", 0.5}, {".", 0.0}, {"2.25", 2.25}, {"1E+3", 1000.0}, {"5e-1", 0.5}};
  for (const auto& c : floats) {
    ASSERT_EQ(tokensOf(c.text, t), std::vector<int>{Token::FloatLiteral}) << c.text;
    EXPECT_DOUBLE_EQ(t.floatValue, c.value) << c.text;
  }
  ASSERT_EQ(tokensOf("abc_9", t), std::vector<int>{Token::Name});
  EXPECT_STREQ(t.name.c_str(), "abc_9");
}

TEST(FormulaTokenizer, FloatTextReaderReadsFromTheRight) {
  struct Case {
    const char* text;
    double value;
  } cases[] = {{"1.5e2", 150.0}, {"1.5E+2", 150.0}, {"-2.25", -2.25}, {"1e-3", 0.001}, {" 1.5", 0.0},
               {"1,5", 0.0},     {"12", 12.0},       {"", 0.0},         {"0.1", 0.1},
               {"0e400", 0.0}};
  for (const auto& c : cases) EXPECT_DOUBLE_EQ(_readFloatText(c.text), c.value) << c.text;
}

}  // namespace
}  // namespace QXC::GeniCam
