// The carrier of a "StructReg" element's shared properties. It records every
// property element it receives; the reader replays them on each
// "StructEntry", so every entry gets the struct's address, length, port,
// access mode, byte order, sign and conditions. It never enters the node map.
#pragma once

#include "klist.h"
#include "node.h"

namespace QXC::GeniCam {

struct RecordedProperty {
  int32_t code;
  GString text;
  GString attribute;
};

class StructRegNode : public Node {
 public:
  explicit StructRegNode(const GString& name) : Node(name) {}

  int32_t getNodeType() const override { return kNodeTypeStructReg; }
  int32_t getInterfaceType() const override { return kInterfaceValueless; }
  bool setProperty(GeniCamReader& reader, int32_t code, const GString& text, const GString& attribute) override {
    recorded.append(RecordedProperty{code, text, attribute});
    return true;
  }

  _List<RecordedProperty> recorded;
};

}  // namespace QXC::GeniCam
