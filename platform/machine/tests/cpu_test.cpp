/*
 * Tests what code sees of the simulated processors: memory reached through GS, MSRs, control
 * registers, descriptor tables, I/O ports and device memory. Each test builds a machine and enters
 * a CPU in one of two ways: ordinary threads attach to a Windows CPU, while work for a dedicated
 * CPU is posted to it or run there and waited for. The accessors then act on the CPU of the
 * calling thread, so most checks compare what two CPUs or threads see. Only one machine can exist
 * at a time, so each one must be gone before the next is built.
 */
#include "machine/device_windows.h"
#include "machine/local_apic.h"
#include "machine/machine.h"
#include "machine/msr.h"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>
#include <vector>

namespace machine {
namespace {

// Offset of the marker in the control region, clear of the scratch dwords that the threads write
// from 0x100 on.
constexpr uint32_t kSlot = 0x40;

// Gives each CPU a different value, so a read that lands in another CPU's region shows up as a
// mismatch.
uint64_t markerOf(uint32_t cpu) { return 0xC0DE0000ull + cpu; }

TEST(CpuGs, LoadsReadTheCurrentCpusControlRegion) {
  // Four simulated CPUs; the test also runs pinned to two host cores.
  Machine m(MachineConfig::standard(2, 2));
  for (uint32_t i = 0; i < 4; ++i) {
    auto* region = m.cpu(i).controlRegion();
    for (size_t b = 0; b < kControlRegionSize; ++b) {
      ASSERT_EQ(region[b], 0) << "control region starts zeroed";
    }
    *reinterpret_cast<uint64_t*>(region + kSlot) = markerOf(i);
    EXPECT_EQ(m.memory().toPhysical(region), m.cpu(i).controlRegionPhysical());
  }

  // Windows threads hop between the two Windows CPUs and always read the
  // CPU they are on; dedicated CPUs read their own.
  std::atomic<int> mismatches{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t) {
    // The thread number is captured by value because the loop goes on changing it while the
    // threads run.
    threads.emplace_back([&, t] {
      for (int round = 0; round < 2000; ++round) {
        // Each round switches to the other CPU: thread 1 takes CPU 1 in round 0 and CPU 0 in round
        // 1.
        uint32_t cpu = static_cast<uint32_t>(t + round) % 2;
        attachCurrentThread(cpu);
        if (readGsQword(kSlot) != markerOf(cpu) || currentCpuIndex() != static_cast<int>(cpu)) {
          ++mismatches;
        }
        // Two threads may be on the same CPU at once, so each has a dword of its own in the
        // region, such as 0x108 for thread 2.
        writeGsDword(0x100 + 4 * t, static_cast<uint32_t>(round));
        if (readGsDword(0x100 + 4 * t) != static_cast<uint32_t>(round)) {
          ++mismatches;
        }
      }
      detachCurrentThread();
    });
  }
  for (uint32_t i = 2; i < 4; ++i) {
    // The work is posted without waiting, so both dedicated CPUs read their regions while the
    // Windows threads hop.
    m.cpu(i).post([&, i] {
      for (int round = 0; round < 2000; ++round) {
        if (readGsQword(kSlot) != markerOf(i) || currentCpuIndex() != static_cast<int>(i)) {
          ++mismatches;
        }
        std::this_thread::yield();
      }
    });
  }
  for (auto& thread : threads) {
    thread.join();
  }
  // An empty call to each dedicated CPU waits behind its posted loop, so the mismatch count is
  // final when it is read.
  m.cpu(2).runAndWait([] {});
  m.cpu(3).runAndWait([] {});
  EXPECT_EQ(mismatches.load(), 0);
  // The main thread itself was never attached to a CPU.
  EXPECT_EQ(currentCpuIndex(), -1);
}

TEST(CpuGs, GsBaseMsrMovesTheThreadsGsAndAttachRejectsDedicatedCpus) {
  Machine m(MachineConfig::standard(1, 1));
  alignas(64) static uint8_t block[4096];
  *reinterpret_cast<uint64_t*>(block + kSlot) = 0xB10C;
  *reinterpret_cast<uint64_t*>(m.cpu(1).controlRegion() + kSlot) = markerOf(1);
  uint64_t before = 0, after = 0, msrValue = 0;
  m.cpu(1).runAndWait([&] {
    before = readGsQword(kSlot);
    wrmsr(msr::kGsBase, reinterpret_cast<uint64_t>(block));
    after = readGsQword(kSlot);
    msrValue = rdmsr(msr::kGsBase);
    // Puts GS back to the CPU's own region before the work ends, since the block is only this
    // test's memory.
    wrmsr(msr::kGsBase, reinterpret_cast<uint64_t>(currentCpu()->controlRegion()));
  });
  EXPECT_EQ(before, markerOf(1));
  EXPECT_EQ(after, 0xB10Cu);
  EXPECT_EQ(msrValue, reinterpret_cast<uint64_t>(block));
  // A dedicated CPU belongs to its own thread and cannot be attached to; index 7 is beyond the two
  // CPUs of this machine.
  EXPECT_THROW(attachCurrentThread(1), std::logic_error);
  EXPECT_THROW(attachCurrentThread(7), std::logic_error);
}

TEST(CpuRegisters, MsrAccessFollowsTheProcessor) {
  Machine m(MachineConfig::standard(2, 1));
  ThreadAttachment on(0);
  // Says for one MSR whether a read succeeds, and whether writing the given value does. A register
  // can be writable with one value and fault with another.
  struct Case {
    const char* name;
    uint32_t msr;
    bool readable;
    uint64_t write;
    bool writable;
  };
  // The variable MTRRs lie in pairs of base and mask, so the mask of range 9 is at 2 * 9 + 1 = 19
  // from the first base.
  const Case cases[] = {
      {"PAT", msr::kPat, true, 0x0007010600070106, true},
      {"MTRR default type", msr::kMtrrDefType, true, 0xC00, true},
      {"variable MTRR 9 mask", msr::kMtrrPhysBase0 + 19, true, 0xFF0000800, true},
      {"MTRR capabilities are read-only", msr::kMtrrCap, true, 0, false},
      {"thermal status is read-only", msr::kThermStatus, true, 0, false},
      {"unknown MSR", 0x12345, false, 1, false},
      {"x2APIC TPR", 0x808, true, 0x20, true},
      {"x2APIC version is read-only", 0x803, true, 0, false},
      {"x2APIC EOI is write-only", 0x80B, false, 0, true},
      {"x2APIC destination format does not exist", 0x80E, false, 0, false},
      {"EFER reserved bit", msr::kEfer, true, 1u << 3, false},
      {"EFER fast save on Intel", msr::kEfer, true, msr::kEferFfxsr | msr::kEferLme, false},
      {"TSC_AUX", msr::kTscAux, true, 0x1234, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    if (c.readable) {
      EXPECT_NO_THROW(rdmsr(c.msr));
    } else {
      // The fault is caught by hand because its contents matter too: vector 13, general
      // protection, comes with an error code.
      try {
        rdmsr(c.msr);
        ADD_FAILURE() << "read did not fault";
      } catch (const ProcessorFault& fault) {
        EXPECT_EQ(fault.exception.vector, 13);
        EXPECT_TRUE(fault.exception.hasErrorCode);
      }
    }
    if (c.writable) {
      EXPECT_NO_THROW(wrmsr(c.msr, c.write));
      // The end-of-interrupt register takes writes but cannot be read, so the value is read back
      // only where reading is allowed.
      if (c.readable) {
        EXPECT_EQ(rdmsr(c.msr), c.write);
      }
    } else {
      EXPECT_THROW(wrmsr(c.msr, c.write), ProcessorFault);
    }
  }
  EXPECT_EQ(rdmsr(msr::kMtrrCap) & 0xFF, 10u) << "ten variable ranges";
  EXPECT_EQ(rdmsr(0x802), 0u) << "x2APIC id of CPU 0";
  EXPECT_TRUE(rdmsr(msr::kApicBase) & msr::kApicBaseBsp);
  // Moves the thread to CPU 1, whose PAT still has its initial value although the first case
  // changed the one on CPU 0.
  attachCurrentThread(1);
  EXPECT_EQ(rdmsr(0x802), 1u);
  EXPECT_FALSE(rdmsr(msr::kApicBase) & msr::kApicBaseBsp);
  EXPECT_EQ(rdmsr(msr::kPat), 0x0007040600070406u) << "each CPU has its own MSRs";
}

TEST(CpuRegisters, TscIsPerCpuAndWritable) {
  Machine m(MachineConfig::standard(2, 0));
  m.clock().advance(1000);  // 100 us at 3 GHz
  ThreadAttachment on(0);
  // 1000 units of 100 ns are 100 us, which at 3 GHz makes 300000 ticks.
  EXPECT_EQ(rdtsc(), 300000u);
  wrmsr(msr::kTsc, 10);
  EXPECT_EQ(rdtsc(), 10u);
  m.clock().advance(1);
  // The TSC goes on from the written value: 10 plus the 300 ticks of one unit.
  EXPECT_EQ(rdtsc(), 310u);
  wrmsr(msr::kTscAux, 7);
  uint32_t aux = 0;
  EXPECT_EQ(rdtscp(&aux), 310u);
  EXPECT_EQ(aux, 7u);
  attachCurrentThread(1);
  // CPU 1 was not written to, so it shows all 1001 units at 300 ticks each.
  EXPECT_EQ(rdtsc(), 300300u) << "CPU 1 kept the common TSC";
}

TEST(CpuRegisters, ControlRegistersAndDescriptorTables) {
  Machine m(MachineConfig::standard(1, 1));
  ThreadAttachment on(0);
  // A Windows CPU starts as a running system would have it, with paging and protection on, unlike
  // the dedicated CPU at the end of this test.
  EXPECT_EQ(readCr0() & (cr::kCr0Pg | cr::kCr0Pe), cr::kCr0Pg | cr::kCr0Pe);
  EXPECT_TRUE(readCr4() & cr::kCr4OsXsave);
  writeCr3(0x1234000);
  EXPECT_EQ(readCr3(), 0x1234000u);
  writeCr2(0xDEAD);
  EXPECT_EQ(readCr2(), 0xDEADu);
  EXPECT_THROW(writeCr0(cr::kCr0Pg), ProcessorFault) << "paging without protection";
  EXPECT_THROW(writeCr0(cr::kCr0Nw | cr::kCr0Pe), ProcessorFault) << "NW without CD";
  EXPECT_EQ(readXcr0(), 0x2E7u);
  writeXcr0(0x7);
  EXPECT_EQ(readXcr0(), 0x7u);
  // Bit 0 stands for the x87 state and must stay set; 0x6 leaves it out.
  EXPECT_THROW(writeXcr0(0x6), ProcessorFault) << "x87 state cannot be disabled";

  // Loading a table register only has to keep the limit and base for the matching store, so these
  // values need not point at real tables.
  DescriptorTableRegister gdt{0x7F, 0x123450};
  loadGdtr(gdt);
  loadIdtr({0xFFF, 0x98760});
  loadTr(0x60);
  EXPECT_EQ(storeGdtr(), gdt);
  EXPECT_EQ(storeIdtr(), (DescriptorTableRegister{0xFFF, 0x98760}));
  EXPECT_EQ(storeTr(), 0x60);

  uint64_t dedicatedCr0 = 0;
  m.cpu(1).runAndWait([&] { dedicatedCr0 = readCr0(); });
  EXPECT_EQ(dedicatedCr0, cr::kCr0Cd | cr::kCr0Nw | cr::kCr0Et) << "reset state";
}

TEST(CpuRegisters, Cr8IsTheIrqlOfEachWindowsThread) {
  Machine m(MachineConfig::standard(1, 0));
  ThreadAttachment on(0);
  writeCr8(2);
  uint64_t other = 99;
  // Both threads are on CPU 0, yet the new one starts at 0 and its 15 does not reach the first.
  // The join makes the result ready to read.
  std::thread([&] {
    ThreadAttachment mine(0);
    other = readCr8();
    writeCr8(15);
  }).join();
  EXPECT_EQ(other, 0u);
  EXPECT_EQ(readCr8(), 2u);
  // CR8 holds a priority from 0 to 15, so 16 faults.
  EXPECT_THROW(writeCr8(16), ProcessorFault);
  EXPECT_TRUE(interruptsEnabled());
  disableInterrupts();
  EXPECT_FALSE(interruptsEnabled());
  enableInterrupts();
  EXPECT_TRUE(interruptsEnabled());
}

TEST(PortIo, ClaimedPortsReachTheirDeviceOthersReadAllOnes) {
  Machine m(MachineConfig::standard(1, 0));
  ThreadAttachment on(0);
  struct Access {
    uint16_t port;
    unsigned width;
    uint32_t value;
    bool operator==(const Access&) const = default;
  };
  std::vector<Access> writes;
  // Claims ports 0x70 and 0x71. The read handler puts the port number in its low byte, which shows
  // in each result which port the device was asked for.
  auto token = m.ports().claim(
      0x70, 2, [](uint16_t port, unsigned width) { return 0xA5A5A500u | port; },
      [&](uint16_t port, unsigned width, uint32_t value) { writes.push_back({port, width, value}); });
  ASSERT_NE(token, 0u);
  // The second claim would cover 0x71 to 0x74. One shared port is enough to refuse it, and a
  // refusal is a token of 0.
  EXPECT_EQ(m.ports().claim(0x71, 4, nullptr, nullptr), 0u) << "overlapping claim";
  EXPECT_EQ(inb(0x70), 0x70);
  // The first port of an access decides who gets it: this word begins at 0x71 and goes whole to
  // the device, which is given the width and has its answer cut to 16 bits.
  EXPECT_EQ(inw(0x71), 0xA571);
  EXPECT_EQ(inl(0x70), 0xA5A5A570u);
  outb(0x70, 0x8F);
  outw(0x71, 0x1234);
  outl(0x70, 0xCAFEBABE);
  EXPECT_EQ(writes, (std::vector<Access>{{0x70, 1, 0x8F}, {0x71, 2, 0x1234}, {0x70, 4, 0xCAFEBABE}}));
  EXPECT_EQ(inb(0x72), 0xFF);
  EXPECT_EQ(inw(0x72), 0xFFFF);
  EXPECT_EQ(inl(0x72), 0xFFFFFFFFu);
  m.ports().release(token);
  EXPECT_EQ(inb(0x70), 0xFF);
}

TEST(Machine, MachinesComeAndGoOneAtATime) {
  for (int round = 0; round < 3; ++round) {
    Machine m(MachineConfig::standard(1, 2));
    EXPECT_EQ(current(), &m);
    // A second machine is refused while the first exists.
    EXPECT_THROW(Machine{}, std::logic_error);
    EXPECT_EQ(m.windowsCpuCount(), 1u);
    EXPECT_EQ(m.cpu(2).windowsIndex(), -1);
    EXPECT_EQ(m.cpuByApicId(2), &m.cpu(2));
    EXPECT_EQ(m.cpuByApicId(9), nullptr);
    attachCurrentThread(0);  // left attached on purpose: the machine detaches it
  }
  EXPECT_EQ(current(), nullptr);
  // The thread was still attached when the last machine went, and the machine's end took it off
  // its CPU.
  EXPECT_EQ(currentCpuIndex(), -1);
  MachineConfig duplicate = MachineConfig::standard(2, 0);
  // An APIC id has to identify one CPU, so a configuration that uses 0 twice is refused.
  duplicate.cpus[1].apicId = 0;
  EXPECT_THROW(Machine{duplicate}, std::invalid_argument);
}

// The xAPIC register page is one physical page that each processor sees as
// its own local APIC, in every machine that is built in turn.
TEST(Machine, XApicPageIsTheLocalApicOfTheAccessingCpu) {
  MachineConfig config = MachineConfig::standard(3, 0);
  // Turns x2APIC off so that the registers are reached through the memory page.
  config.x2Apic = false;
  const uint64_t page = config.firmware.localApicAddress;
  // The second round shows that a new machine can take the same page again once the first has
  // released it.
  for (int round = 0; round < 2; ++round) {
    SCOPED_TRACE(round);
    Machine m(config);
    auto* registers = static_cast<volatile uint8_t*>(DeviceWindows::map(page, 4096));
    ASSERT_NE(registers, nullptr);
    struct Case {
      uint32_t cpu;
      uint32_t taskPriority;
    };
    for (const Case& c : {Case{0, 0x20}, Case{1, 0x50}, Case{2, 0x30}}) {
      SCOPED_TRACE(c.cpu);
      ThreadAttachment on(c.cpu);
      // In xAPIC mode the id is in the top byte of the register.
      EXPECT_EQ(readRegister32(registers + apic::kId) >> 24, m.cpu(c.cpu).apicId());
      writeRegister32(registers + apic::kTpr, c.taskPriority);
      EXPECT_EQ(m.cpu(c.cpu).apic().tpr(), c.taskPriority);
      // The end of interrupt written to the page ends the vector in service
      // at this processor only.
      m.cpu(c.cpu).apic().requestInterrupt(0x81);
      // Vector 0x81 has priority class 8, above the classes 2, 5 and 3 set as task priority, so it
      // is accepted on each CPU.
      ASSERT_EQ(m.cpu(c.cpu).apic().accept(), 0x81);
      writeRegister32(registers + apic::kEoi, 0);
      EXPECT_FALSE(m.cpu(c.cpu).apic().inService(0x81));
    }
    // The attachment ended with the loop body, so this read comes from a thread on no CPU.
    EXPECT_EQ(readRegister32(registers + apic::kId), 0xFFFFFFFFu) << "a thread on no processor has no APIC";
    DeviceWindows::unmap(const_cast<uint8_t*>(registers));
  }
  EXPECT_FALSE(DeviceWindows::claimed(page, 4096)) << "the page goes with its machine";
}

// Accesses reach the claim that holds them, wherever the claims lie and in
// whatever order they came and went; a gap between claims reads all ones.
TEST(DeviceWindowsLookup, AnAccessReachesTheClaimThatHoldsItOnly) {
  const uint64_t base = 0x7F000000;  // far from every machine's devices
  struct Window {
    uint64_t offset, size;
    uint64_t tag;
  };
  // The claims are made out of address order. The ones at 0x1000 and 0x1800 touch, while 0x100 to
  // 0xFFF and 0x2000 to 0x2FFF stay free.
  const Window windows[] = {{0x3000, 0x1000, 3}, {0x0000, 0x100, 1}, {0x1000, 0x800, 2}, {0x1800, 0x800, 4}};
  std::vector<DeviceWindows::Token> tokens;
  for (const Window& w : windows) {
    // The handler gets the offset within its claim, and returns it with the tag above it so that a
    // read shows both.
    tokens.push_back(DeviceWindows::claim(
        base + w.offset, w.size, [tag = w.tag](uint64_t offset, unsigned) { return tag << 16 | offset; },
        [](uint64_t, unsigned, uint64_t) {}));
    ASSERT_NE(tokens.back(), 0u);
  }
  EXPECT_EQ(DeviceWindows::claim(base + 0x1400, 0x10, nullptr, nullptr), 0u) << "overlaps the second claim";
  auto* view = static_cast<volatile uint8_t*>(DeviceWindows::map(base, 0x100));
  ASSERT_NE(view, nullptr);
  DeviceWindows::unmap(const_cast<uint8_t*>(view));
  view = static_cast<volatile uint8_t*>(DeviceWindows::map(base + 0x3000, 0x1000));
  ASSERT_NE(view, nullptr);
  // The address is 0x3FFC from the base, but the handler sees 0xFFC, which with tag 3 makes
  // 0x30FFC.
  EXPECT_EQ(readRegister32(view + 0xFFC), 3u << 16 | 0xFFC) << "last dword of the claim";
  DeviceWindows::unmap(const_cast<uint8_t*>(view));
  struct Case {
    uint64_t offset;
    unsigned width;
    bool held;
  };
  // An access counts as held only if one claim contains all of it. Four bytes at 0x17FE cross from
  // one claim into the next, so they are not held although each byte is claimed.
  const Case cases[] = {{0x0000, 4, true},  {0x00FC, 4, true},  {0x00FE, 4, false}, {0x0100, 4, false},
                        {0x1000, 4, true},  {0x17FC, 4, true},  {0x17FE, 4, false}, {0x1800, 4, true},
                        {0x2000, 4, false}, {0x2FFC, 4, false}, {0x3000, 8, true},  {0x4000, 1, false}};
  for (const Case& c : cases) {
    EXPECT_EQ(DeviceWindows::claimed(base + c.offset, c.width), c.held) << std::hex << c.offset;
  }
  // A released claim leaves its neighbours as they were.
  DeviceWindows::release(tokens[2]);
  // Token 2 belongs to the third claim made, the one at 0x1000; its neighbour at 0x1800 must stay.
  EXPECT_FALSE(DeviceWindows::claimed(base + 0x1000, 4));
  EXPECT_TRUE(DeviceWindows::claimed(base + 0x1800, 4));
  EXPECT_TRUE(DeviceWindows::claimed(base + 0x00FC, 4));
  tokens[2] = DeviceWindows::claim(base + 0x1000, 0x800, nullptr, nullptr);
  EXPECT_NE(tokens[2], 0u) << "the space is free again";
  for (DeviceWindows::Token t : tokens) DeviceWindows::release(t);
  for (const Case& c : cases) EXPECT_FALSE(DeviceWindows::claimed(base + c.offset, c.width)) << std::hex << c.offset;
}

}  // namespace
}  // namespace machine
