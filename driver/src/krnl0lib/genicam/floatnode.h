// "Float" features: a value held in a constant, in another node, or chosen by
// an index node, with a minimum and maximum that writes must respect.
#pragma once

#include "ktree.h"
#include "node.h"
#include "valuesource.h"

namespace QXC::GeniCam {

enum FloatValueMode : uint8_t {
  kFloatModeNone = 0,
  kFloatModeConstant = 1,
  kFloatModeReferenced = 2,
  kFloatModeIndexed = 3,
};

class FloatNode : public Node {
 public:
  explicit FloatNode(const GString& name);

  int32_t getNodeType() const override { return kNodeTypeFloat; }
  int32_t getInterfaceType() const override { return kInterfaceFloat; }
  IFloat* getFloat() override { return &floatImp; }
  const IFloat* getFloat() const override { return &floatImp; }
  bool setProperty(GeniCamReader& reader, int32_t code, const GString& text, const GString& attribute) override;

  bool _isIndexed() const { return !indexedValues.empty(); }
  QXError _currentSource(FloatValueSource*& source) const;

  uint8_t valueMode;
  FloatValueSource value;
  IntValueSource index;
  _Map<int64_t, FloatValueSource> indexedValues;
  FloatValueSource valueDefault;
  FloatValueSource minimum;
  FloatValueSource maximum;
  FloatValueSource increment;
  _FloatImp<FloatNode> floatImp;
};

// The operations of FloatNode's IFloat, defined with the node class.
template <>
QXError _FloatImp<FloatNode>::getValue(double& value) const;
template <>
QXError _FloatImp<FloatNode>::setValue(double value);
template <>
QXError _FloatImp<FloatNode>::getMin(double& value) const;
template <>
QXError _FloatImp<FloatNode>::getMax(double& value) const;
template <>
QXError _FloatImp<FloatNode>::getInc(double& value) const;

}  // namespace QXC::GeniCam
