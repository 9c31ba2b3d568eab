// "Category" nodes: the features that belong together, in document order.
#pragma once

#include "kvector.h"
#include "node.h"

namespace QXC::GeniCam {

// CategoryImp needs this name for its base before the node, which contains a CategoryImp by value,
// can be defined.
class CategoryNode;

class CategoryImp : public ICategory, public _InterfaceImplementationBase<CategoryNode> {
 public:
  explicit CategoryImp(CategoryNode* node) : _InterfaceImplementationBase<CategoryNode>(node) {}
  QXError getFeatures(NodeVector& features) const override;
};

class CategoryNode : public Node {
 public:
  explicit CategoryNode(const GString& name) : Node(name), categoryImp(this) {}

  int32_t getNodeType() const override { return kNodeTypeCategory; }
  int32_t getInterfaceType() const override { return kInterfaceCategory; }
  ICategory* getCategory() override { return &categoryImp; }
  const ICategory* getCategory() const override { return &categoryImp; }
  bool setProperty(GeniCamReader& reader, int32_t code, const GString& text, const GString& attribute) override;

  // Filled in the order setProperty meets the elements, with duplicates kept. An entry may have a
  // null target, so check it before use, as getFeatures does.
  _Vector<NodeRef> features;
  // Part of the node, so pointers from getCategory are valid only while the node lives.
  CategoryImp categoryImp;
};

}  // namespace QXC::GeniCam
