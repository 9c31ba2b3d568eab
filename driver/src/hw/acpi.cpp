/*
 * Gathers private copies of six kinds of firmware table, first from the caller's null-terminated
 * list in the constructor, then in activate from physical memory by way of the RSDP and its root
 * table. Both paths end in _takeTable, which checks a table before copying it and lets a later one
 * replace an earlier one of the same kind. _index then fills lists of pointers into those copies,
 * so replacing a copy leaves the lists stale until _index runs again. The queries read the lists,
 * the copies and the ISA map, and answer 0 or false where the entry they need is absent.
 */
#include "hw/acpi.h"

#include "cpl/errorreport.h"
#include "hw/memory.h"
#include "hw/tablebytes.h"
#include "qxerror.h"

#include <cstring>

namespace QXC {
namespace {
constexpr const char* kSourceFile = "hw\\acpi";
constexpr int32_t kMapLengthFailed = qxErrorCode(QXERROR_NO_MEMORY, 1);
constexpr uint32_t kHeaderLength = 36;
constexpr uint32_t kMadtFixedLength = 44;
// The eight-byte base address at offset 44 ends here.
constexpr uint32_t kHpetAddressEnd = 52;
// The four-byte port at offset 76 ends here.
constexpr uint32_t kFadtPmTimerEnd = 80;
// Tables longer than this are taken for garbage: no firmware table comes near it.
constexpr uint32_t kMaxTableLength = 0x100000;
constexpr uint8_t kRsdpFill = 0xFF;


// Negative indexes down to -count pass as well: with count 3 the range is -3 to 2, and with count
// 0 nothing passes.
bool inRange(int32_t index, int32_t count) { return index < count && index >= -count; }

void release(Acpi::Copy& copy) {
  if (copy.owned) delete[] copy.table;
  copy.table = nullptr;
  copy.owned = 0;
}

// Entries of one table from offset first, each advancing by the length that
// lengthOf reads; a zero length, or an entry running past the table, ends it.
template <typename LengthOf, typename Visit>
void walkEntries(const uint8_t* table, uint32_t first, LengthOf lengthOf, Visit visit) {
  if (table == nullptr) return;
  uint32_t length = u32At(table + 4);
  // The test on four more bytes keeps the type and length fields inside the table. With length 60
  // and first 44, an entry of 8 moves on to 52, where an entry of 12 exceeds the 8 bytes left and
  // ends the walk.
  for (uint32_t at = first; at + 4 <= length;) {
    uint32_t size = lengthOf(table + at);
    if (size == 0 || size > length - at) break;
    visit(table + at, size);
    at += size;
  }
}
}  // namespace

// The published fixed part that the queries read: the MADT's local APIC
// address and flags, the HPET table's base address, the FADT up to its PM
// timer block.
static uint32_t _minimumLength(const uint8_t* table) {
  if (std::memcmp(table, "APIC", 4) == 0) return kMadtFixedLength;
  if (std::memcmp(table, "HPET", 4) == 0) return kHpetAddressEnd;
  if (std::memcmp(table, "FACP", 4) == 0) return kFadtPmTimerEnd;
  return kHeaderLength;
}

uint32_t Acpi::Copy::length() const { return table != nullptr ? u32At(table + 4) : 0; }

Acpi::Acpi(Bios* bios, void* const* tables) : _BiosImplementation<Bios>(bios) {
  // Until _index has run, -1 makes routeBusIrq refuse each ISA interrupt.
  for (int32_t& entry : isaMap) entry = -1;
  for (; tables != nullptr && *tables != nullptr; ++tables) _takeTable(static_cast<const uint8_t*>(*tables));
}

Acpi::~Acpi() {
  release(fadt);
  release(madt);
  release(hpet);
  release(dmar);
  release(srat);
  delete[] mcfg;
}

// The copy lets the caller unmap or free its table afterwards. A refused table leaves the earlier
// copy in place, because nothing is released until the checks have passed.
void Acpi::_takeTable(const uint8_t* table) {
  uint32_t length = u32At(table + 4);
  if (length < kHeaderLength || length > kMaxTableLength) return;
  Copy* target = nullptr;
  // target stays null for MCFG alone, which is kept in a plain pointer instead of a Copy; an
  // unlisted signature returns.
  if (std::memcmp(table, "APIC", 4) == 0)
    target = &madt;
  else if (std::memcmp(table, "FACP", 4) == 0)
    target = &fadt;
  else if (std::memcmp(table, "DMAR", 4) == 0)
    target = &dmar;
  else if (std::memcmp(table, "SRAT", 4) == 0)
    target = &srat;
  else if (std::memcmp(table, "HPET", 4) == 0)
    target = &hpet;
  else if (std::memcmp(table, "MCFG", 4) != 0)
    return;
  // A table too short for the fields its queries read is refused: a copy
  // of it would be read past its end.
  if (length < _minimumLength(table)) return;
  if (!_checksum(table, length)) return;
  auto* copy = new uint8_t[length];
  std::memcpy(copy, table, length);
  if (target == nullptr) {
    delete[] mcfg;
    mcfg = copy;
    return;
  }
  release(*target);
  target->table = copy;
  target->owned = 1;
}

// Maps the header first to learn the length, then the whole table. True means that the table could
// be mapped, not that _takeTable kept it.
bool Acpi::_findTable(uint64_t physical) {
  auto* header = static_cast<const uint8_t*>(Memory::mapPhysical(physical, kHeaderLength));
  if (header == nullptr) {
    _reportError(QXERROR_NO_MEMORY, "Failed to map memory.", kSourceFile, __LINE__);
    return false;
  }
  uint32_t length = u32At(header + 4);
  _unmapPhysical(const_cast<uint8_t*>(header), kHeaderLength);
  if (length < kHeaderLength || length > kMaxTableLength) return false;
  auto* table = static_cast<const uint8_t*>(Memory::mapPhysical(physical, length));
  if (table == nullptr) {
    _reportError(kMapLengthFailed, "Failed to map memory with length.", kSourceFile, __LINE__);
    return false;
  }
  _takeTable(table);
  _unmapPhysical(const_cast<uint8_t*>(table), length);
  return true;
}

bool Acpi::_searchRsdp(uint64_t address, uint64_t length) {
  auto* area = static_cast<const uint8_t*>(Memory::mapPhysical(address, length));
  if (area == nullptr) {
    _reportError(QXERROR_NO_MEMORY, "Failed to map memory.", kSourceFile, __LINE__);
    return false;
  }
  // The signature lies on a 16-byte boundary, and the first 20 bytes must fit in the area: with
  // length 1024 the last place tried is 992.
  for (uint64_t at = 0; at + 20 <= length; at += 16) {
    if (std::memcmp(area + at, "RSD PTR ", 8) != 0) continue;
    uint8_t rsdp[36];
    // Bytes that the copy below does not reach stay 0xFF. With a stated length of 8, both byte 15
    // and the length field at 20 read as fill, and the resulting 0xFFFFFFFF is refused as longer
    // than 36.
    std::memset(rsdp, kRsdpFill, sizeof(rsdp));
    uint64_t available = length - at;
    uint32_t size = uint32_t(available < 36 ? available : 36);
    if (area[at + 15] != 0 && available >= 24) {
      uint32_t stated = u32At(area + at + 20);
      if (stated < size) size = stated;
    }
    std::memcpy(rsdp, area + at, size);
    // From here on only the local copy may be read. The first signature found decides for this
    // area: if its checksum fails, the search does not go on to a later one.
    _unmapPhysical(const_cast<uint8_t*>(area), length);
    if (rsdp[15] != 0) {
      uint32_t stated = u32At(rsdp + 20);
      // A revision-2 structure shorter than its XSDT address is no structure.
      if (stated < 32 || stated > 36 || !_checksum(rsdp, stated)) return false;
      // A non-zero revision leads to the root table with 64-bit entries, revision 0 to the one
      // with 32-bit entries.
      return _walkRootTable(u64At(rsdp + 24), true);
    }
    if (!_checksum(rsdp, 20)) return false;
    return _walkRootTable(u32At(rsdp + 16), false);
  }
  _unmapPhysical(const_cast<uint8_t*>(area), length);
  return false;
}

bool Acpi::_walkRootTable(uint64_t address, bool extended) {
  if (address == 0) {
    _reportError(QXERROR_INVALID_ADDRESS, "Invalid address", kSourceFile, __LINE__);
    return false;
  }
  auto* header = static_cast<const uint8_t*>(Memory::mapPhysical(address, 40));
  if (header == nullptr) {
    _reportError(QXERROR_NO_MEMORY, "Failed to map memory.", kSourceFile, __LINE__);
    return false;
  }
  uint32_t length = u32At(header + 4);
  _unmapPhysical(const_cast<uint8_t*>(header), 40);
  if (length < kHeaderLength || length > kMaxTableLength) return false;
  auto* mapped = static_cast<const uint8_t*>(Memory::mapPhysical(address, length));
  if (mapped == nullptr) {
    _reportError(QXERROR_NO_MEMORY, "Failed to map memory.", kSourceFile, __LINE__);
    return false;
  }
  uint8_t* root = nullptr;
  if (_checksum(mapped, length)) {
    root = new uint8_t[length];
    std::memcpy(root, mapped, length);
  }
  // The entries are followed from the private copy, so the root table does not stay mapped while
  // the other tables are mapped in turn.
  _unmapPhysical(const_cast<uint8_t*>(mapped), length);
  if (root == nullptr) return false;
  uint32_t width = extended ? 8 : 4;
  // A length of 60 with 8-byte entries gives (60 - 36) / 8 = 3; leftover bytes that do not fill an
  // entry are ignored.
  uint32_t entries = (length - kHeaderLength) / width;
  for (uint32_t i = 0; i < entries; ++i) {
    const uint8_t* e = root + kHeaderLength + i * width;
    uint64_t table = extended ? u64At(e) : u32At(e);
    // The result is ignored so that one unusable table does not keep the rest from being read.
    if (table != 0) _findTable(table);
  }
  delete[] root;
  return true;
}

int32_t Acpi::activate() {
  uint64_t ebda = owner()->ebdaAddress;
  // The second area, 128 KiB up to 0xFFFFF, is searched only if the first led to no usable root
  // table.
  if (!_searchRsdp(ebda, 1024)) _searchRsdp(0xE0000, 0x20000);
  // Runs even when no RSDP was found, since the constructor may already have taken tables.
  _index();
  return 0;
}

// The lists are emptied first, so a repeated activate does not list an entry twice.
void Acpi::_index() {
  localApics.clear();
  x2Apics.clear();
  ioApics.clear();
  overrides.clear();
  iommus.clear();
  localApicAffinities.clear();
  memoryAffinities.clear();
  x2ApicAffinities.clear();
  type3Affinities.clear();
  allocations.clear();

  // MADT and SRAT entries hold the type in byte 0 and the length in byte 1, while DMAR entries use
  // 16 bits for each.
  auto byteLength = [](const uint8_t* e) { return uint32_t(e[1]); };
  auto wordLength = [](const uint8_t* e) { return uint32_t(u16At(e + 2)); };
  // Each entry kind is listed only when it is long enough for the fields read.
  walkEntries(madt.table, 44, byteLength, [&](const uint8_t* e, uint32_t size) {
    if (e[0] == 0 && size >= 8) localApics.append(e);
    if (e[0] == 1 && size >= 8) ioApics.append(e);
    // Ten bytes reach to the end of the 16-bit flags at offset 8, which _isaRoute reads.
    if (e[0] == 2 && size >= 10) overrides.append(e);
    if (e[0] == 9 && size >= 12) x2Apics.append(e);
  });
  // Starts with each interrupt on the input of its own number; the overrides then change this. An
  // override from 0 to 2 sets isaMap[0] to 2 and isaMap[2] to -1, because input 2 now belongs to
  // interrupt 0.
  for (int32_t i = 0; i < 16; ++i) isaMap[i] = i;
  for (int32_t i = 0; i < overrides.count; ++i) {
    const uint8_t* o = *overrides.at(i);
    uint32_t source = o[3], global = u32At(o + 4);
    if (source < 16) isaMap[source] = int32_t(global);
    if (source != global && global < 16) isaMap[global] = -1;
  }
  walkEntries(dmar.table, 48, wordLength, [&](const uint8_t* e, uint32_t size) {
    if (u16At(e) == 0 && size >= 16) iommus.append(e);
  });
  walkEntries(srat.table, 48, byteLength, [&](const uint8_t* e, uint32_t size) {
    if (e[0] == 0 && size >= 12) localApicAffinities.append(e);
    if (e[0] == 1 && size >= 16) memoryAffinities.append(e);
    if (e[0] == 2 && size >= 12) x2ApicAffinities.append(e);
    if (e[0] == 3) type3Affinities.append(e);
  });
  if (mcfg != nullptr) {
    uint32_t length = u32At(mcfg + 4);
    // The allocations follow a 44-byte fixed part. A table of 60 bytes holds one, and a shorter
    // one holds none.
    for (uint32_t at = 44; at + 16 <= length; at += 16) allocations.append(mcfg + at);
  }
}

uint64_t Acpi::getIommuAddress(int32_t index) {
  return inRange(index, iommus.count) ? u64At(*iommus.at(index) + 8) : 0;
}

int32_t Acpi::getIoApicId(int32_t index) {
  return inRange(index, ioApics.count) ? (*ioApics.at(index))[2] : 0;
}

uint64_t Acpi::getIoApicAddress(int32_t index) {
  return inRange(index, ioApics.count) ? u32At(*ioApics.at(index) + 4) : 0;
}

int32_t Acpi::getCpuCount(bool x2Apic) {
  if (x2Apic) {
    int32_t enabled = 0;
    for (int32_t i = 0; i < x2Apics.count; ++i) enabled += (*x2Apics.at(i))[8] & 1;
    // With no enabled x2APIC entry the count comes from the local APIC entries instead.
    if (enabled != 0) return enabled;
  }
  int32_t enabled = 0;
  for (int32_t i = 0; i < localApics.count; ++i) enabled += (*localApics.at(i))[4] & 1;
  return enabled;
}

// n counts enabled entries only: with flags 1, 0, 1 the value 1 picks the third entry. If the
// x2APIC list runs out, the local APIC list is counted again from zero. A result of 0 can be a
// real ID or mean that nothing matched.
int32_t Acpi::getCpuApicId(int32_t n, bool x2Apic) {
  if (x2Apic) {
    for (int32_t i = 0, seen = 0; i < x2Apics.count; ++i) {
      const uint8_t* e = *x2Apics.at(i);
      if (!(e[8] & 1)) continue;
      if (seen++ == n) return int32_t(u32At(e + 4));
    }
  }
  for (int32_t i = 0, seen = 0; i < localApics.count; ++i) {
    const uint8_t* e = *localApics.at(i);
    if (!(e[4] & 1)) continue;
    if (seen++ == n) return e[3];
  }
  return 0;
}

uint64_t Acpi::getLocalApicAddress() {
  return madt.table != nullptr && madt.length() >= kMadtFixedLength ? u32At(madt.table + 36) : 0;
}

int32_t Acpi::getProximityDomain(int32_t apicId, bool x2Apic) {
  // Once any x2APIC affinity exists, the older list is not consulted, even when the ID is not
  // found.
  if (x2Apic && x2ApicAffinities.count > 0) {
    for (int32_t i = 0; i < x2ApicAffinities.count; ++i) {
      const uint8_t* e = *x2ApicAffinities.at(i);
      if (int32_t(u32At(e + 8)) == apicId) return int32_t(u32At(e + 4));
    }
    return 0;
  }
  for (int32_t i = 0; i < localApicAffinities.count; ++i) {
    const uint8_t* e = *localApicAffinities.at(i);
    // The domain is split, with its low byte at 2 and the upper three at 9 to 11: 1 at offset 2
    // and 2 at offset 9 give 0x201.
    if (e[3] == apicId) return int32_t(e[2] | e[9] << 8 | e[10] << 16 | uint32_t(e[11]) << 24);
  }
  return 0;
}

uint64_t Acpi::getHpetAddress() {
  return hpet.table != nullptr && hpet.length() >= kHpetAddressEnd ? u64At(hpet.table + 44) : 0;
}

int32_t Acpi::getPmTimerPort() {
  return fadt.table != nullptr && fadt.length() >= kFadtPmTimerEnd ? int32_t(u32At(fadt.table + 76)) : 0;
}

int32_t Acpi::getPmTimerWidth() {
  if (fadt.table == nullptr) return 0;
  // _takeTable accepts an FADT from 80 bytes on, so the flags at 112 need a length test of their
  // own; a shorter table counts as 24 bits.
  return fadt.length() >= 116 && (u32At(fadt.table + 112) & 1u << 8) ? 32 : 24;
}

const uint8_t* Acpi::_override(int32_t irq) const {
  for (int32_t i = 0; i < overrides.count; ++i) {
    const uint8_t* o = *overrides.at(i);
    if (o[3] == irq) return o;
  }
  return nullptr;
}

void Acpi::_isaRoute(int32_t irq, int32_t input, IrqRoute* route) const {
  const uint8_t* o = _override(irq);
  // The flags hold two fields of two bits, polarity and trigger mode, and each counts as set only
  // at 3: 0xD gives false and true. Without an override both are false.
  uint16_t flags = o != nullptr ? u16At(o + 8) : 0;
  *route = IrqRoute{irq, 0, input, (flags & 3) == 3, (flags >> 2 & 3) == 3, kBusIsa, 0, 0, 0};
}

bool Acpi::routeIoApicInput(int32_t input, int32_t ioApicIndex, int32_t, IrqRoute* route) {
  // ISA interrupts are looked up on the first I/O APIC only.
  if (ioApicIndex != 0) return false;
  for (int32_t irq = 0; irq < 16; ++irq) {
    if (isaMap[irq] == input) {
      _isaRoute(irq, input, route);
      return true;
    }
  }
  return false;
}

bool Acpi::routeBusIrq(int32_t irq, int32_t busType, int32_t, IrqRoute* route) {
  if (busType != kBusIsa || irq < 0 || irq > 15 || isaMap[irq] == -1) return false;
  _isaRoute(irq, isaMap[irq], route);
  return true;
}

bool Acpi::getPciConfigArea(int32_t index, uint64_t* base, uint64_t* size) {
  if (index < 0 || index >= allocations.count) return false;
  const uint8_t* a = *allocations.at(index);
  // Each bus takes 1 MiB, so buses 0 to 255 give 256 << 20 = 0x10000000 bytes. On false the
  // outputs are left untouched.
  if (a[11] < a[10]) return false;  // an empty bus range describes no area
  *base = u64At(a);
  *size = uint64_t(a[11] - a[10] + 1) << 20;
  return true;
}

}  // namespace QXC
