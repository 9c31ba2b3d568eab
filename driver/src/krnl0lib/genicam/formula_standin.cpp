// Stand-in until the formula nodes exist: formula elements create no node,
// so features computed by formulas stay unbound references.
#include "krnl0lib/genicam/formulafactory.h"

namespace QXC::GeniCam {

Node* _createFormulaNode(int32_t, const GString&) {
  return nullptr;
}

}  // namespace QXC::GeniCam
