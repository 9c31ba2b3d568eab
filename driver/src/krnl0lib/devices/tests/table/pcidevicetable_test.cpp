/*
 * Checks the driver's device tables and their lookup functions, first on their own and then
 * against the system's pci.ids list. The first tests pin the packed byte layout of a record, the
 * class lists that go with the driver kinds and the results of single lookups by id or by device
 * name. The PciIdsTest cases parse pci.ids once, share the result and compare in both directions,
 * from the table to the list and from the list to the table. Lookups follow one rule: the first
 * record in table order with matching ids and a subsystem of 0 or the queried value wins.
 */
#include "krnl0lib/devices/pcidevicetable.h"

#include <gtest/gtest.h>

#include <cctype>
#include <cstring>
#include <fstream>
#include <map>
#include <regex>
#include <set>
#include <string>
#include <vector>

namespace {

using namespace QXC;

// ---- records ----------------------------------------------------------------------

TEST(PciDeviceTable, RecordsAreTheirBytes) {
  // The layout is checked through raw bytes, so a lost packing attribute or a reordered member
  // fails here even though code that uses the member names would still compile.
  const PciDeviceRecord& first = _pciDevices[0];
  const auto* bytes = reinterpret_cast<const uint8_t*>(&first);
  const uint8_t ids[8] = {0x8A, 0x01, 0x06, 0x01, 0, 0, 0, 0};  // 018A:0106, any subsystem
  EXPECT_EQ(std::memcmp(bytes, ids, 8), 0);
  // The pointer is copied out with memcpy because a packed record gives no alignment: the
  // description pointer further down starts at offset 20, which is not a multiple of 8.
  const char* classList;
  std::memcpy(&classList, bytes + 8, 8);
  EXPECT_STREQ(classList, "NET");
  uint32_t kind;
  std::memcpy(&kind, bytes + 16, 4);
  EXPECT_EQ(kind, 0x1u);
  const char* description;
  std::memcpy(&description, bytes + 20, 8);
  EXPECT_STREQ(description, "Realtek 8139 (100MBit) Ethernet Controller");
  EXPECT_EQ(bytes[28], 0) << "32-bit DMA";
  // Two pairs of little-endian 32-bit values, each a BAR number and its stride: BAR 0 with stride
  // 1, then BAR 1 with stride 1. They start at the odd offset 33, which only a packed record
  // allows.
  const uint8_t widths[16] = {0, 0, 0, 0, 1, 0, 0, 0, 1, 0, 0, 0, 1, 0, 0, 0};  // {0, 1}, {1, 1}
  EXPECT_EQ(std::memcmp(bytes + 33, widths, 16), 0);
  // The distance between two neighbours is the full record size. 89 is odd, so no padding follows
  // a record either.
  EXPECT_EQ(reinterpret_cast<const uint8_t*>(&_pciDevices[1]) - bytes, 89);
}

TEST(PciDeviceTable, StrideOfABar) {
  // The subsystem argument has the subsystem device in the high half and the subsystem vendor in
  // the low half: 0x00028086 is device 0002 of vendor 8086.
  const PciDeviceInfo* e810 = _findPciDevice(0x8086, 0x1592, 0x00028086);
  ASSERT_NE(e810, nullptr);
  EXPECT_EQ(e810->strideOf(0), 4);
  EXPECT_EQ(e810->strideOf(1), -1) << "a BAR the list does not name";
  EXPECT_EQ(e810->strideOf(3), 4);
}

// Every class list and driver kind the table uses is one the driver knows.
TEST(PciDeviceTable, KindsCarryTheirClassLists) {
  // The key is the whole class list string, so "ECAT,NET" is an entry of its own and its kind 0xA
  // is not accepted under "NET" or "ECAT".
  const std::map<std::string, std::set<uint32_t>> classes = {
      {"NET", {0x1, 0x2, 0x3, 0x4, 0x5, 0x6, 0x7, 0x8, 0xB}},
      {"ECAT", {0x9, 0x37, 0x38}},
      {"ECAT,NET", {0xA}},
      {"PCIMI", {0xC}},
      {"MF", {0xD, 0xE, 0x2A, 0x2B, 0x2C, 0x2D, 0x2E, 0x2F, 0x30, 0x31}},
      {"UART,LIN", {0xF, 0x10, 0x11, 0x12, 0x13, 0x16, 0x17, 0x18, 0x19, 0x1A, 0x1C, 0x1D, 0x1E, 0x1F, 0x20}},
      {"XLPT", {0x21}},
      {"CAN", {0x22, 0x23, 0x24, 0x25, 0x26, 0x27, 0x28}},
      {"PBUS", {0x36}},
      {"XHCI", {0x39}},
      {"DISK", {0x3A}},
      {"CAN,FLEXRAY", {0x3B, 0x3C}},
      {"", {0x0}},
  };
  for (size_t i = 0; i < _pciDeviceCount; ++i) {
    const PciDeviceRecord& r = _pciDevices[i];
    auto it = classes.find(r.info.classList);
    // An unknown class list has to end the test here, since the next check dereferences the
    // iterator.
    ASSERT_NE(it, classes.end()) << "record " << i << " class " << r.info.classList;
    const uint32_t kind = r.info.driverKind;  // a packed field: read by value
    EXPECT_TRUE(it->second.count(kind)) << "record " << i << " kind " << kind;
    if (r.info.driverKind == 0) {
      EXPECT_EQ(int(r.info.interruptMode), -1) << "bridges connect no interrupt";
    }
  }
}

// ---- lookups --------------------------------------------------------------------------

TEST(PciDeviceTable, Lookups) {
  // An empty classList is the expected answer for a name that matches no record.
  struct Case {
    const char* name;
    const char* classList;
  } cases[] = {
      {"PCI\\VEN_8086&DEV_1592&SUBSYS_00028086&REV_02\\#01", "NET"},  // E810 with its subsystem
      {"PCI\\VEN_8086&DEV_1592&SUBSYS_00018086\\#01", ""},            // another subsystem: none
      {"PCI\\VEN_8086&DEV_1592", ""},                                 // no SUBSYS_: subsystem 0
      {"PCI\\VEN_8086&DEV_1533&SUBSYS_12345678", "NET"},              // record without subsystem
      {"PCI\\ven_1974&dev_0019", "CAN,FLEXRAY"},                      // prefixes in lower case
      {"PCI\\VEN_10B5&DEV_9050&SUBSYS_114E10B5", "MF"},               // told apart by subsystem
      {"PCI\\VEN_10B5&DEV_9050&SUBSYS_106710B5", "CAN"},
      {"PCI\\VEN_10B5&DEV_9050", ""},
      {"ACPI\\VEN_PNP&DEV_0501\\1", "UART,LIN"},
      {"ROOT\\pnp0501\\0000", "UART,LIN"},
      {"ACPI\\PNP0400\\0", "PCI,XLPT"},
      {"XHCI\\VID_0B95&PID_1790\\#01", "NET"},
      {"XHCI\\VID_0B95&PID_1791\\#01", ""},
      {"USB\\VID_0000&PID_0000", "DUMMY"},
      {"USB\\VID_0B95&PID_1790", ""},  // the USB table is not the XHCI table
      {"pci\\VEN_8086&DEV_1533", ""},  // the bus prefix is case-sensitive
      {"", ""},
  };
  // EXPECT rather than ASSERT lets the remaining names run after a mismatch, and the name printed
  // with it tells which one failed.
  for (const Case& c : cases) EXPECT_STREQ(_classListOf(c.name).c_str(), c.classList) << c.name;
  EXPECT_STREQ(_classListOf(nullptr).c_str(), "");

  // The XHCI lookup is asked directly, since the class list alone would not show which driver kind
  // the record carries.
  const UsbDeviceRecord* asix = _findXhciDevice(0x0B95, 0x1790);
  ASSERT_NE(asix, nullptr);
  EXPECT_EQ(+asix->driverKind, 0x1005u);  // packed: by value
  const PciDeviceInfo* named = _findNamedDevice("PCMCIA\\CF_CARD-GENERIC-A569\\1");
  ASSERT_NE(named, nullptr);
  EXPECT_EQ(+named->driverKind, 0x1Bu);
  EXPECT_EQ(named->strideOf(0), 1);
}

TEST(PciDeviceTable, FirstMatchWinsOverALaterSpecificRecord) {
  // 10E8:8406 is listed without and then with a subsystem id.
  const PciDeviceInfo* generic = _findPciDevice(0x10E8, 0x8406, 0);
  // 0x840610E8 is the exact subsystem of the later record, yet the earlier one without a subsystem
  // also fits and is reached first. Moving the specific record ahead of it in the table would
  // change this result.
  const PciDeviceInfo* specific = _findPciDevice(0x10E8, 0x8406, 0x840610E8);
  ASSERT_NE(generic, nullptr);
  EXPECT_EQ(specific, generic);
}

// ---- the table against pci.ids -----------------------------------------------------

constexpr const char* kPciIds = "/usr/share/misc/pci.ids";

// What the tests need from pci.ids, keyed by vendor and device id. A subsystem is stored as device
// << 16 | vendor, the same form that _findPciDevice takes.
struct PciIds {
  std::map<std::pair<uint16_t, uint16_t>, std::string> devices;
  std::map<std::pair<uint16_t, uint16_t>, std::vector<uint32_t>> subsystems;  // SUBSYS_ form
  std::set<uint16_t> vendors;
};

// Reads the list by indentation: no tab starts a vendor, one tab a device of that vendor, two tabs
// a subsystem of that device. A file that cannot be opened gives empty maps, which the size checks
// in the tests then report.
PciIds readPciIds() {
  PciIds ids;
  std::ifstream in(kPciIds);
  std::string line;
  // Both carry over from line to line, because a device line does not repeat its vendor and a
  // subsystem line repeats neither.
  long vendor = -1, device = -1;
  while (std::getline(in, line)) {
    // This has to come before the vendor branch: "C 02" would parse as hexadecimal up to the space
    // and enter the class as vendor 0x000C.
    if (line.rfind("C ", 0) == 0) break;  // the class list follows the devices
    if (line.empty() || line[0] == '#') continue;
    if (line[0] != '\t') {
      vendor = std::stol(line.substr(0, 4), nullptr, 16);
      ids.vendors.insert(uint16_t(vendor));
    } else if (line.size() > 1 && line[1] != '\t') {
      device = std::stol(line.substr(1, 4), nullptr, 16);
      // In "\t1592  Name" the id takes positions 1 to 4 and two spaces follow, so the name starts
      // at 7.
      ids.devices[{uint16_t(vendor), uint16_t(device)}] = line.substr(7);
    } else {
      const uint32_t subVendor = uint32_t(std::stoul(line.substr(2, 4), nullptr, 16));
      const uint32_t subDevice = uint32_t(std::stoul(line.substr(7, 4), nullptr, 16));
      // "\t\t8086 0002" gives subVendor 0x8086 and subDevice 0x0002, stored as 0x00028086.
      ids.subsystems[{uint16_t(vendor), uint16_t(device)}].push_back(subDevice << 16 | subVendor);
    }
  }
  return ids;
}

// Holds one parsed copy of pci.ids for the whole suite, so the large file is not read again for
// each test. The tests only read it.
class PciIdsTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    ids_ = new PciIds(readPciIds());
  }
  static void TearDownTestSuite() {
    delete ids_;
    ids_ = nullptr;
  }
  static PciIds* ids_;
};
PciIds* PciIdsTest::ids_ = nullptr;

