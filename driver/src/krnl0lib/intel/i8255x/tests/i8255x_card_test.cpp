// The 8255x card's steps against a small register window of its own: the
// PHY search and the configure bytes it leads to, the multicast list limit,
// the quiet receive ring and a receive descriptor caught half written. The window completes every action command at
// once and answers MDI reads from a table of PHY registers.
#include "../../../network/tests/test_adapter.h"
#include "cpl/errorreport.h"
#include "hw/clocks.h"
#include "krnl0lib/intel/i8255x/intelpro100nicadapter.h"

#include <cstring>
#include <map>
#include <vector>

namespace QXC {
namespace {

using namespace i8255x;

class ScbWindow final : public HwAccess {
 public:
  explicit ScbWindow(Intel8255xCard& card) : HwAccess(0, 0x40, 1), card_(card) {}
  static void* operator new(size_t size) { return ::operator new(size); }
  static void operator delete(void* p) { ::operator delete(p); }

  HwAccess* create(uint64_t, uint32_t, int32_t) override { return nullptr; }
  uint32_t read(uint32_t index) override { return read32(index * 4); }
  void write(uint32_t index, uint32_t value) override { write32(index * 4, value); }
  uint8_t read8(uint32_t offset) override {
    if (offset == kScbStatus) ++statusByteReads;
    return offset == kScbCommand ? 0 : uint8_t(status_ >> 8 * (offset & 1));
  }
  void write8(uint32_t offset, uint8_t value) override {
    if (offset == kScbCommand) commands.push_back(value);
    // A command unit start runs the command block to completion.
    if (offset == kScbCommand && value == kCuStart && card_.areas.commandBlock != nullptr) {
      uint16_t done = kStatusComplete | kStatusOk;
      std::memcpy(card_.areas.commandBlock, &done, 2);
      ++actions;
    }
  }
  uint16_t read16(uint32_t offset) override {
    if (offset != kScbStatus) return 0;
    ++statusReads;
    return status_;
  }
  void write16(uint32_t offset, uint16_t value) override {
    if (offset != kScbStatus) return;
    acknowledged.push_back(value);
    if (clearOnAcknowledge) status_ = uint16_t(status_ & ~(value & kAllCauses));
  }
  uint32_t read32(uint32_t offset) override { return offset == kMdiControl ? mdi_ : 0; }
  void write32(uint32_t offset, uint32_t value) override {
    if (offset != kMdiControl) return;
    const uint32_t address = value >> kMdiAddressShift & 0x1F, reg = value >> kMdiRegisterShift & 0x1F;
    const bool read = (value >> kMdiAddressShift & kMdiReadFlag) != 0;
    auto found = phy.find(address << 8 | reg);
    const uint16_t answer = found != phy.end() ? found->second : (phy.count(address << 8) ? 0 : kNoPhy);
    mdi_ = kMdiReady | (read ? answer : 0);
  }
  uint64_t read64(uint32_t) override { return 0; }
  void write64(uint32_t, uint64_t) override {}
  bool isIoPort() const override { return false; }

  std::map<uint32_t, uint16_t> phy;  // address << 8 | register
  int actions = 0;
  int statusReads = 0;
  int statusByteReads = 0;
  std::vector<uint8_t> commands;       // the bytes written to the command
  std::vector<uint16_t> acknowledged;  // the words written to the status
  bool clearOnAcknowledge = false;     // a written cause bit clears, as on the card
  // The status word stays as set: acknowledging writes do not clear it (a
  // pulled card, or one whose cause is stuck).
  void setStatus(uint16_t status) { status_ = status; }

 private:
  Intel8255xCard& card_;
  uint16_t status_ = 0;
  uint32_t mdi_ = 0;
};

class TickingMaster : public HardwareClock {
 public:
  explicit TickingMaster(Clocks* clocks) : HardwareClock(clocks, 64) { _setKnownFrequency(kUnitsPerSecond); }
  const char* getName() const override { return "TickingMaster"; }
  int32_t getId() const override { return 97; }
  int32_t getIndex() const override { return 0; }
  int64_t read() override { return int64_t(machine::current()->clock().now()); }
};

class I8255xCardTest : public NetFixture {
 protected:
  void SetUp() override {
    NetFixture::SetUp();
    master_ = _Ptr<HardwareClock>(new TickingMaster(&clocks_));
    clocks_.master = master_.get();
    Clocks::_instance = &clocks_;
    card_.csr = &window_;
    card_.areas.commandBlock = block_ + kCommandBlockOffset;
    card_.areas.commandBlockPhysical = 0x1000 + kCommandBlockOffset;
  }
  void TearDown() override {
    NetFixture::TearDown();
    Clocks::_instance = nullptr;
    clocks_.master = nullptr;
    master_.reset();
  }
  const uint8_t* parameters() const { return block_ + kCommandBlockOffset + kActionParameters; }
  // A PHY at address with its registers 1 (status), 2, 3 (id), 4, 5, 16.
  void addPhy(uint32_t address, uint16_t status, uint16_t specific) {
    for (auto [reg, value] : std::map<uint32_t, uint16_t>{
             {0, 0x3000}, {1, status}, {2, 0x02A8}, {3, 0x0154}, {4, 0x01E1}, {5, 0x41E1}, {16, specific}}) {
      window_.phy[address << 8 | reg] = value;
    }
  }

