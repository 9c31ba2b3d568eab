// "Boolean" features: true and false mapped onto two integer values of
// another node, or a constant.
#pragma once

#include "node.h"
#include "valuesource.h"

namespace QXC::GeniCam {

// Declared ahead because the two classes need each other: BooleanImp names the node in its base,
// and the node holds a BooleanImp by value.
class BooleanNode;

enum BooleanValueMode : int32_t {
  kBoolModeFalse = 0,
  kBoolModeTrue = 1,
  kBoolModeReferenced = 2,
};

class BooleanImp : public IBoolean, public _InterfaceImplementationBase<BooleanNode> {
 public:
  explicit BooleanImp(BooleanNode* node) : _InterfaceImplementationBase<BooleanNode>(node) {}
  QXError getValue(bool& value) const override;
  QXError setValue(bool value) override;
};

class BooleanNode : public Node {
 public:
  // Until properties are parsed, the node is a constant false that maps true to 1 and false to 0.
  explicit BooleanNode(const GString& name)
      : Node(name), valueMode(kBoolModeFalse), onValue(1), offValue(0), booleanImp(this) {}

  int32_t getNodeType() const override { return kNodeTypeBoolean; }
  int32_t getInterfaceType() const override { return kInterfaceBoolean; }
  IBoolean* getBoolean() override { return &booleanImp; }
  const IBoolean* getBoolean() const override { return &booleanImp; }
  bool setProperty(GeniCamReader& reader, int32_t code, const GString& text, const GString& attribute) override;

  // Holds a BooleanValueMode. Only kBoolModeReferenced makes getValue and setValue go through
  // value; in the other modes onValue and offValue are not consulted.
  int32_t valueMode;
  IntValueSource value;
  int64_t onValue;
  int64_t offValue;
  BooleanImp booleanImp;
};

}  // namespace QXC::GeniCam
