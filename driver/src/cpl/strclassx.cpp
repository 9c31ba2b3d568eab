// The reference-counted strings and the C-text helpers of the support library.
#include "cpl/string.h"

#include "cpl/blockalloc.h"
#include "cpl/exception.h"
#include "katomic.h"
#include "kvector.h"
#include "nt/rtl_string.h"

#include <cstring>

namespace QXC {

namespace {

// Counts characters before the terminating zero, not bytes; null counts as empty, so callers can
// pass optional text straight in.
template <typename T>
int32_t measure(const T* text) {
  if (text == nullptr) {
    return 0;
  }
  int32_t n = 0;
  while (text[n] != 0) {
    ++n;
  }
  return n;
}

// Length of the text before its first zero within the first max characters.
template <typename T>
int32_t measureWithin(const T* text, int32_t max) {
  if (text == nullptr) {
    return 0;
  }
  int32_t n = 0;
  while (n < max && text[n] != 0) {
    ++n;
  }
  return n;
}

template <typename T>
int32_t refsOf(_StringRep<T>* rep) {
  return __atomic_load_n(reinterpret_cast<int32_t*>(rep->refs()), __ATOMIC_ACQUIRE);
}

// A rep with a buffer of capacity + 1 characters; refs 0, length 0, tag 0, text[0] = 0.
// Either both blocks are allocated or, when one fails, none stays allocated and
// the failure is raised.
template <typename T>
_StringRep<T>* allocRep(int32_t capacity) {
  // The count is widened to size_t before the terminator is added, so the largest int32_t capacity
  // does not overflow. A char16_t text of capacity 5 takes (5 + 1) * 2 = 12 bytes.
  T* text = static_cast<T*>(_allocBlock((static_cast<size_t>(capacity) + 1) * sizeof(T)));
  void* block = _tryAllocBlock(sizeof(_StringRep<T>));
  if (block == nullptr) {
    _freeBlock(text);
    block = _allocBlock(sizeof(_StringRep<T>));  // raises, as memory is exhausted
    text = static_cast<T*>(_allocBlock((static_cast<size_t>(capacity) + 1) * sizeof(T)));
  }
  auto* rep = static_cast<_StringRep<T>*>(block);
  std::memset(rep->refSlot, 0, sizeof(rep->refSlot));
  rep->capacity = capacity;
  rep->length = 0;
  rep->text = text;
  rep->tag = 0;
  text[0] = 0;
  return rep;
}

// The text goes first, because its address is read from the rep.
template <typename T>
void freeRep(_StringRep<T>* rep) {
  _freeBlock(rep->text);
  _freeBlock(rep);
}

template <typename T>
_StringRep<T>* emptyRep();

template <>
_StringRep<char>* emptyRep<char>() {
  // The 1 in refSlot stands for a holder that never lets go. With each string counted on top of
  // it, the count stays above 1 while a string uses the rep, so _makeUnique copies instead of
  // writing here, and _dropRef does not hand static memory to _freeBlock.
  static char text[1] = {0};
  static _StringRep<char> rep = {{1, 0, 0, 0, 0, 0, 0}, 0, 0, text, 0};
  return &rep;
}

template <>
_StringRep<char16_t>* emptyRep<char16_t>() {
  static char16_t text[1] = {0};
  static _StringRep<char16_t> rep = {{1, 0, 0, 0, 0, 0, 0}, 0, 0, text, 0};
  return &rep;
}

// Blanks that trimmed() removes: space, tab, newline, form feed.
template <typename T>
bool isTrimBlank(T c) {
  // Carriage return is not among them: trimmed() leaves it in place, and withoutCR() is the method
  // that removes it.
  return c == ' ' || c == '\t' || c == '\n' || c == '\f';
}

// The 256-bit set of the characters of a C text (its terminator excluded).
struct CharSet {
  // The upper two bits of a byte choose the word and the lower six the bit: 'a' is 97, so it sits
  // in word 1 at bit 33.
  uint64_t bits[4] = {0, 0, 0, 0};

