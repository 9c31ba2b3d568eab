// A PipeRing with its own buffer, kept inside a driver object (serial ports):
// the data area comes from the driver heap.
#include "cpl/blockalloc.h"
#include "krnl_shared/pipering.h"

namespace QXC {

PipeRing::PipeRing(int32_t size, int32_t capacity, bool ownBuffer)
    : itemSize(size), itemCount(capacity), byteSize(size * capacity), externalBuffer(ownBuffer ? 1 : 0),
      countSlot{}, readPosition(0), writePosition(0), buffer(nullptr) {
  if (ownBuffer) buffer = static_cast<uint8_t*>(_allocBlock(size_t(byteSize)));
}

void PipeRing::_freeBuffer() {
  if (externalBuffer && buffer != nullptr) _freeBlock(buffer);
  buffer = nullptr;
}

}  // namespace QXC
