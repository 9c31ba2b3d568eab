/*
 * Turns the parser's events into an owned tree, using a stack whose last entry is the element that
 * receives the next child. The first failure is recorded and turns later element and text events
 * into no-ops, while the parser still runs to the end. read then either hands the finished tree to
 * its caller or deletes it whole.
 */
#include "krnl0lib/dataservices/xmlreader.h"

#include "krnl0lib/dataservices/xmllimits.h"

namespace QXC {

XmlReader::XmlReader(Buffer* text, int32_t firstId) : parser(text), firstId(firstId) {}

XmlReader::~XmlReader() { delete document; }

void XmlReader::_fail(const char* reason, int32_t offset) {
  // The first reason wins and is not cleared, so a reader that has failed once gives no document
  // on a later read either.
  if (failure_.reason != nullptr) return;
  failure_.reason = reason;
  failure_.offset = offset;
}

XmlFile* XmlReader::read(XmlReadFailure* failure) {
  *failure = XmlReadFailure();
  if (parser.source->size > kMaxXmlTextBytes) {
    failure->reason = "is too large";
    return nullptr;
  }
  const bool wellFormed = parser.parse(this);
  // Ranks below a reason noted during the pass. Without a document there was no "<" to start one,
  // and the reason stays null.
  if (document != nullptr && !wellFormed) _fail("has malformed markup", parser.errorOffset);
  if (failure_.reason != nullptr) {
    *failure = failure_;
    delete document;
    document = nullptr;
  }
  XmlFile* result = document;
  document = nullptr;
  return result;
}

void XmlReader::startDocument() {
  // The root takes firstId itself. Other nodes start behind a "<", at offset 1 or more, so none
  // shares its id.
  document = new XmlFile(firstId);
  stack.append(document);
}

void XmlReader::endDocument() {
  // The innermost open element is named; subtracting firstId turns its id back into a text offset.
  if (stack.size() > 1) _fail("has an element without its end tag", stack[stack.size() - 1]->id - firstId);
  stack.clear();
}

void XmlReader::startElement(const _string<char>& name, const XmlAttributes& attributes) {
  if (stack.empty() || failure_.reason != nullptr) return;
  const int32_t offset = parser.tokenOffset;
  // The document is on the stack too.
  if (stack.size() > kMaxXmlDepth) return _fail("is nested too deeply", offset);
  // A nameless element or attribute would share its id with the next node.
  if (name.isEmpty()) return _fail("has an element without a name", offset);
  // All attributes are checked before anything is allocated, so a refused element leaves no node
  // behind.
  for (const XmlAttributeEntry& a : attributes) {
    if (a.name.isEmpty()) return _fail("has an attribute without a name", a.position);
    if (a.name.length() > kMaxXmlAttributeBytes || a.value.length() > kMaxXmlAttributeBytes)
      return _fail("has an oversized attribute", a.position);
  }
  auto* element = new XmlElement(name, firstId + offset);
  // Attached to its parent at once, so deleting the document also frees a half-built tree.
  stack[stack.size() - 1]->children.append(element);
  stack.append(element);
  for (const XmlAttributeEntry& a : attributes) {
    element->attributes.append(new XmlAttribute(a.name, a.value, firstId + a.position));
  }
}

void XmlReader::endElement(const _string<char>& name) {
  if (stack.empty() || failure_.reason != nullptr) return;
  XmlElement* open = stack[stack.size() - 1];
  // Only the document is left, so there is no element to close.
  if (stack.size() == 1) {
    // The end tag has just been read: the parser stands behind it.
    const int32_t here = int32_t(parser.position - reinterpret_cast<const char*>(parser.source->data));
    return _fail("has an end tag without its start tag", here);
  }
  if (!_string<char>::equals(open->name, name)) return _fail("has an end tag that does not match", open->id - firstId);
  stack.erase(stack.end() - 1);
}

void XmlReader::characters(const _string<char>& text) {
  if (stack.empty() || failure_.reason != nullptr) return;
  const int32_t offset = parser.tokenOffset;
  if (text.length() > kMaxXmlCharacterBytes) return _fail("has an oversized text", offset);
  stack[stack.size() - 1]->children.append(new XmlContent(text, firstId + offset, parser.tokenCData));
}

}  // namespace QXC
