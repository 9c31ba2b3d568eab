// The firmware-table interface and its readers: Bios selects Acpi, Mps or
// DefaultBios at activation and forwards every query to the selected one;
// interrupt routes fall back to Mps and then DefaultBios.
#pragma once

#include "hw/hwcomponent.h"
#include "kvector.h"

#include <cstdint>

namespace QXC {

// What a reader tells about one interrupt line. The caller clears it; fields
// a reader does not set stay 0.
struct IrqRoute {
  int32_t line;
  int32_t ioApic;
  int32_t input;
  int32_t activeLow;
  int32_t level;
  int32_t busType;  // 1 ISA, 3 PCI
  int32_t sourceBus;
  int32_t interruptType;
  int32_t pciDevice;
};
static_assert(sizeof(IrqRoute) == 36);

constexpr int32_t kBusIsa = 1;
constexpr int32_t kBusPci = 3;

// The 8-bit sum of all bytes is 0; an empty range is valid.
bool _checksum(const void* data, uint64_t length);

// The firmware-table interface (slots after the twelve component slots).
class _BiosInterface : public HwComponent {
 public:
  virtual bool isPresent() = 0;
  virtual int32_t getIommuCount() { return 0; }
  virtual uint64_t getIommuAddress(int32_t) { return 0; }
  virtual int32_t getIoApicCount() = 0;
  virtual int32_t getIoApicId(int32_t index) = 0;
  virtual uint64_t getIoApicAddress(int32_t index) = 0;
  virtual int32_t getCpuCount(bool x2Apic) = 0;
  virtual int32_t getCpuApicId(int32_t n, bool x2Apic) = 0;
  virtual uint64_t getLocalApicAddress() = 0;
  virtual int32_t getProximityDomain(int32_t, bool) { return 0; }
  virtual bool hasHpet() { return false; }
  virtual uint64_t getHpetAddress() { return 0; }
  virtual bool hasPmTimer() { return false; }
  virtual int32_t getPmTimerPort() { return 0; }
  virtual int32_t getPmTimerWidth() { return 0; }
  virtual bool routeIoApicInput(int32_t input, int32_t ioApicIndex, int32_t runningNumber,
                                IrqRoute* route) = 0;
  virtual bool routeBusIrq(int32_t irq, int32_t busType, int32_t interruptType, IrqRoute* route) = 0;
  virtual bool getPciConfigArea(int32_t, uint64_t*, uint64_t*) { return false; }
};

class Bios;
class Acpi;
template <typename Parent>
using _BiosImplementation = _HwComponent<Parent, _BiosInterface>;

class DefaultBios : public _BiosImplementation<Bios> {
 public:
  explicit DefaultBios(Bios* bios);
  const char* getName() const override { return "DefaultBios"; }
  int32_t getId() const override { return 6; }
  int32_t activate() override;

  bool isPresent() override { return true; }
  int32_t getIoApicCount() override { return 1; }
  int32_t getIoApicId(int32_t) override { return int32_t(windowsProcessors) + 1; }
  uint64_t getIoApicAddress(int32_t) override { return 0xFEC00000; }
  int32_t getCpuCount(bool) override { return int32_t(windowsProcessors); }
  int32_t getCpuApicId(int32_t n, bool) override { return n; }
  uint64_t getLocalApicAddress() override { return 0xFEE00000; }
  bool routeIoApicInput(int32_t input, int32_t ioApicIndex, int32_t runningNumber, IrqRoute* route) override;
  bool routeBusIrq(int32_t irq, int32_t busType, int32_t interruptType, IrqRoute* route) override;

  int32_t isaMap[16];
  uint32_t windowsProcessors;
};

class Mps : public _BiosImplementation<Bios> {
 public:
  explicit Mps(Bios* bios);
  ~Mps() override;
  const char* getName() const override { return "Mps"; }
  int32_t getId() const override { return 7; }
  int32_t activate() override;

