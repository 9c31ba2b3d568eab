/*
 * Answers name queries about one loaded image from its set of exports, and builds the normalised
 * path texts. A path is parsed into root, directories and file name and put together again with
 * "\" between them. Looking up an export tries the exact name first and then the undecorated
 * forms, while enumeration goes by position in the set. Running a function is left to a derived
 * class.
 */
#include "krnl0lib/kerneldll/ruvexefile.h"

#include "cpl/errorreport.h"

#include <cstring>

namespace QXC {

namespace {
constexpr const char* kSource = "ruvexefile.cpp";
}  // namespace

_string<char> _rootPrefix(const FilePath& path) {
  if (path.root.isEmpty()) return _emptyString<char>();
  _string<char> text(path.root);
  text.append("\\", 1);
  return text;
}

// The components "bin" and "sub" give "bin\sub\", so a file name can be appended directly.
_string<char> _directoryPrefix(const FilePath& path) {
  _string<char> text = _emptyString<char>();
  for (const _string<char>& component : path.components) {
    text.append(component);
    text.append("\\", 1);
  }
  return text;
}

_string<char> _pathToString(const FilePath& path) {
  _string<char> text = _rootPrefix(path);
  text.append(_directoryPrefix(path));
  text.append(path.fileName());
  return text;
}

// Null is treated as an empty name.
_string<char> _normalisedPath(const char* name) {
  FilePath path;
  path.parse(name != nullptr ? name : "", nullptr);
  return _pathToString(path);
}

// "_Start@8" becomes "Start" and "__x" becomes "_x", as one underscore at most is dropped. A name
// such as "@8" becomes empty.
_string<char> _undecoratedName(const _string<char>& name) {
  const char* text = name.c_str();
  int32_t length = name.length();
  if (length > 0 && text[0] == '_') {
    ++text;
    --length;
  }
  const void* at = std::memchr(text, '@', static_cast<size_t>(length));
  if (at != nullptr) length = static_cast<int32_t>(static_cast<const char*>(at) - text);
  return _string<char>(text, length);
}

RuvExeFile::RuvExeFile(int32_t type, const _string<char>& name, uint32_t flags) : KrnlHandle(type, name, flags) {
  path.parse(name.c_str(), nullptr);
}

RuvExeFile::~RuvExeFile() {
  importRecords.deleteAll();
  exportSet.clear();
}

int32_t RuvExeFile::execFunction(const char*, void*, void*, uint32_t) { return QXERROR_INTERNAL; }

int32_t RuvExeFile::getFunction(const char* name, uint64_t* address, uint32_t) {
  // An empty name would be taken for the nameless exports' key.
  if (name == nullptr || *name == 0) return QXERROR_NO_SUCH_EXPORT;
  const _string<char> wanted(name);
  // Serves as the search key for the set; its ordinal, argument count and address are fillers.
  _Ptr<PeFunction> probe(new PeFunction(0, wanted, -1, 0));
  auto found = exportSet.find(probe);
  if (found == exportSet.end()) {
    // Only the exports' names are undecorated, never the one asked for.
    for (auto it = exportSet.begin(); it != exportSet.end(); ++it) {
      if ((*it)->name.isEmpty()) continue;
      // Asking for "Start" finds an export "_Start@8", but asking for "_Start@8" does not find
      // "Start". If several exports reduce to the same name, the first in set order wins.
      if (_string<char>::equals(_undecoratedName((*it)->name), wanted)) {
        found = it;
        break;
      }
    }
  }
  if (found == exportSet.end()) return QXERROR_NO_SUCH_EXPORT;
  // A null address turns the call into a mere test for the export.
  if (address != nullptr) *address = (*found)->function;
  return 0;
}

int32_t RuvExeFile::enumFunctions(int32_t index, char* pName, uint32_t) {
  if (index < 0 || index >= exportSet.size()) return QXERROR_EXPORT_INDEX;
  if (pName == nullptr) return QXERROR_EXPORT_NAME_BUFFER;
  // The index counts places in the set's order and is not an export ordinal. Each call walks from
  // the start.
  auto it = exportSet.begin();
  for (int32_t i = 0; i < index; ++i) ++it;
  const _string<char>& name = (*it)->name;
  // A name of 300 characters is cut to 255 and one zero follows; a name of 10 is followed by 246
  // zeros.
  const int32_t length = name.length() < kExportNameBufferSize - 1 ? name.length() : kExportNameBufferSize - 1;
  std::memcpy(pName, name.c_str(), static_cast<size_t>(length));
  std::memset(pName + length, 0, static_cast<size_t>(kExportNameBufferSize - length));
  return 0;
}

int32_t RuvExeFile::execCommand(int32_t command, void* pParam, uint32_t) {
  if (command != kKernelCommandImageBase) return _reportError(QXERROR_BAD_VALUE, "Unknown command", kSource, 120);
  if (pParam == nullptr) return QXERROR_EXPORT_NAME_BUFFER;
  // Copied as bytes, so pParam needs room for 8 bytes but no alignment.
  std::memcpy(pParam, &imageBase, sizeof imageBase);
  return 0;
}

}  // namespace QXC
