// The node class of each node-creating element.
#pragma once

#include "interfaces.h"

#include <cstdint>

namespace QXC::GeniCam {

class Node;

// A new node of the kind that element code creates (with its initial values),
// or null when the code creates no node or the kind cannot be built.
Node* _createNode(int32_t elementCode, const GString& name);

// True for the codes that create a node where nodes are made (below
// "RegisterDescription" or "Group").
bool _isNodeCreating(int32_t elementCode);

}  // namespace QXC::GeniCam
