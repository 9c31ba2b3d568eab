// The admin queue's sender against a register window whose "firmware"
// answers synchronously when the send tail moves: flags per mode, the
// command buffer filled in for indirect commands, firmware return values,
// the full ring, the queue shutdown that is not awaited, and the shutdown
// posted at destruction only when the ring has room.
#include "cpl/errorreport.h"
#include "krnl0lib/intel/i40e/i40gbeadminqueue.h"

#include <gtest/gtest.h>

#include <cstring>
#include <memory>
#include <vector>

namespace QXC {
namespace {

using namespace i40gbe;

constexpr uint32_t kAtqH = 0x80300, kAtqT = 0x80400, kAtqLen = 0x80200, kArqLen = 0x80280;

// BAR 0 as plain memory; a write of the send tail answers every command
// from head to tail unless the firmware is held.
class FirmwareWindow final : public HwAccess {
 public:
  FirmwareWindow() : HwAccess(0, 0x400000, 4), regs(0x400000 / 4) { base = reinterpret_cast<uint64_t>(regs.data()); }
  HwAccess* create(uint64_t, uint32_t, int32_t) override { return nullptr; }
  uint32_t read(uint32_t i) override { return regs[i]; }
  void write(uint32_t i, uint32_t v) override { regs[i] = v; }
  uint8_t read8(uint32_t o) override { return uint8_t(regs[o / 4] >> (8 * (o & 3))); }
  void write8(uint32_t, uint8_t) override {}
  uint16_t read16(uint32_t o) override { return uint16_t(regs[o / 4] >> (8 * (o & 2))); }
  void write16(uint32_t, uint16_t) override {}
  uint32_t read32(uint32_t o) override { return regs[o / 4]; }
  void write32(uint32_t o, uint32_t v) override {
    regs[o / 4] = v;
    if (o == kAtqT) {
      ++tailWrites;
      if (!held) answer();
    }
  }
  uint64_t read64(uint32_t o) override { return regs[o / 4] | uint64_t(regs[o / 4 + 1]) << 32; }
  void write64(uint32_t, uint64_t) override {}
  bool isIoPort() const override { return false; }

  void answer() {
    while (regs[kAtqH / 4] != regs[kAtqT / 4]) {
      auto* c = reinterpret_cast<I40GbeCommand*>(ring + regs[kAtqH / 4] * 32);
      seen.push_back(*c);
      c->returnValue = returnValue;
      c->flags |= kFlagDone;
      regs[kAtqH / 4] = (regs[kAtqH / 4] + 1) % 256;
    }
  }

