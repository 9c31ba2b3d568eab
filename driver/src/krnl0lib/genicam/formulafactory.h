// Creation of the four formula node kinds ("Converter", "IntConverter",
// "SwissKnife", "IntSwissKnife") for the description reader. Null when the
// kind cannot be built: the element then creates no node.
#pragma once

#include "interfaces.h"

#include <cstdint>

namespace QXC::GeniCam {

class Node;

Node* _createFormulaNode(int32_t elementCode, const GString& name);

}  // namespace QXC::GeniCam
