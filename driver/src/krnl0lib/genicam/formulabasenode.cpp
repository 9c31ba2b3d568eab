/*
 * Collects the variables, constants and named sub-expressions of a formula and makes them known to
 * the parser. setProperty fills the tables as elements are read, and prepareCompile later
 * registers their contents, so the references must have their targets by then. Variables become
 * closures that follow their reference at each evaluation, except enumeration entries, whose value
 * is fixed at registration. Sub-expressions are compiled here and registered as code. _clearTables
 * empties everything again.
 */
#include "krnl0lib/genicam/formulabasenode.h"

#include "krnl0lib/frame/debuglog.h"
#include "krnl0lib/genicam/genicamerror.h"
#include "krnl0lib/genicam/genicamreader.h"
#include "krnl0lib/genicam/numbertext.h"

#include <cstring>

namespace QXC::GeniCam {

namespace {

constexpr char kEntrySeparator[] = ".Entry.";

// The non-empty parts of name between occurrences of ".Entry.".
_Vector<GString> _entryParts(const GString& name) {
  // "Mode.Entry.On" gives "Mode" and "On", while "Mode" or "Mode.Entry." gives one part, which is
  // how the caller tells an entry from the enumeration itself.
  _Vector<GString> parts;
  const char* text = name.c_str();
  // The array size includes the terminating zero, which is not part of the separator.
  const size_t separator = sizeof kEntrySeparator - 1;
  for (;;) {
    const char* next = std::strstr(text, kEntrySeparator);
    const int32_t length = next ? static_cast<int32_t>(next - text) : static_cast<int32_t>(std::strlen(text));
    if (length > 0) parts.append(GString(text, length));
    if (!next) break;
    text = next + separator;
  }
  return parts;
}

}  // namespace

bool FormulaBaseNode::setProperty(GeniCamReader& reader, int32_t code, const GString& text,
                                  const GString& attribute) {
  switch (code) {
    case kElemPVariable:
      // The attribute is the name that the formula uses, so an element without one is refused.
      if (attribute.isEmpty()) return false;
      variables.insert(attribute, reader.newReference(text));
      return true;
    case kElemConstant:
      if (attribute.isEmpty()) return false;
      // The node's type picks the table. Integer constants are converted at once, while float
      // constants keep their text until prepareCompile.
      if (getInterfaceType() == kInterfaceFloat)
        floatConstants.insert(attribute, text);
      else
        intConstants.insert(attribute, _textToInt64(text));
      return true;
    case kElemExpression:
      if (attribute.isEmpty()) return false;
      expressions.insert(attribute, text);
      return true;
    default:
      return Node::setProperty(reader, code, text, attribute);
  }
}

namespace {
enum class _VariablePart : int32_t { kValue, kMin, kMax, kInc };
}  // namespace

// Registers the full name, including any suffix: the tokenizer accepts dots within a name, so
// "Gain.Max" reaches the parser as one variable. A variable that cannot be registered is skipped,
// and a formula that uses it then fails to compile with an unknown name.
void FormulaBaseNode::_registerVariable(Parser& parser, const GString& variable, const NodeRef& reference) {
  const IQuery* target = reference ? reference->target : nullptr;
  if (target == nullptr) {
    _logWarning("Genicam: unresolved variable '%S' in feature '%S'", variable.rep(), name.rep());
    return;
  }
  // ".Min", ".Max" and ".Inc" at the end of the name read the limits.
  const bool isMin = variable.endsWith(".Min"), isMax = variable.endsWith(".Max"), isInc = variable.endsWith(".Inc");
  // Every variable is read as one more reference followed: a formula's
  // variables count towards the operation's depth, work and stack bounds
  // like any other link.
  const _VariablePart part = isMin ? _VariablePart::kMin : isMax ? _VariablePart::kMax : isInc ? _VariablePart::kInc
                                                                                                 : _VariablePart::kValue;
  // The closures capture this copy by value, because the reference parameter need not exist any
  // more when the formula is evaluated.
  NodeRef held = reference;
  switch (target->getInterfaceType()) {
    case kInterfaceInteger: {
      // The reported type alone is not enough; without the matching interface the variable is left
      // out, here without a warning.
      if (!target->getInteger()) return;
      parser.addIntVariable(variable, IntVariableClosure([held, part](int64_t& v) -> QXError {
                              // The walk is a local of the closure, so it lasts until the return
                              // and spans the read below, including any references followed within
                              // it.
                              _ReferenceWalk walk(held.get());
                              if (walk.tooDeep()) return GENICAM_STRUCTURE;
                              // The target is looked up again at each evaluation instead of being
                              // captured, so a target that is missing by then gives an error code
                              // and not a null access.
                              const IInteger* integer = held->target ? held->target->getInteger() : nullptr;
                              if (!integer) return GENICAM_NOT_INTEGER;
                              switch (part) {
                                case _VariablePart::kMin: return integer->getMin(v);
                                case _VariablePart::kMax: return integer->getMax(v);
                                case _VariablePart::kInc: return integer->getInc(v);
                                default: return integer->getValue(v);
                              }
                            }));
      return;
    }
    case kInterfaceFloat: {
      if (!target->getFloat()) return;
      // Follows the integer case, but as a float variable it also decides the arithmetic: an
      // operator that joins it with an integer computes in float.
      parser.addFloatVariable(variable, FloatVariableClosure([held, part](double& v) -> QXError {
                                _ReferenceWalk walk(held.get());
                                if (walk.tooDeep()) return GENICAM_STRUCTURE;
                                const IFloat* floating = held->target ? held->target->getFloat() : nullptr;
                                if (!floating) return GENICAM_NOT_DOUBLE;
                                switch (part) {
                                  case _VariablePart::kMin: return floating->getMin(v);
                                  case _VariablePart::kMax: return floating->getMax(v);
                                  case _VariablePart::kInc: return floating->getInc(v);
                                  default: return floating->getValue(v);
                                }
                              }));
      return;
    }
    case kInterfaceEnumeration: {
      const IEnumeration* enumeration = target->getEnumeration();
      if (!enumeration) return;
      const _Vector<GString> parts = _entryParts(variable);
      if (parts.count == 2) {
        // An entry's value is fixed when the formula compiles.
        int64_t value = 0;
        if (enumeration->getEntryValue(parts[1], value) != QXERROR_SUCCESS) {
          _logWarning("Genicam: unresolved variable '%S' in feature '%S', enum entry not existing", variable.rep(),
                      name.rep());
          return;
        }
        // Captures just the number, so evaluating it follows no reference and cannot fail.
        parser.addIntVariable(variable, IntVariableClosure([value](int64_t& v) -> QXError {
                                v = value;
                                return QXERROR_SUCCESS;
                              }));
        return;
      }
      // Without an entry part the name stands for the current value, read at each evaluation. It
      // is registered as float, so dividing it by 2 when it is 7 gives 3.5 and not 3, unless the
      // formula's integer result cuts it afterwards.
      parser.addFloatVariable(variable, FloatVariableClosure([held](double& v) -> QXError {
                                _ReferenceWalk walk(held.get());
                                if (walk.tooDeep()) return GENICAM_STRUCTURE;
                                const IEnumeration* e = held->target ? held->target->getEnumeration() : nullptr;
                                return e ? e->getFloatValue(v) : GENICAM_NOT_DOUBLE;
                              }));
      return;
    }
    case kInterfaceBoolean: {
      // Registered without first asking for the interface; a target that lacks it shows up as an
      // error when the formula is evaluated.
      parser.addIntVariable(variable, IntVariableClosure([held](int64_t& v) -> QXError {
                              _ReferenceWalk walk(held.get());
                              if (walk.tooDeep()) return GENICAM_STRUCTURE;
                              const IBoolean* boolean =
                                  held->target ? static_cast<const IQuery*>(held->target)->getBoolean() : nullptr;
                              if (!boolean) return GENICAM_NOT_INTEGER;
                              bool b = false;
                              const QXError rc = boolean->getValue(b);
                              // Gives 1 or 0 for use in integer arithmetic, and leaves v untouched
                              // when the read fails.
                              if (rc == QXERROR_SUCCESS) v = b ? 1 : 0;
                              return rc;
                            }));
      return;
    }
    default:
      return;
  }
}

// The order matters because the parser keeps the first registration of a name: a variable wins
// over a constant of the same name. Sub-expressions come last, since they can use both.
bool FormulaBaseNode::prepareCompile(Parser& parser) {
  for (auto i = variables.begin(); i != variables.end(); ++i) _registerVariable(parser, i->key, i->value);
  for (auto i = floatConstants.begin(); i != floatConstants.end(); ++i)
    parser.addFloatConstant(i->key, _textToDouble(i->value));
  for (auto i = intConstants.begin(); i != intConstants.end(); ++i) parser.addIntConstant(i->key, i->value);

  // In name order, so that an expression may use those that sort before it.
  const bool isFloat = getInterfaceType() == kInterfaceFloat;
  for (auto i = expressions.begin(); i != expressions.end(); ++i) {
    _Ptr<ByteCode> code;
    // A sub-expression that fails to compile is passed over and its name stays unknown. The result
    // is still true, and only a formula that uses the name fails. Each one is compiled for the
    // node's own result type, so "7/2" is worth 3.5 in a float node and 3 in others.
    if (parser.compile(i->value.c_str(), code, isFloat) != QXERROR_SUCCESS) continue;
    compiledExpressions.append(code);
    parser.addExpression(i->key, code, isFloat ? FormulaTypeFloat : FormulaTypeInt);
  }
  return true;
}

// Closures that are already registered hold their own copies of the references, so emptying the
// variables does not take these away from them.
void FormulaBaseNode::_clearTables() {
  variables.clear();
  floatConstants.clear();
  intConstants.clear();
  expressions.clear();
  compiledExpressions.clear();
}

}  // namespace QXC::GeniCam
