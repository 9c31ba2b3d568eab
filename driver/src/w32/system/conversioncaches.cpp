/*
 * Remembers the last few text conversions of a thread, in both directions between bytes and
 * UTF-16, so that a repeated call can be answered from a stored result. A lookup compares the
 * call's scalar arguments first and its input text last; an insert overwrites the entry with the
 * lowest use stamp and copies input and output into blocks the entry owns. Both caches hang off
 * the current thread's local objects and share the text helpers and the owning copy type. A stamp
 * of zero marks an entry that holds nothing.
 */
#include "w32/system/conversioncaches.h"

#include "w32/core/w32thread.h"

#include <cstring>
#include <new>

namespace QXC::W32 {

namespace {

// Texts longer than the forwarded copies hold are cut there as well.
constexpr int32_t kTextLimit = 0xFFFF;

template <typename Unit>
bool _sameText(const Unit* a, const Unit* b) {
  // Null and empty count as the same text: null is pointed at a local zero unit, so both lengths
  // are 0 and memcmp compares no bytes. Null against "a" gives 0 and 1 and fails.
  if (a == nullptr || b == nullptr) {
    const Unit empty = 0;
    if (a == nullptr) a = &empty;
    if (b == nullptr) b = &empty;
    return _textLength(a) == _textLength(b) && std::memcmp(a, b, size_t(_textLength(a)) * sizeof(Unit)) == 0;
  }
  // The bound is inclusive because a stored text holds up to 65535 units plus one more, so index
  // 65535 is the last one that may be read.
  for (int32_t i = 0; i <= kTextLimit; ++i) {
    if (a[i] != b[i]) return false;
    if (a[i] == 0) return true;
  }
  return true;
}

// The input of a stored call is the same as the call's: as terminated texts
// for a negative length, else the first length units, or both null.
template <typename Unit>
bool _sameInput(const Unit* stored, const Unit* input, int32_t length) {
  if (length < 0) return _sameText(stored, input);
  // A counted input is compared as raw units, so zeros inside it count and no terminator is
  // needed.
  if (stored != nullptr && input != nullptr) return std::memcmp(stored, input, size_t(length) * sizeof(Unit)) == 0;
  return stored == nullptr && input == nullptr;
}

// The units a stored input keeps: length, or the text and its terminator.
template <typename Unit>
int64_t _inputUnits(const Unit* input, int32_t length) {
  if (length >= 0) return length;
  // "abc" gives 4 units and a null text 1, so a stored text has at least one unit.
  return int64_t(input != nullptr ? _textLength(input) : 0) + 1;
}

// A null input of a given length keeps no copy: it matches only null. An
// empty one keeps one zero unit, so that it matches another empty one.
template <typename Unit>
void _storeInput(_OwnedCopy<Unit>& copy, const Unit* input, int32_t length) {
  if (length < 0) {
    copy.assign(input, _inputUnits(input, length));
  } else if (input == nullptr) {
    copy.reset();
  } else if (length == 0) {
    copy.assign(nullptr, 1);
  } else {
    copy.assign(input, length);
  }
}

// Picks the lowest stamp, the first one on a tie: stamps 5, 0, 3, 0 give the second entry, so
// empty entries fill before a used one is replaced.
template <typename Entry>
Entry& _victim(Entry (&entries)[4]) {
  Entry* victim = &entries[0];
  for (Entry& entry : entries) {
    if (entry.lastUse < victim->lastUse) victim = &entry;
  }
  return *victim;
}

}  // namespace

int32_t _textLength(const char* text) { return int32_t(strnlen(text, kTextLimit)); }
int32_t _textLength(const char16_t* text) {
  int32_t length = 0;
  while (length < kTextLimit && text[length] != 0) ++length;
  return length;
}

// Clearing both fields makes a second reset harmless.
template <typename Unit>
void _OwnedCopy<Unit>::reset() {
  if (owned) delete[] data;
  data = nullptr;
  owned = 0;
}

// The old block is freed before the copy, so source must not point into it. A failed allocation
// leaves the copy empty instead of throwing.
template <typename Unit>
void _OwnedCopy<Unit>::assign(const Unit* source, int64_t count) {
  reset();
  if (count <= 0) return;
  data = new (std::nothrow) Unit[size_t(count)];
  if (data == nullptr) return;
  owned = 1;
  if (source != nullptr) {
    std::memcpy(data, source, size_t(count) * sizeof(Unit));
  } else {
    std::memset(data, 0, size_t(count) * sizeof(Unit));  // a null text: its terminator only
  }
}

// The member bodies are visible only here, so the two unit types are instantiated for other
// sources to link against.
template struct _OwnedCopy<char>;
template struct _OwnedCopy<char16_t>;

// Null when the caller is not running on a W32Thread; callers must then do without the cache.
MultiByteToWideCharCache* MultiByteToWideCharCache::current() {
  W32Thread* thread = W32Thread::current();
  return thread != nullptr ? _threadLocalObject<MultiByteToWideCharCache>(thread->localObjects) : nullptr;
}

// The capacity is part of the key because the same input can give another result with a smaller
// buffer. A hit leaves the stamp as it was.
MultiByteToWideCharEntry* MultiByteToWideCharCache::find(uint32_t codePage, uint32_t flags, const char* input,
                                                         int32_t inputLength, int32_t outputCapacity) {
  for (MultiByteToWideCharEntry& entry : entries) {
    if (entry.lastUse == 0) continue;
    if (entry.codePage != codePage || entry.flags != flags || entry.inputLength != inputLength ||
        entry.outputCapacity != outputCapacity)
      continue;
    if (_sameInput(static_cast<const char*>(entry.input.data), input, inputLength)) return &entry;
  }
  return nullptr;
}

// Does not look for an equal entry, so inserting the same call twice takes up two of the four.
void MultiByteToWideCharCache::_insert(uint32_t codePage, uint32_t flags, const char* input, int32_t inputLength,
                                       const char16_t* output, int32_t outputCapacity, int32_t result) {
  MultiByteToWideCharEntry& entry = _victim(entries);
  entry.codePage = codePage;
  entry.flags = flags;
  entry.inputLength = inputLength;
  entry.outputCapacity = outputCapacity;
  _storeInput(entry.input, input, inputLength);
  entry.output.reset();
  // Copies the full capacity, not just result units, so output must be readable for that many.
  if (output != nullptr && outputCapacity > 0) entry.output.assign(output, outputCapacity);
  entry.result = result;
  entry.lastUse = ++useClock;
}

WideCharToMultiByteCache* WideCharToMultiByteCache::current() {
  W32Thread* thread = W32Thread::current();
  return thread != nullptr ? _threadLocalObject<WideCharToMultiByteCache>(thread->localObjects) : nullptr;
}

WideCharToMultiByteEntry* WideCharToMultiByteCache::find(uint32_t codePage, uint32_t flags, const char16_t* input,
                                                         int32_t inputLength, int32_t outputCapacity,
                                                         const char* defaultChar) {
  for (WideCharToMultiByteEntry& entry : entries) {
    if (entry.lastUse == 0) continue;
    if (entry.codePage != codePage || entry.flags != flags || entry.inputLength != inputLength ||
        entry.outputCapacity != outputCapacity)
      continue;
    if (defaultChar != nullptr && entry.defaultChar != uint8_t(*defaultChar)) continue;
    if (_sameInput(static_cast<const char16_t*>(entry.input.data), input, inputLength)) return &entry;
  }
  return nullptr;
}

void WideCharToMultiByteCache::_insert(uint32_t codePage, uint32_t flags, const char16_t* input, int32_t inputLength,
                                       const char* output, int32_t outputCapacity, const char* defaultChar,
                                       const int32_t* usedDefault, int32_t result) {
  WideCharToMultiByteEntry& entry = _victim(entries);
  entry.codePage = codePage;
  entry.flags = flags;
  entry.inputLength = inputLength;
  entry.outputCapacity = outputCapacity;
  // Keeps the byte itself, since the caller's pointer may not outlive the call.
  entry.defaultChar = defaultChar != nullptr ? uint8_t(*defaultChar) : 0;
  _storeInput(entry.input, input, inputLength);
  entry.output.reset();
  if (output != nullptr && outputCapacity > 0) entry.output.assign(output, outputCapacity);
  entry.usedDefault = usedDefault != nullptr ? *usedDefault : 0;
  entry.result = result;
  entry.lastUse = ++useClock;
}

}  // namespace QXC::W32
