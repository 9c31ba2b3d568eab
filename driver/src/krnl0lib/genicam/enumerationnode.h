// "Enumeration" features: named entries mapped onto the integer value of
// another node (or a constant), with indexes by name, value and numeric
// value. The entries belong to the node map; the enumeration only lists them.
#pragma once

#include "enumentrynode.h"
#include "ktree.h"
#include "kvector.h"
#include "node.h"
#include "valuesource.h"

namespace QXC::GeniCam {

class EnumerationNode;

// Orders the numeric index so that every key has a place: NaN, which a
// description cannot produce through the float reader but an integer-derived
// key never is either, sorts before every number.
struct _NumericKeyLess {
  bool operator()(double a, double b) const {
    if (a != a) return b == b;
    if (b != b) return false;
    return a < b;
  }
};

class EnumerationImp : public IEnumeration, public _InterfaceImplementationBase<EnumerationNode> {
 public:
  explicit EnumerationImp(EnumerationNode* node) : _InterfaceImplementationBase<EnumerationNode>(node) {}
  QXError getEntryValues(Int64Vector& values) const override;
  QXError getEntries(NodeVector& entries) const override;
  QXError setFloatValue(double value) override;
  QXError setIntValue(int64_t value) override;
  QXError setSymbolic(const GString& name) override;
  QXError getFloatValue(double& value) const override;
  QXError getIntValue(int64_t& value) const override;
  QXError getSymbolic(GString& name) const override;
  QXError getEntryValue(const GString& name, int64_t& value) const override;
};

class EnumerationNode : public Node {
 public:
  explicit EnumerationNode(const GString& name) : Node(name), enumerationImp(this) {}

  int32_t getNodeType() const override { return kNodeTypeEnumeration; }
  int32_t getInterfaceType() const override { return kInterfaceEnumeration; }
  IEnumeration* getEnumeration() override { return &enumerationImp; }
  const IEnumeration* getEnumeration() const override { return &enumerationImp; }
  bool setProperty(GeniCamReader& reader, int32_t code, const GString& text, const GString& attribute) override;

  // Registers an entry at its end tag: the first entry of a name, value or
  // numeric key stays in that index; the list keeps all.
  void addEntry(EnumEntryNode* entry);
  // The entry the numeric choice picks for x (null without entries).
  EnumEntryNode* _nearestEntry(double x) const;

  IntValueSource value;
  _Vector<EnumEntryNode*> entries;
  _Map<GString, EnumEntryNode*> nameIndex;
  _Map<int64_t, EnumEntryNode*> valueIndex;
  _Map<double, EnumEntryNode*, _NumericKeyLess> numericIndex;
  EnumerationImp enumerationImp;
};

}  // namespace QXC::GeniCam
