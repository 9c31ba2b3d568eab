/*
 * Answers repeated text conversions from a small table that replaces its least recently used
 * entry. A caller tries lookup first and, after a miss and the real conversion, hands the result
 * to _insert with the same arguments. Both stamp the entry from the shared useCounter, which
 * decides what is replaced next. Entries hold private copies of input and output, so the caller's
 * buffers may change or go away afterwards.
 */
#include "w32/core/multibytecache.h"

#include <cstring>
#include <new>

namespace QXC::W32 {

MultiByteToWideCharCache::~MultiByteToWideCharCache() {
  for (Entry& entry : entries) {
    if (entry.ownsInput) ::operator delete(entry.input);
    if (entry.ownsOutput) ::operator delete(entry.output);
  }
}

int64_t MultiByteToWideCharCache::_inputBytes(const char* input, int32_t inputLength) {
  if (inputLength >= 0) return inputLength;
  // Zero-terminated: the terminator is part of the input; null counts as one.
  return input != nullptr ? int64_t(std::strlen(input)) + 1 : 1;
}

bool MultiByteToWideCharCache::lookup(uint32_t codePage, uint32_t flags, const char* input, int32_t inputLength,
                                      char16_t* output, int32_t outputLength, int32_t* result) {
  if (input == nullptr || inputLength < -1 || outputLength < 0) return false;
  for (Entry& entry : entries) {
    // Both lengths are part of the key: the same text passed once as -1 and once with its explicit
    // length takes two entries, and a size query never matches a real conversion.
    if (entry.lastUse == 0 || entry.codePage != codePage || entry.flags != flags ||
        entry.inputLength != inputLength || entry.outputLength != outputLength || entry.input == nullptr)
      continue;
    // The copy of a zero-terminated input holds its terminator.
    const bool same = inputLength == -1 ? std::strcmp(reinterpret_cast<const char*>(entry.input), input) == 0
                                        : std::memcmp(entry.input, input, size_t(inputLength)) == 0;
    if (!same) continue;
    // A hit renews the entry. The counter is raised before it is stored, so a used entry has at
    // least 1 and 0 stays the mark of an empty one.
    entry.lastUse = ++useCounter;
    if (outputLength != 0 && output != nullptr && entry.output != nullptr)
      std::memcpy(output, entry.output, size_t(outputLength) * sizeof(char16_t));
    *result = entry.result;
    return true;
  }
  return false;
}

int64_t MultiByteToWideCharCache::_insert(int32_t result, uint32_t codePage, uint32_t flags, const char* input,
                                          int32_t inputLength, const char16_t* output, int32_t outputLength) {
  if (inputLength < -1 || outputLength < 0) return useCounter;
  // The least recently used entry; among equals the first, so an empty one
  // goes before any filled one.
  Entry* victim = &entries[0];
  // With lastUse values 5, 2, 0, 0 the third entry is taken; with 5, 2, 7, 6 it is the second.
  for (Entry& entry : entries) {
    if (entry.lastUse < victim->lastUse) victim = &entry;
  }
  victim->codePage = codePage;
  victim->flags = flags;
  victim->inputLength = inputLength;
  victim->outputLength = outputLength;

  const int64_t bytes = _inputBytes(input, inputLength);
  // At least one byte is allocated. The copy is complete before the victim's old buffer is freed
  // below.
  auto* inputCopy = static_cast<uint8_t*>(::operator new(size_t(bytes > 0 ? bytes : 1)));
  if (input != nullptr) {
    std::memcpy(inputCopy, input, size_t(bytes));
  } else {
    std::memset(inputCopy, 0, size_t(bytes > 0 ? bytes : 1));
  }
  if (victim->ownsInput) ::operator delete(victim->input);
  victim->input = inputCopy;
  victim->ownsInput = 1;

  char16_t* outputCopy = nullptr;
  if (output != nullptr && outputLength != 0) {
    outputCopy = static_cast<char16_t*>(::operator new(size_t(outputLength) * sizeof(char16_t)));
    std::memcpy(outputCopy, output, size_t(outputLength) * sizeof(char16_t));
  }
  if (victim->ownsOutput) ::operator delete(victim->output);
  victim->output = outputCopy;
  victim->ownsOutput = outputCopy != nullptr ? 1 : 0;

  victim->result = result;
  victim->lastUse = ++useCounter;
  return victim->lastUse;
}

}  // namespace QXC::W32
