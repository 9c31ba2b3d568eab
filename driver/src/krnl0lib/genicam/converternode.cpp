/*
 * Presents another node's value through a pair of compiled formulas, once for doubles and once for
 * 64-bit integers. setProperty collects the reference and formula texts, and compile turns them
 * into byte code after the reference has been bound. A read evaluates fromCode, which pulls TO
 * from the converted node. A write stores its value in the node's from field, evaluates toCode,
 * which pulls FROM from that field, and passes the result on. The templates hold the logic shared
 * by both kinds, so the node classes differ mainly in their number type and constants.
 */
#include "krnl0lib/genicam/converternode.h"

#include "krnl0lib/frame/debuglog.h"
#include "krnl0lib/genicam/genicamerror.h"
#include "krnl0lib/genicam/genicamreader.h"
#include "krnl0lib/genicam/valuesource.h"

#include <limits>
#include <type_traits>

namespace QXC::GeniCam {

namespace {

// "TO": the converted node read as an integer or as a double, by its kind.
QXError _readToAsInteger(const NodeRef& reference, int64_t& value) {
  return _readReferenceAsInteger(reference.get(), value);
}
QXError _readToAsDouble(const NodeRef& reference, double& value) {
  return _readReferenceAsDouble(reference.get(), value);
}

// Makes the converted node's value available to the formulas as TO. The closures run when a
// formula is evaluated, after this call has returned, so they capture their own copy of the
// reference. The caller must have checked that the target is bound, since it is dereferenced here.
void _registerTo(Parser& parser, const NodeRef& pValue) {
  NodeRef held = pValue;
  // The target's kind fixes the type of TO: booleans and integers enter as integers, enumerations
  // and floats as doubles. For other kinds no TO is registered.
  switch (pValue->target->getInterfaceType()) {
    case kInterfaceBoolean:
    case kInterfaceInteger:
      parser.addIntVariable(GString("TO"),
                            IntVariableClosure([held](int64_t& v) -> QXError { return _readToAsInteger(held, v); }));
      break;
    case kInterfaceEnumeration:
    case kInterfaceFloat:
      parser.addFloatVariable(GString("TO"),
                              FloatVariableClosure([held](double& v) -> QXError { return _readToAsDouble(held, v); }));
      break;
    default:
      break;
  }
}

// A reference can exist while its target is still null, so both levels are tested.
bool _isBound(const NodeRef& reference) { return reference && reference->target; }

// The elements of the two converter kinds; false for any other.
template <typename N>
bool _converterProperty(N& node, GeniCamReader& reader, int32_t code, const GString& text) {
  switch (code) {
    case kElemPValue:
      node.pValue = reader.newReference(text);
      return true;
    case kElemFormulaTo:
      node.formulaTo = text;
      return true;
    case kElemFormulaFrom:
      node.formulaFrom = text;
      return true;
    default:
      return false;
  }
}

// Compiles both formulas of a converter whose pValue is bound; the FROM and
// TO variables and the constants are registered by the caller.
template <typename N>
void _compileFormulas(N& node, Parser& parser, bool fromIsFloat, const char* kind) {
  node.prepareCompile(parser);
  // fromIsFloat is the result type the converter itself offers: true for Converter, false for
  // IntConverter.
  QXError rc = parser.compile(node.formulaFrom.c_str(), node.fromCode, fromIsFloat);
  if (rc != QXERROR_SUCCESS)
    _logWarning("Genicam: unable to interpret formula (from) for %s '%S', error=%08X", kind, node.name.rep(), rc);
  // The TO formula computes what the converted node takes.
  const bool toIsFloat = node.pValue->target->getInterfaceType() == kInterfaceFloat;
  rc = parser.compile(node.formulaTo.c_str(), node.toCode, toIsFloat);
  if (rc != QXERROR_SUCCESS)
    _logWarning("Genicam: unable to interpret formula (to) for %s '%S', error=%08X", kind, node.name.rep(), rc);
  // The texts are dropped once compiled, after the warnings have been logged. A second compile()
  // would find empty formulas, so it must run once per node.
  node.formulaTo = _emptyString<char>();
  node.formulaFrom = _emptyString<char>();
  node._clearTables();
}

// The inverse path: the value is stored as FROM, and FormulaTo computes the
// value that the converted node is given, through its float interface when
// its kind is float, else through its integer interface.
template <typename N, typename T>
QXError _writeThroughTo(N* node, T value) {
  if (QXError rc = node->_writeCheck()) return rc;
  if (!node->toCode) return GENICAM_NO_REPRESENTATION;
  if (!_isBound(node->pValue)) return GENICAM_UNBOUND_REFERENCE;
  // This must come before the evaluation, because the byte code fetches FROM through _getFrom,
  // which returns this field.
  node->from = value;
  // A converter that writes itself through other nodes ends at the depth
  // limit instead of recursing without end.
  _ReferenceWalk walk(node->pValue.get());
  if (walk.tooDeep()) return GENICAM_STRUCTURE;
  IQuery* target = node->pValue->target;
  if (target->getInterfaceType() == kInterfaceFloat) {
    IFloat* floating = target->getFloat();
    if (!floating) return GENICAM_NO_DOUBLE_TARGET;
    // The result goes through a local, so a failed evaluation returns before the converted node is
    // touched.
    double result = 0;
    if (QXError rc = node->toCode->evaluateFloat(&result)) return rc;
    return floating->setValue(result);
  }
  // A target without an integer interface (a boolean, an enumeration) is not
  // written through one it lacks.
  IInteger* integer = target->getInteger();
  if (!integer) return GENICAM_NO_INTEGER_TARGET;
  int64_t result = 0;
  if (QXError rc = node->toCode->evaluateInt(&result)) return rc;
  return integer->setValue(result);
}

template <typename N, typename T>
QXError _readThroughFrom(const N* node, T& value) {
  if (QXError rc = node->_readCheck()) return rc;
  if (!node->fromCode) return GENICAM_NO_REPRESENTATION;
  // Marks the node as being evaluated until this function returns. A formula that leads back to
  // the same node is then detected as re-entered and fails instead of recursing.
  FormulaBaseNode::_Evaluation evaluation(node);
  if (evaluation.reentered()) return GENICAM_STRUCTURE;
  // The branch is chosen at compile time because the two evaluators take different pointer types,
  // and only the matching one compiles for T.
  if constexpr (std::is_same_v<T, double>)
    return node->fromCode->evaluateFloat(&value);
  else
    return node->fromCode->evaluateInt(&value);
}

}  // namespace

// --- Converter --------------------------------------------------------------

bool ConverterNode::setProperty(GeniCamReader& reader, int32_t code, const GString& text,
                                const GString& attribute) {
  // The converter's own elements are tried first, and everything else falls to the base class.
  if (_converterProperty(*this, reader, code, text)) return true;
  return FormulaBaseNode::setProperty(reader, code, text, attribute);
}

QXError ConverterNode::_getFrom(double& value) const {
  value = from;
  return QXERROR_SUCCESS;
}

// Returns false for an unbound pValue and compiles nothing, so later reads and writes that pass
// the access check report GENICAM_NO_REPRESENTATION.
bool ConverterNode::compile() {
  if (!_isBound(pValue)) return false;
  Parser parser;
  // Variables and constants must be registered before _compileFormulas, which resolves the names
  // in the formula texts.
  _registerTo(parser, pValue);
  parser.addFloatVariable(GString("FROM"), FloatVariableClosure(this, &ConverterNode::_getFrom));
  parser.addFloatConstant(GString("PI"), kFormulaPi);
  parser.addFloatConstant(GString("E"), kFormulaE);
  _compileFormulas(*this, parser, true, "Converter");
  return true;
}

template <>
QXError _FloatImp<ConverterNode>::getValue(double& value) const {
  return _readThroughFrom(node(), value);
}

template <>
QXError _FloatImp<ConverterNode>::setValue(double value) {
  return _writeThroughTo(node(), value);
}

template <>
QXError _FloatImp<ConverterNode>::getMin(double& value) const {
  // lowest() is the most negative double, whereas min() would be the smallest positive normal one.
  // The limits span the whole type and are not derived from the converted node.
  value = std::numeric_limits<double>::lowest();
  return QXERROR_SUCCESS;
}

template <>
QXError _FloatImp<ConverterNode>::getMax(double& value) const {
  value = std::numeric_limits<double>::max();
  return QXERROR_SUCCESS;
}

template <>
QXError _FloatImp<ConverterNode>::getInc(double& value) const {
  value = 0.0;
  return QXERROR_SUCCESS;
}

// --- IntConverter -----------------------------------------------------------

bool IntConverterNode::setProperty(GeniCamReader& reader, int32_t code, const GString& text,
                                   const GString& attribute) {
  if (_converterProperty(*this, reader, code, text)) return true;
  return FormulaBaseNode::setProperty(reader, code, text, attribute);
}

QXError IntConverterNode::_getFrom(int64_t& value) const {
  value = from;
  return QXERROR_SUCCESS;
}

// Works like ConverterNode::compile, but FROM is an integer, FormulaFrom is compiled for an
// integer result, and PI and E are not registered here.
bool IntConverterNode::compile() {
  if (!_isBound(pValue)) return false;
  Parser parser;
  _registerTo(parser, pValue);
  parser.addIntVariable(GString("FROM"), IntVariableClosure(this, &IntConverterNode::_getFrom));
  _compileFormulas(*this, parser, false, "IntConverter");
  return true;
}

template <>
QXError _IntegerImp<IntConverterNode>::getValue(int64_t& value) const {
  return _readThroughFrom(node(), value);
}

template <>
QXError _IntegerImp<IntConverterNode>::setValue(int64_t value) {
  return _writeThroughTo(node(), value);
}

template <>
QXError _IntegerImp<IntConverterNode>::getMin(int64_t& value) const {
  value = std::numeric_limits<int64_t>::min();
  return QXERROR_SUCCESS;
}

template <>
QXError _IntegerImp<IntConverterNode>::getMax(int64_t& value) const {
  value = std::numeric_limits<int64_t>::max();
  return QXERROR_SUCCESS;
}

template <>
QXError _IntegerImp<IntConverterNode>::getInc(int64_t& value) const {
  // Neighbouring integers differ by 1, whereas the float converter reports 0.
  value = 1;
  return QXERROR_SUCCESS;
}

}  // namespace QXC::GeniCam
