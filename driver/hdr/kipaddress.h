// The address variant, and the holder that lends a kernel copy of a caller's
// buffer and copies the result back when it goes.
#pragma once

#include "cpl/blockalloc.h"
#include "cpl/exception.h"

#include <cstdint>
#include <cstring>
#include <new>

namespace QXC {

class IpAddress {
 public:
  enum : int32_t { None = 0, V4 = 1, V6 = 2 };

  IpAddress() : kind(None), storage{} {}
  IpAddress(const IpAddress& other) : kind(other.kind), storage{} {
    if (kind == V4) {
      std::memcpy(storage.v4, other.ipv4(), sizeof storage.v4);
    } else if (kind == V6) {
      std::memcpy(storage.v6, other.ipv6(), sizeof storage.v6);
    }
  }
  IpAddress& operator=(const IpAddress& other) {
    if (this != &other) {
      this->~IpAddress();
      new (this) IpAddress(other);
    }
    return *this;
  }

  static IpAddress fromV4(const uint8_t bytes[4]) {
    IpAddress a;
    a.kind = V4;
    std::memcpy(a.storage.v4, bytes, 4);
    return a;
  }
  static IpAddress fromV6(const uint16_t words[8]) {
    IpAddress a;
    a.kind = V6;
    std::memcpy(a.storage.v6, words, 16);
    return a;
  }

  // The 4 IPv4 bytes; raises "bad variant access" unless the kind is 1.
  const uint8_t* ipv4() const {
    if (kind != V4) _badAccess();
    return storage.v4;
  }
  // The eight 16-bit IPv6 words; raises "bad variant access" unless the kind is 2.
  const uint16_t* ipv6() const {
    if (kind != V6) _badAccess();
    return storage.v6;
  }

  int32_t kind;
  union {
    uint8_t v4[4];
    uint16_t v6[8];
  } storage;

 private:
  [[noreturn]] static void _badAccess() {
    SourcePosition position("hdr\\kmemory", 1826);
    XException exception("bad variant access");
    _throwException(position, exception);
  }
};

static_assert(sizeof(IpAddress) == 20, "kind and 16 bytes of address");

// Lends the camera code a kernel buffer in place of a caller's buffer and, when
// destroyed, copies the kernel copy back to the caller's buffer.
class _UserBufferCopy {
 public:
  _UserBufferCopy(void* data, bool owned, void* target, int32_t size)
      : data(data), owned(owned), target(target), size(size) {}
  _UserBufferCopy(const _UserBufferCopy&) = delete;
  _UserBufferCopy& operator=(const _UserBufferCopy&) = delete;
  // Copies back only when both buffers are there; frees the copy only when it
  // owns it.
  ~_UserBufferCopy() {
    if (target != nullptr && data != nullptr && size > 0) std::memcpy(target, data, static_cast<size_t>(size));
    if (owned) _freeBlock(data);
  }

  void* data;     // the kernel copy
  uint8_t owned;  // the holder frees data
  void* target;   // the caller's buffer, null when nothing is copied back
  int32_t size;   // bytes
};

}  // namespace QXC
