// The Pro/1000 MAC, PHY, NVM and ring classes against a recording register
// window: register-write traces of each MAC class's reset, the packet-buffer
// split per type and buffer size, the statistic ids, flow-control defaults,
// the PHY and semaphore failure paths and the ring rules.
#include "../../../network/tests/test_adapter.h"
#include "../../tests/virtual_master.h"
#include "krnl0lib/intel/e1000/intelpro1000nicadapter.h"
#include "hw/clocks.h"
#include "register_window.h"

#include <memory>
#include <string>
#include <vector>

namespace QXC {
namespace {

using Trace = std::vector<std::pair<uint32_t, uint32_t>>;
using T = E1000MacBase;

constexpr uint32_t kMaskAll = 0xFFFFFFFF;

// The MAC objects of a test share one register window and one config. Tests that compare traces or
// register contents case by case assign a new RegisterWindow first, so that nothing a former case
// wrote can satisfy a later one.
class E1000MacTest : public NetFixture {
 protected:
  void SetUp() override {
    NetFixture::SetUp();
    master_ = _Ptr<HardwareClock>(new VirtualMaster(&clocks_, 99));
    // The clock set is published after its master is in place, and TearDown withdraws it before
    // the master is destroyed.
    clocks_.master = master_.get();
    Clocks::_instance = &clocks_;
  }
  // The real-time CPUs read the master clock until the machine stops: it
  // goes after them.
  void TearDown() override {
    NetFixture::TearDown();
    Clocks::_instance = nullptr;
    clocks_.master = nullptr;
    master_.reset();
  }
  // Answers null for a type without a MAC class. There is no PCI node behind the object, and tests
  // set up config before they call this.
  std::unique_ptr<E1000MacBase> make(int32_t type, uint16_t deviceId = 0) {
    return std::unique_ptr<E1000MacBase>(_createE1000Mac(&window, type, deviceId, nullptr, &config));
  }
  // A PHY that answers id (registers 2 and 3 at PHY address 1) with link up
  // and autonegotiation complete.
  void answerPhy(uint32_t id, int address = 1) {
    // The window indexes PHY registers by address << 5 | register, so register 2 at address 1 is
    // entry 34. The id is split with its high half in register 2 and its low half in register 3.
    window.phy[uint32_t(address) << 5 | 2] = uint16_t(id >> 16);
    window.phy[uint32_t(address) << 5 | 3] = uint16_t(id);
    // Bit 2 is link up and bit 5 autonegotiation complete.
    window.phy[uint32_t(address) << 5 | 1] = 0x0024;
  }

