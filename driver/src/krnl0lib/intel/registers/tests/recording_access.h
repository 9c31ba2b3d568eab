// A register window of plain memory that records every sized access, for
// tests of the named registers and the register maps.
#pragma once

#include "kernel/pcinode.h"

#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

namespace QXC {

// The sized accesses go through _load and _store, which copy to or from memory and append to log
// in call order. Offsets are not checked against the window, so a test must keep them inside it.
class RecordingAccess final : public HwAccess {
 public:
  struct Access {
    std::string op;  // "read8" .. "write64"
    uint32_t offset;
    uint64_t value;
    bool operator==(const Access&) const = default;
  };

  // The base class is built before memory, so it gets address 0 first and the body sets the real
  // one. The size is rounded up to whole 64-bit words: 12 bytes give 12 / 8 + 1 = 2 words.
  RecordingAccess(int32_t stride, uint32_t bytes = 0x400000)
      : HwAccess(0, bytes, stride), memory(bytes / 8 + 1) {
    base = reinterpret_cast<uint64_t>(memory.data());
  }

  HwAccess* create(uint64_t, uint32_t, int32_t) override { return nullptr; }
  // The index counts 32-bit words: index 3 is logged as a read32 at offset 12.
  uint32_t read(uint32_t index) override { return read32(index * 4); }
  void write(uint32_t index, uint32_t value) override { write32(index * 4, value); }
  uint8_t read8(uint32_t o) override { return uint8_t(_load("read8", o, 1)); }
  void write8(uint32_t o, uint8_t v) override { _store("write8", o, v, 1); }
  uint16_t read16(uint32_t o) override { return uint16_t(_load("read16", o, 2)); }
  void write16(uint32_t o, uint16_t v) override { _store("write16", o, v, 2); }
  uint32_t read32(uint32_t o) override { return uint32_t(_load("read32", o, 4)); }
  void write32(uint32_t o, uint32_t v) override { _store("write32", o, v, 4); }
  uint64_t read64(uint32_t o) override { return _load("read64", o, 8); }
  void write64(uint32_t o, uint64_t v) override { _store("write64", o, v, 8); }
  bool isIoPort() const override { return false; }

  uint8_t* bytes() { return reinterpret_cast<uint8_t*>(memory.data()); }
  // Like setWord, leaves log untouched, so a test can inspect memory without disturbing the
  // recorded accesses.
  uint32_t word(uint32_t offset) {
    uint32_t v;
    std::memcpy(&v, bytes() + offset, 4);
    return v;
  }
  void setWord(uint32_t offset, uint32_t v) { std::memcpy(bytes() + offset, &v, 4); }

  std::vector<Access> log;

 private:
  uint64_t _load(const char* op, uint32_t o, int n) {
    // Zeroed first, because a narrow copy fills only the low n bytes.
    uint64_t v = 0;
    std::memcpy(&v, bytes() + o, size_t(n));
    log.push_back({op, o, v});
    return v;
  }
  void _store(const char* op, uint32_t o, uint64_t v, int n) {
    std::memcpy(bytes() + o, &v, size_t(n));
    log.push_back({op, o, v});
  }
  // Never resized after construction, so base stays valid.
  std::vector<uint64_t> memory;
};

}  // namespace QXC
