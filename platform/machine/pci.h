// The PCI bus of the simulated PC: functions with a type-0 configuration
// header, base address registers, a capability list (power management, MSI,
// MSI-X, PCI Express), reached through configuration mechanism 1 (address
// port 0xCF8, data ports 0xCFC-0xCFF) and through the memory-mapped
// enhanced configuration area (ECAM: bus << 20 | device << 15 | function << 12).
//
// A function raises its interrupt by signalMsi: with MSI-X or MSI enabled the
// message (address, data) is written as the device would write it; a message
// to 0xFEExxxxx becomes a fixed interrupt at the local APIC(s) its address
// names, or, in remappable format, the interrupt the remapping unit's table
// entry names. Without message interrupts the function asserts its INTx line.
#pragma once

#include "machine/device_windows.h"
#include "machine/port_io.h"

#include <array>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <vector>

namespace machine {

class Machine;
class PciBus;

namespace pci {
constexpr uint16_t kConfigAddressPort = 0xCF8;
constexpr uint16_t kConfigDataPort = 0xCFC;
constexpr uint32_t kConfigEnable = 1u << 31;
constexpr uint64_t kEcamBase = 0xB0000000;  // the MCFG area of the generated tables
constexpr uint32_t kEcamFunctionSize = 4096;

// Type-0 header.
constexpr uint32_t kVendorId = 0x00;
constexpr uint32_t kDeviceId = 0x02;
constexpr uint32_t kCommand = 0x04;
constexpr uint32_t kStatus = 0x06;
constexpr uint32_t kRevision = 0x08;
constexpr uint32_t kClassCode = 0x09;  // 3 bytes: interface, sub-class, base class
constexpr uint32_t kHeaderType = 0x0E;
constexpr uint32_t kBar0 = 0x10;
constexpr uint32_t kSubsystemVendorId = 0x2C;
constexpr uint32_t kSubsystemId = 0x2E;
constexpr uint32_t kCapabilityPointer = 0x34;
constexpr uint32_t kInterruptLine = 0x3C;
constexpr uint32_t kInterruptPin = 0x3D;

constexpr uint16_t kCommandIo = 1u << 0;
constexpr uint16_t kCommandMemory = 1u << 1;
constexpr uint16_t kCommandBusMaster = 1u << 2;
constexpr uint16_t kCommandInterruptDisable = 1u << 10;
constexpr uint16_t kStatusInterrupt = 1u << 3;
constexpr uint16_t kStatusCapabilities = 1u << 4;
constexpr uint8_t kHeaderMultiFunction = 0x80;

constexpr uint32_t kBarIo = 1u << 0;
constexpr uint32_t kBarMemory64 = 2u << 1;
constexpr uint32_t kBarPrefetchable = 1u << 3;

constexpr uint8_t kCapPowerManagement = 0x01;
constexpr uint8_t kCapMsi = 0x05;
constexpr uint8_t kCapPciExpress = 0x10;
constexpr uint8_t kCapMsiX = 0x11;

// MSI Message Control.
constexpr uint16_t kMsiEnable = 1u << 0;
constexpr uint16_t kMsiMultipleCapableShift = 1;  // bits 1-3
constexpr uint16_t kMsiMultipleEnableShift = 4;   // bits 4-6
constexpr uint16_t kMsi64Bit = 1u << 7;
constexpr uint16_t kMsiPerVectorMask = 1u << 8;
// MSI-X Message Control.
constexpr uint16_t kMsiXTableSizeMask = 0x7FF;
constexpr uint16_t kMsiXFunctionMask = 1u << 14;
constexpr uint16_t kMsiXEnable = 1u << 15;
constexpr uint32_t kMsiXEntrySize = 16;
constexpr uint32_t kMsiXVectorMasked = 1u << 0;  // vector control

constexpr uint64_t kInterruptAddressBase = 0xFEE00000;
constexpr uint64_t kInterruptAddressMask = 0xFFF00000;
}  // namespace pci

struct PciBarSpec {
  uint64_t size = 0;  // 0: no BAR; a power of two, at least 16 (memory) or 4 (I/O)
  uint64_t address = 0;
  bool io = false;
  bool is64 = false;  // takes this BAR and the next
  bool prefetchable = false;
};

struct PciDeviceSpec {
  uint8_t bus = 0;
  uint8_t device = 0;
  uint8_t function = 0;
  uint16_t vendorId = 0x8086;
  uint16_t deviceId = 0;
  uint16_t subsystemVendorId = 0;
  uint16_t subsystemId = 0;
  uint8_t revision = 0;
  uint32_t classCode = 0;  // base << 16 | sub << 8 | interface
  uint16_t command = pci::kCommandIo | pci::kCommandMemory | pci::kCommandBusMaster;
  uint8_t interruptLine = 0xFF;  // what the firmware wrote
  uint8_t interruptPin = 1;      // 0 none, 1 INTA .. 4 INTD
  std::array<PciBarSpec, 6> bars{};
  bool powerManagement = false;
  uint8_t msiVectors = 0;  // 0: no MSI capability; else 1, 2, 4, 8, 16 or 32
  bool msi64 = true;
  bool msiPerVectorMask = false;
  uint16_t msixEntries = 0;  // 0: no MSI-X capability; else 1-2048
  uint8_t msixBar = 0;       // table and pending bits live in this memory BAR
  uint32_t msixTableOffset = 0;
  uint32_t msixPbaOffset = 0x800;
  bool pciExpress = false;
  // Where the capability list begins. A broken function may begin it so late
  // that its last record runs past the 256 bytes: what lies beyond is cut off.
  uint8_t capabilityStart = 0x40;
};

// One PCI function: its configuration space and message interrupts.
class PciFunctionModel {
 public:
  PciFunctionModel(PciBus& bus, PortBus& ports, const PciDeviceSpec& spec);
  ~PciFunctionModel();
  PciFunctionModel(const PciFunctionModel&) = delete;
  PciFunctionModel& operator=(const PciFunctionModel&) = delete;

