// The ACPI tables of a QEMU q35 machine with four CPUs and an Intel IOMMU,
// read out of its firmware configuration device over qtest, laid into the
// simulated PC's memory as a BIOS would (following QEMU's table-loader
// commands) and read back by the driver's readers.
#include "hw/acpi.h"
#include "hw/bios.h"
#include "machine/firmware_tables.h"
#include "memory_fixture.h"

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <fstream>
#include <map>
#include <string>
#include <vector>

extern char** environ;

namespace QXC {
namespace {

// qtest over a pipe pair: one request line, one "OK ..." answer line.
class Qtest {
 public:
  explicit Qtest(const std::string& bios) {
    int toQemu[2], fromQemu[2];
    if (pipe(toQemu) != 0 || pipe(fromQemu) != 0) return;
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, toQemu[0], 0);
    posix_spawn_file_actions_adddup2(&actions, fromQemu[1], 1);
    posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
    std::vector<std::string> args = {"qemu-system-x86_64", "-machine", "q35", "-accel", "tcg", "-smp", "4",
                                     "-device", "intel-iommu", "-bios", bios, "-m", "128M", "-display", "none",
                                     "-nodefaults", "-S", "-qtest", "stdio", "-qtest-log", "/dev/null"};
    std::vector<char*> argv;
    for (auto& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    if (posix_spawnp(&pid_, argv[0], &actions, nullptr, argv.data(), environ) != 0) pid_ = -1;
    posix_spawn_file_actions_destroy(&actions);
    close(toQemu[0]);
    close(fromQemu[1]);
    out_ = fdopen(toQemu[1], "w");
    in_ = fdopen(fromQemu[0], "r");
  }
  ~Qtest() {
    if (out_) fclose(out_);
    if (in_) fclose(in_);
    if (pid_ > 0) {
      kill(pid_, SIGTERM);
      waitpid(pid_, nullptr, 0);
    }
  }
  bool running() const { return pid_ > 0; }

  std::string command(const std::string& line) {
    fprintf(out_, "%s\n", line.c_str());
    fflush(out_);
    char buffer[256];
    while (fgets(buffer, sizeof(buffer), in_) != nullptr) {
      if (std::strncmp(buffer, "OK", 2) == 0) return buffer;
      if (std::strncmp(buffer, "FAIL", 4) == 0 || std::strncmp(buffer, "ERR", 3) == 0) return "";
    }
    return "";
  }
  uint8_t inb(uint16_t port) {
    std::string answer = command("inb 0x" + hex(port));
    return answer.size() > 3 ? uint8_t(std::stoul(answer.substr(3), nullptr, 16)) : 0;
  }
  void outw(uint16_t port, uint16_t value) { command("outw 0x" + hex(port) + " 0x" + hex(value)); }

  // A fw_cfg item through the selector (0x510) and data (0x511) ports.
  std::vector<uint8_t> item(uint16_t key, size_t length) {
    outw(0x510, key);
    std::vector<uint8_t> bytes(length);
    for (auto& b : bytes) b = inb(0x511);
    return bytes;
  }

 private:
  static std::string hex(unsigned v) {
    char b[16];
    snprintf(b, sizeof(b), "%x", v);
    return b;
  }
  pid_t pid_ = -1;
  FILE* out_ = nullptr;
  FILE* in_ = nullptr;
};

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
  std::string bios = ::testing::TempDir() + "h11-halt.bin";
  {
    // Reset vector: cli; hlt; jmp back to the hlt.
    std::vector<uint8_t> image(65536, 0xF4);
    const uint8_t reset[] = {0xFA, 0xF4, 0xEB, 0xFD};
    std::memcpy(&image[0xFFF0], reset, sizeof(reset));
    std::ofstream(bios, std::ios::binary).write(reinterpret_cast<char*>(image.data()), image.size());
  }
  Qtest qemu(bios);
  ASSERT_TRUE(qemu.running()) << "qemu-system-x86_64 could not be started";
  auto countBytes = qemu.item(0x19, 4);
  uint32_t files = be32(countBytes.data());
  ASSERT_GT(files, 0u) << "no fw_cfg answer from QEMU";
  auto directory = qemu.item(0x19, 4 + size_t(files) * 64);
  std::map<std::string, std::pair<uint16_t, uint32_t>> index;  // name -> key, size
  for (uint32_t i = 0; i < files; ++i) {
    const uint8_t* e = &directory[4 + i * 64];
    index[std::string(reinterpret_cast<const char*>(e + 8))] = {uint16_t(e[4] << 8 | e[5]), be32(e)};
  }
  std::map<std::string, std::vector<uint8_t>> blobs;
  for (const char* name : {"etc/acpi/rsdp", "etc/acpi/tables", "etc/table-loader"}) {
    ASSERT_TRUE(index.count(name)) << name;
    blobs[name] = qemu.item(index[name].first, index[name].second);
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
