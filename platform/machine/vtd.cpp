/*
 * Models the register page of an interrupt-remapping unit, with its translation table and
 * invalidation queue in simulated physical memory. Register accesses arrive through a claimed
 * device window; a write to the queue tail processes the waiting descriptors at once, on the
 * writing thread. Translations are served from a cache that is not refreshed when the table
 * changes, so an update without an invalidation stays visible as a stale result. One lock covers
 * register accesses, translation and the counters.
 */
#include "machine/vtd.h"

#include <cstring>
#include <stdexcept>

namespace machine {

VtdModel::VtdModel(PhysicalMemory& memory, Options options) : memory_(memory), options_(options) {
  token_ = DeviceWindows::claim(
      options.address, 4096, [this](uint64_t offset, unsigned width) { return read(offset, width); },
      [this](uint64_t offset, unsigned width, uint64_t value) { write(offset, width, value); });
}

VtdModel::~VtdModel() {
  // Release the window first, so that register accesses stop before the table and queue memory is
  // given back.
  DeviceWindows::release(token_);
  for (auto& [address, size] : allocations_) memory_.free(address, size);
}

void VtdModel::enableLikeWindows(uint32_t tableSize, std::optional<uint32_t> queueSize) {
  // The size is an exponent: 7 means 2 << 7 = 256 entries of 16 bytes, 4096 bytes in all. It
  // shares a register with the table address, which therefore needs its low 12 bits clear.
  uint64_t tableBytes = (2ull << tableSize) * 16;
  auto table = memory_.allocate(tableBytes);
  if (!table) throw std::runtime_error("no memory for the remapping table");
  allocations_.push_back({*table, tableBytes});
  std::memset(memory_.toKernel(*table), 0, tableBytes);
  write(vtd::kRemappingTable, 8, *table | tableSize);
  // A command write replaces the whole enable state, so the current status is passed along;
  // leaving it out would switch off the queue and remapping.
  write(vtd::kGlobalCommand, 4, status_ | 1u << 24);  // set table pointer
  if (queueSize) {
    uint64_t queueBytes = (256ull << *queueSize) * 16;
    auto queue = memory_.allocate(queueBytes);
    if (!queue) throw std::runtime_error("no memory for the invalidation queue");
    allocations_.push_back({*queue, queueBytes});
    std::memset(memory_.toKernel(*queue), 0, queueBytes);
    // The tail is cleared while the queue is off, and enabling it resets the head, so the queue
    // starts out empty.
    write(vtd::kQueueTail, 8, 0);
    write(vtd::kQueueAddress, 8, *queue | *queueSize);
    write(vtd::kGlobalCommand, 4, status_ | vtd::kStatusQueue);
  }
  write(vtd::kGlobalCommand, 4, status_ | vtd::kStatusRemapping);
}

uint64_t VtdModel::read(uint64_t offset, unsigned width) {
  std::lock_guard guard(lock_);
  uint64_t value = 0;
  switch (offset & ~7ull) {
    case 0x00: value = 0x10; break;  // version 1.0
    case vtd::kCapability:
      value = (options_.requiresWriteBufferFlush ? vtd::kCapabilityWriteBuffer : 0) | 2;
      break;
    case vtd::kExtendedCapability: value = 1u << 1 | 1u << 3; break;  // QI, IR
    case 0x18: {
      // With flushPolls = 3, two reads still show the flush as pending and the third shows it
      // finished. Reading either half of this register pair counts as a poll.
      if (pendingFlushPolls_ > 0 && --pendingFlushPolls_ == 0) status_ &= ~vtd::kStatusWriteBuffer;
      value = uint64_t(status_) << 32;  // 0x18 command reads 0, 0x1C status
      break;
    }
    case vtd::kQueueHead: value = head_; break;
    case vtd::kQueueTail: value = tail_; break;
    case vtd::kQueueAddress: value = queueRegister_; break;
    case vtd::kRemappingTable: value = tableRegister_; break;
    default: break;
  }
  // A 4-byte read at 0x1C selects the pair at 0x18 and takes its upper half, the status.
  if (width == 4 && (offset & 4)) value >>= 32;
  return value;
}

void VtdModel::write(uint64_t offset, unsigned width, uint64_t value) {
  std::lock_guard guard(lock_);
  if (offset == vtd::kGlobalCommand && width == 4) {
    auto command = uint32_t(value);
    if (command & 1u << 24) {
      // The table register takes effect here and not when it is written. Cached entries belong to
      // the old table and must go.
      tableAddress_ = tableRegister_ & ~0xFFFull;
      tableEntries_ = 2u << (tableRegister_ & 0xF);
      status_ |= vtd::kStatusTablePointer;
      cache_.clear();
    }
    if (command & vtd::kStatusWriteBuffer) {
      ++flushes_;
      if (options_.requiresWriteBufferFlush && options_.flushPolls > 0) {
        status_ |= vtd::kStatusWriteBuffer;
        pendingFlushPolls_ = options_.flushPolls;
      }
    }
    if (command & vtd::kStatusQueue) {
      // Reset on the off-to-on change alone; repeating the command with the queue running must not
      // replay old descriptors.
      if (!(status_ & vtd::kStatusQueue)) head_ = 0;
      status_ |= vtd::kStatusQueue;
    } else {
      status_ &= ~vtd::kStatusQueue;
    }
    if (command & vtd::kStatusRemapping)
      status_ |= vtd::kStatusRemapping;
    else
      status_ &= ~vtd::kStatusRemapping;
    return;
  }
  switch (offset) {
    case vtd::kQueueTail:
      tail_ = value & 0x7FFF0;
      processQueueLocked();
      break;
    case vtd::kQueueAddress:
      queueRegister_ = value;
      queueAddress_ = value & ~0xFFFull;
      queueEntries_ = 256u << (value & 7);
      break;
    case vtd::kRemappingTable: tableRegister_ = value; break;
    default: break;
  }
}

// The caller holds lock_. Head and tail are byte offsets in steps of 16, and equal values mean an
// empty queue.
void VtdModel::processQueueLocked() {
  if (!(status_ & vtd::kStatusQueue) || queueEntries_ == 0) return;
  while (head_ != tail_) {
    auto* d = static_cast<uint64_t*>(memory_.toKernel(queueAddress_ + head_));
    if (d == nullptr) break;
    uint64_t low = d[0], high = d[1];
    switch (low & 0xF) {
      case 4:  // interrupt entry cache
        // Bit 4 picks one entry over the whole cache. A low word of 0x0000000500000014 drops index
        // 5; a full clear adds nothing to invalidated_.
        if (low & 0x10) {
          auto index = uint32_t(low >> 32 & 0xFFFF);
          cache_.erase(index);
          invalidated_.push_back(index);
        } else {
          cache_.clear();
        }
        break;
      case 5:  // invalidation wait
        if (low & 0x20) {
          auto* status = static_cast<uint32_t*>(memory_.toKernel(high & ~3ull));
          // The release store lets a thread that polls this word with acquire order see the
          // effects of the descriptors before it.
          if (status != nullptr) __atomic_store_n(status, uint32_t(low >> 32), __ATOMIC_RELEASE);
        }
        break;
      default: break;
    }
    ++processed_;
    // Wraps at the end of the ring: with 256 entries, 4080 + 16 = 4096 becomes 0.
    head_ = (head_ + 16) % (uint64_t(queueEntries_) * 16);
  }
}

uint64_t VtdModel::entryLow(uint32_t index) const {
  auto* e = static_cast<const uint64_t*>(memory_.toKernel(tableAddress_ + uint64_t(index) * 16));
  // An unreachable entry reads as 0, which translate() treats as not present.
  return e == nullptr ? 0 : *e;
}

std::optional<VtdModel::Translation> VtdModel::translate(uint32_t index) {
  std::lock_guard guard(lock_);
  if (!(status_ & vtd::kStatusRemapping) || index >= tableEntries_) return std::nullopt;
  auto it = cache_.find(index);
  // Entries that are not present are cached too, so one filled in later stays invisible until its
  // index is invalidated or the cache is cleared.
  uint64_t low = it != cache_.end() ? it->second : (cache_[index] = entryLow(index));
  if (!(low & 1)) return std::nullopt;
  return Translation{uint8_t(low >> 16), uint32_t(low >> 32), bool(low & 0x10)};
}

std::vector<uint32_t> VtdModel::invalidatedIndices() {
  std::lock_guard guard(lock_);
  return invalidated_;
}
uint64_t VtdModel::descriptorsProcessed() {
  std::lock_guard guard(lock_);
  return processed_;
}
uint32_t VtdModel::writeBufferFlushes() {
  std::lock_guard guard(lock_);
  return flushes_;
}

}  // namespace machine