  explicit CharSet(const char* chars) {
    for (const char* p = chars; p != nullptr && *p != 0; ++p) {
      uint8_t c = static_cast<uint8_t>(*p);
      bits[c >> 6] |= uint64_t(1) << (c & 63);
    }
  }
  template <typename T>
  bool contains(T c) const {
    // Going through the unsigned type turns a negative char into 128 to 255 instead of a huge
    // index. Wide characters from 256 up are in no set, and the range test must come before the
    // array access.
    uint32_t u = static_cast<std::make_unsigned_t<T>>(c);
    return u < 256 && (bits[u >> 6] >> (u & 63)) & 1;
  }
};

}  // namespace

// --- construction ------------------------------------------------------------------

template <typename T>
_StringRep<T>* _string<T>::_newRep(const T* text, int32_t n) {
  // Three meanings of n: _strMax takes the whole text, a negative n drops that many characters
  // from its end, and any other n is both the room to allocate and the most to copy. For "hello",
  // -2 gives length 3 with capacity 5, while 10 gives length 5 with capacity 10. The rep comes
  // back with a count of 0, so the caller has to add the first reference.
  int32_t capacity;
  int32_t length;
  if (n == _strMax || n < 0) {
    int32_t count = measure(text);
    capacity = count;
    length = n == _strMax ? count : (count + n > 0 ? count + n : 0);
  } else {
    capacity = n;
    length = measureWithin(text, n);
  }
  Rep* rep = allocRep<T>(capacity);
  if (length > 0) {
    std::memcpy(rep->text, text, static_cast<size_t>(length) * sizeof(T));
  }
  rep->length = length;
  rep->text[length] = 0;
  return rep;
}

template <typename T>
void _string<T>::_addRef(Rep* rep) {
  // The count must go up before a second string uses the rep, since a count of 1 is what allows
  // _makeUnique to write in place.
  _atomicAdd32(reinterpret_cast<volatile int32_t*>(rep->refs()), 1);
}

template <typename T>
void _string<T>::_dropRef(Rep* rep) {
  // A string has no rep after release(), and its destructor still comes through here.
  if (rep == nullptr) {
    return;
  }
  // The fetch returns the count before the decrement, so 1 means that this was the last holder and
  // the blocks can go.
  if (_atomicFetchDec32(reinterpret_cast<volatile int32_t*>(rep->refs())) == 1) {
    freeRep(rep);
  }
}

template <typename T>
void _string<T>::_replaceRep(Rep* rep) {
  // Takes over a reference the caller has already counted; it adds none itself. The new rep is in
  // place before the old one is dropped.
  Rep* old = rep_;
  rep_ = rep;
  _dropRef(old);
}

template <typename T>
_string<T> _emptyString() {
  _StringRep<T>* rep = emptyRep<T>();
  // This reference belongs to the string returned below, whose destructor drops it again.
  _string<T>::_addRef(rep);
  return _string<T>(rep);
}

template <typename T>
_string<T>::_string() : rep_(emptyRep<T>()) {
  _addRef(rep_);
}

template <typename T>
_string<T>::_string(const T* text, int32_t n) : rep_(_newRep(text, n)) {
  _addRef(rep_);
}

template <typename T>
_string<T>::_string(int32_t n, T c) {
  // A negative count gives an empty string. Unlike the text constructor, this one does not stop at
  // zeros: with c equal to 0 the length is still n.
  if (n < 0) {
    n = 0;
  }
  rep_ = allocRep<T>(n);
  for (int32_t i = 0; i < n; ++i) {
    rep_->text[i] = c;
  }
  rep_->length = n;
  rep_->text[n] = 0;
  _addRef(rep_);
}

template <typename T>
_string<T>::_string(const _string& other) : rep_(other.rep_) {
  _addRef(rep_);
}

template <typename T>
_string<T>::~_string() {
  _dropRef(rep_);
}

template <typename T>
_string<T>& _string<T>::operator=(const _string& other) {
  // Strings share the rep after an assignment and no text is copied; the first change through
  // either of them separates the two in _makeUnique.
  if (this != &other) {
    _dropRef(rep_);
    rep_ = other.rep_;
    _addRef(rep_);
  }
  return *this;
}

template <typename T>
_string<T>& _string<T>::operator=(const T* text) {
  // The new rep is complete before the old one is dropped, so text may point into this string's
  // own buffer.
  Rep* rep = _newRep(text, _strMax);
  _addRef(rep);
  _replaceRep(rep);
  return *this;
}

template <typename T>
void _string<T>::assign(const T* text) {
  // Reuses the present buffer when it is unshared and large enough, where operator= makes a new
  // rep. Text that starts inside this string's own unshared text is never longer than the
  // capacity, so the buffer stays where it is and memmove copes with the overlap.
  int32_t n = measure(text);
  Rep* rep = _makeUnique(n);
  if (n > 0) {
    std::memmove(rep->text, text, static_cast<size_t>(n) * sizeof(T));
  }
  rep->length = n;
  rep->text[n] = 0;
  while (rep->length > 0 && rep->text[rep->length - 1] == 0) {
    rep->length -= 1;
  }
  rep->tag = 0;
}

template <typename T>
void _string<T>::release(void* memoryRoot) {
  // Every block of a rep goes back through the central free, which needs no root.
  (void)memoryRoot;
  // Leaves the string without a rep. A second release(), the destructor and the comparisons accept
  // that; methods such as append() read the rep directly, so operator= has to supply one first.
  _dropRef(rep_);
  rep_ = nullptr;
}

// --- changing operations --------------------------------------------------------------

template <typename T>
_StringRep<T>* _string<T>::_makeUnique(int32_t minCapacity) {
  // Gives this string a rep that no other string holds, with room for at least minCapacity
  // characters, and keeps text and length. Code that writes to the text goes through here first.
  // The text may move, so use the returned rep and fetch buffer pointers again after the call.
  Rep* rep = rep_;
  if (refsOf(rep) == 1) {
    if (rep->capacity < minCapacity) {
      T* text = static_cast<T*>(_allocBlock((static_cast<size_t>(minCapacity) + 1) * sizeof(T)));
      std::memcpy(text, rep->text, static_cast<size_t>(rep->length) * sizeof(T));
      // The new tail is zeroed up to and including index minCapacity, which is the terminator's
      // place when the buffer is full.
      for (int32_t i = rep->length; i <= minCapacity; ++i) {
        text[i] = 0;
      }
      _freeBlock(rep->text);
      rep->text = text;
      rep->capacity = minCapacity;
    }
    return rep;
  }
  // Shared: copy. The length can lie beyond the first zero after setLength, so
  // the copy's room covers the length too.
  int32_t capacity = measure(rep->text);
  if (capacity < minCapacity) {
    capacity = minCapacity;
  }
  if (capacity < rep->length) {
    capacity = rep->length;
  }
  Rep* copy = allocRep<T>(capacity);
  std::memcpy(copy->text, rep->text, static_cast<size_t>(rep->length) * sizeof(T));
  for (int32_t i = rep->length; i <= capacity; ++i) {
    copy->text[i] = 0;
  }
  copy->length = rep->length;
  copy->tag = rep->tag;
  // allocRep starts at 0, so the copy needs its reference before _replaceRep installs it and gives
  // up this string's share of the old rep.
  _addRef(copy);
  _replaceRep(copy);
  return copy;
}

template <typename T>
void _string<T>::append(const T* text, int32_t n) {
  // A count larger than the text is harmless: copying stops at the first zero, the rest is filled
  // with zeros, and the loop at the end takes them off again. Appending "ab" with n = 5 to "x"
  // first gives length 6 and ends as "xab" with length 3. Null text adds nothing in the same way.
  if (n == _strMax) {
    n = measure(text);
  }
  if (n <= 0) {
    return;
  }
  // Text from this string's own buffer would not survive a regrowth: take a copy.
  const uintptr_t own = reinterpret_cast<uintptr_t>(rep_->text);
  const uintptr_t at = reinterpret_cast<uintptr_t>(text);
  if (at >= own && at <= own + static_cast<uintptr_t>(rep_->capacity) * sizeof(T)) {
    // Only what lies between text and the end of the buffer is copied. The copy has a buffer of
    // its own, so the nested call does not come back into this branch.
    int32_t available = rep_->capacity - static_cast<int32_t>((at - own) / sizeof(T));
    int32_t take = n < available ? n : available;
    _string<T> copy(text, take);
    append(copy.c_str(), n);
    return;
  }
  // Growing only when the text does not fit, and then by at least 16, keeps a
  // series of small appends from reallocating on every character.
  Rep* rep = rep_;
  // A shared rep has to be copied even when there is room. With length 10 and capacity 12,
  // appending 3 characters asks for 10 + 16 = 26, which leaves room for later small appends.
  if (refsOf(rep) != 1 || rep->capacity - rep->length < n) {
    rep = _makeUnique(rep->length + (n > 16 ? n : 16));
  }
  // Taken after _makeUnique, which may have moved the text. Writing starts at the recorded length,
  // not at the first zero, so zeros left inside by setLength stay in front of the new text.
  T* dst = rep->text + rep->length;
  int32_t i = 0;
  for (; i < n && text != nullptr && text[i] != 0; ++i) {
    dst[i] = text[i];
  }
  for (; i < n; ++i) {
    dst[i] = 0;
  }
  rep->length += n;
  rep->text[rep->length] = 0;
  while (rep->length > 0 && rep->text[rep->length - 1] == 0) {
    rep->length -= 1;
  }
  rep->tag = 0;
}

template <typename T>
void _string<T>::appendChar(T c) {
  append(&c, 1);
}

template <typename T>
void _string<T>::setLength(int32_t n) {
  // A shared rep must never change under its other holders (the shared empty
  // rep above all), so a caller that did not make it unique gets a copy here.
  Rep* rep = refsOf(rep_) == 1 ? rep_ : _makeUnique(rep_->length);
  // With _strMax the length is measured anew up to the first zero in the buffer, which suits a
  // caller that has written into the buffer directly.
  if (n == _strMax) {
    n = measureWithin(rep->text, rep->capacity);
  } else if (n < 0) {
    n = 0;
  }
  if (n > rep->length) {
    if (n > rep->capacity) {
      rep = _makeUnique(n);
    }
    // The characters between the old and the new length may be leftovers of an earlier, longer
    // text, so they are cleared before they become part of the string. Going from 3 to 6 zeroes
    // indexes 3 to 5, and the terminator goes to index 6.
    for (int32_t i = rep->length; i < n; ++i) {
      rep->text[i] = 0;
    }
  }
  rep->length = n;
  rep->text[n] = 0;
  rep->tag = 0;
}

template <typename T>
void _string<T>::toLower() {
  // Other strings that share the rep keep their spelling, because the change is made on this
  // string's own copy.
  Rep* rep = _makeUnique(rep_->length);
  for (int32_t i = 0; i < rep->length; ++i) {
    int c = rep->text[i];
    rep->text[i] = static_cast<T>(_toLowerAscii(c));
  }
  rep->tag = 0;
}

template <typename T>
void _string<T>::replaceAll(const T* from, const T* to) {
  // Builds the result in a second string and leaves this one alone until the end, so from and to
  // may point into its text. An empty pattern changes nothing.
  int32_t fromLength = measure(from);
  if (fromLength == 0) {
    return;
  }
  _string<T> pattern(from, fromLength);
  int32_t at = find(pattern, 0);
  if (at == _strMax) {
    return;
  }
  int32_t toLength = measure(to);
  _string<T> result;
  int32_t pos = 0;
  while (at != _strMax) {
    result.append(rep_->text + pos, at - pos);
    result.append(to, toLength);
    // The search goes on behind the match in the original text, so inserted text is not searched
    // again and matches do not overlap: replacing "aa" by "b" in "aaa" gives "ba".
    pos = at + fromLength;
    at = find(pattern, pos);
  }
  result.append(rep_->text + pos, rep_->length - pos);
  *this = result;
}

template <typename T>
void _string<T>::nextToken(_string& head, const char* delimiterChars, bool consume) {
  // Sharing the rep here makes _makeUnique copy it, so token keeps the full text while this string
  // is cut or emptied. That full text is also the answer when no delimiter occurs.
  _string<T> token(*this);
  Rep* rep = _makeUnique(rep_->length);
  CharSet set(delimiterChars);
  int32_t p = 0;
  while (p < rep->length && !set.contains(rep->text[p])) {
    ++p;
  }
  if (p < rep->length) {
    token = _string<T>(rep->text, p);
    // Removes the token and the one delimiter behind it: "a,b" with "," gives the head "a" and
    // leaves "b". With two delimiters in a row, the next call therefore yields an empty token.
    if (consume) {
      int32_t rest = rep->length - p - 1;
      std::memmove(rep->text, rep->text + p + 1, static_cast<size_t>(rest) * sizeof(T));
      rep->length = rest;
      rep->text[rest] = 0;
      rep->tag = 0;
    }
  } else if (consume) {
    rep->length = 0;
    rep->text[0] = 0;
    rep->tag = 0;
  }
  head = token;
}

// --- new strings -----------------------------------------------------------------------

template <typename T>
_string<T> _string<T>::mid(int32_t pos, int32_t n) const {
  // A negative position counts from the end, and a negative n leaves that many characters off the
  // end. On "hello", mid(-3, 2) starts at 2 and gives "ll", and mid(1, -1) takes 5 - 1 - 1 = 3
  // characters, "ell". A position at or before minus the length gives an empty string. The 64-bit
  // values keep the negation and the sums from overflowing.
  const int64_t length = rep_->length;
  const int64_t p = pos;
  if (p >= length || (p < 0 && -p >= length)) {
    return _emptyString<T>();
  }
  if (p < 0) {
    return mid(static_cast<int32_t>(p + length), n);
  }
  if (p == 0 && n >= length) {
    return *this;
  }
  // Never more than the text holds: an oversized count must not size the buffer.
  int64_t count = n >= 0 ? n : length - p + n;
  if (count > length - p) {
    count = length - p;
  }
  if (count <= 0) {
    return _emptyString<T>();
  }
  return _string<T>(rep_->text + p, static_cast<int32_t>(count));
}

template <typename T>
_string<T> _string<T>::trimmed() const {
  int32_t begin = 0;
  int32_t end = rep_->length;
  while (begin < end && isTrimBlank(rep_->text[begin])) {
    ++begin;
  }
  while (end > begin && isTrimBlank(rep_->text[end - 1])) {
    --end;
  }
  // With nothing to remove, the result shares this string's rep and no memory is allocated.
  if (begin == 0 && end == rep_->length) {
    return *this;
  }
  if (begin == end) {
    return _emptyString<T>();
  }
  return _string<T>(rep_->text + begin, end - begin);
}

template <typename T>
_string<T> _string<T>::withoutCR() const {
  if (rep_->length == 0) {
    return *this;
  }
  // The result can't be longer than the source, so the source's length is room enough for one pass
  // without regrowth.
  Rep* rep = allocRep<T>(rep_->length);
  int32_t n = 0;
  for (int32_t i = 0; i < rep_->length; ++i) {
    if (rep_->text[i] != '\r') {
      rep->text[n++] = rep_->text[i];
    }
  }
  while (n > 0 && rep->text[n - 1] == 0) {
    --n;
  }
  rep->length = n;
  rep->text[n] = 0;
  // The reference counted here passes to the returned string.
  _addRef(rep);
  return _string<T>(rep);
}

// --- queries -------------------------------------------------------------------------------

template <typename T>
int32_t _string<T>::find(const _string& sub, int32_t from) const {
  // Compares by recorded length, so zeros inside the text take part. The start is checked before
  // the empty pattern: an empty pattern is found at from, but not in an empty string or at its
  // end.
  const int32_t length = rep_->length;
  const int32_t subLength = sub.rep_->length;
  if (from < 0) {
    from = 0;
  }
  if (from >= length) {
    return _strMax;
  }
  if (subLength == 0) {
    return from;
  }
  for (int32_t i = from; i + subLength <= length; ++i) {
    if (std::memcmp(rep_->text + i, sub.rep_->text, static_cast<size_t>(subLength) * sizeof(T)) == 0) {
      return i;
    }
  }
  return _strMax;
}

template <typename T>
int32_t _string<T>::findText(const T* sub) const {
  // Null or empty text becomes an empty pattern, which is found at 0 unless this string is empty.
  _string<T> pattern(sub, _strMax);
  return find(pattern, 0);
}

namespace {

template <typename T>
bool sameRun(const T* a, const T* b, int32_t n, bool caseSensitive) {
  // The caller has to make sure that both texts hold n characters, since zeros do not end the
  // loop.
  for (int32_t i = 0; i < n; ++i) {
    int ca = a[i];
    int cb = b[i];
    if (!caseSensitive) {
      ca = _toLowerAscii(ca);
      cb = _toLowerAscii(cb);
    }
    if (ca != cb) {
      return false;
    }
  }
  return true;
}

// Signed comparison of two characters (bytes 0x80 to 0xFF before 0x00 to 0x7F).
inline int signedUnit(char c) { return static_cast<signed char>(c); }
inline int signedUnit(char16_t c) { return static_cast<int16_t>(c); }

}  // namespace

template <typename T>
bool _string<T>::startsWith(const T* prefix, bool caseSensitive) const {
  // A null or empty prefix matches any string. The length test keeps sameRun inside the text.
  int32_t n = measure(prefix);
  if (n > rep_->length) {
    return false;
  }
  return sameRun(rep_->text, prefix, n, caseSensitive);
}

template <typename T>
bool _string<T>::endsWith(const T* suffix, bool caseSensitive) const {
  int32_t n = measure(suffix);
  if (n > rep_->length) {
    return false;
  }
  return sameRun(rep_->text + rep_->length - n, suffix, n, caseSensitive);
}

template <typename T>
bool _string<T>::lessThan(const _string& a, const _string& b) {
  static const T none[1] = {0};
  // A missing rep or text is ordered like an empty string.
  const T* x = (a.rep_ && a.rep_->text) ? a.rep_->text : none;
  const T* y = (b.rep_ && b.rep_->text) ? b.rep_->text : none;
  for (int32_t i = 0;; ++i) {
    // The terminator takes part as 0, so "ab" comes before "abc". Units with the top bit set are
    // negative and come before it: "ab" followed by byte 0xE9, which is -23, sorts ahead of plain
    // "ab". Code that searches sorted strings has to use this same order.
    int cx = signedUnit(x[i]);
    int cy = signedUnit(y[i]);
    if (cx != cy) {
      return cx < cy;
    }
    if (cx == 0) {
      return false;
    }
  }
}

template <typename T>
bool _string<T>::operator==(const T* text) const {
  static const T none[1] = {0};
  // Compares up to the first zero and ignores the recorded length; null text equals an empty
  // string.
  const T* x = (rep_ && rep_->text) ? rep_->text : none;
  const T* y = text ? text : none;
  for (int32_t i = 0;; ++i) {
    if (x[i] != y[i]) {
      return false;
    }
    if (x[i] == 0) {
      return true;
    }
  }
}

template <typename T>
bool _string<T>::equals(const _string& a, const _string& b) {
  if (a.rep_ == b.rep_) {
    return true;
  }
  uint32_t ta = a.rep_ ? a.rep_->tag : 0;
  uint32_t tb = b.rep_ ? b.rep_->tag : 0;
  // Tags can prove a difference but not equality. They must share a set bit and differ: 5 and 4
  // settle it without reading the text, while 1 and 2 share no bit and lead to the full
  // comparison. A tag of 0 never settles anything, which is why methods that change the text reset
  // it.
  if ((ta & tb) != 0 && ta != tb) {
    return false;
  }
  return a == (b.rep_ ? b.rep_->text : nullptr);
}

_string<char> operator+(const _string<char>& a, const char* b) {
  _string<char> result(a);
  result.append(b, _strMax);
  return result;
}

_string<char> operator+(const char* a, const _string<char>& b) {
  _string<char> result(a, _strMax);
  result.append(b.c_str(), b.length());
  return result;
}

_string<char> operator+(const _string<char>& a, const _string<char>& b) {
  _string<char> result(a);
  result.append(b.c_str(), b.length());
  return result;
}

// The wide string is instantiated before the members that only the narrow one
// has are defined, so that its explicit instantiation does not take them in.
template class _string<char16_t>;

// --- members of the narrow string only ----------------------------------------------------

template <typename T>
_string<T>::_string(const char16_t* wide, int32_t n)
  requires(!std::is_same_v<T, char16_t>)
{
  int32_t units = measure(wide);
  // The count follows the rules of the narrow text constructor, except that it is limited to the
  // units present: for 5 units, -2 gives 3 and 9 gives 5.
  if (n != _strMax) {
    units = n >= 0 ? (n < units ? n : units) : (units + n > 0 ? units + n : 0);
  }
  rep_ = allocRep<T>(units);
  int32_t written = _utf16ToUtf8Counted(rep_->text, wide, units, units);
  rep_->length = written;
  rep_->text[written] = 0;
  _addRef(rep_);
}

template <typename T>
_string<T> _string<T>::join(const _Vector<_string<T>, 0>& parts, const char* separator)
  requires std::is_same_v<T, char>
{
  _string<T> result;
  for (int32_t i = 0; i < parts.count; ++i) {
    // Separators go between parts, empty ones included, so "a", "" and "b" joined with "," give
    // "a,,b". split() drops empty pieces and does not bring the middle part back.
    if (i > 0) {
      result.append(separator, _strMax);
    }
    result.append(parts[i].c_str(), parts[i].length());
  }
  return result;
}

template <typename T>
_Vector<_string<T>, 0> _string<T>::split(const char* separator) const
  requires std::is_same_v<T, char>
{
  _Vector<_string<T>, 0> parts;
  const char* text = rep_->text;
  const int32_t length = rep_->length;
  const int32_t sepLength = measure(separator);
  int32_t pos = 0;
  // An empty separator occurs everywhere and divides nothing.
  while (sepLength > 0 && pos < length) {
    // at moves to the next separator, or to length when there is none, which leaves the loop with
    // pos at the start of the last piece.
    int32_t at = pos;
    if (sepLength == 1) {
      while (at < length && text[at] != separator[0]) {
        ++at;
      }
    } else {
      while (at + sepLength <= length && std::memcmp(text + at, separator, static_cast<size_t>(sepLength)) != 0) {
        ++at;
      }
      // The scan stops as soon as a whole separator no longer fits, which can be short of the end;
      // moving to length marks it as not found.
      if (at + sepLength > length) {
        at = length;
      }
    }
    if (at >= length) {
      break;
    }
    // Empty pieces are skipped: ",a,,b" gives "a" and "b".
    if (at > pos) {
      parts.append(_string<char>(text + pos, at - pos));
    }
    pos = at + sepLength;
  }
  if (pos < length) {
    parts.append(_string<char>(text + pos, length - pos));
  }
  return parts;
}

template <typename T>
_Vector<_string<T>, 0> _string<T>::splitAnyOf(const char* delimiterChars) const
  requires std::is_same_v<T, char>
{
  _Vector<_string<T>, 0> parts;
  CharSet set(delimiterChars);
  const char* text = rep_->text;
  const int32_t length = rep_->length;
  int32_t pos = 0;
  while (pos < length) {
    // Passes over a whole run of delimiters at once. The piece that follows is empty only when the
    // run reaches the end of the text, so "a, b;" with ",; " gives just "a" and "b".
    while (pos < length && set.contains(text[pos])) {
      ++pos;
    }
    int32_t end = pos;
    while (end < length && !set.contains(text[end])) {
      ++end;
    }
    if (end > pos) {
      parts.append(_string<char>(text + pos, end - pos));
    }
    pos = end;
  }
  return parts;
}

template class _string<char>;
template _string<char> _emptyString<char>();
template _string<char16_t> _emptyString<char16_t>();

// --- character classes -------------------------------------------------------------------

namespace {

// The classes overlap, and a character gets the bits of each one it falls in: '7' is octal, digit
// and hex, 'A' is hex and upper, tab is space and control, and '_' is punctuation and underscore.
constexpr uint16_t classOf(int c) {
  uint16_t m = 0;
  if ((c >= 9 && c <= 13) || c == 32) m |= _CC_SPACE;
  if (c >= '0' && c <= '7') m |= _CC_OCTAL;
  if (c >= '0' && c <= '9') m |= _CC_DIGIT | _CC_HEX;
  if ((c >= 'A' && c <= 'F') || (c >= 'a' && c <= 'f')) m |= _CC_HEX;
  if (c >= 'A' && c <= 'Z') m |= _CC_UPPER;
  if (c >= 'a' && c <= 'z') m |= _CC_LOWER;
  if (c < 32 || c == 127) m |= _CC_CONTROL;
  if ((c >= 33 && c <= 47) || (c >= 58 && c <= 64) || (c >= 91 && c <= 96) || (c >= 123 && c <= 126)) {
    m |= _CC_PUNCT;
  }
  if (c == 32) m |= _CC_BLANK;
  if (c == 95) m |= _CC_UNDERSCORE;
  return m;
}

struct ClassTable {
  uint16_t masks[128];
  constexpr ClassTable() : masks() {
    for (int c = 0; c < 128; ++c) {
      masks[c] = classOf(c);
    }
  }
};

constexpr ClassTable classTable;

}  // namespace

// The eight C16 groups list the 128 masks in index order, so the character code is the index.
// classTable computes them at compile time, so a change of class belongs in classOf.
const uint16_t _charClass[128] = {
#define C4(b) classTable.masks[b], classTable.masks[b + 1], classTable.masks[b + 2], classTable.masks[b + 3]
#define C16(b) C4(b), C4(b + 4), C4(b + 8), C4(b + 12)
    C16(0), C16(16), C16(32), C16(48), C16(64), C16(80), C16(96), C16(112)
#undef C16
#undef C4
};

// --- C-text helpers -------------------------------------------------------------------------

int _toUpper(int c) {
  // -1, the usual end-of-file value, passes through unchanged. Other values are cut to a byte, so
  // a negative char such as -23 is treated as 0xE9.
  if (c == -1) {
    return -1;
  }
  return _toUpperAscii(c & 0xFF);
}

int _strCaseCompare(const char* a, const char* b) {
  const char* x = a ? a : "";
  const char* y = b ? b : "";
  // Bytes compare as unsigned here, unlike in lessThan, so those from 0x80 up come after ASCII.
  // The shorter text ends the loop with its zero and sorts first; null counts as empty.
  for (;; ++x, ++y) {
    int cx = _toUpperAscii(static_cast<uint8_t>(*x));
    int cy = _toUpperAscii(static_cast<uint8_t>(*y));
    if (cx != cy || cx == 0) {
      return cx - cy;
    }
  }
}

int _strCaseCompare3(const char* a, const char* b) {
  if (a == nullptr || b == nullptr) {
    return 0;
  }
  // A text that ends early counts as a match as far as it goes: "ab" against "ABC" gives 0, as
  // does null on either side. A result of 0 therefore does not mean that three characters were
  // equal.
  for (int i = 0; i < 3; ++i) {
    if (a[i] == 0 || b[i] == 0) {
      return 0;
    }
    int cx = _toUpperAscii(static_cast<uint8_t>(a[i]));
    int cy = _toUpperAscii(static_cast<uint8_t>(b[i]));
    if (cx != cy) {
      return cx - cy;
    }
  }
  return 0;
}

const char* _strCaseFind(const char* haystack, const char* needle) {
  // An empty needle is found at the very start, so the answer is haystack itself, null included.
  if (needle == nullptr || *needle == 0) {
    return haystack;
  }
  if (haystack == nullptr) {
    return nullptr;
  }
  for (const char* h = haystack; *h != 0; ++h) {
    const char* p = h;
    const char* q = needle;
    // The test for the haystack's end keeps p from running past the terminator when the needle is
    // longer than what remains.
    while (*p != 0 && *q != 0 &&
           _toUpperAscii(static_cast<uint8_t>(*p)) == _toUpperAscii(static_cast<uint8_t>(*q))) {
      ++p;
      ++q;
    }
    if (*q == 0) {
      return h;
    }
  }
  return nullptr;
}

int32_t _parseHashNumber(const char* text) {
  // The first '#' decides: "Disk #12" gives 12, while "#x #5" gives -1 because no digit follows
  // the first one. Requiring a digit rules out signs and blanks that _strToInt would accept, so -1
  // can't be a parsed number.
  const char* hash = _strCaseFind(text, "#");
  if (hash == nullptr || *hash != '#' || !(_charClassOf(static_cast<uint8_t>(hash[1])) & _CC_DIGIT)) {
    return -1;
  }
  return _strToInt(hash + 1, 10, false);
}

namespace {

// strtol/strtoul rules over an unsigned accumulator of the target width.
template <typename U>
U parseInteger(const char* text, int base, bool isUnsigned) {
  // The signed limits are kept as unsigned bit patterns. For 32 bits they are 0x7FFFFFFF and
  // 0x80000000, and the casts in _strToInt and _strToInt64 turn the latter into the smallest
  // negative number.
  constexpr U kUnsignedMax = ~U(0);
  constexpr U kSignedMax = kUnsignedMax >> 1;
  constexpr U kSignedMinMagnitude = kSignedMax + 1;
  if (text == nullptr || base < 0 || base == 1 || base > 36) {
    return 0;
  }
  const char* p = text;
  while (_charClassOf(static_cast<uint8_t>(*p)) & _CC_SPACE) {
    ++p;
  }
  bool negative = false;
  if (*p == '+' || *p == '-') {
    negative = *p == '-';
    ++p;
  }
  // Base 0 is chosen by the prefix: "0x1F" is read as hex 31, "017" as octal 15, and "17" as
  // decimal. The octal zero is not skipped, so that a plain "0" still has a digit.
  if (base == 0) {
    if (p[0] == '0' && (p[1] == 'x' || p[1] == 'X')) {
      base = 16;
      p += 2;
    } else if (p[0] == '0') {
      base = 8;
    } else {
      base = 10;
    }
  } else if (base == 16 && p[0] == '0' && (p[1] == 'x' || p[1] == 'X')) {
    p += 2;
  }
  U value = 0;
  bool overflow = false;
  bool anyDigit = false;
  for (;; ++p) {
    int c = static_cast<uint8_t>(*p);
    int digit;
    uint16_t cls = _charClassOf(c);
    if (cls & _CC_DIGIT) {
      digit = c - '0';
    } else if (cls & (_CC_UPPER | _CC_LOWER)) {
      // Letters count from 10, so 'f' and 'F' are both 15. The test against the base then ends the
      // number at the first digit that is too large, such as the 9 in "129" for base 8.
      digit = _toUpperAscii(c) - 'A' + 10;
    } else {
      break;
    }
    if (digit >= base) {
      break;
    }
    anyDigit = true;
    U next = value * static_cast<U>(base) + static_cast<U>(digit);
    // Tests the value before this digit by division, as the product itself may already have
    // wrapped. For 32 bits and base 10, 429496729 followed by 5 just fits, while a 6 gives the
    // limit 429496728 and counts as overflow. Later digits are still consumed, but the flag stays
    // set and the wrapped value is not used.
    if (!overflow && (value > (kUnsignedMax - static_cast<U>(digit)) / static_cast<U>(base))) {
      overflow = true;
    }
    value = next;
  }
  if (!anyDigit) {
    return 0;
  }
  if (isUnsigned) {
    if (overflow) {
      return kUnsignedMax;
    }
    // A minus sign wraps around in the unsigned form, as with strtoul: "-1" gives the largest
    // value.
    return negative ? static_cast<U>(0) - value : value;
  }
  if (negative) {
    // The negative side reaches one further than the positive one: "-2147483648" fits exactly in
    // 32 bits, and anything below is held at that value.
    if (overflow || value > kSignedMinMagnitude) {
      return kSignedMinMagnitude;
    }
    return static_cast<U>(0) - value;
  }
  if (overflow || value > kSignedMax) {
    return kSignedMax;
  }
  return value;
}

}  // namespace

int32_t _strToInt(const char* text, int base, bool isUnsigned) {
  return static_cast<int32_t>(parseInteger<uint32_t>(text, base, isUnsigned));
}

int64_t _strToInt64(const char* text, int base, bool isUnsigned) {
  return static_cast<int64_t>(parseInteger<uint64_t>(text, base, isUnsigned));
}

int _utf16ToUtf8Counted(char* out, const char16_t* in, int32_t inCount, int outSize) {
  if (out == nullptr || in == nullptr) {
    return 0;
  }
  bool swapped = false;
  int written = 0;
  for (int32_t i = 0; i < inCount && in[i] != 0; ++i) {
    uint32_t unit = in[i];
    // Byte order marks are not written out. They set the byte order for the units that follow,
    // wherever they stand: after 0xFFFE, the unit 0x4100 is swapped to 0x0041 and becomes "A".
    if (unit == 0xFEFF) {
      swapped = false;
      continue;
    }
    if (unit == 0xFFFE) {
      swapped = true;
      continue;
    }
    if (swapped) {
      unit = ((unit & 0xFF) << 8) | (unit >> 8);
    }
    uint32_t cp = unit;
    if (unit >= 0xD800 && unit <= 0xDBFF) {
      // Uses up the second half of a surrogate pair here, so that the loop does not see it again.
      // 0xD83D and 0xDE00 give 0x3D * 1024 + 0x200 + 0x10000 = 0x1F600.
      ++i;
      uint32_t low = (i < inCount) ? in[i] : 0;
      if (swapped) {
        low = ((low & 0xFF) << 8) | (low >> 8);
      }
      // A high surrogate without its low half makes the whole conversion answer 0, even if earlier
      // characters are already in out, so callers have to go by the returned count.
      if (low < 0xDC00 || low > 0xDFFF) {
        return 0;
      }
      cp = (unit - 0xD800) * 1024 + (low - 0xDC00) + 0x10000;
    }
    if (cp > 0x10FFFF) {
      break;
    }
    uint8_t bytes[4];
    int n;
    if (cp < 0x80) {
      bytes[0] = static_cast<uint8_t>(cp);
      n = 1;
    } else if (cp < 0x800) {
      bytes[0] = static_cast<uint8_t>(0xC0 | (cp >> 6));
      bytes[1] = static_cast<uint8_t>(0x80 | (cp & 0x3F));
      n = 2;
    } else if (cp < 0x10000) {
      bytes[0] = static_cast<uint8_t>(0xE0 | (cp >> 12));
      bytes[1] = static_cast<uint8_t>(0x80 | ((cp >> 6) & 0x3F));
      bytes[2] = static_cast<uint8_t>(0x80 | (cp & 0x3F));
      n = 3;
    } else {
      bytes[0] = static_cast<uint8_t>(0xF0 | (cp >> 18));
      bytes[1] = static_cast<uint8_t>(0x80 | ((cp >> 12) & 0x3F));
      bytes[2] = static_cast<uint8_t>(0x80 | ((cp >> 6) & 0x3F));
      bytes[3] = static_cast<uint8_t>(0x80 | (cp & 0x3F));
      n = 4;
    }
    // A character goes in whole or not at all, so full output does not end in the middle of a
    // sequence.
    if (written + n > outSize) {
      break;
    }
    std::memcpy(out + written, bytes, static_cast<size_t>(n));
    written += n;
  }
  // The terminator is written only when there is room left and is not part of the count. Output
  // that fills outSize exactly has none, so the caller must use the count or keep a spare byte.
  if (written < outSize) {
    out[written] = 0;
  }
  return written;
}

int _utf16ToUtf8(char* out, const char16_t* in, int outSize) {
  // _strMax as the count leaves the terminating zero to end the input.
  return _utf16ToUtf8Counted(out, in, _strMax, outSize);
}

// --- Windows counted strings ---------------------------------------------------------------

namespace {

constexpr NTSTATUS kNameTooLong = static_cast<NTSTATUS>(0xC0000106);  // STATUS_NAME_TOO_LONG

// The line comes from the caller, so the raised error names the check or conversion that failed
// and not this helper.
[[noreturn]] void raiseConversion(int32_t line, NTSTATUS status, const char* routine) {
  SourcePosition position("cpl\\strclassx", line);
  XError error(qxFoldStatusInternal(status), routine);
  _throwError(position, error);
}

}  // namespace

void _toAnsiString(ANSI_STRING* out, const char16_t* text) {
  // A counted string describes at most 32766 units; cutting a longer text would
  // hand a different name on, so it is refused.
  if (measure(text) > 0xFFFC / 2) {
    raiseConversion(__LINE__, kNameTooLong, "RtlUnicodeStringToAnsiString");
  }
  UNICODE_STRING source;
  RtlInitUnicodeString(&source, text);
  // TRUE makes the routine allocate the buffer in out, which the caller has to free with
  // RtlFreeAnsiString. On failure the raise below does not return, so a normal return means that
  // out is filled.
  NTSTATUS status = RtlUnicodeStringToAnsiString(out, &source, TRUE);
  if (status < 0) {
    raiseConversion(__LINE__, status, "RtlUnicodeStringToAnsiString");
  }
}

void _toUnicodeString(UNICODE_STRING* out, const char* text) {
  // The lengths in a counted string are 16 bits wide: 65534 characters and the terminator make
  // 65535, the most that fits.
  if (measure(text) > 0xFFFE) {
    raiseConversion(__LINE__, kNameTooLong, "RtlAnsiStringToUnicodeString");
  }
  ANSI_STRING source;
  RtlInitAnsiString(&source, text);
  // Here too the routine allocates the buffer in out, and the caller frees it with
  // RtlFreeUnicodeString.
  NTSTATUS status = RtlAnsiStringToUnicodeString(out, &source, TRUE);
  if (status < 0) {
    raiseConversion(__LINE__, status, "RtlAnsiStringToUnicodeString");
  }
}

}  // namespace QXC
