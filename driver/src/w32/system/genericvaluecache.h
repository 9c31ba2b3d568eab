// The per-thread result caches of the locale exports: the last four
// distinct calls of one export on a thread, with the value they left and
// their result, replayed when the same call comes again. Each cache lives
// in the store of its W32 thread under its key N.
#pragma once

#include "w32/core/w32thread.h"
#include "w32/core/w32threadlocal.h"

#include <cstdint>
#include <cstring>
#include <new>
#include <utility>

namespace QXC::W32 {

// A text (or the bytes of a sort key) that its owner keeps; a null text is
// a value of its own, apart from the empty one.
class _OwnedText {
 public:
  _OwnedText() = default;
  _OwnedText(const char16_t* source, int32_t units) { _assign(source, units); }
  _OwnedText(const _OwnedText& other) { _assign(other.data_, other.units_); }
  _OwnedText& operator=(const _OwnedText& other) {
    if (this != &other) {
      _OwnedText copy(other);
      std::swap(data_, copy.data_);
      std::swap(units_, copy.units_);
    }
    return *this;
  }
  ~_OwnedText() { delete[] data_; }

  bool operator==(const _OwnedText& other) const {
    if ((data_ == nullptr) != (other.data_ == nullptr)) return false;
    return units_ == other.units_ && (units_ == 0 || std::memcmp(data_, other.data_, size_t(units_) * 2) == 0);
  }
  const char16_t* data() const { return data_; }
  int32_t units() const { return units_; }

 private:
  void _assign(const char16_t* source, int32_t units) {
    if (source == nullptr) return;
    units_ = units > 0 ? units : 0;
    // One unit more, so that an empty text is not null; a failed
    // allocation leaves the null text, which a later call still matches
    // only with null.
    data_ = new (std::nothrow) char16_t[size_t(units_) + 1];
    if (data_ == nullptr) {
      units_ = 0;
      return;
    }
    if (units_ != 0) std::memcpy(data_, source, size_t(units_) * 2);
    data_[units_] = 0;
  }

  char16_t* data_ = nullptr;
  int32_t units_ = 0;
};

template <typename Key, typename Value, uint32_t N>
class _GenericValueCache : public _W32ThreadLocalObject<N> {
 public:
  static constexpr int kEntries = 4;
  struct Entry {
    Key key{};
    Value value{};
    int32_t result = 0;
    int64_t lastUse = 0;
  };

  // Null only without a Win32 thread: the call is then forwarded uncached.
  static _GenericValueCache* current() {
    W32Thread* thread = W32Thread::current();
    return thread != nullptr ? _threadLocalObject<_GenericValueCache>(thread->localObjects) : nullptr;
  }

  // The first filled entry of key; a hit counts as a use.
  Entry* find(const Key& key) {
    for (Entry& entry : entries) {
      if (entry.lastUse != 0 && entry.key == key) {
        entry.lastUse = ++useClock;
        return &entry;
      }
    }
    return nullptr;
  }

  // Overwrites the least recently used entry (the first of equals).
  void store(const Key& key, const Value& value, int32_t result) {
    Entry* victim = &entries[0];
    for (Entry& entry : entries) {
      if (entry.lastUse < victim->lastUse) victim = &entry;
    }
    victim->key = key;
    victim->value = value;
    victim->result = result;
    victim->lastUse = ++useClock;
  }

  Entry entries[kEntries];
  int64_t useClock = 0;
};

}  // namespace QXC::W32
