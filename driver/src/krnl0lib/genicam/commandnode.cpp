/*
 * Runs command features: setProperty fills two integer sources, execute sends the command value to
 * the value source, and isDone compares the two again. Each source takes a constant or a reference
 * to another node. execute records nothing in the node, so isDone judges by the sources alone.
 */
#include "krnl0lib/genicam/commandnode.h"

#include "krnl0lib/genicam/genicamerror.h"
#include "krnl0lib/genicam/genicamreader.h"
#include "krnl0lib/genicam/numbertext.h"

namespace QXC::GeniCam {

bool CommandNode::setProperty(GeniCamReader& reader, int32_t code, const GString& text, const GString& attribute) {
  if (Node::setProperty(reader, code, text, attribute)) return true;
  switch (code) {
    case kElemPValue:
      value.reference = reader.newReference(text);
      return true;
    case kElemValue:
      value.setConstant(_textToInt64(text));
      return true;
    case kElemPCommandValue:
      commandValue.reference = reader.newReference(text);
      return true;
    case kElemCommandValue:
      commandValue.setConstant(_textToInt64(text));
      return true;
    default:
      return false;
  }
}

QXError CommandImp::execute() {
  CommandNode* n = node();
  QXError result = n->_writeCheck();
  if (result != 0) return result;
  int64_t cv = 0;
  if ((result = n->commandValue.getValue(cv)) != 0) return result;
  const NodeRef& reference = n->value.reference;
  if (reference && reference->target != nullptr) {
    // A boolean target is written through its own interface, so command value 2 becomes true and 0
    // becomes false. The walk makes a chain of references that is too deep end with an error.
    if (IBoolean* boolean = reference->target->getBoolean()) {
      _ReferenceWalk walk(reference.get());
      if (walk.tooDeep()) return GENICAM_STRUCTURE;
      return boolean->setValue(cv != 0);
    }
  }
  return n->value.setValue(cv);
}

QXError CommandImp::isDone(bool& done) const {
  const CommandNode* n = node();
  if (!n->nodeImp.isImplemented()) return GENICAM_NOT_IMPLEMENTED;
  if (!n->nodeImp.isAvailable()) return GENICAM_NOT_AVAILABLE;
  // Without read access progress cannot be observed, so the command counts as done.
  if (!n->nodeImp.isReadable()) {
    done = true;
    return 0;
  }
  int64_t cv = 0;
  int64_t v = 0;
  QXError result;
  if ((result = n->commandValue.getValue(cv)) != 0) return result;
  if ((result = n->value.getValue(v)) != 0) return result;
  // With command value 1, reading back 1 means still running, while 0 or 7 means done.
  done = v != cv;
  return 0;
}

}  // namespace QXC::GeniCam
