// The last four MultiByteToWideChar conversions of one Win32 thread, with
// the caller's input and the whole output buffer they left, so that a repeated
// conversion is answered without a request to the application. Only the
// owning thread's task uses it: no lock.
#pragma once

#include <cstdint>

namespace QXC::W32 {

class MultiByteToWideCharCache {
 public:
  static constexpr int32_t kEntries = 4;

  struct Entry {
    uint32_t codePage;
    uint32_t flags;
    uint8_t* input;
    uint8_t ownsInput;
    int32_t inputLength;   // -1: zero-terminated
    int32_t outputLength;  // in wide characters; 0: a size query
    char16_t* output;
    uint8_t ownsOutput;
    int32_t result;
    int64_t lastUse;  // 0: empty
  };

  MultiByteToWideCharCache() = default;
  virtual ~MultiByteToWideCharCache();
  MultiByteToWideCharCache(const MultiByteToWideCharCache&) = delete;
  MultiByteToWideCharCache& operator=(const MultiByteToWideCharCache&) = delete;

  // A conversion equal in code page, flags, lengths and input bytes: its
  // result in *result, and the remembered output (outputLength wide
  // characters) in output when both are there. False on a miss.
  bool lookup(uint32_t codePage, uint32_t flags, const char* input, int32_t inputLength, char16_t* output,
              int32_t outputLength, int32_t* result);
  // Remembers a conversion in the least recently used entry; the new use
  // counter, which is that entry's lastUse. Lengths that give no size
  // (input below -1, a negative output length) are not remembered.
  int64_t _insert(int32_t result, uint32_t codePage, uint32_t flags, const char* input, int32_t inputLength,
                  const char16_t* output, int32_t outputLength);

  Entry entries[kEntries] = {};
  int64_t useCounter = 0;

 private:
  static int64_t _inputBytes(const char* input, int32_t inputLength);
};

}  // namespace QXC::W32