  RegisterWindow window;
  NetAdapterConfig config{};
  Clocks clocks_{nullptr, nullptr, nullptr, nullptr};
  _Ptr<HardwareClock> master_;
};

// The receive buffers a jumbo open allocates hold what the programmed
// buffer size lets the controller write: a long frame must not run into the
// next packet's headroom.
TEST_F(E1000MacTest, JumboReceiveBuffersHoldTheProgrammedBufferSize) {
  // Set before the MAC is made and prepared, since prepare is where the buffer size is settled
  // that this test compares with the register.
  config.flags[NetAdapterConfig::kJumboFrames] = 1;
  answerPhy(0x01410C20);
  std::unique_ptr<E1000MacBase> mac = make(T::k82540, 0x100E);
  uint8_t address[6] = {};
  inTask([&] { ASSERT_EQ(mac->prepare(address), 0); });
  mac->setupReceive(false, false, true);
  const uint32_t rctl = window.regs[e1000::kRctl];
  // RCTL.BSIZE (bits 16-17) with BSEX (bit 25): 2048 >> BSIZE bytes, x16.
  const uint32_t programmed = (2048u >> ((rctl >> 16) & 3)) * ((rctl & (1u << 25)) != 0 ? 16 : 1);
  // 16384 comes out as BSIZE 1 with BSEX set: 2048 >> 1 is 1024, times 16.
  EXPECT_EQ(programmed, 16384u);
  EXPECT_GE(mac->bufferSize, programmed);
}

// ---- type table ----------------------------------------------------------------------

TEST_F(E1000MacTest, DeviceIdsMapToTypesNamesAndJumboLimits) {
  // A jumbo limit of 0 is expected for the 82573 and the 82583 as well as for the undefined type,
  // so 0 alone does not mark an unknown controller.
  struct Case {
    uint16_t id;
    int32_t type;
    const char* name;
    uint32_t jumbo;
  } cases[] = {
      {0x1008, T::k82544, "82544", 16128},      {0x100E, T::k82540, "82540", 16128},
      {0x100F, T::k82545, "82545", 16128},      {0x1026, T::k82545Rev3, "82545_REV_3", 16128},
      {0x1079, T::k82546Rev3, "82546_REV_3", 16128}, {0x1075, T::k82547Rev2, "82547_REV_2", 16128},
      {0x10BC, T::k82571, "82571", 9014},       {0x109A, T::k82573, "82573", 0},
      {0x10D3, T::k82574, "82574", 9018},       {0x150C, T::k82583, "82583", 0},
      {0x294C, T::kIch9, "ICH9", 9216},         {0x10EA, T::kPchLan, "PCHLAN", 4096},
      {0x1A1F, T::kPchCnp, "PCHCNP", 9018},     {0x1533, T::kUndefined, "UNDEFINED", 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.id);
    EXPECT_EQ(_e1000MacType(c.id), c.type);
    EXPECT_STREQ(_e1000TypeName(c.type), c.name);
    EXPECT_EQ(_e1000JumboMax(c.type), c.jumbo);
  }
  EXPECT_STREQ(_e1000TypeName(T::k80003Es2Lan), "80003ES2LAN");
  // The type has a name but nothing to drive it, which is why the adapter's open turns it away
  // before it asks for a MAC.
  EXPECT_EQ(make(T::k80003Es2Lan), nullptr) << "no class";
}

TEST_F(E1000MacTest, UnlistedDeviceIdFailsOpen) {
  for (uint16_t id : {uint16_t(0x1533), uint16_t(0)}) {
    // A null node is enough here, because open checks the type before it touches the PCI node or
    // its BARs. Id 0 is also what the factory passes when it has no node.
    IntelPro1000NicAdapter adapter(nullptr, 0, id);
    EXPECT_EQ(adapter.open(), int(0x10410000));
    EXPECT_TRUE(reportedText(int32_t(0x10410000), "Specified controller not supported!"));
    EXPECT_EQ(adapter.mac, nullptr);
  }
}

// ---- reset traces ------------------------------------------------------------------------

TEST_F(E1000MacTest, ResetWritesTheRegistersOfEachClassInOrder) {
  struct Case {
    const char* what;
    int32_t type;
    // Register values the class finds when the reset begins; a register not listed starts out
    // unset.
    std::map<uint32_t, uint32_t> start;
    // Pairs of register offset and value, compared in order and in full, so an extra write fails
    // too. Values build on what the register holds: the 82574 first writes 4 to register 0 and
    // then 0x04000004, the reset bit added to it. PHY accesses go through 0x0020: 0x043F6020 is a
    // write (bit 26) to PHY address 1 (bits 21-25), register 31 (bits 16-20), with data 0x6020,
    // which is 769 << 5.
    Trace golden;
    bool hvPhy = false;  // the class's own PHY object behind the MAC
  } cases[] = {
      {"82544", T::k82544, {},
       {{0x00D8, kMaskAll}, {0x0100, 0}, {0x0400, 0x8},  // quiesce
        {0x0000, 0x04000000},                              // reset
        {0x0018, 0x2000},                                  // EEPROM reload
        {0x00D8, kMaskAll}}},
      {"82540", T::k82540, {},
       {{0x00D8, kMaskAll}, {0x0100, 0}, {0x0400, 0x8}, {0x0000, 0x04000000},
        {0x5820, 0},  // management ARP off
        {0x00D8, kMaskAll}}},
      {"82541 rev 2 (no PHY reset)", T::k82541Rev2, {},
       {{0x00D8, kMaskAll}, {0x0100, 0}, {0x0400, 0x8}, {0x0000, 0x04000000}, {0x5820, 0}, {0x00D8, kMaskAll}}},
      {"82574", T::k82574, {{0x0010, 0x200}},
       {{0x0000, 0x4},                                     // master disable
        {0x00D8, kMaskAll}, {0x0100, 0}, {0x0400, 0x8},
        {0x0F00, 0x20},                                    // MDIO ownership
        {0x0000, 0x04000004}, {0x0F00, 0},                 // reset, ownership given back
        {0x0018, 0x2000},                                  // EEPROM reload
        {0x00D8, kMaskAll}}},
      {"ICH8", T::kIch8, {{0x0010, 0x200}, {0x5B54, 0x40}},
       {{0x0000, 0x4}, {0x00D8, kMaskAll}, {0x0100, 0}, {0x0400, 0x8},
        {0x0F00, 0x20},                                    // software flag
        {0x0000, 0x84000004},                              // MAC and PHY reset
        {0x0F00, 0},
        {0x00D8, kMaskAll},
        {0x3004, 0x50000}}},
      // Firmware never signals that PHY resets are allowed: the MAC alone is
      // reset, the automatic PHY configuration stays ungated and no
      // post-reset PHY steps run.
      {"PCH2LAN, PHY reset blocked", T::kPch2Lan, {{0x0010, 0x200}, {0x5B54, 0}},
       {{0x0000, 0x4}, {0x00D8, kMaskAll}, {0x0100, 0}, {0x0400, 0x8},
        {0x0F00, 0x20},                                    // software flag
        {0x0000, 0x04000004},                              // MAC reset only
        {0x0F00, 0},
        {0x00D8, kMaskAll},
        {0x3004, 0x50000}}},
      // Firmware allows PHY resets (bit 6 of 0x5B54); no PHY configuration
      // from the NVM (bit 27 of 0x0028 clear), so the post-reset steps only
      // clear bit 4 of PHY register 17 on page 769, a paged access at PHY
      // address 1, and take and give back the software flag twice.
      {"PCHLPT, PHY reset allowed", T::kPchLpt, {{0x0010, 0x200}, {0x5B54, 0x40}},
       {{0x0000, 0x4}, {0x00D8, kMaskAll}, {0x0100, 0}, {0x0400, 0x8},
        {0x0F00, 0x20},                                    // software flag
        {0x0000, 0x84000004},                              // MAC and PHY reset
        {0x0F00, 0},
        // no LAN-init-done poll: only ICH10 waits for it after a reset
        // PHY 0x6031 read: page 769 selected through register 31, then register 17
        {0x0F00, 0x20}, {0x0020, 0x043F6020}, {0x0020, 0x08310000}, {0x0F00, 0},
        // and written back with bit 4 clear
        {0x0F00, 0x20}, {0x0020, 0x043F6020}, {0x0020, 0x04310000}, {0x0F00, 0},
        {0x0F00, 0x20}, {0x0F00, 0},                       // PHY configuration from the NVM: nothing to write
        {0x0F00, 0x20}, {0x0F00, 0},                       // SMBus and LED configuration skipped
        {0x00D8, kMaskAll},
        {0x3004, 0x50000}},
       true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // Replaces registers, trace and fault switches at once, before the MAC of this case is built
    // on the window.
    window = RegisterWindow();
    window.regs = c.start;
    auto mac = make(c.type);
    ASSERT_NE(mac, nullptr);
    // Only the case whose post-reset steps reach the PHY gets one. phyOwned marks it as the MAC's
    // to delete, as the test does not delete it.
    if (c.hvPhy) {
      mac->phy = new E1000PhyHv(&window, mac.get(), 1000);
      mac->phyOwned = 1;
    }
    // The 82571 class reloads its EEPROM only with the read register as NVM.
    mac->nvm = new E1000NvmFlashHw(&window, mac.get(), 64);
    mac->nvmOwned = 1;
    // Starts as the opposite of the expected result, so a reset that never ran cannot pass.
    bool ok = false;
    inTask([&] { ok = mac->reset(); });
    EXPECT_TRUE(ok);
    EXPECT_EQ(window.take(), c.golden);
  }
}

// The 82574 has to own MDIO before it may reset. When the claim never succeeds, reset must give up
// with a report before bit 26 of register 0 is written.
TEST_F(E1000MacTest, ResetOf82574FailsWhenFirmwareKeepsMdio) {
  window.firmwareOwnsMdio = true;
  auto mac = make(T::k82574);
  mac->nvm = new E1000NvmFlashHw(&window, mac.get(), 64);
  mac->nvmOwned = 1;
  bool ok = true;
  inTask([&] { ok = mac->reset(); });
  EXPECT_FALSE(ok);
  EXPECT_TRUE(reportedText(int32_t(0x10190000), "Cannot get HW semaphore"));
  EXPECT_EQ(window.regs[0x0000] & 0x04000000, 0u) << "no reset without ownership";
}

// ---- packet buffer ---------------------------------------------------------------------------

TEST_F(E1000MacTest, PacketBufferSplitPerTypeAndBufferSize) {
  // At a buffer size of 16128 the rows call for 32 KB of transmit room, which is what two such
  // buffers (32256 bytes) round up to. The 82545 reports 14 KB for transmit and 48 KB for receive:
  // 18 KB are missing, 48 - 18 leaves 30, and that goes down to 24. The 82571 reports 16 and 38,
  // so 16 are missing and 22 remain.
  struct Case {
    int32_t type;
    uint32_t bufferSize;
    uint32_t readBack;  // 0x1000 after the first write: transmit KB << 16 | receive KB
    uint32_t receiveKb;
  } cases[] = {
      {T::k82544, 2048, 0, 48},  {T::k82540, 16128, 0, 40},        {T::k82541Rev2, 2048, 0, 48},
      {T::k82547, 2048, 0, 30},  {T::k82547Rev2, 16128, 0, 22},
      {T::k82545, 2048, 0x00100030, 48},        // enough transmit room
      {T::k82545, 16128, 0x000E0030, 24},       // 48 - 18 = 30, down to a multiple of 8
      {T::k82546Rev3, 16128, 0x00000030, 16},   // 32 short of 48: no split
      {T::k82571, 16128, 0x00100026, 22},       // 38 - 16
      {T::k82573, 16128, 0x00100014, 4},        // below the minimum, kept on the 82573
      {T::k82574, 16128, 0x00080020, 16},       // 32 - 24 = 8, raised to the minimum 16
      {T::k82583, 2048, 0x00100020, 32},
      {T::kIch8, 2048, 0x00100008, 8},          {T::kIch10, 2048, 0x0010000A, 10},
      {T::kPchCnp, 2048, 0x0010001A, 26},       {T::k80003Es2Lan, 2048, 0, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(_e1000TypeName(c.type)) + " " + std::to_string(c.bufferSize));
    window = RegisterWindow();
    // One class serves every row because the split depends on the type handed in, not on the
    // class. That also lets the 80003ES2LAN take part, which has no class of its own.
    E1000Mac82540 mac(&window, c.type, 0, nullptr, &config);
    mac.bufferSize = c.bufferSize;
    // What the controller reports after the first write.
    window.sticky[0x1000] = c.readBack;
    mac._allocatePacketBuffer();
    const Trace writes = window.take();
    ASSERT_FALSE(writes.empty());
    // Only the last write is compared, since a type that reads the split back has already written
    // the register once before.
    EXPECT_EQ(writes.back(), std::make_pair(uint32_t(0x1000), c.receiveKb));
    // The register counts in KB while the field holds bytes: 48 becomes 49152.
    EXPECT_EQ(mac.rxPacketBuffer, c.receiveKb * 1024);
  }
}

// ---- statistics ---------------------------------------------------------------------------------

TEST_F(E1000MacTest, StatisticIdsReadTheirCountersAndRefuseTheRest) {
  E1000Mac82540 mac(&window, T::k82540, 0, nullptr, &config);
  // Every counter starts with the low byte of its own address, so a wrong mapping shows which
  // counter was read: id 9 expects 0x10, the counter at 0x4010.
  for (uint32_t r = 0x4000; r < 0x4100; r += 4) window.regs[r] = r & 0xFF;
  // The octet counters are register pairs, low half first: 0x11 and 0x2 make 0x200000011.
  window.regs[0x4088] = 0x11, window.regs[0x408C] = 0x2;  // octets received
  window.regs[0x4090] = 0x33, window.regs[0x4094] = 0x4;  // octets sent
  // These feed id 3, which is a difference: 100 - 7 - 3 = 90. Ids 5 and 7 return the two
  // subtracted counters by themselves.
  window.regs[0x4074] = 100, window.regs[0x407C] = 7, window.regs[0x4078] = 3;
  // Id 4 is a difference as well: 5 - 4 - 2 is -1, which must wrap at 32 bits to 0xFFFFFFFF and
  // not fill the 64-bit result.
  window.regs[0x4080] = 5, window.regs[0x40F0] = 4, window.regs[0x40F4] = 2;  // wraps
  struct Case {
    uint32_t id;
    uint64_t value;
  } cases[] = {
      {1, 0x200000011}, {2, 0x400000033}, {3, 90}, {4, 0xFFFFFFFF}, {5, 7}, {6, 4}, {7, 3}, {8, 2},
      {9, 0x10},        {11, 0x00},       {13, 0xA8}, {14, 0xB0}, {15, 0x40}, {16, 0xAC}, {17, 0xA4},
      {19, 0x48},       {20, 0x4C},       {21, 0x50}, {22, 0x54}, {25, 0xA0},
  };
  for (const Case& c : cases) {
    uint64_t v = 0;
    EXPECT_EQ(mac.readStatistic(c.id, &v), 0) << c.id;
    EXPECT_EQ(v, c.value) << c.id;
  }
  for (uint32_t id : {0u, 10u, 12u, 18u, 23u, 24u, 26u, 100u}) {
    // A marker value, to show that a refused id leaves the caller's variable alone.
    uint64_t v = 0x55;
    EXPECT_EQ(mac.readStatistic(id, &v), int32_t(0x10550000)) << id;
    EXPECT_EQ(v, 0x55u) << id;
  }
  EXPECT_TRUE(reportedText(int32_t(0x10550000), "Statistic counter not supported"));
}

// ---- flow control ---------------------------------------------------------------------------------

TEST_F(E1000MacTest, FlowControlTakesDefaultsFromThePacketBuffer) {
  struct Case {
    const char* what;
    // Bit 4 asks for receiving pause frames and bit 5 for sending them. What comes out also
    // depends on the partner: with both asked, a partner that offers only 0x0800 leaves just the
    // receive direction.
    uint32_t connection;
    uint16_t partner;  // PHY register 5
    bool tx, rx;
    // The low threshold is programmed only when this side sends pause frames: 12288 cut to a
    // multiple of 8, with bit 31 set, which gives 0x80003000. In the receive-only rows it is 0.
    uint32_t fcrtl;
  } cases[] = {
      {"both ways", 0x30, 0x0400, true, true, (12288u & ~7u) | 0x80000000},
      {"receive only", 0x10, 0x0400, false, true, 0},
      {"partner asymmetric only", 0x30, 0x0800, false, true, 0},
      {"partner without pause", 0x30, 0x0000, false, false, 0},
      {"none asked", 0x00, 0x0C00, false, false, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    window = RegisterWindow();
    config.connection = c.connection;
    E1000Mac82540 mac(&window, T::k82540, 0x100E, nullptr, &config);
    mac.phy = new E1000PhyM88(&window, &mac, 10000);
    mac.phyOwned = 1;
    // The defaults are derived from this size: of 49152 bytes the high mark is three quarters,
    // 36864, and the low mark one quarter, 12288.
    mac.rxPacketBuffer = 48 * 1024;
    answerPhy(0x01410C20);
    window.phy[1 << 5 | 5] = c.partner;
    int32_t result = -1;
    inTask([&] { result = mac.configureFlowControl(); });
    EXPECT_EQ(result, 0);
    EXPECT_EQ(mac.txPause, c.tx ? 1 : 0);
    EXPECT_EQ(mac.rxPause, c.rx ? 1 : 0);
    // Bit 28 of register 0 switches on sending pause frames and bit 27 obeying them.
    EXPECT_EQ(window.regs[0x0000] & 0x18000000, (c.tx ? 0x10000000u : 0) | (c.rx ? 0x08000000u : 0));
    // With neither direction agreed the record stays invalid, which is the state in which the
    // adapter's getFlowControlConfig refuses to answer.
    if (!c.tx && !c.rx) {
      EXPECT_EQ(mac.flowControlValid, 0);
      EXPECT_EQ(window.reads.count(0x2168) + window.regs.count(0x2168), 0u) << "thresholds untouched";
      continue;
    }
    EXPECT_EQ(mac.flowControlValid, 1);
    EXPECT_EQ(mac.flowControl.pauseTime, 1664u);
    // Half the pause time, so a pause is renewed before the partner's timer runs out.
    EXPECT_EQ(mac.flowControl.refreshTime, 832u);
    EXPECT_EQ(mac.flowControl.highWater, 36864u);
    EXPECT_EQ(mac.flowControl.lowWater, 12288u);
    EXPECT_EQ(window.regs[0x2160], c.fcrtl);
    EXPECT_EQ(window.regs[0x2168], 36864u);
    EXPECT_EQ(window.regs[0x0170], 1664u);
    // The pause frame's Ethernet type, followed by its multicast address 01:80:C2:00:00:01, stored
    // lowest byte first: four bytes in 0x0028 and the last two in 0x002C.
    EXPECT_EQ(window.regs[0x0030], 0x8808u);
    EXPECT_EQ(window.regs[0x002C], 0x0100u);
    EXPECT_EQ(window.regs[0x0028], 0x00C28001u);
  }
}

TEST_F(E1000MacTest, FlowControlReportsAFailedPartnerRead) {
  config.connection = 0x30;
  E1000Mac82540 mac(&window, T::k82540, 0x100E, nullptr, &config);
  mac.phy = new E1000PhyM88(&window, &mac, 10000);
  mac.phyOwned = 1;
  mac.rxPacketBuffer = 48 * 1024;
  answerPhy(0x01410C20);
  window.phyErrors.insert(1 << 5 | 5);
  // One pause bit is set beforehand, so that a failed negotiation which cleared the bits would be
  // noticed.
  window.regs[0x0000] = 0x08000000;
  int32_t result = 0;
  inTask([&] { result = mac.configureFlowControl(); });
  EXPECT_EQ(result, int32_t(0x10210000));
  // The failure is reported twice, once for the register read and once for the negotiation that
  // needed it, and the caller gets the code of the read.
  EXPECT_TRUE(reportedText(int32_t(0x10210000), "Failed to read phy register"));
  EXPECT_TRUE(reportedText(int32_t(0x10210000), "Failed to get flow control autonegotiation result"));
  EXPECT_EQ(window.regs[0x0000], 0x08000000u) << "pause bits untouched";
  EXPECT_EQ(window.regs.count(0x2168), 0u);
  EXPECT_EQ(mac.flowControlValid, 0);
}

// ---- PHY ------------------------------------------------------------------------------------------

TEST_F(E1000MacTest, MdiTimeOutAndErrorAreFailuresNotZero) {
  E1000Mac82540 mac(&window, T::k82540, 0x100E, nullptr, &config);
  E1000PhyM88 phy(&window, &mac, 10000);
  window.phy[1 << 5 | 2] = 0x0141;
  inTask([&] {
    uint16_t v = 0x5A5A;
    EXPECT_TRUE(phy.readReg(2, &v));
    EXPECT_EQ(v, 0x0141);
    window.mdicNeverReady = true;
    // The marker is renewed because the successful read above has overwritten it.
    v = 0x5A5A;
    EXPECT_FALSE(phy.readReg(2, &v));
    EXPECT_EQ(v, 0x5A5A) << "nothing stored on a time-out";
    EXPECT_FALSE(phy.writeReg(2, 1));
    window.mdicNeverReady = false;
    window.mdicError = true;
    EXPECT_FALSE(phy.readReg(2, &v));
    window.mdicError = false;
    const int before = window.mdiAccesses;
    // The register number has five bits in the access word, starting at bit 16. Number 32 would
    // land in bit 21, the lowest bit of the PHY address, and so reach register 0 of another PHY.
    EXPECT_FALSE(phy.mdiRead(32, &v));
    EXPECT_FALSE(phy.mdiWrite(40, 1));
    EXPECT_EQ(window.mdiAccesses, before) << "register numbers above 31 never reach the controller";
  });
}

TEST_F(E1000MacTest, IdReadRetriesOnceOnAnEmptyAnswer) {
  E1000Mac82540 mac(&window, T::k82540, 0x100E, nullptr, &config);
  E1000PhyM88 phy(&window, &mac, 10000);
  inTask([&] {
    // An id of 0 is not a failure of the read itself: the accesses succeed, and the caller has to
    // judge the empty id.
    EXPECT_TRUE(phy.readId());
    EXPECT_EQ(phy.id, 0u);
    EXPECT_EQ(window.reads.count(0x0020) > 0, true);
  });
  EXPECT_EQ(window.mdiAccesses, 4) << "two attempts of two reads";
  answerPhy(0x01410CB2);
  inTask([&] { EXPECT_TRUE(phy.readId()); });
  // The low four bits are the revision and are cut from the id: 0x01410CB2 splits into 0x01410CB0
  // and 2.
  EXPECT_EQ(phy.id, 0x01410CB0u);
  EXPECT_EQ(phy.revision, 2);
  // The type follows from the id alone, even though an M88 object read it.
  EXPECT_EQ(_e1000PhyTypeOf(phy.id), kPhyBm);
}

TEST_F(E1000MacTest, AdvertisementFollowsTheConnectionParameters) {
  struct Case {
    // Bits 16, 17 and 18 choose 10, 100 and 1000 Mbit/s, bit 0 full and bit 1 half duplex; with
    // none of these set every mode is offered. So 0x00030002 gives 0x20 and 0x80 in register 4,
    // the two half duplex modes, and nothing in register 9.
    uint32_t connection;
    uint16_t reg4, reg9;
  } cases[] = {
      {0x00000000, 0x0800 | 0x140 | 0xA0, 0x0200 | 0x0100},  // everything, asymmetric pause
      {0x00000030, 0x0400 | 0x1E0, 0x0300},                  // both pause directions: symmetric only
      {0x00000010, 0x0C00 | 0x1E0, 0x0300},                  // receive pause only
      {0x00040001, 0x0800, 0x0200},                          // 1 Gbit/s full duplex only
      {0x00030002, 0x0800 | 0x20 | 0x80, 0x0000},            // 10/100 half duplex
      {0x00000004, 0x0800 | 0x1E0, 0x0300 | 0x1800},         // forced master
      {0x00000008, 0x0800 | 0x1E0, 0x0300 | 0x1000},         // forced slave
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.connection);
    window = RegisterWindow();
    window.phy[1 << 5 | 4] = 0x0DE1;  // old bits outside the masks are kept
    window.phy[1 << 5 | 9] = 0x1B00;
    config.connection = c.connection;
    E1000Mac82540 mac(&window, T::k82540, 0x100E, nullptr, &config);
    E1000PhyM88 phy(&window, &mac, 10000);
    inTask([&] { EXPECT_TRUE(phy.advertise()); });
    // Worked for connection 0x30: 0x0DE1 & 0xF21F leaves 0x0001, and with 0x05E0 the register must
    // read 0x05E1. In register 9 the mask clears all of 0x1B00, so an old forced master setting
    // does not survive.
    EXPECT_EQ(window.phy[1 << 5 | 4], uint16_t((0x0DE1 & 0xF21F) | c.reg4));
    EXPECT_EQ(window.phy[1 << 5 | 9], uint16_t((0x1B00 & 0xE4FF) | c.reg9));
    // Bit 12 of PHY register 0.
    EXPECT_NE(window.phy[1 << 5 | 0] & 0x1000, 0) << "autonegotiation enabled";
  }
}

// ---- semaphores ----------------------------------------------------------------------------------

TEST_F(E1000MacTest, FirmwareHeldSemaphoreIsNotAcquiredAndTheAccessFails) {
  // Bit 0 reads set from the start, which the acquire needs; the release must leave it as it was.
  window.regs[0x5B50] = 0x1;
  auto mac = make(T::k82571);
  mac->nvm = new E1000NvmFlashHw(&window, mac.get(), 64);
  mac->nvmOwned = 1;
  // Not attached to the MAC, but it takes the semaphore through it before each access, which is
  // what the failing read below depends on.
  E1000PhyIgp phy(&window, mac.get(), kPhyIgp2, 100);
  inTask([&] {
    EXPECT_TRUE(mac->acquirePhy());
    mac->releasePhy();
    EXPECT_EQ(window.regs[0x5B50], 0x1u) << "only the software bit is given back";
    window.firmwareHoldsSemaphore = true;
    EXPECT_FALSE(mac->acquirePhy());
    uint16_t v = 0x77;
    const int before = window.mdiAccesses;
    EXPECT_FALSE(phy.readReg(2, &v));
    EXPECT_EQ(window.mdiAccesses, before) << "no PHY access without the semaphore";
    EXPECT_EQ(v, 0x77);
    // No firmware is in the way now, yet the acquire must still fail: it waits for bit 0 to read
    // set, and a register of zeros never shows that.
    window.regs[0x5B50] = 0;  // the firmware bit never reads set
    window.firmwareHoldsSemaphore = false;
    EXPECT_FALSE(mac->acquirePhy());
  });
}

// ---- NVM ---------------------------------------------------------------------------------------------

TEST_F(E1000MacTest, NvmReadsAreRangeCheckedBeforeAnyAccess) {
  auto mac = make(T::k82574);
  // 64 is the size in words, so 63 is the last valid offset. Reading one word there passes, while
  // two words would end at 65 and are refused, as is a count of 0.
  E1000NvmFlashHw nvm(&window, mac.get(), 64);
  window.nvm = {{0, 0x1100}, {1, 0x3322}, {2, 0x5544}, {63, 0xBEEF}};
  inTask([&] {
    uint16_t words[3] = {};
    EXPECT_TRUE(nvm.read(0, 3, words));
    EXPECT_EQ(words[0], 0x1100);
    EXPECT_EQ(words[2], 0x5544);
    EXPECT_TRUE(nvm.read(63, 1, words));
    EXPECT_EQ(words[0], 0xBEEF);
    // Empties the trace of the reads above, so that the check at the end sees only what the three
    // refused reads wrote.
    window.take();
    EXPECT_FALSE(nvm.read(63, 2, words));
    EXPECT_FALSE(nvm.read(64, 1, words));
    EXPECT_FALSE(nvm.read(0, 0, words));
    EXPECT_TRUE(window.take().empty()) << "no access";
  });
}

// ---- adapter ------------------------------------------------------------------------------------

class E1000AdapterTest : public E1000MacTest {
 protected:
  // An adapter on the window with its MAC, as open leaves it; the interrupt
  // causes of the test stay off the receive and transmit tasks.
  void makeAdapter(int32_t type, uint16_t id) {
    // Built by hand instead of through open, since there is no PCI node to supply a BAR. holder
    // owns the adapter; the plain pointer beside it is valid only as long as holder is set.
    adapter = new IntelPro1000NicAdapter(nullptr, 0, id);
    holder = static_cast<Device*>(adapter);
    // This interval switches the ring's interrupt off, so the handler neither triggers receive or
    // send work nor unmasks their causes. That is why the expected mask in the interrupt test is
    // just 0x4.
    adapter->config.rxInterruptInterval = 0xFFFFFFFF;
    adapter->config.txInterruptInterval = 0xFFFFFFFF;
    adapter->mac = _createE1000Mac(&window, type, id, nullptr, &adapter->config);
    adapter->mac->phy = new E1000PhyM88(&window, adapter->mac, 10000);
    adapter->mac->phyOwned = 1;
  }
  void TearDown() override {
    // The adapter goes while the window, the clocks and the tasks still exist, because its
    // destructor still works with the MAC.
    inTask([&] { holder.reset(); });
    E1000MacTest::TearDown();
  }
  IntelPro1000NicAdapter* adapter = nullptr;
  _Ptr<Device> holder;
};

TEST_F(E1000AdapterTest, InterruptHandlerReadsCausesAsEachGenerationNeeds) {
  struct Case {
    const char* what;
    int32_t type;
    uint16_t id;
    // Handed out one per read of 0x00C0. The 82540 with 4, 4, 0 therefore needs three reads, the
    // last to see the zero, while the 82574 stops after one and leaves the second word unread.
    std::vector<uint32_t> causes;
    bool ours;
    int causeReads;
    Trace writes;
    bool pulled = false;  // the cause register reads all ones for ever
  } cases[] = {
      {"82540 loops until the cause reads zero", T::k82540, 0x100E, {0x4, 0x4, 0}, true, 3, {}},
      {"82540 without a cause", T::k82540, 0x100E, {0}, false, 1, {}},
      {"82547 masks first and unmasks at the end", T::k82547, 0x1019, {0x4, 0}, true, 2,
       {{0x00D8, kMaskAll}, {0x00D0, 0x4}}},
      {"82547 unmasks even without a cause", T::k82547, 0x1019, {0}, false, 1, {{0x00D8, kMaskAll}, {0x00D0, 0x4}}},
      {"82574 takes one cause word", T::k82574, 0x10D3, {0x4, 0x4}, true, 1, {{0x00D0, 0x4}}},
      {"82540 pulled: all ones is no cause", T::k82540, 0x100E, {}, false, 1, {}, true},
      {"82547 rev 2 pulled", T::k82547Rev2, 0x1075, {}, false, 1, {{0x00D8, kMaskAll}, {0x00D0, 0x4}}, true},
      {"82540 with a cause that never clears stops after 16 reads", T::k82540, 0x100E,
       std::vector<uint32_t>(40, 0x4), true, 16, {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    window = RegisterWindow();
    makeAdapter(c.type, c.id);
    window.causes.assign(c.causes.begin(), c.causes.end());
    // What the cause register reads once the list is used up, so the loop ends.
    window.regs[0x00C0] = 0;
    // A sticky register keeps this value on every read, like a controller that has left the bus.
    if (c.pulled) window.sticky[0x00C0] = 0xFFFFFFFF;
    bool ours = !c.ours;
    // Cause 0x4 is a link change and starts the link task. The wait gives that task time to finish
    // before the adapter is destroyed at the end of the round.
    inTask([&] {
      ours = adapter->_interrupt();
      // The link task of the cause sees no link and changes nothing.
      Task::current()->waitForWakeup(10000);
    });
    EXPECT_EQ(ours, c.ours);
    EXPECT_EQ(window.reads[0x00C0], c.causeReads);
    Trace masks;
    for (const auto& w : window.take()) {
      // Only writes to the two mask registers are kept, as other writes are not what this test is
      // about.
      if (w.first == 0x00D0 || w.first == 0x00D8) masks.push_back(w);
    }
    EXPECT_EQ(masks, c.writes);
    // Destroyed in each round, before the next one replaces the window the adapter works on.
    inTask([&] { holder.reset(); });
  }
}

TEST_F(E1000AdapterTest, LinkWordFromStatusAndPause) {
  struct Case {
    bool link;
    // Bit 0 is full duplex, bit 6 is 100 and bit 7 is 1000 Mbit/s. The last row adds up as 0x40000
    // for the speed, 1 for link up, 0x20 for transmit and 0x10 for receive pause: 0x40031.
    uint32_t status;
    uint8_t txPause, rxPause;
    uint32_t word;
  } cases[] = {
      {false, 0x83, 0, 0, 0},
      {true, 0x83, 0, 0, 0x40001},         // 1 Gbit/s full duplex
      {true, 0x42, 0, 0, 0x20003},         // 100 Mbit/s half duplex
      {true, 0x01, 0, 0, 0x10001},         // 10 Mbit/s full duplex
      {true, 0xC1, 1, 0, 0x40021},         // bit 7 wins; transmit pause
      {true, 0x81, 1, 1, 0x40031},
  };
  makeAdapter(T::k82540, 0x100E);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.word);
    // The PHY decides about the link. The first row has a status that claims a running 1 Gbit/s
    // link, but without the PHY's link bit the word must be 0.
    window.phy[1 << 5 | 1] = c.link ? 0x4 : 0;
    window.regs[0x0008] = c.status;
    adapter->mac->txPause = c.txPause;
    adapter->mac->rxPause = c.rxPause;
    uint32_t word = 0xDEAD;
    inTask([&] { word = adapter->getLinkState(); });
    EXPECT_EQ(word, c.word);
  }
}

TEST_F(E1000AdapterTest, AddressTimeStampsAndFlowControlRecord) {
  makeAdapter(T::k82574, 0x10D3);
  const uint8_t address[6] = {0x02, 0x11, 0x22, 0x33, 0x44, 0x55};
  adapter->setMacAddress(address);
  EXPECT_EQ(std::vector<uint8_t>(adapter->macAddress, adapter->macAddress + 6),
            std::vector<uint8_t>(address, address + 6));
  // Both entries take the same address, lowest byte first: 02 11 22 33 reads as 0x33221102, and 44
  // 55 as 0x5544 with the valid bit 31 on top.
  for (uint32_t entry : {0u, 1u}) {
    EXPECT_EQ(window.regs[0x5400 + 8 * entry], 0x33221102u);
    EXPECT_EQ(window.regs[0x5404 + 8 * entry], 0x80005544u);
  }
  window.regs[0xB618] = 0x89ABCDEF;
  // The upper 24 bits are filled on purpose: only 0x12 may reach the result, as the stamp ends at
  // bit 39.
  window.regs[0xB61C] = 0xFFFFFF12;
  EXPECT_EQ(adapter->readTxTimestamp(), 0) << "no stamp taken";
  // The stamp registers were filled before, so it is the valid bit in this register that turns the
  // answer from 0 into the stamp.
  window.regs[0xB614] = 0x11;
  EXPECT_EQ(adapter->readTxTimestamp(), 0x1289ABCDEF);
  window.regs[0xB600] = 0x01020304, window.regs[0xB604] = 0x05060708;
  EXPECT_EQ(adapter->readSystemTime(), 0x0506070801020304);
  EXPECT_TRUE(adapter->supportsPtpTimestamp());
  EXPECT_EQ(adapter->getTimestampBits(), 64);
  uint32_t record[4] = {};
  // No negotiation has run on this MAC, so there is no valid record to copy.
  EXPECT_EQ(adapter->getFlowControlConfig(record), int32_t(0x100A0000));
  EXPECT_TRUE(reportedText(int32_t(0x100A0000), "Flow control config not available"));
}

TEST_F(E1000AdapterTest, StopQuietsTheControllerAndWithdrawsTheDriver) {
  makeAdapter(T::k82574, 0x10D3);
  // The three registers carry other bits besides the one that stop clears, to prove that the rest
  // is kept: 0x04008002 becomes 0x04008000 and 0x0103F0FA becomes 0x0103F0F8.
  window.regs[0x0100] = 0x04008002;
  window.regs[0x0400] = 0x0103F0FA;
  window.regs[0x0018] = 0x10000000;
  inTask([&] { adapter->stop(); });
  EXPECT_EQ(adapter->mac, nullptr);
  // The order matters as much as the values: interrupts are masked before receiver and transmitter
  // stop, and masked again after the wait. The adapter has no PCI node, so the detaching step is
  // skipped.
  EXPECT_EQ(window.take(), (Trace{{0x00D8, kMaskAll},
                                  {0x0100, 0x04008000},   // receiver off
                                  {0x0400, 0x0103F0F8},   // transmitter off
                                  {0x00D8, kMaskAll},
                                  {0x0018, 0}}));         // driver-loaded bit withdrawn
}

TEST_F(E1000MacTest, PchReceiveAddressesRespectTheFirmwareLock) {
  struct Case {
    const char* what;
    uint32_t fwsm;  // bits 7-9: the entries firmware leaves to the driver
    uint32_t entry;
    // result and written differ on purpose. An entry beyond the table or above the lock is skipped
    // but still counts as success; only a lock that leaves nothing but entry 0 makes the call
    // fail.
    bool result, written;
  } cases[] = {
      {"entry 0 always plain", 1u << 7, 0, true, true},
      {"beyond the table: ignored", 0, 12, true, false},
      {"locked to entry 0 only", 1u << 7, 3, false, false},
      {"above the lock: ignored", 2u << 7, 3, true, false},
      {"within the lock", 4u << 7, 3, true, true},
      {"no lock", 0, 11, true, true},
  };
  const uint8_t a[6] = {1, 2, 3, 4, 5, 6};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    window = RegisterWindow();
    window.regs[0x5B54] = c.fwsm;
    E1000MacPchLan mac(&window, T::kPchLpt, 0x153A, nullptr, &config);
    // Entries 0 to 11 exist, so entry 12 is the first one beyond the table.
    mac.rarCount = 12;
    bool result = !c.result;
    inTask([&] { result = mac.setReceiveAddress(a, c.entry); });
    EXPECT_EQ(result, c.result);
    // Asks count and not the index operator, which would create the missing entry and so hide that
    // nothing was written.
    EXPECT_EQ(window.regs.count(0x5400 + 8 * c.entry) != 0, c.written);
    // Holds for the refused and skipped entries as well as the written ones: no way out may keep
    // the flag.
    EXPECT_EQ(window.regs[0x0F00] & 0x20, 0u) << "the software flag is given back";
  }
}

// ---- rings -------------------------------------------------------------------------------------------

class E1000RingTest : public E1000MacTest {
 protected:
  void SetUp() override {
    E1000MacTest::SetUp();
    mac = make(T::k82540);
    mac->bufferSize = 2048;
    // The extra 256 bytes leave room to move the start of the ring up to a 256-byte boundary in
    // place.
    memory.resize(kE1000RingCount * kE1000DescriptorBytes + 256);
    packets.resize(kE1000RingCount);
    for (size_t i = 0; i < packets.size(); ++i) {
      // Plain zeroed memory, not constructed packets: the rings need just the fields that the
      // tests fill in.
      packetMemory.emplace_back(new uint8_t[sizeof(Packet)]());
      packets[i] = reinterpret_cast<Packet*>(packetMemory.back().get());
      // Made-up addresses, 0x1000 apart, that end up in descriptors but are never followed; packet
      // 5 gets 0x105000.
      packets[i]->dataPhysicalAddress = 0x100000 + 0x1000 * i;
    }
  }
  template <class Q>
  void place(Q& q) {
    // Adding 255 and clearing the low eight bits rounds up to the next multiple of 256 and leaves
    // an aligned address unchanged.
    q.ring = reinterpret_cast<uint8_t*>((reinterpret_cast<uintptr_t>(memory.data()) + 255) & ~uintptr_t(255));
    q.ringPhys = 0x12345600;
    q.count = kE1000RingCount;
  }
  // The test's packets belong to no pool: the ring forgets them before it goes.
  template <class Q>
  static void forget(Q& q) {
    q.inFlight = 0;
  }