  const PciDeviceSpec& spec() const { return spec_; }

  // Configuration space, offset below 4096, width 1, 2 or 4; accesses that
  // cross a dword are split.
  uint32_t readConfig(uint32_t offset, unsigned width);
  void writeConfig(uint32_t offset, unsigned width, uint32_t value);

  // Capability offsets (0 when absent).
  uint8_t msiCapability() const { return msiCap_; }
  uint8_t msixCapability() const { return msixCap_; }
  uint8_t pciExpressCapability() const { return pcieCap_; }
  uint8_t powerManagementCapability() const { return pmCap_; }

  // Raises interrupt number index of the function: MSI-X entry index, MSI
  // vector index (below the enabled count), or the INTx line for index 0.
  // Returns false when nothing was sent (masked: the pending bit is set;
  // nothing enabled; index out of range).
  bool signalMsi(uint32_t index);
  bool msixPending(uint32_t index);
  // The INTx line: asserted by signalMsi(0) without message interrupts,
  // released here (the device's interrupt cause was cleared).
  void deassertIntx();
  bool intxAsserted();

  // Register handlers for the rest of a memory or I/O BAR (offset inside the
  // BAR); the MSI-X table and pending bits stay the model's.
  void setBarHandlers(uint32_t bar, DeviceWindows::ReadHandler read, DeviceWindows::WriteHandler write);

  // The address a BAR decodes now (0 when decoding is off).
  uint64_t barAddress(uint32_t bar);

  // Internal, for the bus: function 0 of a device with further functions.
  void setMultiFunction();

 private:
  uint32_t readDword(uint32_t offset);
  void writeDwordMasked(uint32_t offset, uint32_t value, uint32_t byteMask);
  void buildHeader();
  uint64_t barAddressLocked(uint32_t bar) const;
  void updateDecodeLocked();
  uint64_t readBar(uint32_t bar, uint64_t offset, unsigned width);
  void writeBar(uint32_t bar, uint64_t offset, unsigned width, uint64_t value);
  bool inMsixTable(uint32_t bar, uint64_t offset) const;
  bool inMsixPba(uint32_t bar, uint64_t offset) const;
  bool msixEntryMaskedLocked(uint32_t index) const;
  void releaseDecodeLocked(uint32_t bar);
  // The message of an MSI-X entry or of MSI vector index; false when none.
  bool msixMessageLocked(uint32_t index, uint64_t& address, uint32_t& data) const;
  bool msiMessageLocked(uint32_t index, uint64_t& address, uint32_t& data) const;
  uint16_t config16(uint32_t offset) const;
  uint32_t config32(uint32_t offset) const;

