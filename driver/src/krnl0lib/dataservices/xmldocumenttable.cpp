/*
 * Gives each newly seen document a range of ids as long as its text and turns an id back into
 * path, line and column. load records the line starts under the normalised path and then lets
 * XmlReader build the tree, while locate searches first the document starts and then the line
 * starts. Both searches need ascending vectors, which holds because entries are only appended in
 * order.
 */
#include "krnl0lib/dataservices/xmldocumenttable.h"

#include "cpl/filepath.h"
#include "krnl0lib/dataservices/xmllimits.h"

namespace QXC {

namespace {

// The index of the last entry <= value in an ascending vector, -1 when none.
int32_t _lastAtOrBelow(const _Vector<int32_t>& sorted, int32_t value) {
  // Entries before low are <= value and those from high on are greater. For {0, 5, 9} and 5 the
  // search ends with low at 2 and returns 1.
  int32_t low = 0;
  int32_t high = sorted.size();
  while (low < high) {
    const int32_t middle = low + (high - low) / 2;
    if (sorted[middle] <= value) {
      low = middle + 1;
    } else {
      high = middle;
    }
  }
  return low - 1;
}

}  // namespace

// The leading 0 keeps documentStarts one entry longer than documents, so load can read its last
// entry even the first time.
XmlDocumentTable::XmlDocumentTable() { documentStarts.append(0); }

// byPath points to the same records, so they are deleted through documents alone.
XmlDocumentTable::~XmlDocumentTable() {
  for (XmlDocumentRecord* record : documents) delete record;
}

_string<char> XmlDocumentTable::_normalisedPath(const _string<char>& path) {
  FilePath parsed;
  parsed.parse(path.c_str(), nullptr);
  _string<char> out;
  if (!parsed.root.isEmpty()) {
    out.append(parsed.root);
    out.appendChar('\\');
  }
  for (const _string<char>& component : parsed.components) {
    out.append(component);
    out.appendChar('\\');
  }
  out.append(parsed.name);
  if (!parsed.extension.isEmpty()) {
    out.appendChar('.');
    out.append(parsed.extension);
  }
  return out;
}

XmlFile* XmlDocumentTable::load(const _string<char>& path, Buffer* text, XmlReadFailure* failure) {
  // Refused before its lines are counted.
  if (text->size > kMaxXmlTextBytes) {
    *failure = XmlReadFailure();
    failure->reason = "is too large";
    return nullptr;
  }
  const _string<char> normalised = path.isEmpty() ? path : _normalisedPath(path);
  // Moves past the previous load's text: after first loads of 100 and 40 bytes under two paths,
  // the next one starts at 140.
  nextFirstId += lastLength;
  const int32_t length = text->size > 0 ? text->size : 0;
  auto found = byPath.find(normalised);
  XmlDocumentRecord* record = found != byPath.end() ? found->value : nullptr;
  if (record == nullptr) {
    record = new XmlDocumentRecord();
    record->path = normalised;
    record->length = length;
    record->lineStarts.append(0);
    const char* bytes = reinterpret_cast<const char*>(text->data);
    for (int32_t i = 0; i < length; ++i) {
      if (bytes[i] == '\n') record->lineStarts.append(i + 1);
    }
    // The end of the last document becomes this one's start: {0, 100} and a length of 40 give {0,
    // 100, 140}.
    record->firstId = documentStarts[documentStarts.size() - 1];
    documentStarts.append(record->firstId + length);
    documents.append(record);
    byPath.insert(normalised, record);
  }
  lastLength = record->length;
  currentText = text;
  XmlReader reader(currentText, nextFirstId);
  return reader.read(failure);
}

XmlLocation XmlDocumentTable::locate(int32_t id) const {
  XmlLocation location;
  if (documents.empty()) return location;
  int32_t index = _lastAtOrBelow(documentStarts, id);
  if (index < 0) return location;
  // The last start is an end with no record behind it. With {0, 100, 140}, id 140 falls back to
  // the second document and gets its path but no line.
  if (index > documents.size() - 1) index = documents.size() - 1;
  const XmlDocumentRecord* record = documents[index];
  location.path = record->path;
  const int32_t relative = id - documentStarts[index];
  if (relative >= record->length) return location;
  const int32_t line = _lastAtOrBelow(record->lineStarts, relative);
  location.line = line;
  location.column = relative - record->lineStarts[line];
  return location;
}

}  // namespace QXC
