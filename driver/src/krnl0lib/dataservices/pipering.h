// Pipes of fixed-size items: the single-producer, single-consumer ring
// (PipeRing, the layout shared with applications) and the handle object of
// a pipe that kernel services post records into by handle, with the signal
// that wakes its reader after each put.
#pragma once

#include "cpl/string.h"
#include "kclosure.h"
#include "kernel/handle.h"
#include "kernel/krnlobject.h"
#include "qxerror.h"

#include <cstddef>
#include <cstdint>

namespace QXC {

// Byte-packed; only the item count is changed by both sides, atomically.
#pragma pack(push, 1)
class PipeRing {
 public:
  // ownBuffer: the data area is allocated from the driver heap and its
  // address kept in place of the inline data; the embedding object frees it
  // with _freeBuffer.
  PipeRing(int32_t itemSize, int32_t itemCount, bool ownBuffer);
  PipeRing(const PipeRing&) = delete;
  PipeRing& operator=(const PipeRing&) = delete;

  // Up to n items stored, 0 when full; n = 0 asks for the free items.
  int32_t put(const void* source, int32_t n);
  // Up to n items taken, 0 when empty; n = 0 asks for the stored items. A
  // null destination discards what is taken.
  int32_t get(void* destination, int32_t n);
  void flush();
  void _freeBuffer();

  int32_t count() const { return __atomic_load_n(_count(), __ATOMIC_ACQUIRE); }
  uint8_t* data() const;

  int32_t itemSize;
  int32_t itemCount;
  int32_t byteSize;
  uint8_t externalBuffer;
  uint8_t countSlot[7];
  int32_t readPosition;
  int32_t writePosition;
  // The inline data area starts here; with an own buffer its address.
  uint8_t* buffer;

 private:
  // The count lies at the first multiple of 4 within its slot.
  int32_t* _count() const {
    return reinterpret_cast<int32_t*>((reinterpret_cast<uintptr_t>(countSlot) + 3) & ~uintptr_t(3));
  }
  // Copies b bytes in at most two pieces around the end of the data area.
  void _copyIn(const uint8_t* source, int32_t bytes);
  void _copyOut(uint8_t* destination, int32_t bytes);
};
#pragma pack(pop)
static_assert(offsetof(PipeRing, itemSize) == 0 && offsetof(PipeRing, externalBuffer) == 12 &&
              offsetof(PipeRing, countSlot) == 13 && offsetof(PipeRing, readPosition) == 20 &&
              offsetof(PipeRing, writePosition) == 24 && offsetof(PipeRing, buffer) == 28);

// A pipe behind a handle (a pipe lives in a shared-memory object, type 6).
class KrnlPipe final : public KrnlHandle {
 public:
  static constexpr int32_t kType = kTypeSharedMem;
  KrnlPipe(int32_t type, const _string<char>& name, uint32_t flags, int32_t itemSize, int32_t itemCount);
  ~KrnlPipe() override;
  // Refuses item sizes and counts that give no ring (QXERROR_BAD_PARAMETER).
  int32_t init() override;

  // Copies one item in without waiting: 0, or QXERROR_NO_MEMORY "Pipe is full";
  // the reader signal follows a successful put.
  int32_t putOne(const void* record);
  // 0, or QXERROR_NO_DATA when the pipe is empty.
  int32_t takeOne(void* record);

  PipeRing ring;
  _Delegate<void()> readerSignal;
};

// The pipe of the calling process behind handle, held for the caller, or
// null after reporting qxErrorCode(QXERROR_INVALID_HANDLE, 1) "Could not get
// pipe memory.".
_Held<KrnlPipe> _pipeOfHandle(int32_t handle);

}  // namespace QXC
