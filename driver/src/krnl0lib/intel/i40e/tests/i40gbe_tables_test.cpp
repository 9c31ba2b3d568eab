// The 40 GbE driver's formats: queue contexts byte for byte, the link word
// of a link status answer, the Set PHY Config parameters, the counter
// differences across a wrap, and the route from the device table to the
// adapter class.
#include "cpl/errorreport.h"
#include "krnl0lib/devices/pcidevicetable.h"
#include "krnl0lib/intel/i40e/i40gbemac.h"
#include "krnl0lib/intel/i40e/i40gbequeue.h"
#include "krnl0lib/intel/i40e/intel40gbenicadapter.h"
#include "krnl0lib/network/adapterfactory.h"
#include "root/composition.h"

#include <gtest/gtest.h>

#include <cstring>
#include <vector>

namespace QXC {
namespace {

std::vector<uint8_t> bytes(const uint8_t* p, size_t n) { return std::vector<uint8_t>(p, p + n); }

TEST(I40GbeTables, ReceiveQueueContextBytes) {
  const struct {
    int32_t bufferSize;
    uint8_t expected[32];
  } cases[] = {
      {2048,
       {0, 0, 0, 0,              // bits 0-31 unused
        0xC0, 0x8A, 0x46, 0x02,  // ring 0x123456000 / 128 from bit 32
        0, 0, 0, 0,              // rest of the base
        0x20,                    // ring size 4096 (bits 89-101)
        0x04,                    // buffer 2048 / 128 (bits 102-108)
        0xA0,                    // bits 117 (strip CRC) and 119
        0, 0, 0, 0, 0, 0, 0, 0,
        0x02,                    // largest frame 2048 (bits 174-187)
        0x40, 0x02,              // bits 198 and 201
        0, 0, 0, 0, 0, 0}},
      {9728,
       {0, 0, 0, 0, 0xC0, 0x8A, 0x46, 0x02, 0, 0, 0, 0, 0x20,
        0x13,                    // 9728 / 128 = 76
        0xA0, 0, 0, 0, 0, 0, 0, 0,
        0x80, 0x09,              // 9728 in bits 174-187
        0x40, 0x02, 0, 0, 0, 0, 0, 0}},
  };
  for (const auto& c : cases) {
    uint8_t context[32];
    std::memset(context, 0xEE, sizeof context);
    I40GbeRxQueue::buildContext(context, 0x123456000ull, 4096, c.bufferSize);
    EXPECT_EQ(bytes(context, 32), bytes(c.expected, 32)) << c.bufferSize;
  }
}

TEST(I40GbeTables, TransmitQueueContextBytes) {
  for (bool ptp : {false, true}) {
    uint8_t context[128];
    std::memset(context, 0xEE, sizeof context);
    I40GbeTxQueue::buildContext(context, 0x123456000ull, 4096, ptp, 0x1A5);
    uint8_t expected[128] = {};
    expected[3] = 0x40;                                                               // bit 30: new context
    expected[4] = 0xC0, expected[5] = 0x8A, expected[6] = 0x46, expected[7] = 0x02;  // ring / 128
    expected[11] = ptp ? 0x04 : 0x00;                                                 // bit 90: time stamps
    expected[21] = 0x20;                                                              // ring size 4096
    expected[122] = 0x50, expected[123] = 0x1A;  // queue set handle 0x1A5 in bits 980-989
    EXPECT_EQ(bytes(context, 128), bytes(expected, 128)) << "ptp " << ptp;
  }
}

TEST(I40GbeTables, LinkWordFromLinkStatusBytes) {
  const struct {
    uint8_t speed, info, negotiation;
    uint32_t word;
    bool invalid;
  } cases[] = {
      {0x08, 0x00, 0x00, 0x000000, false},  // link down: nothing else counts
      {0x04, 0x01, 0x00, 0x040001, false},  // 1 Gbit/s
      {0x08, 0x01, 0x00, 0x200001, false},  // 10 Gbit/s
      {0x40, 0x01, 0x00, 0x400001, false},  // 25 Gbit/s
      {0x10, 0x01, 0x00, 0x800001, false},  // 40 Gbit/s
      {0x08, 0x01, 0x08, 0x200041, false},  // forward error correction
      {0x08, 0x01, 0x20, 0x200021, false},  // transmit pause
      {0x08, 0x01, 0x40, 0x200011, false},  // receive pause
      {0x08, 0x01, 0x68, 0x200071, false},
      {0x02, 0x01, 0x00, 0x000001, true},   // 100 Mbit/s is not a speed of the family
      {0x20, 0x01, 0x60, 0x000031, true},   // 20 Gbit/s neither
  };
  for (const auto& c : cases) {
    I40GbeCommand status{};
    auto* b = reinterpret_cast<uint8_t*>(&status);
    b[18] = 0x0D, b[19] = c.speed, b[20] = c.info, b[21] = c.negotiation;
    bool invalid = !c.invalid;
    EXPECT_EQ(_i40gbeLinkWord(status, &invalid), c.word) << std::hex << int(c.speed) << " " << int(c.negotiation);
    EXPECT_EQ(invalid, c.invalid);
  }
}

TEST(I40GbeTables, SetPhyConfigFromAbilitiesAndConnectionParameters) {
  uint8_t abilities[24];
  for (int i = 0; i < 24; ++i) abilities[i] = uint8_t(0x10 + i);
  abilities[5] = 0xFF;
  const struct {
    uint32_t params;
    uint8_t byte21, byte30;
  } cases[] = {{0x00, 0x0C, 0x00}, {0x10, 0x0E, 0x00}, {0x20, 0x0D, 0x00}, {0x70, 0x0F, 0x10}};
  for (const auto& c : cases) {
    I40GbeCommand command{};
    _i40gbePhyConfig(&command, abilities, c.params);
    const auto* b = reinterpret_cast<const uint8_t*>(&command);
    const uint8_t expected[16] = {0x10, 0x11, 0x12, 0x13,  // PHY types
                                  0x14,                    // link speeds
                                  c.byte21,                // auto-negotiation kept, pauses from the parameters
                                  0x16, 0x17,              // bytes 6-7
                                  0x18, 0x19, 0x1A, 0x1B,  // bytes 8-11
                                  0x00, 0x1D,              // byte 28 zero, byte 29 = abilities byte 13
                                  c.byte30, 0x00};
    EXPECT_EQ(bytes(b + 16, 16), bytes(expected, 16)) << std::hex << c.params;
  }
}

TEST(I40GbeTables, CounterDifferencesWrapAtTheirWidth) {
  const struct {
    uint64_t now, before;
    uint32_t bits;
    uint64_t delta;
  } cases[] = {
      {100, 40, 48, 60},
      {5, (1ull << 48) - 3, 48, 8},  // a 48-bit pair that wrapped
      {1, 0xFFFFFFFFull, 32, 2},
      {0x1'0000'0005ull, 0xFFFF'FFFE, 32, 7},  // 32-bit counter: high bits ignored
      {3, 3, 48, 0},
  };
  for (const auto& c : cases) EXPECT_EQ(_counterDelta(c.now, c.before, c.bits), c.delta) << c.now << " " << c.before;
}

TEST(I40GbeTables, DeviceTableRoutesTheFamilyToTheFactorysFortyGigabitDriver) {
  const struct {
    uint16_t id;
    const char* text;  // null: the table's own wording
  } cases[] = {
      {0x1572, nullptr},
      {0x1583, nullptr},
      {0x1584, "Intel XL710 (40GBit) Ethernet Controller"},
      {0x1585, "Intel XL710 (40GBit) Ethernet Controller"},
      {0x1589, "Intel X710-T4 (10GBit) Ethernet Controller"},
      {0x158B, "Intel XXV710 (25GBit) Ethernet Controller"},
      {0x37D0, "Intel X722 (10GBit) Ethernet Controller"},
      {0x37D3, "Intel X722 (10GBit) Ethernet Controller"},
  };
  for (const auto& c : cases) {
    const PciDeviceInfo* info = _findPciDevice(0x8086, c.id, 0);
    ASSERT_NE(info, nullptr) << std::hex << c.id;
    const uint32_t kind = info->driverKind;  // packed: by value
    EXPECT_EQ(kind, uint32_t(kKindIntel40Gbe)) << std::hex << c.id;
    EXPECT_EQ(info->strideOf(0), 4);
    if (c.text != nullptr) {
      EXPECT_STREQ(info->description, c.text);
    }
  }
  // The driver entry installs the controller constructors into the factory.
  _installDriverComposition();
  int count = 0;
  const AdapterDriverRow* rows = _adapterDriverTable(&count);
  const AdapterDriverRow* row = nullptr;
  for (int i = 0; i < count; ++i) {
    if (rows[i].driverKind == kKindIntel40Gbe) row = &rows[i];
  }
  ASSERT_NE(row, nullptr);
  EXPECT_STREQ(row->className, "Intel40GbeNicAdapter");
  EXPECT_EQ(row->construct, &Intel40GbeNicAdapter::construct);
}

}  // namespace
}  // namespace QXC
