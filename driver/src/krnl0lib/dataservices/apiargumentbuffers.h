// Kernel copies of an interface function's pointer arguments. Each holder is
// built on the function's stack around one of its pointer parameters and
// replaces the application's pointer in that parameter by a kernel block, so
// that the work (also in the calling thread's companion task, where the
// application's memory must not be touched) sees only kernel memory; the
// application's memory is read and written through the checked copies only,
// in the calling thread.
//
// An allocation that fails leaves the parameter null (the work then sees a
// null pointer) and copies nothing back. A caller's range that cannot be
// read or written is told by faulted() and by copyBack.
#pragma once

#include <cstdint>

namespace QXC {

// Data in: a copy of size bytes of the caller's data; null stays null.
class _ApiInBuffer {
 public:
  template <typename T>
  _ApiInBuffer(T*& pointer, int32_t size) : _ApiInBuffer(Copy{}, static_cast<const void*>(pointer), size) {
    pointer = static_cast<T*>(buffer);
  }
  ~_ApiInBuffer();
  _ApiInBuffer(const _ApiInBuffer&) = delete;
  _ApiInBuffer& operator=(const _ApiInBuffer&) = delete;

  // The caller's data could not be read (the parameter is then null).
  bool faulted() const { return faulted_; }
  // Hands the copy over to the caller of this (who frees it with
  // _freeBlock); the holder keeps no block.
  void* take();

  void* buffer = nullptr;
  bool owned = false;

 private:
  struct Copy {};
  _ApiInBuffer(Copy, const void* caller, int32_t size);
  bool faulted_ = false;
};

// Data out: a zero-filled block of size bytes that copyBack copies to the
// caller; null stays null.
class _ApiOutBuffer {
 public:
  template <typename T>
  _ApiOutBuffer(T*& pointer, int32_t size) : _ApiOutBuffer(static_cast<void*>(pointer), size, false) {
    pointer = static_cast<T*>(buffer);
  }
  ~_ApiOutBuffer();
  _ApiOutBuffer(const _ApiOutBuffer&) = delete;
  _ApiOutBuffer& operator=(const _ApiOutBuffer&) = delete;

  // Copies the block (its first bytes only, when given) to the caller's
  // pointer, when both exist; false when the caller's range cannot be
  // written.
  bool copyBack() { return copyBack(size); }
  bool copyBack(int32_t bytes);
  bool faulted() const { return faulted_; }
  // The caller named a range, but no kernel block could be made for it.
  bool unavailable() const { return callerPointer != nullptr && buffer == nullptr && !faulted_; }

  void* buffer = nullptr;
  bool owned = false;
  void* callerPointer;
  int32_t size;

 protected:
  _ApiOutBuffer(void* caller, int32_t size, bool copyIn);
  bool faulted_ = false;
};

// Data both ways: size 0 gives null; otherwise a copy of the caller's data,
// or for a null pointer a zero-filled scratch block that is not copied back.
class _ApiInOutBuffer : public _ApiOutBuffer {
 public:
  template <typename T>
  _ApiInOutBuffer(T*& pointer, int32_t size) : _ApiOutBuffer(static_cast<void*>(pointer), size, true) {
    pointer = static_cast<T*>(buffer);
  }
};

}  // namespace QXC
