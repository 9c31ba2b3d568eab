/*
 * Answers whether a node may be used, read or written, and applies the property elements that the
 * node kinds share. The two check methods turn the answers of NodeImp into one error code. The
 * conditions are values of other nodes, so a check can itself start a read through a reference.
 */
#include "krnl0lib/genicam/node.h"

#include "krnl0lib/genicam/genicamerror.h"
#include "krnl0lib/genicam/genicamreader.h"
#include "krnl0lib/genicam/valuesource.h"

namespace QXC::GeniCam {

GString NodeImp::getName() const {
  return node()->name;
}

bool NodeImp::isImplemented() const {
  return _conditionHolds(node()->pIsImplemented);
}

bool NodeImp::isAvailable() const {
  return _conditionHolds(node()->pIsAvailable);
}

bool NodeImp::isReadable() const {
  return (node()->accessMode & kAccessRO) != 0;
}

// The access mode is tested first; _valueWritable is virtual and is asked only when the mode
// allows writing.
bool NodeImp::isWritable() const {
  return (node()->accessMode & kAccessWO) != 0 && node()->_valueWritable();
}

bool _conditionHolds(const NodeRef& condition) {
  if (!condition || condition->target == nullptr) return true;
  int64_t value = 0;
  // The returned error is not looked at: value starts at 0, so a read that stores nothing counts
  // as false.
  _readReferenceAsInteger(condition.get(), value);
  return value != 0;
}

bool _parseAccessMode(const GString& text, uint8_t& mode) {
  if (text == "RO") {
    mode = kAccessRO;
  } else if (text == "WO") {
    mode = kAccessWO;
  } else if (text == "RW") {
    mode = kAccessRW;
  } else {
    // Leaves mode untouched, so a node given an unknown text keeps the access mode it had,
    // kAccessRW from the constructor if none was set.
    return false;
  }
  return true;
}

Node::Node(const GString& name)
    : accessMode(kAccessRW), eventId(0), name(name), nodeImp(this) {}

Node::~Node() = default;

QXError Node::_readCheck() const {
  // The order decides which error is reported: a node that is neither implemented nor available
  // returns GENICAM_NOT_IMPLEMENTED.
  if (!nodeImp.isImplemented()) return GENICAM_NOT_IMPLEMENTED;
  if (!nodeImp.isAvailable()) return GENICAM_NOT_AVAILABLE;
  if (!nodeImp.isReadable()) return GENICAM_ACCESS_DENIED;
  return 0;
}

QXError Node::_writeCheck() const {
  if (!nodeImp.isImplemented()) return GENICAM_NOT_IMPLEMENTED;
  if (!nodeImp.isAvailable()) return GENICAM_NOT_AVAILABLE;
  if (!nodeImp.isWritable()) return GENICAM_ACCESS_DENIED;
  return 0;
}

bool Node::setProperty(GeniCamReader& reader, int32_t code, const GString& text, const GString& attribute) {
  switch (code) {
    case kElemImposedAccessMode:
      return _parseAccessMode(text, accessMode);
    case kElemPIsImplemented:
      pIsImplemented = reader.newReference(text);
      return true;
    case kElemPIsAvailable:
      pIsAvailable = reader.newReference(text);
      return true;
    case kElemEventID:
      eventId = _strToInt(text.c_str(), 16, true);
      return true;
    default:
      return false;
  }
}

}  // namespace QXC::GeniCam
