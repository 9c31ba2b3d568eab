/*
 * Parses an enumeration entry's integer value and its optional numeric value, whose presence is
 * flagged so that numericKey() uses it in place of the integer.
 */
#include "krnl0lib/genicam/enumentrynode.h"

#include "krnl0lib/genicam/numbertext.h"

namespace QXC::GeniCam {

bool EnumEntryNode::setProperty(GeniCamReader& reader, int32_t code, const GString& text, const GString& attribute) {
  if (Node::setProperty(reader, code, text, attribute)) return true;
  switch (code) {
    case kElemValue:
      value = _textToInt64(text);
      return true;
    case kElemNumericValue:
      numericValue = _textToDouble(text);
      hasNumericValue = true;
      return true;
    default:
      return false;
  }
}

}  // namespace QXC::GeniCam
