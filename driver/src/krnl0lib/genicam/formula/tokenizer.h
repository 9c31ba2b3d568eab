// The formula tokenizer: a transition table of 21 states by 128 characters,
// fed one character at a time. A token is delivered when the character after
// it arrives, so the text is fed with one blank appended.
#pragma once

#include "cpl/string.h"

#include <cstdint>

namespace QXC::GeniCam {

class Tokenizer {
 public:
  static constexpr int kStates = 21;

  Tokenizer() { reset(); }

  // The token that the character c ends, Token::None while one is in
  // progress, or Token::Invalid.
  uint8_t feed(char c);
  void reset();

  // Fields in their order.
  uint8_t state;
  _string<char> text;
  _string<char> name;
  double floatValue;
  int64_t intValue;

 private:
  uint8_t _finish();
};

}  // namespace QXC::GeniCam
