#include "krnl0lib/genicam/categorynode.h"

#include "krnl0lib/genicam/genicamreader.h"

namespace QXC::GeniCam {

bool CategoryNode::setProperty(GeniCamReader& reader, int32_t code, const GString& text, const GString& attribute) {
  if (Node::setProperty(reader, code, text, attribute)) return true;
  if (code != kElemPFeature) return false;
  features.append(reader.newReference(text));
  return true;
}

// A feature whose name named no node is left out: it has no INode to list.
QXError CategoryImp::getFeatures(NodeVector& result) const {
  const CategoryNode* n = node();
  QXError code = n->_readCheck();
  if (code != 0) return code;
  result.clear();
  for (const NodeRef& feature : n->features) {
    if (feature->target != nullptr) result.append(feature->target->getNode());
  }
  return 0;
}

}  // namespace QXC::GeniCam
