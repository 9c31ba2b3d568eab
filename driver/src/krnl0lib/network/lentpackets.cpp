// Open addressing with linear probing; a removal shifts the following run
// back, so a lookup never meets a stale gap.
#include "krnl0lib/network/lentpackets.h"

#include "cpl/blockalloc.h"
#include "qxerror.h"

#include <cstring>

namespace QXC {

LentPackets::~LentPackets() {
  if (slots_ != nullptr) _freeBlock(slots_);
}

int32_t LentPackets::reserve(int32_t count) {
  uint32_t size = 16;
  // At most half full: probes stay short.
  while (size < uint32_t(count) * 2 && size < (1u << 24)) size <<= 1;
  if (size - 1 <= mask_) return 0;
  auto* fresh = static_cast<Slot*>(_tryAllocBlock(size * sizeof(Slot)));
  if (fresh == nullptr) return QXERROR_NO_MEMORY;
  std::memset(fresh, 0, size * sizeof(Slot));
  _SpinGuard guard(lock_);
  Slot* old = slots_;
  const uint32_t oldSize = old != nullptr ? mask_ + 1 : 0;
  slots_ = fresh;
  mask_ = size - 1;
  used_ = 0;
  for (uint32_t i = 0; i < oldSize; ++i) {
    if (old[i].address == 0) continue;
    uint32_t at = _home(old[i].address);
    while (slots_[at].address != 0) at = (at + 1) & mask_;
    slots_[at] = old[i];
    ++used_;
  }
  guard.unlock();
  if (old != nullptr) _freeBlock(old);
  return 0;
}

uint32_t LentPackets::_home(uint64_t address) const {
  // Frame buffers are at least 64-byte aligned: the low bits say little.
  uint64_t h = address >> 6;
  h ^= h >> 17;
  h *= 0x9E3779B97F4A7C15ull;
  return uint32_t(h >> 32) & mask_;
}

int32_t LentPackets::_indexOf(uint64_t address) const {
  if (slots_ == nullptr || address == 0) return -1;
  for (uint32_t at = _home(address);; at = (at + 1) & mask_) {
    if (slots_[at].address == address) return int32_t(at);
    if (slots_[at].address == 0) return -1;
  }
}

bool LentPackets::lend(uint64_t address, Packet* packet) {
  _SpinGuard guard(lock_);
  if (slots_ == nullptr || address == 0 || uint32_t(used_ + 1) * 2 > mask_ + 1) return false;
  if (_indexOf(address) >= 0) return false;
  uint32_t at = _home(address);
  while (slots_[at].address != 0) at = (at + 1) & mask_;
  slots_[at] = Slot{address, packet};
  ++used_;
  return true;
}

Packet* LentPackets::find(uint64_t address) {
  _SpinGuard guard(lock_);
  const int32_t at = _indexOf(address);
  return at >= 0 ? slots_[at].packet : nullptr;
}

Packet* LentPackets::takeBack(uint64_t address) {
  _SpinGuard guard(lock_);
  const int32_t found = _indexOf(address);
  if (found < 0) return nullptr;
  Packet* packet = slots_[found].packet;
  // Backward shift: every later entry of the run whose home does not lie
  // between the gap and itself moves into the gap.
  uint32_t gap = uint32_t(found);
  for (uint32_t at = (gap + 1) & mask_; slots_[at].address != 0; at = (at + 1) & mask_) {
    const uint32_t home = _home(slots_[at].address);
    const bool stays = gap <= at ? (gap < home && home <= at) : (gap < home || home <= at);
    if (stays) continue;
    slots_[gap] = slots_[at];
    gap = at;
  }
  slots_[gap] = Slot{0, nullptr};
  --used_;
  return packet;
}

}  // namespace QXC
