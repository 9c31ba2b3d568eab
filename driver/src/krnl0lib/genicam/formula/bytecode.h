// A compiled formula: one-byte opcodes with inline operands, and two tables of
// variables that the code reads by index. Reference counted: the formula node
// holds it, and so does every calling formula that uses it as a
// sub-expression.
#pragma once

#include "kclosure.h"
#include "kptr.h"
#include "kvector.h"
#include "qxerror.h"

#include <cstdint>

namespace QXC::GeniCam {

// A formula variable: writes the current value and answers the result code of
// the read it makes.
using IntVariableClosure = _Delegate<QXError(int64_t&)>;
using FloatVariableClosure = _Delegate<QXError(double&)>;

class ByteCode : public SmartObj {
 public:
  // Slot indexes are one byte in the code.
  static constexpr int32_t kMaxVariables = 256;
  // Code positions and jump offsets are signed 16-bit.
  static constexpr int32_t kMaxCodeLength = 32767;

  template <typename T>
  struct VariableSlot {
    _Delegate<QXError(T&)> closure;
    T cachedValue;
    uint8_t cached;
  };

  // Fields in their order.
  _Vector<uint8_t> code;
  _Vector<VariableSlot<int64_t>> intVariables;
  _Vector<VariableSlot<double>> floatVariables;

  ByteCode() = default;
  ~ByteCode() override = default;

  // Appends the opcode and its operand (a null operand writes zeros); a push
  // of a 64-bit integer from -128 to 127 becomes the one-byte form. Answers
  // the new code length.
  int32_t emit(uint8_t op, const void* operand = nullptr);
  // Writes a jump's 16-bit offset; -1 when the byte at position is no jump.
  int32_t patchJump(int32_t position, int16_t offset);
  int32_t length() const { return code.count; }

  int32_t addIntVariable(const IntVariableClosure& closure);
  int32_t addFloatVariable(const FloatVariableClosure& closure);

  // Runs the code. Unless nested, every variable is read afresh; within one
  // run each variable is read at most once.
  QXError evaluateInt(int64_t* out, bool nested = false);
  QXError evaluateFloat(double* out, bool nested = false);

  // Frees the unused tail of the buffers once compilation is done.
  void trim();

 private:
  QXError _evaluate(uint64_t* out, bool nested);
  void _clearCache();
};

}  // namespace QXC::GeniCam
