// Descriptor tables of a processor: Windows' GDT and IDT wrapped, or the
// dedicated processor's own, with one entry component per descriptor that
// saves what it replaces; and the device-interrupt vector pool.
#pragma once

#include "hw/gates.h"
#include "hw/hwcomponent.h"
#include "hw/vectors.h"
#include "kptr.h"

#include <cstdint>
#include <vector>

namespace QXC {

class Cpu;
class Gdt;
class Idt;

// One 8-byte descriptor.
class GdtEntry : public _HwComponent<Gdt> {
 public:
  GdtEntry(Gdt* gdt, uint64_t* descriptor);
  const char* getName() const override { return "GdtEntry"; }
  int32_t getId() const override { return 41; }

  virtual uint64_t read() const;
  // Saves the current descriptor and writes value; false when the entry is
  // already replaced.
  virtual bool replace(uint64_t value);
  // Puts the saved descriptor back; false when nothing was replaced.
  virtual bool restore();

  uint64_t* descriptor;
  uint64_t saved;
  uint8_t modified = 0;
};

class Gdt : public _HwComponent<Cpu> {
 public:
  explicit Gdt(Cpu* cpu) : _HwComponent<Cpu>(cpu) {}
  virtual int32_t findFree(int32_t index) = 0;
  // Negative index counts from the end; null outside the table.
  virtual GdtEntry* entry(int32_t index);

  std::vector<_Ptr<GdtEntry>> entries;

 protected:
  void _wrap(uint64_t base, uint32_t count);
};

class WindowsGdt : public Gdt {
 public:
  using Gdt::Gdt;
  const char* getName() const override { return "WindowsGdt"; }
  int32_t getId() const override { return 39; }
  int32_t activate() override;
  int32_t findFree(int32_t) override { return 0; }
};

class DedicatedGdt : public Gdt {
 public:
  explicit DedicatedGdt(Cpu* cpu);
  const char* getName() const override { return "DedicatedGdt"; }
  int32_t getId() const override { return 40; }
  bool isRealTime() const override { return true; }
  // The descriptor set-up belongs to the dedicated boot; the entries are made
  // over the area here so that findFree works before it.
  int32_t activate() override;
  int32_t findFree(int32_t index) override;

  alignas(16) uint64_t descriptors[16] = {};
};

// One 16-byte gate.
class IdtEntry : public _HwComponent<Idt> {
 public:
  IdtEntry(Idt* idt, void* gate) : _HwComponent<Idt>(idt), gate(gate) {}
  virtual bool claim() = 0;
  virtual void release() = 0;
  virtual bool install(uint64_t handler, uint8_t interruptStack) = 0;
  virtual int32_t uninstall() = 0;

  void* gate;  // null beyond Windows' IDT limit
};

class WindowsIdtEntry : public IdtEntry {
 public:
  using IdtEntry::IdtEntry;
  const char* getName() const override { return "WindowsIdtEntry"; }
  int32_t getId() const override { return 46; }
  bool claim() override { return false; }
  void release() override {}
  bool install(uint64_t, uint8_t) override { return false; }
  int32_t uninstall() override { return 0; }
};

class RealTimeIdtEntry : public IdtEntry {
 public:
  using IdtEntry::IdtEntry;
  const char* getName() const override { return "RealTimeIdtEntry"; }
  int32_t getId() const override { return 47; }
  bool claim() override;
  void release() override;
  bool install(uint64_t handler, uint8_t interruptStack) override;
  int32_t uninstall() override;

  uint64_t savedGate[2] = {};
  uint8_t inUse = 0;
  uint8_t installed = 0;
};

class Idt : public _HwComponent<Cpu> {
 public:
  explicit Idt(Cpu* cpu) : _HwComponent<Cpu>(cpu) { entries.reserve(256); }
  IdtEntry* entry(int32_t vector) const {
    return vector >= 0 && vector < int32_t(entries.size()) ? entries[size_t(vector)].get() : nullptr;
  }

  std::vector<_Ptr<IdtEntry>> entries;
};

class WindowsIdt : public Idt {
 public:
  using Idt::Idt;
  const char* getName() const override { return "WindowsIdt"; }
  int32_t getId() const override { return 43; }
  int32_t activate() override;
  // Builds the entries over a table with this base and limit.
  void _wrap(uint64_t base, uint32_t limit);
};

class DedicatedIdt : public Idt {
 public:
  using Idt::Idt;
  const char* getName() const override { return "DedicatedIdt"; }
  int32_t getId() const override { return 44; }
  int32_t activate() override;
  virtual RealTimeIdtEntry* createEntry(void* gate) { return new RealTimeIdtEntry(this, gate); }

  alignas(16) uint8_t gates[4096] = {};
};


// Reserves count (a power of two) consecutive vectors aligned to count;
// 0 and the first vector, or QXERROR_NO_VECTOR "No free interrupt vector found".
int32_t allocateVectors(Idt* idt, int32_t* first, int32_t count);

}  // namespace QXC
