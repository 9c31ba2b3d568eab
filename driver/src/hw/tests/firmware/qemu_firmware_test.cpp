// The ACPI tables of a QEMU q35 machine with four CPUs and an Intel IOMMU,
// read out of its firmware configuration device over qtest, laid into the
// simulated PC's memory as a BIOS would (following QEMU's table-loader
// commands) and read back by the driver's readers.
#include "hw/acpi.h"
#include "hw/bios.h"
#include "machine/firmware_tables.h"
#include "memory_fixture.h"
#include "qemu/qtest.h"

#include <cstring>
#include <map>
#include <string>
#include <vector>

namespace QXC {
namespace {

// One fw_cfg item through the selector (0x510) and data (0x511) ports.
std::vector<uint8_t> fwCfgItem(qemu::QtestMachine& qemu, uint16_t key, size_t length) {
  qemu.out(0x510, 2, key);
  std::vector<uint8_t> bytes(length);
  for (auto& b : bytes) b = uint8_t(qemu.in(0x511, 1));
  return bytes;
}

uint32_t be32(const uint8_t* p) { return uint32_t(p[0]) << 24 | p[1] << 16 | p[2] << 8 | p[3]; }
uint32_t le32(const uint8_t* p) {
  uint32_t v;
  std::memcpy(&v, p, 4);
  return v;
}

class TestRoot : public HwComponent {
 public:
  const char* getName() const override { return "Hardware"; }
  int32_t getId() const override { return 0; }
};

class QemuFirmwareTest : public MemoryFixture {
 protected:
  machine::MachineConfig machineConfig() override { return machine::MachineConfig::standard(2, 2); }
};

TEST_F(QemuFirmwareTest, Q35TablesWithFourCpusAndAnIommu) {
  qemu::QtestMachine qemu({"q35", 4, -1, 128ull << 20, {"-device", "intel-iommu"}});
  ASSERT_TRUE(qemu.running()) << qemu.error();
  // Only QEMU's tables: the machine's own would be found first.
  machine::FirmwareLayout none;
  none.acpi = false;
  none.mpTable = false;
  ASSERT_TRUE(machine::writeFirmwareTables(machine_->memory(), machine_->config(), none));
  auto countBytes = fwCfgItem(qemu, 0x19, 4);
  uint32_t files = be32(countBytes.data());
  ASSERT_GT(files, 0u) << "no fw_cfg answer from QEMU";
  auto directory = fwCfgItem(qemu, 0x19, 4 + size_t(files) * 64);
  std::map<std::string, std::pair<uint16_t, uint32_t>> index;  // name -> key, size
  for (uint32_t i = 0; i < files; ++i) {
    const uint8_t* e = &directory[4 + i * 64];
    index[std::string(reinterpret_cast<const char*>(e + 8))] = {uint16_t(e[4] << 8 | e[5]), be32(e)};
  }
  std::map<std::string, std::vector<uint8_t>> blobs;
  for (const char* name : {"etc/acpi/rsdp", "etc/acpi/tables", "etc/table-loader"}) {
    ASSERT_TRUE(index.count(name)) << name;
    blobs[name] = fwCfgItem(qemu, index[name].first, index[name].second);
  }

  // The loader: allocate each file in its zone, patch pointers, fix sums.
  auto& memory = machine_->memory();
  std::map<std::string, uint64_t> placed;
  std::vector<std::pair<uint64_t, uint64_t>> reserved;
  uint64_t high = 0x1000000, fseg = 0xF0000;
  const auto& loader = blobs["etc/table-loader"];
  for (size_t at = 0; at + 128 <= loader.size(); at += 128) {
    const uint8_t* c = &loader[at];
    uint32_t command = le32(c);
    if (command == 1) {  // allocate: file, alignment, zone
      std::string file(reinterpret_cast<const char*>(c + 4));
      uint32_t align = le32(c + 60);
      uint64_t& cursor = c[64] == 2 ? fseg : high;
      cursor = (cursor + align - 1) / align * align;
      if (c[64] != 2) {
        reserved.push_back({cursor & ~0xFFFull, (blobs[file].size() + 0x1FFF) & ~0xFFFull});
        ASSERT_TRUE(memory.reserve(reserved.back().first, reserved.back().second));
      }
      placed[file] = cursor;
      cursor += blobs[file].size();
    } else if (command == 2) {  // add pointer: dest file, source file, offset, size
      std::string dest(reinterpret_cast<const char*>(c + 4)), source(reinterpret_cast<const char*>(c + 60));
      uint32_t offset = le32(c + 116);
      uint8_t size = c[120];
      uint64_t value = 0;
      std::memcpy(&value, &blobs[dest][offset], size);
      value += placed[source];
      std::memcpy(&blobs[dest][offset], &value, size);
    } else if (command == 3) {  // add checksum: file, offset, start, length
      std::string file(reinterpret_cast<const char*>(c + 4));
      auto& blob = blobs[file];
      uint32_t offset = le32(c + 60), start = le32(c + 64), length = le32(c + 68);
      blob[offset] = 0;
      blob[offset] = machine::checksumFix(&blob[start], length);
    }
  }
  ASSERT_TRUE(placed.count("etc/acpi/rsdp"));
  for (auto& [file, address] : placed)
    std::memcpy(memory.toKernel(address), blobs[file].data(), blobs[file].size());
  // The BIOS data area names the EBDA, which holds no RSDP here.
  auto* bda = static_cast<uint8_t*>(memory.toKernel(0x40E));
  bda[0] = 0xC0;
  bda[1] = 0x9F;

  TestRoot root;
  Bios reader(&root, nullptr, 2);
  ASSERT_EQ(reader._activateTree(), 0);
  ASSERT_EQ(reader.selected, reader.acpi);
  EXPECT_EQ(reader.getCpuCount(false), 4);
  for (int32_t n = 0; n < 4; ++n) EXPECT_EQ(reader.getCpuApicId(n, false), n);
  EXPECT_EQ(reader.getLocalApicAddress(), 0xFEE00000u);
  EXPECT_EQ(reader.getIoApicCount(), 1);
  EXPECT_EQ(reader.getIoApicAddress(0), 0xFEC00000u);
  EXPECT_TRUE(reader.hasHpet());
  EXPECT_EQ(reader.getHpetAddress(), 0xFED00000u);
  EXPECT_TRUE(reader.hasPmTimer());
  // The PM block sits at offset 8 of the ACPI I/O base, which only firmware
  // programs into the LPC bridge: a halting BIOS leaves the base at 0.
  EXPECT_EQ(reader.getPmTimerPort(), 0x8);
  EXPECT_EQ(reader.getPmTimerWidth(), 24);
  EXPECT_EQ(reader.getIommuCount(), 1);
  EXPECT_EQ(reader.getIommuAddress(0), 0xFED90000u);
  // Nor does it enable the PCI Express configuration window, so QEMU writes
  // no MCFG and the query has no area to give.
  uint64_t base = 0, size = 0;
  EXPECT_FALSE(reader.getPciConfigArea(0, &base, &size));
  IrqRoute route{};
  ASSERT_TRUE(reader.routeBusIrq(0, kBusIsa, 0, &route));
  EXPECT_EQ(route.input, 2);
  EXPECT_FALSE(reader.routeBusIrq(2, kBusIsa, 0, &route));
  ASSERT_TRUE(reader.routeBusIrq(9, kBusIsa, 0, &route));
  EXPECT_EQ(route.level, 1);
  for (auto& [address, length] : reserved) memory.free(address, length);
}

}  // namespace
}  // namespace QXC
