/*
 * Splits formula text into tokens with a table-driven state machine. feed looks up the current
 * state and character: a nonzero entry extends the token, and a zero entry ends it. _finish then
 * turns the state and the collected text into a token code and stores a literal's value or a name
 * in its field. After that the state is reset and the same character is fed again as the start of
 * the next token. A caller should read the value field before feeding more text, since a later
 * token of the same kind overwrites it.
 */
#include "krnl0lib/genicam/formula/tokenizer.h"

#include "krnl0lib/genicam/formula/floattext.h"
#include "krnl0lib/genicam/formula/tokens.h"

#include <cmath>
#include <cstring>

namespace QXC::GeniCam {

namespace {

// States of the tokenizer (2 and 10 are never entered).
enum : uint8_t {
  // Zero also means "no transition" in the table, so no entry may lead back to this state.
  Start = 0,
  Blank = 1,
  OperatorDone = 3,
  InName = 4,
  LeadingZero = 5,
  HexMark = 6,
  HexDigits = 7,
  OctalDigits = 8,
  DecimalDigits = 9,
  Fraction = 11,
  ExponentMark = 12,
  ExponentSign = 13,
  ExponentDigits = 14,
  AfterLess = 15,
  // "!" and "=" can share a state because both accept just "=" next; the collected text tells them
  // apart later.
  AfterGreater = 16,
  AfterBangOrEqual = 17,
  AfterAmpersand = 18,
  AfterBar = 19,
  AfterStar = 20,
};

struct TransitionTable {
  uint8_t next[Tokenizer::kStates][128];

  // Entries that are not set stay 0 and end the token. The characters must be ASCII, since a row
  // has 128 columns.
  void set(uint8_t from, const char* chars, uint8_t to) {
    for (const char* c = chars; *c; ++c) next[from][static_cast<uint8_t>(*c)] = to;
  }

  TransitionTable() : next{} {
    const char* digits = "0123456789";
    const char* hex = "0123456789ABCDEFabcdef";
    const char* letters = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz";
    const char* blanks = " \t\n\r";

    set(Start, "0", LeadingZero);
    set(Start, "123456789", DecimalDigits);
    set(Start, ".", Fraction);
    set(Start, letters, InName);
    set(Start, "_", InName);
    set(Start, "^%/()?+~,:-", OperatorDone);
    set(Start, "!=", AfterBangOrEqual);
    set(Start, "<", AfterLess);
    set(Start, ">", AfterGreater);
    set(Start, "&", AfterAmpersand);
    set(Start, "|", AfterBar);
    set(Start, "*", AfterStar);
    set(Start, blanks, Blank);
    set(Blank, blanks, Blank);
    set(InName, letters, InName);
    set(InName, digits, InName);
    set(InName, "_.", InName);
    set(LeadingZero, digits, OctalDigits);
    set(LeadingZero, ".", Fraction);
    set(LeadingZero, "xX", HexMark);
    set(HexMark, hex, HexDigits);
    set(HexDigits, hex, HexDigits);
    set(OctalDigits, digits, OctalDigits);
    set(DecimalDigits, digits, DecimalDigits);
    set(DecimalDigits, ".", Fraction);
    set(DecimalDigits, "eE", ExponentMark);
    set(Fraction, digits, Fraction);
    set(Fraction, "eE", ExponentMark);
    set(ExponentMark, "+-", ExponentSign);
    set(ExponentMark, digits, ExponentDigits);
    set(ExponentSign, digits, ExponentDigits);
    set(ExponentDigits, digits, ExponentDigits);
    set(AfterLess, "<=>", OperatorDone);
    set(AfterGreater, "=>", OperatorDone);
    set(AfterBangOrEqual, "=", OperatorDone);
    set(AfterAmpersand, "&", OperatorDone);
    set(AfterBar, "|", OperatorDone);
    set(AfterStar, "*", OperatorDone);
  }
};

// Built once, shared by every tokenizer.
const TransitionTable& _table() {
  // A local static is initialised once, even when several threads make the first call together.
  static const TransitionTable table;
  return table;
}

struct TwoCharOperator {
  const char* text;
  uint8_t token;
};
constexpr TwoCharOperator kTwoCharOperators[] = {
    {"**", Token::Power},      {"&&", Token::LogicalAnd},   {"||", Token::LogicalOr},
    {"<=", Token::LessEqual},  {">=", Token::GreaterEqual}, {"==", '='},
    {"!=", Token::NotEqual},   {"<>", Token::NotEqual},     {"<<", Token::ShiftLeft},
    {">>", Token::ShiftRight},
};

}  // namespace

// Leaves name, intValue and floatValue alone. feed calls this before it returns a finished token,
// so clearing them here would lose the token's value.
void Tokenizer::reset() {
  state = Start;
  text = _emptyString<char>();
}

// States in which a token is still incomplete, such as "0x" or "2e", fall to the default and are
// invalid. So does Start, which is reached here when a character begins no token.
uint8_t Tokenizer::_finish() {
  switch (state) {
    case Blank:
      return Token::None;
    case OperatorDone:
    case AfterLess:
    case AfterGreater:
    case AfterBangOrEqual:
    case AfterAmpersand:
    case AfterBar:
    case AfterStar:
      // A single character is its own token code, so "<" followed by a digit ends here as '<'.
      if (text.length() == 1) return static_cast<uint8_t>(text.c_str()[0]);
      for (const auto& op : kTwoCharOperators)
        if (std::strcmp(op.text, text.c_str()) == 0) return op.token;
      return Token::Invalid;
    case InName:
      name = text;
      return Token::Name;
    case LeadingZero:
      intValue = 0;
      return Token::IntLiteral;
    case HexDigits:
      intValue = _strToInt64(text.c_str(), 16, false);
      return Token::IntLiteral;
    case OctalDigits:
      // "08" and "09" are no octal numbers: digits with an 8 or 9 after the
      // leading zero are decimal.
      intValue = _strToInt64(text.c_str(), std::strpbrk(text.c_str(), "89") != nullptr ? 10 : 8, false);
      return Token::IntLiteral;
    case DecimalDigits:
      intValue = _strToInt64(text.c_str(), 10, false);
      return Token::IntLiteral;
    case Fraction:
    case ExponentDigits:
      floatValue = _readFloatText(text.c_str());
      return Token::FloatLiteral;
    default:
      return Token::Invalid;
  }
}

uint8_t Tokenizer::feed(char c) {
  const auto u = static_cast<uint8_t>(c);
  // Must come before the lookup, which would otherwise read past the end of the row.
  if (u >= 128) return Token::Invalid;
  const uint8_t next = _table().next[state][u];
  if (next != 0) {
    text.appendChar(c);
    state = next;
    return Token::None;
  }
  // The token in progress ends before c.
  const uint8_t result = _finish();
  // State and text are left as they are after an invalid token, so the caller has to reset before
  // starting another text.
  if (result == Token::Invalid) return result;
  reset();
  // Goes one level deep at most, because from Start the character either begins a token or is
  // invalid. If it is invalid, that replaces the finished token: "1$" reports the error at "$" and
  // never delivers the 1.
  if (feed(c) == Token::Invalid) return Token::Invalid;
  return result;
}

}  // namespace QXC::GeniCam
