// Privileged instructions in machine code, as generated and template code
// contains them, carried out by the fault handler on the CPU's registers.
#include "machine/machine.h"
#include "test_support.h"

#include <gtest/gtest.h>

#include <atomic>
#include <sys/mman.h>
#include <vector>

namespace machine {
namespace {

using namespace test;

// The displacement of a RIP-relative operand counts from the end of the instruction, so this table
// is found only if the decoded instruction length is right.
DescriptorTableRegister globalTable;  // reached RIP-relative

struct PortLog {
  std::vector<std::tuple<uint16_t, unsigned, uint32_t>> writes;
};

// CPU 0 is for the test thread, CPU 1 runs posted jobs. Ports 0x60 to 0x6F answer reads with
// 0x11223300 | port, so a result shows both which port was read and how many bits of the answer
// got through.
class Emulation : public ::testing::Test {
 protected:
  void SetUp() override {
    token_ = machine_.ports().claim(
        0x60, 0x10, [](uint16_t port, unsigned width) { return 0x11223300u | port; },
        [this](uint16_t port, unsigned width, uint32_t value) {
          ports_.writes.push_back({port, width, value});
        });
    // From here on the instructions in a test body act on CPU 0; on a thread attached to no CPU
    // the first cli would end the process.
    attachCurrentThread(0);
  }
  // Runs before the fixture's members are destroyed, so the thread has left CPU 0 by the time
  // machine_ goes.
  void TearDown() override { detachCurrentThread(); }
  uint64_t emulated() { return machine_.cpu(0).stats().emulatedInstructions.load(); }