  std::vector<uint32_t> regs;
  uint8_t* ring = nullptr;
  bool held = false;
  uint16_t returnValue = 0;
  int tailWrites = 0;
  std::vector<I40GbeCommand> seen;
};

struct AdminFixture : ::testing::Test {
  void SetUp() override {
    ReportedErrors::clear();
    queue = std::make_unique<I40GbeAdminQueue>(nullptr, &window, nullptr);
    // Rings and buffer of ordinary memory at made-up physical addresses.
    queue->sendRing.address = ring;
    queue->sendRing.size = sizeof ring;
    queue->commandBuffer.address = buffer;
    queue->commandBuffer.physicalAddress = 0x0000001234567000ull;
    queue->commandBuffer.size = 4096;
    window.ring = ring;
  }
  void TearDown() override {
    if (queue) {
      queue->sendRing.address = nullptr;
      queue->commandBuffer.address = nullptr;
    }
  }
  FirmwareWindow window;
  alignas(4096) uint8_t ring[256 * 32] = {};
  alignas(16) uint8_t buffer[4096] = {};
  std::unique_ptr<I40GbeAdminQueue> queue;
};

TEST_F(AdminFixture, PollModeSendsWithFlagsLengthAndBufferAddress) {
  const struct {
    uint16_t opcode, flags, length;
    uint16_t sentFlags, sentLength;
    uint32_t addressHigh, addressLow;
  } cases[] = {
      {0x0001, 0x4000, 0, 0x2000, 0, 0, 0},                             // completion interrupt off in poll mode
      {0x0600, 0x1200, 0, 0x3200, 4096, 0x00000012, 0x34567000},        // length 0: the whole command buffer
      {0x0107, 0x1000, 24, 0x3000, 24, 0x00000012, 0x34567000},         // a given length stays
      {0x0212, 0x1000, 128, 0x3000, 128, 0x00000012, 0x34567000},
  };
  for (const auto& c : cases) {
    window.seen.clear();
    I40GbeCommand command{};
    command.opcode = c.opcode;
    command.flags = c.flags;
    command.length = c.length;
    ASSERT_EQ(queue->sendCommandPoll(&command, true), 0) << std::hex << c.opcode;
    ASSERT_EQ(window.seen.size(), 1u);
    const I40GbeCommand& sent = window.seen[0];
    EXPECT_EQ(sent.flags, c.sentFlags) << std::hex << c.opcode;
    EXPECT_EQ(sent.length, c.sentLength) << std::hex << c.opcode;
    EXPECT_EQ(sent.addressHigh, c.addressHigh);
    EXPECT_EQ(sent.addressLow, c.addressLow);
    EXPECT_EQ(command.flags & kFlagDone, kFlagDone) << "the answer is copied back";
  }
  EXPECT_EQ(queue->next, 4);
}

TEST_F(AdminFixture, FirmwareReturnValuesBecomeResultCodesWhenChecked) {
  const struct {
    uint16_t returnValue;
    bool check;
    int32_t result;
  } cases[] = {{0, true, 0}, {7, true, 0x10210007}, {7, false, 0}, {0x1F, true, 0x1021001F}};
  for (const auto& c : cases) {
    ReportedErrors::clear();
    window.returnValue = c.returnValue;
    I40GbeCommand command{};
    command.opcode = 0x0004;
    EXPECT_EQ(queue->sendCommandPoll(&command, c.check), c.result) << c.returnValue << " " << c.check;
    EXPECT_EQ(command.returnValue, c.returnValue);
    if (c.result != 0) {
      ASSERT_GE(ReportedErrors::count(), 1);
      EXPECT_STREQ(ReportedErrors::recent(0).message, "admin queue command failed");
    } else {
      EXPECT_EQ(ReportedErrors::count(), 0);
    }
  }
}

TEST_F(AdminFixture, FullRingRefusesWithoutReportOrWrite) {
  // The firmware's head one ahead of next: the ring is full.
  window.regs[kAtqH / 4] = 1;
  queue->next = 0;
  I40GbeCommand command{};
  command.opcode = 0x0001;
  EXPECT_EQ(queue->sendCommandPoll(&command, true), int32_t(QXERROR_NO_MEMORY));
  EXPECT_EQ(queue->next, 0);
  EXPECT_EQ(window.tailWrites, 0);
  EXPECT_EQ(ReportedErrors::count(), 0);
  static const uint8_t zero[32] = {};
  EXPECT_EQ(std::memcmp(ring, zero, 32), 0) << "nothing written into the ring";

  // The same through sendCommand (poll mode outside a task).
  EXPECT_EQ(queue->sendCommand(&command, true), int32_t(QXERROR_NO_MEMORY));
}

TEST_F(AdminFixture, QueueShutdownIsPostedWithoutWaiting) {
  window.held = true;  // nobody answers
  I40GbeCommand command{};
  command.opcode = kQueueShutdown;
  command.flags = kFlagNoInterrupt;
  EXPECT_EQ(queue->sendCommandPoll(&command, true), 0);
  EXPECT_EQ(window.tailWrites, 1);
  EXPECT_EQ(queue->next, 1);
}

TEST_F(AdminFixture, DestructionPostsShutdownOnlyWhenTheRingHasRoom) {
  for (bool full : {false, true}) {
    SetUp();
    window.held = true;
    window.tailWrites = 0;
    std::memset(ring, 0, sizeof ring);
    queue->next = 5;
    window.regs[kAtqH / 4] = full ? 6 : 0;
    window.regs[kAtqLen / 4] = 0x80000100;
    window.regs[kArqLen / 4] = 0x80000100;
    queue->sendRing.address = ring;
    queue->commandBuffer.address = nullptr;
    queue.reset();
    const auto* posted = reinterpret_cast<const I40GbeCommand*>(ring + 5 * 32);
    if (full) {
      EXPECT_EQ(window.tailWrites, 0);
      EXPECT_EQ(posted->opcode, 0);
    } else {
      EXPECT_EQ(window.tailWrites, 1);
      EXPECT_EQ(window.regs[kAtqT / 4], 6u);
      EXPECT_EQ(posted->opcode, kQueueShutdown);
      EXPECT_EQ(posted->flags, kFlagNoInterrupt);
      EXPECT_EQ(posted->params[0], 1);
    }
    EXPECT_EQ(window.regs[kAtqLen / 4], 0u) << "both rings disabled";
    EXPECT_EQ(window.regs[kArqLen / 4], 0u);
  }
}

// The interrupt's drain of the receive ring hands back the events up to the
// firmware's head. A head outside the 256 entries (all ones from a pulled
// device) names no event: the drain ends at once instead of spinning.
TEST_F(AdminFixture, TheEventDrainEndsAtTheHeadAndOnAHeadOutsideTheRing) {
  constexpr uint32_t kArqH = 0x80380, kArqT = 0x80480;
  alignas(4096) static uint8_t events[256 * 32] = {};
  queue->receiveRing.address = events;
  struct Case {
    const char* what;
    uint32_t head;
    int visits;
    uint32_t tail;
  } cases[] = {
      {"three events", 3, 3, 2},
      {"head 256", 256, 0, 0},
      {"all ones", 0xFFFFFFFF, 0, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    queue->receiveNext = 0;
    window.regs[kArqT / 4] = 0;
    window.regs[kArqH / 4] = c.head;
    int visits = 0;
    queue->drainEvents([&](const I40GbeCommand&) { ++visits; });
    EXPECT_EQ(visits, c.visits);
    EXPECT_EQ(window.regs[kArqT / 4], c.tail);
  }
  queue->receiveRing.address = nullptr;
}

}  // namespace
}  // namespace QXC
