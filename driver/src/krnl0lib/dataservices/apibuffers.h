// Argument buffers of an interface call whose work runs in the calling
// Windows thread's companion task: before the switch each pointer argument
// is replaced by a kernel block, after the work the calling thread copies
// the results back; the task never touches the caller's memory.
#pragma once

#include <cstddef>
#include <cstdint>

namespace QXC {

// Copies between the caller's memory and kernel memory: the driver's own
// memory directly, an application's only through the checked copies. 0 or
// QXERROR_INVALID_ADDRESS.
int32_t _copyFromCaller(void* kernel, const void* caller, size_t size);
int32_t _copyToCaller(void* caller, const void* kernel, size_t size);

// Input data: a kernel copy replaces a non-null pointer.
class _ApiInBuffer {
 public:
  template <typename T>
  _ApiInBuffer(T*& pointer, int32_t size) {
    void* replaced = const_cast<void*>(static_cast<const void*>(pointer));
    _make(&replaced, size);
    pointer = static_cast<T*>(replaced);
  }
  ~_ApiInBuffer();
  _ApiInBuffer(const _ApiInBuffer&) = delete;
  _ApiInBuffer& operator=(const _ApiInBuffer&) = delete;
  // The caller gave a pointer but no copy could be made of it.
  bool failed() const { return failed_; }

  void* buffer = nullptr;
  bool owned = false;

 private:
  void _make(void** pointer, int32_t size);
  bool failed_ = false;
};

// Output data (inOut false: a zero-filled block) or data in both directions
// (inOut true: a copy of the caller's data; a null pointer gets a scratch
// block that is not copied back; size 0 gives a null pointer).
class _ApiOutBuffer {
 public:
  template <typename T>
  _ApiOutBuffer(T*& pointer, int32_t size, bool inOut = false) {
    void* replaced = static_cast<void*>(pointer);
    _make(&replaced, size, inOut);
    pointer = static_cast<T*>(replaced);
  }
  ~_ApiOutBuffer();
  _ApiOutBuffer(const _ApiOutBuffer&) = delete;
  _ApiOutBuffer& operator=(const _ApiOutBuffer&) = delete;
  bool failed() const { return failed_; }
  // In the calling thread after the work: the block to the caller's
  // pointer when both exist. 0 or QXERROR_INVALID_ADDRESS.
  int32_t copyBack();

  void* buffer = nullptr;
  bool owned = false;
  void* callerPointer = nullptr;
  int32_t size = 0;

 private:
  void _make(void** pointer, int32_t size, bool inOut);
  bool failed_ = false;
};

class _ApiInOutBuffer final : public _ApiOutBuffer {
 public:
  template <typename T>
  _ApiInOutBuffer(T*& pointer, int32_t size) : _ApiOutBuffer(pointer, size, true) {}
};

}  // namespace QXC
