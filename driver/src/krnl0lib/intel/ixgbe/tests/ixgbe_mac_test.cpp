// The ixgbe MAC and its components on the register model, driven directly
// on a Windows thread while the virtual clock runs: module identification
// from EEPROM images, the two-wire bus against a hung module, the
// multi-speed fibre sequence on a link that stays down, ring capacities,
// semaphores that firmware keeps, the link word with the partner's pauses,
// packet buffers, octet counters and the transmit time stamp.
#include "ixgbe_model_fixture.h"

#include "hw/pager.h"
#include "krnl0lib/intel/ixgbe/ixgberegs.h"

#include <array>
#include <utility>
#include <vector>

namespace QXC {
namespace {

namespace dx = devices::ixgbe;

// Drives the MAC, its PHY objects and its queues directly against the register model, and checks
// both their results and what they leave in the registers. Driver calls go through whileAdvancing,
// so that their waits end as the virtual clock moves. Derived fixtures choose the module or
// adapter profile in their constructors; a test then fills config_, creates or opens the MAC, acts
// through run, reads registers with peek and finishes with destroy. Packets that a test owns have
// to leave the queues before destroy, and their DMA memory is freed after it.
class IXGbeMacOnModel : public IXGbeModelFixture {
 protected:
  // The MAC of the fixture's function, created and opened on a Windows thread.
  IXGbeMac* createMac() {
    // The device ID of the profile decides the class, so a derived fixture changes the MAC under
    // test just by replacing profile_. Any type that is neither 82599 nor X540 is built as an
    // X550.
    const int32_t type = _ixgbeMacTypeOf(profile_->deviceId);
    IXGbeMac* mac = nullptr;
    whileAdvancing([&] {
      if (type == kIXGbe82599) {
        mac = new IXGbeMac82599(node_, type, profile_->deviceId, &config_, 0);
      } else if (type == kIXGbeX540) {
        mac = new IXGbeMacX540(node_, type, profile_->deviceId, &config_, 0);
      } else {
        mac = new IXGbeMacX550(node_, type, profile_->deviceId, &config_, 0);
      }
    });
    return mac;
  }
  IXGbeMac* openMac() {
    // The MAC receives the address of config_, so a test has to fill in the configuration before
    // this call.
    IXGbeMac* mac = createMac();
    // Starting from -1 makes the check fail if the body never stores a result. The check does not
    // stop the test, so the MAC is still returned and can be destroyed.
    int code = -1;
    whileAdvancing([&] { code = mac->openSequence(); });
    EXPECT_EQ(code, 0) << reports();
    return mac;
  }
  void destroy(IXGbeMac* mac) {
    whileAdvancing([&] { delete mac; });
  }
  template <typename Body>
  void run(Body body) {
    // The lambdas capture by reference, and callers read the results straight after this call, so
    // it must not return before the body has finished.
    whileAdvancing(body);
  }

  // What open leaves in the interrupt registers for the configured intervals.
  struct InterruptSetup {
    uint32_t gpie, eitr0, eitr1, ivar, l34t, llithresh;
  };
  InterruptSetup openedInterruptSetup(uint32_t rxInterval, uint32_t txInterval, uint32_t sizeThreshold) {
    config_.recvInterruptInterval = rxInterval;
    config_.sendInterruptInterval = txInterval;
    config_.interruptSizeThreshold = sizeThreshold;
    IXGbeMac* mac = openMac();
    // The registers are copied before destroy, so teardown cannot affect the values compared. The
    // mask on IVAR0 keeps the two bytes for queue 0: receive in the low byte, transmit in the
    // next. In 0x8180 each byte has its valid bit 0x80 set, with vector 0 and vector 1 below it.
    InterruptSetup s{model_->peek(ixgbe::GPIE), model_->peek(ixgbe::EITR0), model_->peek(ixgbe::EITR1),
                     model_->peek(ixgbe::IVAR0) & 0xFFFF, model_->peek(ixgbe::L34T_IMIR0),
                     model_->peek(ixgbe::LLITHRESH)};
    // The mask joins CTRL_EXT_DRV_LOAD 0x10000000, CTRL_EXT_NS_DIS 0x10000 and CTRL_EXT_PFRSTD
    // 0x4000.
    EXPECT_EQ(model_->peek(ixgbe::CTRL_EXT) & 0x10014000u, 0x10014000u) << "driver loaded, no snoop off, reset done";
    EXPECT_EQ(model_->peek(dx::kEiamEx0), 0xFFFFFFFFu);
    destroy(mac);
    return s;
  }

