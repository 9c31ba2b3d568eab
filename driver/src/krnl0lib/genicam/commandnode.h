// "Command" features: execute writes the command value; the command is done
// once the camera has cleared or changed it.
#pragma once

#include "node.h"
#include "valuesource.h"

namespace QXC::GeniCam {

class CommandNode;

class CommandImp : public ICommand, public _InterfaceImplementationBase<CommandNode> {
 public:
  explicit CommandImp(CommandNode* node) : _InterfaceImplementationBase<CommandNode>(node) {}
  QXError execute() override;
  QXError isDone(bool& done) const override;
};

class CommandNode : public Node {
 public:
  explicit CommandNode(const GString& name) : Node(name), commandImp(this) {}

  int32_t getNodeType() const override { return kNodeTypeCommand; }
  int32_t getInterfaceType() const override { return kInterfaceCommand; }
  ICommand* getCommand() override { return &commandImp; }
  const ICommand* getCommand() const override { return &commandImp; }
  bool setProperty(GeniCamReader& reader, int32_t code, const GString& text, const GString& attribute) override;

  IntValueSource value;
  IntValueSource commandValue;
  CommandImp commandImp;
};

}  // namespace QXC::GeniCam
