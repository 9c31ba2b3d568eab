// A controller register window in memory that records every register write
// in order, with just enough behaviour for the driver's handshakes: the MDI
// control register answers from a table of PHY registers, the EEPROM read
// register from a table of NVM words, the EEPROM request is granted, and
// the firmware semaphore and MDIO ownership stick unless firmware holds them.
#pragma once

#include "kernel/pcinode.h"

#include <cstdint>
#include <deque>
#include <map>
#include <set>
#include <utility>
#include <vector>

namespace QXC {

class RegisterWindow final : public HwAccess {
 public:
  RegisterWindow() : HwAccess(0, 0x20000, 1) {}
  static void* operator new(size_t size) { return ::operator new(size); }
  static void operator delete(void* p) { ::operator delete(p); }

  HwAccess* create(uint64_t, uint32_t, int32_t) override { return nullptr; }
  uint32_t read(uint32_t index) override { return read32(index * 4); }
  void write(uint32_t index, uint32_t value) override { write32(index * 4, value); }
  uint8_t read8(uint32_t offset) override { return uint8_t(read32(offset & ~3u) >> 8 * (offset & 3)); }
  void write8(uint32_t offset, uint8_t value) override { write32(offset, value); }
  uint16_t read16(uint32_t offset) override { return uint16_t(read32(offset & ~3u) >> 8 * (offset & 2)); }
  void write16(uint32_t offset, uint16_t value) override { write32(offset, value); }
  uint64_t read64(uint32_t offset) override { return read32(offset) | uint64_t(read32(offset + 4)) << 32; }
  void write64(uint32_t offset, uint64_t value) override {
    write32(offset, uint32_t(value));
    write32(offset + 4, uint32_t(value >> 32));
  }
  bool isIoPort() const override { return false; }

  uint32_t read32(uint32_t offset) override {
    ++reads[offset];
    if (offset == kIcr && !causes.empty()) {
      const uint32_t cause = causes.front();
      causes.pop_front();
      return cause;
    }
    auto fixed = sticky.find(offset);
    return fixed != sticky.end() ? fixed->second : regs[offset];
  }

  void write32(uint32_t offset, uint32_t value) override {
    writes.emplace_back(offset, value);
    switch (offset) {
      case kMdic: value = _mdic(value); break;
      case kEerd:
        if ((value & 1) != 0) value = uint32_t(nvm[value >> 2]) << 16 | 0x2;
        break;
      case kEecd:
        if ((value & 0x40) != 0) value |= 0x80;  // request granted
        else value &= ~0x80u;
        break;
      case kSwsm:
        if (firmwareHoldsSemaphore) value &= ~0x2u;
        break;
      case kExtcnf:
        if (firmwareOwnsMdio) value &= ~0x20u;
        break;
      default: break;
    }
    regs[offset] = value;
  }

  // The writes since the last call.
  std::vector<std::pair<uint32_t, uint32_t>> take() {
    auto out = std::move(writes);
    writes.clear();
    return out;
  }

  static constexpr uint32_t kIcr = 0x00C0;
  static constexpr uint32_t kMdic = 0x0020, kEerd = 0x0014, kEecd = 0x0010, kSwsm = 0x5B50, kExtcnf = 0x0F00;

  std::map<uint32_t, uint32_t> regs;
  std::map<uint32_t, int> reads;
  std::vector<std::pair<uint32_t, uint32_t>> writes;
  // PHY registers by (address << 5 | register); a read of a missing one gives 0.
  std::map<uint32_t, uint16_t> phy;
  std::map<uint32_t, uint16_t> nvm;
  // What the interrupt cause register answers, read by read (then what it holds).
  std::deque<uint32_t> causes;
  // Registers whose reads answer a fixed value whatever was written.
  std::map<uint32_t, uint32_t> sticky;
  // PHY registers (same keys) whose accesses end with the MDI error bit.
  std::set<uint32_t> phyErrors;
  bool mdicNeverReady = false;
  bool mdicError = false;
  bool firmwareHoldsSemaphore = false;
  bool firmwareOwnsMdio = false;
  int mdiAccesses = 0;

 private:
  uint32_t _mdic(uint32_t value) {
    ++mdiAccesses;
    if (mdicNeverReady) return value & ~0x10000000u;
    const uint32_t key = (value >> 21 & 0x1F) << 5 | (value >> 16 & 0x1F);
    if ((value & 0x04000000) != 0) {
      phy[key] = uint16_t(value);
    } else {
      value = (value & 0xFFFF0000) | phy[key];
    }
    value |= 0x10000000;
    if (mdicError || phyErrors.count(key) != 0) value |= 0x40000000;
    return value;
  }
};

}  // namespace QXC
