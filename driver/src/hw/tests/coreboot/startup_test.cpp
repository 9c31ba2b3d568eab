// The start-up page and the 64-bit stage of a dedicated core, byte for byte,
// for every step limit.
#include "hw/startup.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <vector>

namespace QXC {
namespace {

using Bytes = std::vector<uint8_t>;

constexpr uint64_t kPage = 0x12000;
constexpr uint64_t kRoot = 0x345000;
constexpr uint64_t kStackTop = 0x00007F0012340000ull;
constexpr uint64_t kStage = 0x00007F0056780000ull;
constexpr uint64_t kRealTimeRoot = 0x0000000123456000ull;
constexpr uint64_t kEntry = 0x000055AABBCCDDEEull;

void put(Bytes& b, std::initializer_list<uint8_t> bytes) { b.insert(b.end(), bytes); }
void put(Bytes& b, uint64_t value, int size) {
  for (int i = 0; i < size; ++i) b.push_back(i < 8 ? uint8_t(value >> (8 * i)) : 0);
}
void padTo(Bytes& b, size_t offset) { b.resize(offset, 0x90); }

// The page with every step and the beep off, built from its fields.
Bytes fullPage(bool beep) {
  Bytes b;
  put(b, {0xFA, 0x8C, 0xC8, 0x8E, 0xD8});               // cli; mov ax,cs; mov ds,ax
  put(b, {0xEB, 0x01, 0x00});                           // jmp over the progress byte
  put(b, {0xB0, 0x01, 0x88, 0x06, 0x07, 0x00});         // progress 1
  put(b, {0x66, 0xBB, 0x01, 0x00, 0x00, 0x60});         // mov ebx,0x60000001
  put(b, {0x0F, 0x22, 0xC3});                           // mov cr0,ebx
  put(b, {0xEB, 0x0A}); put(b, 0, 10);                  // null IDT operand
  put(b, {0x0F, 0x01, 0x1E, 0x19, 0x00});               // lidt [0x19]
  put(b, {0xEB, 0x0A, 0x27, 0x00}); put(b, kPage + 0x300, 8);  // GDT32 operand
  put(b, {0x0F, 0x01, 0x16, 0x2A, 0x00});               // lgdt [0x2A]
  put(b, {0x66, 0xEA}); put(b, kPage + 0x500, 4); put(b, {0x08, 0x00});  // jmp 0x08:P+0x500
  padTo(b, 0x300);
  for (uint64_t d : {0ull, 0x00CF9A000000FFFFull, 0x00CF92000000FFFFull, 0x00CFFA000000FFFFull,
                     0x00CFF2000000FFFFull})
    put(b, d, 8);
  padTo(b, 0x400);
  for (uint64_t d : {0ull, 0ull, 0x0020980000000000ull, 0x00CF92000000FFFFull, 0ull, 0x00CFF2000000FFFFull})
    put(b, d, 8);
  padTo(b, 0x500);
  put(b, {0x66, 0xB8, 0x10, 0x00, 0x8E, 0xD8});         // mov ax,0x10; mov ds,ax
  put(b, {0xB0, 0x02, 0x88, 0x05}); put(b, kPage + 7, 4);  // progress 2
  put(b, {0xB8, 0x20, 0x00, 0x00, 0x00, 0x0F, 0x22, 0xE0});  // CR4.PAE
  put(b, {0xBA}); put(b, kRoot, 4); put(b, {0x0F, 0x22, 0xDA});  // CR3 = root
  put(b, {0xB9, 0x80, 0x00, 0x00, 0xC0, 0x0F, 0x32});   // rdmsr EFER
  put(b, {0x0D, 0x00, 0x01, 0x00, 0x00, 0x0F, 0x30});   // or eax,LME; wrmsr
  put(b, {0x0F, 0x20, 0xC3, 0x81, 0xCB, 0x00, 0x00, 0x00, 0x80, 0x0F, 0x22, 0xC3});  // paging on
  put(b, {0xB0, 0x05, 0x88, 0x05}); put(b, kPage + 7, 4);  // progress 5
  put(b, {0xEB, 0x0A, 0x2F, 0x00}); put(b, kPage + 0x400, 8);  // GDT64 operand
  put(b, {0x0F, 0x01, 0x15}); put(b, kPage + 0x542, 4);  // lgdt [P+0x542]
  put(b, {0xB0, 0x06, 0x88, 0x05}); put(b, kPage + 7, 4);  // progress 6
  put(b, {0xEA}); put(b, kPage + 0x700, 4); put(b, {0x10, 0x00});  // jmp 0x10:P+0x700
  padTo(b, 0x700);
  put(b, {0x66, 0xB8, 0x18, 0x00, 0x8E, 0xD0});         // ss = 0x18
  put(b, {0x66, 0xB8, 0x2B, 0x00, 0x8E, 0xD8, 0x8E, 0xC0, 0x8E, 0xE0});  // ds, es, fs = 0x2B
  if (beep) {
    put(b, {0x66, 0xBA, 0x61, 0x00, 0xEC, 0x24, 0xFC, 0xEE});  // speaker off
    put(b, {0x66, 0xBA, 0x43, 0x00, 0xB0, 0xB6, 0xEE});        // PIT channel 2, square wave
    put(b, {0x66, 0xBA, 0x42, 0x00, 0xB0, 0xA6, 0xEE});        // divisor low
    put(b, {0x66, 0xBA, 0x42, 0x00, 0xB0, 0x08, 0xEE});        // divisor high
    put(b, {0x66, 0xBA, 0x61, 0x00, 0xEC, 0x0C, 0x03, 0xEE});  // gate and data on
  }
  put(b, {0xB0, 0xFF, 0x88, 0x04, 0x25}); put(b, kPage + 7, 4);  // progress 0xFF
  put(b, {0x48, 0xBC}); put(b, kStackTop - 0x30, 8);     // mov rsp,S-0x30
  put(b, {0x48, 0xB8}); put(b, kStage, 8);               // mov rax,E
  put(b, {0xFF, 0xE0, 0xF4});                            // jmp rax; hlt
  return b;
}

Bytes generate(int32_t steps, bool beep, uint32_t* progress) {
  _CodeBlock block = _generateStartupCode(steps, kPage, kRoot, kStackTop, kStage, beep, progress);
  Bytes bytes(block.bytes, block.bytes + block.length);
  _freeCodeBlock(block);
  return bytes;
}

TEST(StartupCode, FullPageMatchesItsFields) {
  for (bool beep : {false, true}) {
    uint32_t progress = 0;
    EXPECT_EQ(generate(kAllDebugSteps, beep, &progress), fullPage(beep)) << "beep " << beep;
    EXPECT_EQ(progress, 7u);
  }
}

// A step limit cuts the program after its last permitted step and halts.
TEST(StartupCode, StepLimitEndsWithHalt) {
  struct Case {
    int32_t steps;
    size_t end;  // where the full page is cut
  };
  const Case cases[] = {
      {-5, 0x0E}, {0, 0x0E}, {1, 0x0E}, {2, 0x39}, {3, 0x50E}, {4, 0x516}, {5, 0x51E}, {6, 0x52C},
      {7, 0x538}, {8, 0x538}, {9, 0x710}, {10, 0x719}, {11, 0x72F}, {24, 0x72F},
  };
  const Bytes full = fullPage(false);
  for (const Case& c : cases) {
    Bytes expected(full.begin(), full.begin() + long(c.end));
    expected.push_back(0xF4);
    uint32_t progress = 0;
    EXPECT_EQ(generate(c.steps, false, &progress), expected) << "DebugSteps " << c.steps;
    EXPECT_EQ(progress, 7u) << "DebugSteps " << c.steps;
  }
}

TEST(StartupCode, LongModeStage) {
  Bytes root;
  put(root, {0x48, 0xB8}); put(root, kRealTimeRoot, 8); put(root, {0x0F, 0x22, 0xD8});
  Bytes jump;
  put(jump, {0x48, 0xB8}); put(jump, kEntry, 8); put(jump, {0xFF, 0xE0});
  struct Case {
    int32_t steps;
    bool loadsRoot;
    bool jumps;
  };
  const Case cases[] = {{1, false, false}, {11, false, false}, {12, true, false}, {13, true, true},
                        {kAllDebugSteps, true, true}};
  for (const Case& c : cases) {
    Bytes expected;
    if (c.loadsRoot) expected.insert(expected.end(), root.begin(), root.end());
    if (c.jumps) expected.insert(expected.end(), jump.begin(), jump.end());
    expected.push_back(0xF4);
    _CodeBlock block = _generateLongModeStage(c.steps, kRealTimeRoot, kEntry);
    EXPECT_EQ(Bytes(block.bytes, block.bytes + block.length), expected) << "DebugSteps " << c.steps;
    _freeCodeBlock(block);
  }
}

}  // namespace
}  // namespace QXC
