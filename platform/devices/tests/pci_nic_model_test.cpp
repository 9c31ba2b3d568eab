// The plumbing every Ethernet model stands on, driven through a model with
// just enough registers to use it: a transmit doorbell that gathers buffers
// from guest memory, a receive buffer, and a read-to-clear cause register.
#include "devices/pci_nic_model.h"

#include "devices/ethernet_frame.h"
#include "devices/little_endian.h"
#include "machine/device_windows.h"
#include "machine/machine.h"
#include "machine/mmio.h"

#include <gtest/gtest.h>

#include <cstring>
#include <memory>

namespace devices {
namespace {

// Checks the base class PciNicModel and the frame and byte-order helpers. SmallNic supplies the
// register behaviour: writes fill in address and length, the doorbell gathers buffers into
// pending_, and finished frames and interrupts go into the Outbox for the base to send. The
// fixture reaches it by two routes, the mapped BAR and direct register calls, while a station on
// the same switch sends frames to it and records those it sends. The plain tests at the end need
// no machine and compare the helpers with values worked out by hand.
constexpr uint8_t kSlot = 4;
constexpr uint64_t kBar0 = 0xF0000000;
constexpr uint32_t kRegisterBytes = 0x1000;
constexpr uint8_t kMac[6] = {0x02, 0x00, 0x5E, 0x10, 0x20, 0x30};

// The small model's registers.
constexpr uint32_t kTxAddressLow = 0x10, kTxAddressHigh = 0x14, kTxLength = 0x18;
constexpr uint32_t kTxDoorbell = 0x1C;  // adds the buffer; kTxEndOfFrame also sends the frame
constexpr uint32_t kTxEndOfFrame = 1;
constexpr uint32_t kRxAddress = 0x20, kRxLength = 0x24;  // length: the room, then what arrived
constexpr uint32_t kCause = 0x30;
constexpr uint32_t kScratch = 0x40;

class SmallNic : public PciNicModel {
 public:
  SmallNic(machine::Machine& machine, net::Switch* wire) : PciNicModel(machine, kSlot, wire, kMac, kRegisterBytes) {
    // Connecting waits until the derived constructor, and disconnecting is done in the derived
    // destructor, because virtual calls reach these overrides only while the SmallNic part exists.
    connect();
  }
  ~SmallNic() override { disconnect(); }

 private:
  uint32_t readLocked(uint32_t offset) override { return offset == kCause ? readToClear(kCause) : reg(offset); }
  void writeLocked(uint32_t offset, uint32_t value, Outbox& out) override {
    reg(offset) = value;
    if (offset != kTxDoorbell) return;
    gatherFragment(pending_, uint64_t(reg(kTxAddressHigh)) << 32 | reg(kTxAddressLow), reg(kTxLength));
    if ((value & kTxEndOfFrame) == 0) return;
    // pending_ is empty here when nothing usable was gathered; no frame goes out, but the
    // interrupt below is still requested, as the end of the frame was reached.
    if (!pending_.empty()) {
      out.frames.push_back(std::move(pending_));
      ++framesSent_;
    }
    // A moved-from vector has unspecified content, so it is emptied before the next frame.
    pending_.clear();
    out.interrupt = true;
  }
  void receiveLocked(const uint8_t* frame, uint32_t length, Outbox& out) override {
    uint8_t* buffer = guestBytes(reg(kRxAddress), length);
    // Both checks come before the copy, and a refused frame leaves the registers and the cause as
    // they were.
    if (buffer == nullptr || length > reg(kRxLength)) {
      ++framesDropped_;
      return;
    }
    std::memcpy(buffer, frame, length);
    // This replaces the room with the arrived length, so a driver must write the room again: after
    // a 64-byte frame, a 65-byte one would be dropped.
    reg(kRxLength) = length;
    reg(kCause) |= 1;
    ++framesReceived_;
    out.interrupt = true;
  }

  std::vector<uint8_t> pending_;
};

struct Station : net::SwitchPort {
  void deliver(const uint8_t* f, uint32_t n) override { frames.emplace_back(f, f + n); }
  std::vector<std::vector<uint8_t>> frames;
};

class PciNicModelTest : public ::testing::Test {
 protected:
  static machine::MachineConfig config() {
    machine::MachineConfig c = machine::MachineConfig::standard(1, 0);
    c.pciDevices = {nicFunctionSpec({0x1234, kRegisterBytes, 3, 0x4000, 4, 0x2000}, kSlot, kBar0, 0xF0100000, 19)};
    return c;
  }
  // Held by pointer so that a test can destroy the model while the machine, the wire and the BAR
  // mapping remain.
  PciNicModelTest() : machine_(config()), nic_(std::make_unique<SmallNic>(machine_, &wire_)) {
    stationPort_ = wire_.attach(&station_);
    bar_ = static_cast<volatile uint8_t*>(machine::DeviceWindows::map(kBar0, kRegisterBytes));
  }
  ~PciNicModelTest() override {
    machine::DeviceWindows::unmap(const_cast<uint8_t*>(bar_));
    wire_.detach(stationPort_);
  }

