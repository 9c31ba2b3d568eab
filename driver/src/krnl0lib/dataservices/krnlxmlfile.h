// An XML file opened by an application or a kernel DLL: the document tree
// read once from a file or from a copy of the caller's buffer, walked by
// ids. An id becomes usable once an enumeration has handed it out; the
// document is id 0 from the start.
//
// The id map grows and the tree may gain an empty text while a handle is
// used, so every operation runs under the object's lock: two threads may
// use one handle at once.
#pragma once

#include "cpl/stream.h"
#include "cpl/string.h"
#include "kernel/krnlobject.h"
#include "klock.h"
#include "krnl0lib/dataservices/xmldocumenttable.h"
#include "krnl0lib/dataservices/xmlnodes.h"
#include "ktree.h"
#include "qxerror.h"
#include "qxxml.h"

#include <cstdint>

namespace QXC {

// An operation on a node of the wrong kind.
constexpr int32_t kXmlWrongNodeType = qxErrorCode(QXERROR_BAD_VALUE, 1);

struct XmlIdEntry {
  XmlObject* node;
  int32_t parentId;
};

class KrnlXmlFile final : public KrnlHandle {
 public:
  static constexpr int32_t kType = kTypeXmlFile;

  // From a file: fileName not empty, the bytes read by init. From a buffer:
  // fileName empty and *bytes the caller's copy of size bytes (may be null),
  // taken over (*bytes becomes null).
  KrnlXmlFile(int32_t type, const _string<char>& name, uint32_t flags, int32_t partition,
              _string<char> fileName, uint8_t** bytes, int32_t size);
  ~KrnlXmlFile() override;
  // Loads the document; a text that gives none is refused (the object is
  // then deleted by its creator).
  int32_t init() override;

  // The index-th child (attributes: attribute) of the document or element
  // registered under id. With childId the child is registered under its id
  // and *childId receives it; name (QX_XML_NAME_SIZE bytes, when not null)
  // receives its name, empty for a text (*text tells which).
  int32_t enumerate(int32_t id, int32_t index, bool attributes, int32_t* childId, char* name, bool* text);
  // The decoded value of an attribute (content false) or the text of a text
  // node or element (content true; an element without text gains an empty
  // one at the end of its children).
  int32_t value(int32_t id, bool content, _string<char>* out);
  int32_t info(int32_t id, QXXmlInfo* out);

  XmlDocumentTable documentTable;
  XmlFile* document = nullptr;
  uint8_t* fileBytes = nullptr;  // owned
  Buffer* text = nullptr;        // owned, over the file bytes
  _Map<int32_t, XmlIdEntry> idMap;
  int32_t partition;
  _string<char> fileName;
  // Ids of the texts added to elements: past the end of the text, where no
  // node of the document starts.
  int32_t nextAddedId = 0;
  SpinLock lock;

 private:
  XmlObject* _registered(int32_t id) const;
};

}  // namespace QXC