// Gigabit and 10 GbE ids the igbe and ixgbe drivers open that pci.ids does
// not list (yet).
const std::set<std::pair<uint16_t, uint16_t>> kNotYetInPciIds = {
    {0x8086, 0x125D}, {0x8086, 0x125E}, {0x8086, 0x125F}, {0x8086, 0x1534}, {0x8086, 0x1535}, {0x8086, 0x1546},
    {0x8086, 0x15F7}, {0x8086, 0x15F8}, {0x8086, 0x15FD}, {0x8086, 0x3100}, {0x8086, 0x3101}, {0x8086, 0x3102},
    {0x8086, 0x5503},
    {0x8086, 0x000C}, {0x8086, 0x0470}, {0x8086, 0x11A9}, {0x8086, 0x154F}, {0x8086, 0x17D0}, {0x8086, 0x1F72},
};

// Keeps the exception list honest from both sides: an entry has to be in the driver's table, and
// it has to be absent from pci.ids. Querying with subsystem 0 means that the record must be one
// without a subsystem.
TEST_F(PciIdsTest, IdsExcusedFromPciIdsAreTableRecordsPciIdsLacks) {
  for (const auto& [vendorId, deviceId] : kNotYetInPciIds) {
    EXPECT_NE(_findPciDevice(vendorId, deviceId, 0), nullptr) << std::hex << vendorId << ":" << deviceId;
    EXPECT_EQ(ids_->devices.count({vendorId, deviceId}), 0u)
        << std::hex << vendorId << ":" << deviceId << " is in pci.ids now: check it there instead";
  }
}

