// The description reader: a handler of the XML reader that turns a GenICam
// description into a node map. It creates the nodes of the elements it knows,
// feeds them their property elements, records every reference for binding by
// name after the parse, and enters each node into the node map at its end tag.
//
// A description is untrusted input. The reader bounds what one description
// may ask of it (text size, nesting depth, node count, element text and
// attribute sizes); past a bound it stops building, reports GENICAM_STRUCTURE
// with the description's line, and the node map is not used.
#pragma once

#include "cpl/stream.h"
#include "krnl0lib/dataservices/xmllimits.h"
#include "krnl0lib/dataservices/xmlparser.h"
#include "krnl0lib/dataservices/xmlsaxhandler.h"
#include "klist.h"
#include "ktree.h"
#include "kvector.h"
#include "nodemap.h"
#include "nodereference.h"

#include <cstdint>

namespace QXC::GeniCam {

class Node;

// Bounds on one description: those of every XML text the driver reads,
constexpr int32_t kMaxDescriptionBytes = kMaxXmlTextBytes;
constexpr int32_t kMaxElementDepth = kMaxXmlDepth;
constexpr int32_t kMaxTextBytes = kMaxXmlCharacterBytes;
constexpr int32_t kMaxAttributeBytes = kMaxXmlAttributeBytes;
// and those of a node map:
constexpr int32_t kMaxNodes = 65536;
constexpr int32_t kMaxReferences = 262144;
// Every entry of a struct register replays the struct's properties: the
// bound keeps entries x properties from multiplying a small text.
constexpr int32_t kMaxStructProperties = 1024;

struct PendingReference {
  GString name;
  NodeRef reference;
};

struct ElementRecord {
  int32_t code;
  GString attribute;
  // The node this element pushed on the node stack at its start, if any.
  Node* node;
  // Its text so far: a comment or CDATA section inside it splits the text
  // into pieces that are one value.
  GString text = GString();
};

class GeniCamReader : public XmlSaxHandler {
 public:
  // text must outlive the parse.
  explicit GeniCamReader(Buffer* text);
  ~GeniCamReader() override;
  GeniCamReader(const GeniCamReader&) = delete;
  GeniCamReader& operator=(const GeniCamReader&) = delete;

  // Runs the parser with this reader as handler; false when the XML reader
  // found malformed markup or a bound was exceeded.
  bool parse();

  void startDocument() override;
  void startElement(const GString& name, const XmlAttributes& attributes) override;
  void endElement(const GString& name) override;
  void characters(const GString& text) override;

  // A new unbound reference, recorded as pending under name. Node kinds call
  // it for each reference element they take.
  NodeRef newReference(const GString& name);

  // The element code of a name (0 when the reader does not know it).
  int32_t elementCode(const GString& name) const;

  // Binds every pending reference by name, in the order recorded; a name
  // that names no node is warned about and its reference stays unbound.
  // Returns the number of references left unbound.
  int32_t bindReferences();

  // Hands the node map to the caller (the reader keeps no pointer to it).
  NodeMap* takeNodeMap();

  // The first bound exceeded or malformed markup met: code (0 when none) and
  // the description's line (1-based) where it was met.
  QXError failCode() const { return failCode_; }
  int32_t failLine() const { return failLine_; }

  _List<PendingReference> pending;
  _Vector<ElementRecord> elements;
  _Vector<Node*> nodeStack;
  NodeMap* nodeMap;
  XmlParser* parser;
  _Map<GString, int32_t> elementTable;

 private:
  Node* _createNode(int32_t code, const GString& name);
  void _enter(Node* node);
  void _fail(const char* what);
  int32_t _lineAt(int32_t offset);
  // Hands the innermost element's collected text to the node it belongs to.
  void _flushText();

  Buffer* text_;
  QXError failCode_;
  int32_t failLine_;
  int32_t nodeCount_;
  // Line counting walks forward from the last offset asked for.
  int32_t lineOffset_;
  int32_t line_;
};

// The whole build of a node map from a description text, as the camera
// service runs it: parse, bind, finalise. On failure the node map is
// destroyed and the code says why: the reader's GENICAM_STRUCTURE (with the
// line in *failLine) for malformed or oversized descriptions, or
// GENICAM_FILE_NOT_READABLE when the description yields no usable node map
// (no "Device" port).
QXError _buildNodeMap(const void* text, int32_t length, NodeMap** nodeMap, int32_t* failLine = nullptr);

}  // namespace QXC::GeniCam
