/*
 * Implements an integer feature whose value is a constant, another node, or an entry chosen by an
 * index. While the description is read, setProperty uses valueMode as a small state machine, so
 * the order of the elements decides which are accepted. A write gathers the limits of the node and
 * its copy targets, checks the value once against the result, and only then writes the copies and
 * the value, so a value outside the limits changes nothing.
 */
#include "krnl0lib/genicam/integernode.h"

#include "krnl0lib/genicam/genicamerror.h"
#include "krnl0lib/genicam/genicamreader.h"
#include "krnl0lib/genicam/numbertext.h"
#include "krnl0lib/genicam/numericelements.h"

namespace QXC::GeniCam {

// Without limit elements the whole int64 range is allowed in steps of 1, so _checkLimits accepts
// every value.
IntegerNode::IntegerNode(const GString& name) : Node(name), valueMode(kIntModeNone), integerImp(this) {
  minimum.constant = INT64_MIN;
  maximum.constant = INT64_MAX;
  increment.constant = 1;
}

// False means the element was not taken in the present mode. The sequence pValueCopy A, pValue B,
// pValueCopy C passes through modes 2, 3 and 4 and leaves A in copiesBefore, B in value and C in
// copiesAfter; setValue later writes in that same order.
bool IntegerNode::setProperty(GeniCamReader& reader, int32_t code, const GString& text, const GString& attribute) {
  if (Node::setProperty(reader, code, text, attribute)) return true;
  switch (code) {
    case kElemValue:
      if (valueMode != kIntModeNone) return false;
      value.setConstant(_textToInt64(text));
      valueMode = kIntModeConstant;
      return true;
    case kElemPValue:
      if (valueMode != kIntModeNone && valueMode != kIntModeCopiesOnly) return false;
      value.reference = reader.newReference(text);
      valueMode = kIntModeReferenced;
      return true;
    case kElemPValueCopy:
      if (valueMode == kIntModeNone || valueMode == kIntModeCopiesOnly) {
        copiesBefore.append(reader.newReference(text));
        valueMode = kIntModeCopiesOnly;
        return true;
      }
      if (valueMode == kIntModeReferenced || valueMode == kIntModeReferencedWithCopies) {
        copiesAfter.append(reader.newReference(text));
        valueMode = kIntModeReferencedWithCopies;
        return true;
      }
      return false;
    case kElemPIndex:
      if (valueMode != kIntModeNone) return false;
      // In indexed mode value refers to the index node, not to the feature's value, which lives in
      // indexedValues or valueDefault. Those elements are accepted only after this one.
      value.reference = reader.newReference(text);
      valueMode = kIntModeIndexed;
      return true;
    case kElemValueIndexed:
    case kElemPValueIndexed:
    case kElemValueDefault:
    case kElemPValueDefault:
      return valueMode == kIntModeIndexed &&
             _setIndexedElement(reader, code, text, attribute, indexedValues, valueDefault);
    default:
      return _setLimitElement(reader, code, text, minimum, maximum, increment);
  }
}

QXError IntegerNode::_currentSource(IntValueSource*& source) const {
  // The constness is dropped because setValue writes through the source found here, while reading
  // uses the same lookup.
  auto* self = const_cast<IntegerNode*>(this);
  return _currentIndexedSource(value, self->value, self->indexedValues, self->valueDefault, source);
}

template <>
QXError _IntegerImp<IntegerNode>::getValue(int64_t& value) const {
  return _readCurrentValue(node(), value);
}

namespace {

// Both limits are themselves allowed. With min 3 and inc 4, the value 11 is 8 above the minimum
// and passes, while 12 is 9 above it and is off the grid. An increment of 0 means no grid and must
// skip the division.
QXError _checkLimits(int64_t v, int64_t min, int64_t max, int64_t inc) {
  if (v < min) return GENICAM_BELOW_MINIMUM;
  if (v > max) return GENICAM_ABOVE_MAXIMUM;
  // The grid starts at the minimum. v >= min here, so the unsigned
  // difference is exact, and a multiple of inc is a multiple of |inc| (no
  // signed division that could overflow for a hostile increment).
  uint64_t distance = static_cast<uint64_t>(v) - static_cast<uint64_t>(min);
  uint64_t step = inc >= 0 ? static_cast<uint64_t>(inc) : uint64_t{0} - static_cast<uint64_t>(inc);
  if (step != 0 && distance % step != 0) return GENICAM_OFF_GRID;
  return 0;
}

// Tightens the caller's limits in place: the minimum can only rise and the maximum only fall. If
// they cross, _checkLimits refuses every value.
QXError _narrowByCopy(const NodeRef& copy, int64_t& min, int64_t& max, int64_t& inc) {
  if (copy->target == nullptr) return GENICAM_UNBOUND_REFERENCE;
  // Stays open for the limit calls below, so copy targets that lead back here end in
  // GENICAM_STRUCTURE instead of endless recursion.
  _ReferenceWalk walk(copy.get());
  if (walk.tooDeep()) return GENICAM_STRUCTURE;
  IInteger* target = copy->target->getInteger();
  if (target == nullptr) return GENICAM_NOT_DOUBLE;
  int64_t tmin = 0;
  int64_t tmax = 0;
  int64_t tinc = 0;
  QXError result;
  if ((result = target->getMin(tmin)) != 0) return result;
  if ((result = target->getMax(tmax)) != 0) return result;
  if ((result = target->getInc(tinc)) != 0) return result;
  if (tmin > min) min = tmin;
  if (tmax < max) max = tmax;
  // An increment above 1 is never merged with a different one. Starting from 1, a copy with 4 sets
  // 4; a further copy with 8 is then a conflict, though 8 is a multiple of 4.
  if (tinc != 0 && tinc != inc) {
    if (inc > 1) return GENICAM_ACCESS_DENIED;
    inc = tinc;
  }
  return 0;
}

// Dereferences the target unchecked, so _narrowByCopy must have accepted this copy first; it
// refuses unbound references and targets without an integer interface.
QXError _writeCopy(const NodeRef& copy, int64_t v) {
  _ReferenceWalk walk(copy.get());
  if (walk.tooDeep()) return GENICAM_STRUCTURE;
  return copy->target->getInteger()->setValue(v);
}

}  // namespace

bool IntegerNode::_valueWritable() const {
  const NodeReference* reference = value.reference.get();
  // A constant or an unbound reference does not bar writing at this point.
  if (reference == nullptr || reference->target == nullptr) return true;
  // A chain too deep (a cycle) is left to the write itself, which fails
  // with the structure code.
  _ReferenceWalk walk(reference);
  if (walk.tooDeep()) return true;
  return reference->target->getNode()->isWritable();
}

template <>
QXError _IntegerImp<IntegerNode>::setValue(int64_t v) {
  IntegerNode* n = node();
  QXError result = n->_writeCheck();
  if (result != 0) return result;
  int64_t min = 0;
  int64_t max = 0;
  int64_t inc = 0;
  if ((result = n->minimum.getValue(min)) != 0) return result;
  if ((result = n->maximum.getValue(max)) != 0) return result;
  if ((result = n->increment.getValue(inc)) != 0) return result;
  // No copies need handling here: setProperty accepts pIndex only before any copy and refuses
  // pValueCopy afterwards.
  if (n->_isIndexed()) {
    IntValueSource* source = nullptr;
    if ((result = n->_currentSource(source)) != 0) return result;
    if ((result = _checkLimits(v, min, max, inc)) != 0) return result;
    return source->setValue(v);
  }
  // All copies are examined before anything is written. The narrowed minimum is also the start of
  // the grid: own limits 0 and 1 with a copy of minimum 2 and increment 4 allow 2, 6, 10.
  for (const NodeRef& copy : n->copiesBefore) {
    if ((result = _narrowByCopy(copy, min, max, inc)) != 0) return result;
  }
  for (const NodeRef& copy : n->copiesAfter) {
    if ((result = _narrowByCopy(copy, min, max, inc)) != 0) return result;
  }
  if ((result = _checkLimits(v, min, max, inc)) != 0) return result;
  // The first failing write ends the sequence, and writes already made are not undone.
  for (const NodeRef& copy : n->copiesBefore) {
    if ((result = _writeCopy(copy, v)) != 0) return result;
  }
  if ((result = n->value.setValue(v)) != 0) return result;
  for (const NodeRef& copy : n->copiesAfter) {
    if ((result = _writeCopy(copy, v)) != 0) return result;
  }
  return 0;
}

template <>
QXError _IntegerImp<IntegerNode>::getMin(int64_t& value) const {
  return _readLimit(node(), node()->minimum, value);
}

template <>
QXError _IntegerImp<IntegerNode>::getMax(int64_t& value) const {
  return _readLimit(node(), node()->maximum, value);
}

template <>
QXError _IntegerImp<IntegerNode>::getInc(int64_t& value) const {
  return _readLimit(node(), node()->increment, value);
}

}  // namespace QXC::GeniCam
