// Pipe memory and the kind dispatch of the transfers.
#include "krnl_shared/pipememory.h"

#include "kernel/qxflags.h"
#include "qxerror.h"

#include <cstring>

namespace QXC {

namespace {

// Lays out a pipe in one block of memory, a PipeHeader with a ring behind it, and sends each
// transfer to the ring type that matches the pipe's kind. A creator derives the kind from the
// flags, sizes the block with _pipeBlockSize and fills it with _initPipe, which publishes the pipe
// by setting kPipeInitialised. shapeOf reads kind and item size back from a block and refuses one
// without that mark. get, put and flush then choose by shape_ and do not read the kind from the
// header again; get and put turn the ring's count into a result code and may signal the other
// side.
constexpr int64_t kMaxPipeBlock = 0x10000000;
// Other putters may refill what an overwrite frees; it gives up after this.
constexpr int kMaxOverwriteRounds = 1 << 16;

int32_t _loadOnce(const void* p) { return __atomic_load_n(static_cast<const int32_t*>(p), __ATOMIC_ACQUIRE); }

}  // namespace

// Adding 1 works only while each message kind is numbered directly after its item kind.
int32_t _pipeKindOf(uint32_t flags) {
  return ((flags & QXF_LOCK_FREE_PIPE) != 0 ? kPipeLockFreeItems : kPipeItems) +
         ((flags & QXF_MESSAGE_PIPE) != 0 ? 1 : 0);
}

// Returns -1 for a size or count below 1, an unknown kind or a block above kMaxPipeBlock. The
// arithmetic is 64-bit, so two large 32-bit inputs cannot overflow it. For itemSize 4 and
// itemCount 10, kPipeItems needs 4 * 10 + 304 = 344 bytes and kPipeLockFreeItems 12 * 11 + 344 =
// 476.
int64_t _pipeBlockSize(int32_t kind, int32_t itemSize, int32_t itemCount) {
  if (itemSize <= 0 || itemCount <= 0) return -1;
  const int64_t size = itemSize, count = itemCount;
  int64_t bytes = -1;
  switch (kind) {
    case kPipeItems: bytes = size * count + 304; break;
    case kPipeMessages: bytes = (size + 4) * count + 296; break;
    case kPipeLockFreeItems: bytes = (size + 8) * (count + 1) + 344; break;
    case kPipeLockFreeMessages: bytes = (size + 16) * (count + 1) + 344; break;
    default: return -1;
  }
  return bytes <= kMaxPipeBlock ? bytes : -1;
}

// Expects a kind and sizes that _pipeBlockSize has accepted: nothing is checked here, and the
// default case takes any other kind as lock-free.
void _initPipe(void* block, int32_t kind, int32_t itemSize, int32_t itemCount, int32_t pipeHandle,
               int32_t notifyHandle, uint32_t flags) {
  auto* header = static_cast<PipeHeader*>(block);
  void* ring = static_cast<uint8_t*>(block) + kPipeHeaderSize;
  header->kind = kind;
  header->notifyHandle = notifyHandle;
  header->contextType = 0;
  header->pipeHandle = pipeHandle;
  switch (kind) {
    case kPipeItems: PipeRing::initInline(ring, itemSize, itemCount); break;
    // The ring gets a byte count, not an item count: itemSize 64 and itemCount 10 give 680 bytes.
    // The limit in _pipeBlockSize keeps this 32-bit product from overflowing.
    case kPipeMessages: MessagePipeRing::initInline(ring, (itemSize + 4) * itemCount); break;
    default: LockFreePipeRing::initInline(ring, kind == kPipeLockFreeMessages, itemSize, itemCount); break;
  }
  // Last: a second creator that sees the mark finds a whole pipe.
  __atomic_store_n(&header->flags, flags | kPipeInitialised, __ATOMIC_RELEASE);
}

Pipe::Shape Pipe::shapeOf(const void* block, uint32_t size) {
  Shape shape;
  if (block == nullptr || size < kPipeHeaderSize + 32) return shape;
  const auto* bytes = static_cast<const uint8_t*>(block);
  const int32_t kind = _loadOnce(bytes);
  // The acquire load pairs with the release store that ends _initPipe, so the ring size read next
  // belongs to a finished ring.
  if ((uint32_t(_loadOnce(bytes + 8)) & kPipeInitialised) == 0) return shape;
  const int32_t ringSize = _loadOnce(bytes + kPipeHeaderSize);
  switch (kind) {
    case kPipeItems:
    case kPipeLockFreeItems: shape.itemSize = ringSize; break;
    case kPipeMessages: shape.itemSize = 0; break;
    // The ring's size field counts 4 bytes more than the item: 68 gives 64, while 4 or less
    // becomes -1 and is refused below.
    case kPipeLockFreeMessages: shape.itemSize = ringSize > 4 ? ringSize - 4 : -1; break;
    default: return shape;
  }
  if (shape.itemSize < 0 || (kind != kPipeMessages && shape.itemSize == 0)) return Shape{};
  shape.kind = kind;
  return shape;
}

bool Pipe::_notifies(uint32_t callFlags, uint32_t flag) const {
  return ((callFlags | uint32_t(_loadOnce(&header()->flags))) & flag) != 0;
}

// The context type is stored before the signal, because the side receives a pointer to this header
// field and not the value.
void Pipe::_signal(int32_t contextType) {
  PipeHeader* h = header();
  __atomic_store_n(&h->contextType, contextType, __ATOMIC_RELEASE);
  side_->signal(_loadOnce(&h->notifyHandle), &h->contextType);
}

int32_t Pipe::get(void* pBuffer, int32_t length, int32_t* pLength, uint32_t flags) {
  if (pLength != nullptr) *pLength = 0;
  const int32_t size = shape_.itemSize;
  int32_t n = 0;
  switch (shape_.kind) {
    case kPipeItems:
    case kPipeLockFreeItems: {
      // A peek delivers one item whatever length says, so pBuffer needs room for a whole item. It
      // sends no signal.
      if ((flags & QXF_PEEK) != 0) {
        const bool found = shape_.kind == kPipeItems
                               ? static_cast<PipeRing*>(ring())->peek(pBuffer, ringSpan(), size)
                               : LockFreePipeRing::peek(ring(), pBuffer, ringSpan(), size);
        if (!found) return QXERROR_NO_DATA;
        if (pLength != nullptr) *pLength = 1;
        return 0;
      }
      n = shape_.kind == kPipeItems ? static_cast<PipeRing*>(ring())->get(pBuffer, length, ringSpan(), size)
                                    : LockFreePipeRing::get(ring(), pBuffer, length, ringSpan(), size);
      if (pLength != nullptr) *pLength = n;
      if (n == 0) return QXERROR_NO_DATA;
      // A zero length that gets this far only reports n and moves nothing to signal about.
      if (length == 0) return 0;
      if (_notifies(flags, QXF_SIGNAL_ON_GET)) _signal(QX_PIPE_GET_CONTEXT);
      // A partial transfer still counts and has been signalled: with length 10 and 4 items
      // present, *pLength is 4 and the result is QXERROR_FAILED.
      if (length > 1 && n != length) return side_->report(QXERROR_FAILED, "Could not get data from pipe");
      return 0;
    }
    case kPipeMessages:
    case kPipeLockFreeMessages: {
      n = shape_.kind == kPipeMessages ? MessagePipeRing::get(ring(), pBuffer, length, ringSpan())
                                       : LockFreeMessagePipeRing::get(ring(), pBuffer, length, ringSpan());
      if (pLength != nullptr) *pLength = n;
      if (n == 0) return QXERROR_NO_DATA;
      if (length == 0) return 0;
      if (_notifies(flags, QXF_SIGNAL_ON_GET)) _signal(QX_PIPE_GET_CONTEXT);
      // n can exceed length: a buffer of 16 for a message of 40 leaves 40 in *pLength and returns
      // QXERROR_NO_MEMORY.
      return length < n ? QXERROR_NO_MEMORY : 0;
    }
    default:
      return QXERROR_INTERNAL;
  }
}

// Returns how many items went in. QXF_OVERWRITE acts on the lock-free ring alone; the plain ring
// returns before the flag is looked at.
int32_t Pipe::_itemPut(const void* pBuffer, int32_t length, uint32_t flags) {
  const int32_t size = shape_.itemSize;
  if (shape_.kind == kPipeItems) return static_cast<PipeRing*>(ring())->put(pBuffer, length, ringSpan(), size);
  int32_t n = LockFreePipeRing::put(ring(), pBuffer, length, ringSpan(), size);
  if ((flags & QXF_OVERWRITE) == 0 || length <= 0) return n;
  // The oldest items make room until all are in, or the ring gives nothing.
  for (int round = 0; n < length && round < kMaxOverwriteRounds; ++round) {
    if (!LockFreePipeRing::takeOne(ring(), nullptr, ringSpan(), size)) break;
    const auto* rest = pBuffer != nullptr ? static_cast<const uint8_t*>(pBuffer) + int64_t(n) * size : nullptr;
    const int32_t more = LockFreePipeRing::put(ring(), rest, length - n, ringSpan(), size);
    if (more == 0) break;
    n += more;
  }
  return n;
}

int32_t Pipe::put(const void* pBuffer, int32_t length, int32_t* pLength, uint32_t flags) {
  if (pLength != nullptr) *pLength = 0;
  int32_t n = 0;
  switch (shape_.kind) {
    case kPipeItems:
    case kPipeLockFreeItems: {
      n = _itemPut(pBuffer, length, flags);
      if (pLength != nullptr) *pLength = n;
      // Zero items in is reported as a full pipe, also when length is 0, so a zero-length put can
      // ask whether there is room.
      if (n == 0) return side_->report(QXERROR_NO_MEMORY, "Pipe is full");
      if (length == 0) return 0;
      if (_notifies(flags, QXF_SIGNAL_ON_PUT)) _signal(QX_PIPE_PUT_CONTEXT);
      if (length > 1 && n != length) return side_->report(QXERROR_FAILED, "Could not put data into pipe");
      return 0;
    }
    case kPipeMessages:
    case kPipeLockFreeMessages: {
      const bool lockFree = shape_.kind == kPipeLockFreeMessages;
      auto putOnce = [&] {
        return lockFree ? LockFreeMessagePipeRing::put(ring(), pBuffer, length, ringSpan())
                        : MessagePipeRing::put(ring(), pBuffer, length, ringSpan());
      };
      n = putOnce();
      if (lockFree && (flags & QXF_OVERWRITE) != 0 && length > 0) {
        // Old messages go until this one fits or the ring is empty; one that
        // can never fit then fails as without the flag.
        for (int round = 0; n != length && round < kMaxOverwriteRounds; ++round) {
          if (LockFreeMessagePipeRing::get(ring(), nullptr, 0x7FFFFFFF, ringSpan()) == 0) break;
          n = putOnce();
        }
      }
      if (pLength != nullptr) *pLength = n;
      if (n == 0) return QXERROR_NO_MEMORY;
      if (length == 0) return 0;
      if (_notifies(flags, QXF_SIGNAL_ON_PUT)) _signal(QX_PIPE_PUT_CONTEXT);
      return n != length ? QXERROR_NO_MEMORY : 0;
    }
    default:
      return QXERROR_INTERNAL;
  }
}

// Empties the ring without signalling, so a putter waiting for QX_PIPE_GET_CONTEXT is not woken
// from here.
int32_t Pipe::flush() {
  switch (shape_.kind) {
    case kPipeItems: static_cast<PipeRing*>(ring())->flush(ringSpan()); return 0;
    case kPipeMessages: MessagePipeRing::flush(ring(), ringSpan()); return 0;
    case kPipeLockFreeItems: LockFreePipeRing::flush(ring(), ringSpan()); return 0;
    case kPipeLockFreeMessages: LockFreeMessagePipeRing::flush(ring(), ringSpan()); return 0;
    default: return QXERROR_INTERNAL;
  }
}

}  // namespace QXC
