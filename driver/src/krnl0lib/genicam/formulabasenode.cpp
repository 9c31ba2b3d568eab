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
  _Vector<GString> parts;
  const char* text = name.c_str();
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
      if (attribute.isEmpty()) return false;
      variables.insert(attribute, reader.newReference(text));
      return true;
    case kElemConstant:
      if (attribute.isEmpty()) return false;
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

void FormulaBaseNode::_registerVariable(Parser& parser, const GString& variable, const NodeRef& reference) {
  const IQuery* target = reference ? reference->target : nullptr;
  if (target == nullptr) {
    _logWarning("Genicam: unresolved variable '%S' in feature '%S'", variable.rep(), name.rep());
    return;
  }
  // ".Min", ".Max" and ".Inc" at the end of the name read the limits.
  const bool isMin = variable.endsWith(".Min"), isMax = variable.endsWith(".Max"), isInc = variable.endsWith(".Inc");
  switch (target->getInterfaceType()) {
    case kInterfaceInteger: {
      const IInteger* integer = target->getInteger();
      if (!integer) return;
      auto method = isMin ? &IInteger::getMin : isMax ? &IInteger::getMax : isInc ? &IInteger::getInc : &IInteger::getValue;
      parser.addIntVariable(variable, IntVariableClosure(integer, method));
      return;
    }
    case kInterfaceFloat: {
      const IFloat* floating = target->getFloat();
      if (!floating) return;
      auto method = isMin ? &IFloat::getMin : isMax ? &IFloat::getMax : isInc ? &IFloat::getInc : &IFloat::getValue;
      parser.addFloatVariable(variable, FloatVariableClosure(floating, method));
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
        parser.addIntVariable(variable, IntVariableClosure([value](int64_t& v) -> QXError {
                                v = value;
                                return QXERROR_SUCCESS;
                              }));
        return;
      }
      parser.addFloatVariable(variable, FloatVariableClosure(enumeration, &IEnumeration::getFloatValue));
      return;
    }
    case kInterfaceBoolean: {
      NodeRef held = reference;
      parser.addIntVariable(variable, IntVariableClosure([held](int64_t& v) -> QXError {
                              const IBoolean* boolean =
                                  held->target ? static_cast<const IQuery*>(held->target)->getBoolean() : nullptr;
                              if (!boolean) return GENICAM_NOT_INTEGER;
                              bool b = false;
                              const QXError rc = boolean->getValue(b);
                              if (rc == QXERROR_SUCCESS) v = b ? 1 : 0;
                              return rc;
                            }));
      return;
    }
    default:
      return;
  }
}

bool FormulaBaseNode::prepareCompile(Parser& parser) {
  for (auto i = variables.begin(); i != variables.end(); ++i) _registerVariable(parser, i->key, i->value);
  for (auto i = floatConstants.begin(); i != floatConstants.end(); ++i)
    parser.addFloatConstant(i->key, _textToDouble(i->value));
  for (auto i = intConstants.begin(); i != intConstants.end(); ++i) parser.addIntConstant(i->key, i->value);

  // In name order, so that an expression may use those that sort before it.
  const bool isFloat = getInterfaceType() == kInterfaceFloat;
  for (auto i = expressions.begin(); i != expressions.end(); ++i) {
    _Ptr<ByteCode> code;
    if (parser.compile(i->value.c_str(), code, isFloat) != QXERROR_SUCCESS) continue;
    compiledExpressions.append(code);
    parser.addExpression(i->key, code, isFloat ? FormulaTypeFloat : FormulaTypeInt);
  }
  return true;
}

void FormulaBaseNode::_clearTables() {
  variables.clear();
  floatConstants.clear();
  intConstants.clear();
  expressions.clear();
  compiledExpressions.clear();
}

}  // namespace QXC::GeniCam