// The devices of the network, USB and disk families are what pci.ids says
// they are: a mistyped id would name another device, or none.
TEST_F(PciIdsTest, ListedDevicesAreOfTheirClass) {
  // With a missing or cut-off list the comparisons below would say nothing about the table, so the
  // test stops here.
  ASSERT_GT(ids_->devices.size(), 10000u) << kPciIds << " is installed by scripts/bootstrap (Debian pci.ids)";
  const std::map<std::string, std::regex> names = {
      {"NET", std::regex("rtl|81xx|ethernet|network|gigabit|lan|connection|fast|10/100|8139|nic|adapter|pro/100|"
                         "825[0-9]{2}|controller|x5[0-9]{2}|x7[0-9]{2}|pci|pcie|dfe|e810",
                         std::regex::icase)},
      {"XHCI", std::regex("xhci|usb", std::regex::icase)},
      {"DISK", std::regex("nvme|ssd|storage|flash|controller|disk", std::regex::icase)},
  };
  size_t checked = 0;
  for (size_t i = 0; i < _pciDeviceCount; ++i) {
    const PciDeviceRecord& r = _pciDevices[i];
    const uint16_t vendorId = r.vendorId, deviceId = r.deviceId;  // packed fields: read by value
    auto pattern = names.find(r.info.classList);
    auto known = ids_->devices.find({vendorId, deviceId});
    // For these two vendors an id that pci.ids lacks is an error whatever the class, unless it is
    // excused above. Ids of other vendors that the list lacks are passed over.
    if ((vendorId == 0x8086 || vendorId == 0x10EC) && !kNotYetInPciIds.count({vendorId, deviceId})) {
      EXPECT_NE(known, ids_->devices.end()) << std::hex << vendorId << ":" << deviceId << " not in pci.ids";
    }
    if (pattern == names.end() || known == ids_->devices.end()) continue;
    EXPECT_TRUE(std::regex_search(known->second, pattern->second))
        << std::hex << vendorId << ":" << deviceId << " is \"" << known->second << "\", listed as "
        << r.info.classList;
    ++checked;
  }
  // Guards against a loop that skips nearly everything and so passes without having compared much.
  EXPECT_GT(checked, 300u);
}

