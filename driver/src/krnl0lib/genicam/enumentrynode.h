// One entry of an enumeration: a name, an integer value and an optional
// numeric value. Keyed in the node map with the entry prefix.
#pragma once

#include "node.h"

namespace QXC::GeniCam {

class EnumEntryNode : public Node {
 public:
  explicit EnumEntryNode(const GString& name) : Node(name), value(0), numericValue(0.0), hasNumericValue(false) {}

  int32_t getNodeType() const override { return kNodeTypeEnumEntry; }
  bool setProperty(GeniCamReader& reader, int32_t code, const GString& text, const GString& attribute) override;

  // The key of the enumeration's numeric index.
  double numericKey() const { return hasNumericValue ? numericValue : static_cast<double>(value); }

  int64_t value;
  double numericValue;
  bool hasNumericValue;
};

}  // namespace QXC::GeniCam
