/*
 * Builds and runs the byte code of one compiled formula. The parser appends opcodes through emit,
 * fills in jump offsets afterwards with patchJump and registers variable closures in slots; trim
 * then drops spare capacity. Evaluation clears the slots' cached flags, hands the code to a fresh
 * Evaluator and copies its 64-bit result out as an integer or a double.
 */
#include "krnl0lib/genicam/formula/bytecode.h"

#include "krnl0lib/genicam/formula/evaluator.h"
#include "krnl0lib/genicam/formula/opcodes.h"

#include <cstring>

namespace QXC::GeniCam {

int32_t ByteCode::emit(uint8_t op, const void* operand) {
  uint8_t bytes[8] = {};
  int size = Op::operandSize(op);
  if (operand && size) std::memcpy(bytes, operand, size);
  if (op == Op::PushInt64) {
    int64_t v;
    std::memcpy(&v, bytes, sizeof v);
    // A push of 5 thus takes two bytes of code instead of nine. Only bytes[0], the low byte, is
    // kept; the evaluator sign-extends it, so -1 is stored as 0xFF.
    if (v >= -128 && v <= 127) {
      op = Op::PushInt8;
      size = 1;
    }
  }
  code.append(op);
  for (int i = 0; i < size; ++i) code.append(bytes[i]);
  return code.count;
}

// The offset counts from the byte after the three-byte jump, which is where the evaluator's pc
// stands when it applies it.
int32_t ByteCode::patchJump(int32_t position, int16_t offset) {
  if (position < 0 || position + 2 >= code.count) return -1;
  const uint8_t op = code[position];
  if (op != Op::Jump && op != Op::JumpIfTrue && op != Op::JumpIfFalse) return -1;
  const uint16_t raw = static_cast<uint16_t>(offset);
  code[position + 1] = static_cast<uint8_t>(raw & 0xFF);
  code[position + 2] = static_cast<uint8_t>(raw >> 8);
  return code.count;
}

int32_t ByteCode::addIntVariable(const IntVariableClosure& closure) {
  intVariables.append(VariableSlot<int64_t>{closure, 0, 0});
  return intVariables.count - 1;
}

int32_t ByteCode::addFloatVariable(const FloatVariableClosure& closure) {
  floatVariables.append(VariableSlot<double>{closure, 0.0, 0});
  return floatVariables.count - 1;
}

void ByteCode::_clearCache() {
  for (auto& slot : intVariables) slot.cached = 0;
  for (auto& slot : floatVariables) slot.cached = 0;
}

QXError ByteCode::_evaluate(uint64_t* out, bool nested) {
  // A nested run keeps the values already cached in the slots. On failure *out stays unwritten.
  if (!nested) _clearCache();
  Evaluator evaluator(*this);
  const QXError rc = evaluator.run();
  if (rc == QXERROR_SUCCESS) *out = evaluator.result();
  return rc;
}

QXError ByteCode::evaluateInt(int64_t* out, bool nested) {
  uint64_t bits;
  const QXError rc = _evaluate(&bits, nested);
  if (rc == QXERROR_SUCCESS) std::memcpy(out, &bits, sizeof bits);
  return rc;
}

QXError ByteCode::evaluateFloat(double* out, bool nested) {
  uint64_t bits;
  const QXError rc = _evaluate(&bits, nested);
  if (rc == QXERROR_SUCCESS) std::memcpy(out, &bits, sizeof bits);
  return rc;
}

namespace {
template <typename V>
void _trimVector(V& v) {
  if (v.capacity == v.count) return;
  V exact;
  exact.insertRange(exact.end(), v.begin(), v.end());
  v.clear();
  // Swap the exact-size storage in; the old block goes with the temporary.
  std::swap(v.data, exact.data);
  std::swap(v.count, exact.count);
  std::swap(v.capacity, exact.capacity);
}
}  // namespace

void ByteCode::trim() {
  _trimVector(code);
  _trimVector(intVariables);
  _trimVector(floatVariables);
}

}  // namespace QXC::GeniCam
