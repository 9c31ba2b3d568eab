// Token codes of the formula language: a one-character operator is its own
// character code; the rest follow.
#pragma once

#include <cstdint>

namespace QXC::GeniCam::Token {

enum : uint8_t {
  LessEqual = 128,
  GreaterEqual = 129,
  NotEqual = 130,  // "!=" and "<>"
  Power = 131,     // "**"
  ShiftLeft = 132,
  ShiftRight = 133,
  LogicalAnd = 134,  // "&&"
  LogicalOr = 135,   // "||"
  FloatLiteral = 136,
  IntLiteral = 137,
  Name = 138,
  Invalid = 139,
  None = 140,  // no token yet
  End = 141,
};

}  // namespace QXC::GeniCam::Token
