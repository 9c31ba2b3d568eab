// The ixgbe driver's tables: MAC types and names by device id, interrupt
// throttle values per MAC type, time conversion per type and the queue
// register blocks below and above queue 64.
#include "krnl0lib/devices/pcidevicetable.h"
#include "krnl0lib/intel/ixgbe/ixgbemac.h"
#include "krnl0lib/intel/ixgbe/ixgbequeue.h"
#include "krnl0lib/network/adapterfactory.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <set>

namespace QXC {
namespace {

TEST(IXGbeTables, DeviceIdsGiveTheirMacTypeAndOtherFamiliesNone) {
  const struct {
    uint16_t id;
    int32_t type;
    const char* name;
  } cases[] = {{0x10FB, 1, "82599"}, {0x000C, 1, "82599"}, {0x1F72, 1, "82599"}, {0x154F, 1, "82599"},
               {0x1528, 2, "X540"},  {0x1560, 2, "X540"},  {0x1563, 3, "X550"},  {0x15D1, 3, "X550"},
               {0x1533, 0, "UNDEFINED"}, {0x1572, 0, "UNDEFINED"}, {0x15AD, 0, "UNDEFINED"}};
  for (const auto& c : cases) {
    EXPECT_EQ(_ixgbeMacTypeOf(c.id), c.type) << std::hex << c.id;
    EXPECT_STREQ(_ixgbeMacTypeName(_ixgbeMacTypeOf(c.id)), c.name) << std::hex << c.id;
  }
}

TEST(IXGbeTables, PnpGivesTheModelledControllersTheTenGigabitDriverKind) {
  for (uint16_t id : {0x10FB, 0x1529, 0x1557, 0x151C, 0x1528}) {
    const PciDeviceInfo* info = _findPciDevice(0x8086, id, 0);
    ASSERT_NE(info, nullptr) << std::hex << id;
    const uint32_t kind = info->driverKind;  // the table's records are packed
    EXPECT_EQ(kind, 6u) << std::hex << id;
    EXPECT_NE(_ixgbeMacTypeOf(id), kIXGbeUndefined) << std::hex << id;
  }
}

// The switch takes a device from Windows by its table kind, and the adapter
// refuses ids outside its MAC table: the two lists must be the same, or a
// switched controller can never be opened (or an openable one never switched).
TEST(IXGbeTables, DeviceTableGivesTheTenGigabitKindToExactlyTheIdsTheDriverOpens) {
  std::set<uint16_t> tableIds, driverIds;
  for (size_t i = 0; i < _pciDeviceCount; ++i) {
    const PciDeviceRecord& r = _pciDevices[i];
    const uint32_t kind = r.info.driverKind;  // packed fields: read by value
    const uint16_t vendorId = r.vendorId, deviceId = r.deviceId;
    if (kind == kKindIntelXGbe) {
      EXPECT_EQ(vendorId, 0x8086);
      tableIds.insert(deviceId);
    }
  }
  for (uint32_t id = 0; id <= 0xFFFF; ++id) {
    if (_ixgbeMacTypeOf(uint16_t(id)) != kIXGbeUndefined) driverIds.insert(uint16_t(id));
  }
  EXPECT_EQ(tableIds, driverIds);
  EXPECT_EQ(tableIds.size(), 24u);
  for (uint16_t id : {0x1560, 0x1563, 0x15D1}) {
    const PciDeviceInfo* info = _findPciDevice(0x8086, id, 0);
    ASSERT_NE(info, nullptr) << std::hex << id;
    EXPECT_EQ(info->strideOf(0), 4);
  }
  // The 82598 has no MAC class here: it stays with its Windows driver.
  for (uint16_t id : {0x10B6, 0x10C6, 0x10C7, 0x10C8, 0x10DB, 0x10DD, 0x10E1, 0x10EC, 0x10F1, 0x10F4, 0x1508, 0x150B}) {
    EXPECT_EQ(_findPciDevice(0x8086, id, 0), nullptr) << std::hex << id;
    char name[64];
    std::snprintf(name, sizeof name, "PCI\\VEN_8086&DEV_%04X&SUBSYS_00000000\\#01", id);
    EXPECT_STREQ(_classListOf(name).c_str(), "") << name;
  }
}

TEST(IXGbeTables, InterruptThrottleValuesPerMacType) {
  const struct {
    int32_t type;
    uint32_t interval, eitr;
  } cases[] = {
      {1, 0, 0},         {1, 19, 0},           // below one step: no throttling
      {1, 20, 1 << 3},   {1, 1000, 50 << 3},   // 82599: interval / 20
      {1, 10220, 0x1FF << 3}, {1, 100000, 0x1FF << 3},  // capped at the field's 9 bits
      {2, 20, 0},        {2, 21, 1 << 3},      // X540: interval * 100 / 2048
      {2, 1000, 48 << 3}, {3, 2048, 100 << 3}, {3, 1000000, 0x1FF << 3},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(IXGbeMac::eitrValue(c.type, c.interval), c.eitr) << "type " << c.type << " interval " << c.interval;
  }
}

TEST(IXGbeTables, TimeRegistersAsOneValuePerMacType) {
  const struct {
    int32_t type;
    uint32_t lo, hi;
    uint64_t value;
  } cases[] = {
      {1, 0xFFFFFFFF, 0x12, 0x12FFFFFFFFull},        // one 64-bit count
      {2, 5, 0xFFFFFFFF, 0xFFFFFFFF00000005ull},
      {3, 999'999'999, 7, 7'999'999'999ull},          // seconds and nanoseconds
      {0, 1, 1, 0},
  };
  for (const auto& c : cases) EXPECT_EQ(IXGbeMac::convertTime(c.type, c.lo, c.hi), c.value) << c.type;
}

TEST(IXGbeTables, QueueRegistersBelowAndAboveQueue64) {
  using namespace ixgbe;
  const struct {
    uint32_t n, rdbal, rdt, rxdctl, srrctl, dcaRx, tdt;
  } cases[] = {
      {0, 0x1000, 0x1018, 0x1028, 0x2100, 0x2200, 0x6018},
      {15, 0x13C0, 0x13D8, 0x13E8, 0x213C, 0x223C, 0x63D8},
      {16, 0x1400, 0x1418, 0x1428, 0x1414, 0x140C, 0x6418},
      {63, 0x1FC0, 0x1FD8, 0x1FE8, 0x1FD4, 0x1FCC, 0x6FD8},
      {64, 0xD000, 0xD018, 0xD028, 0xD014, 0xD00C, 0x7018},
      {127, 0xDFC0, 0xDFD8, 0xDFE8, 0xDFD4, 0xDFCC, 0x7FD8},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(RDBAL(c.n), c.rdbal) << c.n;
    EXPECT_EQ(RDT(c.n), c.rdt) << c.n;
    EXPECT_EQ(RXDCTL(c.n), c.rxdctl) << c.n;
    EXPECT_EQ(SRRCTL(c.n), c.srrctl) << c.n;
    EXPECT_EQ(DCA_RXCTRL(c.n), c.dcaRx) << c.n;
    EXPECT_EQ(TDT(c.n), c.tdt) << c.n;
  }
}

TEST(IXGbeTables, PhyTypeNamesInOrder) {
  EXPECT_STREQ(IXGbePhy::typeName(0), "UNKNOWN");
  EXPECT_STREQ(IXGbePhy::typeName(IXGbePhy::kAq), "AQ");
  EXPECT_STREQ(IXGbePhy::typeName(IXGbePhy::kSfpPassiveTyco), "SFP_PASSIVE_TYCO");
  EXPECT_STREQ(IXGbePhy::typeName(IXGbePhy::kSfpUnsupported), "SFP_UNSUPPORTED");
  EXPECT_STREQ(IXGbePhy::typeName(IXGbePhy::kGeneric), "GENERIC");
  EXPECT_STREQ(IXGbePhy::typeName(18), "UNKNOWN");
  EXPECT_STREQ(IXGbeEeprom::kindName(IXGbeEeprom::kSpi), "EEPROM_SPI");
  EXPECT_STREQ(IXGbeEeprom::kindName(IXGbeEeprom::kNone), "NONE");
}

}  // namespace
}  // namespace QXC
