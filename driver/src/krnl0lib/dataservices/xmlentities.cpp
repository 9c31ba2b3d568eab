/*
 * Decodes the references in XML text and normalises white space in attribute values.
 * _decodeXmlEntities walks the text once, trying the named entities first and then a numeric
 * reference, and copies a byte unchanged when neither matches. _xmlAttributeValue replaces line
 * ends and tabs before it calls the decoder, so that characters produced by references are left as
 * they are.
 */
#include "krnl0lib/dataservices/xmlentities.h"

#include <cstdint>
#include <cstring>

namespace QXC {

namespace {

// A character reference's code point as UTF-8; false for one that names no
// character.
bool _appendCodePoint(_string<char>& out, uint32_t c) {
  if (c == 0 || (c >= 0xD800 && c <= 0xDFFF) || c > 0x10FFFF) return false;
  // The lead byte carries the top bits and each further byte six more: 0xE9 becomes C3 A9.
  if (c < 0x80) {
    out.appendChar(char(c));
  } else if (c < 0x800) {
    out.appendChar(char(0xC0 | c >> 6)), out.appendChar(char(0x80 | (c & 0x3F)));
  } else if (c < 0x10000) {
    out.appendChar(char(0xE0 | c >> 12)), out.appendChar(char(0x80 | (c >> 6 & 0x3F)));
    out.appendChar(char(0x80 | (c & 0x3F)));
  } else {
    out.appendChar(char(0xF0 | c >> 18)), out.appendChar(char(0x80 | (c >> 12 & 0x3F)));
    out.appendChar(char(0x80 | (c >> 6 & 0x3F))), out.appendChar(char(0x80 | (c & 0x3F)));
  }
  return true;
}

// "&#NN;" and "&#xHH;" at s (n characters left): the reference's length, or
// 0 when it is none and stays as it stands.
int32_t _characterReference(const char* s, int32_t n, _string<char>& out) {
  // The shortest form, such as "&#9;", has four characters, so s[2] can be read below.
  if (n < 4 || s[0] != '&' || s[1] != '#') return 0;
  const bool hex = s[2] == 'x';
  uint32_t c = 0;
  int32_t i = hex ? 3 : 2;
  const int32_t first = i;
  // At most eight digits: more cannot name a character and would overflow.
  for (; i < n && i < first + 8; ++i) {
    const char d = s[i];
    int v = d >= '0' && d <= '9' ? d - '0' : hex && d >= 'a' && d <= 'f' ? d - 'a' + 10
                                          : hex && d >= 'A' && d <= 'F' ? d - 'A' + 10 : -1;
    if (v < 0) break;
    c = c * (hex ? 16 : 10) + uint32_t(v);
  }
  // A ninth digit also ends up here, since it stands where ";" is required. No digits at all, or
  // text that ends too early, are no reference either.
  if (i == first || i >= n || s[i] != ';') return 0;
  return _appendCodePoint(out, c) ? i + 1 : 0;
}

struct Entity {
  const char* name;  // between "&" and ";"
  int32_t length;
  char value;
};
constexpr Entity kEntities[] = {{"lt", 2, '<'}, {"gt", 2, '>'}, {"amp", 3, '&'}, {"quot", 4, '"'}, {"apos", 4, '\''}};

}  // namespace

_string<char> _decodeXmlEntities(const _string<char>& text) {
  if (std::memchr(text.c_str(), '&', static_cast<size_t>(text.length())) == nullptr) return text;
  _string<char> out;
  const char* s = text.c_str();
  const int32_t n = text.length();
  for (int32_t i = 0; i < n;) {
    if (s[i] == '&') {
      bool replaced = false;
      for (const Entity& e : kEntities) {
        // The 2 counts "&" and ";". Checking the length first keeps both the comparison and the
        // test for ";" inside the text.
        if (n - i >= e.length + 2 && std::memcmp(s + i + 1, e.name, size_t(e.length)) == 0 &&
            s[i + 1 + e.length] == ';') {
          out.appendChar(e.value);
          i += e.length + 2;
          replaced = true;
          break;
        }
      }
      if (replaced) continue;
      if (const int32_t used = _characterReference(s + i, n - i, out)) {
        i += used;
        continue;
      }
    }
    out.appendChar(s[i]);
    ++i;
  }
  return out;
}

_string<char> _xmlAttributeValue(const _string<char>& raw) {
  const char* s = raw.c_str();
  const int32_t n = raw.length();
  bool plain = true;
  for (int32_t i = 0; i < n && plain; ++i) plain = s[i] != '\r' && s[i] != '\n' && s[i] != '\t';
  if (plain) return _decodeXmlEntities(raw);
  _string<char> spaced;
  for (int32_t i = 0; i < n; ++i) {
    const char c = s[i];
    // Only the CR is dropped; the LF that follows it then gives the single space, so "a\r\nb"
    // becomes "a b".
    if (c == '\r' && i + 1 < n && s[i + 1] == '\n') continue;  // CR LF is one line end
    spaced.appendChar(c == '\r' || c == '\n' || c == '\t' ? ' ' : c);
  }
  return _decodeXmlEntities(spaced);
}

}  // namespace QXC
