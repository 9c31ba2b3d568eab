// The documents loaded into one XML file object, each with its path, its
// length and the starts of its lines, so that an id (a byte offset from the
// first id of its document) can be told as a line and a column.
#pragma once

#include "cpl/blockalloc.h"
#include "cpl/stream.h"
#include "cpl/string.h"
#include "krnl0lib/dataservices/xmlnodes.h"
#include "krnl0lib/dataservices/xmlreader.h"
#include "ktree.h"
#include "kvector.h"

#include <cstdint>

namespace QXC {

struct XmlDocumentRecord {
  static void* operator new(size_t size) { return _allocBlock(size); }
  static void operator delete(void* record) { _freeBlock(record); }

  _string<char> path;  // normalised; empty for a buffer
  int32_t length = 0;
  // 0, then the offset after every line feed.
  _Vector<int32_t> lineStarts;
  int32_t firstId = 0;
};

// Where an id lies: 0-based line and byte column, both -1 past its text.
struct XmlLocation {
  int32_t line = -1;
  int32_t column = -1;
  _string<char> path;
};

class XmlDocumentTable {
 public:
  XmlDocumentTable();
  ~XmlDocumentTable();
  XmlDocumentTable(const XmlDocumentTable&) = delete;
  XmlDocumentTable& operator=(const XmlDocumentTable&) = delete;

  // Reads text (unchanged until the call returns) as the document at path:
  // its tree, owned by the caller, or null with *failure filled.
  XmlFile* load(const _string<char>& path, Buffer* text, XmlReadFailure* failure);
  XmlLocation locate(int32_t id) const;

  // The path as root, "\", each directory followed by "\", the name and
  // "." with the extension; nothing before the directories without a root.
  static _string<char> _normalisedPath(const _string<char>& path);

  Buffer* currentText = nullptr;  // not owned
  // The first id of every document, and one past the last.
  _Vector<int32_t> documentStarts;
  _Vector<XmlDocumentRecord*> documents;
  _Map<_string<char>, XmlDocumentRecord*> byPath;
  int32_t nextFirstId = 0;
  int32_t lastLength = 0;
};

}  // namespace QXC
