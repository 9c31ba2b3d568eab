// PGC1000 ports on the frame grabber model, opened through the running
// system's adapter factory from the card's interface nodes: the card's
// initialisation (channel plan, DMA engines, firmware check), the register
// map and its dump list, the shared card object of several ports, port
// resets and errors, frames both ways through the network rings, and the
// GVSP ring's post and take rules.
#include "pgc1000_model_fixture.h"

#include "krnl0lib/othernics/pgc1000/pgc1000regs.h"
#include "nt/registry.h"

#include <string>
#include <vector>

namespace QXC {
namespace {

namespace dp = devices::pgc1000;

// The firmware cases write Pgc1000SkipFirmwareCheck under this key before they open a port.
constexpr char16_t kNetworkModuleKey[] = u"\\Registry\\Machine\\SOFTWARE\\Velora\\Modules\\Network";

class Pgc1000OnModel : public Pgc1000ModelFixture {};

// Follows one port from open to close. The register checks run before any frame is carried, so
// they show what the open alone left in the card.
TEST_F(Pgc1000OnModel, FactoryOpensAPortThatCarriesFramesBothWays) {
  RecordingStation station;
  const int port = wire_.attach(&station);
  const uint8_t stationMac[6] = {0x02, 0xAA, 0x00, 0x00, 0x00, 0x64};
  constexpr int kFrames = 100;
  Plc2NicAdapter* adapter = nullptr;
  _Ptr<Device> holder;
  ASSERT_EQ(openPort(0, adapter, holder), 0) << reports();
  ASSERT_NE(adapter, nullptr);
  EXPECT_EQ(std::memcmp(adapter->macAddress, kFactoryMac, 6), 0) << "the address comes from MAC_ADDR_LOW/HIGH";
  EXPECT_TRUE(adapter->hasGvspReceiver());
  // 0x2FFC is the 0x3000-byte buffer less four bytes.
  EXPECT_EQ(adapter->getMaxFrameSize(), 0x2FFC);
  EXPECT_EQ(adapter->getBufferSize(), 0x3000);
  EXPECT_EQ(adapter->getLinkState(), 0x200001u);
  Pgc1000Device* card = adapter->mac->device();
  EXPECT_EQ(card->txChannelMask, 0xFFFFu);
  EXPECT_EQ(card->rxChannelMask, 0xFFFFu);
  EXPECT_EQ(card->firmwareValue, 0x1A0A07E6u);
  // What the card was left with: channel plan, engines, enables.
  struct Reg {
    // Each offset is a block's base plus four bytes per channel, so kRxPageSize + 4 * 14 is
    // channel 14. Channel 0 holds 0x2FFF, one less than the 0x3000-byte buffer.
    uint32_t offset, value;
  } expected[] = {
      {dp::kAxiMaster1, 0x300000},
      {dp::kInterruptControl, 0xFFFFF000},
      {dp::kRxDmaControl, 1},
      {dp::kTxDmaControl, 1},
      {dp::kRxDmaConfig, 0xFFFFFFFF},
      {dp::kTxDmaConfig, 0xFFFF},
      {dp::kRxPageSize + 4 * 0, 0x2FFF},
      {dp::kRxIncrement + 4 * 0, 0x100},
      {dp::kRxPageSize + 4 * 3, 0x7F},
      {dp::kRxPageSize + 4 * 14, 0x59FFFFF},
      {dp::kRxPageSize + 4 * 15, 0},
      {dp::kRxIncrement + 4 * 31, 0},
      {dp::kTxPageSize + 4 * 5, 0xFFFFFFFF},
      {dp::kTxReloadBudget + 4 * 15, 0x200},
      {dp::kSwCtrl1, 0x80000000u | 0x11111u},
      {dp::kSwCtrl0, 0x100},
      {dp::kIrqGvspRxCtrl, 0},
  };
  // Values are read from the model rather than through the driver's register map, so an error in
  // that map cannot hide itself here.
  for (const Reg& r : expected) EXPECT_EQ(model_->peek(r.offset), r.value) << std::hex << r.offset;

  PacketPool tx;
  carryFramesBothWays(adapter, adapter->macAddress, port, station, tx, stationMac, kFrames);
  EXPECT_GE(model_->interruptsSent(), kFrames);
  ASSERT_EQ(station.count(), size_t(kFrames));
  // Byte 14 is the first after the Ethernet header (6 + 6 + 2 bytes). It is compared with the
  // frame's number, which shows order as well as arrival; 100 frames fit in a byte without
  // wrapping.
  for (int i = 0; i < kFrames; ++i) EXPECT_EQ(station.frames[size_t(i)][14], uint8_t(i));
  whileAdvancing([&] { tx.freeAll(); });
  closeAdapter(holder);
  // The last port's close takes the card down.
  EXPECT_EQ(model_->peek(dp::kSwCtrl1), 0u);
  EXPECT_EQ(model_->peek(dp::kRxDmaControl), 0u);
  // The station lives on this stack frame while wire_ belongs to the fixture, so it is detached
  // before the test body ends.
  wire_.detach(port);
}

// The card map lists every register of the card's table in table order, with
// the stream register sets as maps of their own.
TEST_F(Pgc1000OnModel, RegisterMapAndDumpListFollowTheCardTable) {
  Plc2NicAdapter* adapter = nullptr;
  _Ptr<Device> holder;
  ASSERT_EQ(openPort(1, adapter, holder), 0) << reports();
  pgc1000::Pgc1000RegisterMap& map = adapter->mac->registers;
  std::vector<const DumpObj*> dump;
  map.dumpList.forEach([&](DumpObj* r) {
    dump.push_back(r);
    return true;
  });
  // Asserted rather than expected, because the rows below index the list directly, up to entry
  // 302.
  ASSERT_EQ(dump.size(), 303u);
  EXPECT_EQ(map.dumpList.count, 303u);
  // Rows pin the first and last entries of several register arrays. The 64 eight-byte base
  // addresses, for example, start at entry 33 and end at entry 96, offset 0x0900 + 63 * 8 =
  // 0x0AF8. Table order is not address order: entry 17 lies at 0x8008, entry 27 at 0x0800.
  struct Row {
    size_t index;
    const char* name;
    int32_t offset;
    uint32_t width;
  } rows[] = {
      {0, "version", 0x0000, 4},
      {14, "GPIO", 0x0040, 4},
      {17, "SW_CTRL_0", 0x8008, 4},
      {24, "GBL_IRQ_STATUS_0", 0x807C, 4},
      {26, "PHY_STATUS", 0x8094, 4},
      {27, "RX_DMA_Control", 0x0800, 4},
      {32, "RX_Alternate_Pagesizedefintion", 0x0880, 4},
      {33, "RX_Base_Address_Registers[0]", 0x0900, 8},
      {96, "RX_Base_Address_Registers[63]", 0x0AF8, 8},
      {97, "RX_IncrementLineOffset[0]", 0x0B00, 4},
      {224, "RX_Channel_PageSize[63]", 0x0CFC, 4},
      {225, "TX_DMA_Control", 0x1000, 4},
      {237, "TX_Data_FIFO_3", 0x1094, 4},
      {238, "TX_Base_Address_Registers[0]", 0x1100, 8},
      {253, "TX_Base_Address_Registers[15]", 0x1178, 8},
      {254, "TX_Reload_Budget[0]", 0x1200, 4},
      {270, "TX_Channel_PageSize[0]", 0x1280, 4},
      {301, "TX_Image_Format[15]", 0x13BC, 4},
      {302, "FW_VERSION", 0xA000, 4},
  };
  for (const Row& r : rows) {
    SCOPED_TRACE(r.name);
    EXPECT_EQ(std::string(dump[r.index]->name.c_str()), r.name);
    EXPECT_EQ(dump[r.index]->offset, r.offset);
    EXPECT_EQ(dump[r.index]->accessWidth, r.width);
  }
  const char* streamNames[] = {"MAC_ADDR_LOW",        "MAC_ADDR_HIGH",       "HOST_IP_ADDR",       "CAM_IP_ADDR_STREAM",
                               "GVSP_PORT_STREAM",    "PAYLOAD_SIZE_STREAM", "TEST_PACKET_STREAM", "ERROR_FLAGS_STREAM"};
  for (int p = 0; p < 4; ++p) {
    pgc1000::Pgc1000StreamRegisters& s = map.stream(p);
    // Each port's stream registers start 0x1000 after the previous port's, from 0xB000 for port 0
    // to 0xE000 for port 3.
    EXPECT_EQ(s.base, 0xB000 + 0x1000 * p);
    int i = 0;
    s.dumpList.forEach([&](DumpObj* r) {
      EXPECT_EQ(std::string(r->name.c_str()), streamNames[i]);
      EXPECT_EQ(r->offset, 4 * i);
      ++i;
      return true;
    });
    EXPECT_EQ(i, 8);
  }
  // ERROR_FLAGS_STREAM is the eighth register of its set, so port 3 has it at 0xE000 + 4 * 7 =
  // 0xE01C.
  EXPECT_EQ(reinterpret_cast<uintptr_t>(map.stream(3).ERROR_FLAGS_STREAM.address) - map.accessBase(), 0xE01Cu);
  // The port's map and the card's reach the same hardware.
  adapter->mac->registers.IRQ_PHY_LNK_CHG_CTRL_0.write(0x1234);
  EXPECT_EQ(adapter->mac->device()->registers.IRQ_PHY_LNK_CHG_CTRL_0.read(), 0x1234u);
  closeAdapter(holder);
}

// One firmware value and registry setting with the open's expected result. For a refusal only the
// upper 16 bits of the result are compared.
struct FirmwareCase {
  const char* name;
  uint32_t firmware;
  int skipValue;  // -1: absent, -2: a string
  int32_t result;
};

class Pgc1000Firmware : public Pgc1000ModelFixture, public ::testing::WithParamInterface<FirmwareCase> {
 protected:
  // GoogleTest constructs the fixture before it calls SetUp, so the model is built from a profile
  // that already holds this case's firmware value.
  Pgc1000Firmware() { profile_.firmware = GetParam().firmware; }
};

// The registry value is written before the open, which is when the check runs. A case with -1
// writes nothing and so covers the default.
TEST_P(Pgc1000Firmware, OpenChecksTheFirmwareUnlessTheRegistrySkipsIt) {
  const FirmwareCase& c = GetParam();
  if (c.skipValue >= 0) windows_->registry().setDword(kNetworkModuleKey, u"Pgc1000SkipFirmwareCheck", ULONG(c.skipValue));
  // The string reads "1", yet the case expects a refusal: only a DWORD turns the check off.
  if (c.skipValue == -2) windows_->registry().setString(kNetworkModuleKey, u"Pgc1000SkipFirmwareCheck", u"1");
  Plc2NicAdapter* adapter = nullptr;
  _Ptr<Device> holder;
  const int code = openPort(0, adapter, holder);
  if (c.result == 0) {
    EXPECT_EQ(code, 0) << reports();
  } else {
    EXPECT_EQ(uint32_t(code) & 0xFFFF0000u, uint32_t(c.result) & 0xFFFF0000u) << reports();
    EXPECT_TRUE(reported("PLC2 PGC1000 firmware is not supported"));
    EXPECT_TRUE(reported("Firmware check failed"));
    // The card was left to go with its last reference.
    EXPECT_EQ(model_->peek(dp::kSwCtrl1), 0u);
  }
  closeAdapter(holder);
}

// OtherRefused differs from the supported value only in its lowest bit, so a near match is refused
// too. The case name becomes the end of the test's name, so names must be unique and hold only
// letters, digits or underscores.
INSTANTIATE_TEST_SUITE_P(
    Values, Pgc1000Firmware,
    ::testing::Values(FirmwareCase{"Supported", 0x1A0A07E6, -1, 0},
                      FirmwareCase{"OtherRefused", 0x1A0A07E5, -1, int32_t(0x26040000)},
                      FirmwareCase{"OtherZeroSkipRefused", 0x01020304, 0, int32_t(0x26040000)},
                      FirmwareCase{"OtherSkipped", 0x01020304, 1, 0},
                      FirmwareCase{"SkipAsStringIsAbsent", 0x01020304, -2, int32_t(0x26040000)}),
    [](const auto& info) { return std::string(info.param.name); });

// The two ports ask for different interrupt intervals, so the values found in the card tell which
// open configured it.
TEST_F(Pgc1000OnModel, PortsShareOneCardAndAStartedPortWaitsForAllToClose) {
  NetAdapterConfig first = plainConfig();
  first.rxInterruptInterval = 3;
  first.txInterruptInterval = 5;
  NetAdapterConfig second = plainConfig();
  second.rxInterruptInterval = 7;
  second.txInterruptInterval = 9;
  Plc2NicAdapter *a0 = nullptr, *a1 = nullptr, *again = nullptr;
  _Ptr<Device> h0, h1, hAgain;
  ASSERT_EQ(openPort(0, a0, h0, first), 0) << reports();
  ASSERT_EQ(openPort(1, a1, h1, second), 0) << reports();
  EXPECT_EQ(a0->mac->device(), a1->mac->device()) << "one card object";
  EXPECT_EQ(a1->mac->device()->config.recvInterruptInterval, 3u) << "the first port's intervals";
  // The registers hold 20 counts for each unit of the interval: 3 * 20 = 60 for receive and 5 * 20
  // = 100 for transmit.
  EXPECT_EQ(model_->peek(dp::kIrqNetRxCtrl), 60u);
  EXPECT_EQ(model_->peek(dp::kIrqNetTxCtrl), 100u);
  uint8_t mac1[6];
  std::memcpy(mac1, kFactoryMac, 6);
  // Port 1 uses the factory address with its last byte one higher, here 0x11 after 0x10.
  mac1[5] = uint8_t(mac1[5] + 1);
  EXPECT_EQ(std::memcmp(a1->macAddress, mac1, 6), 0);
  // Each open port has its own bit from bit 8 up: 0x100 for port 0 plus 0x200 for port 1. Closing
  // port 1 below clears only its bit and leaves kSwCtrl1 as the card's open set it.
  EXPECT_EQ(model_->peek(dp::kSwCtrl0), 0x300u);
  // Port 1 closed while port 0 stays open: it cannot open again.
  closeAdapter(h1);
  EXPECT_EQ(model_->peek(dp::kSwCtrl0), 0x100u);
  EXPECT_EQ(model_->peek(dp::kSwCtrl1), 0x80000000u | 0x11111u);
  EXPECT_EQ(uint32_t(openPort(1, again, hAgain)), 0x10371000u);
  EXPECT_TRUE(reported("Usage of this port blocked until all ports of the PGC1000 are closed"));
  closeAdapter(hAgain);
  closeAdapter(h0);
  // With every port closed the card goes, and the next open creates it again.
  ASSERT_EQ(openPort(1, again, hAgain, second), 0) << reports();
  // An interval of 7 comes from this open's configuration; a card object kept from before would
  // still say 3.
  EXPECT_EQ(again->mac->device()->config.recvInterruptInterval, 7u);
  closeAdapter(hAgain);
}

TEST_F(Pgc1000OnModel, APortResetThatNeverCompletesFailsTheOpenAfterItsPolls) {
  // Set before the open, because the open itself resets the port.
  model_->setResetStuck(0, true);
  Plc2NicAdapter* adapter = nullptr;
  _Ptr<Device> holder;
  const uint64_t before = machine_->clock().now();
  EXPECT_EQ(uint32_t(openPort(0, adapter, holder)), 0x26010000u);
  EXPECT_TRUE(reported("Timeout while IF reset"));
  EXPECT_TRUE(reported("Failed to reset port"));
  // 100 polls 100 ms apart, in virtual time.
  EXPECT_GE(machine_->clock().now() - before, uint64_t(99) * 1000000);
  closeAdapter(holder);
}

TEST_F(Pgc1000OnModel, NoCableWithLinkRequiredFailsTheOpen) {
  Plc2NicAdapter* adapter = nullptr;
  _Ptr<Device> holder;
  NetAdapterConfig c = plainConfig();
  c.flags[NetAdapterConfig::kRequireLink] = 1;
  // The link goes down before the open. The link requirement set in the configuration turns the
  // missing link into a failure.
  model_->setLink(0, false);
  EXPECT_EQ(uint32_t(openPort(0, adapter, holder, c)), 0x10370000u);
  EXPECT_TRUE(reported("No link detected - cable connected? link LED on?"));
  closeAdapter(holder);
}

TEST_F(Pgc1000OnModel, APortErrorIsReportedAndRaisesNoEvent) {
  Plc2NicAdapter* adapter = nullptr;
  _Ptr<Device> holder;
  ASSERT_EQ(openPort(0, adapter, holder), 0) << reports();
  int gvsp = 0;
  adapter->setGvspNotification(_Delegate<void()>([&gvsp] { ++gvsp; }));
  // The count is taken after the open and before the signal, so reports made earlier cannot end
  // the wait below.
  const int before = ReportedErrors::count();
  inTask([&] {
    model_->signalError(0, 0xBEEF);
    EXPECT_TRUE(awaitInTask([&] { return ReportedErrors::count() > before; }));
  });
  EXPECT_TRUE(reported("PGC1000 Error signaled: fwStatus=00000000, error=0000BEEF"));
  EXPECT_EQ(gvsp, 0);
  // The delegate refers to gvsp on this stack frame, so an empty one replaces it before the
  // counter goes out of scope.
  adapter->setGvspNotification(_Delegate<void()>());
  closeAdapter(holder);
}

// The GVSP ring holds one packet less than its size, gives packets back in
// posting order, and forced takes give back what the card never completed.
TEST_F(Pgc1000OnModel, GvspRingPostsAndTakesInOrder) {
  Plc2NicAdapter* adapter = nullptr;
  _Ptr<Device> holder;
  ASSERT_EQ(openPort(0, adapter, holder), 0) << reports();
  const int ring = adapter->mac->gvspRingSize;
  EXPECT_EQ(ring, int(profile_.gvspDepth));
  std::vector<GvspPacket*> packets;
  whileAdvancing([&] {
    // Allocates as many packets as the ring has slots, one more than can be posted, so that the
    // last one meets a full ring.
    for (int i = 0; i < ring; ++i) {
      auto* p = new GvspPacket();
      ASSERT_EQ(p->payload.allocate(node_, 4096), 0);
      packets.push_back(p);
    }
  });
  for (int i = 0; i < ring - 1; ++i) EXPECT_TRUE(adapter->postGvspBuffer(packets[size_t(i)])) << i;
  EXPECT_FALSE(adapter->postGvspBuffer(packets.back())) << "one slot stays empty";
  EXPECT_EQ(adapter->takeGvspBuffer(false), nullptr) << "nothing completed";
  // The card completes the second descriptor first: the first still leads.
  packets[1]->descriptor[0] = uint64_t(1) << 63 | uint64_t(48) << 47 | uint64_t(16) << 32 | 100;
  EXPECT_EQ(adapter->takeGvspBuffer(false), nullptr);
  // Bit 62 comes back as the packet's flag. The leader length is 0x7FFF, the largest its 15 bits
  // can hold.
  packets[0]->descriptor[0] = uint64_t(1) << 63 | uint64_t(1) << 62 | uint64_t(0x7FFF) << 47 | 7;
  GvspPacket* first = adapter->takeGvspBuffer(false);
  ASSERT_EQ(first, packets[0]);
  EXPECT_EQ(first->leaderLength, 0u) << "a length past the packet buffer is not taken";
  EXPECT_EQ(first->flag, 1);
  EXPECT_EQ(first->payloadWord, 7u);
  GvspPacket* second = adapter->takeGvspBuffer(false);
  ASSERT_EQ(second, packets[1]);
  EXPECT_EQ(second->leaderLength, 48u);
  EXPECT_EQ(second->trailerLength, 16u);
  // The two takes freed two slots, so the packet refused earlier now fits, behind those still
  // posted.
  EXPECT_TRUE(adapter->postGvspBuffer(packets.back()));
  int forced = 0;
  // Packets 2 to ring - 1 are still posted, the last being the one just added, which makes ring -
  // 2 forced takes. None was completed, so their lengths read zero.
  while (GvspPacket* p = adapter->takeGvspBuffer(true)) {
    EXPECT_EQ(p, packets[size_t(2 + forced)]);
    EXPECT_EQ(p->leaderLength, 0u);
    ++forced;
  }
  EXPECT_EQ(forced, ring - 2);
  EXPECT_EQ(adapter->mac->gvspPosted(), 0u);
  closeAdapter(holder);
  // The test owns the packets, since a take returns the same pointer that was posted. They are
  // deleted only after the ring is empty and the port closed.
  whileAdvancing([&] {
    for (GvspPacket* p : packets) delete p;
  });
}

}  // namespace
}  // namespace QXC
