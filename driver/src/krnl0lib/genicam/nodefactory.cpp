/*
 * Maps element codes to node classes through two separate switches. _isNodeCreating answers for
 * the places where nodes are made, and _createNode builds the object. A new kind made at those
 * places needs a case in both. _createNode also accepts kElemStructEntry and kElemEnumEntry, which
 * _isNodeCreating denies.
 */
#include "krnl0lib/genicam/nodefactory.h"

#include "krnl0lib/genicam/booleannode.h"
#include "krnl0lib/genicam/categorynode.h"
#include "krnl0lib/genicam/commandnode.h"
#include "krnl0lib/genicam/enumentrynode.h"
#include "krnl0lib/genicam/enumerationnode.h"
#include "krnl0lib/genicam/floatnode.h"
#include "krnl0lib/genicam/floatregnode.h"
#include "krnl0lib/genicam/formulafactory.h"
#include "krnl0lib/genicam/integernode.h"
#include "krnl0lib/genicam/intregnode.h"
#include "krnl0lib/genicam/maskedintregnode.h"
#include "krnl0lib/genicam/portnode.h"
#include "krnl0lib/genicam/registernode.h"
#include "krnl0lib/genicam/stringregnode.h"
#include "krnl0lib/genicam/structregnode.h"

namespace QXC::GeniCam {

bool _isNodeCreating(int32_t code) {
  switch (code) {
    case kElemBoolean:
    case kElemCategory:
    case kElemInteger:
    case kElemFloat:
    case kElemRegister:
    case kElemIntReg:
    case kElemMaskedIntReg:
    case kElemStructReg:
    case kElemStringReg:
    case kElemCommand:
    case kElemEnumeration:
    case kElemConverter:
    case kElemIntConverter:
    case kElemSwissKnife:
    case kElemIntSwissKnife:
    case kElemPort:
    case kElemFloatReg:
      return true;
    default:
      return false;
  }
}

// The caller owns the returned node until it passes it to NodeMap::addNode. It must test for null
// first, because addNode uses the pointer at once.
Node* _createNode(int32_t code, const GString& name) {
  switch (code) {
    case kElemBoolean: return new BooleanNode(name);
    case kElemCategory: return new CategoryNode(name);
    case kElemInteger: return new IntegerNode(name);
    case kElemFloat: return new FloatNode(name);
    case kElemRegister: return new RegisterNode(name);
    case kElemIntReg: return new IntRegNode(name);
    case kElemMaskedIntReg:
    // A struct entry is a bit field like any masked register, so both codes share one class, and
    // getNodeType reports kNodeTypeMaskedIntReg for either.
    case kElemStructEntry: return new MaskedIntRegNode(name);
    case kElemStructReg: return new StructRegNode(name);
    case kElemStringReg: return new StringRegNode(name);
    case kElemCommand: return new CommandNode(name);
    case kElemEnumeration: return new EnumerationNode(name);
    case kElemEnumEntry: return new EnumEntryNode(name);
    case kElemPort: return new PortNode(name);
    case kElemFloatReg: return new FloatRegNode(name);
    case kElemConverter:
    case kElemIntConverter:
    case kElemSwissKnife:
    // The code is passed along so that the formula factory can tell the four kinds apart.
    case kElemIntSwissKnife: return _createFormulaNode(code, name);
    default: return nullptr;
  }
}

}  // namespace QXC::GeniCam
