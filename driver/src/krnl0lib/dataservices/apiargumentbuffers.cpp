/*
 * Builds the kernel blocks that stand in for an interface function's pointer arguments. The
 * constructors allocate and fill a block, which the templates in the header put into the
 * parameter; copyBack returns results, and the destructors free what is still owned. A failed user
 * copy sets faulted_, while a failed allocation only leaves buffer null.
 */
#include "krnl0lib/dataservices/apiargumentbuffers.h"

#include "cpl/blockalloc.h"
#include "nt/mm.h"

#include <cstring>

namespace QXC {

namespace {

// A block of size bytes (0 included), zero-filled; null when memory is out.
void* _newBlock(int32_t size) {
  // A negative size would become a huge one in the cast to size_t.
  if (size < 0) return nullptr;
  void* block = _tryAllocBlock(size_t(size));
  if (block != nullptr && size > 0) std::memset(block, 0, size_t(size));
  return block;
}

}  // namespace

_ApiInBuffer::_ApiInBuffer(Copy, const void* caller, int32_t size) {
  if (caller == nullptr) return;
  buffer = _newBlock(size);
  if (buffer == nullptr) return;
  owned = true;
  if (size > 0 && nt::copyFromUser(buffer, caller, size_t(size)) != 0) {
    _freeBlock(buffer);
    buffer = nullptr;
    owned = false;
    faulted_ = true;
  }
}

_ApiInBuffer::~_ApiInBuffer() {
  if (owned) _freeBlock(buffer);
}

void* _ApiInBuffer::take() {
  // Clearing owned keeps the destructor from freeing the block a second time.
  void* block = buffer;
  buffer = nullptr;
  owned = false;
  return block;
}

_ApiOutBuffer::_ApiOutBuffer(void* caller, int32_t size, bool copyIn) : callerPointer(caller), size(size) {
  // In-out of size 0: the work gets no block.
  if (copyIn && size == 0) return;
  if (caller == nullptr && !copyIn) return;
  buffer = _newBlock(size);
  if (buffer == nullptr) return;
  owned = true;
  if (copyIn && caller != nullptr && nt::copyFromUser(buffer, caller, size_t(size)) != 0) {
    _freeBlock(buffer);
    buffer = nullptr;
    owned = false;
    faulted_ = true;
  }
}

_ApiOutBuffer::~_ApiOutBuffer() {
  if (owned) _freeBlock(buffer);
}

bool _ApiOutBuffer::copyBack(int32_t bytes) {
  if (buffer == nullptr || callerPointer == nullptr) return true;
  // Asking for 100 bytes of a 64-byte block copies 64.
  if (bytes > size) bytes = size;
  if (bytes <= 0) return true;
  if (nt::copyToUser(callerPointer, buffer, size_t(bytes)) == 0) return true;
  faulted_ = true;
  return false;
}

}  // namespace QXC
