// The formula compiler: a table-driven tokenizer feeds a stack parser with an
// operator-precedence table, which emits typed byte code while it reduces.
// Every subexpression is integer or float at compile time; the parser inserts
// the conversions where the types meet. The parser also holds the formula
// variables that the formula nodes register before compiling.
#pragma once

#include "cpl/string.h"
#include "kptr.h"
#include "ktree.h"
#include "kvector.h"
#include "krnl0lib/genicam/formula/bytecode.h"
#include "krnl0lib/genicam/formula/tokenizer.h"

#include <cstdint>

namespace QXC::GeniCam {

// Types of subexpressions and variables.
enum : uint8_t {
  FormulaTypeNone = 1,  // a failed reduction
  FormulaTypeInt = 2,
  FormulaTypeFloat = 3,
};

class Parser {
 public:
  // Formulas come from camera descriptions: the parser's stack (how deeply a
  // formula nests) is bounded as well as its code. The parse and the run are
  // loops over their own stacks, so the bound is far above what any formula
  // whose code fits nests; the code's length bound comes first for most.
  static constexpr int32_t kMaxStackDepth = 4096;

  // Why a compilation failed.
  enum ErrorKind : int32_t {
    ErrorNone = -1,
    ErrorInconsistentState = 1,
    ErrorOperandExpected = 2,
    ErrorTokenCannotFollow = 3,
    ErrorUnknownName = 4,
    ErrorUnknownFunction = 5,
    ErrorInvalidCharacter = 6,
    ErrorTooManyVariables = 7,
    ErrorTooLarge = 8,  // code or nesting past the limits
  };

  struct StackElem {
    uint8_t symbol;
    uint8_t token;
    uint8_t firstType;
    uint8_t secondType;
    union {
      int64_t intValue;
      double floatValue;
      int32_t argumentCount;
      // A conditional: its conditional jump, the position after that jump's
      // operand, its placeholder byte, the position after its unconditional
      // jump's operand.
      uint16_t positions[4];
    };
    _string<char> name;
  };

  enum VariableKind : uint8_t { VariableConstant = 0, VariableGetter = 1, VariableExpression = 2 };

  struct VariableEntry {
    uint64_t value;  // the int64 or the bits of the double of a constant
    _Ptr<ByteCode> expression;
    FloatVariableClosure floatGetter;
    IntVariableClosure intGetter;
    uint8_t type;
    uint8_t kind;
    int32_t slot;  // index in the byte code being compiled, -1 while none
  };

  Parser();
  Parser(const Parser&) = delete;
  Parser& operator=(const Parser&) = delete;

  // A name already registered keeps its first entry.
  void addIntVariable(const _string<char>& name, const IntVariableClosure& getter);
  void addFloatVariable(const _string<char>& name, const FloatVariableClosure& getter);
  void addFloatConstant(const _string<char>& name, double value);
  void addIntConstant(const _string<char>& name, int64_t value);
  void addExpression(const _string<char>& name, const _Ptr<ByteCode>& code, uint8_t type);

  // 0 with the new byte code in out, or the failure's code with out as it was.
  QXError compile(const char* text, _Ptr<ByteCode>& out, bool floatResult);

  int32_t errorKind() const { return errorKind_; }
  int32_t errorPosition() const { return errorPosition_; }

 private:
  bool _shift(uint8_t token);
  bool _afterOperand(uint8_t type, uint8_t token);
  uint8_t _reduce();
  uint8_t reduceActionRule3(const StackElem& element);
  uint8_t _reduceBinary(const StackElem& element);
  uint8_t _reduceCall(const StackElem& element);
  uint8_t _reduceConditional(const StackElem& element);
  bool _push(const StackElem& element);
  bool _pushConditional(uint8_t conditionType);
  void _emit(uint8_t op, const void* operand = nullptr);
  bool _fail(ErrorKind kind);
  StackElem& _top() { return stack_[stack_.count - 1]; }

  // Fields in their order.
  _Vector<StackElem> stack_;
  _Ptr<ByteCode> byteCode_;
  _Map<_string<char>, VariableEntry> variables_;
  uint16_t codeLength_;
  int32_t errorKind_;
  int32_t errorPosition_;
  uint8_t requiredType_;
  bool tooLong_;
  Tokenizer tokenizer_;
};

}  // namespace QXC::GeniCam