  PciBus& bus_;
  PortBus& ports_;
  PciDeviceSpec spec_;
  std::mutex lock_;
  std::array<uint8_t, 256> config_{};
  std::array<uint32_t, 64> writable_{};  // writable bits per dword
  uint8_t msiCap_ = 0;
  uint8_t msixCap_ = 0;
  uint8_t pcieCap_ = 0;
  uint8_t pmCap_ = 0;
  std::vector<uint32_t> msixTable_;  // 4 dwords per entry
  std::vector<uint64_t> msixPba_;
  uint32_t msiPending_ = 0;
  bool intx_ = false;
  struct Decode {
    uint64_t address = 0;
    DeviceWindows::Token memory = 0;
    PortBus::Token io = 0;
    DeviceWindows::ReadHandler read;
    DeviceWindows::WriteHandler write;
  };
  std::array<Decode, 6> decode_{};
};

// The bus: the functions of the configuration, the two configuration access
// mechanisms and the interrupt-message path.
class PciBus {
 public:
  PciBus(Machine& machine, const std::vector<PciDeviceSpec>& devices, uint64_t ecamBase = pci::kEcamBase);
  ~PciBus();
  PciBus(const PciBus&) = delete;
  PciBus& operator=(const PciBus&) = delete;

  // Nullptr when the slot holds no function.
  PciFunctionModel* function(uint32_t bus, uint32_t device, uint32_t function);

  // A function whose configuration space another program answers (a QEMU
  // device over qtest): configuration reads and writes of its slot go to
  // these handlers. The slot must hold no model.
  struct ForeignFunction {
    std::function<uint32_t(uint32_t offset, unsigned width)> read;
    std::function<void(uint32_t offset, unsigned width, uint32_t value)> write;
  };
  bool attachForeign(uint32_t bus, uint32_t device, uint32_t function, ForeignFunction handlers);
  void detachForeign(uint32_t bus, uint32_t device, uint32_t function);
  // A model or a foreign function answers at the slot.
  bool present(uint32_t bus, uint32_t device, uint32_t function);
  // The highest bus number with a function (0 without any).
  uint32_t lastBus() const { return lastBus_; }
  uint64_t ecamBase() const { return ecamBase_; }

  // Configuration read and write of (bus, device, function, offset); an absent
  // function reads all ones and drops writes.
  uint32_t readConfig(uint32_t bus, uint32_t device, uint32_t function, uint32_t offset, unsigned width);
  void writeConfig(uint32_t bus, uint32_t device, uint32_t function, uint32_t offset, unsigned width,
                   uint32_t value);

  // What an interrupt-remapping table entry delivers.
  struct Remapped {
    uint8_t vector;
    uint32_t destination;  // as the entry holds it
  };
  using Remapper = std::function<std::optional<Remapped>(uint32_t index)>;
  void setRemapper(Remapper remapper);

  // An INTx line changes level: (interrupt line register, asserted).
  using LineSink = std::function<void(uint8_t line, bool asserted)>;
  void setLineSink(LineSink sink);

  // A memory write of a device: an interrupt message when the address is in
  // the local APIC range, else 4 bytes into physical memory.
  void deliverMessage(uint64_t address, uint32_t data);

  struct Delivery {
    uint64_t address;
    uint32_t data;
    uint32_t apicId;  // the CPU that took it; UINT32_MAX when none did
    uint8_t vector;
  };
  // Every interrupt message, in order.
  std::vector<Delivery> deliveries();

  // Internal, for the functions.
  void lineChanged(uint8_t line, bool asserted);

 private:
  uint32_t portRead(uint16_t port, unsigned width);
  void portWrite(uint16_t port, unsigned width, uint32_t value);

  Machine& machine_;
  uint64_t ecamBase_;
  uint32_t lastBus_ = 0;
  std::vector<std::unique_ptr<PciFunctionModel>> functions_;
  std::mutex lock_;
  std::map<uint32_t, ForeignFunction> foreign_;  // by bus << 8 | device << 3 | function
  uint32_t address_ = 0;  // the 0xCF8 register
  Remapper remapper_;
  LineSink lineSink_;
  std::vector<Delivery> deliveries_;
  PortBus::Token ports_ = 0;
  DeviceWindows::Token ecam_ = 0;
};

}  // namespace machine
