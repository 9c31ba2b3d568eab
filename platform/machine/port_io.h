// The I/O port space. Device models claim port ranges; an access to a port
// nobody claims reads all ones and drops writes, as on a PC.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <mutex>

namespace machine {

class PortBus {
 public:
  // width is 1, 2 or 4 bytes. Called on the accessing thread (possibly from
  // the fault handler that emulates IN/OUT), so a handler must not wait for
  // that thread.
  using ReadHandler = std::function<uint32_t(uint16_t port, unsigned width)>;
  using WriteHandler = std::function<void(uint16_t port, unsigned width, uint32_t value)>;
  using Token = uint64_t;

  // Claims [first, first + count). Returns 0 when any port of it is taken.
  Token claim(uint16_t first, uint32_t count, ReadHandler read, WriteHandler write);
  void release(Token token);

  uint32_t read(uint16_t port, unsigned width);
  void write(uint16_t port, unsigned width, uint32_t value);

 private:
  struct Range {
    uint16_t first;
    uint32_t count;
    ReadHandler read;
    WriteHandler write;
  };
  const Range* find(uint16_t port) const;

  std::mutex lock_;
  std::map<Token, Range> ranges_;
  Token next_ = 1;
};

}  // namespace machine
