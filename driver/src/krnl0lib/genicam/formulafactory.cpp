/*
 * Maps an element code to a newly allocated node of the matching formula class, which the caller
 * then owns; a code outside the four yields null and allocates nothing.
 */
#include "krnl0lib/genicam/formulafactory.h"

#include "krnl0lib/genicam/converternode.h"
#include "krnl0lib/genicam/elementcode.h"
#include "krnl0lib/genicam/swissknifenode.h"

namespace QXC::GeniCam {

Node* _createFormulaNode(int32_t elementCode, const GString& name) {
  switch (elementCode) {
    case kElemConverter: return new ConverterNode(name);
    case kElemIntConverter: return new IntConverterNode(name);
    case kElemSwissKnife: return new SwissKnifeNode(name);
    case kElemIntSwissKnife: return new IntSwissKnifeNode(name);
    default: return nullptr;
  }
}

}  // namespace QXC::GeniCam
