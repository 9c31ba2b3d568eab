// The E810 register model driven register by register, as a driver would, on
// a simulated PC whose physical memory holds the command rings and buffers.
#include "devices/ice/ice_model.h"

#include "machine/machine.h"
#include "machine/physical_memory.h"

#include <gtest/gtest.h>

#include <cstring>

namespace devices::ice {
namespace {

constexpr uint8_t kSlot = 4;
constexpr uint8_t kMac[6] = {0x02, 0x1B, 0x21, 0x00, 0x08, 0x10};
constexpr uint32_t kEntries = 8;

struct Station : net::SwitchPort {
  void deliver(const uint8_t* f, uint32_t n) override { frames.emplace_back(f, f + n); }
  std::vector<std::vector<uint8_t>> frames;
};

// The fixture owns a whole simulated PC, with one ring page per direction and one buffer page that
// the commands of a test share. Tests reach the model through rd and wr as a driver would, and
// read answers straight from physical memory through at.
class IceModelTest : public ::testing::Test {
 protected:
  static machine::MachineConfig config() {
    machine::MachineConfig c = machine::MachineConfig::standard(1, 0);
    c.pciDevices = {pciSpec(kSlot, 0xE0000000, 0xE1000000, 19)};
    return c;
  }
  IceModelTest() : machine_(config()), model_(machine_, kSlot, &wire_, kMac) {
    stationPort_ = wire_.attach(&station_);
    sendRing_ = *machine_.memory().allocate(4096);
    receiveRing_ = *machine_.memory().allocate(4096);
    buffer_ = *machine_.memory().allocate(4096);
    setUpQueue(kAdminRegisters);
  }
  ~IceModelTest() override { wire_.detach(stationPort_); }

  uint32_t rd(uint32_t o) { return uint32_t(model_.readRegister(o)); }
  void wr(uint32_t o, uint32_t v) { model_.writeRegister(o, v); }
  uint8_t* at(uint64_t physical) { return static_cast<uint8_t*>(machine_.memory().toKernel(physical)); }

  // Both command queues use the same two ring pages, so setting up the sideband queue wipes the
  // admin queue's entries and restarts next_ at 0. After that a test should post on the new queue
  // only.
  void setUpQueue(const QueueRegisters& r) {
    std::memset(at(sendRing_), 0, 4096);
    std::memset(at(receiveRing_), 0, 4096);
    wr(r.arqh, 0), wr(r.arqt, 0);
    wr(r.arqbal, uint32_t(receiveRing_)), wr(r.arqbah, uint32_t(receiveRing_ >> 32));
    wr(r.arqlen, kEntries | kQueueLenEnable);
    // With a tail of 7 and a head of 0 the model owns entries 0 to 6. One entry stays back because
    // an equal head and tail would mean that no entry is free.
    wr(r.arqt, kEntries - 1);
    wr(r.atqh, 0), wr(r.atqt, 0);
    wr(r.atqbal, uint32_t(sendRing_)), wr(r.atqbah, uint32_t(sendRing_ >> 32));
    wr(r.atqlen, kEntries | kQueueLenEnable);
    next_ = 0;
  }
  // Posts one command and lets virtual time pass its answer; the entry.
  uint8_t* post(const QueueRegisters& r, uint16_t opcode, uint16_t flags = 0, uint16_t length = 0,
                const void* params = nullptr, const void* last8 = nullptr) {
    // An entry is 32 bytes: flags at 0, opcode at 2, buffer length at 4, return value at 6,
    // parameters at 16, and the buffer address at 24 with its high half first.
    uint8_t* d = at(sendRing_ + 32ull * next_);
    std::memset(d, 0, 32);
    std::memcpy(d, &flags, 2);
    std::memcpy(d + 2, &opcode, 2);
    std::memcpy(d + 4, &length, 2);
    if (params != nullptr) std::memcpy(d + 16, params, 8);
    const uint32_t high = uint32_t(buffer_ >> 32), low = uint32_t(buffer_);
    std::memcpy(d + 24, &high, 4);
    std::memcpy(d + 28, &low, 4);
    // Some commands carry parameters where others carry the buffer address, so last8 has to be
    // copied after the address to replace it.
    if (last8 != nullptr) std::memcpy(d + 24, last8, 8);
    next_ = (next_ + 1) % kEntries;
    wr(r.atqt, next_);
    // The tail write only hands the command over. Advancing 1000 units of 100 ns, or 100 us,
    // passes the model's synchronising timer, so a running firmware has dealt with the entry when
    // post returns. The pointer stays meaningful until the ring wraps, eight posts later.
    machine_.clock().advance(1000);
    return d;
  }
  static uint16_t flagsOf(const uint8_t* d) { return uint16_t(d[0] | d[1] << 8); }
  static uint16_t returnOf(const uint8_t* d) { return uint16_t(d[6] | d[7] << 8); }