  Machine machine_{MachineConfig::standard(1, 1)};
  PortBus::Token token_ = 0;
  PortLog ports_;
};

TEST_F(Emulation, CliAndStiDriveTheVirtualFlag) {
  const uint64_t before = emulated();
  __asm__ volatile("cli");
  EXPECT_FALSE(interruptsEnabled());
  __asm__ volatile("sti");
  EXPECT_TRUE(interruptsEnabled());
  // Exactly 2: the interruptsEnabled() calls in between do not count as emulated instructions.
  EXPECT_EQ(emulated() - before, 2u);
}

TEST_F(Emulation, PortInstructionsInEveryForm) {
  // al, ax and rax are read-write operands with known starting bits, so the bits an IN must leave
  // alone can be checked: al goes from 0xFFFFFFFF to 0xFFFFFF61. rax starts as a 64-bit pattern
  // because a 32-bit result must also clear bits 32 to 63.
  uint32_t al = 0xFFFFFFFF, ax = 0xFFFFFFFF, eax = 0;
  uint64_t rax = 0xAAAAAAAAAAAAAAAAull;
  __asm__ volatile("inb $0x61, %%al" : "+a"(al));
  __asm__ volatile("inw %%dx, %%ax" : "+a"(ax) : "d"(0x62));
  __asm__ volatile("inl $0x64, %%eax" : "=a"(eax));
  __asm__ volatile("inl %%dx, %%eax" : "+a"(rax) : "d"(0x65));
  EXPECT_EQ(al, 0xFFFFFF61u) << "8-bit IN keeps the rest of the register";
  EXPECT_EQ(ax, 0xFFFF3362u) << "16-bit IN keeps the rest of the register";
  EXPECT_EQ(eax, 0x11223364u);
  EXPECT_EQ(rax, 0x11223365u) << "32-bit IN clears the upper half";
  // The log must hold the operand's width and no more: 0x1234ABCD arrives as 0xCD from AL, as
  // 0xABCD from AX and whole from EAX.
  __asm__ volatile("outb %%al, $0x66" : : "a"(0x1234ABCD));
  __asm__ volatile("outw %%ax, %%dx" : : "a"(0x1234ABCD), "d"(0x67));
  __asm__ volatile("outl %%eax, $0x68" : : "a"(0x1234ABCD));
  __asm__ volatile("outl %%eax, %%dx" : : "a"(0xFEEDF00D), "d"(0x69));
  using W = std::tuple<uint16_t, unsigned, uint32_t>;
  EXPECT_EQ(ports_.writes, (std::vector<W>{{0x66, 1, 0xCD}, {0x67, 2, 0xABCD}, {0x68, 4, 0x1234ABCD},
                                           {0x69, 4, 0xFEEDF00D}}));
  uint32_t unclaimed = 0;
  // Port 0x80 is outside the claimed range and reads as all ones. AL alone is written, so 0
  // becomes 0xFF, not 0xFFFFFFFF.
  __asm__ volatile("inb $0x80, %%al" : "+a"(unclaimed));
  EXPECT_EQ(unclaimed, 0xFFu);
}

TEST_F(Emulation, RdmsrAndWrmsr) {
  uint32_t low, high;
  __asm__ volatile("wrmsr" : : "c"(msr::kPat), "a"(0x00070106), "d"(0x00070406));
  EXPECT_EQ(rdmsr(msr::kPat), 0x0007040600070106u);
  uint64_t rax = ~0ull, rdx = ~0ull;
  __asm__ volatile("rdmsr" : "+a"(rax), "+d"(rdx) : "c"(msr::kPat));
  EXPECT_EQ(rax, 0x00070106u) << "upper halves of rax and rdx are cleared";
  EXPECT_EQ(rdx, 0x00070406u);
  __asm__ volatile("rdmsr" : "=a"(low), "=d"(high) : "c"(0x802));
  EXPECT_EQ(low, 0u) << "x2APIC id";
}

TEST_F(Emulation, MovToAndFromControlRegisters) {
  struct Case {
    const char* name;
    void (*run)(uint64_t in, uint64_t* out);
    uint64_t in;
    uint64_t expected;
  };
  const Case cases[] = {
      {"CR3 through rax", [](uint64_t in, uint64_t* out) {
         __asm__ volatile("mov %1, %%cr3\n mov %%cr3, %0" : "=r"(*out) : "r"(in));
       }, 0x7654000, 0x7654000},
      {"CR3 through r9 and r13", [](uint64_t in, uint64_t* out) {
         // r8 to r15 need a register bit from the REX prefix on top of the ModRM field; without it
         // r9 would be taken for rcx and r13 for rbp.
         __asm__ volatile("mov %1, %%r9\n mov %%r9, %%cr3\n mov %%cr3, %%r13\n mov %%r13, %0"
                          : "=r"(*out) : "r"(in) : "r9", "r13");
       }, 0x1000, 0x1000},
      {"CR8", [](uint64_t in, uint64_t* out) {
         __asm__ volatile("mov %1, %%cr8\n mov %%cr8, %0" : "=r"(*out) : "r"(in));
       }, 13, 13},
      {"CR0", [](uint64_t in, uint64_t* out) {
         __asm__ volatile("mov %1, %%cr0\n mov %%cr0, %0" : "=r"(*out) : "r"(in));
       }, 0x80050033, 0x80050033},
      {"CR4", [](uint64_t in, uint64_t* out) {
         __asm__ volatile("mov %1, %%cr4\n mov %%cr4, %0" : "=r"(*out) : "r"(in));
       }, 0x406A0, 0x406A0},
      {"CR2 read", [](uint64_t in, uint64_t* out) {
         __asm__ volatile("mov %%cr2, %%r10\n mov %%r10, %0" : "=r"(*out) : : "r10");
       }, 0, 0xABC000},
  };
  // The CR2 case ignores its input and expects this value, so it has to be set before the loop.
  machine_.cpu(0).setCr2(0xABC000);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    uint64_t out = 0;
    c.run(c.in, &out);
    EXPECT_EQ(out, c.expected);
  }
  // These two checks depend on the order of the cases: 13 is what the CR8 case left behind, and
  // 0x1000 comes from the second CR3 case, which replaced 0x7654000.
  EXPECT_EQ(readCr8(), 13u) << "CR8 is the thread's IRQL";
  EXPECT_EQ(readCr3(), 0x1000u);
  writeCr8(0);
}

TEST_F(Emulation, DescriptorTableLoads) {
  globalTable = {0x7F, 0xFFFF800012340000ull};
  __asm__ volatile("lgdt %0" : : "m"(globalTable));
  EXPECT_EQ(storeGdtr(), globalTable);
  DescriptorTableRegister onStack{0xFFF, 0x5550000};
  __asm__ volatile("lidt %0" : : "m"(onStack));
  EXPECT_EQ(storeIdtr(), onStack);
  // The register image takes 10 bytes, a 2-byte limit and an 8-byte base, so index 5 times 2 lands
  // on the second element. The first holds other values, so a dropped index or scale would show.
  DescriptorTableRegister viaIndex[2] = {{1, 1}, {0x2F, 0x4400}};
  __asm__ volatile("lidt (%0,%1,2)" : : "r"(viaIndex), "r"(5ull));
  EXPECT_EQ(storeIdtr(), viaIndex[1]) << "base + index * 2 addressing";
  __asm__ volatile("ltr %w0" : : "r"(0x60));
  EXPECT_EQ(storeTr(), 0x60);
  uint16_t selector = 0x48;
  __asm__ volatile("ltr %0" : : "m"(selector));
  EXPECT_EQ(storeTr(), 0x48);
}

struct FaultCase {
  const char* name;
  void (*body)();
  uint8_t vector;
  bool hasErrorCode;
  uint32_t errorCode;
  bool checkAddress;
};

// Globals because the fault bodies are plain function pointers and cannot capture.
void* unmappedPage;
void* readOnlyPage;

TEST_F(Emulation, WhatIsNotEmulatedBecomesTheProcessorException) {
  unmappedPage = mmap(nullptr, 4096, PROT_NONE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
  readOnlyPage = mmap(nullptr, 4096, PROT_READ, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
  // Vector 14 is the page fault, 13 general protection, 6 invalid opcode and 0 the divide error;
  // the last two carry no error code. The write case expects 3, present plus write, and reads the
  // page first because an untouched page would still count as not present.
  const FaultCase cases[] = {
      {"read of an unmapped page", [] { *static_cast<volatile int*>(unmappedPage); }, 14, true, 0,
       true},
      {"write to a read-only page",
       [] {
         (void)*static_cast<volatile int*>(readOnlyPage);  // now present
         *static_cast<volatile int*>(readOnlyPage) = 1;
       },
       14, true, 3, true},
      {"rdmsr of an unknown MSR", [] { __asm__ volatile("rdmsr" : : "c"(0x4321) : "rax", "rdx"); },
       13, true, 0, false},
      {"wrmsr of a reserved EFER bit",
       [] { __asm__ volatile("wrmsr" : : "c"(msr::kEfer), "a"(1u << 3), "d"(0)); }, 13, true, 0,
       false},
      {"mov to CR5", [] { __asm__ volatile(".byte 0x0f, 0x22, 0xe8"); }, 6, false, 0, false},
      {"CR8 above 15", [] { __asm__ volatile("mov %0, %%cr8" : : "r"(16ull)); }, 13, true, 0,
       false},
      {"ltr of the null selector", [] { __asm__ volatile("ltr %w0" : : "r"(0)); }, 13, true, 0,
       false},
      {"lgdt from an unmapped page",
       [] { __asm__ volatile("lgdt (%0)" : : "r"(unmappedPage)); }, 14, true, 0, true},
      {"ud2", [] { __asm__ volatile("ud2"); }, 6, false, 0, false},
      {"divide by zero",
       [] { __asm__ volatile("xor %%edx, %%edx\n div %%ecx" : : "a"(1), "c"(0) : "rdx"); }, 0,
       false, 0, false},
      {"C++ accessor of an unknown MSR", [] { rdmsr(0x4321); }, 13, true, 0, false},
  };
  for (const FaultCase& c : cases) {
    SCOPED_TRACE(c.name);
    ProcessorException e;
    // True means the body raised an exception and e describes it; the checks below would mean
    // nothing otherwise, hence ASSERT.
    ASSERT_TRUE(runGuarded(c.body, &e));
    EXPECT_EQ(e.vector, c.vector);
    EXPECT_EQ(e.hasErrorCode, c.hasErrorCode);
    // Keeps the present, write and user bits of a page fault's error code.
    EXPECT_EQ(e.errorCode & 0x7, c.errorCode);
    if (c.checkAddress) {
      EXPECT_EQ(e.address, reinterpret_cast<uint64_t>(c.vector == 14 && c.errorCode == 3
                                                          ? readOnlyPage
                                                          : unmappedPage));
    }
  }
  ProcessorException none;
  // The counterpart: instructions that are emulated must not surface as an exception.
  EXPECT_FALSE(runGuarded([] { __asm__ volatile("cli\n sti"); }, &none));
  munmap(unmappedPage, 4096);
  munmap(readOnlyPage, 4096);
}

using FaultDeathTest = ::testing::Test;

TEST_F(FaultDeathTest, FaultOutsideGuardedCodeStillEndsTheProcess) {
  installSignalHandlers();
  EXPECT_DEATH(
      {
        volatile int* nothing = nullptr;
        *nothing = 1;
      },
      "");
  // EXPECT_DEATH runs the statement in a child process, where the thread is attached to no CPU
  // because this fixture sets up no machine.
  EXPECT_DEATH(__asm__ volatile("cli"), "") << "a thread on no CPU has nothing to emulate on";
}

// On a dedicated CPU: HLT waits for an interrupt, and an exception goes
// through the CPU's IDT, whose handler may step over the instruction.
std::atomic<int> interrupts{0};
void countingHandler(InterruptFrame*) {
  ++interrupts;
  wrmsr(kX2Eoi, 0);
}
std::atomic<uint64_t> faultAddress{0};
std::atomic<uint64_t> faultError{0};
// Completes the faulting load by hand: it skips the 3-byte instruction and supplies the value the
// load would have put in rbx. Without the new rip the same load would run again and fault again.
void pageFaultHandler(InterruptFrame* frame) {
  faultAddress = readCr2();
  faultError = frame->errorCode;
  frame->regs.rip += 3;  // mov (%rax), %rbx
  frame->regs.rbx = 0x5AFE;
}

TEST_F(Emulation, HltAndExceptionsOnADedicatedCpu) {
  // Static because machine_ outlives the test body, and CPU 1 keeps this table loaded until the
  // machine is gone.
  static TestIdt idt;
  idt.set(0x90, countingHandler);
  idt.set(vectors::kPageFault, pageFaultHandler);
  interrupts = 0;
  std::atomic<bool> halting{false};
  int afterHalt = -1;
  uint64_t rbx = 0;
  machine_.cpu(1).post([&] {
    useIdtAndX2Apic(idt);
    __asm__ volatile("sti");
    halting = true;
    __asm__ volatile("hlt");
    afterHalt = interrupts.load();
    __asm__ volatile("cli");
    uint64_t value;
    // Spelled as bytes so that the length is certainly the 3 that pageFaultHandler adds to rip.
    __asm__ volatile(".byte 0x48, 0x8b, 0x18" : "=b"(value) : "a"(unmappedPage) : "memory");
    rbx = value;
  });
  // The job is already running, but it reads this pointer only after HLT returns, and the
  // interrupt that ends HLT is raised further down.
  unmappedPage = mmap(nullptr, 4096, PROT_NONE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
  waitUntil([&] { return halting.load(); });
  machine_.cpu(1).raiseInterrupt(0x90);
  // An empty job: once it has run, the job posted before it is finished and its results can be
  // read.
  machine_.cpu(1).runAndWait([] {});
  EXPECT_EQ(afterHalt, 1) << "HLT returns after the interrupt's handler";
  EXPECT_EQ(rbx, 0x5AFEu);
  EXPECT_EQ(faultAddress.load(), reinterpret_cast<uint64_t>(unmappedPage));
  EXPECT_EQ(faultError.load(), 0u) << "kernel-mode read of a not-present page";
  EXPECT_EQ(machine_.cpu(1).stats().exceptionsDelivered.load(), 1u);
  // The sti, hlt and cli of the job make up the three.
  EXPECT_GE(machine_.cpu(1).stats().emulatedInstructions.load(), 3u);
  munmap(unmappedPage, 4096);
}

}  // namespace
}  // namespace machine
