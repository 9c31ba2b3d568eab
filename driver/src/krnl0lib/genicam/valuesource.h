// Value sources, the two forms of a node property (a constant element such
// as "Value" or a reference element such as "pValue"; a present reference
// wins), and the conversions by which one node reads and writes another.
#pragma once

#include "interfaces.h"
#include "nodereference.h"

#include <cstdint>

namespace QXC::GeniCam {

// Reading a node as an integer: its integer, enumeration (integer value),
// boolean (0 or 1) or float (rounded half away from zero) interface, in that
// order; GENICAM_NOT_INTEGER when it has none.
QXError _readAsInteger(const IQuery* target, int64_t& value);
// Reading a node as a double: float, enumeration (float value), boolean,
// integer; GENICAM_NOT_DOUBLE when it has none.
QXError _readAsDouble(const IQuery* target, double& value);

// The same through a reference: unbound -> GENICAM_UNBOUND_REFERENCE; too
// deep (a cycle) -> GENICAM_STRUCTURE.
QXError _readReferenceAsInteger(const NodeReference* reference, int64_t& value);
QXError _readReferenceAsDouble(const NodeReference* reference, double& value);

// The integer reading of a value source's reference, except that a node
// offering an enumeration gives its float value rounded half away from zero.
QXError _readIndexReference(const NodeReference* reference, int64_t& value);

struct IntValueSource {
  NodeRef reference;
  int64_t constant = 0;

  // Setting the constant drops the reference.
  void setConstant(int64_t value) {
    constant = value;
    reference.reset();
  }
  void setReference(const NodeRef& r) { reference = r; }

  // No reference: the constant. A reference: _readIndexReference.
  QXError getValue(int64_t& value) const;
  // No reference: the constant becomes value. A reference: the target's
  // integer setValue, else its enumeration setFloatValue, else its float
  // setValue; GENICAM_NO_INTEGER_TARGET when it has none.
  QXError setValue(int64_t value);
};

struct FloatValueSource {
  NodeRef reference;
  double constant = 0.0;

  void setConstant(double value) {
    constant = value;
    reference.reset();
  }
  void setReference(const NodeRef& r) { reference = r; }

  // No reference: the constant; otherwise the target read as a double.
  QXError getValue(double& value) const;
  // No reference: the constant becomes value. A reference: float setValue,
  // else integer setValue (truncated), else enumeration setFloatValue;
  // GENICAM_NO_DOUBLE_TARGET when none.
  QXError setValue(double value);
};

}  // namespace QXC::GeniCam