// Every vendor/device pair of pci.ids, with no subsystem and with each
// subsystem pci.ids lists for it, finds the first record with its ids whose
// subsystem is 0 or equal, and nothing when there is none.
TEST_F(PciIdsTest, EveryListedPairFindsItsFirstMatchingRecord) {
  // The expected answer is worked out by a plain search of its own, independent of how
  // _findPciDevice finds its record.
  std::multimap<std::pair<uint16_t, uint16_t>, const PciDeviceRecord*> byIds;
  for (size_t i = 0; i < _pciDeviceCount; ++i) {
    const PciDeviceRecord& r = _pciDevices[i];
    byIds.insert({{uint16_t(r.vendorId), uint16_t(r.deviceId)}, &r});  // packed fields: read by value
  }
  size_t found = 0, queries = 0;
  for (const auto& [pair, name] : ids_->devices) {
    // 0 stands for a query without a subsystem and is tried for each pair, even if pci.ids lists
    // no subsystems for it.
    std::vector<uint32_t> subsystems = {0};
    auto listed = ids_->subsystems.find(pair);
    if (listed != ids_->subsystems.end()) subsystems.insert(subsystems.end(), listed->second.begin(), listed->second.end());
    for (uint32_t subsystem : subsystems) {
      const PciDeviceRecord* expected = nullptr;
      auto [from, to] = byIds.equal_range(pair);
      for (auto it = from; it != to; ++it) {  // multimap keeps insertion (table) order
        if (it->second->subsystem() == 0 || it->second->subsystem() == subsystem) {
          expected = it->second;
          break;
        }
      }
      const PciDeviceInfo* got = _findPciDevice(pair.first, pair.second, subsystem);
      ++queries;
      // Compares addresses, not contents: two records with equal data would still be told apart,
      // so the position in the table is checked too.
      ASSERT_EQ(got, expected != nullptr ? &expected->info : nullptr)
          << std::hex << pair.first << ":" << pair.second << " subsystem " << subsystem << " (" << name << ")";
      if (got != nullptr) ++found;
      // The same query through a device name.
      char text[96];
      // Pair 8086:1592 with subsystem 0x00028086 becomes
      // PCI\VEN_8086&DEV_1592&SUBSYS_00028086&REV_01\#01, 48 characters, which the buffer holds
      // with room to spare.
      std::snprintf(text, sizeof text, "PCI\\VEN_%04X&DEV_%04X&SUBSYS_%08X&REV_01\\#01", pair.first, pair.second,
                    subsystem);
      ASSERT_STREQ(_classListOf(text).c_str(), got != nullptr ? got->classList : "") << text;
    }
  }
  EXPECT_GT(queries, 30000u);
  EXPECT_GT(found, 300u) << "the table's supported devices are found through pci.ids' pairs";
}

}  // namespace
