// An Intel VT-d remapping unit as far as interrupt remapping goes: capability
// and extended capability, global command and status, the invalidation queue
// (head, tail, address; interrupt-entry-cache invalidation, wait descriptors
// with status write) and the interrupt remapping table address.
//
// Remapped interrupts are translated through an entry cache that only an
// interrupt-entry-cache invalidation refreshes, as the hardware may cache
// entries: a driver that changes an entry without invalidating it sees the
// old entry used.
#pragma once

#include "machine/device_windows.h"
#include "machine/physical_memory.h"

#include <cstdint>
#include <map>
#include <mutex>
#include <optional>
#include <vector>

namespace machine {

namespace vtd {
constexpr uint64_t kCapability = 0x08;
constexpr uint64_t kExtendedCapability = 0x10;
constexpr uint64_t kGlobalCommand = 0x18;
constexpr uint64_t kGlobalStatus = 0x1C;
constexpr uint64_t kQueueHead = 0x80;
constexpr uint64_t kQueueTail = 0x88;
constexpr uint64_t kQueueAddress = 0x90;
constexpr uint64_t kRemappingTable = 0xB8;
constexpr uint32_t kStatusRemapping = 1u << 25;
constexpr uint32_t kStatusQueue = 1u << 26;
constexpr uint32_t kStatusWriteBuffer = 1u << 27;
constexpr uint32_t kStatusTablePointer = 1u << 24;
constexpr uint64_t kCapabilityWriteBuffer = 1u << 4;
}  // namespace vtd

class VtdModel {
 public:
  struct Options {
    uint64_t address = 0xFED90000;
    bool requiresWriteBufferFlush = false;
    // Polls of global status that still show the flush pending.
    uint32_t flushPolls = 2;
  };
  VtdModel(PhysicalMemory& memory, Options options);
  ~VtdModel();
  VtdModel(const VtdModel&) = delete;
  VtdModel& operator=(const VtdModel&) = delete;

  // What Windows does before the driver starts: a remapping table of
  // 2^(tableSize+1) entries and a queue of 2^(queueSize+8) descriptors in
  // memory, programmed and enabled. The queue is optional.
  void enableLikeWindows(uint32_t tableSize, std::optional<uint32_t> queueSize);

  struct Translation {
    uint8_t vector;
    uint32_t destination;
    bool level;
  };
  // The remapped interrupt of entry index as the unit would deliver it
  // (through its entry cache); nothing for a not-present entry.
  std::optional<Translation> translate(uint32_t index);

  uint64_t tableAddress() const { return tableAddress_; }
  uint64_t queueAddress() const { return queueAddress_; }
  uint32_t queueEntries() const { return queueEntries_; }
  // Indices invalidated by interrupt-entry-cache descriptors, in order.
  std::vector<uint32_t> invalidatedIndices();
  uint64_t descriptorsProcessed();
  uint32_t writeBufferFlushes();

  uint64_t read(uint64_t offset, unsigned width);
  void write(uint64_t offset, unsigned width, uint64_t value);

 private:
  void processQueueLocked();
  uint64_t entryLow(uint32_t index) const;

  PhysicalMemory& memory_;
  Options options_;
  std::mutex lock_;
  uint32_t status_ = 0;
  uint32_t pendingFlushPolls_ = 0;
  uint32_t flushes_ = 0;
  uint64_t tableRegister_ = 0;
  uint64_t tableAddress_ = 0;
  uint32_t tableEntries_ = 0;
  uint64_t queueRegister_ = 0;
  uint64_t queueAddress_ = 0;
  uint32_t queueEntries_ = 0;
  uint64_t head_ = 0;
  uint64_t tail_ = 0;
  uint64_t processed_ = 0;
  std::map<uint32_t, uint64_t> cache_;  // index -> cached low half
  std::vector<uint32_t> invalidated_;
  std::vector<std::pair<uint64_t, uint64_t>> allocations_;  // freed with the unit
  DeviceWindows::Token token_ = 0;
};

}  // namespace machine
