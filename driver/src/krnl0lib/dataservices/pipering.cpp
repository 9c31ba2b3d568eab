// The fixed-item pipe ring and the pipe handle object.
#include "krnl0lib/dataservices/pipering.h"

#include "cpl/blockalloc.h"
#include "cpl/errorreport.h"
#include "kernel/handle.h"
#include "kernel/tasksync.h"

#include <cstring>

namespace QXC {

namespace {

constexpr const char* kSource = "src/krnl0lib/dataservices/pipering";
constexpr int64_t kMaxPipeBytes = 0x10000000;

bool _validRing(int32_t itemSize, int32_t itemCount) {
  // The product is formed in 64 bits: 65536 items of 65536 bytes would wrap to 0 in 32 bits and
  // pass. The limit also keeps an accepted size within the int32_t byteSize.
  return itemSize > 0 && itemCount > 0 && int64_t(itemSize) * itemCount <= kMaxPipeBytes;
}

}  // namespace

// ---- PipeRing ---------------------------------------------------------------------

PipeRing::PipeRing(int32_t size, int32_t capacity, bool ownBuffer)
    : itemSize(size), itemCount(capacity), byteSize(size * capacity), externalBuffer(ownBuffer ? 1 : 0),
      countSlot{}, readPosition(0), writePosition(0), buffer(nullptr) {
  // Without ownBuffer nothing is allocated and buffer stays null.
  if (ownBuffer) buffer = static_cast<uint8_t*>(_allocBlock(size_t(byteSize)));
}

void PipeRing::_freeBuffer() {
  // Only a block the ring allocated is freed; in the other mode the items are part of the ring's
  // own memory. Clearing buffer keeps a second call from freeing again.
  if (externalBuffer && buffer != nullptr) _freeBlock(buffer);
  buffer = nullptr;
}

uint8_t* PipeRing::data() const {
  // With externalBuffer 0 the items start at the address of the buffer field itself, so the field
  // is then data and not a pointer.
  if (externalBuffer) return buffer;
  return const_cast<uint8_t*>(reinterpret_cast<const uint8_t*>(&buffer));
}

// Copies in at most two pieces. With byteSize 16 and writePosition 12, 8 bytes go to 12..15 and
// 0..3, leaving writePosition at 4. A null source moves the position without copying. bytes must
// not exceed byteSize, which put ensures by limiting the items to the free ones.
void PipeRing::_copyIn(const uint8_t* source, int32_t bytes) {
  const int32_t first = bytes < byteSize - writePosition ? bytes : byteSize - writePosition;
  if (source != nullptr) std::memcpy(data() + writePosition, source, size_t(first));
  writePosition += first;
  if (writePosition == byteSize) writePosition = 0;
  const int32_t rest = bytes - first;
  if (rest > 0) {
    if (source != nullptr) std::memcpy(data(), source + first, size_t(rest));
    writePosition = rest;
  }
}

// The counterpart of _copyIn for the reading side; a null destination skips the bytes.
void PipeRing::_copyOut(uint8_t* destination, int32_t bytes) {
  const int32_t first = bytes < byteSize - readPosition ? bytes : byteSize - readPosition;
  if (destination != nullptr) std::memcpy(destination, data() + readPosition, size_t(first));
  readPosition += first;
  if (readPosition == byteSize) readPosition = 0;
  const int32_t rest = bytes - first;
  if (rest > 0) {
    if (destination != nullptr) std::memcpy(destination + first, data(), size_t(rest));
    readPosition = rest;
  }
}

// Stores as many items as fit: with 6 of 8 places taken, n = 5 stores 2. An n of 0 or less stores
// nothing and returns the free places. writePosition is not atomic, so there may be only one
// writer at a time.
int32_t PipeRing::put(const void* source, int32_t n) {
  const int32_t stored = count();
  if (stored >= itemCount) return 0;
  if (n <= 0) return itemCount - stored;
  const int32_t items = n < itemCount - stored ? n : itemCount - stored;
  // The copy is complete before the count lets the reader see it.
  _copyIn(static_cast<const uint8_t*>(source), items * itemSize);
  __atomic_add_fetch(_count(), items, __ATOMIC_RELEASE);
  return items;
}

int32_t PipeRing::get(void* destination, int32_t n) {
  const int32_t stored = count();
  if (stored <= 0) return 0;
  if (n <= 0) return stored;
  const int32_t items = n < stored ? n : stored;
  _copyOut(static_cast<uint8_t*>(destination), items * itemSize);
  // Lowered only after the copy, so the writer cannot reuse places that are still being read.
  __atomic_sub_fetch(_count(), items, __ATOMIC_RELEASE);
  return items;
}

void PipeRing::flush() {
  const int32_t taken = __atomic_exchange_n(_count(), 0, __ATOMIC_ACQ_REL);
  // Skips the taken items: readPosition 12, three 4-byte items and byteSize 16 give 24 % 16 = 8.
  // As this moves readPosition, flush belongs to the reader's side.
  if (byteSize > 0) readPosition = int32_t((int64_t(readPosition) + int64_t(taken) * itemSize) % byteSize);
}

// ---- KrnlPipe --------------------------------------------------------------------

KrnlPipe::KrnlPipe(int32_t type, const _string<char>& name, uint32_t flags, int32_t itemSize, int32_t itemCount)
    : KrnlHandle(type, name, flags), ring(itemSize, itemCount, _validRing(itemSize, itemCount)) {}

int32_t KrnlPipe::init() {
  // A size refused by _validRing left the buffer null, so it is noticed here.
  return ring.buffer != nullptr ? 0 : _reportError(QXERROR_BAD_PARAMETER, "Invalid pipe size", kSource, __LINE__);
}

KrnlPipe::~KrnlPipe() { ring._freeBuffer(); }

int32_t KrnlPipe::putOne(const void* record) {
  if (ring.put(record, 1) == 0) return _reportError(QXERROR_NO_MEMORY, "Pipe is full", kSource, __LINE__);
  // Signalled after the record is counted, so a woken reader can find it.
  readerSignal();
  return 0;
}

// An empty ring is an ordinary result and is not reported.
int32_t KrnlPipe::takeOne(void* record) { return ring.get(record, 1) == 1 ? 0 : QXERROR_NO_DATA; }

_Held<KrnlPipe> _pipeOfHandle(int32_t handle) {
  _HandleRef held = _referenceHandle(handle);
  // The cast gives null for a null object as well as for one of another type, so both end in the
  // same report.
  auto* pipe = dynamic_cast<KrnlPipe*>(held.get());
  if (pipe == nullptr) {
    _reportError(qxErrorCode(QXERROR_INVALID_HANDLE, 1), "Could not get pipe memory.", kSource, __LINE__);
    return {};
  }
  return _Held<KrnlPipe>(static_cast<_HandleRef&&>(held), pipe);
}

}  // namespace QXC
