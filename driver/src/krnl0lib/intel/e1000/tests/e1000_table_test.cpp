// The PCI device table hands the Pro/1000 driver the controllers it opens:
// every device id of the driver's MAC types has a record of the driver's
// kind, and a record of that kind names a controller the driver opens (but
// for the 82542, the one Pro/1000 it refuses as "not supported").
#include "krnl0lib/devices/pcidevicetable.h"
#include "krnl0lib/intel/e1000/e1000mac.h"
#include "krnl0lib/network/adapterfactory.h"

#include <gtest/gtest.h>

namespace QXC {
namespace {

constexpr uint16_t kIntel = 0x8086;
// The 82542 (the first Pro/1000) is listed, but no MAC type opens it.
constexpr uint16_t k82542 = 0x1000;
// The ICH8's 82562V is a Pro/100 record of the table (first match wins).
constexpr uint16_t kIch8Ife = 0x104C;

TEST(E1000DeviceTable, EveryIdOfAMacTypeIsHandedToTheDriver) {
  int typed = 0;
  for (uint32_t id = 0; id <= 0xFFFF; ++id) {
    const int32_t type = _e1000MacType(uint16_t(id));
    if (type == E1000MacBase::kUndefined) continue;
    ++typed;
    if (id == kIch8Ife) continue;
    const PciDeviceInfo* record = _findPciDevice(kIntel, uint16_t(id), 0);
    ASSERT_NE(record, nullptr) << std::hex << id << " (" << _e1000TypeName(type) << ") has no record";
    EXPECT_EQ(+record->driverKind, uint32_t(kKindIntelPro1000)) << std::hex << id;
  }
  EXPECT_EQ(typed, 118);
}

TEST(E1000DeviceTable, EveryRecordOfTheDriversKindNamesAControllerItOpens) {
  int records = 0;
  for (size_t i = 0; i < _pciDeviceCount; ++i) {
    const PciDeviceRecord& r = _pciDevices[i];
    const uint32_t kind = r.info.driverKind;  // packed fields: read by value
    const uint16_t vendorId = r.vendorId, deviceId = r.deviceId;
    if (kind != kKindIntelPro1000) continue;
    ++records;
    EXPECT_EQ(vendorId, kIntel);
    if (deviceId == k82542) {
      EXPECT_EQ(_e1000MacType(deviceId), E1000MacBase::kUndefined);
      continue;
    }
    const int32_t type = _e1000MacType(deviceId);
    EXPECT_NE(type, E1000MacBase::kUndefined) << std::hex << deviceId << " is refused at open";
    EXPECT_NE(type, E1000MacBase::k80003Es2Lan) << std::hex << deviceId;
  }
  EXPECT_EQ(records, 118);
}

}  // namespace
}  // namespace QXC