  std::unique_ptr<E1000MacBase> mac;
  std::vector<uint8_t> memory;
  std::vector<std::unique_ptr<uint8_t[]>> packetMemory;
  std::vector<Packet*> packets;
};

TEST_F(E1000RingTest, ReceiveRingHolds1023AndHandsOutBadFramesAsFalse) {
  _Ptr<E1000RxQueue> q(new E1000RxQueue(&window, mac.get()));
  place(*q);
  q->init();
  EXPECT_EQ(window.regs[0x2800], 0x12345600u);
  // The ring length in bytes: 1024 descriptors of 16 bytes each.
  EXPECT_EQ(window.regs[0x2808], 16384u);
  Packet* out = reinterpret_cast<Packet*>(1);
  EXPECT_FALSE(q->take(&out)) << "an empty ring is normal";
  // One of the 1024 slots stays free, because with all of them used the head and tail would meet
  // and a full ring would look like an empty one.
  for (int i = 0; i < 1023; ++i) ASSERT_TRUE(q->post(packets[size_t(i)])) << i;
  EXPECT_TRUE(q->isFull());
  EXPECT_FALSE(q->post(packets[1023]));
  // The tail names the next slot to fill, so after slots 0 to 1022 it stands at 1023.
  EXPECT_EQ(window.regs[0x2818], 1023u);
  auto* d = reinterpret_cast<E1000RxDescriptor*>(q->ring);
  EXPECT_EQ(d[5].address, packets[5]->dataPhysicalAddress);
  out = nullptr;
  EXPECT_FALSE(q->take(&out)) << "nothing written back yet";
  EXPECT_EQ(out, nullptr);
  // Plays the controller's write-back: status bit 0 says the descriptor is done, bit 1 that the
  // frame ends in it.
  d[0].length = 60, d[0].status = 0x3;
  d[1].length = 64, d[1].status = 0x3, d[1].errors = 0x01;  // CRC error
  d[2].length = 70, d[2].status = 0x3, d[2].errors = 0x80;  // receive data error
  d[3].length = 9000, d[3].status = 0x3;                   // longer than the buffer
  EXPECT_TRUE(q->take(&out));
  EXPECT_EQ(out, packets[0]);
  EXPECT_EQ(out->length, 60u);
  // False, but with the packet handed out: the caller needs the buffer back even though the frame
  // is bad. Only false with a null packet means that nothing is waiting.
  EXPECT_FALSE(q->take(&out));
  EXPECT_EQ(out, packets[1]);
  EXPECT_FALSE(q->take(&out));
  EXPECT_EQ(out, packets[2]);
  EXPECT_FALSE(q->take(&out));
  EXPECT_EQ(out, packets[3]);
  // The descriptor claims 9000 bytes and the buffer holds 2048, so the length is cut and the frame
  // counts as bad.
  EXPECT_EQ(out->length, 2048u) << "never more than the buffer";
  EXPECT_FALSE(q->isFull());
  forget(*q);
}

TEST_F(E1000RingTest, TransmitDescriptorsInLegacyAndExtendedFormat) {
  for (bool extended : {false, true}) {
    SCOPED_TRACE(extended);
    // Declared before the queue, so the MAC that the queue refers to is destroyed after it.
    auto owner = make(extended ? T::k82574 : T::k82540);
    _Ptr<E1000TxQueue> q(new E1000TxQueue(&window, owner.get()));
    place(*q);
    q->init();
    EXPECT_EQ(q->extended, extended ? 1 : 0);
    packets[0]->length = 60;
    packets[1]->length = 1514;
    packets[2]->length = 90;
    packets[2]->txTimestampRequest = 1;  // a PTP event message
    ASSERT_TRUE(q->post(packets[0]));
    ASSERT_TRUE(q->post(packets[1]));
    ASSERT_TRUE(q->post(packets[2]));
    auto* d = reinterpret_cast<E1000TxDescriptor*>(q->ring);
    // The low bits are the length, 60 = 0x3C. Command byte 0x0B means end of packet, checksum
    // insertion and status report; the extended format adds 0x20 to it and data type 1 in bits
    // 20-23, which gives 0x2B10003C.
    EXPECT_EQ(d[0].command, extended ? 0x2B10003Cull : 0x0B00003Cull);
    EXPECT_EQ(d[1].command & 0xFFFF, 1514u);
    // Only the extended format has the time-stamp request bit (36).
    EXPECT_EQ(d[2].command, extended ? 0x102B10005Aull : 0x0B00005Aull);
    EXPECT_EQ(window.regs[0x3818], 3u);
    Packet* out = nullptr;
    EXPECT_FALSE(q->take(&out));
    // Bit 32 is the done bit that the controller sets after sending.
    d[0].command |= uint64_t(1) << 32;
    EXPECT_TRUE(q->take(&out));
    EXPECT_EQ(out, packets[0]);
    // The second descriptor has no done bit yet, so the queue must stop there.
    EXPECT_FALSE(q->take(&out));
    packets[2]->txTimestampRequest = 0;
    forget(*q);
  }
}

}  // namespace
}  // namespace QXC
