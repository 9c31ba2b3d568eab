// The RTL8139 adapter's receive ring, transmit slots and identification
// against a small register window of its own: the read pointer after a
// frame, a frame read past the ring's end, headers the controller is still
// writing or that are bad (the receiver reset), no posted buffer, the four
// transmit slots, and chips that are not identified.
#include "../../../network/tests/test_adapter.h"
#include "../../../intel/tests/virtual_master.h"
#include "cpl/errorreport.h"
#include "hw/clocks.h"
#include "machine/machine.h"
#include "krnl0lib/othernics/rtl8139/realtek100nicadapter.h"
#include "krnl0lib/othernics/rtl8139/rtl8139regs.h"

#include <cstring>
#include <vector>

namespace QXC {
namespace {

using namespace rtl8139;

// A register file of bytes: the reset bit clears at once, and every command
// byte written is kept in order.
class Rtl8139Window final : public HwAccess {
 public:
  Rtl8139Window() : HwAccess(0, 0x100, 1) {}
  static void* operator new(size_t size) { return ::operator new(size); }
  static void operator delete(void* p) { ::operator delete(p); }

  HwAccess* create(uint64_t, uint32_t, int32_t) override { return nullptr; }
  // The index counts 32-bit words while the file is addressed in bytes, hence the factor of 4.
  uint32_t read(uint32_t index) override { return read32(index * 4); }
  void write(uint32_t index, uint32_t value) override { write32(index * 4, value); }
  uint8_t read8(uint32_t o) override { return file[o]; }
  void write8(uint32_t o, uint8_t v) override {
    if (o == kCommand) commands.push_back(v);
    // Dropping the reset bit makes the first poll of softReset() succeed. Other bits are kept, so
    // the receiver waits also end in their first round.
    file[o] = o == kCommand ? uint8_t(v & ~kCommandReset) : v;
  }
  uint16_t read16(uint32_t o) override { return uint16_t(file[o] | file[o + 1] << 8); }
  // Wider accesses are built from bytes, low byte first, so a test can write one width and read
  // another. Writes simply store: interrupt status is not cleared by writing ones, and no test
  // here drives the interrupt routine.
  void write16(uint32_t o, uint16_t v) override { file[o] = uint8_t(v), file[o + 1] = uint8_t(v >> 8); }
  uint32_t read32(uint32_t o) override { return uint32_t(read16(o)) | uint32_t(read16(o + 2)) << 16; }
  void write32(uint32_t o, uint32_t v) override { write16(o, uint16_t(v)), write16(o + 2, uint16_t(v >> 16)); }
  uint64_t read64(uint32_t) override { return 0; }
  void write64(uint32_t, uint64_t) override {}
  bool isIoPort() const override { return false; }

