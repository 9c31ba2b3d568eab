// The VT-d remapping units named by the firmware tables. The driver uses only
// the interrupt remapping that Windows set up: it takes entries of the first
// unit's table for its own interrupts and invalidates them in every unit
// through the invalidation queue.
#pragma once

#include "hw/bios.h"

namespace QXC {

namespace vtd {
constexpr uint32_t kCapability = 0x08;
constexpr uint32_t kGlobalCommand = 0x18;
constexpr uint32_t kGlobalStatus = 0x1C;
constexpr uint32_t kQueueHead = 0x80;
constexpr uint32_t kQueueTail = 0x88;
constexpr uint32_t kQueueAddress = 0x90;
constexpr uint32_t kRemappingTable = 0xB8;
constexpr uint64_t kCapabilityWriteBufferFlush = 1u << 4;
constexpr uint32_t kStatusRemapping = 1u << 25;
constexpr uint32_t kStatusQueue = 1u << 26;
constexpr uint32_t kStatusWriteBufferFlush = 1u << 27;
constexpr uint32_t kWindowLength = 4096;
constexpr uint32_t kPolls = 1000;
}  // namespace vtd

class Iommus;

class Iommu : public _HwComponent<Iommus> {
 public:
  Iommu(Iommus* owner, volatile uint8_t* window);
  ~Iommu() override;
  const char* getName() const override { return "Iommu"; }
  int32_t getId() const override { return 18; }
  bool isRealTime() const override { return true; }
  int32_t prepare() override;
  void unprepare() override;

  // Invalidates the interrupt entry cache of one remapping index.
  void _invalidate(uint32_t index);
  void _submit(uint64_t low, uint64_t high);
  void _writeDescriptor(uint32_t& tail, uint64_t low, uint64_t high);

  uint64_t* table = nullptr;
  uint32_t tableEntries = 0;
  uint64_t* queue = nullptr;
  uint32_t queueEntries = 0;
  volatile uint8_t* window;
  volatile uint32_t* status = nullptr;  // target of invalidation waits
  uint64_t statusPhysical = 0;
  bool statusPending = false;  // a timed-out wait may still write it
};

class Iommus : public _HwComponent<HwComponent> {
 public:
  Iommus(HwComponent* hardware, Bios* bios);
  ~Iommus() override;
  const char* getName() const override { return "Iommus"; }
  int32_t getId() const override { return 17; }
  bool isRealTime() const override { return true; }
  int32_t prepare() override;
  void unprepare() override;

  // C entries with vectors V.., destination and trigger; first index or -1.
  int32_t allocIrte(int32_t vector, int32_t count, uint32_t destination, bool level);
  void freeIrte(int32_t index, int32_t count);

  _Vector<Iommu*> iommus;
  int32_t count = 0;
  uint8_t remapping = 0;

  // The one set of units, for chips that release their entries.
  static inline Iommus* _instance = nullptr;

 private:
  Bios* bios_;
};

}  // namespace QXC
