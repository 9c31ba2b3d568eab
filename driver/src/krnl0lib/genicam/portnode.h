// Port nodes: the end of every register access. A port node hands register
// transfers to its port object, which it does not own.
#pragma once

#include "node.h"
#include "portimp.h"
#include "valuesource.h"

namespace QXC::GeniCam {

class PortNode;

class PortImpl : public IPort, public _InterfaceImplementationBase<PortNode> {
 public:
  explicit PortImpl(PortNode* node) : _InterfaceImplementationBase<PortNode>(node) {}
  QXError read(void* buffer, uint64_t address, int64_t length) const override;
  QXError write(const void* buffer, uint64_t address, int64_t length) override;
};

class PortNode : public Node {
 public:
  explicit PortNode(const GString& name) : Node(name), portObject(nullptr), hasChunkId(false), portImpl(this) {}

  int32_t getNodeType() const override { return kNodeTypePort; }
  int32_t getInterfaceType() const override { return kInterfacePort; }
  IPort* getPort() override { return &portImpl; }
  const IPort* getPort() const override { return &portImpl; }
  bool setProperty(GeniCamReader& reader, int32_t code, const GString& text, const GString& attribute) override;

  PortImp* portObject;
  IntValueSource chunkId;
  bool hasChunkId;
  PortImpl portImpl;
};

}  // namespace QXC::GeniCam
