/*
 * Routes each port access to the handler of the range that holds the port. Ranges never overlap,
 * so find() can stop at its first match. The lock guards the table but is not held while a handler
 * runs.
 */
#include "machine/port_io.h"

namespace machine {

PortBus::Token PortBus::claim(uint16_t first, uint32_t count, ReadHandler read,
                              WriteHandler write) {
  if (count == 0 || first + count > 0x10000u) {
    return 0;
  }
  std::lock_guard<std::mutex> guard(lock_);
  for (const auto& [token, range] : ranges_) {
    // Half-open ranges: 0x40 with count 4 ends before 0x44, so a claim at 0x44 does not collide.
    if (first < range.first + range.count && range.first < first + count) {
      return 0;
    }
  }
  Token token = next_++;
  ranges_.emplace(token, Range{first, count, std::move(read), std::move(write)});
  return token;
}

void PortBus::release(Token token) {
  std::lock_guard<std::mutex> guard(lock_);
  ranges_.erase(token);
}

const PortBus::Range* PortBus::find(uint16_t port) const {
  for (const auto& [token, range] : ranges_) {
    if (port >= range.first && port < range.first + range.count) {
      return &range;
    }
  }
  return nullptr;
}

uint32_t PortBus::read(uint16_t port, unsigned width) {
  // A copy, so the handler stays valid if its range is released during the call.
  ReadHandler handler;
  {
    std::lock_guard<std::mutex> guard(lock_);
    if (const Range* range = find(port)) {
      handler = range->read;
    }
  }
  // Width 1 gives 0xFF. Width 4 is split off because shifting a 32-bit value by 32 is undefined.
  const uint32_t ones = width >= 4 ? 0xFFFFFFFFu : (1u << (8 * width)) - 1;
  // Handlers run without the lock: a device may claim or release ports.
  return handler ? handler(port, width) & ones : ones;
}

void PortBus::write(uint16_t port, unsigned width, uint32_t value) {
  WriteHandler handler;
  {
    std::lock_guard<std::mutex> guard(lock_);
    if (const Range* range = find(port)) {
      handler = range->write;
    }
  }
  if (handler) {
    const uint32_t ones = width >= 4 ? 0xFFFFFFFFu : (1u << (8 * width)) - 1;
    handler(port, width, value & ones);
  }
}

}  // namespace machine
