// The generated start-up page read back by GNU objdump: each stretch of code
// disassembles, in the mode it runs in, to the instructions the boot relies on.
// The bytes the short jumps skip (progress byte, table operands) and the
// descriptor tables are not code and are left out.
#include "hw/startup.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <string>
#include <unistd.h>
#include <vector>

namespace QXC {
namespace {

// The instruction texts of objdump's listing of [start, stop), spaces folded.
std::vector<std::string> disassemble(const std::string& file, const char* machine, long start, long stop) {
  const std::string listing = file + ".txt";
  const std::string command = std::string("objdump -D -z -b binary -M intel -m ") + machine +
                              " --start-address=" + std::to_string(start) + " --stop-address=" +
                              std::to_string(stop) + " " + file + " > " + listing + " 2>&1";
  std::vector<std::string> texts;
  if (std::system(command.c_str()) != 0) return texts;
  std::ifstream in(listing);
  std::string line;
  // Lines "  offset:\tbytes\ttext"; the header lines have no tab after the colon.
  while (std::getline(in, line)) {
    const size_t colon = line.find(":\t");
    const size_t tab = colon == std::string::npos ? colon : line.find('\t', colon + 2);
    if (tab == std::string::npos) continue;
    std::istringstream words(line.substr(tab + 1));
    std::string word, text;
    while (words >> word) text += (text.empty() ? "" : " ") + word;
    texts.push_back(text);
  }
  std::remove(listing.c_str());
  return texts;
}

TEST(StartupCodeObjdump, EveryStretchDisassemblesToItsInstructions) {
  _CodeBlock code = _generateStartupCode(kAllDebugSteps, 0x12000, 0x345000, 0x00007F0012340000ull,
                                         0x00007F0056780000ull, true, nullptr);
  const char* dir = std::getenv("TMPDIR");
  std::string path = std::string(dir != nullptr && *dir != '\0' ? dir : "/tmp") + "/startup-objdump-XXXXXX";
  const int fd = mkstemp(path.data());
  ASSERT_GE(fd, 0);
  ASSERT_EQ(write(fd, code.bytes, code.length), ssize_t(code.length));
  close(fd);
  const long end = long(code.length);
  _freeCodeBlock(code);

  struct Stretch {
    const char* machine;
    long start, stop;
    std::vector<std::string> instructions;
  };
  // Start and stop offsets; the progress byte at 7, the IDT operand at 0x19,
  // the GDT32 operand at 0x2A and the GDT64 operand at 0x542 lie between.
  const std::vector<Stretch> stretches = {
      {"i8086", 0x00, 0x07, {"cli", "mov ax,cs", "mov ds,ax", "jmp 0x8"}},
      {"i8086", 0x08, 0x19,
       {"mov al,0x1", "mov BYTE PTR ds:0x7,al", "mov ebx,0x60000001", "mov cr0,ebx", "jmp 0x23"}},
      {"i8086", 0x23, 0x2A, {"lidtw ds:0x19", "jmp 0x34"}},
      {"i8086", 0x34, 0x41, {"lgdtw ds:0x2a", "jmp 0x8:0x12500"}},
      {"i386", 0x500, 0x542,
       {"mov ax,0x10", "mov ds,eax", "mov al,0x2", "mov BYTE PTR ds:0x12007,al", "mov eax,0x20", "mov cr4,eax",
        "mov edx,0x345000", "mov cr3,edx", "mov ecx,0xc0000080", "rdmsr", "or eax,0x100", "wrmsr", "mov ebx,cr0",
        "or ebx,0x80000000", "mov cr0,ebx", "mov al,0x5", "mov BYTE PTR ds:0x12007,al", "jmp 0x54c"}},
      {"i386", 0x54C, 0x562,
       {"lgdtd ds:0x12542", "mov al,0x6", "mov BYTE PTR ds:0x12007,al", "jmp 0x10:0x12700"}},
      {"i386:x86-64", 0x700, end,
       {"mov ax,0x18", "mov ss,eax", "mov ax,0x2b", "mov ds,eax", "mov es,eax", "mov fs,eax",
        // the beep: speaker off, channel 2 square wave of divisor 0x08A6, gate and data on
        "mov dx,0x61", "in al,dx", "and al,0xfc", "out dx,al", "mov dx,0x43", "mov al,0xb6", "out dx,al",
        "mov dx,0x42", "mov al,0xa6", "out dx,al", "mov dx,0x42", "mov al,0x8", "out dx,al", "mov dx,0x61",
        "in al,dx", "or al,0x3", "out dx,al",
        "mov al,0xff", "mov BYTE PTR ds:0x12007,al", "movabs rsp,0x7f001233ffd0", "movabs rax,0x7f0056780000",
        "jmp rax", "hlt"}},
  };
  for (const Stretch& s : stretches) {
    EXPECT_EQ(disassemble(path, s.machine, s.start, s.stop), s.instructions)
        << s.machine << " from 0x" << std::hex << s.start;
  }
  unlink(path.c_str());
}

}  // namespace
}  // namespace QXC
