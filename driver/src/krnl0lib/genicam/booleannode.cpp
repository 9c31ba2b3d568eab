/*
 * Maps a boolean feature onto a stored constant or onto two integers of a referenced source.
 * Parsing through setProperty fills the mode, the reference and the on and off values on the node,
 * and getValue and setValue later work from that same state, after the node's read or write check.
 */
#include "krnl0lib/genicam/booleannode.h"

#include "krnl0lib/genicam/genicamerror.h"
#include "krnl0lib/genicam/genicamreader.h"
#include "krnl0lib/genicam/numbertext.h"

namespace QXC::GeniCam {

bool BooleanNode::setProperty(GeniCamReader& reader, int32_t code, const GString& text, const GString& attribute) {
  if (Node::setProperty(reader, code, text, attribute)) return true;
  switch (code) {
    case kElemPValue:
      value.reference = reader.newReference(text);
      valueMode = kBoolModeReferenced;
      return true;
    case kElemValue:
      // Text other than these four spellings leaves the mode as it was, yet the element still
      // counts as handled.
      if (text == "false" || text == "0") {
        valueMode = kBoolModeFalse;
      } else if (text == "true" || text == "1") {
        valueMode = kBoolModeTrue;
      }
      return true;
    case kElemOnValue:
      onValue = _textToInt64(text);
      return true;
    case kElemOffValue:
      offValue = _textToInt64(text);
      return true;
    default:
      return false;
  }
}

QXError BooleanImp::getValue(bool& result) const {
  const BooleanNode* n = node();
  QXError code = n->_readCheck();
  if (code != 0) return code;
  if (n->valueMode == kBoolModeTrue) {
    result = true;
    return 0;
  }
  if (n->valueMode == kBoolModeFalse) {
    result = false;
    return 0;
  }
  int64_t v = 0;
  if ((code = n->value.getValue(v)) != 0) return code;
  // The off value is tested first, so equal on and off values read as false. With 1 and 0, a
  // source value of 2 ends in the error and leaves result untouched.
  if (v == n->offValue) {
    result = false;
  } else if (v == n->onValue) {
    result = true;
  } else {
    return GENICAM_NOT_INTEGER;
  }
  return 0;
}

QXError BooleanImp::setValue(bool b) {
  BooleanNode* n = node();
  QXError code = n->_writeCheck();
  if (code != 0) return code;
  // A constant has no source to write to, so the new state is kept in the mode itself.
  if (n->valueMode != kBoolModeReferenced) {
    n->valueMode = b ? kBoolModeTrue : kBoolModeFalse;
    return 0;
  }
  return n->value.setValue(b ? n->onValue : n->offValue);
}

}  // namespace QXC::GeniCam
