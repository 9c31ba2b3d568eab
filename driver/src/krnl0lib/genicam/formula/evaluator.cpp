/*
 * Executes byte code on a stack of raw 64-bit slots. The run loop fetches an opcode, checks that
 * its inline operand lies within the code, and dispatches to a case that pops its inputs and
 * pushes its result; the slots carry no type, so the opcodes must match what was pushed. Variables
 * are read through their closures on first use and then from the slot cache. A run succeeds only
 * by reaching a return opcode, after which result() gives the raw bits; any other ending is an
 * error code.
 */
#include "krnl0lib/genicam/formula/evaluator.h"

#include "cpl/blockalloc.h"
#include "krnl0lib/genicam/formula/formulaerrors.h"
#include "krnl0lib/genicam/formula/opcodes.h"

#include <cmath>
#include <cstring>
#include <limits>

namespace QXC::GeniCam {

namespace {

constexpr int64_t kInt64Min = std::numeric_limits<int64_t>::min();
// 2^63: the first double above the int64 range.
constexpr double kTwoTo63 = 9223372036854775808.0;

// Moves the bits of a double unchanged into a slot, while the int64 overload below casts. A plain
// int argument would be ambiguous between the two, hence the int64_t casts at the calls.
inline uint64_t _bits(double x) {
  uint64_t v;
  std::memcpy(&v, &x, sizeof v);
  return v;
}
inline double _double(uint64_t v) {
  double x;
  std::memcpy(&x, &v, sizeof x);
  return x;
}
inline uint64_t _bits(int64_t x) { return static_cast<uint64_t>(x); }
inline int64_t _int(uint64_t v) { return static_cast<int64_t>(v); }

// The conversions of the opcodes: a double that no int64 can hold (NaN
// included) becomes -2^63.
int64_t _doubleToInt64(double x) {
  // False for NaN as well; -2^63 itself is representable.
  if (!(x >= -kTwoTo63 && x < kTwoTo63)) return kInt64Min;
  // In range, the cast cuts toward zero: 2.9 gives 2 and -2.9 gives -2. Outside it, C++ leaves the
  // cast undefined, which the test above prevents.
  return static_cast<int64_t>(x);
}

// 2.5 becomes floor(3.0) = 3 and -2.5 becomes ceil(-3.0) = -3. NaN takes the second branch and
// stays NaN.
double _roundHalfAwayInDoubles(double x) { return x >= 0 ? std::floor(x + 0.5) : std::ceil(x - 0.5); }

// ROUND(x, n): x rounded to n decimal places, in doubles.
double _roundDigits(double x, int64_t n) {
  // For x = 3.14159 and n = 2, g is 100: 314.159 rounds to 314 and gives 3.14. A negative n rounds
  // left of the point: 1234 with n = -2 gives 1200.
  const double g = std::pow(10.0, static_cast<double>(n));
  return _roundHalfAwayInDoubles(x * g) / g;
}

// A variable's value: read through its closure the first time the code asks
// for it, then from the slot's cache.
template <typename T>
QXError _variableValue(_Vector<ByteCode::VariableSlot<T>>& slots, uint8_t index, T& value) {
  if (index >= slots.count) return QXERROR_FORMULA_BAD_VARIABLE;
  auto& slot = slots[index];
  if (!slot.cached) {
    T v = 0;
    const QXError rc = slot.closure(v);
    // A failed read leaves the slot uncached and its code ends the whole run.
    if (rc != QXERROR_SUCCESS) return rc;
    slot.cachedValue = v;
    slot.cached = 1;
  }
  value = slot.cachedValue;
  return QXERROR_SUCCESS;
}

}  // namespace

// The stack starts in inline_, so each evaluator takes at least 2 KiB where it is created, and a
// sub-expression's run adds another one on top of its caller's.
Evaluator::Evaluator(ByteCode& byteCode)
    : byteCode_(byteCode), stack_(inline_), depth_(0), capacity_(kInitialStack), result_(0) {}

Evaluator::~Evaluator() {
  if (stack_ != inline_) _freeBlock(stack_);
}

// Doubles the capacity, from 256 slots to 512 at the first call. The old stack is released only
// after its live slots are copied, and on failure it stays in place for the destructor to handle.
bool Evaluator::_grow() {
  const int32_t capacity = capacity_ * 2;
  auto* bigger = static_cast<uint64_t*>(_tryAllocBlock(sizeof(uint64_t) * static_cast<size_t>(capacity)));
  if (!bigger) return false;
  std::memcpy(bigger, stack_, sizeof(uint64_t) * static_cast<size_t>(depth_));
  if (stack_ != inline_) _freeBlock(stack_);
  stack_ = bigger;
  capacity_ = capacity;
  return true;
}

QXError Evaluator::run() {
  const uint8_t* const code = byteCode_.code.data;
  const int32_t length = byteCode_.code.count;
  int32_t pc = 0;

  // Code from the compiler never underflows the stack nor runs off its end;
  // these checks keep any other code from reading outside its buffers.
#define NEED(n) \
  if (depth_ < (n)) return QXERROR_FORMULA_BAD_OPCODE
// Growth comes before stack_ is indexed, because _grow may move the stack.
#define PUSH(v)                                                      \
  do {                                                               \
    if (depth_ == capacity_ && !_grow()) return QXERROR_NO_MEMORY;   \
    stack_[depth_++] = (v);                                          \
  } while (0)
#define TOP stack_[depth_ - 1]
#define SECOND stack_[depth_ - 2]
// Both operands are copied before the pop, since TOP then names the slot that held the left one:
// for 7 - 3 that slot changes from 7 to 4. The break sits outside any inner loop, so it leaves the
// switch and the cases using this macro need none of their own.
#define INT_BINARY(expr)       \
  {                            \
    NEED(2);                   \
    const int64_t l = _int(SECOND), r = _int(TOP); \
    --depth_;                  \
    TOP = _bits(static_cast<int64_t>(expr)); \
    break;                     \
  }
#define FLOAT_BINARY(expr)     \
  {                            \
    NEED(2);                   \
    const double l = _double(SECOND), r = _double(TOP); \
    --depth_;                  \
    TOP = _bits(static_cast<double>(expr)); \
    break;                     \
  }
// The answer is the integer 0 or 1, not a double, matching the integer type the parser gives every
// comparison.
#define FLOAT_COMPARE(expr)    \
  {                            \
    NEED(2);                   \
    const double l = _double(SECOND), r = _double(TOP); \
    --depth_;                  \
    TOP = _bits(static_cast<int64_t>((expr) ? 1 : 0)); \
    break;                     \
  }
#define FLOAT_UNARY(expr)      \
  {                            \
    NEED(1);                   \
    const double x = _double(TOP); \
    TOP = _bits(static_cast<double>(expr)); \
    break;                     \
  }
#define FLOAT_TO_INT(expr)     \
  {                            \
    NEED(1);                   \
    const double x = _double(TOP); \
    TOP = _bits(static_cast<int64_t>(expr)); \
    break;                     \
  }

  for (;;) {
    if (pc >= length) return QXERROR_FORMULA_BAD_OPCODE;
    const uint8_t op = code[pc++];
    const int operandBytes = Op::operandSize(op);
    // Checked before any operand byte is read. Afterwards pc already points past the operand,
    // which makes jump offsets relative to the next instruction.
    if (length - pc < operandBytes) return QXERROR_FORMULA_BAD_OPCODE;
    const uint8_t* operand = code + pc;
    pc += operandBytes;

    switch (op) {
      // Integer arithmetic wraps (done in unsigned arithmetic).
      case Op::IntAdd: INT_BINARY(static_cast<uint64_t>(l) + static_cast<uint64_t>(r))
      case Op::IntSubtract: INT_BINARY(static_cast<uint64_t>(l) - static_cast<uint64_t>(r))
      case Op::IntMultiply: INT_BINARY(static_cast<uint64_t>(l) * static_cast<uint64_t>(r))
      case Op::IntDivide:
      case Op::IntRemainder: {
        NEED(2);
        const int64_t l = _int(SECOND), r = _int(TOP);
        // Tested before the pop and before the hardware could trap. Other quotients cut toward
        // zero: -7 / 2 is -3, with remainder -1.
        if (r == 0) return QXERROR_FORMULA_DIVISION_BY_ZERO;
        --depth_;
        // -2^63 / -1 overflows in hardware: it wraps to -2^63, remainder 0.
        if (r == -1)
          TOP = _bits(op == Op::IntDivide ? static_cast<int64_t>(0 - static_cast<uint64_t>(l)) : int64_t{0});
        else
          TOP = _bits(op == Op::IntDivide ? l / r : l % r);
        break;
      }
      // Computed in doubles, so results beyond 2^53 may be rounded. 2 ** -1 is 0.5 and becomes 0;
      // 10 ** 19 does not fit and becomes -2^63.
      case Op::IntPower:
        INT_BINARY(_doubleToInt64(std::pow(static_cast<double>(l), static_cast<double>(r))))
      case Op::IntNegate: {
        NEED(1);
        TOP = 0 - TOP;
        break;
      }
      case Op::FloatAdd: FLOAT_BINARY(l + r)
      case Op::FloatSubtract: FLOAT_BINARY(l - r)
      case Op::FloatMultiply: FLOAT_BINARY(l * r)
      case Op::FloatDivide: FLOAT_BINARY(l / r)
      case Op::FloatRemainder: FLOAT_BINARY(std::fmod(l, r))
      case Op::FloatPower: FLOAT_BINARY(std::pow(l, r))
      case Op::FloatNegate: FLOAT_UNARY(-x)
      case Op::BitAnd: INT_BINARY(l & r)
      case Op::BitOr: INT_BINARY(l | r)
      case Op::BitXor: INT_BINARY(l ^ r)
      case Op::BitNot: {
        NEED(1);
        TOP = ~TOP;
        break;
      }
      // The mask keeps the count within 0 to 63, as larger or negative counts are undefined in
      // C++: 64 shifts by 0. The right shift works on the signed value, so -8 >> 1 is -4.
      case Op::ShiftLeft: INT_BINARY(static_cast<uint64_t>(l) << (r & 63))
      case Op::ShiftRight: INT_BINARY(l >> (r & 63))
      case Op::LogicalAnd: INT_BINARY(l != 0 && r != 0)
      case Op::LogicalOr: INT_BINARY(l != 0 || r != 0)
      case Op::LogicalNot: {
        NEED(1);
        TOP = TOP == 0 ? 1 : 0;
        break;
      }
      case Op::IntEqual: INT_BINARY(l == r)
      case Op::IntLess: INT_BINARY(l < r)
      case Op::IntLessEqual: INT_BINARY(l <= r)
      // NaN counts as equal, so that "!=", the logical not of this, is 0 with NaN.
      case Op::FloatEqual: FLOAT_COMPARE(l == r)
      case Op::FloatLess: FLOAT_COMPARE(l < r)
      case Op::FloatLessEqual: FLOAT_COMPARE(l <= r)
      case Op::Jump:
      case Op::JumpIfTrue:
      case Op::JumpIfFalse: {
        // The low byte comes first: FE FF is 0xFFFE, which the cast turns into -2.
        const int16_t offset = static_cast<int16_t>(operand[0] | (operand[1] << 8));
        bool taken = true;
        if (op != Op::Jump) {
          NEED(1);
          // The condition is popped whether or not the jump is taken, so both branches start at
          // the same stack depth.
          const bool nonZero = stack_[--depth_] != 0;
          taken = op == Op::JumpIfTrue ? nonZero : !nonZero;
        }
        if (taken) {
          const int32_t target = pc + offset;
          // A target equal to length passes here and is caught at the top of the loop.
          if (target < 0 || target > length) return QXERROR_FORMULA_BAD_OPCODE;
          pc = target;
        }
        break;
      }
      case Op::PushInt64:
      case Op::PushDouble: {
        uint64_t v;
        // The operand may lie at any address, so it is copied rather than read through a pointer.
        // The same bits serve integers and doubles.
        std::memcpy(&v, operand, sizeof v);
        PUSH(v);
        break;
      }
      case Op::PushInt8:
        // Going through int8_t extends the sign: 0xFF becomes -1, not 255.
        PUSH(_bits(static_cast<int64_t>(static_cast<int8_t>(operand[0]))));
        break;
      case Op::PushIntVariable: {
        int64_t v = 0;
        const QXError rc = _variableValue(byteCode_.intVariables, operand[0], v);
        if (rc != QXERROR_SUCCESS) return rc;
        PUSH(_bits(v));
        break;
      }
      case Op::PushFloatVariable: {
        double v = 0;
        const QXError rc = _variableValue(byteCode_.floatVariables, operand[0], v);
        if (rc != QXERROR_SUCCESS) return rc;
        PUSH(_bits(v));
        break;
      }
      case Op::Swap: {
        NEED(2);
        const uint64_t t = TOP;
        TOP = SECOND;
        SECOND = t;
        break;
      }
      case Op::Duplicate: {
        NEED(1);
        // Copied first, because PUSH changes depth_ in the same expression that would read TOP.
        const uint64_t t = TOP;
        PUSH(t);
        break;
      }
      case Op::IntToFloat: {
        NEED(1);
        TOP = _bits(static_cast<double>(_int(TOP)));
        break;
      }
      case Op::FloatToInt: FLOAT_TO_INT(_doubleToInt64(x))
      case Op::Trunc: FLOAT_UNARY(std::trunc(x))
      case Op::FloatAbs: FLOAT_UNARY(std::fabs(x))
      case Op::FloatSign: FLOAT_TO_INT(x < 0 ? -1 : (x > 0 ? 1 : 0))
      case Op::Exp: FLOAT_UNARY(std::exp(x))
      case Op::Ln: FLOAT_UNARY(std::log(x))
      case Op::Lg: FLOAT_UNARY(std::log10(x))
      case Op::Sqrt: FLOAT_UNARY(std::sqrt(x))
      case Op::Floor: FLOAT_UNARY(std::floor(x))
      case Op::Ceil: FLOAT_UNARY(std::ceil(x))
      case Op::Round: FLOAT_UNARY(_roundHalfAwayInDoubles(x))
      case Op::RoundDigits: {
        NEED(2);
        const int64_t n = _int(TOP);
        const double x = _double(SECOND);
        --depth_;
        TOP = _bits(_roundDigits(x, n));
        break;
      }
      case Op::PushE:
        PUSH(_bits(2.718281828459045));
        break;
      case Op::PushPi:
        PUSH(_bits(3.141592653589793));
        break;
      case Op::Cos: FLOAT_UNARY(std::cos(x))
      case Op::Sin: FLOAT_UNARY(std::sin(x))
      case Op::Tan: FLOAT_UNARY(std::tan(x))
      case Op::Asin: FLOAT_UNARY(std::asin(x))
      case Op::Acos: FLOAT_UNARY(std::acos(x))
      case Op::Atan: FLOAT_UNARY(std::atan(x))
      case Op::IntAbs: {
        NEED(1);
        // |-2^63| stays -2^63.
        if (_int(TOP) < 0) TOP = 0 - TOP;
        break;
      }
      case Op::IntSign: {
        NEED(1);
        const int64_t v = _int(TOP);
        TOP = _bits(static_cast<int64_t>(v < 0 ? -1 : (v > 0 ? 1 : 0)));
        break;
      }
      // Fills the place at the end of a then-branch that the parser may overwrite with IntToFloat.
      case Op::Nop:
        break;
      // Both forms hand over raw bits; evaluateInt or evaluateFloat decides how they are read, so
      // the caller must use the one the code was compiled for.
      case Op::ReturnInt:
      case Op::ReturnFloat:
        NEED(1);
        result_ = stack_[--depth_];
        return QXERROR_SUCCESS;
      default:
        return QXERROR_FORMULA_BAD_OPCODE;
    }
  }
#undef NEED
#undef PUSH
#undef TOP
#undef SECOND
#undef INT_BINARY
#undef FLOAT_BINARY
#undef FLOAT_COMPARE
#undef FLOAT_UNARY
#undef FLOAT_TO_INT
}

}  // namespace QXC::GeniCam
