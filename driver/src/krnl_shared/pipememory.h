// Pipe memory: a 268-byte header and one of the four rings, in a block of
// shared memory that the driver and the application each see at their own
// address. The transfers with their result codes (the kind dispatch of a
// pipe) are the same on both sides; what differs (reporting, signalling the
// notification object) is the side's PipeSide.
#pragma once

#include "krnl_shared/pipering.h"

#include <cstddef>
#include <cstdint>

namespace QXC {

constexpr int32_t QX_PIPE_PUT_CONTEXT = 64;
constexpr int32_t QX_PIPE_GET_CONTEXT = 65;

constexpr int32_t kPipeItems = 0;
constexpr int32_t kPipeMessages = 1;
constexpr int32_t kPipeLockFreeItems = 2;
constexpr int32_t kPipeLockFreeMessages = 3;

// Set in the header's flags once the header has been initialised.
constexpr uint32_t kPipeInitialised = 0x02000000;
constexpr uint32_t kPipeHeaderSize = 268;

struct PipeHeader {
  int32_t kind;
  int32_t notifyHandle;
  uint32_t flags;
  // QXPipeContext, handed to the notification object.
  int32_t contextType;
  int32_t pipeHandle;
  uint8_t contextRest[248];
};
static_assert(sizeof(PipeHeader) == kPipeHeaderSize && offsetof(PipeHeader, contextType) == 12 &&
              offsetof(PipeHeader, pipeHandle) == 16);

// The kind that creation flags ask for.
int32_t _pipeKindOf(uint32_t flags);
// The block size of a pipe, or -1 when the sizes give none (not positive,
// or a block beyond 256 MiB).
int64_t _pipeBlockSize(int32_t kind, int32_t itemSize, int32_t itemCount);
// Writes a fresh header and ring into block (which must be at least
// _pipeBlockSize bytes, zeroed or not).
void _initPipe(void* block, int32_t kind, int32_t itemSize, int32_t itemCount, int32_t pipeHandle,
               int32_t notifyHandle, uint32_t flags);

// What a side does around a transfer.
class PipeSide {
 public:
  // Signals the notification object of the header with its context.
  virtual void signal(int32_t notifyHandle, void* context) = 0;
  // Reports code with text where the side reports; returns code.
  virtual int32_t report(int32_t code, const char* text) = 0;

 protected:
  ~PipeSide() = default;
};

// One side's view of a pipe's block. The shape (kind and item size) is the
// one this side took the pipe with: a header rewritten since then is refused.
class Pipe {
 public:
  struct Shape {
    int32_t kind = -1;
    int32_t itemSize = 0;
  };
  // The shape the header describes, or kind -1 when it describes no ring
  // inside size bytes.
  static Shape shapeOf(const void* block, uint32_t size);

  Pipe(void* block, uint32_t size, Shape shape, PipeSide* side)
      : block_(static_cast<uint8_t*>(block)), size_(size), shape_(shape), side_(side) {}

  // Kinds 0 and 2: length items of the item size; kinds 1 and 3: one
  // message into a buffer of length bytes. Length 0 asks (pLength).
  int32_t get(void* pBuffer, int32_t length, int32_t* pLength, uint32_t flags);
  int32_t put(const void* pBuffer, int32_t length, int32_t* pLength, uint32_t flags);
  int32_t flush();

  PipeHeader* header() const { return reinterpret_cast<PipeHeader*>(block_); }
  void* ring() const { return block_ + kPipeHeaderSize; }
  uint32_t ringSpan() const { return size_ - kPipeHeaderSize; }
  const Shape& shape() const { return shape_; }

 private:
  bool _notifies(uint32_t callFlags, uint32_t flag) const;
  void _signal(int32_t contextType);
  int32_t _itemPut(const void* pBuffer, int32_t length, uint32_t flags);

  uint8_t* block_;
  uint32_t size_;
  Shape shape_;
  PipeSide* side_;
};

}  // namespace QXC
