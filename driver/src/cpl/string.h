// The driver's reference-counted strings, narrow (_string<char>) and wide
// (_string<char16_t>: the 16-bit unit of Windows text, WCHAR), with the C-text
// helpers and the character class table of the support library.
//
// A string is one pointer to a shared representation. Copies share it; every
// changing operation first makes the representation unique (copy-on-write). A
// representation with more than one reference is never written, so readers of a
// shared string never see it change.
#pragma once

#include "nt/types.h"

#include <cstddef>
#include <cstdint>
#include <type_traits>

namespace QXC {

template <typename T, int Own>
class _Vector;

// As a length: the whole text to its first zero; as a position: the end of the
// text; as a search result: nothing found.
constexpr int32_t _strMax = 0x7fffffff;

// The shared representation. Byte-packed; the 32-bit reference count lives at the
// first 4-byte-aligned address inside the 7-byte slot at the start, so that it can
// be changed with locked instructions wherever the record lies.
#pragma pack(push, 1)
template <typename T>
struct _StringRep {
  uint8_t refSlot[7];
  int32_t capacity;  // characters the buffer holds, terminator not counted
  int32_t length;    // characters in use; text[length] == 0
  T* text;           // capacity + 1 characters
  uint32_t tag;      // 0 after every change; equality's quick reject

  uint32_t* refs() {
    return reinterpret_cast<uint32_t*>((reinterpret_cast<uintptr_t>(refSlot) + 3) &
                                       ~static_cast<uintptr_t>(3));
  }
};
#pragma pack(pop)

static_assert(sizeof(_StringRep<char>) == 27, "string rep is byte-packed");
static_assert(offsetof(_StringRep<char>, capacity) == 7);
static_assert(offsetof(_StringRep<char>, length) == 11);
static_assert(offsetof(_StringRep<char>, text) == 15);
static_assert(offsetof(_StringRep<char>, tag) == 23);
static_assert(sizeof(_StringRep<char16_t>) == 27);

template <typename T>
class _string {
 public:
  using Rep = _StringRep<T>;

  // Shares the empty representation.
  _string();
  // From C text and a maximum length: _strMax takes the whole text, a negative n
  // leaves -n characters off its end, any other n gives a buffer of n characters
  // holding the text up to its first zero within them.
  explicit _string(const T* text, int32_t n = _strMax);
  // n copies of c.
  _string(int32_t n, T c);
  // Narrow string from wide text: the text converted to UTF-8 within a buffer of as
  // many bytes as the wide text has units.
  _string(const char16_t* wide, int32_t n)
    requires(!std::is_same_v<T, char16_t>);
  _string(const _string& other);
  ~_string();

  _string& operator=(const _string& other);
  _string& operator=(const T* text);
  // Copies text into this string's own buffer (made unique with room for it).
  void assign(const T* text);
  // Drops the reference, freeing through the given memory root; the string is
  // left without a representation and may only be destroyed or assigned.
  void release(void* memoryRoot);

  const T* c_str() const { return rep_->text; }
  int32_t length() const { return rep_->length; }
  int32_t capacity() const { return rep_->capacity; }
  bool isEmpty() const { return rep_->length == 0; }
  // The representation (for code that passes strings as their one pointer).
  Rep* rep() const { return rep_; }

  // --- changing operations (each makes the representation unique first) ---
  Rep* _makeUnique(int32_t minCapacity);
  void append(const T* text, int32_t n = _strMax);
  void append(const _string& other) { append(other.c_str(), other.length()); }
  void appendChar(T c);
  // Works on the representation as it is: callers make it unique first.
  void setLength(int32_t n);
  void toLower();
  void replaceAll(const T* from, const T* to);
  // head = the text before the first character of delimiterChars (the whole text
  // when there is none); with consume, head and the delimiter leave this string.
  void nextToken(_string& head, const char* delimiterChars, bool consume);

  // --- operations that produce new strings ---
  _string mid(int32_t pos, int32_t n = _strMax) const;
  _string trimmed() const;
  _string withoutCR() const;

