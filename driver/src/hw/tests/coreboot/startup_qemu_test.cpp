// The start-up page, boot pager and 64-bit stage run for real: QEMU (TCG)
// gets the simulated machine's physical memory as its RAM, so the page tables
// and code sit at the physical addresses the driver gave them. A 64 KB BIOS
// only jumps to the start-up page's segment at offset 0, which is where a
// start-up IPI leaves a core. Once the processor halts, its registers are read
// through the QEMU monitor and the progress byte from the shared memory.
#include "hw/coreboot.h"
#include "hw/memory.h"
#include "hw/pager.h"
#include "memory_fixture.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <fcntl.h>
#include <spawn.h>
#include <string>
#include <sys/socket.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>
#include <vector>

extern char** environ;

namespace QXC {
namespace {

std::string tempDir() {
  const char* dir = std::getenv("TMPDIR");
  std::string base = std::string(dir != nullptr && *dir != '\0' ? dir : "/tmp") + "/startup-qemu-XXXXXX";
  return mkdtemp(base.data()) != nullptr ? base : std::string();
}

// QEMU with a BIOS that jumps to segment:0 and a monitor on a Unix socket.
class QemuRun {
 public:
  QemuRun(int memoryFd, uint64_t memorySize, uint16_t segment) {
    dir_ = tempDir();
    if (dir_.empty()) return;
    const std::string bios = dir_ + "/bios.bin";
    std::vector<uint8_t> image(0x10000, 0xF4);
    const uint8_t jump[] = {0xEA, 0x00, 0x00, uint8_t(segment), uint8_t(segment >> 8)};  // jmp segment:0
    std::copy(std::begin(jump), std::end(jump), image.begin() + 0xFFF0);
    FILE* f = std::fopen(bios.c_str(), "wb");
    if (f == nullptr) return;
    const bool written = std::fwrite(image.data(), 1, image.size(), f) == image.size();
    std::fclose(f);
    if (!written) return;
    socket_ = dir_ + "/monitor";
    const std::string size = std::to_string(memorySize >> 20) + "M";
    const std::string backend = "memory-backend-file,id=ram,size=" + size + ",share=on,mem-path=/proc/" +
                                std::to_string(getpid()) + "/fd/" + std::to_string(memoryFd);
    std::vector<std::string> args = {"qemu-system-x86_64", "-accel", "tcg", "-machine", "pc,memory-backend=ram",
                                     "-m", size, "-object", backend, "-bios", bios, "-display", "none",
                                     "-nodefaults", "-no-reboot", "-monitor",
                                     "unix:" + socket_ + ",server=on,wait=off"};
    std::vector<char*> argv;
    for (std::string& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
    if (posix_spawnp(&pid_, argv[0], &actions, nullptr, argv.data(), environ) != 0) pid_ = -1;
    posix_spawn_file_actions_destroy(&actions);
  }

  ~QemuRun() {
    if (monitor_ >= 0) {
      command("quit");
      close(monitor_);
    }
    if (pid_ > 0) {
      // Bounded: a QEMU that did not take "quit" is ended.
      for (int i = 0; i < 200 && waitpid(pid_, nullptr, WNOHANG) == 0; ++i) usleep(10000);
      if (waitpid(pid_, nullptr, WNOHANG) == 0) {
        kill(pid_, SIGKILL);
        waitpid(pid_, nullptr, 0);
      }
    }
    if (!socket_.empty()) unlink(socket_.c_str());
    if (!dir_.empty()) {
      unlink((dir_ + "/bios.bin").c_str());
      rmdir(dir_.c_str());
    }
  }

  bool started() const { return pid_ > 0; }

  bool connect() {
    for (int i = 0; i < 500 && monitor_ < 0; ++i) {
      int fd = socket(AF_UNIX, SOCK_STREAM, 0);
      sockaddr_un address{};
      address.sun_family = AF_UNIX;
      std::snprintf(address.sun_path, sizeof(address.sun_path), "%s", socket_.c_str());
      if (::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0) {
        monitor_ = fd;
        readPrompt();
      } else {
        close(fd);
        usleep(10000);
      }
    }
    return monitor_ >= 0;
  }

  std::string command(const std::string& text) {
    const std::string line = text + "\n";
    if (write(monitor_, line.data(), line.size()) != ssize_t(line.size())) return {};
    return readPrompt();
  }

  // Polls the register dump until the processor halted; empty when it does
  // not within the poll limit.
  std::string registersWhenHalted() {
    for (int i = 0; i < 1000; ++i) {
      std::string dump = command("info registers");
      if (dump.find("HLT=1") != std::string::npos) return dump;
      usleep(10000);
    }
    return {};
  }

 private:
  std::string readPrompt() {
    std::string out;
    char chunk[4096];
    while (out.find("(qemu) ") == std::string::npos) {
      ssize_t n = read(monitor_, chunk, sizeof chunk);
      if (n <= 0) break;
      out.append(chunk, size_t(n));
    }
    return out;
  }

  std::string dir_;
  std::string socket_;
  pid_t pid_ = -1;
  int monitor_ = -1;
};

// The hex number after name in a register dump (first occurrence).
uint64_t reg(const std::string& dump, const std::string& name) {
  size_t at = dump.find(name);
  if (at == std::string::npos) return ~0ull;
  at += name.size();
  while (at < dump.size() && dump[at] == ' ') ++at;
  return std::strtoull(dump.c_str() + at, nullptr, 16);
}
// The number after the base in "GDT=     base limit".
uint64_t tableLimit(const std::string& dump, const std::string& name) {
  size_t at = dump.find(name);
  if (at == std::string::npos) return ~0ull;
  at += name.size();
  while (dump[at] == ' ') ++at;
  while (dump[at] != ' ') ++at;
  return std::strtoull(dump.c_str() + at, nullptr, 16);
}
// RIP in 64-bit mode, EIP below.
uint64_t instructionPointer(const std::string& dump) {
  return dump.find("RIP=") != std::string::npos ? reg(dump, "RIP=") : reg(dump, "EIP=");
}

class StartupQemuFixture : public MemoryFixture {
 protected:
  void SetUp() override {
    MemoryFixture::SetUp();
    ASSERT_EQ(root_->doActivation(true), 0);
    stack_ = _allocBlock(0x10000);
    entry_ = static_cast<uint8_t*>(_allocBlock(64));
    entry_[0] = 0xF4;  // hlt: where the driver's entry would be
  }
  void TearDown() override {
    if (entry_ != nullptr) _freeBlock(entry_);
    if (stack_ != nullptr) _freeBlock(stack_);
    if (root_ != nullptr) root_->doActivation(false);
    MemoryFixture::TearDown();
  }

