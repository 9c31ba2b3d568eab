/*
 * Compiles formula text to byte code in one pass, with an explicit stack of parser states instead
 * of recursion. compile feeds characters to the tokenizer and passes each token to _shift, which
 * either pushes an element or, once an operand is complete, reduces it and lets _afterOperand
 * decide which waiting operators the token closes. Reductions emit code in postfix order and
 * answer the type of the value left on the evaluator's stack, which steers the conversions that
 * are emitted. Names must be registered before compile, and they stay registered from one compile
 * to the next.
 */
#include "krnl0lib/genicam/formula/parser.h"

#include "krnl0lib/genicam/formula/formulaerrors.h"
#include "krnl0lib/genicam/formula/opcodes.h"
#include "krnl0lib/genicam/formula/tokens.h"

#include <cstring>

namespace QXC::GeniCam {

namespace {

// Parser states of the stack elements.
enum : uint8_t {
  // An element often changes its symbol in place as more of its construct is read, for example
  // from SymName to SymCallOpen to SymCallDone. The name, types and positions gathered so far stay
  // with it.
  SymStart = 1,
  SymBinary = 12,      // binary operator waiting for its right operand
  SymUnary = 21,       // unary operator waiting for its operand
  SymName = 31,
  SymLiteral = 41,
  SymCallOpen = 52,    // "(" read, first argument pending
  SymCallComma = 54,   // "," read, second argument pending
  SymCallDone = 56,
  SymGroupOpen = 61,
  SymGroupDone = 63,
  SymCondThen = 72,    // "?" read, then-branch pending
  SymCondElse = 74,    // ":" read, else-branch pending
};

// Fills the table for tokens without a level; as the largest uint8_t it binds weaker than every
// real level.
constexpr uint8_t kNoOperator = 255;

// Binding strength of each binary operator: a smaller number binds tighter.
// "?", ":" and "," are placed but handled by the parser states.
struct PrecedenceTable {
  uint8_t level[256];
  PrecedenceTable() {
    std::memset(level, kNoOperator, sizeof level);
    // "**" binds tighter than "*" and to the right: 2 ** 3 ** 2 is 2 ** 9.
    level[Token::Power] = 5;
    // Operators on one line share a level and group from the left: 8 - 3 - 2 is (8 - 3) - 2.
    level['*'] = level['/'] = level['%'] = 10;
    level['+'] = level['-'] = 20;
    level[Token::ShiftLeft] = level[Token::ShiftRight] = 30;
    level['<'] = level['>'] = level[Token::LessEqual] = level[Token::GreaterEqual] = 40;
    level['='] = level[Token::NotEqual] = 50;
    level['&'] = 60;
    level['^'] = 70;
    level['|'] = 80;
    level[Token::LogicalAnd] = 90;
    level[Token::LogicalOr] = 100;
    level['?'] = 110;
    level[':'] = 120;
    level[','] = 130;
  }
};

const PrecedenceTable& _precedence() {
  static const PrecedenceTable table;
  return table;
}

bool _isBinaryOperator(uint8_t token) {
  switch (token) {
    case '%': case '&': case '*': case '+': case '-': case '/':
    case '<': case '=': case '>': case '^': case '|':
      return true;
    default:
      // The named operators are recognised as a range, so the order of the Token values matters: a
      // new token placed between these two would count as a binary operator.
      return token >= Token::LessEqual && token <= Token::LogicalOr;
  }
}

// Tokens that may follow a complete operand.
bool _followsOperand(uint8_t token) {
  return _isBinaryOperator(token) || token == ')' || token == ',' || token == ':' || token == '?' ||
         token == Token::End;
}

Parser::StackElem _element(uint8_t symbol, uint8_t token = 0, uint8_t firstType = 0) {
  Parser::StackElem e{};
  e.symbol = symbol;
  e.token = token;
  e.firstType = firstType;
  return e;
}

struct FunctionOp {
  const char* name;
  uint8_t op;
  uint8_t resultType;
};

// One-argument functions of a float argument (an integer one is converted first).
constexpr FunctionOp kFloatFunctions[] = {
    {"TRUNC", Op::Trunc, FormulaTypeFloat}, {"FLOOR", Op::Floor, FormulaTypeFloat},
    {"CEIL", Op::Ceil, FormulaTypeFloat},   {"ROUND", Op::Round, FormulaTypeFloat},
    {"LN", Op::Ln, FormulaTypeFloat},     {"LG", Op::Lg, FormulaTypeFloat},
    {"EXP", Op::Exp, FormulaTypeFloat},   {"SQRT", Op::Sqrt, FormulaTypeFloat},
    {"SIN", Op::Sin, FormulaTypeFloat},   {"COS", Op::Cos, FormulaTypeFloat},
    {"TAN", Op::Tan, FormulaTypeFloat},   {"ASIN", Op::Asin, FormulaTypeFloat},
    {"ACOS", Op::Acos, FormulaTypeFloat}, {"ATAN", Op::Atan, FormulaTypeFloat},
};

}  // namespace

Parser::Parser() : codeLength_(0), errorKind_(ErrorNone), errorPosition_(0), requiredType_(FormulaTypeInt),
                   tooLong_(false) {
  // Builds the shared table before any compile uses it.
  _precedence();
}

// --- Registration -----------------------------------------------------------

void Parser::addIntVariable(const _string<char>& name, const IntVariableClosure& getter) {
  VariableEntry e{};
  e.intGetter = getter;
  e.type = FormulaTypeInt;
  e.kind = VariableGetter;
  e.slot = -1;
  variables_.insert(name, e);
}

void Parser::addFloatVariable(const _string<char>& name, const FloatVariableClosure& getter) {
  VariableEntry e{};
  e.floatGetter = getter;
  e.type = FormulaTypeFloat;
  e.kind = VariableGetter;
  e.slot = -1;
  variables_.insert(name, e);
}

void Parser::addFloatConstant(const _string<char>& name, double value) {
  VariableEntry e{};
  // The double is stored as its bits, in the field that also holds integer constants; type tells
  // which push opcode reads it back.
  std::memcpy(&e.value, &value, sizeof value);
  e.type = FormulaTypeFloat;
  e.kind = VariableConstant;
  e.slot = -1;
  variables_.insert(name, e);
}

void Parser::addIntConstant(const _string<char>& name, int64_t value) {
  VariableEntry e{};
  e.value = static_cast<uint64_t>(value);
  e.type = FormulaTypeInt;
  e.kind = VariableConstant;
  e.slot = -1;
  variables_.insert(name, e);
}

// The type must be the result type the code was compiled for. Calling formulas choose evaluateInt
// or evaluateFloat by it, and those reinterpret the 64 result bits without converting them.
void Parser::addExpression(const _string<char>& name, const _Ptr<ByteCode>& code, uint8_t type) {
  VariableEntry e{};
  e.expression = code;
  e.type = type;
  e.kind = VariableExpression;
  e.slot = -1;
  variables_.insert(name, e);
}

// --- Compilation ------------------------------------------------------------

void Parser::_emit(uint8_t op, const void* operand) {
  const int32_t length = byteCode_->emit(op, operand);
  // Only noted here, because reductions emit several opcodes per token; _shift turns it into a
  // failure once the token is done. The limit keeps every jump distance within the 16-bit offset.
  if (length > ByteCode::kMaxCodeLength) tooLong_ = true;
  codeLength_ = static_cast<uint16_t>(length);
}

bool Parser::_fail(ErrorKind kind) {
  errorKind_ = kind;
  return false;
}

// The depth limit bounds nesting, so a long run of "(" or unary signs fails with ErrorTooLarge
// instead of growing the stack without end.
bool Parser::_push(const StackElem& element) {
  if (stack_.count >= kMaxStackDepth) return _fail(ErrorTooLarge);
  stack_.append(element);
  return true;
}

// Sets out only on success; after a failure it keeps its old value, while errorKind_ and
// errorPosition_ describe the cause. A null text is compiled as an empty one. floatResult sets the
// result type and also makes "/", "%" and "**" compute in float throughout the formula.
QXError Parser::compile(const char* text, _Ptr<ByteCode>& out, bool floatResult) {
  tokenizer_.reset();
  _string<char> source(text ? text : "");
  source.appendChar(' ');  // ends the last token

  errorKind_ = ErrorNone;
  errorPosition_ = 0;
  requiredType_ = floatResult ? FormulaTypeFloat : FormulaTypeInt;
  tooLong_ = false;

  byteCode_ = new ByteCode();
  codeLength_ = 0;
  stack_.clear();
  // Slot numbers belong to one byte code. A number left from an earlier compile would index tables
  // that the new byte code has not filled.
  for (auto& item : variables_) item.value.slot = -1;
  _push(_element(SymStart));

  QXError rc = QXERROR_SUCCESS;
  const char* chars = source.c_str();
  const int32_t n = source.length();
  for (int32_t i = 0; i < n; ++i) {
    const uint8_t token = tokenizer_.feed(chars[i]);
    if (token == Token::None) continue;
    if (token == Token::Invalid) {
      errorKind_ = ErrorInvalidCharacter;
      errorPosition_ = i;
      rc = QXERROR_FORMULA_INVALID_CHARACTER;
      break;
    }
    if (!_shift(token)) {
      errorPosition_ = i;
      rc = QXERROR_FORMULA_TOKEN_REFUSED;
      break;
    }
  }
  // End closes all pending operators and emits the return opcode. If an operand is still missing,
  // as after "2 +" or with no tokens at all, it is refused.
  if (rc == QXERROR_SUCCESS && !_shift(Token::End)) {
    errorPosition_ = n - 1;
    rc = QXERROR_FORMULA_INCOMPLETE;
  }
  if (rc == QXERROR_SUCCESS) {
    byteCode_->trim();
    out = byteCode_;
  }
  byteCode_.reset();
  stack_.clear();
  return rc;
}

// The top symbol tells whether an operand or something following one is expected. That is how "-"
// is told apart: after "(" it is a unary sign, after a literal a subtraction. Literals and names
// wait on the stack and emit nothing until the next token arrives.
bool Parser::_shift(uint8_t token) {
  const uint8_t symbol = _top().symbol;
  bool ok;
  switch (symbol) {
    case SymCallOpen:
      if (token == ')') {
        // A call without arguments.
        _top().symbol = SymCallDone;
        _top().argumentCount = 0;
        ok = true;
        break;
      }
      [[fallthrough]];
    case SymStart:
    case SymBinary:
    case SymUnary:
    case SymCallComma:
    case SymGroupOpen:
    case SymCondThen:
    case SymCondElse:
      // An operand is expected.
      switch (token) {
        case '!': case '+': case '-': case '~':
          ok = _push(_element(SymUnary, token, 0));
          break;
        case '(':
          ok = _push(_element(SymGroupOpen, token));
          break;
        case Token::FloatLiteral: {
          StackElem e = _element(SymLiteral, token, FormulaTypeFloat);
          e.floatValue = tokenizer_.floatValue;
          ok = _push(e);
          break;
        }
        case Token::IntLiteral: {
          StackElem e = _element(SymLiteral, token, FormulaTypeInt);
          e.intValue = tokenizer_.intValue;
          ok = _push(e);
          break;
        }
        case Token::Name: {
          StackElem e = _element(SymName, token);
          // Copied now, since the tokenizer goes on to further tokens before the name is looked
          // up.
          e.name = tokenizer_.name;
          ok = _push(e);
          break;
        }
        default:
          ok = _fail(ErrorOperandExpected);
      }
      break;
    case SymName:
      // Only the token after a name shows whether it is a call, so PI() is a function while PI
      // alone is looked up among the registered names.
      if (token == '(') {
        _top().symbol = SymCallOpen;
        _top().argumentCount = 0;
        ok = true;
        break;
      }
      [[fallthrough]];
    case SymLiteral:
    case SymCallDone:
    case SymGroupDone: {
      if (!_followsOperand(token)) {
        ok = _fail(ErrorTokenCannotFollow);
        break;
      }
      // The reduction must come first: it emits the operand's code, and _afterOperand may emit an
      // operator or a jump that has to follow it.
      const uint8_t type = _reduce();
      ok = type != FormulaTypeNone && _afterOperand(type, token);
      break;
    }
    default:
      ok = _fail(ErrorInconsistentState);
  }
  if (ok && tooLong_) ok = _fail(ErrorTooLarge);
  return ok;
}

// Called with the condition's code already emitted. Positions 0 and 1 record where the jump starts
// and ends, for patching when ":" arrives; until then its offset is zero.
bool Parser::_pushConditional(uint8_t conditionType) {
  StackElem e = _element(SymCondThen, '?', conditionType);
  if (!_push(e)) return false;
  // The jump tests an integer, so a float condition is cut first: 0.5 becomes 0 and selects the
  // else-branch.
  if (conditionType == FormulaTypeFloat) _emit(Op::FloatToInt);
  _top().positions[0] = codeLength_;
  _emit(Op::JumpIfFalse);
  _top().positions[1] = codeLength_;
  return true;
}

// Gives the finished operand to the element below it. Each pass either stores it and ends with the
// token consumed, or reduces that element and tries the same token again with the result as the
// new operand. The token itself has emitted no code until its place is found.
bool Parser::_afterOperand(uint8_t type, uint8_t token) {
  const bool binary = _isBinaryOperator(token);
  for (;;) {
    StackElem& top = _top();
    switch (top.symbol) {
      case SymStart:
        if (binary) return _push(_element(SymBinary, token, type));
        if (token == '?') return _pushConditional(type);
        if (token == Token::End) {
          // The only conversion to the formula's result type: 1 + 2 in a float formula is added as
          // integers and then becomes 3.0.
          if (type != requiredType_) _emit(requiredType_ == FormulaTypeInt ? Op::FloatToInt : Op::IntToFloat);
          _emit(requiredType_ == FormulaTypeInt ? Op::ReturnInt : Op::ReturnFloat);
          return true;
        }
        return _fail(ErrorTokenCannotFollow);

      case SymBinary:
        if (binary) {
          // After 2 + 3, a "*" has level 10 against 20, so it is pushed and takes 3 as its left
          // operand. A "-" has the equal level 20, so 2 + 3 is reduced first and the loop goes on
          // below it. The extra test makes "**" wait for its right side.
          if (_precedence().level[token] < _precedence().level[top.token] ||
              (token == Token::Power && top.token == Token::Power))
            return _push(_element(SymBinary, token, type));
        } else if (token != ')' && token != ',' && token != ':' && token != '?' && token != Token::End) {
          return _fail(ErrorTokenCannotFollow);
        }
        top.secondType = type;
        type = _reduce();
        if (type == FormulaTypeNone) return false;
        continue;

      case SymUnary:
        // A unary operator binds tighter than every binary one.
        top.firstType = type;
        // The sign is applied before a following operator sees the operand, so -2 ** 2 is (-2) **
        // 2, which is 4.
        type = _reduce();
        if (type == FormulaTypeNone) return false;
        continue;

      case SymCallOpen:
      case SymCallComma:
      case SymGroupOpen:
        if (binary) return _push(_element(SymBinary, token, type));
        if (token == '?') return _pushConditional(type);
        if (token == ')') {
          if (top.symbol == SymGroupOpen) {
            top.symbol = SymGroupDone;
            top.firstType = type;
          } else if (top.symbol == SymCallOpen) {
            top.firstType = type;
            top.argumentCount = 1;
            top.symbol = SymCallDone;
          } else {
            top.secondType = type;
            top.argumentCount = 2;
            top.symbol = SymCallDone;
          }
          return true;
        }
        // A comma is accepted only after the first argument, so a call has at most two, and a
        // comma in a plain group is refused.
        if (token == ',' && top.symbol == SymCallOpen) {
          top.firstType = type;
          top.argumentCount = 1;
          top.symbol = SymCallComma;
          return true;
        }
        return _fail(ErrorTokenCannotFollow);

      case SymCondThen:
        if (binary) return _push(_element(SymBinary, token, type));
        if (token == '?') return _pushConditional(type);
        if (token == ':') {
          top.symbol = SymCondElse;
          // Replaces the condition's type, which is not needed once its conversion has been
          // emitted.
          top.firstType = type;
          top.positions[2] = codeLength_;
          // Whether the then-value needs converting to float is known only after the else-branch,
          // so one byte is kept for it ahead of the jump.
          _emit(Op::Nop);
          _emit(Op::Jump);
          top.positions[3] = codeLength_;
          // In 1 ? 2 : 3 the first push takes bytes 0 and 1, JumpIfFalse 2 to 4, the second push 5
          // and 6, Nop 7 and Jump 8 to 10. The positions are 2, 5, 7 and 11, so the offset is 11 -
          // 5 = 6 and a false condition lands on the else-branch.
          byteCode_->patchJump(top.positions[0], static_cast<int16_t>(top.positions[3] - top.positions[1]));
          return true;
        }
        return _fail(ErrorTokenCannotFollow);

      case SymCondElse:
        if (binary) return _push(_element(SymBinary, token, type));
        if (token == '?') return _pushConditional(type);
        // A further "?" was pushed above as a new conditional, so a ? b : c ? d : e groups as a ?
        // b : (c ? d : e).
        if (token == ')' || token == ',' || token == ':' || token == Token::End) {
          top.secondType = type;
          type = _reduce();
          if (type == FormulaTypeNone) return false;
          continue;
        }
        return _fail(ErrorTokenCannotFollow);

      default:
        return _fail(ErrorInconsistentState);
    }
  }
}

// --- Reductions -------------------------------------------------------------

uint8_t Parser::_reduce() {
  // A copy, because the element leaves the stack before its code is emitted.
  const StackElem element = _top();
  stack_.erase(stack_.at(-1));
  switch (element.symbol) {
    case SymLiteral:
      if (element.firstType == FormulaTypeFloat)
        _emit(Op::PushDouble, &element.floatValue);
      else
        _emit(Op::PushInt64, &element.intValue);
      return element.firstType;
    case SymName:
      return reduceActionRule3(element);
    case SymGroupDone:
      return element.firstType;
    case SymUnary: {
      const uint8_t t = element.firstType;
      switch (element.token) {
        case '+':
          return t;
        case '-':
          _emit(t == FormulaTypeInt ? Op::IntNegate : Op::FloatNegate);
          return t;
        default:  // "!" and "~" work on integers
          // A float operand is cut to an integer first, so !0.5 is 1.
          if (t == FormulaTypeFloat) _emit(Op::FloatToInt);
          _emit(element.token == '!' ? Op::LogicalNot : Op::BitNot);
          return FormulaTypeInt;
      }
    }
    case SymBinary:
      return _reduceBinary(element);
    case SymCallDone:
      return _reduceCall(element);
    case SymCondElse:
      return _reduceConditional(element);
    default:
      _fail(ErrorInconsistentState);
      return FormulaTypeNone;
  }
}

// Resolves a name used as a value. A constant is pushed inline and takes no slot; a getter or
// sub-expression takes one in the table of its type.
uint8_t Parser::reduceActionRule3(const StackElem& element) {
  auto found = variables_.find(element.name);
  if (found == variables_.end()) {
    _fail(ErrorUnknownName);
    return FormulaTypeNone;
  }
  VariableEntry& entry = found->value;
  const bool isInt = entry.type == FormulaTypeInt;
  if (entry.kind == VariableConstant) {
    _emit(isInt ? Op::PushInt64 : Op::PushDouble, &entry.value);
    return entry.type;
  }
  // Only the first use adds a slot. In x + x both pushes carry the same index, so the evaluator
  // calls the closure once per run and finds the second value cached.
  if (entry.slot == -1) {
    if (entry.kind == VariableGetter) {
      entry.slot = isInt ? byteCode_->addIntVariable(entry.intGetter)
                         : byteCode_->addFloatVariable(entry.floatGetter);
    } else {
      // The calling formula holds the sub-expression through its closure; each
      // run of the sub-expression reads its own variables afresh.
      _Ptr<ByteCode> sub = entry.expression;
      if (isInt)
        entry.slot = byteCode_->addIntVariable(
            IntVariableClosure([sub](int64_t& v) -> QXError { return sub->evaluateInt(&v, false); }));
      else
        entry.slot = byteCode_->addFloatVariable(
            FloatVariableClosure([sub](double& v) -> QXError { return sub->evaluateFloat(&v, false); }));
    }
  }
  // The index must fit one byte. Integer and float slots are counted separately, so each table can
  // hold 256, and the next one ends the compile here.
  if (entry.slot >= ByteCode::kMaxVariables) {
    _fail(ErrorTooManyVariables);
    return FormulaTypeNone;
  }
  const uint8_t index = static_cast<uint8_t>(entry.slot);
  _emit(isInt ? Op::PushIntVariable : Op::PushFloatVariable, &index);
  return entry.type;
}

// Runs with the code of both operands emitted, the right value on top. It brings the two to one
// type, emits the opcode and answers the result type; comparisons give an integer even between
// floats.
uint8_t Parser::_reduceBinary(const StackElem& element) {
  const uint8_t l = element.firstType, r = element.secondType;
  const uint8_t token = element.token;
  // The left operand lies below the right one: it is converted between swaps.
  auto convertLeft = [this](uint8_t op) {
    // With l below r, the first swap brings l to the top, the conversion changes it there and the
    // second swap restores the order.
    _emit(Op::Swap);
    _emit(op);
    _emit(Op::Swap);
  };

  bool isFloat;
  switch (token) {
    case '&': case '^': case '|':
    case Token::ShiftLeft: case Token::ShiftRight:
    case Token::LogicalAnd: case Token::LogicalOr:
      // These operators work on integers only, so float operands are cut: 6.9 & 3 is 6 & 3, which
      // is 2.
      if (l == FormulaTypeFloat) convertLeft(Op::FloatToInt);
      if (r == FormulaTypeFloat) _emit(Op::FloatToInt);
      isFloat = false;
      break;
    default:
      // In a float formula these compute in float whatever their operands:
      // 7 / 2 is 3.5 and 2 ** -1 is 0.5.
      if ((token == '/' || token == '%' || token == Token::Power) && requiredType_ == FormulaTypeFloat) {
        if (l == FormulaTypeInt) convertLeft(Op::IntToFloat);
        if (r == FormulaTypeInt) _emit(Op::IntToFloat);
        isFloat = true;
      } else if (l == r) {
        isFloat = l == FormulaTypeFloat;
      } else {
        // With mixed types the integer side is converted: 1 + 0.5 adds 1.0 and 0.5.
        if (l == FormulaTypeInt) convertLeft(Op::IntToFloat);
        if (r == FormulaTypeInt) _emit(Op::IntToFloat);
        isFloat = true;
      }
  }

  bool comparison = false;
  bool negate = false;
  bool swapOperands = false;
  uint8_t op;
  switch (token) {
    case '+': op = isFloat ? Op::FloatAdd : Op::IntAdd; break;
    case '-': op = isFloat ? Op::FloatSubtract : Op::IntSubtract; break;
    case '*': op = isFloat ? Op::FloatMultiply : Op::IntMultiply; break;
    case '/': op = isFloat ? Op::FloatDivide : Op::IntDivide; break;
    case '%': op = isFloat ? Op::FloatRemainder : Op::IntRemainder; break;
    case Token::Power: op = isFloat ? Op::FloatPower : Op::IntPower; break;
    case '=': op = isFloat ? Op::FloatEqual : Op::IntEqual; comparison = true; break;
    case '<': op = isFloat ? Op::FloatLess : Op::IntLess; comparison = true; break;
    case Token::LessEqual: op = isFloat ? Op::FloatLessEqual : Op::IntLessEqual; comparison = true; break;
    // ">" and ">=" are "<" and "<=" with the operands swapped: with NaN on
    // either side every ordered comparison is false, as in IEEE arithmetic.
    case '>': op = isFloat ? Op::FloatLess : Op::IntLess; comparison = swapOperands = true; break;
    case Token::GreaterEqual: op = isFloat ? Op::FloatLessEqual : Op::IntLessEqual; comparison = swapOperands = true; break;
    case Token::NotEqual: op = isFloat ? Op::FloatEqual : Op::IntEqual; comparison = negate = true; break;
    case '&': op = Op::BitAnd; break;
    case '|': op = Op::BitOr; break;
    case '^': op = Op::BitXor; break;
    case Token::ShiftLeft: op = Op::ShiftLeft; break;
    case Token::ShiftRight: op = Op::ShiftRight; break;
    // Both sides have already run when this opcode executes. Only a conditional skips code: x != 0
    // ? 10 / x : 0 avoids the division for x = 0, while "&&" would not.
    case Token::LogicalAnd: op = Op::LogicalAnd; break;
    case Token::LogicalOr: op = Op::LogicalOr; break;
    default:
      _fail(ErrorInconsistentState);
      return FormulaTypeNone;
  }
  // For 5 > 3 the stack becomes 3, 5, and the less-than opcode tests 3 < 5.
  if (swapOperands) _emit(Op::Swap);
  _emit(op);
  if (negate) _emit(Op::LogicalNot);
  if (comparison) return FormulaTypeInt;
  return isFloat ? FormulaTypeFloat : FormulaTypeInt;
}

// The arguments' values are already on the evaluator's stack. Names are matched exactly, case
// included, and together with the argument count: ROUND exists with one or two arguments, PI and E
// only with none.
uint8_t Parser::_reduceCall(const StackElem& element) {
  const char* name = element.name.c_str();
  auto is = [name](const char* s) { return std::strcmp(name, s) == 0; };
  const uint8_t a = element.firstType;

  if (element.argumentCount == 0) {
    if (is("PI")) _emit(Op::PushPi);
    else if (is("E")) _emit(Op::PushE);
    else return _fail(ErrorUnknownFunction), FormulaTypeNone;
    return FormulaTypeFloat;
  }
  if (element.argumentCount == 1) {
    const bool isInt = a == FormulaTypeInt;
    if (is("ABS")) {
      _emit(isInt ? Op::IntAbs : Op::FloatAbs);
      return a;
    }
    if (is("NEG")) {
      _emit(isInt ? Op::IntNegate : Op::FloatNegate);
      return a;
    }
    // The sign is an integer even for a float argument, unlike ABS and NEG, which keep the
    // argument's type.
    if (is("SGN")) {
      _emit(isInt ? Op::IntSign : Op::FloatSign);
      return FormulaTypeInt;
    }
    // Of an integer these four are the integer itself; of a float they stay
    // a float (TRUNC(1e30) is 1e30).
    if (isInt && (is("TRUNC") || is("FLOOR") || is("CEIL") || is("ROUND"))) return a;
    // Emitted before the name is known to exist; that does no harm, as an unknown name fails the
    // compile and its byte code is dropped.
    if (isInt) _emit(Op::IntToFloat);
    for (const auto& f : kFloatFunctions) {
      if (is(f.name)) {
        _emit(f.op);
        return f.resultType;
      }
    }
    _fail(ErrorUnknownFunction);
    return FormulaTypeNone;
  }
  if (element.argumentCount == 2 && is("ROUND")) {
    // The digit count lies on top, so an integer x is converted between two swaps. A float count
    // is cut below: 1.9 means one digit.
    if (a == FormulaTypeInt) {
      _emit(Op::Swap);
      _emit(Op::IntToFloat);
      _emit(Op::Swap);
    }
    if (element.secondType == FormulaTypeFloat) _emit(Op::FloatToInt);
    _emit(Op::RoundDigits);
    return FormulaTypeFloat;
  }
  _fail(ErrorUnknownFunction);
  return FormulaTypeNone;
}

// Finishes a conditional once both branches are emitted. Only one of them runs, yet the code after
// it expects a single type, so branches of different types both end as float.
uint8_t Parser::_reduceConditional(const StackElem& element) {
  const uint8_t a = element.firstType, b = element.secondType;
  uint8_t type = a;
  if (a != b) {
    type = FormulaTypeFloat;
    // Overwriting the Nop keeps the code length, so the positions and the jump already patched
    // stay right. The byte lies before the then-branch's Jump and runs only on that path.
    if (a == FormulaTypeInt) byteCode_->code[element.positions[2]] = Op::IntToFloat;
    if (b == FormulaTypeInt) _emit(Op::IntToFloat);
  }
  // The Jump's three bytes end at position 3. In 1 ? 2 : 3 it starts at 11 - 3 = 8, and with the
  // code ending at 13 its offset is 2, just past the else-branch. An else-conversion emitted above
  // is part of that distance, so the then-path skips it too.
  const int32_t jump = element.positions[3] - 3;
  byteCode_->patchJump(jump, static_cast<int16_t>(codeLength_ - element.positions[3]));
  return type;
}

}  // namespace QXC::GeniCam
