// The base of every object whose address a kernel DLL holds as a handle: a
// validation word that is the object's address XORed with one tag while the
// object lives, and its plain address after, so a stale or guessed handle
// fails the test before anything of the object is used.
#pragma once

#include <cstdint>

namespace QXC {

class W32ValidatedObject {
 public:
  // Shared by every validated object of the Win32 emulation.
  static constexpr uint64_t kTag = 0x5157'3256'414C'4944ull;

  W32ValidatedObject() : validation(reinterpret_cast<uint64_t>(this) ^ kTag) {}
  virtual ~W32ValidatedObject() { validation = reinterpret_cast<uint64_t>(this); }
  W32ValidatedObject(const W32ValidatedObject&) = delete;
  W32ValidatedObject& operator=(const W32ValidatedObject&) = delete;

  // True when handle names a live validated object.
  static bool accepts(const void* handle) {
    if (handle == nullptr) return false;
    const auto* object = static_cast<const W32ValidatedObject*>(handle);
    return __atomic_load_n(&object->validation, __ATOMIC_ACQUIRE) == (reinterpret_cast<uint64_t>(handle) ^ kTag);
  }

  uint64_t validation;
};

}  // namespace QXC
