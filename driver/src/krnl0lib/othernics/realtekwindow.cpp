/*
 * Picks one of the accessors the PCI node already holds; nothing is mapped or allocated here.
 */
#include "krnl0lib/othernics/realtekwindow.h"

namespace QXC {

HwAccess* _rtlRegisterWindow(PciNode* node, uint32_t memoryBar) {
  if (node == nullptr) return nullptr;
  if (memoryBar < 6 && node->bars[memoryBar] != nullptr) return node->bars[memoryBar];
  for (HwAccess* bar : node->bars) {
    if (bar != nullptr) return bar;
  }
  return nullptr;
}

}  // namespace QXC
