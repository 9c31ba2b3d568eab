// The local APIC behind one interface, in xAPIC mode through its register
// window or in x2APIC mode through MSRs. One object serves the whole
// machine: every operation acts on the local APIC of the executing processor.
#pragma once

#include "hw/hwcomponent.h"
#include "machine/mmio.h"

#include <cstdint>

namespace QXC {

class Cpu;
class Cpus;

// 32-bit register accessor over a mapped window: read(offset) is the word at
// base + offset * stride. The window is device registers (MmMapIoSpace), so
// every access goes through the register accessors.
template <typename T>
class _MemoryAccess {
  static_assert(sizeof(T) == 1 || sizeof(T) == 2 || sizeof(T) == 4 || sizeof(T) == 8);

 public:
  _MemoryAccess(volatile void* base, uint32_t size, uint32_t stride = 1) : base(base), size(size), stride(stride) {}
  virtual ~_MemoryAccess() = default;
  virtual T read(uint32_t offset) {
    volatile uint8_t* at = address(offset);
    if constexpr (sizeof(T) == 1) return T(machine::readRegister8(at));
    if constexpr (sizeof(T) == 2) return T(machine::readRegister16(at));
    if constexpr (sizeof(T) == 4) return T(machine::readRegister32(at));
    if constexpr (sizeof(T) == 8) return T(machine::readRegister64(at));
  }
  virtual void write(uint32_t offset, T value) {
    volatile uint8_t* at = address(offset);
    if constexpr (sizeof(T) == 1) machine::writeRegister8(at, uint8_t(value));
    if constexpr (sizeof(T) == 2) machine::writeRegister16(at, uint16_t(value));
    if constexpr (sizeof(T) == 4) machine::writeRegister32(at, uint32_t(value));
    if constexpr (sizeof(T) == 8) machine::writeRegister64(at, uint64_t(value));
  }

  volatile void* base;
  uint32_t size;
  uint32_t stride;

 private:
  volatile uint8_t* address(uint32_t offset) { return static_cast<volatile uint8_t*>(base) + offset * stride; }
};

namespace xapic {
constexpr uint32_t kId = 0x20;
constexpr uint32_t kVersion = 0x30;
constexpr uint32_t kTpr = 0x80;
constexpr uint32_t kEoi = 0xB0;
constexpr uint32_t kLdr = 0xD0;
constexpr uint32_t kDfr = 0xE0;
constexpr uint32_t kSvr = 0xF0;
constexpr uint32_t kEsr = 0x280;
constexpr uint32_t kIcrLow = 0x300;
constexpr uint32_t kIcrHigh = 0x310;
constexpr uint32_t kLvtTimer = 0x320;
constexpr uint32_t kLvtPerf = 0x340;
constexpr uint32_t kLvtLint0 = 0x350;
constexpr uint32_t kLvtLint1 = 0x360;
constexpr uint32_t kLvtError = 0x370;
constexpr uint32_t kTimerInitial = 0x380;
constexpr uint32_t kTimerCurrent = 0x390;
constexpr uint32_t kTimerDivide = 0x3E0;
}  // namespace xapic

namespace x2apic {
constexpr uint32_t kId = 0x802;
constexpr uint32_t kVersion = 0x803;
constexpr uint32_t kTpr = 0x808;
constexpr uint32_t kEoi = 0x80B;
constexpr uint32_t kDfr = 0x80E;
constexpr uint32_t kSvr = 0x80F;
constexpr uint32_t kEsr = 0x828;
constexpr uint32_t kIcr = 0x830;
constexpr uint32_t kLvtTimer = 0x832;
constexpr uint32_t kLvtPerf = 0x834;
constexpr uint32_t kLvtLint0 = 0x835;
constexpr uint32_t kLvtLint1 = 0x836;
constexpr uint32_t kLvtError = 0x837;
constexpr uint32_t kTimerInitial = 0x838;
constexpr uint32_t kTimerCurrent = 0x839;
constexpr uint32_t kTimerDivide = 0x83E;
}  // namespace x2apic

constexpr uint32_t kLvtMasked = 0x10000;
constexpr uint32_t kIcrBusy = 1u << 12;
constexpr uint32_t kIcrAssert = 0x4000;
constexpr uint32_t kIcrLevel = 0x8000;
constexpr uint32_t kIcrAllIncludingSelf = 0x80000;
constexpr uint32_t kDivideBy1 = 11;

// The interface; the twelve component slots come first.
class LocalApic : public _HwComponent<Cpus> {
 public:
  explicit LocalApic(Cpus* cpus) : _HwComponent<Cpus>(cpus) {}
  bool isRealTime() const override { return true; }

  virtual uint32_t getApicId() = 0;
  virtual void reserved() {}
  virtual bool isClusterModel() = 0;
  virtual void initialise(int32_t cpuIndex);
  virtual void send(uint32_t apicId, uint8_t vector, bool levelTriggered) = 0;
  virtual void broadcast(uint8_t vector) = 0;
  // INIT, de-assert and up to two start-up IPIs; true when the first error
  // status read was 0.
  virtual bool startProcessor(const uint64_t* startAddress, uint32_t apicId) = 0;
  // INIT and its de-assert: the processor goes back to waiting for a
  // start-up IPI (parks a core whose boot timed out).
  virtual void sendInit(uint32_t apicId) = 0;
  virtual bool setupTimer(uint8_t vector, bool oneShot, bool tscDeadline);
  virtual bool unmaskTimer();
  virtual void maskTimer();
  virtual bool startFreeRunningTimer();
  virtual bool isTimerUnmasked();
  virtual uint32_t readTimerInitialCount() = 0;
  virtual void setTimerInitialCount(uint32_t count) = 0;
  virtual uint32_t readTimerCurrentCount() = 0;
  virtual void writeTaskPriority(uint32_t value) = 0;
  virtual uint32_t readTaskPriority() = 0;
  virtual void writeSpuriousVector(uint32_t value) = 0;
  virtual uint32_t readSpuriousVector() = 0;
  virtual void writeDestinationFormat(uint32_t value) = 0;
  virtual uint32_t readDestinationFormat() = 0;
  virtual void writeLogicalDestination(uint32_t value) = 0;
  virtual void writeEoi(uint32_t value) = 0;

