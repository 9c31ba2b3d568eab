// The per-thread caches of the two code-page conversions: the last four
// forwarded conversions of a thread in each direction, replayed when the
// same call comes again. Each cache lives in the store of its W32 thread.
#pragma once

#include "w32/core/w32threadlocal.h"

#include <cstdint>

namespace QXC::W32 {

// A byte or unit copy that its entry owns.
template <typename Unit>
struct _OwnedCopy {
  Unit* data = nullptr;
  uint8_t owned = 0;

  _OwnedCopy() = default;
  _OwnedCopy(const _OwnedCopy&) = delete;
  _OwnedCopy& operator=(const _OwnedCopy&) = delete;
  ~_OwnedCopy() { reset(); }
  void reset();
  // A copy of count units of source; none when source is null or count is
  // not positive, or no memory is left.
  void assign(const Unit* source, int64_t count);
};

struct MultiByteToWideCharEntry {
  uint32_t codePage = 0;
  uint32_t flags = 0;
  _OwnedCopy<char> input;
  int32_t inputLength = 0;
  int32_t outputCapacity = 0;
  _OwnedCopy<char16_t> output;
  int32_t result = 0;
  int64_t lastUse = 0;
};

struct WideCharToMultiByteEntry {
  uint32_t codePage = 0;
  uint32_t flags = 0;
  _OwnedCopy<char16_t> input;
  int32_t inputLength = 0;
  int32_t outputCapacity = 0;
  uint8_t defaultChar = 0;
  _OwnedCopy<char> output;
  int32_t usedDefault = 0;
  int32_t result = 0;
  int64_t lastUse = 0;
};

class MultiByteToWideCharCache : public _W32ThreadLocalObject<1> {
 public:
  static constexpr int kEntries = 4;

  // Null only without a Win32 thread: the call is then forwarded uncached.
  static MultiByteToWideCharCache* current();
  MultiByteToWideCharEntry* find(uint32_t codePage, uint32_t flags, const char* input, int32_t inputLength,
                                 int32_t outputCapacity);
  // A hit: the entry's last use now.
  void touch(MultiByteToWideCharEntry& entry) { entry.lastUse = ++useClock; }
  // Stores a completed call; output is the caller's buffer after it.
  void _insert(uint32_t codePage, uint32_t flags, const char* input, int32_t inputLength, const char16_t* output,
               int32_t outputCapacity, int32_t result);

  MultiByteToWideCharEntry entries[kEntries];
  int64_t useClock = 0;
};

class WideCharToMultiByteCache : public _W32ThreadLocalObject<0> {
 public:
  static constexpr int kEntries = 4;

  static WideCharToMultiByteCache* current();
  // defaultChar is null when the call gave none: then it is not compared.
  WideCharToMultiByteEntry* find(uint32_t codePage, uint32_t flags, const char16_t* input, int32_t inputLength,
                                 int32_t outputCapacity, const char* defaultChar);
  void touch(WideCharToMultiByteEntry& entry) { entry.lastUse = ++useClock; }
  void _insert(uint32_t codePage, uint32_t flags, const char16_t* input, int32_t inputLength, const char* output,
               int32_t outputCapacity, const char* defaultChar, const int32_t* usedDefault, int32_t result);

  WideCharToMultiByteEntry entries[kEntries];
  int64_t useClock = 0;
};

// The length of a NUL-terminated text, bounded as the forwarded copies are.
int32_t _textLength(const char* text);
int32_t _textLength(const char16_t* text);

}  // namespace QXC::W32
