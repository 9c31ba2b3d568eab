// "Converter" and "IntConverter" features: another node's value (pValue)
// seen through a pair of formulas. Reading runs FormulaFrom over TO (the
// converted node's value); writing stores the value as FROM, runs FormulaTo
// and writes its result into the converted node.
#pragma once

#include "formulabasenode.h"

namespace QXC::GeniCam {

class ConverterNode : public FormulaBaseNode {
 public:
  explicit ConverterNode(const GString& name) : FormulaBaseNode(name), floatImp(this) {}

  int32_t getNodeType() const override { return kNodeTypeConverter; }
  int32_t getInterfaceType() const override { return kInterfaceFloat; }
  IFloat* getFloat() override { return &floatImp; }
  const IFloat* getFloat() const override { return &floatImp; }
  bool setProperty(GeniCamReader& reader, int32_t code, const GString& text, const GString& attribute) override;
  bool compile() override;

  QXError _getFrom(double& value) const;

  double from = 0.0;
  NodeRef pValue;
  GString formulaTo;
  GString formulaFrom;
  _Ptr<ByteCode> fromCode;
  _Ptr<ByteCode> toCode;
  _FloatImp<ConverterNode> floatImp;
};

class IntConverterNode : public FormulaBaseNode {
 public:
  explicit IntConverterNode(const GString& name) : FormulaBaseNode(name), integerImp(this) {}

  int32_t getNodeType() const override { return kNodeTypeIntConverter; }
  int32_t getInterfaceType() const override { return kInterfaceInteger; }
  IInteger* getInteger() override { return &integerImp; }
  const IInteger* getInteger() const override { return &integerImp; }
  bool setProperty(GeniCamReader& reader, int32_t code, const GString& text, const GString& attribute) override;
  bool compile() override;

  QXError _getFrom(int64_t& value) const;

  int64_t from = 0;
  NodeRef pValue;
  GString formulaTo;
  GString formulaFrom;
  _Ptr<ByteCode> fromCode;
  _Ptr<ByteCode> toCode;
  _IntegerImp<IntConverterNode> integerImp;
};

// The value operations of each kind, defined with the node classes.
template <>
QXError _FloatImp<ConverterNode>::getValue(double& value) const;
template <>
QXError _FloatImp<ConverterNode>::setValue(double value);
template <>
QXError _FloatImp<ConverterNode>::getMin(double& value) const;
template <>
QXError _FloatImp<ConverterNode>::getMax(double& value) const;
template <>
QXError _FloatImp<ConverterNode>::getInc(double& value) const;
template <>
QXError _IntegerImp<IntConverterNode>::getValue(int64_t& value) const;
template <>
QXError _IntegerImp<IntConverterNode>::setValue(int64_t value);
template <>
QXError _IntegerImp<IntConverterNode>::getMin(int64_t& value) const;
template <>
QXError _IntegerImp<IntConverterNode>::getMax(int64_t& value) const;
template <>
QXError _IntegerImp<IntConverterNode>::getInc(int64_t& value) const;

}  // namespace QXC::GeniCam
