// The RTL8168 adapter on the RTL8168 register model: the chip version and
// start sequence picked from the identification word, the PHY set-up and the
// start steps of each chip family in the order the model logs them, the
// second open's preparation of the 8168g kind, the link change reported,
// received descriptors checked before use, and bounded waits on a controller
// that never answers.
#include "rtl81xx_model_fixture.h"

#include "krnl0lib/othernics/rtl81xx/rtl81xxchips.h"
#include "krnl0lib/othernics/rtl81xx/rtl81xxregs.h"

#include <algorithm>
#include <cstring>
#include <string>
#include <vector>

namespace QXC {
namespace {

namespace rtl = devices::rtl8168;

// ---- identification -------------------------------------------------------------

struct ChipCase {
  // Serves as the model's chip name and as the test name, so it must be unique and hold only
  // letters, digits and underscores.
  const char* label;
  // The identification word the model presents, from which the driver derives the version.
  uint32_t word;
  // Set for the 8168g, 8168h and 8168ep rows, whose traces go through the PHY and MAC OCP windows.
  bool ocpWindows;
  uint32_t version;
  const char* name;
  // The register write just before startHardware's write of 0x5C: the last
  // step of the start sequence (A: timer count, B: receive and transmit on,
  // C: the configuration lock).
  const char* lastStartWrite;
};

// Versions 4, 7 and 14 cover the sequences A and B; the other rows run C, each through a different
// case of its version switch.
const ChipCase kChipCases[] = {
    {"v4_8169sb", 0x10000000, false, 4, "RTL8169sb/8110sb", "W4 4C=0"},
    {"v7_8102e", 0x34800000, false, 7, "RTL8102e", "W1 37=C"},
    {"v14_8100e", 0x30800000, false, 14, "RTL8100e", "W1 37=C"},
    {"v12_8168b", 0x38000000, false, 12, "RTL8168b/8111b", "W1 50=0"},
    {"v19_8168c", 0x3C000000, false, 19, "RTL8168c/8111c", "W1 50=0"},
    {"v32_8168e", 0x2C100000, false, 32, "RTL8168e/8111e", "W1 50=0"},
    {"v35_8168f", 0x48000000, false, 35, "RTL8168f/8111f", "W1 50=0"},
    {"v41_8168g", 0x4C100000, true, 41, "RTL8168g/8111g", "W1 50=0"},
    {"v45_8168h", 0x54000000, true, 45, "RTL8168h/8111h", "W1 50=0"},
    {"v49_8168ep", 0x50000000, true, 49, "RTL8168ep/8111ep", "W1 50=0"},
};

class Rtl81xxChipTest : public Rtl81xxModelFixture, public ::testing::WithParamInterface<ChipCase> {
 protected:
  // makeModel hands this to the model, so each case runs against a controller with its own
  // identification word.
  rtl::Rtl8168Chip chip() const override { return {GetParam().label, GetParam().word, GetParam().ocpWindows}; }
};

TEST_P(Rtl81xxChipTest, OpenIdentifiesTheChipAndStartsItWithItsSequence) {
  Realtek1000NicAdapter* adapter = nullptr;
  _Ptr<Device> holder;
  ASSERT_EQ(openAdapter(adapter, holder), 0) << reports();
  EXPECT_EQ(adapter->card->chipVersion, GetParam().version);
  EXPECT_STREQ(kRtl81xxChips[adapter->card->chipIndex].name, GetParam().name);
  // Register writes in the order the model logged them, which lets the step before a given write
  // be found by its index.
  const std::vector<std::string> writes = events("W");
  // The size of the list stands for not found, and the assertion after the loop relies on that.
  size_t multiInterrupt = writes.size();
  for (size_t i = 0; i < writes.size(); ++i) {
    // rfind with position 0 tests for a prefix, so the value written does not matter. The loop has
    // no break and keeps the last match.
    if (writes[i].rfind("W2 5C=", 0) == 0) multiInterrupt = i;
  }
  ASSERT_LT(multiInterrupt, writes.size()) << "startHardware ran to its end";
  // Guards the index minus one below: with the write at position 0 it would wrap around.
  ASSERT_GT(multiInterrupt, 0u);
  EXPECT_EQ(writes[multiInterrupt - 1], GetParam().lastStartWrite);
  // Only the C sequence ends with the lock write, so the expected last step also tells which
  // variant runs. The std::string makes this a comparison of text and not of pointers.
  const bool variantC = GetParam().lastStartWrite == std::string("W1 50=0");
  bool e2 = false;
  // hwStart8168 writes 0x5151 to the interrupt moderation register, while the other two sequences
  // write 0.
  for (const std::string& w : writes) e2 |= w == (variantC ? "W2 E2=5151" : "W2 E2=0");
  EXPECT_TRUE(e2) << "interrupt moderation as the variant writes it";
  // kStationMac was given to the model, so equal bytes show that the driver read the address from
  // the controller.
  EXPECT_EQ(std::vector<uint8_t>(adapter->macAddress, adapter->macAddress + 6),
            std::vector<uint8_t>(kStationMac, kStationMac + 6));
  closeAdapter(holder);
}

// Names each test by its label instead of its index, so a failure shows the chip at once.
INSTANTIATE_TEST_SUITE_P(Chips, Rtl81xxChipTest, ::testing::ValuesIn(kChipCases),
                         [](const ::testing::TestParamInfo<ChipCase>& info) { return std::string(info.param.label); });

// ---- open options and the versions' own steps ----------------------------------------------

struct OptionCase {
  const char* label;
  uint32_t word;
  bool ocpWindows;
  // -1 leaves the plain configuration as it is; other values index its flags array.
  int option;           // a flag of the open options set, or -1
  uint32_t connection;  // connection flags
  // 0 for an open that succeeds, otherwise the error code that openAdapter has to return.
  int32_t code;         // of the open (configure)
  const char* report;   // reported, or null
  // Whole log texts, searched for anywhere in the log, so this table checks that a write happens
  // and not when.
  std::vector<std::string> present, absent;  // register and PHY writes
};

// The values follow from the drivers' sums: 9216 - 1 = 0x23FF, and 0xE70E and 0x8F0E each plus 1
// for promiscuous. In the standard PHY registers, 0x2100 in register 0 is 100 Mbit/s (0x2000) with
// full duplex (0x0100), and the usual advertisement 0x0DE0 must then be absent. 0x1B00 in register
// 9 is the usual 0x0300 plus 0x1800, manual configuration as master. Version 29 fails because
// hwStart8168 refuses it.
const OptionCase kOptionCases[] = {
    {"v29_8105e_has_no_start_sequence", 0x40900000, false, -1, 0, rtl81xx::kStartFailed, "Failed to start hardware",
     {}, {}},
    {"v7_jumbo_refused", 0x34800000, false, NetAdapterConfig::kJumboFrames, 0, rtl81xx::kNoJumbo,
     "Controller does not have jumbo frames support", {}, {}},
    {"v32_jumbo_9216", 0x2C100000, false, NetAdapterConfig::kJumboFrames, 0, 0, nullptr, {"W2 DA=23FF"}, {}},
    {"v12_promiscuous", 0x38000000, false, NetAdapterConfig::kPromiscuous, 0, 0, nullptr, {"W4 44=E70F"}, {}},
    {"v40_promiscuous", 0x4C000000, true, NetAdapterConfig::kPromiscuous, 0, 0, nullptr, {"W4 44=8F0F"}, {}},
    {"v12_fixed_100_full", 0x38000000, false, -1, 1u << 17, 0, nullptr, {"P 0:00=2100"}, {"P 0:04=0DE0"}},
    {"v12_master", 0x38000000, false, -1, 1u << 2, 0, nullptr, {"P 0:09=1B00"}, {}},
    {"v2_8169s_sets_bit_14", 0x00800000, false, -1, 0, 0, nullptr, {"W2 E0=4008", "P 0:17=2108", "P 0:0E=0000"}, {}},
};

class Rtl81xxOptionTest : public Rtl81xxModelFixture, public ::testing::WithParamInterface<OptionCase> {
 protected:
  rtl::Rtl8168Chip chip() const override { return {GetParam().label, GetParam().word, GetParam().ocpWindows}; }
};

TEST_P(Rtl81xxOptionTest, OpenOptionsAndVersionSteps) {
  const OptionCase& c = GetParam();
  NetAdapterConfig config = plainConfig();
  // The test keeps -1 from being used as an index.
  if (c.option >= 0) config.flags[c.option] = 1;
  config.connection = c.connection;
  Realtek1000NicAdapter* adapter = nullptr;
  _Ptr<Device> holder;
  // EXPECT and not ASSERT, since some rows want the open to fail and the checks of the report and
  // the log still have to run.
  EXPECT_EQ(openAdapter(adapter, holder, config), c.code) << reports();
  if (c.report != nullptr) EXPECT_TRUE(reported(c.report)) << reports();
  // Register and PHY writes together, since a row may name both kinds, as that of version 2 does.
  const std::vector<std::string> all = events("WP");
  // The whole text has to match, so address, width and value are all checked.
  auto has = [&](const std::string& e) { return std::find(all.begin(), all.end(), e) != all.end(); };
  for (const std::string& e : c.present) EXPECT_TRUE(has(e)) << e;
  for (const std::string& e : c.absent) EXPECT_FALSE(has(e)) << e;
  // The adapter is used only in rows whose open is to succeed. The jumbo buffer of 9216 bytes
  // holds a frame of 9212, four bytes less.
  if (c.option == NetAdapterConfig::kJumboFrames && c.code == 0) {
    EXPECT_EQ(adapter->getMaxFrameSize(), 9212);
    EXPECT_EQ(adapter->getBufferSize(), 9216);
  }
  closeAdapter(holder);
}

INSTANTIATE_TEST_SUITE_P(Options, Rtl81xxOptionTest, ::testing::ValuesIn(kOptionCases),
                         [](const ::testing::TestParamInfo<OptionCase>& info) { return std::string(info.param.label); });

// ---- golden traces: the PHY set-up and start steps of each family ---------------------------

struct TraceCase {
  const char* label;
  uint32_t word;
  bool ocpWindows;
  // The first letter gives the kind: P is a PHY write as page:register=value, E an EPHY register,
  // R an ERI address with its byte mask, M a MAC OCP address. A read-modify-write appears with the
  // value finally written, so setting 0x10 in ERI 0xDC after its bit 0 shows as 00000011.
  std::vector<std::string> trace;  // PHY, EPHY, ERI and MAC OCP writes of open and start
};

// Hand-written from the chips' set-up: the model starts with every PHY,
// EPHY, ERI and MAC OCP register 0 but the PHY's status register.
const TraceCase kTraces[] = {
    {"v12_8168b_mdio", 0x38000000, false,
     {// configurePhy: page 1, register 0x10, page 0
      "P 1:1F=0001", "P 1:10=F41B", "P 0:1F=0000",
      // powerUpPhy: page 0, register 0x0E, reset
      "P 0:1F=0000", "P 0:0E=0000", "P 0:00=8000",
      // open: page 0, advertisement, autonegotiation restart
      "P 0:1F=0000", "P 0:1F=0000", "P 0:0E=0000", "P 0:04=0DE0", "P 0:09=0300", "P 0:00=9200"}},
    {"v7_8102e_ephy", 0x34800000, false,
     {"P 0:1F=0000", "P 0:11=1000", "P 0:19=2000", "P 3:1F=0003", "P 3:08=441D", "P 3:01=9100", "P 0:1F=0000",
      "P 0:1F=0000", "P 0:00=8000",
      // no 1000BASE-T advertisement on the fast-Ethernet chips
      "P 0:1F=0000", "P 0:04=0DE0", "P 0:09=0000", "P 0:00=9200",
      // hwStart8101: its EPHY table, read-modify-write row by row
      "E 01=6E65", "E 02=091F", "E 03=C2F9", "E 06=AFB5", "E 07=0E00", "E 19=EC80", "E 01=6E65", "E 01=6E65"}},
    {"v41_8168g_ocp", 0x4C100000, true,
     {// powerUpPhy: PLL power through ERI, then the reset through the PHY OCP window
      "R 1A8/F=FC000000", "P 0:00=8000", "P 0:0E=0000", "P 0:04=0DE0", "P 0:09=0300", "P 0:00=9200",
      // group G
      "R 0C8/5=00080002", "R 0CC/1=00000038", "R 0D0/1=00000048", "R 0E8/F=00100006", "R 0DC/1=00000000",
      "R 0DC/1=00000001", "R 2F8/3=00001D8F", "R 0C0/3=00000000", "R 0B8/3=00000000", "R 2FC/1=00000001",
      "R 1B0/3=00000000",
      // its EPHY rows
      "E 00=0008", "E 0C=0820", "E 1E=0001", "E 19=0000"}},
    {"v45_8168h_macocp", 0x54000000, true,
     {"P 0:00=8000", "P 0:0E=0000", "P 0:04=0DE0", "P 0:09=0300", "P 0:00=9200",
      "E 1E=0001", "E 1D=0800", "E 05=2089", "E 06=5881", "E 04=154A", "E 01=068B",
      "R 0C8/5=00080002", "R 0CC/1=00000038", "R 0D0/1=00000048", "R 0E8/F=00100006", "R 0DC/1=00000000",
      "R 0DC/1=00000001", "R 0DC/F=00000011", "R 0D4/F=00001F00", "R 5F0/3=00004F87", "R 0C0/3=00000000",
      "R 0B8/3=00000000", "R 1B0/3=00000000",
      // PHY register 0x13 of page 0x0C42 reads 0x00A0: 16000000 / 160 = 0x186A0, low 12 bits 0x6A0
      "M D412=06A0", "M E056=0070", "M E052=8008", "M E0D6=017F", "M D420=047F", "M E63E=0001", "M E63E=0000",
      "M C094=0000", "M C09E=0000"}},
    {"v49_8168ep_phyocp", 0x50000000, true,
     {// configurePhy of the 8168ep through the PHY OCP pages
      "P A44:11=000C", "P BCC:14=0000", "P A44:11=00CC", "P A43:13=8084", "P A43:14=0000", "P A43:10=1003",
      "P A4B:11=0004", "P A43:13=8012", "P A43:14=8000", "P C42:11=4000",
      "R 1A8/F=FC000000", "P 0:00=8000", "P 0:0E=0000", "P 0:04=0DE0", "P 0:09=0300", "P 0:00=9200",
      "E 00=10AB", "E 06=F030", "E 08=2006", "E 0D=1666", "E 0C=0000",
      // hwStart8168ep
      "R 0C8/5=00080002", "R 0CC/1=0000002F", "R 0D0/1=0000005F", "R 0E8/F=00100006", "R 0DC/1=00000000",
      "R 0DC/1=00000001", "R 0D4/F=00001F80", "R 5F0/3=00004F87", "R 0C0/3=00000000", "R 0B8/3=00000000",
      "R 2FC/3=00000001"}},
};

class Rtl81xxTraceTest : public Rtl81xxModelFixture, public ::testing::WithParamInterface<TraceCase> {
 protected:
  rtl::Rtl8168Chip chip() const override { return {GetParam().label, GetParam().word, GetParam().ocpWindows}; }
};

TEST_P(Rtl81xxTraceTest, PhySetUpAndStartStepsAppearInOrder) {
  // Set before the open because hwStart8168h reads this register during it. With 0 here the
  // division would be skipped and the write of M D412 would be missing from the trace.
  model_->setPhyRegister(0xC42, 0x13, 0x00A0);
  Realtek1000NicAdapter* adapter = nullptr;
  _Ptr<Device> holder;
  ASSERT_EQ(openAdapter(adapter, holder), 0) << reports();
  // Compares the complete lists, so a missing, additional or misplaced step fails. Plain register
  // writes are left out of the selection.
  EXPECT_EQ(events("PERM"), GetParam().trace);
  closeAdapter(holder);
}

INSTANTIATE_TEST_SUITE_P(Families, Rtl81xxTraceTest, ::testing::ValuesIn(kTraces),
                         [](const ::testing::TestParamInfo<TraceCase>& info) { return std::string(info.param.label); });

// ---- a later open, the link, descriptors, waits --------------------------------------------------

class Rtl81xxG : public Rtl81xxModelFixture {
 protected:
  // This word is identified as version 41, which takes the group G row of hwStart8168.
  rtl::Rtl8168Chip chip() const override { return {"8168g", 0x4C100000, true}; }
};

TEST_F(Rtl81xxG, ALaterOpenPreparesThe8168gBeforeItsReset) {
  Realtek1000NicAdapter* adapter = nullptr;
  _Ptr<Device> holder;
  ASSERT_EQ(openAdapter(adapter, holder), 0) << reports();
  // The prefix test looks for writes to the register that hwInit8168g changes; finding none shows
  // that the preparation did not run.
  for (const std::string& e : events("M")) EXPECT_NE(e.rfind("M E8DE", 0), 0u) << "not on the first open";
  int32_t reopened = -1;
  whileAdvancing([&] {
    adapter->stop();
    // Cleared after the stop, so the events examined below belong to the second open alone.
    model_->clearLog();
    reopened = adapter->open();
  });
  ASSERT_EQ(reopened, 0) << reports();
  const std::vector<std::string> all = events("WM");
  // All three indexes start at the size of the list. A missing write to E8DE keeps that value and
  // makes one of the comparisons below fail.
  size_t clearBit14 = all.size(), setBit15 = all.size(), reset = all.size();
  for (size_t i = 0; i < all.size(); ++i) {
    // The first clearing is kept. The register held 0, so clearing bit 14 writes 0000 and the
    // later setting of bit 15 writes 8000.
    if (all[i] == "M E8DE=0000" && clearBit14 == all.size()) clearBit14 = i;
    if (all[i] == "M E8DE=8000") setBit15 = i;
    // The first command write of 0x10 is the reset; later ones do not move the index.
    if (all[i] == "W1 37=10" && reset == all.size()) reset = i;
  }
  EXPECT_LT(clearBit14, setBit15);
  EXPECT_LT(setBit15, reset) << "the MAC is prepared before the chip's reset";
  closeAdapter(holder);
}

// The controller starts both rings at descriptor 0 again after the reset of
// a new open: the driver's next slots must start there too, or the
// controller finds none of the buffers posted after the open.
TEST_F(Rtl81xxG, AReopenStartsBothRingsWhereTheControllerStarts) {
  Realtek1000NicAdapter* adapter = nullptr;
  _Ptr<Device> holder;
  _NetRef ref;
  RecordingConsumer* me = nullptr;
  openWithConsumer(adapter, holder, ref, me);
  ASSERT_NE(me, nullptr);
  RecordingStation station;
  // Puts a second station on the wire, whose frame makes the driver use its receive ring.
  const int port = wire_.attach(&station);
  inTask([&] {
    ASSERT_EQ(me->attach(adapter), 0);
    // 60 bytes is the smallest Ethernet frame without its check sequence.
    std::vector<uint8_t> f = frameTo(adapter->macAddress, 60, 1);
    wire_.transmit(port, f.data(), uint32_t(f.size()));
    EXPECT_TRUE(awaitInTask([&] { return me->frames.size() == 1; }));
  });
  // The index has to have moved away from 0 first, or finding 0 after the second open would prove
  // nothing.
  EXPECT_NE(adapter->card->rxRing.next, 0u) << "buffers were posted";
  int32_t code = -1;
  whileAdvancing([&] {
    adapter->stop();
    code = adapter->open();
    // Starts only after a successful open, so code keeps the first failure.
    if (code == 0) code = adapter->start();
  });
  ASSERT_EQ(code, 0) << reports();
  // Compared with the model's own index as well as with 0, because what counts is that driver and
  // controller agree on the next descriptor.
  EXPECT_EQ(adapter->card->rxRing.next, model_->receiveIndex());
  EXPECT_EQ(adapter->card->rxRing.next, 0u);
  EXPECT_EQ(adapter->card->txRing.next, 0u);
  // The lists that go with the rings have to be empty too, or entries from before the stop would
  // be taken for descriptors of the new open.
  EXPECT_EQ(adapter->card->rxList.count, 0u);
  EXPECT_EQ(adapter->card->txList.count, 0u);
  // The reference is given up inside a task, as in the link test, and before the adapter is
  // closed.
  inTask([&] { ref.reset(); });
  // The station is a local object, so it leaves the wire before it goes out of scope.
  wire_.detach(port);
  closeAdapter(holder);
}

TEST_F(Rtl81xxG, TheLinkChangeIsReportedToTheConsumers) {
  Realtek1000NicAdapter* adapter = nullptr;
  _Ptr<Device> holder;
  _NetRef ref;
  RecordingConsumer* me = nullptr;
  openWithConsumer(adapter, holder, ref, me);
  ASSERT_NE(me, nullptr);
  inTask([&] {
    ASSERT_EQ(me->attach(adapter), 0);
    EXPECT_EQ(adapter->getLinkState(), kLink1G | kLinkUp) << "1 Gbit/s full duplex";
    // Changes are counted from here, so notices given while attaching do not matter.
    const int before = me->linkChanges;
    model_->setLink(false);
    EXPECT_TRUE(awaitInTask([&] { return me->linkChanges > before; })) << "the link-change interrupt reached the stack";
    // With the link down the whole state is 0: the speed bit goes away together with kLinkUp.
    EXPECT_EQ(adapter->getLinkState(), 0u);
    EXPECT_FALSE(adapter->isLinkUp());
    model_->setLink(true);
    // One more than the count that the loss of the link had to reach, so the notice of that loss
    // alone is not enough.
    EXPECT_TRUE(awaitInTask([&] { return me->linkChanges > before + 1; }));
    EXPECT_TRUE(adapter->isLinkUp());
    ref.reset();
  });
  closeAdapter(holder);
}

TEST_F(Rtl81xxG, MisreportedReceiveDescriptorsAreNotPassedUp) { checkMisreportedReceives(false); }

// ---- PHY pages and patch programs on the 8168g ---------------------------------------------

std::vector<uint8_t> _image(const std::vector<uint32_t>& words) {
  // Writes each word with its low byte first, whatever the host's byte order: 0x801F0A43 becomes
  // 43 0A 1F 80.
  std::vector<uint8_t> bytes;
  for (uint32_t w : words) {
    for (int i = 0; i < 4; ++i) bytes.push_back(uint8_t(w >> (8 * i)));
  }
  return bytes;
}

// A headed image: version text, the program's offset and word count.
std::vector<uint8_t> _headed(const std::vector<uint32_t>& program, uint32_t offset, uint32_t count) {
  // The first four bytes stay 0 and the text starts at byte 4. The offset must be at least 44 to
  // leave room for the two fields at 36 and 40. The count is passed separately from the program,
  // so a case can claim more or fewer words than there are.
  std::vector<uint8_t> bytes(offset, 0);
  const char text[] = "rtl8168g-2_0.0.1 02/06/13";
  std::memcpy(bytes.data() + 4, text, sizeof text);
  // The comma joins both assignments into the loop's single statement, so offset and count are
  // each stored low byte first: 80 becomes 50 00 00 00.
  for (int i = 0; i < 4; ++i) bytes[36 + i] = uint8_t(offset >> (8 * i)), bytes[40 + i] = uint8_t(count >> (8 * i));
  const std::vector<uint8_t> words = _image(program);
  bytes.insert(bytes.end(), words.begin(), words.end());
  return bytes;
}

TEST_F(Rtl81xxG, PhyPagesMapToTheirOcpAddresses) {
  Realtek1000NicAdapter* adapter = nullptr;
  _Ptr<Device> holder;
  ASSERT_EQ(openAdapter(adapter, holder), 0) << reports();
  model_->clearLog();
  whileAdvancing([&] {
    Rtl81xxCard& card = *adapter->card;
    // Register 0x1F selects the page. On this chip it only changes phyPageBase and is not logged
    // as a PHY write, so the list below has two entries.
    card.writePhy(0x1F, 0);
    EXPECT_EQ(card.phyPageBase, 0xA400u) << "page 0 is the base of the standard registers, not 0";
    card.writePhy(0x10, 0x1234);  // 0xA420, which the PHY also names page 0xA42, register 0x10
    // Registers of a page other than 0 count from 0x10 in steps of two: 0xA43 shifted left by four
    // is 0xA430, and register 0x11 adds 2.
    card.writePhy(0x1F, 0x0A43);
    card.writePhy(0x11, 0x5678);  // 0xA432
    card.writePhy(0x1F, 0);
  });
  // Register 0x10 on page 0 lies at 0xA400 + 2 * 0x10 = 0xA420, which the log names by the page
  // 0xA42.
  EXPECT_EQ(events("P"), (std::vector<std::string>{"P A42:10=1234", "P A43:11=5678"}));
  closeAdapter(holder);
}

TEST_F(Rtl81xxG, PatchProgramsRunTheirWordsAndStopAtAnInvalidOne) {
  Realtek1000NicAdapter* adapter = nullptr;
  _Ptr<Device> holder;
  ASSERT_EQ(openAdapter(adapter, holder), 0) << reports();
  // The programs below read this register, so their data word starts as 0x00F0, the value that the
  // skip cases compare with.
  model_->setPhyRegister(0xA43, 0x12, 0x00F0);
  struct Case {
    const char* what;
    std::vector<uint8_t> image;
    // What applyFirmware has to return: a program that ends early at the word 0 still counts as a
    // success, an invalid one does not.
    bool ok;
    std::vector<std::string> writes;  // PHY and MAC OCP writes
  };
  // The top four bits of a word are the opcode, the next twelve a register or a count, the low
  // sixteen the data. In the first program the data word is read as 0x00F0, ORed with 0x000F to
  // 0x00FF and ANDed with 0xFF0F to 0x000F, which is then written to register 0x13. In the loop,
  // 0x30020000 jumps back two words to the read until 0x90000003 finds three reads and skips the
  // jump.
  const Case cases[] = {
      {"page select, a write, read-modify-write of the data word",
       _image({0x801F0A43, 0x80115678, 0x00120000, 0x1000000F, 0x2000FF0F, 0xC0130000, 0x801F0000}), true,
       {"P A43:11=5678", "P A43:13=000F"}},
      {"a skip when the data word equals", _image({0x00120000, 0xA00100F0, 0x80110001, 0x80110002}), true,
       {"P A43:11=0002"}},
      {"a skip when it differs", _image({0x00120000, 0xB0010000, 0x80110003, 0x80110004}), true,
       {"P A43:11=0004"}},
      {"a skip over two words", _image({0xD0020000, 0x80110005, 0x80110006, 0x80110007}), true, {"P A43:11=0007"}},
      {"a loop bounded by the read count",
       _image({0x70000000, 0x00120000, 0x90000003, 0x30020000, 0x80110008}), true, {"P A43:11=0008"}},
      {"0x40000001 sends the accesses to MAC OCP, 0x40000002 keeps them there, an odd address is skipped",
       _image({0x40000001, 0x801F0E00, 0x80120009, 0x40000002, 0x8014000A, 0x8013000B}), true,
       {"M E012=0009", "M E014=000A"}},
      {"the word 0 ends the program", _image({0x8011000B, 0x00000000, 0x8011000C}), true, {"P A43:11=000B"}},
      {"opcode 5 is invalid", _image({0x8011000D, 0x50000000, 0x8011000E}), false, {"P A43:11=000D"}},
      {"opcode 15 is invalid", _image({0xF0000000, 0x8011000F}), false, {}},
      {"a headed image runs its program", _headed({0x80110010}, 80, 1), true, {"P A43:11=0010"}},
      {"a headed image of no words touches nothing", _headed({0x80110011}, 80, 0), true, {}},
      {"a headed image whose program lies past its end", _headed({0x80110012}, 80, 200), false, {}},
      {"a jump back past the first word ends the program", _image({0x80110013, 0x30050000, 0x80110014}), true,
       {"P A43:11=0013"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    model_->clearLog();
    // Starts as the opposite of the expected result, so the check fails if applyFirmware does not
    // set it.
    bool ok = !c.ok;
    whileAdvancing([&] {
      // Most programs contain no page select, so they write to the page chosen here.
      adapter->card->writePhy(0x1F, 0x0A43);
      ok = adapter->card->applyFirmware(c.image.data(), uint32_t(c.image.size()));
      // Matters most for the program that switches to MAC OCP: a mode left on would send the page
      // write below to the wrong registers.
      EXPECT_EQ(adapter->card->macOcpMode, 0) << "the MAC OCP path ends with the program";
      adapter->card->writePhy(0x1F, 0);
    });
    EXPECT_EQ(ok, c.ok);
    // Writes made before an invalid word stay in effect, as 000D does for opcode 5, and nothing
    // after that word is written.
    EXPECT_EQ(events("PM"), c.writes);
    if (!c.ok) {
      EXPECT_TRUE(reported("Firmware error"));
    }
  }
  closeAdapter(holder);
}

TEST_F(Rtl81xxG, APatchWaitTakesItsMilliseconds) {
  Realtek1000NicAdapter* adapter = nullptr;
  _Ptr<Device> holder;
  ASSERT_EQ(openAdapter(adapter, holder), 0) << reports();
  // Opcode 14 waits, and its low sixteen bits give the milliseconds, here 10.
  const std::vector<uint8_t> wait = _image({0xE000000A});
  uint64_t before = 0, after = 0;
  whileAdvancing([&] {
    // Both times are taken right around the call, inside the function that is run, so the cost of
    // the open is not counted.
    before = machine_->clock().now();
    adapter->card->applyFirmware(wait.data(), uint32_t(wait.size()));
    after = machine_->clock().now();
  });
  // A lower bound only, since other steps may add time to the wait itself.
  EXPECT_GE(after - before, uint64_t(10 * rtl81xx::kMs));
  closeAdapter(holder);
}

// Keeps the fixture's default chip, whose word 0x2C100000 is identified as version 32.
class Rtl81xxE : public Rtl81xxModelFixture {};

TEST_F(Rtl81xxE, AResetThatNeverEndsFailsTheOpen) {
  // Forced before the open, so the reset bit reads as set at every poll and the driver has to give
  // up by itself. A wait without a limit would hang the test here.
  model_->forceBits(rtl81xx::kCommand, rtl81xx::kCommandReset);
  Realtek1000NicAdapter* adapter = nullptr;
  _Ptr<Device> holder;
  EXPECT_EQ(openAdapter(adapter, holder), rtl81xx::kResetFailed);
  EXPECT_TRUE(reported("Reset failed"));
  EXPECT_TRUE(reported("Failed to init board"));
  closeAdapter(holder);
}

TEST_F(Rtl81xxE, APhyThatNeverAnswersIsReportedAndTheOpenGoesOn) {
  // PHYAR's flag stays set: every MDIO write times out after its 20 tests.
  model_->forceBits(rtl81xx::kPhyAccess + 3, 0x80);
  // The EPHY window never completes either: its waits end silently.
  model_->forceBits(rtl81xx::kEphyAccess + 3, 0x80);
  Realtek1000NicAdapter* adapter = nullptr;
  _Ptr<Device> holder;
  // Version 32 applies an EPHY table during its start, so the open passes through both blocked
  // windows and still has to return 0.
  EXPECT_EQ(openAdapter(adapter, holder), 0) << reports();
  EXPECT_TRUE(reported("Failed to write MDIO"));
  closeAdapter(holder);
}

}  // namespace
}  // namespace QXC
