/*
 * Collects output bytes in a stream buffer and hands them to a target, here a memory buffer that
 * grows on demand or stays within borrowed memory. OStream::write fills the stream buffer and
 * calls flush when no room is left; flush passes the bytes through the target to Buffer::write. A
 * short count from the target travels back up as the failed flag and a smaller result. Read and
 * write share one position in Buffer.
 */
#include "cpl/stream.h"

#include "cpl/blockalloc.h"
#include "cpl/exception.h"

#include <cstring>

namespace QXC {

// --- Buffer ------------------------------------------------------------------------

Buffer::Buffer() : owned(nullptr), data(nullptr), capacity(0), size(0), position(0) {}

Buffer::Buffer(void* data, int capacity, int size)
    : owned(nullptr),
      data(static_cast<uint8_t*>(data)),
      capacity(capacity < 0 ? 0 : capacity),
      size(size < 0 ? 0 : (size > capacity ? capacity : size)),
      position(0) {}

Buffer::~Buffer() { _freeBlock(owned); }

int Buffer::read(void* out, int length) {
  int left = size - position;
  if (length <= 0 || left <= 0) {
    return 0;
  }
  int n = length < left ? length : left;
  // A null destination skips the bytes: the position still advances.
  if (out != nullptr) {
    std::memcpy(out, data + position, static_cast<size_t>(n));
  }
  position += n;
  return n;
}

int Buffer::write(const void* in, int length) {
  if (length <= 0) {
    return 0;
  }
  const int room = capacity - position;
  if (room < length) {
    // Memory without an owned block belongs to the caller, so it must be neither replaced nor
    // freed; the write is cut to the room left.
    const bool borrowed = owned == nullptr && data != nullptr;
    if (borrowed) {
      length = room > 0 ? room : 0;
    } else {
      int64_t grow = length - room;
      // Growth at least doubles the capacity and adds no less than 4096: 10 bytes into an empty
      // buffer give 4096, 100 more than fit in 4096 give 8192.
      if (grow < capacity) grow = capacity;
      if (grow < 4096) grow = 4096;
      const int64_t newCapacity = static_cast<int64_t>(capacity) + grow;
      if (newCapacity > 0x7fffffff) {
        // Beyond what a 32-bit size describes: as exhausted as memory gets.
        SourcePosition position("hw\\memory", 44);
        XMemoryError error("Could not allocate memory.");
        _throwException(position, error);
      }
      auto* fresh = static_cast<uint8_t*>(_allocBlock(static_cast<size_t>(newCapacity)));
      if (capacity > 0) {
        std::memcpy(fresh, data, static_cast<size_t>(capacity));
      }
      // The old block may go only after its bytes are copied, since data points into it.
      _freeBlock(owned);
      owned = fresh;
      data = fresh;
      capacity = static_cast<int32_t>(newCapacity);
    }
  }
  if (length == 0) {
    return 0;
  }
  // Null input reserves space: position and size move on, the bytes keep their old content.
  if (in != nullptr) {
    std::memcpy(data + position, in, static_cast<size_t>(length));
  }
  position += length;
  if (size < position) {
    size = position;
  }
  return length;
}

// --- streams -------------------------------------------------------------------------

Ios::Ios(StreamTarget* target)
    : target(target), storage(nullptr), buffer(nullptr), bufferCapacity(0), count(0), flags(0) {}

Ios::~Ios() {
  delete target;
  _freeBlock(storage);
}

// Bytes still in the stream buffer are not counted until a flush.
int Ios::position() { return target != nullptr ? target->position() : 0; }

bool Ios::flush() {
  if (target == nullptr) {
    return false;
  }
  if (storage == nullptr) {
    storage = static_cast<uint8_t*>(_allocBlock(kBufferSize));
    buffer = storage;
  }
  bufferCapacity = kBufferSize;
  int done = 0;
  while (done < count) {
    int taken = target->write(buffer + done, count - done);
    if (taken <= 0) {
      break;
    }
    done += taken;
  }
  if (done > 0 && done < count) {
    // Moves the refused rest to the front, so a later flush resumes in order.
    std::memmove(buffer, buffer + done, static_cast<size_t>(count - done));
  }
  count -= done;
  if (count > 0) {
    flags |= _FAILED;
  } else {
    flags &= static_cast<uint8_t>(~_FAILED);
  }
  return count == 0;
}

// Must happen here, because the base destructor deletes the target.
OStream::~OStream() { flush(); }

int OStream::write(const void* data, int length) {
  if (data == nullptr || length <= 0) {
    return 0;
  }
  auto* in = static_cast<const uint8_t*>(data);
  int taken = 0;
  while (length > 0) {
    const int room = bufferCapacity - count;
    if (room > 0) {
      const int n = length < room ? length : room;
      std::memcpy(buffer + count, in, static_cast<size_t>(n));
      count += n;
      in += n;
      length -= n;
      taken += n;
      continue;
    }
    if (!flush()) {
      break;
    }
    // The flush has emptied the buffer, so order holds. With 32000 bytes buffered, a write of
    // 10000 first copies 768, then sends 9232 directly.
    if ((flags & _WRITE_THROUGH) != 0 && length > kWriteThroughAbove) {
      while (length > 0) {
        const int n = target->write(in, length);
        if (n <= 0) {
          flags |= _FAILED;
          break;
        }
        in += n;
        length -= n;
        taken += n;
      }
      break;
    }
  }
  return taken;
}

BinWriter::BinWriter(Buffer* buffer) : OStream(new _StreamTarget<Buffer>(buffer)) {
  flags = static_cast<uint8_t>((flags & ~_FAILED) | _WRITE_THROUGH);
}

}  // namespace QXC