  // Declaration order matters: model_ is built from wire_ and machine_, so both must come before
  // it, which also means that they outlive it.
  net::Switch wire_;
  machine::Machine machine_;
  IceModel model_;
  Station station_;
  int stationPort_;
  uint64_t sendRing_ = 0, receiveRing_ = 0, buffer_ = 0;
  uint32_t next_ = 0;
};

TEST_F(IceModelTest, FirmwareAnswersInTheEntryWithDoneAndItsReturnValue) {
  struct Case {
    const char* name;
    uint16_t opcode;
    uint16_t forced;  // 0xFFFF: the firmware's own answer
    uint16_t expected;
  };
  const Case cases[] = {
      {"get version", kGetVersion, 0xFFFF, kReturnOk},
      {"unknown opcode", 0x0999, 0xFFFF, kReturnNotSupported},
      {"set pf context refused with busy", kSetPfContext, kReturnBusy, kReturnBusy},
      {"clear pxe mode answered with exists", kClearPxeMode, kReturnExists, kReturnExists},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // A forced value stays in force for its opcode, so the cases that expect the firmware's own
    // answer use opcodes that no case forces.
    if (c.forced != 0xFFFF) model_.setReturnValue(c.opcode, c.forced);
    const uint8_t* d = post(kAdminRegisters, c.opcode);
    EXPECT_TRUE(flagsOf(d) & kFlagDone);
    EXPECT_EQ(returnOf(d), c.expected);
    EXPECT_EQ(bool(flagsOf(d) & kFlagError), c.expected != kReturnOk);
    EXPECT_EQ(rd(kAdminRegisters.atqh), next_) << "the head follows the tail";
  }
}

TEST_F(IceModelTest, StoppedFirmwareLeavesTheHeadAndIgnoredCommandsAreNeverDone) {
  model_.setFirmwareRunning(false);
  const uint8_t* d = post(kAdminRegisters, kGetVersion);
  EXPECT_FALSE(flagsOf(d) & kFlagDone);
  EXPECT_EQ(rd(kAdminRegisters.atqh), 0u);
  model_.setFirmwareRunning(true);
  machine_.clock().advance(1000);
  d = post(kAdminRegisters, kGetVersion);  // the stalled one is answered first
  // Entry 0 holds the command posted while the firmware was stopped, so this checks that stopping
  // delays a command and does not lose it.
  EXPECT_TRUE(flagsOf(at(sendRing_)) & kFlagDone);
  EXPECT_TRUE(flagsOf(d) & kFlagDone);

  model_.ignoreOpcode(kSetEventMask);
  d = post(kAdminRegisters, kSetEventMask);
  EXPECT_FALSE(flagsOf(d) & kFlagDone);
  EXPECT_EQ(rd(kAdminRegisters.atqh), next_) << "taken off the queue, never answered";
}

TEST_F(IceModelTest, LinkEventsArriveOnTheReceiveQueueOnlyWhenEnabledAndUnmasked) {
  const uint8_t setup[8] = {0, 0, 6};
  // The partner is present from the start, so this command is all the link needs to come up.
  post(kAdminRegisters, kSetupLink, 0, 0, setup);
  EXPECT_TRUE(model_.linkUp());
  // The parameter byte makes this status request turn link events on as well; the partner changes
  // below post nothing without it.
  const uint8_t events[8] = {3};
  const uint8_t* d = post(kAdminRegisters, kGetLinkStatus, kFlagBuffer, 32, events);
  ASSERT_EQ(returnOf(d), kReturnOk);
  uint32_t word = 0;
  std::memcpy(&word, at(buffer_), 4);
  EXPECT_TRUE(word & 0x10000) << "link up";
  EXPECT_EQ(at(buffer_)[10] | at(buffer_)[11] << 8, 0x400);

  // The change is handled within the call, so the event can be checked without advancing the
  // clock.
  model_.setPartner(false);
  EXPECT_EQ(rd(kAdminRegisters.arqh), 1u);
  const uint8_t* e = at(receiveRing_);
  EXPECT_EQ(e[2] | e[3] << 8, kGetLinkStatus);
  // Mask bit 1 silences link events; the firmware's link state still follows.
  const uint8_t masked[8] = {0x02}, open[8] = {};
  // The mask travels in the last eight bytes of the entry, hence last8 and no params.
  post(kAdminRegisters, kSetEventMask, 0, 0, nullptr, masked);
  model_.setPartner(true);
  EXPECT_EQ(model_.linkEventsPosted(), 1);
  EXPECT_TRUE(model_.linkUp());
  post(kAdminRegisters, kSetEventMask, 0, 0, nullptr, open);
  model_.setPartner(false);
  // Three partner changes give two events, because the middle one happened under the mask. The
  // receive head agrees at 2.
  EXPECT_EQ(model_.linkEventsPosted(), 2);
  EXPECT_EQ(rd(kAdminRegisters.arqh), 2u);
}

// Vector 0 sends at most once per the interval (GLINT_ITR, 2 us units) of
// the ITR index its cause names; index 3 and an interval of 0 let every
// cause through. The firmware's link events are the cause here.
TEST_F(IceModelTest, VectorZeroSendsAtMostOncePerTheIntervalOfItsCausesIndex) {
  const uint8_t setup[8] = {0, 0, 6};
  post(kAdminRegisters, kSetupLink, 0, 0, setup);
  const uint8_t events[8] = {3};
  ASSERT_EQ(returnOf(post(kAdminRegisters, kGetLinkStatus, kFlagBuffer, 32, events)), kReturnOk);
  struct Case {
    const char* what;
    uint32_t index;     // the cause's ITR index
    uint32_t field;     // written to GLINT_ITR(index) when index < 3
    uint64_t interval;  // clock units (100 ns), 0: not held
  };
  const Case cases[] = {
      {"index 1, 50 us", 1, 25, 500},
      {"index 0, 8 us", 0, 4, 80},
      {"index 1, interval 0", 1, 0, 0},
      {"index 3, no throttle", kItrNone, 25, 0},
  };
  bool partner = true;
  machine::Clock& clock = machine_.clock();
  // A link change posts an event (with room kept on the receive queue).
  const auto flip = [&] {
    // The tail goes just behind the head, which frees seven entries: with the head at 3 it becomes
    // (3 + 7) % 8 = 2. Without this the ring would run out of room over the cases and the missing
    // events would look like held interrupts.
    wr(kAdminRegisters.arqt, (rd(kAdminRegisters.arqh) + kEntries - 1) % kEntries);
    partner = !partner;
    model_.setPartner(partner);
  };
  const auto rearm = [&] {
    EXPECT_TRUE(rd(kPfintOicr) & kOicrEvent);
    wr(kGlintDynCtl0, kDynCtlEnable);
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // Index 3 has no interval register, so the field of the last case is not written. For index 1
    // the register is 0x156000, and 25 units of 2 us make the 500 clock units expected.
    if (c.index < kItrNone) wr(kGlintItr0 + kGlintItrStride * c.index, c.field);
    wr(kPfintFwCtl, kCauseEnable | c.index << kCauseItrShift);
    clock.advance(10000);  // past every interval of the case before
    wr(kGlintDynCtl0, kDynCtlEnable);
    const int before = model_.interruptsSent();
    flip();
    EXPECT_EQ(model_.interruptsSent(), before + 1) << "the first cause goes at once";
    rearm();
    flip();
    if (c.interval == 0) {
      EXPECT_EQ(model_.interruptsSent(), before + 2) << "not held";
    } else {
      EXPECT_EQ(model_.interruptsSent(), before + 1) << "held within the interval";
      // No virtual time passes between the first send and the second cause, so the whole interval
      // is still ahead: at 50 us the vector must stay quiet for 499 units and send on the 500th.
      clock.advance(c.interval - 1);
      EXPECT_EQ(model_.interruptsSent(), before + 1);
      clock.advance(1);
      EXPECT_EQ(model_.interruptsSent(), before + 2) << "sent when the interval has run";
    }
    rearm();
    // Held while vector 0 is disabled: the enable after the interval sends.
    flip();
    // Without a throttle the third cause has already gone out before this disable, giving three
    // sends. With one it is still held, and the interval then runs out while the vector is off, so
    // the count stays at two until the enable. Both ways end at three.
    wr(kGlintDynCtl0, 0);
    clock.advance(c.interval + 1);
    const int held = model_.interruptsSent();
    EXPECT_EQ(held, before + (c.interval == 0 ? 3 : 2));
    wr(kGlintDynCtl0, kDynCtlEnable);
    EXPECT_EQ(model_.interruptsSent(), before + 3);
    rd(kPfintOicr);
  }
}

TEST_F(IceModelTest, SidebandWritesAndReadsThePhyRegisters) {
  setUpQueue(kSidebandRegisters);
  uint8_t* m = at(buffer_);
  std::memset(m, 0, 16);
  m[0] = 2, m[2] = 1, m[3] = 0x40, m[4] = 0x0F;
  const uint32_t address = kPhyTimerStart;
  // The register address is split: its low 16 bits go in bytes 6-7 and the rest from byte 8. For
  // 0x03000348 that is 0x0348 and 0x0300.
  m[6] = uint8_t(address), m[7] = uint8_t(address >> 8);
  const uint32_t high = address >> 16;
  std::memcpy(m + 8, &high, 4);
  const uint32_t one = 1;
  std::memcpy(m + 12, &one, 4);
  const uint8_t* d = post(kSidebandRegisters, kNeighborDeviceRequest, kFlagBuffer | kFlagRead, 16);
  ASSERT_EQ(returnOf(d), kReturnOk);
  EXPECT_EQ(model_.phyRegister(kPhyTimerStart), 1u);

  // Byte 2 turns the same message from a write into a read. The data bytes are overwritten first,
  // because the 1 left from the write would otherwise pass for an answer.
  m[2] = 0;
  std::memset(m + 12, 0xEE, 4);
  d = post(kSidebandRegisters, kNeighborDeviceRequest, kFlagBuffer | kFlagRead, 12);
  ASSERT_EQ(returnOf(d), kReturnOk);
  uint32_t read = 0;
  std::memcpy(&read, m + 12, 4);
  EXPECT_EQ(read, 1u) << "a read answers in bytes 12-15";
  EXPECT_EQ(model_.completedOpcodes().back(), 0x10000u | kNeighborDeviceRequest);
}

}  // namespace
}  // namespace devices::ice