 protected:
  // Register access by xAPIC offset; the x2APIC object maps it onto its MSR.
  virtual uint32_t _read(uint32_t offset) = 0;
  virtual void _write(uint32_t offset, uint32_t value) = 0;
  virtual bool _integratedTest() const { return true; }
  void _clearLocalVectorTable();
};

class XApic : public LocalApic {
 public:
  // Maps the register window at the firmware's local APIC base.
  explicit XApic(Cpus* cpus);
  // Uses access (freed with the object when owned).
  XApic(Cpus* cpus, _MemoryAccess<uint32_t>* access, bool owned);
  ~XApic() override;
  const char* getName() const override { return "xApic"; }
  int32_t getId() const override { return 12; }

  uint32_t getApicId() override { return access->read(xapic::kId) >> 24; }
  bool isClusterModel() override { return clusterModel; }
  void initialise(int32_t cpuIndex) override;
  void send(uint32_t apicId, uint8_t vector, bool levelTriggered) override;
  void broadcast(uint8_t vector) override;
  bool startProcessor(const uint64_t* startAddress, uint32_t apicId) override;
  void sendInit(uint32_t apicId) override;
  uint32_t readTimerInitialCount() override { return access->read(xapic::kTimerInitial); }
  void setTimerInitialCount(uint32_t count) override;
  uint32_t readTimerCurrentCount() override { return access->read(xapic::kTimerCurrent); }
  void writeTaskPriority(uint32_t value) override { access->write(xapic::kTpr, value); }
  uint32_t readTaskPriority() override { return access->read(xapic::kTpr); }
  void writeSpuriousVector(uint32_t value) override { access->write(xapic::kSvr, value); }
  uint32_t readSpuriousVector() override { return access->read(xapic::kSvr); }
  void writeDestinationFormat(uint32_t value) override { access->write(xapic::kDfr, value); }
  uint32_t readDestinationFormat() override { return access->read(xapic::kDfr); }
  void writeLogicalDestination(uint32_t value) override { access->write(xapic::kLdr, value); }
  void writeEoi(uint32_t value) override { access->write(xapic::kEoi, value); }

  _MemoryAccess<uint32_t>* access = nullptr;
  bool accessOwned = false;
  bool clusterModel = false;

 protected:
  uint32_t _read(uint32_t offset) override { return access->read(offset); }
  void _write(uint32_t offset, uint32_t value) override { access->write(offset, value); }
  bool _integratedTest() const override { return false; }

 private:
  void _waitIdle();
  void _readModel();
  void* mapped_ = nullptr;
};

class X2Apic : public LocalApic {
 public:
  explicit X2Apic(Cpus* cpus) : LocalApic(cpus) {}
  const char* getName() const override { return "x2Apic"; }
  int32_t getId() const override { return 13; }

  uint32_t getApicId() override;
  bool isClusterModel() override { return false; }
  void send(uint32_t apicId, uint8_t vector, bool levelTriggered) override;
  void broadcast(uint8_t vector) override;
  bool startProcessor(const uint64_t* startAddress, uint32_t apicId) override;
  void sendInit(uint32_t apicId) override;
  uint32_t readTimerInitialCount() override { return _read(xapic::kTimerInitial); }
  void setTimerInitialCount(uint32_t count) override;
  uint32_t readTimerCurrentCount() override { return _read(xapic::kTimerCurrent); }
  void writeTaskPriority(uint32_t value) override { _write(xapic::kTpr, value); }
  uint32_t readTaskPriority() override { return _read(xapic::kTpr); }
  void writeSpuriousVector(uint32_t value) override { _write(xapic::kSvr, value); }
  uint32_t readSpuriousVector() override { return _read(xapic::kSvr); }
  void writeDestinationFormat(uint32_t value) override { _write(xapic::kDfr, value); }
  uint32_t readDestinationFormat() override { return _read(xapic::kDfr); }
  void writeLogicalDestination(uint32_t) override {}
  void writeEoi(uint32_t value) override { _write(xapic::kEoi, value); }

 protected:
  uint32_t _read(uint32_t offset) override;
  void _write(uint32_t offset, uint32_t value) override;
  void _writeIcr(uint64_t value);
};

// ---- The executing processor's local APIC --------------------------------------
// Interrupt handlers end their interrupt at the APIC of the processor they run
// on, and real-time code also runs on processors that no inventory describes
// (set up by their owner, as the real-time tests do), where no APIC object
// exists. These reach the executing processor's APIC through the inventory's
// object where cpu has one, else in the mode that the processor's
// IA32_APIC_BASE shows at the call: by the x2APIC MSRs, or through the xAPIC
// register page. That page is mapped by _mapProcessorApic, which a Windows
// thread calls before such a processor takes interrupts: an interrupt handler
// cannot map memory.

void _mapProcessorApic();
// The end of interrupt for the vector in service.
void _endOfInterrupt(Cpu* cpu);
// A fixed, edge-triggered interrupt with vector at the processor whose APIC
// id is apicId (the executing one included).
void _sendFixedInterrupt(Cpu* cpu, uint32_t apicId, uint8_t vector);

}  // namespace QXC
