// The bytes of an application's answer that the records of a walk have
// taken: a link into any of them ends its list, so that no record's writes
// change another's links or strings.
#pragma once

#include "cpl/blockalloc.h"

#include <cstdint>
#include <cstring>

namespace QXC::W32 {

class _Claims {
 public:
  explicit _Claims(int32_t bytes) : bytes_(bytes), bits_(static_cast<uint8_t*>(_allocBlock(size_t(bytes) / 8 + 1))) {
    std::memset(bits_, 0, size_t(bytes) / 8 + 1);
  }
  ~_Claims() { _freeBlock(bits_); }
  _Claims(const _Claims&) = delete;
  _Claims& operator=(const _Claims&) = delete;

  // Whether [offset, offset + length) lies inside with nothing of it taken.
  bool free(uint64_t offset, int32_t length) const {
    if (offset > uint64_t(bytes_) || uint64_t(bytes_) - offset < uint64_t(length)) return false;
    for (uint64_t i = offset; i < offset + uint64_t(length); ++i) {
      if (bits_[i / 8] & (1u << (i % 8))) return false;
    }
    return true;
  }
  // Takes the range when it is free.
  bool take(uint64_t offset, int32_t length) {
    if (!free(offset, length)) return false;
    for (uint64_t i = offset; i < offset + uint64_t(length); ++i) bits_[i / 8] |= uint8_t(1u << (i % 8));
    return true;
  }

 private:
  int32_t bytes_;
  uint8_t* bits_;
};

}  // namespace QXC::W32
