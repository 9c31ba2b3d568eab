// Buffered output streams over an exchangeable target, and the growable memory
// buffer that serves as such a target (generated machine code is collected this
// way, and device nodes write their information through it).
#pragma once

#include "cpl/blockalloc.h"

#include <cstddef>
#include <cstdint>

namespace QXC {

// Where a stream's bytes go (or come from).
class StreamTarget {
 public:
  virtual ~StreamTarget() = default;
  // Targets live in driver memory.
  static void* operator new(size_t size) { return _allocBlock(size); }
  static void operator delete(void* block) { _freeBlock(block); }

  // The position has reached the end of the data.
  virtual bool atEnd() = 0;
  virtual int position() = 0;
  // Returns the bytes read.
  virtual int read(void* data, int length) = 0;
  // Returns the bytes taken.
  virtual int write(const void* data, int length) = 0;
  // Further operations every target answers the same way.
  virtual bool _slot5() { return false; }
  virtual int _slot6() { return 0; }
  virtual int _slot7() { return position(); }
  virtual int _slot8() { return 0; }
};

// A growable memory buffer. Its storage is either its own (it grows on demand)
// or a caller's memory that it borrows (it never grows past that memory).
class Buffer {
 public:
  // No storage yet: the first write allocates.
  Buffer();
  // Borrows capacity bytes at data, of which the first size hold valid data.
  Buffer(void* data, int capacity, int size = 0);
  ~Buffer();
  Buffer(const Buffer&) = delete;
  Buffer& operator=(const Buffer&) = delete;

  // Copies min(length, size - position) bytes from the position to data (when
  // data is not null) and advances the position.
  int read(void* data, int length);
  // Writes length bytes at the position, growing owned storage as needed; a
  // borrowed buffer takes only what fits. Returns the bytes taken.
  int write(const void* data, int length);

  void* owned;     // own storage, null when none or borrowed
  uint8_t* data;   // the bytes
  int32_t capacity;
  int32_t size;      // end of the valid data
  int32_t position;  // where the next read or write happens
};

// A stream target over a Buffer (not owned).
template <typename B>
class _StreamTarget;

template <>
class _StreamTarget<Buffer> : public StreamTarget {
 public:
  explicit _StreamTarget(Buffer* buffer) : buffer_(buffer) {}
  bool atEnd() override { return buffer_->position >= buffer_->size; }
  int position() override { return buffer_->position; }
  int read(void* data, int length) override { return buffer_->read(data, length); }
  int write(const void* data, int length) override { return buffer_->write(data, length); }

 private:
  Buffer* buffer_;
};

// The base of the streams: an owned target and an owned stream buffer.
class Ios {
 public:
  enum : uint8_t {
    _WRITE_THROUGH = 0x01,  // large blocks go straight to the target
    _FAILED = 0x02,         // the target refused bytes
  };
  static constexpr int32_t kBufferSize = 0x8000;
  static constexpr int32_t kWriteThroughAbove = 8192;

  virtual ~Ios();
  // The target's position (0 without a target).
  virtual int position();
  // Hands the buffered bytes to the target; true when the buffer is empty.
  virtual bool flush();

  bool failed() const { return (flags & _FAILED) != 0; }
  int32_t buffered() const { return count; }

  StreamTarget* target;     // owned
  uint8_t* storage;         // owned stream buffer
  uint8_t* buffer;
  int32_t bufferCapacity;
  int32_t count;            // bytes buffered
  uint8_t flags;

 protected:
  explicit Ios(StreamTarget* target);
};

class OStream : public Ios {
 public:
  explicit OStream(StreamTarget* target) : Ios(target) {}
  ~OStream() override;
  // Returns the bytes taken.
  int write(const void* data, int length);
};

// A binary writer over a memory buffer: write-through on, no stream buffer until
// the first flush.
class BinWriter : public OStream {
 public:
  explicit BinWriter(Buffer* buffer);
};

}  // namespace QXC
