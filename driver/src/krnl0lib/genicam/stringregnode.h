// String registers: a text of at most 1024 bytes, ended by the first zero
// byte when there is one.
#pragma once

#include "registernode.h"

namespace QXC::GeniCam {

constexpr int64_t kMaxStringRegBytes = 1024;

class StringRegNode : public RegisterNode {
 public:
  explicit StringRegNode(const GString& name) : RegisterNode(name), stringImp(this) {}

  int32_t getNodeType() const override { return kNodeTypeStringReg; }
  int32_t getInterfaceType() const override { return kInterfaceString; }
  IString* getString() override { return &stringImp; }
  const IString* getString() const override { return &stringImp; }

  _StringImp<StringRegNode> stringImp;
};

// The operations of StringRegNode's IString, defined with the node class.
template <>
QXError _StringImp<StringRegNode>::getValue(GString& value) const;
template <>
QXError _StringImp<StringRegNode>::setValue(const GString& value);

}  // namespace QXC::GeniCam
