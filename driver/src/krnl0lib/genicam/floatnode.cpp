/*
 * Holds a floating-point feature whose value comes from a constant, another node or a table chosen
 * by an index node. setProperty fixes that mode while the description is read. Reads resolve the
 * current source through shared helpers, while writes check access, then both limits, and only
 * then store the value.
 */
#include "krnl0lib/genicam/floatnode.h"

#include "krnl0lib/genicam/genicamerror.h"
#include "krnl0lib/genicam/genicamreader.h"
#include "krnl0lib/genicam/numbertext.h"
#include "krnl0lib/genicam/numericelements.h"

namespace QXC::GeniCam {

namespace {
constexpr double kDoubleMax = 1.7976931348623157e308;
}  // namespace

FloatNode::FloatNode(const GString& name) : Node(name), valueMode(kFloatModeNone), floatImp(this) {
  // The default limits span all finite doubles, so a feature without limit elements still rejects
  // infinities.
  minimum.constant = -kDoubleMax;
  maximum.constant = kDoubleMax;
  increment.constant = 0.0;
}

bool FloatNode::setProperty(GeniCamReader& reader, int32_t code, const GString& text, const GString& attribute) {
  if (Node::setProperty(reader, code, text, attribute)) return true;
  switch (code) {
    case kElemValue:
      // The first of Value, pValue and pIndex fixes the mode, and a later one is refused with
      // false.
      if (valueMode != kFloatModeNone) return false;
      value.setConstant(_textToDouble(text));
      valueMode = kFloatModeConstant;
      return true;
    case kElemPValue:
      if (valueMode != kFloatModeNone) return false;
      value.reference = reader.newReference(text);
      valueMode = kFloatModeReferenced;
      return true;
    case kElemPIndex:
      if (valueMode != kFloatModeNone) return false;
      index.reference = reader.newReference(text);
      valueMode = kFloatModeIndexed;
      return true;
    case kElemValueIndexed:
    case kElemPValueIndexed:
    case kElemValueDefault:
    case kElemPValueDefault:
      // Indexed and default values are accepted only after pIndex, so element order matters.
      return valueMode == kFloatModeIndexed &&
             _setIndexedElement(reader, code, text, attribute, indexedValues, valueDefault);
    default:
      return _setLimitElement(reader, code, text, minimum, maximum, increment);
  }
}

QXError FloatNode::_currentSource(FloatValueSource*& source) const {
  // The shared lookup hands out a mutable source, hence the cast in this const method.
  auto* self = const_cast<FloatNode*>(this);
  return _currentIndexedSource(index, self->value, self->indexedValues, self->valueDefault, source);
}

template <>
QXError _FloatImp<FloatNode>::getValue(double& value) const {
  return _readCurrentValue(node(), value);
}

namespace {

// A limit for a write: false when the check is skipped (the limit's node is
// not implemented).
QXError _writeLimit(const FloatValueSource& limit, double& value, bool& check) {
  check = true;
  QXError result = limit.getValue(value);
  // Only a limit taken from another node can be skipped this way. Any other error is returned and
  // stops the write.
  if (result == GENICAM_NOT_IMPLEMENTED && limit.reference) {
    check = false;
    return 0;
  }
  return result;
}

}  // namespace

template <>
QXError _FloatImp<FloatNode>::setValue(double x) {
  FloatNode* n = node();
  QXError result = n->_writeCheck();
  if (result != 0) return result;
  double limit = 0.0;
  bool check = true;
  if ((result = _writeLimit(n->minimum, limit, check)) != 0) return result;
  // The negated comparison also catches NaN, for which x < limit would be false and let it pass.
  if (check && !(x >= limit)) return GENICAM_BELOW_MINIMUM;
  if ((result = _writeLimit(n->maximum, limit, check)) != 0) return result;
  if (check && x > limit) return GENICAM_ABOVE_MAXIMUM;
  if (!n->_isIndexed()) return n->value.setValue(x);
  int64_t i = 0;
  if ((result = n->index.getValue(i)) != 0) return result;
  auto entry = n->indexedValues.find(i);
  // Only listed indexes are writable. With entries 0 and 1, an index of 3 is refused and
  // valueDefault is not written.
  if (entry == n->indexedValues.end()) return GENICAM_ACCESS_DENIED;
  return entry->value.setValue(x);
}

template <>
QXError _FloatImp<FloatNode>::getMin(double& value) const {
  return _readLimit(node(), node()->minimum, value);
}

template <>
QXError _FloatImp<FloatNode>::getMax(double& value) const {
  return _readLimit(node(), node()->maximum, value);
}

template <>
QXError _FloatImp<FloatNode>::getInc(double& value) const {
  return _readLimit(node(), node()->increment, value);
}

}  // namespace QXC::GeniCam
