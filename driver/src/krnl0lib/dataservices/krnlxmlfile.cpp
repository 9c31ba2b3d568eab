/*
 * Turns an XML text into a node tree and answers questions about its nodes by id. init loads the
 * text, from the file or from the bytes given to the constructor, and registers the document as id
 * 0. From there enumerate registers a child whenever its caller asks for the child's id, and value
 * and info accept registered ids only. These three hold the object's lock for the whole call,
 * because they share idMap and the tree; init takes no lock, so it has to finish before the object
 * is used by others.
 */
#include "krnl0lib/dataservices/krnlxmlfile.h"

#include "cpl/errorreport.h"
#include "kassert.h"
#include "hw/debuglog.h"
#include "krnl0lib/dataservices/xmlfileread.h"
#include "qxerror.h"

#include <cstring>

namespace QXC {

namespace {

constexpr const char* kSource = "src/krnl0lib/dataservices/krnlxmlfile";

// Keeps the result of request, so that the destructor releases only a lock this guard really took.
// Copying is ruled out because a copy would release a second time.
class Locked {
 public:
  explicit Locked(SpinLock* lock) : lock_(lock), held_(lock->request()) {}
  ~Locked() {
    if (held_) lock_->release();
  }
  Locked(const Locked&) = delete;
  Locked& operator=(const Locked&) = delete;

