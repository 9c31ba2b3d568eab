// A Windows path split into root, directory components, name and extension:
//   C:\dir\sub\file.txt   root "C:", components dir, sub, name "file", extension "txt"
//   \\server\share\a.b    root "\\server", component share, name "a", extension "b"
//   <dev>\x               root "<dev>", name "x"
#pragma once

#include "cpl/string.h"
#include "kvector.h"

namespace QXC {

class OStream;

class FilePath {
 public:
  FilePath() = default;

  // Fills the path from text; a relative text is completed from base (may be null).
  void parse(const char* text, const FilePath* base);
  // Name and extension from a file name: the extension is the text behind the last
  // "." when the name has a "." that is neither its first nor its last character.
  void setName(const char* fileName);
  // Name and extension joined by "." (either alone when the other is empty).
  _string<char> fileName() const;
  // Removes one directory component; a negative index counts from the end. An
  // index outside the components removes nothing.
  void removeComponent(int32_t index);

  // Writes root, "\", each component followed by "\", name, "." and extension.
  void print(OStream& stream) const;
  // The same, one character at a time, to any sink.
  void printTo(void (*put)(void* context, char c), void* context) const;

  _Vector<_string<char>, 0> components;
  _string<char> name;
  _string<char> extension;
  _string<char> root;
};

}  // namespace QXC
