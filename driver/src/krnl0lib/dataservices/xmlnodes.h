// The document tree of an XML file: elements (the document root among them),
// text nodes and attributes. Every node is owned by its parent, the document
// by its XML file; a node's id is the byte offset in the document text where
// it starts (element and attribute names, the first byte of a text), plus the
// document's first id.
#pragma once

#include "cpl/blockalloc.h"
#include "cpl/string.h"
#include "kvector.h"

#include <cstdint>

namespace QXC {

class XmlObject;
class XmlContent;
class XmlAttribute;

// A depth-first walk over a tree: a document or element first offers
// itself, then its attributes, then its children in order.
class XmlVisitor {
 public:
  virtual ~XmlVisitor() = default;
  // False: the node's attributes and children are not walked.
  virtual bool visit(XmlObject* node, void* argument) = 0;
};

// getType of the node kinds.
enum : int32_t {
  kXmlObject = 0,
  kXmlElement = 1,
  kXmlDocument = 2,
  kXmlText = 3,
  kXmlAttribute = 4,
};

class XmlObject {
 public:
  XmlObject(const _string<char>& name, int32_t id) : name(name), id(id) {}
  virtual ~XmlObject() = default;
  XmlObject(const XmlObject&) = delete;
  XmlObject& operator=(const XmlObject&) = delete;
  virtual int32_t getType() const { return kXmlObject; }
  virtual void accept(XmlVisitor* visitor, void* argument) { visitor->visit(this, argument); }

  static void* operator new(size_t size) { return _allocBlock(size); }
  static void operator delete(void* node) { _freeBlock(node); }

  _string<char> name;
  int32_t id;
};

// The string value of a node as its reader means it (references decoded),
// from the node's raw text.
template <typename Node>
class _XmlStringCaster {
 public:
  _string<char> stringValue() const { return static_cast<const Node*>(this)->_decoded(); }
};

class XmlElement : public XmlObject, public _XmlStringCaster<XmlElement> {
 public:
  XmlElement(const _string<char>& name, int32_t id) : XmlObject(name, id) {}
  ~XmlElement() override;
  int32_t getType() const override { return kXmlElement; }
  void accept(XmlVisitor* visitor, void* argument) override;

  // The first text child, or null.
  XmlContent* firstText() const;
  // The first text child's value; empty without one.
  _string<char> _decoded() const;

  // Elements and texts, in document order; owned.
  _Vector<XmlObject*> children;
  _Vector<XmlAttribute*> attributes;
};

// The document root: no name, no attributes; its children are the
// top-level elements and texts.
class XmlFile final : public XmlElement {
 public:
  explicit XmlFile(int32_t id) : XmlElement(_string<char>(), id) {}
  int32_t getType() const override { return kXmlDocument; }
};

// One run of character data or one CDATA section (whose text is literal).
class XmlContent final : public XmlObject, public _XmlStringCaster<XmlContent> {
 public:
  XmlContent(const _string<char>& text, int32_t id, bool cdata)
      : XmlObject(_string<char>(), id), text(text), cdata(cdata) {}
  int32_t getType() const override { return kXmlText; }
  _string<char> _decoded() const;

  _string<char> text;  // raw
  bool cdata;
};

class XmlAttribute final : public XmlObject, public _XmlStringCaster<XmlAttribute> {
 public:
  XmlAttribute(const _string<char>& name, const _string<char>& value, int32_t id)
      : XmlObject(name, id), value(value) {}
  int32_t getType() const override { return kXmlAttribute; }
  _string<char> _decoded() const;

  _string<char> value;  // raw
};

}  // namespace QXC
