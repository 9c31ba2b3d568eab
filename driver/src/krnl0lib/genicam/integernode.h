// "Integer" features: a value held in a constant, in another node ("pValue"),
// or in one of several places chosen by an index node ("pIndex"), with
// limits that writes must respect, and optional copy targets ("pValueCopy")
// that mirror every write and narrow the limits.
#pragma once

#include "klist.h"
#include "ktree.h"
#include "node.h"
#include "valuesource.h"

namespace QXC::GeniCam {

enum IntegerValueMode : uint8_t {
  kIntModeNone = 0,
  kIntModeConstant = 1,
  kIntModeCopiesOnly = 2,
  kIntModeReferenced = 3,
  kIntModeReferencedWithCopies = 4,
  kIntModeIndexed = 5,
};

class IntegerNode : public Node {
 public:
  explicit IntegerNode(const GString& name);

  int32_t getNodeType() const override { return kNodeTypeInteger; }
  int32_t getInterfaceType() const override { return kInterfaceInteger; }
  IInteger* getInteger() override { return &integerImp; }
  const IInteger* getInteger() const override { return &integerImp; }
  bool setProperty(GeniCamReader& reader, int32_t code, const GString& text, const GString& attribute) override;
  // Through pValue: writable when the node it names is.
  bool _valueWritable() const override;

  bool _isIndexed() const { return !indexedValues.empty(); }
  // The source that reading uses now: the value source, or the entry of the
  // index's current value (the default without one).
  QXError _currentSource(IntValueSource*& source) const;

  uint8_t valueMode;
  _List<NodeRef> copiesBefore;
  IntValueSource value;
  _List<NodeRef> copiesAfter;
  _Map<int64_t, IntValueSource> indexedValues;
  IntValueSource valueDefault;
  IntValueSource minimum;
  IntValueSource maximum;
  IntValueSource increment;
  _IntegerImp<IntegerNode> integerImp;
};

// The operations of IntegerNode's IInteger, defined with the node class.
template <>
QXError _IntegerImp<IntegerNode>::getValue(int64_t& value) const;
template <>
QXError _IntegerImp<IntegerNode>::setValue(int64_t value);
template <>
QXError _IntegerImp<IntegerNode>::getMin(int64_t& value) const;
template <>
QXError _IntegerImp<IntegerNode>::getMax(int64_t& value) const;
template <>
QXError _IntegerImp<IntegerNode>::getInc(int64_t& value) const;

}  // namespace QXC::GeniCam