  // Formats with the driver's printf dialect into a new string.
  static _string format(const char* fmt, ...)
    requires std::is_same_v<T, char>;

  // Strings joined with a separator, and the parts of this string between
  // separators (empty parts left out) or between delimiter characters.
  static _string join(const _Vector<_string, 0>& parts, const char* separator)
    requires std::is_same_v<T, char>;
  _Vector<_string, 0> split(const char* separator) const
    requires std::is_same_v<T, char>;
  _Vector<_string, 0> splitAnyOf(const char* delimiterChars) const
    requires std::is_same_v<T, char>;

  // --- queries ---
  int32_t find(const _string& sub, int32_t from = 0) const;
  int32_t findText(const T* sub) const;
  bool startsWith(const T* prefix, bool caseSensitive = true) const;
  bool endsWith(const T* suffix, bool caseSensitive = true) const;
  // Byte order of the string-keyed trees: characters compare as signed values.
  static bool lessThan(const _string& a, const _string& b);
  bool operator<(const _string& other) const { return lessThan(*this, other); }
  bool operator==(const T* text) const;
  static bool equals(const _string& a, const _string& b);

 private:
  explicit _string(Rep* rep) : rep_(rep) {}
  static Rep* _newRep(const T* text, int32_t n);
  static void _addRef(Rep* rep);
  static void _dropRef(Rep* rep);
  void _replaceRep(Rep* rep);

  Rep* rep_;

  template <typename U>
  friend _string<U> _emptyString();
};

static_assert(sizeof(_string<char>) == sizeof(void*), "a string is one pointer");

// The shared empty string (each copy adds a reference).
template <typename T>
_string<T> _emptyString();

_string<char> operator+(const _string<char>& a, const char* b);
_string<char> operator+(const char* a, const _string<char>& b);
_string<char> operator+(const _string<char>& a, const _string<char>& b);

// --- character classes -------------------------------------------------------
enum : uint16_t {
  _CC_SPACE = 0x001,
  _CC_OCTAL = 0x002,
  _CC_DIGIT = 0x004,
  _CC_HEX = 0x008,
  _CC_UPPER = 0x010,
  _CC_LOWER = 0x020,
  _CC_CONTROL = 0x040,
  _CC_PUNCT = 0x080,
  _CC_BLANK = 0x100,
  _CC_UNDERSCORE = 0x200,
};

// Masks of the codes 0 to 127; codes above 127 have no class.
extern const uint16_t _charClass[128];

// The class mask of a character code (0 outside 0..127).
inline uint16_t _charClassOf(int c) {
  return (c >= 0 && c < 128) ? _charClass[c] : 0;
}

// ASCII-only case folding through the class table; other values never change.
inline int _toLowerAscii(int c) {
  return (_charClassOf(c) & _CC_UPPER) ? c + 32 : c;
}
inline int _toUpperAscii(int c) {
  return (_charClassOf(c) & _CC_LOWER) ? c - 32 : c;
}

// --- C-text helpers ------------------------------------------------------------
// c & 0xFF upper-cased (-1 stays -1).
int _toUpper(int c);
int _strCaseCompare(const char* a, const char* b);
int _strCaseCompare3(const char* a, const char* b);
const char* _strCaseFind(const char* haystack, const char* needle);
int32_t _parseHashNumber(const char* text);
int32_t _strToInt(const char* text, int base, bool isUnsigned);
int64_t _strToInt64(const char* text, int base, bool isUnsigned);
int _utf16ToUtf8(char* out, const char16_t* in, int outSize);
// The same over at most inCount units.
int _utf16ToUtf8Counted(char* out, const char16_t* in, int32_t inCount, int outSize);

// Windows counted strings, allocated by the conversion; a failed conversion
// raises XError with the status folded under the internal number.
void _toAnsiString(ANSI_STRING* out, const char16_t* text);
void _toUnicodeString(UNICODE_STRING* out, const char* text);

}  // namespace QXC
