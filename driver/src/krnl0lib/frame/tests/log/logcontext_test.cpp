// The log on the simulated machine: the caller's context word and time
// stamp, and the quiet bit that silences every writer, the error report too.
#include "hw/percpu.h"
#include "krnl0lib/frame/tests/log/logfixture.h"
#include "machine/cpu.h"
#include "machine/machine.h"
#include "nt/system.h"

#include <gtest/gtest.h>

namespace QXC {
namespace {

// Runs the log on a thread attached to simulated processor 0, so that records carry a real context
// word and time stamp. The layers are built from the bottom up: machine, Windows, thread
// attachment, per-processor storage, then the log, and TearDown undoes them in reverse. The tests
// push a context, write a record and read the header fields back from the ring.
class LogContextTest : public LogFixture {
 protected:
  void SetUp() override {
    machine_ = std::make_unique<machine::Machine>(machine::MachineConfig::standard(2, 1));
    windows_ = std::make_unique<nt::Windows>();
    machine::attachCurrentThread(0);
    ASSERT_TRUE(initPerCpuStorage());
    LogFixture::SetUp();
  }
  void TearDown() override {
    LogFixture::TearDown();
    _exitPerCpuStorage();
    machine::detachCurrentThread();
    windows_.reset();
    machine_.reset();
  }

  // The context word is the last header field, at byte 24: type 4, sequence 4, time stamp 8,
  // process 4 and thread 4 come before it. With no record the answer is 0.
  uint32_t contextWordOfLast() {
    auto all = records();
    uint32_t word = 0;
    if (!all.empty()) std::memcpy(&word, all.back().data() + 24, 4);
    return word;
  }

  std::unique_ptr<machine::Machine> machine_;
  std::unique_ptr<nt::Windows> windows_;
};

TEST_F(LogContextTest, TheQuietBitSilencesEveryWriterAndTheErrorReport) {
  {
    // The block around this object bounds the pushed context; leaving it restores the old one,
    // which the "loud" message below relies on.
    _ContextPush quiet(kLevelWindows, kContextQuiet);
    EXPECT_EQ(_reportError(0x10062000, "quiet %d", "f", 3, 1), 0x10062000) << "the code still comes back";
    _logId(0, "quiet");
    _logIrp(5, 0, nullptr, 0, "quiet");
    _logUser(5, "quiet");
  }
  EXPECT_TRUE(records().empty());
  EXPECT_EQ(ReportedErrors::count(), 0);
  EXPECT_EQ(_logState.counters->sequence, 0u) << "nothing was even numbered";
  _logId(0, "loud");
  EXPECT_EQ(records().size(), 1u) << "the bit left with the pushed context";
}

TEST_F(LogContextTest, TheContextWordCarriesProcessorLevelAndInterruptState) {
  struct Case {
    uint8_t level;
    bool interruptsOff;
    uint32_t expected;
  };
  // The level sits in bits 16 and up, and bit 0x80 of the same byte says that interrupts are off.
  // So the last case is 0x80 + 3 = 0x83, giving 0x00830000. The remaining bits are zero on
  // processor 0.
  const Case cases[] = {
      {kLevelWindows, false, 0x00000000},
      {kLevelDispatch, false, 0x00020000},
      {kLevelAboveDispatch, true, 0x00830000},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(int(c.level));
    _ContextPush pushed(c.level);
    if (c.interruptsOff) machine::disableInterrupts();
    _logId(0, "ctx");
    // Switched back on before the check, so that the record is read with interrupts enabled.
    if (c.interruptsOff) machine::enableInterrupts();
    EXPECT_EQ(contextWordOfLast(), c.expected);
  }
  // The time stamp is the processor's counter when the entry was reserved.
  uint64_t before = machine::rdtsc();
  _logId(0, "time");
  uint64_t stamp;
  // The time stamp follows the type and the sequence number, 4 bytes each. It is copied out
  // because the bytes of a record need not be aligned.
  std::memcpy(&stamp, records().back().data() + 8, 8);
  EXPECT_GE(stamp, before);
  EXPECT_LE(stamp, machine::rdtsc());
}

}  // namespace
}  // namespace QXC
