/*
 * Carries values between nodes of different interfaces and gives both value sources their reads
 * and writes. A source without a reference answers from its own constant; with one, the call runs
 * through _throughReference, which checks binding and depth and then hands the target to a lambda.
 * The lambda uses the first interface the target offers, trying the one that matches the wanted
 * type first. The target may follow references of its own, so these calls can nest. An error from
 * the target is returned unchanged.
 */
#include "krnl0lib/genicam/valuesource.h"

#include "krnl0lib/genicam/genicamerror.h"
#include "krnl0lib/genicam/numbertext.h"

namespace QXC::GeniCam {

namespace {

// fn on a reference's target, with the walk that catches reference cycles
// held around the call: unbound -> GENICAM_UNBOUND_REFERENCE; too deep (a
// cycle) -> GENICAM_STRUCTURE.
template <class Fn>
QXError _throughReference(const NodeReference* reference, Fn&& fn) {
  // Checked before fn runs, so the lambdas can use target without a null check.
  if (reference->target == nullptr) return GENICAM_UNBOUND_REFERENCE;
  // A named local, so it lasts until fn has returned. As a temporary it would end before the
  // target follows its own references, and a cycle would recurse unnoticed.
  _ReferenceWalk walk(reference);
  if (walk.tooDeep()) return GENICAM_STRUCTURE;
  return fn(reference->target);
}

}  // namespace

QXError _readAsInteger(const IQuery* target, int64_t& value) {
  if (const IInteger* integer = target->getInteger()) return integer->getValue(value);
  if (const IEnumeration* enumeration = target->getEnumeration()) return enumeration->getIntValue(value);
  if (const IBoolean* boolean = target->getBoolean()) {
    bool b = false;
    QXError result = boolean->getValue(b);
    // value is written only on success, so a failed read leaves the caller's variable alone.
    if (result == 0) value = b ? 1 : 0;
    return result;
  }
  if (const IFloat* floating = target->getFloat()) {
    double d = 0.0;
    QXError result = floating->getValue(d);
    // 2.5 becomes 3 and -2.5 becomes -3.
    if (result == 0) value = _roundHalfAway(d);
    return result;
  }
  return GENICAM_NOT_INTEGER;
}

QXError _readAsDouble(const IQuery* target, double& value) {
  // Float comes first so that a node offering several interfaces keeps its fraction.
  if (const IFloat* floating = target->getFloat()) return floating->getValue(value);
  if (const IEnumeration* enumeration = target->getEnumeration()) return enumeration->getFloatValue(value);
  if (const IBoolean* boolean = target->getBoolean()) {
    bool b = false;
    QXError result = boolean->getValue(b);
    if (result == 0) value = b ? 1.0 : 0.0;
    return result;
  }
  if (const IInteger* integer = target->getInteger()) {
    int64_t i = 0;
    QXError result = integer->getValue(i);
    // Exact up to 2^53; larger integers are rounded to the nearest double.
    if (result == 0) value = static_cast<double>(i);
    return result;
  }
  return GENICAM_NOT_DOUBLE;
}

QXError _readReferenceAsInteger(const NodeReference* reference, int64_t& value) {
  return _throughReference(reference, [&](const IQuery* target) { return _readAsInteger(target, value); });
}

QXError _readReferenceAsDouble(const NodeReference* reference, double& value) {
  return _throughReference(reference, [&](const IQuery* target) { return _readAsDouble(target, value); });
}

QXError _readIndexReference(const NodeReference* reference, int64_t& value) {
  return _throughReference(reference, [&](const IQuery* target) {
    // Must come before _readAsInteger, which would take an integer interface or the enumeration's
    // integer value. A float value of 2.5 gives 3 here.
    if (const IEnumeration* enumeration = target->getEnumeration()) {
      double d = 0.0;
      QXError result = enumeration->getFloatValue(d);
      if (result == 0) value = _roundHalfAway(d);
      return result;
    }
    return _readAsInteger(target, value);
  });
}

QXError IntValueSource::getValue(int64_t& value) const {
  if (!reference) {
    value = constant;
    return 0;
  }
  return _readIndexReference(reference.get(), value);
}

QXError IntValueSource::setValue(int64_t value) {
  if (!reference) {
    constant = value;
    return 0;
  }
  return _throughReference(reference.get(), [&](IQuery* target) {
    if (IInteger* integer = target->getInteger()) return integer->setValue(value);
    // Goes by the float value, as _readIndexReference does when reading.
    if (IEnumeration* enumeration = target->getEnumeration())
      return enumeration->setFloatValue(static_cast<double>(value));
    if (IFloat* floating = target->getFloat()) return floating->setValue(static_cast<double>(value));
    return GENICAM_NO_INTEGER_TARGET;
  });
}

QXError FloatValueSource::getValue(double& value) const {
  if (!reference) {
    value = constant;
    return 0;
  }
  return _readReferenceAsDouble(reference.get(), value);
}

QXError FloatValueSource::setValue(double value) {
  if (!reference) {
    constant = value;
    return 0;
  }
  return _throughReference(reference.get(), [&](IQuery* target) {
    if (IFloat* floating = target->getFloat()) return floating->setValue(value);
    // Drops the fraction, while reading a float as an integer rounds: 2.9 is written as 2.
    if (IInteger* integer = target->getInteger()) return integer->setValue(_truncateToInt64(value));
    // A target with only a boolean can be read as a double but not written; it falls through to
    // the error.
    if (IEnumeration* enumeration = target->getEnumeration()) return enumeration->setFloatValue(value);
    return GENICAM_NO_DOUBLE_TARGET;
  });
}

}  // namespace QXC::GeniCam
