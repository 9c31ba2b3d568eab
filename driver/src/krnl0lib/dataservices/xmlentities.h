// The values of XML text as a reader of the document means them: entity and
// character references decoded, and attribute-value white space normalised.
#pragma once

#include "cpl/string.h"

namespace QXC {

// The five predefined entities and character references, left to right; a
// replacement is not scanned again (so "&amp;lt;" gives "&lt;"). A
// reference to no character (0, a surrogate, past U+10FFFF) and any other
// "&" stay as they stand.
_string<char> _decodeXmlEntities(const _string<char>& text);

// A raw attribute value as its reader sees it: each line end (CR LF, CR, LF)
// and tab becomes one space, then references are decoded (so "&#10;" still
// gives a line feed).
_string<char> _xmlAttributeValue(const _string<char>& raw);

}  // namespace QXC
