#include "krnl0lib/genicam/floatnode.h"

#include "krnl0lib/genicam/genicamerror.h"
#include "krnl0lib/genicam/genicamreader.h"
#include "krnl0lib/genicam/numbertext.h"

namespace QXC::GeniCam {

namespace {
constexpr double kDoubleMax = 1.7976931348623157e308;
}  // namespace

FloatNode::FloatNode(const GString& name) : Node(name), valueMode(kFloatModeNone), floatImp(this) {
  minimum.constant = -kDoubleMax;
  maximum.constant = kDoubleMax;
  increment.constant = 0.0;
}

bool FloatNode::setProperty(GeniCamReader& reader, int32_t code, const GString& text, const GString& attribute) {
  if (Node::setProperty(reader, code, text, attribute)) return true;
  switch (code) {
    case kElemValue:
      if (valueMode != kFloatModeNone) return false;
      value.setConstant(_textToDouble(text));
      valueMode = kFloatModeConstant;
      return true;
    case kElemPValue:
      if (valueMode != kFloatModeNone) return false;
      value.reference = reader.newReference(text);
      valueMode = kFloatModeReferenced;
      return true;
    case kElemMin:
      minimum.setConstant(_textToDouble(text));
      return true;
    case kElemMax:
      maximum.setConstant(_textToDouble(text));
      return true;
    case kElemInc:
      increment.setConstant(_textToDouble(text));
      return true;
    case kElemPMin:
      minimum.reference = reader.newReference(text);
      return true;
    case kElemPMax:
      maximum.reference = reader.newReference(text);
      return true;
    case kElemPInc:
      increment.reference = reader.newReference(text);
      return true;
    case kElemPIndex:
      if (valueMode != kFloatModeNone) return false;
      index.reference = reader.newReference(text);
      valueMode = kFloatModeIndexed;
      return true;
    case kElemValueIndexed:
      if (valueMode != kFloatModeIndexed) return false;
      indexedValues[_textToInt64(attribute)].setConstant(_textToDouble(text));
      return true;
    case kElemPValueIndexed:
      if (valueMode != kFloatModeIndexed) return false;
      indexedValues[_textToInt64(attribute)].reference = reader.newReference(text);
      return true;
    case kElemValueDefault:
      if (valueMode != kFloatModeIndexed) return false;
      valueDefault.setConstant(_textToDouble(text));
      return true;
    case kElemPValueDefault:
      if (valueMode != kFloatModeIndexed) return false;
      valueDefault.reference = reader.newReference(text);
      return true;
    default:
      return false;
  }
}

QXError FloatNode::_currentSource(FloatValueSource*& source) const {
  auto* self = const_cast<FloatNode*>(this);
  if (!_isIndexed()) {
    source = &self->value;
    return 0;
  }
  int64_t i = 0;
  QXError result = index.getValue(i);
  if (result != 0) return result;
  auto entry = self->indexedValues.find(i);
  source = entry == self->indexedValues.end() ? &self->valueDefault : &entry->value;
  return 0;
}

template <>
QXError _FloatImp<FloatNode>::getValue(double& value) const {
  const FloatNode* n = node();
  QXError result = n->_readCheck();
  if (result != 0) return result;
  FloatValueSource* source = nullptr;
  if ((result = n->_currentSource(source)) != 0) return result;
  return source->getValue(value);
}

namespace {

// A limit for a write: false when the check is skipped (the limit's node is
// not implemented).
QXError _writeLimit(const FloatValueSource& limit, double& value, bool& check) {
  check = true;
  QXError result = limit.getValue(value);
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
  if (check && !(x >= limit)) return GENICAM_BELOW_MINIMUM;
  if ((result = _writeLimit(n->maximum, limit, check)) != 0) return result;
  if (check && x > limit) return GENICAM_ABOVE_MAXIMUM;
  if (!n->_isIndexed()) return n->value.setValue(x);
  int64_t i = 0;
  if ((result = n->index.getValue(i)) != 0) return result;
  auto entry = n->indexedValues.find(i);
  if (entry == n->indexedValues.end()) return GENICAM_ACCESS_DENIED;
  return entry->value.setValue(x);
}

template <>
QXError _FloatImp<FloatNode>::getMin(double& value) const {
  QXError result = node()->_readCheck();
  return result != 0 ? result : node()->minimum.getValue(value);
}

template <>
QXError _FloatImp<FloatNode>::getMax(double& value) const {
  QXError result = node()->_readCheck();
  return result != 0 ? result : node()->maximum.getValue(value);
}

template <>
QXError _FloatImp<FloatNode>::getInc(double& value) const {
  QXError result = node()->_readCheck();
  return result != 0 ? result : node()->increment.getValue(value);
}

}  // namespace QXC::GeniCam
