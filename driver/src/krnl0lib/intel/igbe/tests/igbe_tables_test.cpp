// The igbe driver's tables: MAC types by device id, advertisement words, the
// multicast hash, interrupt throttle values, time conversion per type, and the
// transmit descriptors byte for byte.
#include "krnl0lib/devices/pcidevicetable.h"
#include "krnl0lib/intel/igbe/igbemac.h"
#include "krnl0lib/intel/igbe/igbequeue.h"
#include "krnl0lib/network/adapterfactory.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <cstring>
#include <set>
#include <vector>

namespace QXC {
namespace {

TEST(IgbeTables, DeviceIdsGiveTheirMacTypeAndOtherFamiliesNone) {
  const struct {
    uint16_t id;
    int32_t type;
  } cases[] = {{0x10A7, 1}, {0x10C9, 2}, {0x1526, 2}, {0x150E, 3}, {0x0438, 3}, {0x1521, 4}, {0x1546, 4},
               {0x1533, 5}, {0x157C, 5}, {0x1539, 6}, {0x0D9F, 7}, {0x125B, 7}, {0x125F, 7}, {0x5503, 7},
               {0x1F40, 0}, {0x10D3, 0}, {0x0000, 0}};
  for (const auto& c : cases) EXPECT_EQ(_igbeMacTypeOf(c.id), c.type) << std::hex << c.id;
  EXPECT_STREQ(_igbeTypeInfo(5).name, "i210");
  EXPECT_EQ(_igbeTypeInfo(4).largestFrame - 4, 9724u) << "the jumbo maximum frame";
  EXPECT_FALSE(_igbeTypeInfo(0).jumbo);
}

// The switch takes a device from Windows by its table kind, and the adapter
// refuses ids outside its MAC table: the two lists must be the same, or a
// switched controller can never be opened (or an openable one, such as most
// I225/I226 variants, never switched).
TEST(IgbeTables, DeviceTableGivesTheGigabitKindToExactlyTheIdsTheDriverOpens) {
  std::set<uint16_t> tableIds, driverIds;
  for (size_t i = 0; i < _pciDeviceCount; ++i) {
    const PciDeviceRecord& r = _pciDevices[i];
    const uint32_t kind = r.info.driverKind;  // packed fields: read by value
    const uint16_t vendorId = r.vendorId, deviceId = r.deviceId;
    if (kind == kKindIntelGbe) {
      EXPECT_EQ(vendorId, 0x8086);
      tableIds.insert(deviceId);
    }
  }
  for (uint32_t id = 0; id <= 0xFFFF; ++id) {
    if (_igbeMacTypeOf(uint16_t(id)) != 0) driverIds.insert(uint16_t(id));
  }
  EXPECT_EQ(tableIds, driverIds);
  EXPECT_EQ(tableIds.size(), 51u);
  // The DH89xxCC's LPC, SATA and SMBus functions are no network controllers,
  // and the I354 and the unprogrammed I210 have no MAC class here: they stay
  // with their Windows drivers.
  for (uint16_t id : {0x2310, 0x2323, 0x2330, 0x1F40, 0x1F41, 0x1F45, 0x1531, 0x15F6, 0x10E2, 0x1509}) {
    EXPECT_EQ(_findPciDevice(0x8086, id, 0), nullptr) << std::hex << id;
    char name[64];
    std::snprintf(name, sizeof name, "PCI\\VEN_8086&DEV_%04X&SUBSYS_00000000\\#01", id);
    EXPECT_STREQ(_classListOf(name).c_str(), "") << name;
  }
}

TEST(IgbeTables, AdvertisementWordsPerConnectionParameters) {
  const struct {
    uint32_t params;
    uint16_t reg4, reg9;
  } cases[] = {
      {0x40001, 0x0801, 0x0200},  // full duplex 1 Gbit/s
      {0x30, 0x05E1, 0x0300},     // both pauses, all speeds, both duplexes
      {0x10, 0x0DE1, 0x0300},     // receive pause only
      {0x20, 0x09E1, 0x0300},     // transmit pause only
      {0x20002, 0x0881, 0x0000},  // half duplex 100 Mbit/s
      {0x30001, 0x0941, 0x0000},  // full duplex 10 and 100 Mbit/s
      {0x4, 0x09E1, 0x1B00},      // forced master
      {0x8, 0x09E1, 0x1300},      // forced slave
  };
  for (const auto& c : cases) {
    uint16_t r4 = 0, r9 = 0;
    IgbePhy::advertisementWords(c.params, &r4, &r9);
    EXPECT_EQ(r4, c.reg4) << std::hex << c.params;
    EXPECT_EQ(r9, c.reg9) << std::hex << c.params;
  }
}

TEST(IgbeTables, MulticastHashUsesTheLastTwelveAddressBits) {
  const uint8_t a[6] = {0x01, 0x00, 0x5E, 0x00, 0x12, 0x34};
  EXPECT_EQ(IgbeMac::multicastHash(a), 0x341u);
  EXPECT_EQ(IgbeMac::multicastHash(a) >> 5, 26u) << "MTA register";
  EXPECT_EQ(IgbeMac::multicastHash(a) & 31, 1u) << "bit";
  const uint8_t b[6] = {0x01, 0x00, 0x5E, 0x7F, 0xFF, 0xFF};
  EXPECT_EQ(IgbeMac::multicastHash(b), 0xFFFu);
}

TEST(IgbeTables, InterruptThrottleFromHundredNanosecondIntervals) {
  const struct {
    uint32_t interval, eitr;
  } cases[] = {{0, 0}, {5, 0}, {9, 0}, {10, 4}, {1000, 400}, {81910, 0x1FFF << 2}, {1'000'000, 0x1FFF << 2}};
  for (const auto& c : cases) EXPECT_EQ(IgbeMac::eitrValue(c.interval), c.eitr) << c.interval;
}

TEST(IgbeTables, TimeRegistersPerMacType) {
  const struct {
    int32_t type;
    uint32_t lo, hi;
    uint64_t value;
  } cases[] = {
      {kIgbe82575, 5, 6, 0},
      {kIgbe82576, 5, 6, 0},
      {kIgbe82580, 0x89ABCDEF, 0x1234, 0x34'89ABCDEFull},  // a 40-bit count
      {kIgbeI350, 1, 0xFF, 0xFF'00000001ull},
      {kIgbeI210, 999'999'999, 2, 2'999'999'999ull},  // seconds and nanoseconds
      {kIgbeI211, 0, 1, 1'000'000'000ull},
      {kIgbeI225, 7, 0, 7},
  };
  for (const auto& c : cases) EXPECT_EQ(IgbeMac::convertTime(c.type, c.lo, c.hi), c.value) << c.type;
}

// A packet record with its frame behind it, as the pools lay them out.
struct PacketBox {
  explicit PacketBox(std::vector<uint8_t> frame) : storage(kPacketHeaderBytes + 2048 + 64) {
    p = reinterpret_cast<Packet*>(storage.data());
    std::memset(static_cast<void*>(p), 0, sizeof(Packet));
    p->data = storage.data() + kPacketHeaderBytes;
    p->dataPhysicalAddress = 0x12345600;
    p->length = uint32_t(frame.size());
    std::memcpy(p->data, frame.data(), frame.size());
  }
  std::vector<uint8_t> storage;
  Packet* p;
};

std::vector<uint8_t> ipv4Frame(int vlanTags) {
  std::vector<uint8_t> f(14 + 4 * vlanTags + 20 + 26, 0);
  int at = 12;
  for (int t = 0; t < vlanTags; ++t, at += 4) f[at] = 0x81, f[at + 2] = 0x00, f[at + 3] = 0x05;
  f[at] = 0x08, f[at + 1] = 0x00;
  uint8_t* ip = &f[at + 2];
  ip[0] = 0x45, ip[3] = 46, ip[8] = 64, ip[9] = 17, ip[10] = 0xAA, ip[11] = 0xBB;
  ip[12] = 169, ip[13] = 254, ip[16] = 169, ip[17] = 254, ip[19] = 2;
  return f;
}

TEST(IgbeDescriptors, GoldenTransmitDescriptors) {
  const struct {
    const char* what;
    int tags;
    bool offload, stamp, ipv6;
    uint8_t bytes[16];
  } cases[] = {
      {"plain", 0, false, false, false,
       // address | length 60 | data type | EOP IFCS RS DEXT | length << 14
       {0x00, 0x56, 0x34, 0x12, 0, 0, 0, 0, 60, 0, 0x30, 0x2B, 0x00, 0x00, 0x0F, 0x00}},
      {"offload", 0, true, false, false,
       // ... | context 0, insert IP checksum
       {0x00, 0x56, 0x34, 0x12, 0, 0, 0, 0, 60, 0, 0x30, 0x2B, 0x80, 0x01, 0x0F, 0x00}},
      {"time stamp", 0, false, true, false,
       // ... | time-stamp request in the type byte
       {0x00, 0x56, 0x34, 0x12, 0, 0, 0, 0, 60, 0, 0x38, 0x2B, 0x00, 0x00, 0x0F, 0x00}},
      {"VLAN offload: summed by the driver", 1, true, false, false,
       {0x00, 0x56, 0x34, 0x12, 0, 0, 0, 0, 64, 0, 0x30, 0x2B, 0x00, 0x00, 0x10, 0x00}},
      {"IPv6 never offloaded", 0, true, false, true,
       {0x00, 0x56, 0x34, 0x12, 0, 0, 0, 0, 60, 0, 0x30, 0x2B, 0x00, 0x00, 0x0F, 0x00}},
  };
  for (const auto& c : cases) {
    std::vector<uint8_t> f = ipv4Frame(c.tags);
    if (c.ipv6) f[12] = 0x86, f[13] = 0xDD;
    PacketBox box(f);
    box.p->vlanLevel = uint32_t(c.tags);
    box.p->insertChecksum = c.offload ? 1 : 0;
    box.p->txTimestampRequest = c.stamp ? 1 : 0;
    uint8_t d[16];
    std::memset(d, 0xEE, 16);
    IgbeTxQueue::fillDescriptor(d, box.p);
    EXPECT_EQ(std::vector<uint8_t>(d, d + 16), std::vector<uint8_t>(c.bytes, c.bytes + 16)) << c.what;
    if (c.tags == 1) {
      const uint8_t* ip = box.p->data + 18;
      uint32_t sum = 0;
      for (int i = 0; i < 20; i += 2) sum += uint32_t(ip[i]) << 8 | ip[i + 1];
      while (sum >> 16) sum = (sum & 0xFFFF) + (sum >> 16);
      EXPECT_EQ(sum, 0xFFFFu) << "the tagged frame carries a correct header checksum";
    }
  }
}

}  // namespace
}  // namespace QXC
