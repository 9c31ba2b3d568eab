// Per-CPU storage: the slot search, the root descriptors, pushing contexts,
// and the machine-wide status record.
#include "hw/tests/memory_fixture.h"
#include "machine/cpu.h"

#include <gtest/gtest.h>

namespace QXC {
namespace {

class PerCpuTest : public MachineFixture {
 protected:
  // Three Windows processors, so that the tests can tell a slot set on every processor from one
  // set on the first alone.
  machine::MachineConfig machineConfig() override { return machine::MachineConfig::standard(3, 1); }
  // Also runs after tests that removed the storage themselves or never got it installed, so
  // _exitPerCpuStorage must bear a repeated call. The status pointer leads into the control region
  // of this test's machine and must not reach the next test.
  void TearDown() override {
    _exitPerCpuStorage();
    _systemStatus = nullptr;
    MachineFixture::TearDown();
  }
};

TEST_F(PerCpuTest, EveryWindowsProcessorGetsItsRootDescriptor) {
  ASSERT_TRUE(initPerCpuStorage());
  EXPECT_EQ(_perCpuSlot, 0x40u);
  for (uint32_t i = 0; i < 3; ++i) {
    SCOPED_TRACE(i);
    // _currentContext() answers for the processor the thread is attached to, so the thread visits
    // each one in turn.
    machine::attachCurrentThread(i);
    ExecutionContext* c = _currentContext();
    ASSERT_EQ(c, &_rootContexts[i]);
    EXPECT_EQ(c->processor, i);
    EXPECT_EQ(c->level, kLevelWindows);
    EXPECT_EQ(c->flags, 2);
    EXPECT_EQ(c->depth, 0);
    EXPECT_EQ(+c->process, nullptr);
    // The root ends the chain with a marker value instead of a null pointer. Code that follows
    // previous must stop there and not dereference it.
    EXPECT_EQ(reinterpret_cast<uint64_t>(+c->previous), kRootMarkerWindows);
    EXPECT_EQ(_perCpuSlotAddresses[i],
              reinterpret_cast<uint64_t>(machine_->windowsCpu(i).controlRegion()) + 0x40);
  }
  machine::attachCurrentThread(0);
  _exitPerCpuStorage();
  EXPECT_EQ(_perCpuSlot, 0u);
  for (uint32_t i = 0; i < 3; ++i) {
    uint64_t slot;
    std::memcpy(&slot, machine_->windowsCpu(i).controlRegion() + 0x40, sizeof slot);
    EXPECT_EQ(slot, 0u) << "slot of processor " << i << " cleared";
  }
  EXPECT_EQ(_currentContext(), nullptr);
}

TEST_F(PerCpuTest, TheFirstFreeCandidateOffsetIsUsedEverywhere) {
  struct Case {
    std::vector<uint32_t> inUse;
    uint32_t chosen;
  };
  // Candidates are tried in a fixed order and the first one that reads as zero wins: with 0x40
  // taken it is 0x48, and with 0x110 taken as well as those before it, 0x1B8.
  const Case cases[] = {
      {{0x40}, 0x48},
      {{0x40, 0x48, 0x68, 0x70, 0x78}, 0x100},
      {{0x40, 0x48, 0x68, 0x70, 0x78, 0x100, 0x110}, 0x1B8},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.chosen);
    uint8_t* region = machine_->windowsCpu(0).controlRegion();
    // One nonzero byte is enough to make the slot count as in use. Only processor 0 is marked, yet
    // the chosen offset must hold for all of them, which the lookup on processor 1 confirms.
    for (uint32_t offset : c.inUse) region[offset] = 1;
    ASSERT_TRUE(initPerCpuStorage());
    EXPECT_EQ(_perCpuSlot, c.chosen);
    machine::attachCurrentThread(1);
    EXPECT_EQ(_currentContext(), &_rootContexts[1]);
    machine::attachCurrentThread(0);
    _exitPerCpuStorage();
    // Cleared after the storage is removed, so that the next case starts with all candidates free.
    for (uint32_t offset : c.inUse) region[offset] = 0;
  }
  uint8_t* region = machine_->windowsCpu(0).controlRegion();
  for (uint32_t offset : kSlotCandidates) region[offset] = 1;
  EXPECT_FALSE(initPerCpuStorage()) << "no free candidate";
  EXPECT_EQ(_perCpuSlot, 0u);
  for (uint32_t offset : kSlotCandidates) region[offset] = 0;
}

TEST_F(PerCpuTest, PushedContextsChainToTheRootAndComeBack) {
  ASSERT_TRUE(initPerCpuStorage());
  ExecutionContext* root = _currentContext();
  // Any address will do, as the contexts just pass the pointer on. It is a local variable, so the
  // root, which outlives the test body, is set back to null at the end.
  int process;
  root->process = &process;
  {
    _ContextPush dpc(kLevelDispatch);
    EXPECT_EQ(_executionLevel(), kLevelDispatch);
    {
      _ContextPush quiet(kLevelDispatch, kContextQuiet);
      ExecutionContext* c = _currentContext();
      // The root has depth 0, the dispatch context 1 and this one 2. Flags are inherited and added
      // to, so the root's 2 is still set beside the quiet flag.
      EXPECT_EQ(c->depth, 2);
      EXPECT_EQ(c->flags, 2 | kContextQuiet);
      EXPECT_EQ(+c->previous, &dpc.context());
      EXPECT_EQ(+c->process, &process);
      EXPECT_EQ(c->processor, 0);
    }
    EXPECT_EQ(_currentContext(), &dpc.context());
  }
  EXPECT_EQ(_currentContext(), root);
  EXPECT_EQ(_executionLevel(), kLevelWindows);
  root->process = nullptr;
}

class ManyProcessorsTest : public MachineFixture {
 protected:
  machine::MachineConfig machineConfig() override { return machine::MachineConfig::standard(65, 0); }
};

TEST_F(ManyProcessorsTest, SixtyFiveProcessorsAreRefused) {
  // The refusal must leave nothing half installed: the slot stays 0 and the lookup gives null.
  EXPECT_FALSE(initPerCpuStorage());
  EXPECT_EQ(_perCpuSlot, 0u);
  EXPECT_EQ(_currentContext(), nullptr);
}

TEST_F(PerCpuTest, ASecondInstanceReusesTheStatusRecord) {
  ASSERT_TRUE(initPerCpuStorage());
  size_t poolBefore = nt::windows().memory().usage().poolBlocks;
  // The first call creates the status record in processor 0's control region and takes two pool
  // blocks for it.
  void* first = Memory::_poolRoot();
  ASSERT_NE(_systemStatus, nullptr);
  EXPECT_EQ(reinterpret_cast<uint8_t*>(_systemStatus), machine_->windowsCpu(0).controlRegion() + 0x118);
  const SystemStatus& s = *_systemStatus;
  EXPECT_EQ(s.magic, 0xBEEFFACEu);
  EXPECT_EQ(s.marker, 0x4D4C0000u);
  EXPECT_EQ(s.listHead, &_systemStatus->words);
  EXPECT_EQ(s.poolRecord, first);
  auto* record = static_cast<Bucket*>(first);
  auto** sentinel = reinterpret_cast<void**>(record->link);
  // An empty list is a sentinel whose two links point to itself.
  EXPECT_EQ(sentinel[0], sentinel);
  EXPECT_EQ(sentinel[1], sentinel);
  EXPECT_EQ(nt::windows().memory().usage().poolBlocks, poolBefore + 2);

  // The next driver instance starts without the global pointer and finds the
  // record by its magic; a damaged list part is set up again.
  _systemStatus = nullptr;
  // Looking from processor 1 shows that the record is found in processor 0's region, whichever
  // processor asks.
  machine::attachCurrentThread(1);
  uint8_t* region = machine_->windowsCpu(0).controlRegion();
  // The magic stays intact and just the marker is damaged. The record must be repaired in place,
  // with the same pool root and no further pool blocks.
  reinterpret_cast<SystemStatus*>(region + 0x118)->marker = 0;
  EXPECT_EQ(Memory::_poolRoot(), first);
  EXPECT_EQ(_systemStatus->marker, 0x4D4C0000u);
  EXPECT_EQ(nt::windows().memory().usage().poolBlocks, poolBefore + 2);
  machine::attachCurrentThread(0);
}

}  // namespace
}  // namespace QXC
