// The driver's XML reader: one lenient forward pass over a byte text that
// reports start tags, end tags, character data, comments and processing
// instructions to a handler. It decodes no entities and no encoding and never
// stops early; it lowers its result for malformed markup (an end tag, an
// empty-element tag or an attribute without its ">", ">" or "=") and for a
// text that ends inside a tag, comment, CDATA section, processing
// instruction or document type declaration.
#pragma once

#include "cpl/stream.h"
#include "krnl0lib/dataservices/xmlsaxhandler.h"

#include <cstdint>

namespace QXC {

class XmlParser {
 public:
  explicit XmlParser(Buffer* source);

  // Runs the whole text through handler; the result flag (see result).
  bool parse(XmlSaxHandler* handler);

  Buffer* source;
  const char* position;
  const char* end;
  // Offset of the token being reported (valid during startElement and
  // characters).
  int32_t tokenOffset;
  // The characters being reported are a CDATA section's content (valid
  // during characters): they are literal text, with no references in them.
  bool tokenCData;
  // True when at least one "<" was seen before the last byte and nothing
  // was malformed or cut off.
  bool result;
  // Offset of the first malformed markup, -1 when none (so that a caller can
  // say where a description went wrong).
  int32_t errorOffset;

 private:
  int32_t _offset(const char* p) const;
  void _fail(const char* p);
  void _skipWhite();
  const char* _scanName();
  const char* _find(const char* delimiter, int32_t n) const;
  void _markup(XmlSaxHandler* handler);
  void _characterData(XmlSaxHandler* handler);
  void _startTag(XmlSaxHandler* handler);
  void _endTag(XmlSaxHandler* handler);
  void _processingInstruction(XmlSaxHandler* handler);
};

}  // namespace QXC