  void* stack_ = nullptr;
  uint8_t* entry_ = nullptr;
};

TEST_F(StartupQemuFixture, EveryStepLimitStopsWhereItShould) {
  struct Case {
    int32_t steps;
    uint8_t progress;
  };
  const Case cases[] = {{1, 1},  {2, 1},  {3, 2},  {4, 2},    {5, 2},    {6, 2},    {7, 2},
                        {9, 6},  {10, 0xFF}, {11, 0xFF}, {12, 0xFF}, {13, 0xFF}};
  const uint64_t realTimeRoot = _currentPager->root;
  const uint64_t stackTop = reinterpret_cast<uint64_t>(stack_) + 0x10000;
  for (const Case& c : cases) {
    SCOPED_TRACE("DebugSteps " + std::to_string(c.steps));
    _StartupImage image;
    ASSERT_EQ(_buildStartupImage(image, c.steps, realTimeRoot, reinterpret_cast<uint64_t>(entry_), stackTop, false),
              0);
    const uint64_t p = image.physical;
    const uint64_t stage = reinterpret_cast<uint64_t>(image.stage.bytes);
    ASSERT_EQ(image.progress(), 0) << "the progress byte starts at 0";
    std::string dump;
    {
      QemuRun qemu(machine_->memory().fd(), machine_->memory().size(), uint16_t(p >> 4));
      ASSERT_TRUE(qemu.started()) << "qemu-system-x86_64 did not start";
      ASSERT_TRUE(qemu.connect()) << "no QEMU monitor";
      dump = qemu.registersWhenHalted();
    }
    ASSERT_FALSE(dump.empty()) << "the processor did not halt";
    EXPECT_EQ(image.progress(), c.progress) << dump;

    const uint64_t cr0 = reg(dump, "CR0="), cr4 = reg(dump, "CR4="), efer = reg(dump, "EFER=");
    EXPECT_EQ(cr0 & 1, c.steps > 1 ? 1u : 0u) << "protection";
    EXPECT_EQ(cr0 & 0x60000000, 0x60000000u) << "caches stay off in start-up code";
    EXPECT_EQ(cr4 & 0x20, c.steps > 3 ? 0x20u : 0u) << "PAE";
    if (c.steps > 4 && c.steps < 12) {
      EXPECT_EQ(reg(dump, "CR3="), image.pager->root);
    }
    EXPECT_EQ(efer & 0x100, c.steps > 5 ? 0x100u : 0u) << "LME";
    EXPECT_EQ(cr0 >> 31, c.steps > 6 ? 1u : 0u) << "paging";
    EXPECT_EQ(efer & 0x400, c.steps > 6 ? 0x400u : 0u) << "long mode active";
    if (c.steps == 2) {
      EXPECT_EQ(reg(dump, "GDT="), p + 0x300);
      EXPECT_EQ(tableLimit(dump, "GDT="), 0x27u);
      EXPECT_EQ(tableLimit(dump, "IDT="), 0u);
    }
    const uint64_t cs = reg(dump, "CS =");
    if (c.steps <= 2) {
      EXPECT_EQ(cs, p >> 4) << "real mode in the page's segment";
    }
    if (c.steps > 2 && c.steps < 9) {
      EXPECT_EQ(cs, 0x08u);
    }
    if (c.steps >= 9) {
      EXPECT_EQ(cs, 0x10u);
      EXPECT_EQ(reg(dump, "GDT="), p + 0x400);
      EXPECT_EQ(tableLimit(dump, "GDT="), 0x2Fu);
      EXPECT_EQ(reg(dump, "SS ="), 0x18u);
      EXPECT_EQ(reg(dump, "DS ="), 0x2Bu);
    }
    // Where it halted: the start-up page, the 64-bit stage or the entry.
    if (c.steps == 11) {
      EXPECT_EQ(instructionPointer(dump), stage + 1);
      EXPECT_EQ(reg(dump, "RSP="), stackTop - 0x30);
    }
    if (c.steps == 12) {
      EXPECT_EQ(reg(dump, "CR3="), realTimeRoot) << "the real-time address space";
      EXPECT_EQ(instructionPointer(dump), stage + 14);
    }
    if (c.steps == 13) {
      EXPECT_EQ(instructionPointer(dump), reinterpret_cast<uint64_t>(entry_) + 1);
    }
    _releaseStartupImage(image);
  }
}

}  // namespace
}  // namespace QXC
