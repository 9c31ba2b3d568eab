// The opcodes of the formula byte code: one byte each, operands inline and
// little-endian. Slots hold an int64 or the bits of a double; which one the
// opcode says, since the compiler has typed every subexpression.
#pragma once

#include <cstdint>

namespace QXC::GeniCam::Op {

enum : uint8_t {
  IntAdd = 1,
  IntSubtract = 2,
  IntMultiply = 3,
  IntDivide = 4,
  IntRemainder = 5,
  IntPower = 6,
  IntNegate = 7,
  FloatAdd = 8,
  FloatSubtract = 9,
  FloatMultiply = 10,
  FloatDivide = 11,
  FloatRemainder = 12,
  FloatPower = 13,
  FloatNegate = 14,
  BitAnd = 15,
  BitOr = 16,
  BitXor = 17,
  BitNot = 18,
  ShiftLeft = 19,
  ShiftRight = 20,
  LogicalAnd = 21,
  LogicalOr = 22,
  LogicalNot = 23,
  IntEqual = 24,
  IntLess = 25,
  IntLessEqual = 26,
  FloatEqual = 27,
  FloatLess = 28,
  FloatLessEqual = 29,
  Jump = 30,            // 2-byte offset
  JumpIfTrue = 31,      // 2-byte offset
  JumpIfFalse = 32,     // 2-byte offset
  PushInt64 = 33,       // 8 bytes
  PushInt8 = 34,        // 1 byte, sign-extended
  PushIntVariable = 35,   // 1-byte index
  PushDouble = 36,        // 8 bytes
  PushFloatVariable = 37, // 1-byte index
  Swap = 38,
  Duplicate = 39,
  IntToFloat = 40,
  FloatToInt = 41,
  FloatAbs = 42,
  FloatSign = 43,
  Exp = 44,
  Ln = 45,
  Lg = 46,
  Sqrt = 47,
  Trunc = 48,
  Floor = 49,
  Ceil = 50,
  Round = 51,
  RoundDigits = 52,
  PushE = 53,
  PushPi = 54,
  Cos = 55,
  Sin = 56,
  Tan = 57,
  Asin = 58,
  Acos = 59,
  Atan = 60,
  IntAbs = 61,
  IntSign = 62,
  Nop = 63,  // the placeholder of a conditional
  ReturnInt = 64,
  ReturnFloat = 65,
};

// Bytes of inline operand after each opcode that has one.
constexpr int operandSize(uint8_t op) {
  switch (op) {
    case Jump:
    case JumpIfTrue:
    case JumpIfFalse:
      return 2;
    case PushInt64:
    case PushDouble:
      return 8;
    case PushInt8:
    case PushIntVariable:
    case PushFloatVariable:
      return 1;
    default:
      return 0;
  }
}

}  // namespace QXC::GeniCam::Op
