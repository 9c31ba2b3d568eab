// "SwissKnife" and "IntSwissKnife" features: a read-only value computed by a
// formula over other nodes, as a double or as an int64.
#pragma once

#include "formulabasenode.h"

namespace QXC::GeniCam {

class SwissKnifeNode : public FormulaBaseNode {
 public:
  explicit SwissKnifeNode(const GString& name) : FormulaBaseNode(name), floatImp(this) {}

  int32_t getNodeType() const override { return kNodeTypeSwissKnife; }
  int32_t getInterfaceType() const override { return kInterfaceFloat; }
  IFloat* getFloat() override { return &floatImp; }
  const IFloat* getFloat() const override { return &floatImp; }
  bool setProperty(GeniCamReader& reader, int32_t code, const GString& text, const GString& attribute) override;
  bool compile() override;
  // A formula's result: read-only whatever the access mode says.
  bool _valueWritable() const override { return false; }

  GString formula;
  _Ptr<ByteCode> byteCode;
  _FloatImp<SwissKnifeNode> floatImp;
};

class IntSwissKnifeNode : public FormulaBaseNode {
 public:
  explicit IntSwissKnifeNode(const GString& name) : FormulaBaseNode(name), integerImp(this) {}

  int32_t getNodeType() const override { return kNodeTypeIntSwissKnife; }
  int32_t getInterfaceType() const override { return kInterfaceInteger; }
  IInteger* getInteger() override { return &integerImp; }
  const IInteger* getInteger() const override { return &integerImp; }
  bool setProperty(GeniCamReader& reader, int32_t code, const GString& text, const GString& attribute) override;
  bool compile() override;
  // A formula's result: read-only whatever the access mode says.
  bool _valueWritable() const override { return false; }

  GString formula;
  _Ptr<ByteCode> byteCode;
  _IntegerImp<IntSwissKnifeNode> integerImp;
};

// The value operations of each kind, defined with the node classes.
template <>
QXError _FloatImp<SwissKnifeNode>::getValue(double& value) const;
template <>
QXError _FloatImp<SwissKnifeNode>::setValue(double value);
template <>
QXError _FloatImp<SwissKnifeNode>::getMin(double& value) const;
template <>
QXError _FloatImp<SwissKnifeNode>::getMax(double& value) const;
template <>
QXError _FloatImp<SwissKnifeNode>::getInc(double& value) const;
template <>
QXError _IntegerImp<IntSwissKnifeNode>::getValue(int64_t& value) const;
template <>
QXError _IntegerImp<IntSwissKnifeNode>::setValue(int64_t value);
template <>
QXError _IntegerImp<IntSwissKnifeNode>::getMin(int64_t& value) const;
template <>
QXError _IntegerImp<IntSwissKnifeNode>::getMax(int64_t& value) const;
template <>
QXError _IntegerImp<IntSwissKnifeNode>::getInc(int64_t& value) const;

}  // namespace QXC::GeniCam