  uint64_t memoryEnd() { return machine_.memory().size(); }
  uint8_t* at(uint64_t physical) { return static_cast<uint8_t*>(machine_.memory().toKernel(physical)); }
  void send(uint64_t address, uint32_t length, uint32_t doorbell) {
    nic_->writeRegister(kTxAddressLow, uint32_t(address));
    nic_->writeRegister(kTxAddressHigh, uint32_t(address >> 32));
    nic_->writeRegister(kTxLength, length);
    nic_->writeRegister(kTxDoorbell, doorbell);
  }

  net::Switch wire_;
  machine::Machine machine_;
  std::unique_ptr<SmallNic> nic_;
  Station station_;
  int stationPort_ = -1;
  volatile uint8_t* bar_ = nullptr;
};

TEST_F(PciNicModelTest, BarZeroTakesAlignedDwordsOnly) {
  ASSERT_NE(bar_, nullptr);
  machine::writeRegister32(bar_ + kScratch, 0x11223344);
  EXPECT_EQ(machine::readRegister32(bar_ + kScratch), 0x11223344u);
  EXPECT_EQ(nic_->readRegister(kScratch), 0x11223344u) << "the bus and direct accesses reach one file";
  struct Case {
    const char* what;
    unsigned width;
    uint32_t offset;
  };
  for (const Case& c : {Case{"byte", 1, kScratch}, Case{"word", 2, kScratch}, Case{"quadword", 8, kScratch},
                        Case{"unaligned dword", 4, kScratch + 2}}) {
    uint64_t value = 0;
    ASSERT_TRUE(machine::DeviceWindows::read(bar_ + c.offset, c.width, value)) << c.what;
    // Shifting a 64-bit value by 64 is undefined, so the quadword has its own branch; a word gives
    // (1 << 16) - 1 = 0xFFFF.
    const uint64_t allOnes = c.width == 8 ? ~uint64_t(0) : (uint64_t(1) << (8 * c.width)) - 1;
    EXPECT_EQ(value & allOnes, allOnes) << c.what << " reads all ones";
    ASSERT_TRUE(machine::DeviceWindows::write(bar_ + c.offset, c.width, 0)) << c.what;
    EXPECT_EQ(nic_->readRegister(kScratch), 0x11223344u) << c.what << " write is dropped";
  }
  EXPECT_EQ(nic_->readRegister(kRegisterBytes), ~0u) << "past the register file";
  EXPECT_EQ(nic_->readRegister(kScratch + 1), ~0u) << "unaligned";
  nic_->writeRegister(kRegisterBytes, 5);
  nic_->writeRegister(kScratch + 1, 5);
  EXPECT_EQ(nic_->readRegister(kScratch), 0x11223344u);
}

TEST_F(PciNicModelTest, ReadToClearRegisterReadsOnceThenZero) {
  nic_->writeRegister(kCause, 5);
  EXPECT_EQ(machine::readRegister32(bar_ + kCause), 5u);
  EXPECT_EQ(machine::readRegister32(bar_ + kCause), 0u);
}

TEST_F(PciNicModelTest, GatheredBuffersLeaveAsOneFrameWithOneInterrupt) {
  // The two buffers hold distinct byte patterns and lie apart in memory, so a swapped order or a
  // wrong start address would show in the comparison.
  std::vector<uint8_t> head(14), tail(50);
  for (size_t i = 0; i < head.size(); ++i) head[i] = uint8_t(i);
  for (size_t i = 0; i < tail.size(); ++i) tail[i] = uint8_t(0x80 + i);
  std::memcpy(at(0x300000), head.data(), head.size());
  std::memcpy(at(0x301000), tail.data(), tail.size());
  send(0x300000, uint32_t(head.size()), 0);
  EXPECT_TRUE(station_.frames.empty()) << "nothing leaves before the end of the frame";
  send(0x301000, uint32_t(tail.size()), kTxEndOfFrame);
  ASSERT_EQ(station_.frames.size(), 1u);
  std::vector<uint8_t> expected = head;
  expected.insert(expected.end(), tail.begin(), tail.end());
  EXPECT_EQ(station_.frames[0], expected);
  EXPECT_EQ(nic_->framesSent(), 1);
  EXPECT_EQ(nic_->interruptsSent(), 1);
  EXPECT_TRUE(machine_.pci().function(0, kSlot, 0)->intxAsserted()) << "without MSI the line is raised";
}

TEST_F(PciNicModelTest, BufferOutsideMemoryOrPastTheLargestFrameDropsTheFrame) {
  struct Case {
    const char* what;
    uint64_t address;
    uint32_t length;
  };
  const uint64_t end = memoryEnd();
  // The third case begins 16 bytes below 2^64, so its end wraps to 48; a check of the end alone
  // would accept it. The last lies in memory and fails on length only.
  const Case cases[] = {
      {"starts past memory", end, 64},
      {"runs past memory", end - 32, 64},
      {"wraps the address space", ~uint64_t(0) - 15, 64},
      {"larger than the wire takes", 0x300000, net::Switch::kMaxFrame + 1},
  };
  int dropped = 0;
  for (const Case& c : cases) {
    send(0x300000, 60, 0);  // a good first buffer the bad one must take down with it
    send(c.address, c.length, kTxEndOfFrame);
    EXPECT_EQ(nic_->framesDropped(), ++dropped) << c.what;
  }
  EXPECT_TRUE(station_.frames.empty());
  EXPECT_EQ(nic_->framesSent(), 0);
  // Ends exactly at the end of memory, which must be allowed; the 0xFF bytes make the destination
  // broadcast.
  std::memset(at(end - 64), 0xFF, 64);
  send(end - 64, 64, kTxEndOfFrame);
  EXPECT_EQ(station_.frames.size(), 1u) << "the last bytes of memory are good";
}

TEST_F(PciNicModelTest, ReceivedFramesReachGuestMemoryInside) {
  std::vector<uint8_t> frame(64);
  std::memcpy(frame.data(), kMac, 6);
  for (size_t i = 6; i < frame.size(); ++i) frame[i] = uint8_t(i);
  nic_->writeRegister(kRxAddress, uint32_t(memoryEnd() - 32));
  nic_->writeRegister(kRxLength, 2048);
  wire_.transmit(stationPort_, frame.data(), uint32_t(frame.size()));
  EXPECT_EQ(nic_->framesDropped(), 1) << "a buffer running past memory";
  // The room still reads 2048, since the dropped frame returned before storing a length; only the
  // address has to change.
  nic_->writeRegister(kRxAddress, uint32_t(memoryEnd() - 64));
  wire_.transmit(stationPort_, frame.data(), uint32_t(frame.size()));
  EXPECT_EQ(nic_->framesReceived(), 1);
  EXPECT_EQ(nic_->readRegister(kRxLength), 64u);
  EXPECT_EQ(std::memcmp(at(memoryEnd() - 64), frame.data(), frame.size()), 0);
  EXPECT_EQ(nic_->interruptsSent(), 1);
}

TEST_F(PciNicModelTest, AGoneModelLeavesTheBusAndTheWire) {
  nic_->writeRegister(kScratch, 7);
  // The receive buffer is armed first, so a frame that still reached the model would be copied:
  // its first byte, 0x02, would show in the zero checked at the end.
  nic_->writeRegister(kRxAddress, 0x200000);
  nic_->writeRegister(kRxLength, 2048);
  nic_.reset();
  EXPECT_EQ(machine::readRegister32(bar_ + kScratch), 0u) << "no handler answers the BAR";
  std::vector<uint8_t> frame(64, 0);
  std::memcpy(frame.data(), kMac, 6);
  wire_.transmit(stationPort_, frame.data(), uint32_t(frame.size()));  // must not reach the model
  EXPECT_EQ(at(0x200000)[0], 0);
}

TEST(EthernetFrameTest, DestinationKinds) {
  struct Case {
    uint8_t address[6];
    uint32_t length;
    Destination expected;
  };
  // The low bit of the first byte marks a group address. The last row has only 3 bytes of an
  // address, too short to be the broadcast one, but the first byte still shows a group.
  const Case cases[] = {
      {{0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF}, 60, Destination::kBroadcast},
      {{0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFE}, 60, Destination::kMulticast},
      {{0x01, 0x00, 0x5E, 0x00, 0x00, 0x01}, 60, Destination::kMulticast},
      {{0x02, 0x00, 0x5E, 0x00, 0x00, 0x01}, 60, Destination::kUnicast},
      {{0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF}, 3, Destination::kMulticast},
  };
  for (const Case& c : cases) EXPECT_EQ(destinationOf(c.address, c.length), c.expected) << int(c.address[5]);
  EXPECT_EQ(packetCounter(Destination::kUnicast, 1, 2, 3), 1u);
  EXPECT_EQ(packetCounter(Destination::kMulticast, 1, 2, 3), 2u);
  EXPECT_EQ(packetCounter(Destination::kBroadcast, 1, 2, 3), 3u);
}

TEST(EthernetFrameTest, StationAddressInReceiveAddressRegisters) {
  // Bytes pack low first: 02 00 5E 10 becomes 0x105E0002 and 20 30 becomes 0x3020.
  EXPECT_EQ(addressLow(kMac), 0x105E0002u);
  EXPECT_EQ(addressHigh(kMac), 0x3020u);
  EXPECT_TRUE(matchesAddress(kMac, addressLow(kMac), addressHigh(kMac) | 0x80000000u)) << "flag bits ignored";
  EXPECT_FALSE(matchesAddress(kMac, addressLow(kMac), addressHigh(kMac) ^ 1));
}

// An IPv4 frame, optionally with a VLAN tag; the header checksum is right.
std::vector<uint8_t> ipv4Frame(bool vlan) {
  std::vector<uint8_t> f(14, 0);
  if (vlan) {
    f[12] = 0x81, f[13] = 0x00;
    f.insert(f.end(), {0x00, 0x05, 0x00, 0x00});
  }
  // The EtherType sits in the last two bytes either way: offset 12 in a plain frame, 16 behind the
  // tag.
  f[f.size() - 2] = 0x08, f[f.size() - 1] = 0x00;
  // Total length 46 is the 20-byte header plus the 26 bytes added below; the checksum field, bytes
  // 10 and 11, starts as zero.
  const uint8_t ip[20] = {0x45, 0, 0, 46, 0x12, 0x34, 0, 0, 64, 17, 0, 0, 169, 254, 1, 2, 169, 254, 1, 3};
  f.insert(f.end(), ip, ip + 20);
  f.resize(f.size() + 26, 0);
  insertIpv4Checksum(f.data() + (vlan ? 18 : 14), 20);
  return f;
}

TEST(EthernetFrameTest, Ipv4HeaderChecksum) {
  const std::vector<uint8_t> plain = ipv4Frame(false), tagged = ipv4Frame(true);
  // The header's sum, worked out by hand: 0x128A, high byte first.
  EXPECT_EQ(plain[24], 0x12);
  // The ten header words add up to 0x1ED74; folding the carry gives 0xED75, whose complement is
  // 0x128A. It lands at 14 + 10 = 24.
  EXPECT_EQ(plain[25], 0x8A);
  // The last argument is the offset of the EtherType, 12 plain or 16 tagged.
  EXPECT_FALSE(badIpv4Checksum(plain.data(), uint32_t(plain.size()), 12));
  EXPECT_FALSE(badIpv4Checksum(tagged.data(), uint32_t(tagged.size()), 16));
  std::vector<uint8_t> broken = plain;
  broken[14 + 8] ^= 1;  // the TTL changes under the sum
  EXPECT_TRUE(badIpv4Checksum(broken.data(), uint32_t(broken.size()), 12));
  EXPECT_FALSE(badIpv4Checksum(broken.data(), 14 + 19, 12)) << "a header that does not fit is not checked";
  broken[12] = 0x08, broken[13] = 0x06;
  EXPECT_FALSE(badIpv4Checksum(broken.data(), uint32_t(broken.size()), 12)) << "ARP";
  const uint8_t odd[3] = {0x12, 0x34, 0x56};
  // The odd last byte counts as the high half of a word: 0x1234 + 0x5600 = 0x6834, complement
  // 0x97CB.
  EXPECT_EQ(internetChecksum(odd, 3), uint16_t(~(0x1234 + 0x5600)));
}

TEST(LittleEndianTest, FieldsAcrossByteBoundaries) {
  uint8_t b[16] = {};
  store64(b, 0x0123456789ABCDEFull);
  store32(b + 8, 0xFEDCBA98u);
  store16(b + 12, 0x5AA5);
  EXPECT_EQ(load64(b), 0x0123456789ABCDEFull);
  EXPECT_EQ(load32(b + 8), 0xFEDCBA98u);
  EXPECT_EQ(load16(b + 12), 0x5AA5u);
  EXPECT_EQ(b[0], 0xEF) << "low byte first";
  struct Case {
    uint32_t low, width;
    uint64_t expected;
  };
  // The field at 60 crosses from byte 7 into byte 8: the high nibble of 0x01 is 0 and the low
  // nibble of 0x98 is 8, giving 0x80. Width 64 needs a mask made without a shift by 64.
  for (const Case& c : {Case{0, 4, 0xF}, Case{4, 8, 0xDE}, Case{60, 8, 0x80}, Case{0, 64, 0x0123456789ABCDEFull},
                        Case{3, 57, 0x0123456789ABCDEFull >> 3}}) {
    EXPECT_EQ(bitField(b, c.low, c.width), c.expected) << c.low << "+" << c.width;
  }
}

}  // namespace
}  // namespace devices
