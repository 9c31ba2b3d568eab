/*
 * Splits a byte text into tokens in one forward pass and reports them to a handler. parse looks at
 * the next byte and hands over to _markup or _characterData, and _markup picks the routine for the
 * kind of markup. These routines share position, which each leaves behind what it consumed, and
 * they set tokenOffset before reporting a start tag or characters. Malformed input goes through
 * _fail, which lowers the result but does not stop the pass.
 */
#include "krnl0lib/dataservices/xmlparser.h"

#include <cstring>

namespace QXC {
namespace {

enum : uint8_t {
  kWhite = 1,   // inside tags: tab, LF, VT, FF, CR, space
  kSkip = 2,    // between tokens: tab, LF, CR, space
  kName = 4,    // letters, digits, "-", ".", ":", "_"
  kTarget = 8,  // processing-instruction targets: letters and digits
};

// One byte can carry several class bits, so a single lookup answers each test. Bytes from 0x80 up
// have none, so they end a name.
struct CharTable {
  uint8_t cls[256];
  CharTable() : cls{} {
    for (int c : {'\t', '\n', '\v', '\f', '\r', ' '}) cls[c] |= kWhite;
    for (int c : {'\t', '\n', '\r', ' '}) cls[c] |= kSkip;
    for (int c = 0; c < 256; ++c) {
      bool letter = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
      bool digit = c >= '0' && c <= '9';
      if (letter || digit) cls[c] |= kName | kTarget;
    }
    for (int c : {'-', '.', ':', '_'}) cls[c] |= kName;
  }
};

const CharTable table;

bool is(char c, uint8_t cls) {
  // The cast keeps the index within 0 to 255 where char is signed.
  return (table.cls[static_cast<uint8_t>(c)] & cls) != 0;
}

_string<char> text(const char* from, const char* to) {
  return _string<char>(from, static_cast<int32_t>(to - from));
}

}  // namespace

XmlParser::XmlParser(Buffer* source)
    : source(source),
      position(nullptr),
      end(nullptr),
      tokenOffset(0),
      tokenCData(false),
      result(false),
      errorOffset(-1) {}

int32_t XmlParser::_offset(const char* p) const {
  return static_cast<int32_t>(p - reinterpret_cast<const char*>(source->data));
}

// Only the first offset is kept. Events go on after a failure, so a handler's output counts only
// once parse has returned true.
void XmlParser::_fail(const char* p) {
  result = false;
  if (errorOffset < 0) errorOffset = _offset(p);
}

void XmlParser::_skipWhite() {
  while (position < end && is(*position, kWhite)) ++position;
}

const char* XmlParser::_scanName() {
  const char* start = position;
  while (position < end && is(*position, kName)) ++position;
  return start;
}

// The first occurrence of the n-byte delimiter at or after the position, or
// null when the text ends before it.
const char* XmlParser::_find(const char* delimiter, int32_t n) const {
  // The length test comes first, so the comparison never reads past the end. The position itself
  // does not move.
  for (const char* p = position; end - p >= n; ++p) {
    if (std::memcmp(p, delimiter, static_cast<size_t>(n)) == 0) return p;
  }
  return nullptr;
}

bool XmlParser::parse(XmlSaxHandler* handler) {
  const char* start = reinterpret_cast<const char*>(source->data);
  int32_t length = source->size > 0 && start != nullptr ? source->size : 0;
  position = start;
  end = start + length;
  bool started = false;
  // Two bytes must remain because _markup reads the byte after "<" without a test of its own. A
  // single last byte is left unread.
  while (end - position >= 2) {
    char c = *position;
    if (is(c, kSkip)) {
      // Blanks are dropped before a text starts, so its tokenOffset names the first byte that is
      // kept.
      ++position;
    } else if (c == '<') {
      if (!started) {
        handler->startDocument();
        // Set before _markup runs, so that a failure in the very first markup can still lower it.
        result = true;
        started = true;
      }
      _markup(handler);
    } else {
      _characterData(handler);
    }
  }
  handler->endDocument();
  return result;
}

void XmlParser::_markup(XmlSaxHandler* handler) {
  const char* markup = position;
  ++position;  // "<"
  char c = *position;
  if (c == '!') {
    // The 8 bytes are "!" and the 7 of "[CDATA[", tested before the comparison reads them.
    if (end - position >= 8 && std::memcmp(position + 1, "[CDATA[", 7) == 0) {
      const char* content = position + 8;
      position = content;
      const char* close = _find("]]>", 3);
      const char* contentEnd = close ? close : end;
      if (close == nullptr) _fail(markup);
      tokenOffset = _offset(content);
      tokenCData = true;
      // An unclosed section is still reported, with the rest of the text as its content. It is not
      // trimmed, unlike ordinary character data.
      handler->characters(text(content, contentEnd).withoutCR());
      position = close ? close + 3 : end;
    } else if (end - position >= 3 && std::memcmp(position + 1, "--", 2) == 0) {
      const char* content = position + 3;
      position = content;
      const char* close = _find("-->", 3);
      if (close == nullptr) _fail(markup);
      handler->comment(text(content, close ? close : end).withoutCR());
      position = close ? close + 3 : end;
    } else if (end - position >= 8 && std::memcmp(position + 1, "DOCTYPE", 7) == 0) {
      position += 8;
      while (position < end && *position != '>') ++position;
      if (position < end) {
        ++position;
      } else {
        _fail(markup);
      }
    } else {
      ++position;  // only "<!" is consumed
    }
  } else if (c == '?') {
    _processingInstruction(handler);
  } else if (c == '/') {
    _endTag(handler);
  } else {
    _startTag(handler);
  }
}

// The target ends at the first byte that is neither letter nor digit; that byte and any blanks
// after it are dropped. From "<?go  x=1?>" come the target "go" and the data "x=1".
void XmlParser::_processingInstruction(XmlSaxHandler* handler) {
  const char* targetStart = position + 1;
  position = targetStart;
  const char* close = _find("?>", 2);
  // The position stands behind "<?", so two back is the "<".
  if (close == nullptr) _fail(position - 2);
  const char* dataEnd = close ? close : end;
  const char* targetEnd = targetStart;
  while (targetEnd < dataEnd && is(*targetEnd, kTarget)) ++targetEnd;
  const char* dataStart = targetEnd + 1 < dataEnd ? targetEnd + 1 : dataEnd;
  while (dataStart < dataEnd && is(*dataStart, kWhite)) ++dataStart;
  position = close ? close + 2 : end;
  _string<char> target = text(targetStart, targetEnd);
  // The XML declaration is consumed without an event.
  if (target == "xml") return;
  handler->processingInstruction(target, text(dataStart, dataEnd).withoutCR());
}

void XmlParser::_endTag(XmlSaxHandler* handler) {
  ++position;  // "/"
  const char* nameStart = _scanName();
  _string<char> name = text(nameStart, position);
  _skipWhite();
  if (position < end) {
    // Blanks before ">" are accepted. Any other byte is a failure, yet it is consumed and the end
    // tag is still reported.
    if (*position != '>') _fail(position);
    ++position;
  } else {
    _fail(position);
  }
  handler->endElement(name);
}

// Attributes are collected first and handed over together with the name. In "<a b=1/>" at offset
// 0, tokenOffset is 1 and the attribute's position is 3; the value "1" stops at "/", and both
// startElement and endElement follow.
void XmlParser::_startTag(XmlSaxHandler* handler) {
  tokenOffset = _offset(position);
  const char* nameStart = _scanName();
  _string<char> name = text(nameStart, position);
  _skipWhite();
  XmlAttributes attributes;
  // Two bytes are needed because the "/" branch reads the one after it.
  while (end - position >= 2) {
    char c = *position;
    if (c == '/') {
      ++position;
      if (*position != '>') _fail(position);
      ++position;
      handler->startElement(name, attributes);
      handler->endElement(name);
      return;
    }
    if (c == '>') {
      ++position;
      handler->startElement(name, attributes);
      return;
    }
    int32_t attributePosition = _offset(position);
    const char* attributeStart = _scanName();
    _string<char> attributeName = text(attributeStart, position);
    _skipWhite();
    if (position >= end) break;
    // One byte is consumed whatever it is, so the loop advances even when no name was found.
    char taken = *position++;
    if (taken != '=') {
      _fail(position - 1);
      continue;
    }
    _skipWhite();
    _string<char> value;
    if (position < end && (*position == '"' || *position == '\'')) {
      char quote = *position++;
      const char* valueStart = position;
      while (position < end && *position != quote) ++position;
      value = text(valueStart, position);
      // Without a closing quote the value runs to the end of the text, and the check after the
      // loop then fails the tag.
      if (position < end) ++position;
    } else {
      const char* valueStart = position;
      while (position < end && !is(*position, kWhite) && *position != '>' && *position != '/') ++position;
      value = text(valueStart, position);
    }
    attributes.append(XmlAttributeEntry{attributeName, value, attributePosition});
    _skipWhite();
  }
  // The text ended inside the tag: only a last ">" closes it.
  if (end - position == 1 && *position == '>') {
    ++position;
  } else {
    _fail(position);
  }
  // Reported even when the tag was cut off; the lowered result tells the caller.
  handler->startElement(name, attributes);
}

// The offset is taken before carriage returns and outer blanks are removed, so it refers to the
// source text, not to the string passed on.
void XmlParser::_characterData(XmlSaxHandler* handler) {
  const char* start = position;
  tokenOffset = _offset(start);
  tokenCData = false;
  while (position < end && *position != '<') ++position;
  handler->characters(text(start, position).withoutCR().trimmed());
}

}  // namespace QXC
