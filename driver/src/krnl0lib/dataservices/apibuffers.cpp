/*
 * Swaps the caller's pointers for kernel blocks before the work and copies results back after it.
 * Both _make methods report through failed_ and a null pointer, whether the allocation or the copy
 * failed; buffer and owned are set only once the block is complete, so the destructors free
 * nothing on the failure paths.
 */
#include "krnl0lib/dataservices/apibuffers.h"

#include "cpl/blockalloc.h"
#include "nt/mm.h"
#include "nt/user_range.h"
#include "qxerror.h"

#include <cstring>

namespace QXC {

int32_t _copyFromCaller(void* kernel, const void* caller, size_t size) {
  if (size == 0) return 0;
  if (nt::isKernelOwned(caller, size)) {
    std::memcpy(kernel, caller, size);
    return 0;
  }
  return nt::copyFromUser(kernel, caller, size) == 0 ? 0 : QXERROR_INVALID_ADDRESS;
}

int32_t _copyToCaller(void* caller, const void* kernel, size_t size) {
  if (size == 0) return 0;
  if (nt::isKernelOwned(caller, size)) {
    std::memcpy(caller, kernel, size);
    return 0;
  }
  return nt::copyToUser(caller, kernel, size) == 0 ? 0 : QXERROR_INVALID_ADDRESS;
}

void _ApiInBuffer::_make(void** pointer, int32_t size) {
  if (*pointer == nullptr) return;
  const size_t bytes = size > 0 ? size_t(size) : 0;
  // Size 0 still gets a one-byte block, so the work can tell an empty argument from a null one.
  void* copy = _allocBlock(bytes > 0 ? bytes : 1);
  if (copy == nullptr || _copyFromCaller(copy, *pointer, bytes) != 0) {
    _freeBlock(copy);
    *pointer = nullptr;
    failed_ = true;
    return;
  }
  buffer = copy;
  owned = true;
  *pointer = copy;
}

_ApiInBuffer::~_ApiInBuffer() {
  if (owned) _freeBlock(buffer);
}

void _ApiOutBuffer::_make(void** pointer, int32_t bytes, bool inOut) {
  callerPointer = *pointer;
  size = bytes > 0 ? bytes : 0;
  if (inOut && size == 0) {
    *pointer = nullptr;
    return;
  }
  if (!inOut && *pointer == nullptr) return;
  void* block = _allocBlock(size > 0 ? size_t(size) : 1);
  if (block == nullptr) {
    *pointer = nullptr;
    failed_ = true;
    return;
  }
  // Bytes the work leaves unwritten reach the caller as zeros, since copyBack copies the whole
  // block.
  std::memset(block, 0, size_t(size));
  if (inOut && callerPointer != nullptr && _copyFromCaller(block, callerPointer, size_t(size)) != 0) {
    _freeBlock(block);
    *pointer = nullptr;
    failed_ = true;
    return;
  }
  buffer = block;
  owned = true;
  *pointer = block;
}

int32_t _ApiOutBuffer::copyBack() {
  if (buffer == nullptr || callerPointer == nullptr) return 0;
  return _copyToCaller(callerPointer, buffer, size_t(size));
}

_ApiOutBuffer::~_ApiOutBuffer() {
  if (owned) _freeBlock(buffer);
}

}  // namespace QXC
