// The ACPI reader of the firmware-table interface: private copies of FADT,
// MADT, HPET, DMAR, SRAT and MCFG, from the application's table copies and
// from the RSDP found in memory, with their entries indexed.
#pragma once

#include "hw/bios.h"

namespace QXC {

class Acpi : public _BiosImplementation<Bios> {
 public:
  Acpi(Bios* bios, void* const* tables);
  ~Acpi() override;
  const char* getName() const override { return "Acpi"; }
  int32_t getId() const override { return 50; }
  int32_t activate() override;

  bool isPresent() override { return madt.table != nullptr; }
  int32_t getIommuCount() override { return iommus.count; }
  uint64_t getIommuAddress(int32_t index) override;
  int32_t getIoApicCount() override { return ioApics.count; }
  int32_t getIoApicId(int32_t index) override;
  uint64_t getIoApicAddress(int32_t index) override;
  int32_t getCpuCount(bool x2Apic) override;
  int32_t getCpuApicId(int32_t n, bool x2Apic) override;
  uint64_t getLocalApicAddress() override;
  int32_t getProximityDomain(int32_t apicId, bool x2Apic) override;
  bool hasHpet() override { return hpet.table != nullptr; }
  uint64_t getHpetAddress() override;
  bool hasPmTimer() override { return fadt.table != nullptr; }
  int32_t getPmTimerPort() override;
  int32_t getPmTimerWidth() override;
  bool routeIoApicInput(int32_t input, int32_t ioApicIndex, int32_t runningNumber, IrqRoute* route) override;
  bool routeBusIrq(int32_t irq, int32_t busType, int32_t interruptType, IrqRoute* route) override;
  bool getPciConfigArea(int32_t index, uint64_t* base, uint64_t* size) override;

  // One table in memory, by its signature; a bad checksum keeps no copy.
  void _takeTable(const uint8_t* table);
  bool _findTable(uint64_t physical);
  bool _searchRsdp(uint64_t address, uint64_t length);
  bool _walkRootTable(uint64_t address, bool extended);

  struct Copy {
    uint8_t* table = nullptr;
    uint8_t owned = 0;
    uint32_t length() const;
  };
  Copy fadt, madt, hpet, dmar, srat;
  uint8_t* mcfg = nullptr;  // always owned

  _Vector<const uint8_t*> localApics;
  _Vector<const uint8_t*> x2Apics;
  _Vector<const uint8_t*> ioApics;
  _Vector<const uint8_t*> overrides;
  _Vector<const uint8_t*> iommus;
  _Vector<const uint8_t*> localApicAffinities;
  _Vector<const uint8_t*> memoryAffinities;
  _Vector<const uint8_t*> x2ApicAffinities;
  _Vector<const uint8_t*> type3Affinities;
  _Vector<const uint8_t*> allocations;
  int32_t isaMap[16];

 private:
  void _index();
  const uint8_t* _override(int32_t irq) const;
  void _isaRoute(int32_t irq, int32_t input, IrqRoute* route) const;
};

}  // namespace QXC