 private:
  SpinLock* lock_;
  bool held_;
};

// A bounded copy into a QX_XML_NAME_SIZE field: zero-filled behind the
// name, no terminating zero for a name that fills it.
void _copyName(char* field, const _string<char>& name) {
  std::memset(field, 0, QX_XML_NAME_SIZE);
  const int32_t n = name.length() < QX_XML_NAME_SIZE ? name.length() : QX_XML_NAME_SIZE;
  std::memcpy(field, name.c_str(), size_t(n));
}

// The line (1-based) of an offset in text, for a report.
int32_t _lineOf(const Buffer* text, int32_t offset) {
  int32_t line = 1;
  const char* bytes = reinterpret_cast<const char*>(text->data);
  for (int32_t i = 0; i < offset && i < text->size; ++i) {
    if (bytes[i] == '\n') ++line;
  }
  return line;
}

}  // namespace

KrnlXmlFile::KrnlXmlFile(int32_t type, const _string<char>& name, uint32_t flags, int32_t partition,
                         _string<char> fileName, uint8_t** bytes, int32_t size)
    : KrnlHandle(type, name, flags), fileBytes(*bytes), partition(partition), fileName(fileName) {
  *bytes = nullptr;
  // Without bytes text stays null, and init then parses an empty buffer instead.
  if (fileBytes != nullptr) text = new Buffer(fileBytes, size, size);
}

KrnlXmlFile::~KrnlXmlFile() {
  // The entries point into the tree, so they go before the document. The Buffer lies over
  // fileBytes and is likewise deleted before the block is freed.
  idMap.clear();
  delete text;
  if (fileBytes != nullptr) _freeBlock(fileBytes);
  delete document;
}

int32_t KrnlXmlFile::init() {
  if (!fileName.isEmpty()) {
    uint8_t* bytes = nullptr;
    int32_t size = 0;
    const int32_t code = _readWholeFile(partition, fileName, &bytes, &size);
    // A failed read returns before the old text and bytes are touched.
    if (code != 0) return code;
    delete text;
    if (fileBytes != nullptr) _freeBlock(fileBytes);
    fileBytes = bytes;
    text = new Buffer(fileBytes, size, size);
  }
  // A zero-size buffer: an empty text, which has no document.
  Buffer empty;
  Buffer* source = text != nullptr ? text : &empty;
  XmlReadFailure failure;
  XmlFile* loaded = documentTable.load(fileName, source, &failure);
  // The old tree goes even when the new text gave none; document is then null and init fails.
  delete document;
  document = loaded;
  if (document == nullptr) {
    if (failure.reason != nullptr) {
      _logWarning("XML text %s (line %d)", failure.reason, _lineOf(source, failure.offset));
    }
    return _reportError(QXERROR_BAD_VALUE, "Could not parse XML file", kSource, __LINE__);
  }
  // For a text of 100 bytes the first text added by value gets id 100, the next one 101.
  nextAddedId = source->size;
  idMap.insert(0, XmlIdEntry{document, 0});
  return 0;
}

XmlObject* KrnlXmlFile::_registered(int32_t id) const {
  // The lock must be held by the caller, since enumerate may be inserting into idMap.
  QX_ASSERT_HELD(lock);
  auto found = idMap.find(id);
  return found != idMap.end() ? found->value.node : nullptr;
}

int32_t KrnlXmlFile::enumerate(int32_t id, int32_t index, bool attributes, int32_t* childId, char* name,
                               bool* text) {
  Locked guard(&lock);
  XmlObject* node = _registered(id);
  if (node == nullptr) return QXERROR_NOT_FOUND;
  const int32_t type = node->getType();
  // The cast below treats the document as an element too, so its top-level nodes are listed like
  // any children.
  const bool element = type == kXmlElement || type == kXmlDocument;
  // The document has no attributes.
  if (!element || (attributes && type == kXmlDocument)) return kXmlWrongNodeType;
  auto* parent = static_cast<XmlElement*>(node);
  const int32_t count = attributes ? parent->attributes.size() : parent->children.size();
  // The same code as for an unknown id. With three children the indexes 0 to 2 succeed and 3 gives
  // this code, which ends a caller's walk.
  if (index < 0 || index >= count) return QXERROR_NOT_FOUND;
  XmlObject* child = attributes ? parent->attributes[index] : parent->children[index];
  if (childId != nullptr) {
    auto found = idMap.find(child->id);
    // A child listed again has its entry refreshed, not inserted twice.
    if (found != idMap.end()) {
      found->value = XmlIdEntry{child, id};
    } else {
      idMap.insert(child->id, XmlIdEntry{child, id});
    }
    *childId = child->id;
  }
  if (name != nullptr) _copyName(name, child->name);
  *text = child->getType() == kXmlText;
  return 0;
}

int32_t KrnlXmlFile::value(int32_t id, bool content, _string<char>* out) {
  Locked guard(&lock);
  XmlObject* node = _registered(id);
  if (node == nullptr) return QXERROR_NOT_FOUND;
  const int32_t type = node->getType();
  if (!content) {
    if (type != kXmlAttribute) return kXmlWrongNodeType;
    *out = static_cast<XmlAttribute*>(node)->stringValue();
    return 0;
  }
  if (type == kXmlText) {
    *out = static_cast<XmlContent*>(node)->stringValue();
    return 0;
  }
  if (type != kXmlElement) return kXmlWrongNodeType;
  auto* element = static_cast<XmlElement*>(node);
  // This changes the tree: the element has one more child afterwards, which a later enumerate can
  // list.
  if (element->firstText() == nullptr) element->children.append(new XmlContent(_string<char>(), nextAddedId++, false));
  *out = element->stringValue();
  return 0;
}

int32_t KrnlXmlFile::info(int32_t id, QXXmlInfo* out) {
  Locked guard(&lock);
  auto found = idMap.find(id);
  if (found == idMap.end()) return QXERROR_NOT_FOUND;
  const XmlObject* node = found->value.node;
  const XmlLocation location = documentTable.locate(id);
  switch (node->getType()) {
    case kXmlDocument:
      out->type = QX_XML_TYPE_DOCUMENT;
      break;
    case kXmlElement:
      out->type = QX_XML_TYPE_ELEMENT;
      break;
    case kXmlText:
      out->type = QX_XML_TYPE_TEXT;
      break;
    case kXmlAttribute:
      out->type = QX_XML_TYPE_ATTRIBUTE;
      break;
    default:
      out->type = QX_XML_TYPE_OTHER;
  }
  _copyName(out->name, node->getType() == kXmlDocument ? location.path : node->name);
  out->parentId = found->value.parentId;
  // Only the line is shifted: a location.line of 0 is reported as 1, while the column is passed on
  // as it is.
  out->line = location.line + 1;
  out->column = location.column;
  return 0;
}

}  // namespace QXC
