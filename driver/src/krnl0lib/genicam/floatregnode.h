// Float registers: an IEEE single (4 bytes) or double (8 bytes) in the
// register's byte order.
#pragma once

#include "registernode.h"

namespace QXC::GeniCam {

class FloatRegNode : public RegisterNode {
 public:
  explicit FloatRegNode(const GString& name);

  int32_t getNodeType() const override { return kNodeTypeFloatReg; }
  int32_t getInterfaceType() const override { return kInterfaceFloat; }
  IFloat* getFloat() override { return &floatImp; }
  const IFloat* getFloat() const override { return &floatImp; }
  bool setProperty(GeniCamReader& reader, int32_t code, const GString& text, const GString& attribute) override;

  bool bigEndian;
  _FloatImp<FloatRegNode> floatImp;
};

// The operations of FloatRegNode's IFloat, defined with the node class.
template <>
QXError _FloatImp<FloatRegNode>::getValue(double& value) const;
template <>
QXError _FloatImp<FloatRegNode>::setValue(double value);
template <>
QXError _FloatImp<FloatRegNode>::getMin(double& value) const;
template <>
QXError _FloatImp<FloatRegNode>::getMax(double& value) const;
template <>
QXError _FloatImp<FloatRegNode>::getInc(double& value) const;

}  // namespace QXC::GeniCam