  uint8_t file[0x100] = {};
  std::vector<uint8_t> commands;
};

// Tests the adapter without open(): it is built on a null node, and the fixture plugs in the
// register window and ring that open() would otherwise need hardware for. Code that reaches the
// driver's delays has to run inside whileAdvancing().
class Rtl8139RingTest : public NetFixture {
 protected:
  void SetUp() override {
    NetFixture::SetUp();
    // The clocks are set up before the adapter exists, and TearDown() takes them away only after
    // it is deleted.
    master_ = _Ptr<HardwareClock>(new VirtualMaster(&clocks_, 96));
    clocks_.master = master_.get();
    Clocks::_instance = &clocks_;
    whileAdvancing([&] { adapter_ = new Realtek100NicAdapter(nullptr, 0); });
    adapter_->card.regs = &window_;
    adapter_->card.rxRing = ring_;
    // Marks the ring as present. ring_ is already aligned to 16, so it can stand as both the
    // allocation and its aligned start.
    adapter_->card.ringMemory = ring_;
    for (int i = 0; i < 8; ++i) {
      std::memset(packets_[i], 0, sizeof packets_[i]);
      packet(i)->data = buffers_[i];
      // Made-up addresses, a page apart, so that each slot's register shows which packet it was
      // given.
      packet(i)->dataPhysicalAddress = 0x100000 + 0x1000 * uint64_t(i);
    }
  }
  void TearDown() override {
    // The packets are the test's own: none goes back to a pool.
    while (!adapter_->posted.empty()) adapter_->posted.remove();
    while (!adapter_->sent.empty()) adapter_->sent.remove();
    // Cleared before the delete so that no cleanup can write to the window or free ring_, which
    // belong to the fixture.
    adapter_->card.regs = nullptr;
    adapter_->card.ringMemory = nullptr;
    whileAdvancing([&] { delete adapter_; });
    NetFixture::TearDown();
    Clocks::_instance = nullptr;
    clocks_.master = nullptr;
    master_.reset();
  }
  // The last error reported names text.
  static bool lastReport(const char* text) {
    // Entry 0 is the latest report; the count is checked first because there may be none.
    return ReportedErrors::count() > 0 && std::strstr(ReportedErrors::recent(0).text, text) != nullptr;
  }
  // The storage is zeroed bytes, never a constructed Packet, so only plain fields may be used and
  // no reference dropped.
  Packet* packet(int i) { return reinterpret_cast<Packet*>(packets_[i]); }
  // A frame header at offset of the ring, the read pointer just before it
  // and the write pointer behind it.
  void frameAt(uint32_t offset, uint16_t status, uint16_t length) {
    std::memcpy(ring_ + offset, &status, 2);
    std::memcpy(ring_ + offset + 2, &length, 2);
    // Each payload byte equals its index, so a copy that starts at the wrong place or stops short
    // shows in its last byte.
    for (uint32_t i = 0; i < 64; ++i) ring_[offset + 4 + i] = uint8_t(i);
    window_.write16(kReadPointer, uint16_t(offset - kReadPointerBias));
    // Kept 0x100 ahead so the ring does not look empty; from offset 0x7FEC it wraps to 0xEC.
    window_.write16(kWritePointer, uint16_t((offset + 0x100) & kRingOffsetMask));
  }