  bool isPresent() override { return found != 0; }
  int32_t getIoApicCount() override { return ioApics.count; }
  int32_t getIoApicId(int32_t index) override;
  uint64_t getIoApicAddress(int32_t index) override;
  int32_t getCpuCount(bool) override { return processors.count; }
  int32_t getCpuApicId(int32_t n, bool) override;
  uint64_t getLocalApicAddress() override;
  bool routeIoApicInput(int32_t input, int32_t ioApicIndex, int32_t runningNumber, IrqRoute* route) override;
  bool routeBusIrq(int32_t irq, int32_t busType, int32_t interruptType, IrqRoute* route) override;

  // Bus type (kBusIsa, kBusPci) of a bus id; -1 for another or unknown bus.
  int32_t _busType(int32_t busId) const;
  bool _scan(uint64_t address, uint64_t length);

  uint8_t floating[16];
  uint8_t* table = nullptr;  // owned copy of the configuration table
  uint32_t tableLength = 0;
  struct ProcessorEntry {
    uint8_t bytes[20];
  };
  _Vector<ProcessorEntry> processors;
  _Vector<const uint8_t*> buses;
  _Vector<const uint8_t*> ioApics;
  _Vector<const uint8_t*> ioInterrupts;
  _Vector<const uint8_t*> localInterrupts;
  uint8_t found = 0;

 private:
  bool _parse(const uint8_t* mapped, uint32_t length);
  void _clear();
};

class Bios : public _HwComponent<HwComponent, _BiosInterface> {
 public:
  // tables: the null-terminated array of ACPI table pointers handed to the
  // driver's activation (may be null); windowsProcessors: Windows' count.
  Bios(HwComponent* hardware, void* const* tables, uint32_t windowsProcessors);
  ~Bios() override;
  const char* getName() const override { return "Bios"; }
  int32_t getId() const override { return 5; }
  int32_t prepare() override;
  int32_t activate() override;

  bool isPresent() override { return selected != nullptr; }
  int32_t getIommuCount() override { return reader()->getIommuCount(); }
  uint64_t getIommuAddress(int32_t i) override { return reader()->getIommuAddress(i); }
  int32_t getIoApicCount() override { return reader()->getIoApicCount(); }
  int32_t getIoApicId(int32_t i) override { return reader()->getIoApicId(i); }
  uint64_t getIoApicAddress(int32_t i) override { return reader()->getIoApicAddress(i); }
  int32_t getCpuCount(bool x2) override { return reader()->getCpuCount(x2); }
  int32_t getCpuApicId(int32_t n, bool x2) override { return reader()->getCpuApicId(n, x2); }
  uint64_t getLocalApicAddress() override { return reader()->getLocalApicAddress(); }
  int32_t getProximityDomain(int32_t id, bool x2) override { return reader()->getProximityDomain(id, x2); }
  bool hasHpet() override { return reader()->hasHpet(); }
  uint64_t getHpetAddress() override { return reader()->getHpetAddress(); }
  bool hasPmTimer() override { return reader()->hasPmTimer(); }
  int32_t getPmTimerPort() override { return reader()->getPmTimerPort(); }
  int32_t getPmTimerWidth() override { return reader()->getPmTimerWidth(); }
  bool routeIoApicInput(int32_t input, int32_t ioApicIndex, int32_t runningNumber, IrqRoute* route) override;
  bool routeBusIrq(int32_t irq, int32_t busType, int32_t interruptType, IrqRoute* route) override;
  bool getPciConfigArea(int32_t i, uint64_t* base, uint64_t* size) override {
    return reader()->getPciConfigArea(i, base, size);
  }

  uint8_t* biosData = nullptr;  // owned copy of physical 0x400-0x40F
  uint32_t ebdaAddress = 0;
  DefaultBios* defaultBios;
  Mps* mps;
  Acpi* acpi;
  _BiosInterface* selected = nullptr;

 private:
  // Before activation the queries are answered by DefaultBios.
  _BiosInterface* reader() const { return selected != nullptr ? selected : defaultBios; }
};

}  // namespace QXC