  // It starts zeroed, which means no pauses, jumbo frames or time stamps unless a test asks for
  // them. The MAC is given its address, so it has to outlive the MAC.
  IXGbeConfig config_ = {};
};

// ---- module identification -----------------------------------------------------------

TEST_F(IXGbeMacOnModel, ModulesAreIdentifiedFromTheirEepromBytes) {
  // The image keeps its valid SFP identifier, so this case gets past the identifier check and
  // fails at the compliance check.
  dx::SfpImage unsupported = dx::sfpImage(dx::SfpKind::kSr10g);
  unsupported[3] = 0;  // no 10G, no 1G compliance, no cable
  // An empty cage and an unusable module have to stay distinguishable: the first gives 0xFFFE and
  // leaves the PHY type unknown, the second gives 0xFFFF and kSfpUnsupported. Both return
  // 0x26000000.
  const struct {
    const char* what;
    dx::SfpImage image;
    bool present;
    uint16_t sfpType;
    int32_t phyType;
    bool multiSpeed;
    int code;
    const char* message;
  } cases[] = {
      {"passive direct-attach cable", dx::sfpImage(dx::SfpKind::kPassiveDac), true, 3, IXGbePhy::kSfpPassiveTyco, false,
       0, nullptr},
      {"10G SR optics", dx::sfpImage(dx::SfpKind::kSr10g), true, 5, IXGbePhy::kSfpIntel, false, 0, nullptr},
      {"multi-speed SR optics", dx::sfpImage(dx::SfpKind::kMultiSpeedSr), true, 5, IXGbePhy::kSfpIntel, true, 0,
       nullptr},
      {"1000BASE-T", dx::sfpImage(dx::SfpKind::k1000BaseT), true, 9, IXGbePhy::kSfpFtl, false, 0, nullptr},
      {"1000BASE-SX", dx::sfpImage(dx::SfpKind::k1000BaseSx), true, 11, IXGbePhy::kSfpAvago, false, 0, nullptr},
      {"limiting active cable", dx::sfpImage(dx::SfpKind::kActiveCable), true, 7, IXGbePhy::kSfpFtlActive, false, 0,
       nullptr},
      {"identifier 2 (not SFP)", dx::sfpImage(dx::SfpKind::kNotSfp), true, 0xFFFF, IXGbePhy::kSfpUnsupported, false,
       0x26000000, "SFF identifier unknown"},
      {"no compliance at all", unsupported, true, 0xFFFF, IXGbePhy::kSfpUnsupported, false, 0x26000000,
       "SFP unsupported"},
      {"empty cage", {}, false, 0xFFFE, IXGbePhy::kUnknown, false, 0x26000000, "Failed to read SFF identifier"},
  };
  IXGbeMac* mac = openMac();
  ASSERT_NE(mac->sfp, nullptr) << "an 82599 fibre port without an MDIO PHY gets the module object";
  for (const auto& c : cases) {
    // A default-constructed module stands for an empty cage. The MAC stays open while modules are
    // exchanged beneath it.
    model_->setModule(c.present ? dx::SfpModule(c.image) : dx::SfpModule());
    IXGbePhySfp* sfp = mac->sfp;
    // Open and the preceding case have left results in these fields. Without the reset a stale
    // value could satisfy the expectations.
    sfp->sfpType = IXGbePhySfp::kSfpUnidentified;
    sfp->phyType = IXGbePhy::kUnknown;
    sfp->multiSpeed = false;
    int code = -1;
    // The count ties a message to this case: it has to rise during the call, besides the text
    // being found among the reports.
    const int before = ReportedErrors::count();
    run([&] { code = sfp->_identifyModule(); });
    EXPECT_EQ(code, c.code) << c.what;
    EXPECT_EQ(sfp->sfpType, c.sfpType) << c.what;
    EXPECT_EQ(sfp->phyType, c.phyType) << c.what;
    EXPECT_EQ(sfp->multiSpeed, c.multiSpeed) << c.what;
    if (c.message != nullptr) {
      EXPECT_GT(ReportedErrors::count(), before) << c.what;
      EXPECT_TRUE(reported(c.message)) << c.what << "\n" << reports();
    }
  }
  destroy(mac);
}

// A module that holds the data line low spoils the transfer, so the read has to use up its tries
// and still hand back the semaphore. Releasing the line then shows that the failure left nothing
// behind that blocks a later read.
TEST_F(IXGbeMacOnModel, HungModuleFailsTenTriesWithBusClearsThenTheBusRecovers) {
  IXGbeMac* mac = openMac();
  ASSERT_NE(mac->i2c, nullptr);
  model_->holdModuleDataLow(true);
  const int bytesBefore = model_->moduleBytesRead();
  uint8_t value = 0;
  bool ok = true;
  // The clock counts units of 100 ns. Ten pauses of 100 ms are 10 * 100 * 10000 = 10,000,000
  // units, or one second of virtual time.
  const uint64_t start = machine_->clock().now();
  run([&] { ok = mac->i2c->readByte(0, &value); });
  const uint64_t elapsed = machine_->clock().now() - start;
  EXPECT_FALSE(ok);
  EXPECT_EQ(mac->i2c->lastTries, 10);
  // A pause of 100 ms after each failed try.
  EXPECT_GE(elapsed, uint64_t(10 * 100 * ixgbe::kMillisecond));
  EXPECT_EQ(model_->moduleBytesRead(), bytesBefore) << "no byte came off a hung bus";
  // The mask 6 is kSwFwPhy0 | kSwFwPhy1, so the check holds whichever port's bit the bus uses.
  EXPECT_EQ(model_->peek(ixgbe::SW_FW_SYNC) & 6u, 0u) << "the bus semaphore is given back";

  model_->holdModuleDataLow(false);
  run([&] { ok = mac->i2c->readByte(8, &value); });
  EXPECT_TRUE(ok);
  EXPECT_EQ(value, 0x04) << "cable technology byte of the direct-attach cable";
  // The count is that of the latest call; the ten failed tries before it are not added.
  EXPECT_EQ(mac->i2c->lastTries, 1);
  destroy(mac);
}

// ---- link set-up ---------------------------------------------------------------------

class IXGbeMultiSpeed : public IXGbeMacOnModel {
 protected:
  // A fixture's constructor runs before the test body, so the module is chosen before openMac
  // looks for it.
  IXGbeMultiSpeed() { module_ = dx::SfpModule(dx::sfpImage(dx::SfpKind::kMultiSpeedSr)); }
};

TEST_F(IXGbeMultiSpeed, LinkThatStaysDownTriesTenThenOneThenTenGigabitAgain) {
  // The partner has to be off before open, because the link set-up under test runs inside openMac.
  model_->setPartner(false);
  IXGbeMac* mac = openMac();
  ASSERT_NE(mac->sfp, nullptr);
  EXPECT_TRUE(mac->sfp->multiSpeed);
  // Rate select (ESDP bit 5 driven through bit 13) and the AUTOC mode, in
  // the order the driver wrote them.
  std::vector<int> rates;
  std::vector<uint32_t> modes;
  for (const auto& w : model_->linkWrites()) {
    // Writes without the direction bit are skipped, as the rate bit does not drive the pin then.
    if (w.offset == dx::kEsdp && (w.value & ixgbe::ESDP_RATE_SELECT_DIR)) {
      const int rate = (w.value & ixgbe::ESDP_RATE_SELECT) ? 10 : 1;
      // Repeated writes of one rate are folded, so 10, 10, 1, 10 is recorded as 10, 1, 10. The
      // modes below are folded in the same way.
      if (rates.empty() || rates.back() != rate) rates.push_back(rate);
    }
    // Values with the top mode bit set, such as 0x8000, are left out; what remains is the order of
    // 10G serial, 0x6000, and 1G, 0x4000.
    if (w.offset == dx::kAutoc && !(w.value & ixgbe::AUTOC_AN)) {
      const uint32_t mode = w.value & ixgbe::AUTOC_MODE;
      if (modes.empty() || modes.back() != mode) modes.push_back(mode);
    }
  }
  EXPECT_EQ(rates, (std::vector<int>{10, 1, 10}));
  EXPECT_EQ(modes, (std::vector<uint32_t>{0x6000, 0x4000, 0x6000}));
  // The attempts use one speed at a time, but the record has to keep the whole request, 0x80 |
  // 0x20 = 0xA0, and not the speed of the last attempt.
  EXPECT_EQ(mac->phy->advertisedSpeeds, ixgbe::kSpeed10G | ixgbe::kSpeed1G) << "both speeds were asked";
  EXPECT_EQ(model_->peek(dx::kEsdp) & ixgbe::ESDP_LASER_OFF, 0u) << "the laser is on after its one flap";
  destroy(mac);
}

class IXGbe1gSx : public IXGbeMacOnModel {
 protected:
  IXGbe1gSx() { module_ = dx::SfpModule(dx::sfpImage(dx::SfpKind::k1000BaseSx)); }
};

TEST_F(IXGbe1gSx, OneGigabitModuleLinksUpInAutonegotiatedMode) {
  IXGbeMac* mac = openMac();
  uint32_t speeds = 0;
  bool autoneg = false;
  run([&] { EXPECT_EQ(mac->getLinkCapabilities(&speeds, &autoneg), 0); });
  EXPECT_EQ(speeds, ixgbe::kSpeed1G);
  EXPECT_TRUE(autoneg);
  EXPECT_EQ(model_->peek(dx::kAutoc) & ixgbe::AUTOC_MODE, 0x4000u);
  // The initialisation sequence for optics went to CORECTL.
  std::vector<uint32_t> corectl;
  for (const auto& w : model_->linkWrites()) {
    if (w.offset == dx::kCorectl) corectl.push_back(w.value);
  }
  // Comparing the whole list also proves that the sequence ran once: a second run during open
  // would give six values.
  EXPECT_EQ(corectl, (std::vector<uint32_t>{0x0C03, 0x0D04, 0x0E05}));
  EXPECT_EQ(mac->getLinkState(), 0u) << "no link word before the first evaluation";
  // getLinkState returns what the last evaluation stored, so the link word changes with this call
  // and not with open itself.
  run([&] { mac->onLinkChange(); });
  // Auto-negotiated at 1 Gbit/s on fibre: the pauses come from the partner.
  EXPECT_EQ(mac->getLinkState(), kLinkUp | kLink1G | ixgbe::kLinkWordTxPause | ixgbe::kLinkWordRxPause);
  destroy(mac);
}

TEST_F(IXGbeMacOnModel, PacketBuffersForOneClassAndRingCapacities) {
  IXGbeMac* mac = openMac();
  run([&] { mac->setupPacketBuffers(0, 0); });
  // 512 << 10 is 0x80000, the whole 512 KB for one class. On the transmit side 0x28000 is 160 KB,
  // and the threshold of 150 stays 10 below that.
  EXPECT_EQ(model_->peek(ixgbe::RXPBSIZE0), 512u << 10);
  EXPECT_EQ(model_->peek(ixgbe::TXPBSIZE0), 0x28000u);
  EXPECT_EQ(model_->peek(ixgbe::TXPBTHRESH0), 150u);
  // OR-ing the three registers checks in one step that the other seven classes keep neither space
  // nor threshold.
  for (uint32_t n = 1; n < 8; ++n) {
    EXPECT_EQ(model_->peek(ixgbe::RXPBSIZE0 + 4 * n) | model_->peek(ixgbe::TXPBSIZE0 + 4 * n) |
                  model_->peek(ixgbe::TXPBTHRESH0 + 4 * n),
              0u)
        << n;
  }

  // Rings: the full rule leaves one slot; the transmit context descriptor a second.
  void* buffer = nullptr;
  // The packets can share one buffer because the test counts ring slots and does not look at frame
  // contents.
  run([&] { buffer = Memory::allocDevice(nullptr, node_->dmaAdapter, 2048); });
  ASSERT_NE(buffer, nullptr);
  const uint64_t physical = uint64_t(PhysicalAddress::init(buffer).QuadPart);
  // 24576 packets are more than the 12287 + 12286 = 24573 the rings accept, so the loops end
  // because post refuses and not because packets run out.
  std::vector<Packet> packets(2 * kIXGbeRingSize);
  for (Packet& p : packets) {
    p.data = static_cast<uint8_t*>(buffer);
    p.dataPhysicalAddress = physical;
    p.length = 60;
  }
  int rx = 0, tx = 0;
  size_t next = 0;
  // next moves on only after a successful post, so the packet that the receive ring refuses is the
  // first one offered to the transmit ring.
  run([&] {
    while (next < packets.size() && mac->rxQueues[0]->post(&packets[next])) ++next, ++rx;
    while (next < packets.size() && mac->txQueues[0]->post(&packets[next])) ++next, ++tx;
  });
  EXPECT_EQ(rx, 12287);
  EXPECT_EQ(tx, 12286);
  EXPECT_TRUE(mac->rxQueues[0]->isFull());
  EXPECT_TRUE(mac->txQueues[0]->isFull());
  // 12288 descriptors of 16 bytes are 0x30000 bytes.
  EXPECT_EQ(model_->peek(dx::kRdlen), 0x30000u);
  EXPECT_EQ(model_->peek(dx::kTdlen), 0x30000u);
  // The packets are the test's: off the rings before the MAC goes.
  for (IXGbeQueue* q : {static_cast<IXGbeQueue*>(mac->rxQueues[0].get()), static_cast<IXGbeQueue*>(mac->txQueues[0].get())}) {
    // These packets live in a vector and have no pool to go back to, so nothing may be left for
    // dropInFlight to return.
    q->first = q->last = nullptr;
    q->inFlightCount = 0;
  }
  // The descriptors still hold the physical address of the buffer, so the MAC goes first and the
  // memory after it.
  destroy(mac);
  run([&] { Memory::free(nullptr, buffer); });
}

TEST_F(IXGbeMacOnModel, OpenFailsWhereTheEepromDescribesNoUsableFirmwareOrModuleSequence) {
  // The last two cases give the same message from different depths: first the list itself is
  // missing, then the list exists but has no entry for the cable in the cage.
  const struct {
    const char* what;
    uint32_t word;
    uint16_t value;
    const char* message;
  } cases[] = {
      {"firmware version 5", 0x217, 0x0005, "invalid FW version"},
      {"no module sequence list", 0x2B, 0xFFFF, "Failed to get init sequence offset"},
      {"no sequence for direct-attach cables", 0x101, 0x00EE, "Failed to get init sequence offset"},
  };
  for (const auto& c : cases) {
    // The original word is put back at the end of the round, so each case has a single fault.
    const uint16_t kept = model_->eepromWord(c.word);
    model_->setEepromWord(c.word, c.value);
    // openMac expects success, so the failing open is run by hand. The MAC has to be destroyable
    // after it.
    IXGbeMac* mac = createMac();
    int code = 0;
    run([&] { code = mac->openSequence(); });
    EXPECT_EQ(code, 0x26010000) << c.what;
    EXPECT_TRUE(reported(c.message)) << c.what << "\n" << reports();
    destroy(mac);
    model_->setEepromWord(c.word, kept);
  }
}

TEST_F(IXGbeMacOnModel, MulticastListFillsTheEntriesAfterTheStationAddressAndDropsTheRest) {
  IXGbeMac* mac = openMac();
  // Of the 128 entries, entry 0 belongs to the station, which leaves 127. A list of 200 therefore
  // loses its last 73 addresses. The empty list comes last, when the table is full, to prove that
  // old entries are cleared.
  const struct {
    int count;
    uint32_t programmed;  // entries 1 .. programmed hold addresses 0 .. programmed - 1
  } cases[] = {{3, 3}, {127, 127}, {200, 127}, {0, 0}};
  std::vector<std::array<uint8_t, 6>> list(200);
  // The index sits in the last two octets, high octet first, so every entry can be told apart. The
  // registers take octets lowest first: address 5 gives 0x005E0001 in the low half and 0x80000500,
  // valid bit included, in the high half.
  for (size_t i = 0; i < list.size(); ++i) list[i] = {0x01, 0x00, 0x5E, 0x00, uint8_t(i >> 8), uint8_t(i)};
  auto entry = [this](uint32_t n) {
    // Entries change blocks at 16: entry 15 is at 0x5478 and entry 16 at 0xA280, since the second
    // base also counts from entry 0.
    const uint32_t ral = n < 16 ? 0x5400 + 8 * n : 0xA200 + 8 * n;
    return std::pair<uint32_t, uint32_t>(model_->peek(ral), model_->peek(ral + 4));
  };
  for (const auto& c : cases) {
    run([&] { mac->setMulticastList(reinterpret_cast<const uint8_t(*)[6]>(list.data()), c.count); });
    const auto station = entry(0);
    EXPECT_EQ(station.first, 0x00211B02u) << "entry 0 keeps the station address";
    EXPECT_EQ(station.second, 0x80003200u);
    for (uint32_t n = 1; n < 128; ++n) {
      const auto e = entry(n);
      if (n <= c.programmed) {
        const uint32_t i = n - 1;
        ASSERT_EQ(e.first, 0x005E0001u) << c.count << " entry " << n;
        ASSERT_EQ(e.second, ((i & 0xFF) << 8 | (i >> 8)) | 0x80000000u) << c.count << " entry " << n;
      } else {
        // An unused entry needs a zero low half and a cleared valid bit; the other bits of the
        // high half are not examined.
        ASSERT_EQ(e.first, 0u) << c.count << " entry " << n;
        ASSERT_EQ(e.second & 0x80000000u, 0u) << c.count << " entry " << n;
      }
    }
  }
  destroy(mac);
}

TEST_F(IXGbeMacOnModel, LinkChangesRunTheModuleSetUpEverySecondTime) {
  IXGbeMac* mac = openMac();
  auto sequenceWrites = [this] {
    int n = 0;
    // The comparison adds 1 for a matching write and 0 otherwise.
    for (const auto& w : model_->linkWrites()) n += w.offset == dx::kCorectl;
    return n;
  };
  // The set-up a link change starts causes a change of its own, which must
  // not start another one.
  std::vector<int> added;
  for (int i = 0; i < 4; ++i) {
    // The write log still contains the writes made by open and by earlier rounds, so only the
    // difference belongs to this call.
    const int before = sequenceWrites();
    int code = -1;
    run([&] { code = mac->onLinkChange(); });
    EXPECT_EQ(code, 0) << i;
    added.push_back(sequenceWrites() - before);
    EXPECT_EQ(mac->getLinkState(), kLinkUp | kLink10G) << i;
  }
  EXPECT_EQ(added, (std::vector<int>{2, 0, 2, 0})) << "the direct-attach sequence has two words";
  destroy(mac);
}

class IXGbeEmptyCage : public IXGbeMacOnModel {
 protected:
  IXGbeEmptyCage() { module_ = dx::SfpModule(); }
};

TEST_F(IXGbeEmptyCage, MissingModuleOpensAndIsReportedAtTheNextLinkChange) {
  // openMac expects code 0, so this line already proves that an empty cage does not make open
  // fail.
  IXGbeMac* mac = openMac();
  ASSERT_NE(mac->sfp, nullptr);
  EXPECT_EQ(mac->sfp->sfpType, IXGbePhySfp::kSfpNoModule);
  int code = 0;
  run([&] { code = mac->onLinkChange(); });
  EXPECT_EQ(code, int(QXERROR_NOT_FOUND));
  EXPECT_TRUE(reported("No SFP module found"));
  EXPECT_TRUE(reported("No SFP device found"));
  EXPECT_EQ(mac->getLinkState(), 0u);

  model_->setModule(dx::SfpModule(dx::sfpImage(dx::SfpKind::kPassiveDac)));
  // The module is identified without reopening the MAC. The failed call before must not count as a
  // completed set-up, or this link change would be the one that is skipped.
  run([&] { code = mac->onLinkChange(); });
  EXPECT_EQ(code, 0) << reports();
  EXPECT_EQ(mac->sfp->sfpType, IXGbePhySfp::kSfpDirectAttach);
  EXPECT_EQ(mac->getLinkState(), kLinkUp | kLink10G);
  destroy(mac);
}

TEST_F(IXGbeMacOnModel, ConfiguredPausesOnALinkWithoutAutonegotiation) {
  // 10G serial to a direct-attach cable: no auto-negotiation, so the
  // configured pauses hold; the defaults come from the 512 KB packet buffer.
  const struct {
    // Bits 0x10 and 0x20 request receive and transmit pauses. Receive alone is advertised like
    // both, 0x180, because the two advertised bits cannot express receive-only. Transmit pauses
    // also set bit 31 in the thresholds: the low one is 0x20000, 128 KB, and the high one 0x60000,
    // 384 KB of the 512 KB buffer.
    uint32_t connection;
    uint32_t pcs1gana, mflcn, fccfg, fcrtl0, fcrth0, linkWord;
  } cases[] = {
      {0x00, 0x000, 0x2, 0x0, 0, 0x60000, 0x200001},
      {0x10, 0x180, 0xA, 0x0, 0, 0x60000, 0x200011},
      {0x20, 0x100, 0x2, 0x8, 0x80020000, 0x80060000, 0x200021},
      {0x30, 0x180, 0xA, 0x8, 0x80020000, 0x80060000, 0x200031},
  };
  for (const auto& c : cases) {
    config_.connectionParams = c.connection;
    IXGbeMac* mac = openMac();
    run([&] { mac->onLinkChange(); });
    EXPECT_EQ(model_->peek(ixgbe::PCS1GANA) & 0x180, c.pcs1gana) << c.connection;
    EXPECT_EQ(model_->peek(ixgbe::MFLCN) & 0xFFE, c.mflcn) << c.connection;
    EXPECT_EQ(model_->peek(ixgbe::FCCFG) & 0x18, c.fccfg) << c.connection;
    EXPECT_EQ(model_->peek(ixgbe::FCRTL0), c.fcrtl0) << c.connection;
    EXPECT_EQ(model_->peek(ixgbe::FCRTH0), c.fcrth0) << c.connection;
    EXPECT_EQ(model_->peek(ixgbe::FCTTV0), 0xFFFFFFFFu) << "pause time 0xFFFF in both halves";
    // The refresh value is half the pause time, 0xFFFF / 2 = 0x7FFF, so a pause is renewed before
    // it runs out.
    EXPECT_EQ(model_->peek(ixgbe::FCRTV), 0x7FFFu);
    EXPECT_EQ(mac->getLinkState(), c.linkWord) << c.connection;
    destroy(mac);
  }
}

TEST_F(IXGbeMacOnModel, OpenProgramsVectorsAndThrottlesOfThe82599) {
  const InterruptSetup a = openedInterruptSetup(1000, 2048, 0);
  EXPECT_EQ(a.gpie, 6u);
  EXPECT_EQ(a.ivar, 0x8180u) << "receive queue 0 on vector 0, transmit queue 0 on vector 1";
  // The interval is counted in 100 ns units and the register in steps of 2 us from bit 3 up: 1000
  // / 20 = 50, and 2048 / 20 = 102.4, cut to 102.
  EXPECT_EQ(a.eitr0, 50u << 3);
  EXPECT_EQ(a.eitr1, 102u << 3);
  EXPECT_EQ(a.l34t, 0u);
  const InterruptSetup b = openedInterruptSetup(0, 0, 0x1234);
  EXPECT_EQ(b.eitr0, 0u);
  EXPECT_EQ(b.eitr1, 0u);
  EXPECT_EQ(b.l34t, 0x100000u) << "low-latency interrupts by size";
  // The size field keeps twelve bits, so 0x1234 arrives as 0x234.
  EXPECT_EQ(b.llithresh, 0x234u);
}

TEST_F(IXGbeMacOnModel, ReceivedPtpFrameCarriesTheLatchedTimeStamp) {
  config_.ptpTimestamps = true;
  IXGbeMac* mac = openMac();
  EXPECT_EQ(model_->peek(ixgbe::TIMINCA), 0x01000001u);
  // Bit 0 is TSYNC_VALID, which reports a latched stamp and is no part of the set-up, so it is
  // masked out.
  EXPECT_EQ(model_->peek(ixgbe::TSYNCRXCTL) & ~1u, 0x1Au);
  void* buffer = nullptr;
  run([&] { buffer = Memory::allocDevice(nullptr, node_->dmaAdapter, 4 * 2048); });
  std::vector<Packet> packets(4);
  for (size_t i = 0; i < packets.size(); ++i) {
    // Each packet gets its own 2048 bytes, the receive buffer size without jumbo frames, so that
    // one frame cannot overwrite another.
    packets[i].data = static_cast<uint8_t*>(buffer) + 2048 * i;
    packets[i].dataPhysicalAddress = uint64_t(PhysicalAddress::init(packets[i].data).QuadPart);
  }
  run([&] {
    // An assertion that fails inside a lambda leaves the lambda and not the test.
    for (Packet& p : packets) ASSERT_TRUE(mac->rxQueues[0]->post(&p));
  });
  struct Quiet : net::SwitchPort {
    void deliver(const uint8_t*, uint32_t) override {}
  } station;
  const int port = wire_.attach(&station);
  // The plain frame between the two PTP frames must not inherit a stamp. The third frame can only
  // be stamped if reading the first stamp released the latch.
  const struct {
    uint16_t etherType;
    bool stamped;
  } cases[] = {{0x88F7, true}, {0x0800, false}, {0x88F7, true}};
  for (const auto& c : cases) {
    std::vector<uint8_t> f = frameTo(kStationMac, 90, 1);
    // The EtherType is in network byte order, high octet at offset 12.
    f[12] = uint8_t(c.etherType >> 8), f[13] = uint8_t(c.etherType);
    f[14] = 0x10;  // no IPv4 header to check
    wire_.transmit(port, f.data(), uint32_t(f.size()));
    // The expected value is taken with peek before take runs, because the driver's own read of the
    // stamp frees the latch.
    const uint64_t latched = uint64_t(model_->peek(dx::kRxStmpH)) << 32 | model_->peek(dx::kRxStmpL);
    Packet* p = nullptr;
    bool good = false;
    // take answers twice: the pointer says whether a frame was there, the return value whether it
    // was good.
    run([&] { good = mac->rxQueues[0]->take(&p); });
    ASSERT_NE(p, nullptr);
    EXPECT_TRUE(good);
    EXPECT_EQ(p->length, 90u);
    EXPECT_EQ(p->timestampValid, c.stamped ? 1 : 0) << std::hex << c.etherType;
    if (c.stamped) {
      EXPECT_EQ(p->timestamp, latched);
    }
    // Moving the clock gives the next stamp a different value, so one left from this round would
    // be noticed.
    machine_->clock().advance(1000);
  }
  // The port object is local, so it has to be off the wire before it goes out of scope.
  wire_.detach(port);
  // Four packets were posted and three taken, so one is still on the ring and has to be unlinked.
  IXGbeQueue* q = mac->rxQueues[0].get();
  q->first = q->last = nullptr;
  q->inFlightCount = 0;
  destroy(mac);
  run([&] { Memory::free(nullptr, buffer); });
}

TEST_F(IXGbeMacOnModel, BufferSizesWithAndWithoutJumboFrames) {
  // The low bits of SRRCTL give the buffer size in KB, next to kSrrctlOneBuffer: 2048 gives 2 and
  // 0x4000 gives 0x10. A 1514-byte frame plus 4 bytes of checksum just reaches the limit of 1518.
  const struct {
    bool jumbo;
    uint32_t bufferSize, maxFrame, srrctl, frame;
    bool received;
  } cases[] = {
      {false, 2048, 1518, 0x02000002, 1514, true},
      {false, 2048, 1518, 0x02000002, 9000, false},  // longer than the largest frame
      {true, 0x4000, 0x3E00, 0x02000010, 9000, true},
  };
  for (const auto& c : cases) {
    config_.jumboFrames = c.jumbo;
    IXGbeMac* mac = openMac();
    EXPECT_EQ(mac->bufferSize, c.bufferSize);
    EXPECT_EQ(mac->maxFrameSize, c.maxFrame);
    EXPECT_EQ(model_->peek(dx::kSrrctl), c.srrctl) << c.jumbo;
    // The upper half of MAXFRS takes the buffer size and not maxFrameSize, so it reads 2048 where
    // the frame limit is 1518.
    EXPECT_EQ(model_->peek(dx::kMaxfrs) >> 16, c.bufferSize) << c.jumbo;
    // The bit is expected without config_.jumboFrames too, because the programmed limit of 2048 is
    // already above an ordinary frame.
    EXPECT_EQ(model_->peek(ixgbe::HLREG0) & 4, 4u) << "jumbo frames enabled in the MAC";
    void* buffer = nullptr;
    run([&] { buffer = Memory::allocDevice(nullptr, node_->dmaAdapter, c.bufferSize); });
    Packet packet{};
    packet.data = static_cast<uint8_t*>(buffer);
    packet.dataPhysicalAddress = uint64_t(PhysicalAddress::init(buffer).QuadPart);
    run([&] { ASSERT_TRUE(mac->rxQueues[0]->post(&packet)); });
    struct Quiet : net::SwitchPort {
      void deliver(const uint8_t*, uint32_t) override {}
    } station;
    const int port = wire_.attach(&station);
    std::vector<uint8_t> f = frameTo(kStationMac, int(c.frame), 7);
    f[14] = 0x10;
    wire_.transmit(port, f.data(), uint32_t(f.size()));
    wire_.detach(port);
    Packet* p = nullptr;
    run([&] { mac->rxQueues[0]->take(&p); });
    EXPECT_EQ(p != nullptr, c.received) << c.frame;
    if (p != nullptr) {
      EXPECT_EQ(p->length, c.frame);
    }
    // In the case where the frame is dropped, the packet is still posted at this point.
    IXGbeQueue* q = mac->rxQueues[0].get();
    q->first = q->last = nullptr;
    q->inFlightCount = 0;
    destroy(mac);
    run([&] { Memory::free(nullptr, buffer); });
  }
}

// ---- semaphores ----------------------------------------------------------------------

class IXGbeX540OnModel : public IXGbeMacOnModel {
 protected:
  IXGbeX540OnModel() { profile_ = &dx::x540Profile(); }
};

TEST_F(IXGbeMacOnModel, SemaphoreThatFirmwareKeepsFailsAfterItsTries) {
  IXGbeMac* mac = createMac();
  bool taken = false;
  // Firmware's claim sits five bits above the software bit of the same resource: 8 << 5 is 0x100.
  model_->holdFirmwareSync(ixgbe::kSwFwMac << 5);
  const uint64_t start = machine_->clock().now();
  run([&] { taken = mac->acquireSwFw(ixgbe::kSwFwMac); });
  EXPECT_FALSE(taken);
  EXPECT_GE(machine_->clock().now() - start, uint64_t(200 * 5 * ixgbe::kMillisecond)) << "200 tries, 5 ms apart";
  // A failed attempt must not leave the software bit behind, or the resource would look taken by
  // the driver.
  EXPECT_EQ(model_->peek(ixgbe::SW_FW_SYNC) & ixgbe::kSwFwMac, 0u);
  // Another resource is free meanwhile.
  run([&] { taken = mac->acquireSwFw(ixgbe::kSwFwEeprom); });
  EXPECT_TRUE(taken);
  EXPECT_EQ(model_->peek(ixgbe::SW_FW_SYNC) & ixgbe::kSwFwEeprom, ixgbe::kSwFwEeprom);
  run([&] { mac->releaseSwFw(ixgbe::kSwFwEeprom); });
  EXPECT_EQ(model_->peek(ixgbe::SW_FW_SYNC) & ixgbe::kSwFwEeprom, 0u);
  EXPECT_EQ(model_->peek(ixgbe::SWSM) & 3u, 0u) << "the hardware semaphore is free again";
  destroy(mac);
}

TEST_F(IXGbeX540OnModel, SemaphoreThatFirmwareKeepsIsNotTakenOverAfterItsTries) {
  IXGbeMac* mac = createMac();
  bool taken = true;
  model_->holdFirmwareSync(ixgbe::kSwFwPhy0 << 5);
  run([&] { taken = mac->acquireSwFw(ixgbe::kSwFwPhy0); });
  EXPECT_FALSE(taken);
  // Bit 31 guards the register itself on this adapter. If it stayed set after the failure, the
  // next attempt could not even examine the claims.
  EXPECT_EQ(model_->peek(ixgbe::SW_FW_SYNC) & (ixgbe::kSwFwPhy0 | ixgbe::SW_FW_SYNC_SEMAPHORE), 0u);
  model_->holdFirmwareSync(0);
  run([&] { taken = mac->acquireSwFw(ixgbe::kSwFwPhy0); });
  EXPECT_TRUE(taken);
  run([&] { mac->releaseSwFw(ixgbe::kSwFwPhy0); });
  // The whole register can be compared with zero, since firmware's claim was withdrawn before the
  // second attempt.
  EXPECT_EQ(model_->peek(ixgbe::SW_FW_SYNC), 0u);
  destroy(mac);
}

TEST_F(IXGbeX540OnModel, OpenProgramsVectorsAndThrottlesOfTheX540) {
  const InterruptSetup a = openedInterruptSetup(1000, 2048, 0);
  EXPECT_EQ(a.gpie, 0u);
  EXPECT_EQ(a.ivar, 0x8180u);
  // The same intervals give other counts here because a step is 2.048 us: 1000 / 20.48 is 48.8,
  // cut to 48, and 2048 / 20.48 is exactly 100.
  EXPECT_EQ(a.eitr0, 48u << 3);
  EXPECT_EQ(a.eitr1, 100u << 3);
}

TEST_F(IXGbeX540OnModel, LinkWordCarriesThePausesThePartnerAdvertises) {
  IXGbeMac* mac = openMac();
  EXPECT_STREQ(IXGbePhy::typeName(mac->phy->phyType), "AQ");
  // The static_cast is unchecked and relies on this profile having an MDIO PHY.
  EXPECT_EQ(static_cast<IXGbePhyMdio*>(mac->phy)->address, 1u);
  // connectionParams stays zero, so the pause bits can come only from the partner: 0x200001 for
  // the link, plus 0x20 for transmit and 0x10 for receive, makes 0x200031.
  const struct {
    bool tx, rx;
    uint32_t word;
  } cases[] = {
      {true, true, 0x200031}, {true, false, 0x200021}, {false, true, 0x200011}, {false, false, 0x200001},
  };
  for (const auto& c : cases) {
    model_->setPartner(true, c.tx, c.rx);
    run([&] { mac->onLinkChange(); });
    EXPECT_EQ(mac->getLinkState(), c.word) << c.tx << c.rx;
  }
  model_->setPartner(false);
  run([&] { mac->onLinkChange(); });
  EXPECT_EQ(mac->getLinkState(), 0u) << "a link that is down is no speed";
  destroy(mac);
}

class IXGbeX550OnModel : public IXGbeMacOnModel {
 protected:
  IXGbeX550OnModel() { profile_ = &dx::x550Profile(); }
};

TEST_F(IXGbeX550OnModel, CopperSpeedsAdvertisedOneAtATimeGiveTheirLinkWords) {
  IXGbeMac* mac = openMac();
  uint32_t caps = 0;
  bool autoneg = false;
  run([&] { EXPECT_EQ(mac->getLinkCapabilities(&caps, &autoneg), 0); });
  // 0x80 | 0x800 | 0x400 | 0x20 | 0x8 is 0xCA8.
  EXPECT_EQ(caps, 0xCA8u) << "10G, 5G, 2.5G, 1G and 100M";
  EXPECT_TRUE(autoneg);
  // The speeds run in turn on one open MAC, so each set-up also has to withdraw what the previous
  // one advertised. The zero columns check that.
  const struct {
    uint32_t speed;
    uint16_t adv10g, advVendor, adv100;  // (7, 0x20), (7, 0xC400), (7, 0x10) after set-up
    uint32_t word;
  } cases[] = {
      {ixgbe::kSpeed10G, 0x1000, 0x0000, 0x000, kLinkUp | kLink10G},
      {ixgbe::kSpeed5G, 0x0000, 0x0800, 0x000, kLinkUp | kLink5G},
      {ixgbe::kSpeed2500M, 0x0000, 0x0400, 0x000, kLinkUp | kLink2500M},
      {ixgbe::kSpeed1G, 0x0000, 0x8000, 0x000, kLinkUp | kLink1G},
      {ixgbe::kSpeed100M, 0x0000, 0x0000, 0x100, kLinkUp | kLink100M},
  };
  for (const auto& c : cases) {
    int code = -1;
    run([&] { code = mac->setupLink(c.speed, true, true); });
    EXPECT_EQ(code, 0) << std::hex << c.speed;
    EXPECT_EQ(mac->phy->advertisedSpeeds, c.speed);
    EXPECT_EQ(model_->phyRegister(dx::kPhyAdvertise10g) & 0x1000, c.adv10g) << std::hex << c.speed;
    // The mask joins the three speeds of this register: 0x8000 for 1G, 0x800 for 5G and 0x400 for
    // 2.5G.
    EXPECT_EQ(model_->phyRegister(dx::kPhyAdvertise1g) & 0x8C00, c.advVendor) << std::hex << c.speed;
    EXPECT_EQ(model_->phyRegister(dx::kPhyAdvertise100) & 0x180, c.adv100) << std::hex << c.speed;
    run([&] { mac->onLinkChange(); });
    EXPECT_EQ(mac->getLinkState(), c.word | ixgbe::kLinkWordTxPause | ixgbe::kLinkWordRxPause) << std::hex << c.speed;
  }
  destroy(mac);
}

class IXGbeCopper82599 : public IXGbeMacOnModel {
 protected:
  IXGbeCopper82599() { profile_ = &dx::copperProfile82599(); }
};

TEST_F(IXGbeCopper82599, TnPhyReplacesTheMdioPhyAndSetsUpCopperSpeeds) {
  IXGbeMac* mac = openMac();
  ASSERT_NE(mac->phy, nullptr);
  // The dynamic_cast yields null for any other class, so this proves which PHY object was created
  // and not merely its type number.
  EXPECT_NE(dynamic_cast<IXGbePhyTnx*>(mac->phy), nullptr);
  EXPECT_EQ(mac->sfp, nullptr);
  EXPECT_EQ(mac->i2c != nullptr, true) << "the 82599 keeps its module bus";
  EXPECT_STREQ(IXGbePhy::typeName(mac->phy->phyType), "TN");
  EXPECT_EQ(mac->media, int32_t(IXGbeMac::kMediaCopper));
  uint32_t caps = 0;
  bool autoneg = false;
  run([&] { EXPECT_EQ(mac->getLinkCapabilities(&caps, &autoneg), 0); });
  EXPECT_EQ(caps, ixgbe::kSpeed10G | ixgbe::kSpeed1G);
  EXPECT_TRUE(autoneg);
  // With both speeds offered the link takes the higher one. The last case has to clear the 1G bit
  // that the two before it set.
  const struct {
    uint32_t speeds;
    uint16_t adv10g, adv1g;  // (7, 0x20) bit 12, (7, 0x17) bit 14
    uint32_t word;
  } cases[] = {
      {ixgbe::kSpeed1G, 0x0000, 0x4000, kLinkUp | kLink1G},
      {ixgbe::kSpeed10G | ixgbe::kSpeed1G, 0x1000, 0x4000, kLinkUp | kLink10G},
      {ixgbe::kSpeed10G, 0x1000, 0x0000, kLinkUp | kLink10G},
  };
  for (const auto& c : cases) {
    int code = -1;
    run([&] { code = mac->setupLink(c.speeds, true, true); });
    EXPECT_EQ(code, 0) << reports();
    EXPECT_EQ(model_->phyRegister(dx::kPhyAdvertise10g) & 0x1000, c.adv10g) << std::hex << c.speeds;
    EXPECT_EQ(model_->phyRegister(dx::kPhyTnAdvertise1g) & 0x4000, c.adv1g) << std::hex << c.speeds;
    EXPECT_EQ(model_->phyRegister(dx::kPhyAdvertise1g), 0x8000) << "the TN1010 has no vendor register to touch";
    run([&] { mac->onLinkChange(); });
    EXPECT_EQ(mac->getLinkState(), c.word | ixgbe::kLinkWordTxPause | ixgbe::kLinkWordRxPause) << std::hex << c.speeds;
  }
  destroy(mac);
}

// ---- counters and time stamps --------------------------------------------------------

TEST_F(IXGbeMacOnModel, OctetCountersJoinTheirHalvesAndWrapAtFortyBits) {
  IXGbeMac* mac = openMac();
  uint64_t value = 1;
  run([&] { mac->readStatistic(1, &value); });  // clears what open left
  // Both amounts are added before a single read. 0xFFFFFFF0 + 0x30 carries into the high half as
  // 0x100000020, and 2^40 - 3 + 8 passes the 40-bit limit and leaves 5. The final zero shows that
  // the previous read cleared the counter.
  const struct {
    uint64_t first, second;
    uint64_t read;
  } cases[] = {
      {0xFFFFFFF0, 0, 0xFFFFFFF0},                  // the low half alone
      {0xFFFFFFF0, 0x30, 0x100000020},              // the high half carries
      {(uint64_t(1) << 40) - 3, 8, 5},              // the counter is 40 bits wide
      {0, 0, 0},                                    // read to clear
  };
  for (const auto& c : cases) {
    model_->addReceivedOctets(c.first);
    model_->addReceivedOctets(c.second);
    run([&] { EXPECT_EQ(mac->readStatistic(1, &value), 0); });
    EXPECT_EQ(value, c.read) << std::hex << c.first << " + " << c.second;
  }
  int code = 0;
  run([&] { code = mac->readStatistic(10, &value); });
  EXPECT_EQ(code, int(QXERROR_FEATURE_NOT_SUPPORTED));
  EXPECT_TRUE(reported("Statistic counter not supported"));
  destroy(mac);
}

TEST_F(IXGbeMacOnModel, TransmitTimeStampIsReadWholeAndOnce) {
  config_.ptpTimestamps = true;
  IXGbeMac* mac = openMac();
  void* buffer = nullptr;
  run([&] { buffer = Memory::allocDevice(nullptr, node_->dmaAdapter, 2048); });
  std::memset(buffer, 0xFF, 60);
  std::vector<Packet> packets(2);
  for (Packet& p : packets) {
    p.data = static_cast<uint8_t*>(buffer);
    p.dataPhysicalAddress = uint64_t(PhysicalAddress::init(buffer).QuadPart);
    p.length = 60;
    p.txTimestampRequest = 1;
  }
  // The clock just past the wrap of its low half, so that a stamp uses both
  // halves (set here, not left to how far the clock moves until the frame
  // goes out).
  model_->setTimeOffset(0x100000010ull - machine_->clock().now() * 100);
  run([&] { ASSERT_TRUE(mac->txQueues[0]->post(&packets[0])); });
  const uint64_t latched = uint64_t(model_->peek(dx::kTxStmpH)) << 32 | model_->peek(dx::kTxStmpL);
  // This guards the test itself: with a zero high half, a driver that read only the low half would
  // pass.
  ASSERT_NE(latched >> 32, 0u);
  machine_->clock().advance(1000);
  // The second frame goes out while the first stamp is still unread, and must not replace it.
  run([&] { ASSERT_TRUE(mac->txQueues[0]->post(&packets[1])); });
  // The starting values differ from the expected results, so a read that did not happen cannot
  // pass.
  uint64_t first = 0, second = 1;
  run([&] {
    first = mac->readTxTimestamp();
    second = mac->readTxTimestamp();
  });
  EXPECT_EQ(first, latched) << "the stamp of the first frame, not halves of two";
  EXPECT_EQ(second, 0u) << "read once, the latch is free";
  for (IXGbeQueue* q : {static_cast<IXGbeQueue*>(mac->txQueues[0].get())}) {
    q->first = q->last = nullptr;
    q->inFlightCount = 0;
  }
  destroy(mac);
  run([&] { Memory::free(nullptr, buffer); });
}

}  // namespace
}  // namespace QXC