  Clocks clocks_{nullptr, nullptr, nullptr, nullptr};
  _Ptr<HardwareClock> master_;
  Rtl8139Window window_;
  Realtek100NicAdapter* adapter_ = nullptr;
  // Has the driver's full ring size, including the part past 32 KB that the second frame case
  // reads from.
  alignas(16) uint8_t ring_[kRingMemoryBytes] = {};
  alignas(16) uint8_t packets_[8][sizeof(Packet)];
  uint8_t buffers_[8][1536] = {};
};

TEST_F(Rtl8139RingTest, AFrameIsCopiedOutAndTheReadPointerMovesPastIt) {
  struct Case {
    const char* what;
    uint32_t offset;
    uint16_t newReadPointer;
  } cases[] = {
      {"a frame at offset 0 (read pointer 0x7FF0)", 0, 0x0034},
      {"a header 20 bytes before the ring's end, read on past it", 0x8000 - 20, 0x8020},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // The length includes the CRC, so 64 here must come out as 60.
    frameAt(c.offset, kRxStatusOk, 64);
    ASSERT_TRUE(adapter_->postRxBuffer(packet(0)));
    Packet* out = nullptr;
    EXPECT_TRUE(adapter_->takeRxPacket(&out));
    ASSERT_EQ(out, packet(0));
    EXPECT_EQ(out->length, 60u);
    EXPECT_EQ(buffers_[0][59], 59);
    // In the second case 0x7FEC + 71 is 0x8033, rounded down to 0x8030, and less the bias 0x8020.
    EXPECT_EQ(window_.read16(kReadPointer), c.newReadPointer);
  }
  EXPECT_EQ((uint32_t(0x8020) + kReadPointerBias) & kRingOffsetMask, 0x30u) << "the next offset wraps by the mask";
}

// The bad lengths lie one outside each limit, 1522 and 8. The pending length must leave the
// receiver alone, although it is out of range too.
TEST_F(Rtl8139RingTest, HeadersStillBeingWrittenOrBadAreNotCopied) {
  struct Case {
    const char* what;
    uint16_t status, length;
    bool receiverReset;
  } cases[] = {
      {"the controller is still writing the frame", kRxStatusOk, kRxLengthPending, false},
      {"longer than a frame", kRxStatusOk, 1523, true},
      {"shorter than a frame", kRxStatusOk, 7, true},
      {"received with an error", 0, 64, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    window_.commands.clear();
    frameAt(0x100, c.status, c.length);
    // Posted once only: no case may use the buffer up, so the same one serves them all.
    if (adapter_->posted.empty()) ASSERT_TRUE(adapter_->postRxBuffer(packet(1)));
    Packet* out = nullptr;
    bool taken = true;
    whileAdvancing([&] { taken = adapter_->takeRxPacket(&out); });
    EXPECT_FALSE(taken);
    EXPECT_EQ(out, nullptr);
    EXPECT_EQ(adapter_->posted.count(), 1) << "the posted buffer stays";
    // A reset shows as exactly two command writes, transmit alone and then both, since this window
    // needs no retries.
    const std::vector<uint8_t> reset = {kCommandTxEnable, kCommandRxTx};
    EXPECT_EQ(window_.commands == reset, c.receiverReset);
  }
}

TEST_F(Rtl8139RingTest, AFrameWithoutAPostedBufferIsReported) {
  frameAt(0x40, kRxStatusOk, 64);
  const int before = ReportedErrors::count();
  Packet* out = nullptr;
  EXPECT_FALSE(adapter_->takeRxPacket(&out));
  EXPECT_GT(ReportedErrors::count(), before);
  EXPECT_TRUE(lastReport("Receive buffer is full."));
  // Set in the file directly, as the controller would do it, and not through write8(), which
  // records driver commands.
  window_.file[kCommand] = kCommandRingEmpty;
  EXPECT_FALSE(adapter_->takeRxPacket(&out)) << "an empty ring is not read";
}

TEST_F(Rtl8139RingTest, FourTransmitSlotsAndTheFifthSendWaits) {
  // An idle slot is owned by the host; a zeroed status would look like a transmission still under
  // way.
  for (uint32_t slot = 0; slot < kTxSlots; ++slot) window_.write32(kTxStatus0 + 4 * slot, kTxHostOwns);
  for (int i = 0; i < 4; ++i) {
    packet(i)->length = 60;
    EXPECT_TRUE(adapter_->sendPacket(packet(i)));
    EXPECT_EQ(window_.read32(kTxAddress0 + 4 * i), uint32_t(packet(i)->dataPhysicalAddress));
    EXPECT_EQ(window_.read32(kTxStatus0 + 4 * i), 60u | kTxEarlyThreshold256) << "handed to the controller";
  }
  EXPECT_TRUE(adapter_->isTxRingFull());
  // The slot number has wrapped from 3 to 0, and packet 0 has not been taken back.
  EXPECT_FALSE(adapter_->sendPacket(packet(4))) << "slot 0 is still occupied";
  Packet* out = nullptr;
  EXPECT_FALSE(adapter_->takeSentPacket(&out)) << "not done yet";
  // Plays the controller finishing slot 0: the host-owned bit comes back while the other three
  // stay busy.
  window_.write32(kTxStatus0, 60u | kTxHostOwns);
  EXPECT_TRUE(adapter_->takeSentPacket(&out));
  EXPECT_EQ(out, packet(0));
  // Taking packet 0 back freed its slot and its place in sent, so the send refused before now goes
  // through.
  EXPECT_TRUE(adapter_->sendPacket(packet(4)));
}

TEST_F(Rtl8139RingTest, ChipsThatAreNotIdentifiedFailTheLink) {
  struct Case {
    uint32_t txConfig;
    const char* report;
  } cases[] = {
      {0xFFFFFFFF, "Chip not responding, ignoring board"},
      {0x40000000, "Unknown chip version"},  // row 0 stands for "not identified"
      {0x7C400000, "Unknown chip version"},  // no row
  };
  for (const Case& c : cases) {
    // identifyChip() keeps its result in the card, so each case starts from the unidentified row.
    adapter_->card.chipIndex = 0;
    window_.write32(kTxConfig, c.txConfig);
    // Left unset because a failed identification returns before the EEPROM is read.
    uint8_t address[6];
    int32_t code = 0;
    whileAdvancing([&] { code = adapter_->card.initLink(address); });
    EXPECT_EQ(code, kIdentifyFailed);
    EXPECT_TRUE(lastReport(c.report)) << c.report;
  }
  // This row carries both flags, so identification also runs through the unlocked configuration
  // path and its extra clearing.
  window_.write32(kTxConfig, 0x74400000);
  bool identified = false;
  whileAdvancing([&] { identified = adapter_->card.identifyChip(); });
  EXPECT_TRUE(identified);
  EXPECT_STREQ(Rtl8139Card::kChips[adapter_->card.chipIndex].name, "RTL-8100B/8139D");
}

}  // namespace
}  // namespace QXC
