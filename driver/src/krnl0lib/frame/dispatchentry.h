// Dispatch entries: one object per registered API function that unpacks the
// ten-word call block into the function's parameters and calls it.
#pragma once

#include "cpl/blockalloc.h"
#include "qxapitable.h"

#include <cstddef>
#include <cstdint>
#include <type_traits>
#include <utility>

namespace QXC {

// The call block as the Kernel sees it: ten 64-bit words. Word 0 carries the
// dispatch code in and the result out; words 1..9 the arguments in order.
struct QXCallBlock {
  uint64_t words[QX_CALL_WORDS];
};
static_assert(sizeof(QXCallBlock) == 80);
static_assert(offsetof(QXCallBlock, words[9]) == 72);

class DispatchEntry {
 public:
  virtual ~DispatchEntry() = default;
  virtual int call(QXCallBlock* block) = 0;

  static void* operator new(size_t size) { return _allocBlock(size); }
  static void operator delete(void* entry) { _freeBlock(entry); }
};

// A function that reads its own arguments from the block.
class ClassicDispatchEntry final : public DispatchEntry {
 public:
  using Function = int (*)(QXCallBlock* block);
  explicit ClassicDispatchEntry(Function function) : function(function) {}
  int call(QXCallBlock* block) override { return function(block); }

  Function function;
};

// Word -> parameter. A 32-bit parameter (int, long, unsigned int, handles)
// takes the low half of its word, whatever the upper half holds; pointers
// and 64-bit values take the whole word.
template <typename P>
P _fromWord(uint64_t word) {
  // A reference would be read straight from the caller's memory: callers'
  // records come in by pointer and go through the checked copies.
  static_assert(!std::is_reference_v<P>, "call-block parameters are not references");
  if constexpr (std::is_pointer_v<P>) {
    return reinterpret_cast<P>(static_cast<uintptr_t>(word));
  } else {
    static_assert(std::is_integral_v<P> || std::is_enum_v<P>, "call-block parameters are words");
    if constexpr (sizeof(P) <= 4) {
      return static_cast<P>(static_cast<uint32_t>(word));
    } else {
      return static_cast<P>(word);
    }
  }
}

template <typename Signature>
class _DispatchEntry;

// One class per signature. Members whose parameters have the same shape
// compile to the same body: load words 1..n into registers and jump.
template <typename... P>
class _DispatchEntry<int (*)(P...)> final : public DispatchEntry {
  static_assert(sizeof...(P) <= QX_CALL_WORDS - 1, "at most nine arguments travel in a block");

 public:
  using Function = int (*)(P...);
  explicit _DispatchEntry(Function function) : function(function) {}
  int call(QXCallBlock* block) override { return invoke(block, std::index_sequence_for<P...>{}); }

  Function function;

 private:
  template <size_t... I>
  int invoke(QXCallBlock* block, std::index_sequence<I...>) {
    return function(_fromWord<P>(block->words[I + 1])...);
  }
};

// Entries are two words: the virtual table and the function.
static_assert(sizeof(_DispatchEntry<int (*)(int32_t)>) == 16);
static_assert(sizeof(ClassicDispatchEntry) == 16);

}  // namespace QXC
