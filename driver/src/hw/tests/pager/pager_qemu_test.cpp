// Page tables of an Amd64Pager walked by a real processor: QEMU (TCG) runs
// with the machine's physical memory as its RAM, a firmware image enters long
// mode with the pager's root in CR3 and jumps to a high kernel address that
// the pager maps to a page of code; that code writes through another high
// mapping and leaves QEMU through its debug-exit port.
#include "hw/memory.h"
#include "hw/pager.h"
#include "hw/tests/memory_fixture.h"

#include <gtest/gtest.h>

#include <csignal>
#include <cstring>
#include <string>
#include <vector>

#include <sys/wait.h>
#include <unistd.h>

namespace QXC {
namespace {

constexpr uint64_t kRom = 0xFFFF0000;
constexpr uint64_t kParams = 0x600;  // read by the firmware: CR3, target address
constexpr uint64_t kCodeAddress = 0xFFFFF80123456000ull;
constexpr uint64_t kDataAddress = 0xFFFFFA8000201000ull;
constexpr uint32_t kMarker = 0x600DC0DE;
constexpr uint8_t kExitValue = 0x31;  // QEMU exits with (value << 1) | 1

// movabs rax, kDataAddress + 0x10; mov dword [rax], kMarker;
// mov dx, 0xF4; mov al, kExitValue; out dx, al; hlt; jmp $-1
std::vector<uint8_t> payload() {
  std::vector<uint8_t> code = {0x48, 0xB8};
  uint64_t data = kDataAddress + 0x10;
  for (int i = 0; i < 8; ++i) code.push_back(uint8_t(data >> (8 * i)));
  code.insert(code.end(), {0xC7, 0x00});
  for (int i = 0; i < 4; ++i) code.push_back(uint8_t(kMarker >> (8 * i)));
  code.insert(code.end(), {0x66, 0xBA, 0xF4, 0x00, 0xB0, kExitValue, 0xEE, 0xF4, 0xEB, 0xFD});
  return code;
}

// Runs QEMU over the machine's memory and returns its exit status, or -1 when
// it had to be stopped (it never reached the exit port).
int runQemu(const machine::PhysicalMemory& memory) {
  std::string size = std::to_string(memory.size() >> 20) + "M";
  std::string backend = "memory-backend-file,id=ram,size=" + size + ",mem-path=/proc/" + std::to_string(getpid()) +
                        "/fd/" + std::to_string(memory.fd()) + ",share=on";
  std::vector<std::string> args = {PAGER_QEMU,   "-accel",  "tcg",     "-machine", "pc,memory-backend=ram",
                                   "-m",         size,      "-object", backend,    "-bios",
                                   PAGER_BIOS,   "-nodefaults", "-display", "none", "-serial", "none",
                                   "-monitor",   "none",    "-no-reboot", "-device", "isa-debug-exit,iobase=0xf4,iosize=0x04"};
  std::vector<char*> argv;
  for (std::string& arg : args) argv.push_back(arg.data());
  argv.push_back(nullptr);
  pid_t child = fork();
  if (child == 0) {
    execv(argv[0], argv.data());
    _exit(127);
  }
  if (child < 0) return -2;
  // A fault on a missing translation ends in a reset, which ends QEMU
  // (-no-reboot); bounded all the same, for code that halts.
  for (int i = 0; i < 1200; ++i) {
    int status = 0;
    if (waitpid(child, &status, WNOHANG) == child) return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    usleep(100000);
  }
  kill(child, SIGKILL);
  waitpid(child, nullptr, 0);
  return -1;
}

class PagerQemuTest : public MemoryFixture {};

TEST_F(PagerQemuTest, ProcessorRunsCodeAtAHighAddressThroughThePagersTables) {
  auto& memory = machine_->memory();
  machine::AllocationLimits below4G;
  below4G.highest = 0xFFFFFFFF;
  auto code = memory.allocate(4096, below4G);
  auto data = memory.allocate(4096, below4G);
  ASSERT_TRUE(code && data);
  std::vector<uint8_t> bytes = payload();
  std::memcpy(memory.toKernel(*code), bytes.data(), bytes.size());
  std::memset(memory.toKernel(*data), 0, 4096);

  void* storage = Memory::_allocSysPool(sizeof(Amd64Pager));
  auto* pager = new (storage) Amd64Pager();
  // The firmware switches paging on while it runs from its image.
  for (uint64_t page = kRom; page < kRom + 0x10000; page += 4096) pager->mapPage(page, page, true);
  pager->mapPage(kCodeAddress, *code, true);
  pager->mapPage(kDataAddress, *data, true);
  ASSERT_LT(pager->root, 1ull << 32) << "CR3 is loaded in 32-bit mode";

  auto* params = static_cast<uint8_t*>(memory.toKernel(kParams));
  uint32_t cr3 = uint32_t(pager->root);
  std::memcpy(params, &cr3, 4);
  std::memcpy(params + 4, &kCodeAddress, 8);

  EXPECT_EQ(runQemu(memory), (kExitValue << 1) | 1) << "the processor did not reach the exit port";
  uint32_t written = 0;
  std::memcpy(&written, static_cast<uint8_t*>(memory.toKernel(*data)) + 0x10, 4);
  EXPECT_EQ(written, kMarker) << "the write through the high data mapping";

  delete pager;
  memory.free(*code, 4096);
  memory.free(*data, 4096);
}

}  // namespace
}  // namespace QXC
