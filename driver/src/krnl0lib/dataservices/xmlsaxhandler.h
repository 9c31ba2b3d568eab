// The event interface of the XML reader. Handlers override what they need;
// the base does nothing, except that the (buffer, start, length) forms build
// a string and call the text forms.
#pragma once

#include "cpl/string.h"
#include "kvector.h"

#include <cstdint>

namespace QXC {

// One attribute of a start tag, in document order; the value is raw
// (entities not decoded).
struct XmlAttributeEntry {
  _string<char> name;
  _string<char> value;
  int32_t position;  // byte offset of the attribute name in the text
};

using XmlAttributes = _Vector<XmlAttributeEntry>;

class XmlSaxHandler {
 public:
  virtual ~XmlSaxHandler() = default;
  virtual void startDocument() {}
  virtual void endDocument() {}
  virtual void startElement(const _string<char>& name, const XmlAttributes& attributes) {}
  virtual void endElement(const _string<char>& name) {}
  virtual void characters(const _string<char>& text) {}
  virtual void characters(const char* buffer, int start, int length) {
    characters(_string<char>(buffer + start, length));
  }
  virtual void comment(const _string<char>& text) {}
  virtual void comment(const char* buffer, int start, int length) {
    comment(_string<char>(buffer + start, length));
  }
  virtual void processingInstruction(const _string<char>& target, const _string<char>& data) {}
};

}  // namespace QXC
