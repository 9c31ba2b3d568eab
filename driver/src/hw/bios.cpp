/*
 * Answers questions about I/O APICs, processors and interrupt routes from firmware data: an MP
 * configuration table found in low memory, or fixed PC defaults. Order matters: Bios::prepare
 * computes the EBDA address that Mps::activate scans, and Bios::activate chooses a reader by
 * asking isPresent, so the readers must have run by then. A chosen reader answers the plain
 * queries alone. For routes, the IrqRoute is handed from reader to reader until one returns true,
 * so a reader that returns false must leave it untouched.
 */
#include "hw/bios.h"

#include "cpl/errorreport.h"
#include "hw/acpi.h"
#include "hw/memory.h"
#include "hw/tablebytes.h"
#include "hw/debuglog.h"
#include "qxerror.h"

#include <cstring>

namespace QXC {
namespace {
constexpr const char* kSourceFile = "hw\\bios";
// An MP configuration table longer than this is taken for garbage.
constexpr uint32_t kMaxMpTableLength = 0x10000;


// MP polarity (bits 0-1) and trigger (bits 2-3): value 2 is reserved and
// leaves the field alone; "conforming" (0) means active high and edge on ISA
// but active low and level on PCI, as PCI interrupts are.
void applyFlags(uint16_t flags, bool pci, IrqRoute* route) {
  // Indexed by a two-bit field; -1 means leave the route alone. With flags 0x000D the polarity
  // bits are 1, giving active high (0), and the trigger bits are 3, giving level (1), whatever the
  // bus.
  const int32_t meaning[4] = {pci ? 1 : 0, 0, -1, 1};
  int32_t polarity = meaning[flags & 3], trigger = meaning[flags >> 2 & 3];
  if (polarity >= 0) route->activeLow = polarity;
  if (trigger >= 0) route->level = trigger;
}
}  // namespace

bool _checksum(const void* data, uint64_t length) {
  auto* p = static_cast<const uint8_t*>(data);
  uint8_t sum = 0;
  // The cast keeps the sum modulo 256, so bytes 0xF0 and 0x10 together count as 0.
  for (uint64_t i = 0; i < length; ++i) sum = uint8_t(sum + p[i]);
  return sum == 0;
}

// ---- DefaultBios ----------------------------------------------------------------

DefaultBios::DefaultBios(Bios* bios) : _BiosImplementation<Bios>(bios), windowsProcessors(0) {
  // -1 marks an ISA IRQ without an input. Until activate fills the map, ISA requests to
  // routeBusIrq fail.
  for (int32_t& entry : isaMap) entry = -1;
}

// Identity mapping except for the usual PC wiring: timer IRQ 0 arrives on input 2, and IRQ 2, the
// cascade, has no input of its own. Input 0 therefore belongs to no IRQ.
int32_t DefaultBios::activate() {
  isaMap[0] = 2;
  isaMap[1] = 1;
  isaMap[2] = -1;
  for (int32_t irq = 3; irq < 16; ++irq) isaMap[irq] = irq;
  return 0;
}

bool DefaultBios::routeIoApicInput(int32_t input, int32_t ioApicIndex, int32_t runningNumber, IrqRoute* route) {
  // Beyond the 16 ISA inputs of the first I/O APIC the line is assumed to be PCI, active low and
  // level triggered, and takes the caller's running number.
  if (input > 15 || ioApicIndex != 0) {
    *route = IrqRoute{runningNumber, ioApicIndex, input, 1, 1, kBusPci, 0, 0, 0};
    return true;
  }
  // Reverse lookup in the map: input 2 yields IRQ 0, while input 0 matches nothing and returns
  // false.
  for (int32_t irq = 0; irq < 16; ++irq) {
    if (isaMap[irq] == input) {
      *route = IrqRoute{irq, ioApicIndex, input, 0, 0, kBusIsa, 0, 0, 0};
      return true;
    }
  }
  return false;
}

// ISA goes through isaMap, so IRQ 0 gives input 2 and IRQ 2 is refused. A PCI number serves as
// line and input alike. The interrupt type plays no part here.
bool DefaultBios::routeBusIrq(int32_t irq, int32_t busType, int32_t, IrqRoute* route) {
  if (busType == kBusIsa) {
    if (irq < 0 || irq > 15 || isaMap[irq] == -1) return false;
    *route = IrqRoute{irq, 0, isaMap[irq], 0, 0, kBusIsa, 0, 0, 0};
    return true;
  }
  if (busType == kBusPci) {
    *route = IrqRoute{irq, 0, irq, 1, 1, kBusPci, 0, 0, 0};
    return true;
  }
  return false;
}

// ---- Mps ------------------------------------------------------------------------

Mps::Mps(Bios* bios) : _BiosImplementation<Bios>(bios) { std::memset(floating, 0, sizeof(floating)); }

Mps::~Mps() { _clear(); }

// The bus, I/O APIC and interrupt vectors hold pointers into table, so they must be emptied
// whenever it is freed. Processor entries are copies.
void Mps::_clear() {
  processors.clear();
  buses.clear();
  ioApics.clear();
  ioInterrupts.clear();
  localInterrupts.clear();
  delete[] table;
  table = nullptr;
  tableLength = 0;
}

// A missing table is no error: the result is 0 either way, and found tells isPresent and the route
// methods whether the data may be used. The first range that yields a valid table ends the search.
int32_t Mps::activate() {
  const uint64_t ranges[][2] = {{0x0, 1024},
                                {0x9FC00, 1024},
                                {0xF0000, 0x10000},
                                {0xE0000, 0x10000},
                                {owner()->ebdaAddress, 4096}};
  found = 0;
  for (auto& range : ranges) {
    if (_scan(range[0], range[1])) {
      found = 1;
      return 0;
    }
  }
  _logWarning("Mps::scan; MP-table not found!");
  return 0;
}

// Works in two stages: find the floating pointer structure in the given range, then map and parse
// the configuration table it points to. Each mapping is released with the length it was made with.
bool Mps::_scan(uint64_t address, uint64_t length) {
  auto* area = static_cast<const uint8_t*>(Memory::mapPhysical(address, length));
  if (area == nullptr) {
    _reportError(QXERROR_NO_MEMORY, "Failed to map memory.", kSourceFile, __LINE__);
    return false;
  }
  bool have = false;
  // The structure starts on a 16-byte boundary, so one comparison per paragraph is enough.
  for (uint64_t at = 0; at + 16 < length; at += 16) {
    const uint8_t* p = area + at;
    if (std::memcmp(p, "_MP_", 4) != 0) continue;
    // The structure's length byte counts paragraphs; it must stay inside the
    // mapped range to be summed.
    uint64_t bytes = uint64_t(p[8]) * 16;
    if (bytes == 0 || bytes > length - at || !_checksum(p, bytes)) continue;
    std::memcpy(floating, p, 16);
    have = true;
    // Byte 11 is 0 when a configuration table exists, which settles the search. Otherwise the
    // candidate is kept, but a later valid one overwrites it.
    if (p[11] == 0) break;
  }
  _unmapPhysical(const_cast<uint8_t*>(area), length);
  if (!have) return false;

  uint32_t tableAddress = u32At(floating + 4);
  // The table's length is known only from its own header, so 1 KB is mapped first. A base length
  // of 1500, for example, leads to a second mapping of 1500 bytes.
  uint32_t mapped = 1024;
  auto* config = static_cast<const uint8_t*>(Memory::mapPhysical(tableAddress, mapped));
  if (config == nullptr) {
    _reportError(QXERROR_NO_MEMORY, "Failed to map memory.", kSourceFile, __LINE__);
    return false;
  }
  uint32_t baseLength = u16At(config + 4);
  if (baseLength > mapped) {
    _unmapPhysical(const_cast<uint8_t*>(config), mapped);
    mapped = baseLength;
    config = static_cast<const uint8_t*>(Memory::mapPhysical(tableAddress, mapped));
    if (config == nullptr) {
      _reportError(QXERROR_NO_MEMORY, "Failed to map memory.", kSourceFile, __LINE__);
      return false;
    }
  }
  // _parse keeps its own copy, so the mapping can be dropped straight after it.
  bool ok = _parse(config, baseLength);
  _unmapPhysical(const_cast<uint8_t*>(config), mapped);
  return ok;
}

bool Mps::_parse(const uint8_t* mapped, uint32_t length) {
  // Checked before _clear, so a rejected table leaves the earlier contents in place. The length
  // test comes first because the signature and the fixed 44-byte header must lie inside the data.
  if (length < 44 || length > kMaxMpTableLength || std::memcmp(mapped, "PCMP", 4) != 0 ||
      !_checksum(mapped, length))
    return false;
  _clear();
  table = new uint8_t[length];
  std::memcpy(table, mapped, length);
  tableLength = length;
  for (uint32_t at = 44; at < length;) {
    const uint8_t* e = table + at;
    // Processor entries (type 0) take 20 bytes, types 1 to 4 take 8.
    uint32_t size = e[0] == 0 ? 20 : 8;
    // An entry that runs past the base length ends the walk like an unknown one.
    if (e[0] > 4 || size > length - at) break;
    switch (e[0]) {
      case 0: {
        ProcessorEntry entry;
        std::memcpy(entry.bytes, e, 20);
        processors.append(entry);
        break;
      }
      case 1: buses.append(e); break;
      case 2: ioApics.append(e); break;
      case 3: ioInterrupts.append(e); break;
      case 4: localInterrupts.append(e); break;
    }
    at += size;
  }
  // Byte 6 is the specification revision, 4 standing for 1.4. An older table is refused, and the
  // scan moves on to the next range.
  return table[6] >= 4;
}

// Indexes from -count to count - 1 are accepted. The 0 returned outside that range cannot be told
// from a real id of 0.
int32_t Mps::getIoApicId(int32_t index) {
  if (index >= ioApics.count || index < -ioApics.count) return 0;
  return (*ioApics.at(index))[1];
}

uint64_t Mps::getIoApicAddress(int32_t index) {
  if (index >= ioApics.count || index < -ioApics.count) return 0;
  return u32At(*ioApics.at(index) + 4);
}

// MP processor entries carry an 8-bit APIC id in byte 1, so the x2APIC flag makes no difference.
int32_t Mps::getCpuApicId(int32_t n, bool) {
  if (n >= processors.count || n < -processors.count) return 0;
  return processors.at(n)->bytes[1];
}

// Offset 36 of the table header holds the 32-bit local APIC address; 0 means no table was read.
uint64_t Mps::getLocalApicAddress() { return table != nullptr ? u32At(table + 36) : 0; }

int32_t Mps::_busType(int32_t busId) const {
  for (int32_t i = 0; i < buses.count; ++i) {
    const uint8_t* bus = *buses.at(i);
    if (bus[1] != busId) continue;
    auto upper = [](uint8_t c) { return uint8_t(c >= 'a' && c <= 'z' ? c - 32 : c); };
    // Comparing three letters ignores case and whatever follows them. An EISA bus yields "EIS" and
    // so counts as unknown.
    char type[3] = {char(upper(bus[2])), char(upper(bus[3])), char(upper(bus[4]))};
    if (std::memcmp(type, "PCI", 3) == 0) return kBusPci;
    if (std::memcmp(type, "ISA", 3) == 0) return kBusIsa;
    return -1;
  }
  return -1;
}

bool Mps::routeIoApicInput(int32_t input, int32_t ioApicIndex, int32_t runningNumber, IrqRoute* route) {
  if (!found || ioApicIndex < 0 || ioApicIndex >= ioApics.count) return false;
  // Interrupt entries name the I/O APIC by id, not by index, so the index is translated before the
  // search.
  int32_t id = getIoApicId(ioApicIndex);
  for (int32_t i = 0; i < ioInterrupts.count; ++i) {
    const uint8_t* e = *ioInterrupts.at(i);
    if (e[7] != input || e[6] != id) continue;
    int32_t bus = _busType(e[4]);
    uint16_t flags = u16At(e + 2);
    if (bus == kBusIsa) {
      route->line = e[5];
      route->ioApic = ioApicIndex;
      route->input = input;
      route->busType = kBusIsa;
      route->sourceBus = e[4];
      route->interruptType = e[1];
      applyFlags(flags, false, route);
      return true;
    }
    if (bus == kBusPci) {
      // A PCI source byte encodes device and pin rather than a line number, so the line comes from
      // the caller's running number.
      route->line = runningNumber;
      route->ioApic = ioApicIndex;
      route->input = input;
      route->busType = kBusPci;
      route->sourceBus = e[4];
      route->interruptType = e[1];
      // Bits 2-6 are the device and bits 0-1 the pin: source 0x4D is device 19, pin 1.
      route->pciDevice = e[5] >> 2 & 0x1F;
      applyFlags(flags, true, route);
      return true;
    }
  }
  return false;
}

// Entries must agree in bus type and interrupt type. The first one in table order that matches by
// the whole source byte or by its pin bits wins.
bool Mps::routeBusIrq(int32_t irq, int32_t busType, int32_t interruptType, IrqRoute* route) {
  if (!found) return false;
  for (int32_t i = 0; i < ioInterrupts.count; ++i) {
    const uint8_t* e = *ioInterrupts.at(i);
    if (_busType(e[4]) != busType || e[1] != interruptType) continue;
    uint16_t flags = u16At(e + 2);
    if (e[5] == irq) {
      route->line = irq;
      route->ioApic = e[6];
      route->input = e[7];
      route->busType = busType;
      route->sourceBus = e[4];
      route->interruptType = e[1];
      applyFlags(flags, false, route);
      return true;
    }
    // Here irq is a PCI pin from 0 to 3: pin 1 matches source 0x4D, and the device number 19 is
    // reported with it.
    if ((e[5] & 3) == irq) {
      route->line = irq & 3;
      route->ioApic = e[6];
      route->input = e[7];
      route->busType = busType;
      route->sourceBus = e[4];
      route->interruptType = e[1];
      route->pciDevice = e[5] >> 2 & 0x1F;
      applyFlags(flags, true, route);
      return true;
    }
  }
  return false;
}

// ---- Bios -----------------------------------------------------------------------

Bios::Bios(HwComponent* hardware, void* const* tables, uint32_t windowsProcessors)
    : _HwComponent<HwComponent, _BiosInterface>(hardware) {
  // Created first because reader() falls back to it while nothing is selected. Only the low 8 bits
  // of the processor count are kept; a count of 8 makes its I/O APIC id 9.
  defaultBios = new DefaultBios(this);
  defaultBios->windowsProcessors = windowsProcessors & 0xFF;
  mps = new Mps(this);
  acpi = new Acpi(this, tables);
}

Bios::~Bios() {
  // With selected cleared, reader() resolves to defaultBios, which is deleted last.
  selected = nullptr;
  delete acpi;
  delete mps;
  delete defaultBios;
  delete[] biosData;
}

int32_t Bios::prepare() {
  auto* area = static_cast<const uint8_t*>(Memory::mapPhysical(0x400, 16));
  if (area == nullptr) return _reportError(QXERROR_NO_MEMORY, "Failed to map memory.", kSourceFile, __LINE__);
  delete[] biosData;
  biosData = new uint8_t[16];
  std::memcpy(biosData, area, 16);
  _unmapPhysical(const_cast<uint8_t*>(area), 16);
  // The word at physical 0x40E is a real-mode segment, so 0x9FC0 becomes address 0x9FC00.
  ebdaAddress = uint32_t(u16At(biosData + 0x0E)) << 4;
  return 0;
}

// ACPI is preferred to the MP table, and the defaults are the last resort. DefaultBios reports
// itself present, so selected is non-null afterwards.
int32_t Bios::activate() {
  if (acpi->isPresent())
    selected = acpi;
  else if (mps->isPresent())
    selected = mps;
  else
    selected = defaultBios;
  return 0;
}

bool Bios::routeIoApicInput(int32_t input, int32_t ioApicIndex, int32_t runningNumber, IrqRoute* route) {
  _BiosInterface* first = reader();
  if (first->routeIoApicInput(input, ioApicIndex, runningNumber, route)) return true;
  // The comparisons with first keep a reader that has already declined from being asked again.
  if (first != mps && mps->routeIoApicInput(input, ioApicIndex, runningNumber, route)) return true;
  return first != defaultBios && defaultBios->routeIoApicInput(input, ioApicIndex, runningNumber, route);
}

bool Bios::routeBusIrq(int32_t irq, int32_t busType, int32_t interruptType, IrqRoute* route) {
  _BiosInterface* first = reader();
  if (first->routeBusIrq(irq, busType, interruptType, route)) return true;
  if (first != mps && mps->routeBusIrq(irq, busType, interruptType, route)) return true;
  return first != defaultBios && defaultBios->routeBusIrq(irq, busType, interruptType, route);
}

}  // namespace QXC
