/*
 * Frees, walks and decodes the tree: deleting an element deletes its attributes and children
 * recursively, while string values are worked out from the raw text on each call.
 */
#include "krnl0lib/dataservices/xmlnodes.h"

#include "krnl0lib/dataservices/xmlentities.h"

namespace QXC {

XmlElement::~XmlElement() {
  for (XmlAttribute* a : attributes) delete a;
  for (XmlObject* c : children) delete c;
}

void XmlElement::accept(XmlVisitor* visitor, void* argument) {
  if (!visitor->visit(this, argument)) return;
  for (XmlAttribute* a : attributes) a->accept(visitor, argument);
  for (XmlObject* c : children) c->accept(visitor, argument);
}

XmlContent* XmlElement::firstText() const {
  for (XmlObject* c : children) {
    if (c->getType() == kXmlText) return static_cast<XmlContent*>(c);
  }
  return nullptr;
}

// Later text children are ignored: with the texts "x" and "y" around a child element, the value is
// "x".
_string<char> XmlElement::_decoded() const {
  const XmlContent* text = firstText();
  return text != nullptr ? text->stringValue() : _string<char>();
}

_string<char> XmlContent::_decoded() const { return cdata ? text : _decodeXmlEntities(text); }

_string<char> XmlAttribute::_decoded() const { return _xmlAttributeValue(value); }

}  // namespace QXC
