// The common node base: name, access mode, the implemented and available
// conditions, the event id, the INode implementation and the access checks
// that every value operation starts with.
#pragma once

#include "elementcode.h"
#include "interfaces.h"
#include "nodereference.h"

#include <cstdint>

namespace QXC::GeniCam {

class GeniCamReader;
class Node;

enum AccessMode : uint8_t {
  kAccessNone = 0,
  kAccessRO = 1,
  kAccessWO = 2,
  kAccessRW = 3,
};

class NodeImp : public INode, public _InterfaceImplementationBase<Node> {
 public:
  explicit NodeImp(Node* node) : _InterfaceImplementationBase<Node>(node) {}
  GString getName() const override;
  bool isImplemented() const override;
  bool isAvailable() const override;
  bool isReadable() const override;
  bool isWritable() const override;
};

class Node : public IQuery {
 public:
  explicit Node(const GString& name);
  ~Node() override;
  Node(const Node&) = delete;
  Node& operator=(const Node&) = delete;

  INode* getNode() override { return &nodeImp; }
  const INode* getNode() const { return &nodeImp; }
  int32_t getInterfaceType() const override { return kInterfaceNone; }

  virtual int32_t getNodeType() const { return kNodeTypeNone; }
  // Applies one property element; true when the node took it. Each kind
  // handles its own elements and passes the rest to its base.
  virtual bool setProperty(GeniCamReader& reader, int32_t code, const GString& text, const GString& attribute);
  // Only the formula kinds compile anything.
  virtual bool compile() { return false; }
  // Whether a write can reach where the value lives, besides the node's own
  // access mode: a node computed by a formula cannot be written, one whose
  // value lives in another node only when that node can.
  virtual bool _valueWritable() const { return true; }

  // The check sequences of the value operations (0 when all pass).
  QXError _readCheck() const;
  QXError _writeCheck() const;

  NodeRef pIsImplemented;
  NodeRef pIsAvailable;
  uint8_t accessMode;
  int32_t eventId;
  GString name;
  NodeImp nodeImp;
};

// The access-mode texts of "ImposedAccessMode" and "AccessMode": "RO", "WO"
// and "RW"; false for any other text.
bool _parseAccessMode(const GString& text, uint8_t& mode);

// A condition (pIsImplemented, pIsAvailable): true when absent or unbound,
// otherwise whether the referenced node reads as a non-zero integer (a failed
// read counts as false).
bool _conditionHolds(const NodeRef& condition);

}  // namespace QXC::GeniCam