  Clocks clocks_{nullptr, nullptr, nullptr, nullptr};
  _Ptr<HardwareClock> master_;
  Intel8255xCard card_{nullptr};
  ScbWindow window_{card_};
  alignas(16) uint8_t block_[256] = {};
};

TEST_F(I8255xCardTest, PhySearchSetsSpeedDuplexAndTheConfigureBytes) {
  struct Case {
    const char* what;
    int32_t phyAt;  // -1: no MII PHY
    uint16_t specific;
    uint32_t address;
    uint16_t speed, duplex;
    uint8_t byte8, byte15, byte19;
  };
  const Case cases[] = {
      {"no PHY answers: the 503 serial interface", -1, 0, kPhyNone, 10, 1, 0x00, 0xC8, 0x80},
      {"PHY at 1, 100 Mbit/s full duplex from register 16", 1, 0x3, 1, 100, 2, 0x01, 0x48, 0x80},
      {"PHY at 0, full duplex sets byte 19", 0, 0x1, 0, 10, 2, 0x01, 0x48, 0xC0},
  };
  for (const Case& c : cases) {
    window_.phy.clear();
    card_.phy.phyAddress = kPhyNotSearched;
    if (c.phyAt >= 0) addPhy(uint32_t(c.phyAt), 0x782D, c.specific);
    whileAdvancing([&] {
      EXPECT_TRUE(card_.searchPhy()) << c.what;
      EXPECT_TRUE(card_.configureController(false)) << c.what;
    });
    EXPECT_EQ(card_.phy.phyAddress, c.address) << c.what;
    EXPECT_EQ(card_.phy.speed, c.speed) << c.what;
    EXPECT_EQ(card_.phy.duplex, c.duplex) << c.what;
    EXPECT_EQ(parameters()[0], kConfigureBytes) << c.what;
    EXPECT_EQ(parameters()[8], c.byte8) << c.what;
    EXPECT_EQ(parameters()[15], c.byte15) << c.what;
    EXPECT_EQ(parameters()[19], c.byte19) << c.what;
  }
}

TEST_F(I8255xCardTest, MulticastListLoadsAtMostThirtyTwoAddresses) {
  std::vector<uint8_t[6]> list(40);
  for (size_t i = 0; i < list.size(); ++i) {
    for (int b = 0; b < 6; ++b) list[i][b] = uint8_t(0x01 + i);
  }
  std::memset(block_, 0xEE, sizeof block_);
  whileAdvancing([&] { EXPECT_TRUE(card_.loadMulticastList(list.data(), int(list.size()))); });
  EXPECT_EQ(window_.actions, 1);
  EXPECT_EQ(uint16_t(parameters()[0] | parameters()[1] << 8), 6 * 32) << "the byte count of 32 addresses";
  const uint8_t* addresses = block_ + kCommandBlockOffset + kMulticastAddressesOffset;
  EXPECT_EQ(addresses[31 * 6], 0x20) << "the 32nd address is loaded";
  EXPECT_EQ(addresses[32 * 6], 0xEE) << "the 33rd is not";
}

TEST_F(I8255xCardTest, AnEmptyReceiveRingIsNoError) {
  const int before = ReportedErrors::count();
  whileAdvancing([&] {
    IntelPro100NicAdapter adapter(nullptr, 0);
    Packet* p = reinterpret_cast<Packet*>(1);
    EXPECT_FALSE(adapter.takeRxPacket(&p));
    EXPECT_EQ(p, nullptr);
    EXPECT_FALSE(adapter.isRxRingFull());
  });
  EXPECT_EQ(ReportedErrors::count(), before) << "nothing reported";
}

// A controller that stores a descriptor's status word before its count (as
// QEMU's model does) must not have the frame taken as empty meanwhile.
TEST_F(I8255xCardTest, AReceivedFrameIsTakenOnlyOnceItsCountIsWritten) {
  alignas(16) uint8_t frame[kDescriptorBytes + 64] = {};
  alignas(Packet) uint8_t header[sizeof(Packet)] = {};
  Packet* packet = reinterpret_cast<Packet*>(header);
  packet->data = frame + kDescriptorBytes;
  packet->dataPhysicalAddress = 0x2000 + kDescriptorBytes;
  uint8_t* rfd = frame;
  auto set16 = [](uint8_t* at, uint16_t value) { std::memcpy(at, &value, 2); };
  whileAdvancing([&] {
    IntelPro100NicAdapter adapter(nullptr, 0);
    adapter.csr = &window_;
    ASSERT_TRUE(adapter.postRxBuffer(packet));
    Packet* out = nullptr;
    set16(rfd, kStatusComplete | kStatusOk);
    EXPECT_FALSE(adapter.takeRxPacket(&out));
    EXPECT_EQ(out, nullptr) << "the descriptor waits on the ring for its count";
    EXPECT_FALSE(adapter.rxRing.empty());
    set16(rfd + 12, 60);
    EXPECT_TRUE(adapter.takeRxPacket(&out));
    EXPECT_EQ(out, packet);
    EXPECT_EQ(packet->length, 60u);

    // A frame completed in error is handed back at once, whatever its count.
    ASSERT_TRUE(adapter.postRxBuffer(packet));
    set16(rfd, kStatusComplete);
    out = nullptr;
    EXPECT_FALSE(adapter.takeRxPacket(&out));
    EXPECT_EQ(out, packet) << "the bad frame leaves the ring to be dropped";
    EXPECT_TRUE(adapter.rxRing.empty());

    // So does a good one whose count is larger than the buffer it was given.
    ASSERT_TRUE(adapter.postRxBuffer(packet));
    set16(rfd, kStatusComplete | kStatusOk);
    set16(rfd + 12, kRfdSize + 1);
    out = nullptr;
    EXPECT_FALSE(adapter.takeRxPacket(&out));
    EXPECT_EQ(out, packet) << "an oversized count is not taken as a frame";
    EXPECT_TRUE(adapter.rxRing.empty());
    adapter.csr = nullptr;
  });
}

// The interrupt routine on a card that reads all ones (pulled) takes no
// cause, and on one whose cause never clears stops after a bounded number
// of passes instead of holding the processor.
TEST_F(I8255xCardTest, TheInterruptEndsOnAPulledOrStuckCard) {
  struct Case {
    const char* what;
    uint16_t status;
    bool ours;
    int statusReads;
  } cases[] = {
      {"pulled: all ones", 0xFFFF, false, 1},
      {"a command-done cause that stays", uint16_t(kCauseCommandDone), true, 16},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    IntelPro100NicAdapter adapter(nullptr, 0);
    ScbWindow window(adapter);
    adapter.csr = &window;
    adapter.block = block_;
    adapter.config.flags[NetAdapterConfig::kTxWakeup] = 1;  // no send task to wake
    window.setStatus(c.status);
    EXPECT_EQ(adapter.onInterrupt(), c.ours);
    EXPECT_EQ(window.statusReads, c.statusReads);
    adapter.csr = nullptr;
    adapter.block = nullptr;
  }
}

// An adapter on a status window that clears what is acknowledged, with no
// send task to wake; unwired again when it goes.
struct WiredCard {
  explicit WiredCard(uint8_t* block) {
    window.clearOnAcknowledge = true;
    adapter.csr = &window;
    adapter.block = block;
    adapter.config.flags[NetAdapterConfig::kTxWakeup] = 1;
  }
  ~WiredCard() {
    adapter.csr = nullptr;
    adapter.block = nullptr;
  }
  IntelPro100NicAdapter adapter{nullptr, 0};
  ScbWindow window{adapter};
};

// The interrupt acknowledges the causes it read, once, and a status with no
// cause left ends it without a write: each register access is a bus cycle.
TEST_F(I8255xCardTest, TheInterruptAcknowledgesWhatItReadAndNothingMore) {
  WiredCard card(block_);
  IntelPro100NicAdapter& adapter = card.adapter;
  ScbWindow& window = card.window;
  adapter.config.flags[NetAdapterConfig::kRxWakeup] = 1;  // no receive task to wake either
  const uint16_t causes = uint16_t(kCauseCommandDone | kCauseFrameReceived);
  window.setStatus(causes);
  EXPECT_TRUE(adapter.onInterrupt());
  EXPECT_EQ(window.acknowledged, std::vector<uint16_t>{causes});
  EXPECT_EQ(window.statusReads, 2);
  window.acknowledged.clear();
  window.statusReads = 0;
  EXPECT_FALSE(adapter.onInterrupt()) << "no cause: not ours";
  EXPECT_TRUE(window.acknowledged.empty());
  EXPECT_EQ(window.statusReads, 1);
}

// The command unit reported idle with blocks queued meanwhile: the routine
// starts it at the first of them, judging the unit's state by the status it
// has just read rather than reading it once more.
TEST_F(I8255xCardTest, TheIdleInterruptStartsTheQueuedBlocksWithoutAnotherStatusRead) {
  WiredCard card(block_);
  IntelPro100NicAdapter& adapter = card.adapter;
  ScbWindow& window = card.window;
  constexpr uint32_t kQueued = 0x2000;
  adapter.cuRunning = 1;
  adapter.pendingTcb = kQueued;
  window.setStatus(kCauseCommandUnitIdle);  // the state byte: idle
  EXPECT_TRUE(adapter.onInterrupt());
  EXPECT_EQ(window.commands, std::vector<uint8_t>{kCuStart});
  EXPECT_EQ(window.statusByteReads, 0);
  EXPECT_EQ(adapter.pendingTcb, 0u);
  EXPECT_EQ(adapter.cuRunning, 1u);
}

}  // namespace
}  // namespace QXC
