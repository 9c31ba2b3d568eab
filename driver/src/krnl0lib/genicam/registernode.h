// Register nodes: the nodes that touch camera memory. A register names an
// address (a sum of constant and computed terms), a length and a port node;
// its IRegister reads and writes that many bytes there through the port.
#pragma once

#include "klist.h"
#include "node.h"
#include "valuesource.h"

#include <cstdint>

namespace QXC::GeniCam {

class RegisterNode;

// One term of a register's address: "Address" (constant), "pAddress" or an
// inline "IntSwissKnife" (reference), or "pIndex" (reference scaled by its
// offset, or by the register length without one).
struct AddressTerm {
  IntValueSource source;
  IntValueSource offset;
  bool isIndex = false;
  bool hasOffset = false;
};

class RegisterImp : public IRegister, public _InterfaceImplementationBase<RegisterNode> {
 public:
  explicit RegisterImp(RegisterNode* node) : _InterfaceImplementationBase<RegisterNode>(node) {}
  QXError get(void* buffer, int64_t length) const override;
  QXError set(const void* buffer, int64_t length) override;
  QXError getAddress(int64_t& address) const override;
  QXError getLength(int64_t& length) const override;
};

class RegisterNode : public Node {
 public:
  // Registers start with access mode 0: their "AccessMode" gives them one.
  explicit RegisterNode(const GString& name);

  int32_t getNodeType() const override { return kNodeTypeRegister; }
  int32_t getInterfaceType() const override { return kInterfaceRegister; }
  IRegister* getRegister() override { return &registerImp; }
  const IRegister* getRegister() const override { return &registerImp; }
  bool setProperty(GeniCamReader& reader, int32_t code, const GString& text, const GString& attribute) override;

  // The port interface of the port node, for reading (const) or writing;
  // failures: GENICAM_NO_PORT when "pPort" is missing or unbound,
  // noInterface when the port node offers no port interface.
  QXError _readPort(const IPort*& port, QXError noInterface) const;
  QXError _writePort(IPort*& port, QXError noInterface) const;

  IntValueSource length;
  _List<AddressTerm> addressTerms;
  NodeRef port;
  RegisterImp registerImp;
};

}  // namespace QXC::GeniCam
