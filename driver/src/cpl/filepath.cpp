/*
 * Splits a Windows path into its parts and writes it out again. parse takes the root off first,
 * cuts the rest at either kind of slash, turns the last component into name and extension through
 * setName, and only then fills what is lacking from base. Output goes through printTo, which print
 * adapts to a stream.
 */
#include "cpl/filepath.h"

#include "cpl/stream.h"

#include <cstring>

namespace QXC {

namespace {

bool isSeparator(char c) { return c == '\\' || c == '/'; }

bool isDots(const _string<char>& s) { return s == "." || s == ".."; }

}  // namespace

void FilePath::setName(const char* fileName) {
  const size_t length = fileName ? std::strlen(fileName) : 0;
  const char* lastDot = length ? std::strrchr(fileName, '.') : nullptr;
  // Some dot other than the first and the last character.
  bool splits = false;
  // ".profile" and "file." have no such dot and stay whole, while "a.b.c" is cut at its last dot
  // into "a.b" and "c".
  for (size_t i = 1; i + 1 < length; ++i) {
    if (fileName[i] == '.') {
      splits = true;
      break;
    }
  }
  if (!splits) {
    name = _string<char>(fileName, _strMax);
    extension = _emptyString<char>();
    return;
  }
  name = _string<char>(fileName, static_cast<int32_t>(lastDot - fileName));
  extension = _string<char>(lastDot + 1, _strMax);
}

void FilePath::parse(const char* text, const FilePath* base) {
  components.clear();
  name = _emptyString<char>();
  extension = _emptyString<char>();
  root = _emptyString<char>();
  if (text == nullptr) {
    text = "";
  }

  const char* p = text;
  // The tests run left to right and stop at the first mismatch, so a short text is not read past
  // its zero.
  if (isSeparator(p[0]) && isSeparator(p[1]) && p[2] == '?' && isSeparator(p[3])) {
    p += 4;
  }

  bool hasRoot = true;
  if (isSeparator(p[0]) && isSeparator(p[1])) {
    const char* server = p + 2;
    const char* end = server;
    while (*end != 0 && !isSeparator(*end)) {
      ++end;
    }
    root = _string<char>("\\\\", _strMax);
    root.append(server, static_cast<int32_t>(end - server));
    // p stays on the separator behind the server, so the share becomes the first component and the
    // path counts as absolute.
    p = end;
  } else if (p[0] != 0 && static_cast<unsigned char>(p[0]) < 128 && p[1] == ':') {
    // The array has no terminating zero, so the length 2 is passed explicitly; "c:" is stored as
    // "C:".
    char drive[2] = {static_cast<char>(_toUpperAscii(p[0])), ':'};
    root = _string<char>(drive, 2);
    p += 2;
  } else if (p[0] == '<') {
    const char* close = std::strchr(p, '>');
    // Without a closing ">" the whole remaining text becomes the root.
    const char* end = close ? close + 1 : p + std::strlen(p);
    root = _string<char>(p, static_cast<int32_t>(end - p));
    p = end;
  } else {
    hasRoot = false;
  }

  // Taken behind the root, so "C:\x" has a leading separator and "C:x" has none.
  const bool leadingSeparator = isSeparator(*p);
  const size_t restLength = std::strlen(p);
  const bool trailingSeparator = restLength > 0 && isSeparator(p[restLength - 1]);

  // Components between separators; empty ones (doubled separators) carry nothing.
  while (*p != 0) {
    const char* start = p;
    while (*p != 0 && !isSeparator(*p)) {
      ++p;
    }
    if (p > start) {
      components.append(_string<char>(start, static_cast<int32_t>(p - start)));
    }
    if (*p != 0) {
      ++p;
    }
  }

  // After a trailing separator the last part stays a directory and the name stays empty; "." and
  // ".." are likewise kept as components.
  if (!trailingSeparator && components.count > 0 && !isDots(*components.at(-1))) {
    // The text is copied first because erase removes the element it lives in.
    _string<char> last(*components.at(-1));
    components.erase(components.at(-1));
    setName(last.c_str());
  }

  // With a base, "C:\a" is already complete, "\a" takes only the base's root, "a" takes root and
  // components, and "C:a" keeps its own root but takes the components. The base's file name is not
  // used.
  if (base == nullptr || (hasRoot && leadingSeparator)) {
    return;
  }
  if (!hasRoot) {
    root = base->root;
  }
  if (!leadingSeparator && base->components.count > 0) {
    components.insertRange(components.begin(), base->components.begin(), base->components.end());
  }
}

_string<char> FilePath::fileName() const {
  if (name.length() == 0) {
    return extension;
  }
  if (extension.length() == 0) {
    return name;
  }
  return name + "." + extension;
}

void FilePath::removeComponent(int32_t index) {
  // With three components, -1 becomes 2, while -4 becomes -1 and is rejected below.
  if (index < 0) {
    index += components.count;
  }
  if (index < 0 || index >= components.count) {
    return;
  }
  components.erase(components.begin() + index);
}

// The separators are written even around empty parts: root "C:" with component "dir" and no file
// name gives "C:\dir\.", whereas fileName leaves the dot out.
void FilePath::printTo(void (*put)(void* context, char c), void* context) const {
  auto text = [&](const _string<char>& s) {
    for (int32_t i = 0; i < s.length(); ++i) {
      put(context, s.c_str()[i]);
    }
  };
  text(root);
  put(context, '\\');
  for (int32_t i = 0; i < components.count; ++i) {
    text(components[i]);
    put(context, '\\');
  }
  text(name);
  put(context, '.');
  text(extension);
}

void FilePath::print(OStream& stream) const {
  printTo([](void* context, char c) { static_cast<OStream*>(context)->write(&c, 1); }, &stream);
}

}  // namespace QXC
