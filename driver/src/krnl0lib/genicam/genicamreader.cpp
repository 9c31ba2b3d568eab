/*
 * Turns a GenICam description into a node map: parse, bind references by name, finalise. During
 * the parse, elements holds a record of each open element that was taken and nodeStack holds the
 * nodes under construction; collected text goes to the top node as a property. End tags move
 * finished nodes from the stack into the map. References are only noted on the way, so a node may
 * name one defined further down. The first failure is kept in failCode_, and later element and
 * text callbacks then return at once.
 */
#include "krnl0lib/genicam/genicamreader.h"

#include "cpl/errorreport.h"
#include "krnl0lib/dataservices/xmlentities.h"
#include "krnl0lib/frame/debuglog.h"
#include "krnl0lib/genicam/enumerationnode.h"
#include "krnl0lib/genicam/genicamerror.h"
#include "krnl0lib/genicam/node.h"
#include "krnl0lib/genicam/nodefactory.h"
#include "krnl0lib/genicam/numbertext.h"
#include "krnl0lib/genicam/structregnode.h"

#include <cstring>

namespace QXC::GeniCam {

namespace {

constexpr const char* kSource = "src/krnl0lib/genicam/genicamreader";

// The index of a name is its element code, so the order must follow the kElem constants. The
// assertion below catches a changed count but not two swapped names. Slot 0 is null because code 0
// stands for an unknown element; the constructor therefore fills its table from 1.
const char* const kElementNames[] = {
    nullptr, "Node", "ImposedAccessMode", "pIsImplemented", "pIsAvailable", "RegisterDescription", "Boolean",
    "Value", "pValue", "OnValue", "OffValue", "Category", "pFeature", "Integer", "Min", "Max", "Inc", "pMin",
    "pMax", "pInc", "pValueCopy", "Float", "ValueIndexed", "pValueIndexed", "ValueDefault", "pValueDefault",
    "String", "Register", "Address", "Length", "AccessMode", "pAddress", "pLength", "pIndex", "pPort", "IntReg",
    "Endianess", "Sign", "MaskedIntReg", "MSB", "LSB", "Bit", "StructReg", "StructEntry", "StringReg", "Command",
    "CommandValue", "pCommandValue", "Enumeration", "EnumEntry", "NumericValue", "Converter", "pVariable",
    "Expression", "Constant", "Formula", "FormulaFrom", "FormulaTo", "IntConverter", "SwissKnife",
    "IntSwissKnife", "Port", "ChunkID", "pChunkID", "Group", "FloatReg", "EventID"};
static_assert(sizeof(kElementNames) / sizeof(kElementNames[0]) == kElemEventID + 1, "66 element names");

bool _isRegisterElement(int32_t code) {
  return code == kElemRegister || code == kElemIntReg || code == kElemMaskedIntReg || code == kElemStringReg ||
         code == kElemFloatReg;
}

// Searches from the top, where a closing node normally sits; a node left behind by a mismatched
// end tag can lie above it. A node that is absent leaves the stack unchanged.
void _removeFromStack(_Vector<Node*>& stack, Node* node) {
  for (int32_t i = stack.size(); i-- > 0;) {
    if (stack[i] == node) {
      stack.erase(stack.begin() + i);
      return;
    }
  }
}

}  // namespace

GeniCamReader::GeniCamReader(Buffer* text)
    : nodeMap(nullptr),
      parser(new XmlParser(text)),
      text_(text),
      failCode_(0),
      failLine_(0),
      nodeCount_(0),
      lineOffset_(0),
      line_(1) {
  for (int32_t code = 1; code <= kElemEventID; ++code) elementTable.insert(GString(kElementNames[code]), code);
}

GeniCamReader::~GeniCamReader() {
  delete parser;
  // Nodes whose elements never closed are not entered; the node map does not
  // keep them.
  for (Node* node : nodeStack) delete node;
  nodeStack.clear();
  elements.clear();
  pending.clear();
  // Null once takeNodeMap has handed the map over; after a failed parse the map is still here and
  // goes with the reader.
  delete nodeMap;
}

int32_t GeniCamReader::elementCode(const GString& name) const {
  auto i = elementTable.find(name);
  return i == elementTable.end() ? kElemUnknown : i->value;
}

// The handle returned and the one kept in pending refer to the same NodeReference, so when
// bindReferences sets its target, the node that holds the handle sees it too.
NodeRef GeniCamReader::newReference(const GString& name) {
  NodeRef reference(new NodeReference(nodeMap ? &nodeMap->_walk : nullptr));
  // Past the bound the reference is still handed out (unbound for ever);
  // the description fails.
  if (pending.size() >= kMaxReferences) {
    _fail("has too many references");
  } else {
    pending.append(PendingReference{name, reference});
  }
  return reference;
}

int32_t GeniCamReader::_lineAt(int32_t offset) {
  const char* s = reinterpret_cast<const char*>(text_->data);
  if (offset < lineOffset_) {
    lineOffset_ = 0;
    line_ = 1;
  }
  // Keeps the scan inside the text.
  if (offset > text_->size) offset = text_->size;
  for (; lineOffset_ < offset; ++lineOffset_) {
    if (s[lineOffset_] == '\n') ++line_;
  }
  return line_;
}

// Only the first failure is recorded and reported, so the code and line name the original cause
// and not something that followed from it.
void GeniCamReader::_fail(const char* what) {
  if (failCode_ != 0) return;
  failCode_ = GENICAM_STRUCTURE;
  failLine_ = _lineAt(parser->tokenOffset);
  _reportError(failCode_, "GenICam XML file %s (line %d)", kSource, __LINE__, what, failLine_);
}

bool GeniCamReader::parse() {
  if (text_->size > kMaxDescriptionBytes) {
    failCode_ = GENICAM_STRUCTURE;
    failLine_ = 1;
    _reportError(failCode_, "GenICam XML file too large (%d bytes)", kSource, __LINE__, text_->size);
    return false;
  }
  bool result = parser->parse(this);
  // When a bound was exceeded first, its code and line stand and the markup error is not reported
  // on top.
  if (!result && failCode_ == 0) {
    failCode_ = GENICAM_STRUCTURE;
    failLine_ = parser->errorOffset >= 0 ? _lineAt(parser->errorOffset) : 1;
    _reportError(failCode_, "GenICam XML file has malformed markup (line %d)", kSource, __LINE__, failLine_);
  }
  // The callbacks have no return value to stop the parser with, so it can finish successfully
  // after _fail; both conditions are needed.
  return result && failCode_ == 0;
}

void GeniCamReader::startDocument() {
  if (nodeMap == nullptr) nodeMap = new NodeMap();
}

// A created node goes on the node stack at once. From then on it receives the text of the elements
// inside it, and the destructor deletes it if its end tag never takes it off.
Node* GeniCamReader::_createNode(int32_t code, const GString& name) {
  if (nodeCount_ >= kMaxNodes) {
    _fail("has too many nodes");
    return nullptr;
  }
  Node* node = GeniCam::_createNode(code, name);
  if (node) {
    ++nodeCount_;
    nodeStack.append(node);
  }
  return node;
}

void GeniCamReader::startElement(const GString& name, const XmlAttributes& attributes) {
  if (failCode_ != 0) return;
  // Text before a child element belongs to the parent, as it came.
  _flushText();
  // Handing over text can make the node request a reference, which may exceed the reference bound.
  if (failCode_ != 0) return;
  int32_t code = elementCode(name);
  if (nodeMap == nullptr) startDocument();
  for (const XmlAttributeEntry& a : attributes) {
    if (a.value.length() > kMaxAttributeBytes || a.name.length() > kMaxAttributeBytes) {
      _fail("has an oversized attribute");
      return;
    }
  }
  if (elements.empty()) {
    // Until a RegisterDescription opens, other elements are passed over without a record.
    if (code != kElemRegisterDescription) return;
    int32_t major = 0;
    int32_t minor = 0;
    int32_t subMinor = 0;
    for (const XmlAttributeEntry& a : attributes) {
      if (a.name == "SchemaMajorVersion") {
        major = _strToInt(a.value.c_str(), 0, false);
      } else if (a.name == "SchemaMinorVersion") {
        minor = _strToInt(a.value.c_str(), 0, false);
      } else if (a.name == "SchemaSubMinorVersion") {
        subMinor = _strToInt(a.value.c_str(), 0, false);
      }
    }
    // One byte each for minor and sub-minor below the major number: 1.1.0 becomes 0x010100. A
    // result of 0, as when the attributes are missing, leaves the map's own schemaVersion in
    // place.
    uint32_t version = static_cast<uint32_t>(major) << 16 | static_cast<uint32_t>(minor) << 8 |
                       static_cast<uint32_t>(subMinor);
    if (version != 0) nodeMap->schemaVersion = version;
    elements.append(ElementRecord{kElemRegisterDescription, GString(), nullptr});
    return;
  }
  if (elements.size() >= kMaxElementDepth) {
    _fail("is nested too deeply");
    return;
  }
  GString nodeName;
  GString indexText;
  for (const XmlAttributeEntry& a : attributes) {
    if (a.name == "Name") {
      nodeName = a.value;
    } else if (a.name == "Offset") {
      indexText = a.value;
    } else if (a.name == "pOffset") {
      // The star tells a node name from a literal number, since both travel in the same string:
      // Offset="4" gives "4", pOffset="Sel" gives "*Sel".
      indexText = GString("*") + a.value;
    } else if (a.name == "Index") {
      indexText = a.value;
    }
  }
  const ElementRecord& parent = elements[elements.size() - 1];
  int32_t p = parent.code;
  Node* parentNode = parent.node;
  Node* created = nullptr;
  GString attribute = indexText;
  if (p == kElemRegisterDescription || p == kElemGroup) {
    // An element that creates no node here still gets a record below, so that its end tag finds a
    // match.
    if (_isNodeCreating(code)) created = _createNode(code, nodeName);
    attribute = GString();
  } else if (p == kElemEnumeration) {
    if (code == kElemEnumEntry) created = _createNode(code, nodeName);
    attribute = GString();
  } else if (p == kElemStructReg && parentNode != nullptr) {
    if (code == kElemIntSwissKnife) {
      // A formula nested in a register becomes a node of its own, and the parent is given its name
      // as if the description had contained a pAddress element. The parent is addressed directly
      // because the nested node is about to become the top of the stack.
      parentNode->setProperty(*this, kElemPAddress, nodeName, GString());
      created = _createNode(code, nodeName);
    } else if (code == kElemStructEntry) {
      created = _createNode(code, nodeName);
      if (created && parentNode->getNodeType() == kNodeTypeStructReg) {
        const _List<RecordedProperty>& recorded = static_cast<StructRegNode*>(parentNode)->recorded;
        if (recorded.size() > kMaxStructProperties) {
          _fail("has an oversized struct register");
          return;
        }
        // The entry takes over what the struct has recorded so far, before any element of its own
        // arrives. Struct properties that stand after an entry therefore reach only later entries.
        for (const RecordedProperty& r : recorded) {
          created->setProperty(*this, r.code, r.text, r.attribute);
        }
      }
    }
  } else if (_isRegisterElement(p) && parentNode != nullptr) {
    if (code == kElemIntSwissKnife) {
      parentNode->setProperty(*this, kElemPAddress, nodeName, GString());
      created = _createNode(code, nodeName);
    }
  } else if (!nodeName.isEmpty()) {
    // For a property element, Name tells which item the text belongs to: pVariable with Name="A"
    // passes "A" along with its text, in place of any index or offset.
    attribute = nodeName;
  }
  if (failCode_ != 0) return;
  elements.append(ElementRecord{code, attribute, created});
}

void GeniCamReader::characters(const GString& text) {
  if (failCode_ != 0 || nodeStack.empty() || elements.empty()) return;
  ElementRecord& element = elements[elements.size() - 1];
  // Written as a subtraction so that the sum of the two lengths cannot overflow; the collected
  // length never exceeds the bound.
  if (text.length() > kMaxTextBytes - element.text.length()) {
    _fail("has an oversized element text");
    return;
  }
  element.text.append(text.c_str(), text.length());
}

// The receiver is the top of the node stack, not the element's own node: a Value element has none,
// and its text belongs to the Integer around it. The element's code tells the node which property
// it is.
void GeniCamReader::_flushText() {
  if (failCode_ != 0 || nodeStack.empty() || elements.empty()) return;
  ElementRecord& element = elements[elements.size() - 1];
  if (element.text.isEmpty()) return;
  const GString text = _decodeXmlEntities(element.text);
  // Emptied before the hand-over, so the end tag does not deliver the same piece again.
  element.text = GString();
  nodeStack[nodeStack.size() - 1]->setProperty(*this, element.code, text, element.attribute);
}

void GeniCamReader::endElement(const GString& name) {
  if (failCode_ != 0) return;
  if (elements.empty()) {
    _reportError(GENICAM_STRUCTURE, "End tag found before any start tag in GenICam XML file", kSource, __LINE__);
    return;
  }
  int32_t code = elementCode(name);
  // Must run before the record is removed, because it reads the text from the top of elements.
  _flushText();
  if (failCode_ != 0) return;
  ElementRecord record = elements[elements.size() - 1];
  elements.erase(elements.end() - 1);
  if (code != record.code) {
    // The record goes; a node it made stays on the node stack and is
    // destroyed with the reader, never entered.
    _reportError(GENICAM_STRUCTURE, "Missing start tag for found end tag in GenICam XML file", kSource, __LINE__);
    return;
  }
  Node* node = record.node;
  if (node == nullptr) return;
  // Taken off before it is entered or deleted: the destructor deletes whatever remains on the
  // stack, and the node would otherwise be destroyed twice.
  _removeFromStack(nodeStack, node);
  // A struct register only carries properties for its entries, which entered the map at their own
  // end tags, so it is dropped here.
  if (code == kElemStructReg) {
    delete node;
    return;
  }
  nodeMap->addNode(node);
  // The entry's own record is already gone, so the top record is now the element that encloses it.
  if (code == kElemEnumEntry && !elements.empty()) {
    Node* owner = elements[elements.size() - 1].node;
    if (owner && owner->getNodeType() == kNodeTypeEnumeration) {
      static_cast<EnumerationNode*>(owner)->addEntry(static_cast<EnumEntryNode*>(node));
    }
  }
}

// An unbound name is not a failure of the build: the count is only returned, and the reference
// keeps its null target.
int32_t GeniCamReader::bindReferences() {
  int32_t unbound = 0;
  if (nodeMap == nullptr) return 0;
  for (PendingReference& p : pending) {
    Node* target = nodeMap->find(p.name);
    if (target) {
      p.reference->target = target;
    } else {
      ++unbound;
      _logWarning("Genicam: node '%S' is referenced, but not defined", p.name.rep());
    }
  }
  return unbound;
}

NodeMap* GeniCamReader::takeNodeMap() {
  NodeMap* map = nodeMap;
  nodeMap = nullptr;
  return map;
}

QXError _buildNodeMap(const void* text, int32_t length, NodeMap** result, int32_t* failLine) {
  *result = nullptr;
  if (failLine) *failLine = 0;
  Buffer buffer(const_cast<void*>(text), length, length);
  GeniCamReader reader(&buffer);
  if (!reader.parse()) {
    if (failLine) *failLine = reader.failLine();
    return reader.failCode() != 0 ? reader.failCode() : GENICAM_FILE_NOT_READABLE;
  }
  reader.bindReferences();
  NodeMap* nodeMap = reader.takeNodeMap();
  if (nodeMap == nullptr) return GENICAM_FILE_NOT_READABLE;
  // The reader gave up the map in takeNodeMap, so a map that cannot be finalised has to be deleted
  // here.
  if (!_finalizeNodeMap(nodeMap)) {
    delete nodeMap;
    return GENICAM_FILE_NOT_READABLE;
  }
  *result = nodeMap;
  return 0;
}

}  // namespace QXC::GeniCam
