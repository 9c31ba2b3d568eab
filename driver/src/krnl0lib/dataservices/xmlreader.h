// Builds the document tree of an XML text from the XML reader's events. A
// text that is malformed (markup the reader refuses, an end tag that does
// not close the open element, an element left open, a nameless element or
// attribute) or past one of the XML bounds gives no document at all, never
// part of one.
#pragma once

#include "cpl/stream.h"
#include "krnl0lib/dataservices/xmlnodes.h"
#include "krnl0lib/dataservices/xmlparser.h"
#include "krnl0lib/dataservices/xmlsaxhandler.h"
#include "kvector.h"

#include <cstdint>

namespace QXC {

// Why a text gave no document, and where (-1 when nowhere in particular).
struct XmlReadFailure {
  const char* reason = nullptr;
  int32_t offset = -1;
};

class XmlReader final : public XmlSaxHandler {
 public:
  // text must stay unchanged until read returns; ids start at firstId.
  XmlReader(Buffer* text, int32_t firstId);
  ~XmlReader() override;
  XmlReader(const XmlReader&) = delete;
  XmlReader& operator=(const XmlReader&) = delete;

  // Parses the whole text: the document, handed to the caller, or null with
  // *failure filled (a text without "<" before its last byte has no
  // document and no reason).
  XmlFile* read(XmlReadFailure* failure);

  void startDocument() override;
  void endDocument() override;
  void startElement(const _string<char>& name, const XmlAttributes& attributes) override;
  void endElement(const _string<char>& name) override;
  void characters(const _string<char>& text) override;

  XmlParser parser;
  int32_t firstId;
  XmlFile* document = nullptr;
  // The document and the open elements, innermost last.
  _Vector<XmlElement*> stack;

 private:
  void _fail(const char* reason, int32_t offset);
  XmlReadFailure failure_;
};

}  // namespace QXC
