// The RTL8168 adapter on the RTL8168 register model: the chip version and
// start sequence picked from the identification word, the PHY set-up and the
// start steps of each chip family in the order the model logs them, the
// second open's preparation of the 8168g kind, the link change reported,
// received descriptors checked before use, and bounded waits on a controller
// that never answers.
#include "rtl81xx_model_fixture.h"

#include "krnl0lib/othernics/rtl81xx/rtl81xxchips.h"
#include "krnl0lib/othernics/rtl81xx/rtl81xxregs.h"

#include <string>
#include <vector>

namespace QXC {
namespace {

namespace rtl = devices::rtl8168;

// ---- identification -------------------------------------------------------------

struct ChipCase {
  const char* label;
  uint32_t word;
  bool ocpWindows;
  uint32_t version;
  const char* name;
  // The register write just before startHardware's write of 0x5C: the last
  // step of the start sequence (A: timer count, B: receive and transmit on,
  // C: the configuration lock).
  const char* lastStartWrite;
};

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
  rtl::Rtl8168Chip chip() const override { return {GetParam().label, GetParam().word, GetParam().ocpWindows}; }
};

TEST_P(Rtl81xxChipTest, OpenIdentifiesTheChipAndStartsItWithItsSequence) {
  Realtek1000NicAdapter* adapter = nullptr;
  _Ptr<Device> holder;
  ASSERT_EQ(openAdapter(adapter, holder), 0) << reports();
  EXPECT_EQ(adapter->card->chipVersion, GetParam().version);
  EXPECT_STREQ(kRtl81xxChips[adapter->card->chipIndex].name, GetParam().name);
  const std::vector<std::string> writes = events("W");
  size_t multiInterrupt = writes.size();
  for (size_t i = 0; i < writes.size(); ++i) {
    if (writes[i].rfind("W2 5C=", 0) == 0) multiInterrupt = i;
  }
  ASSERT_LT(multiInterrupt, writes.size()) << "startHardware ran to its end";
  ASSERT_GT(multiInterrupt, 0u);
  EXPECT_EQ(writes[multiInterrupt - 1], GetParam().lastStartWrite);
  const bool variantC = GetParam().lastStartWrite == std::string("W1 50=0");
  bool e2 = false;
  for (const std::string& w : writes) e2 |= w == (variantC ? "W2 E2=5151" : "W2 E2=0");
  EXPECT_TRUE(e2) << "interrupt moderation as the variant writes it";
  EXPECT_EQ(std::vector<uint8_t>(adapter->macAddress, adapter->macAddress + 6),
            std::vector<uint8_t>(kStationMac, kStationMac + 6));
  closeAdapter(holder);
}

INSTANTIATE_TEST_SUITE_P(Chips, Rtl81xxChipTest, ::testing::ValuesIn(kChipCases),
                         [](const ::testing::TestParamInfo<ChipCase>& info) { return std::string(info.param.label); });

// ---- golden traces: the PHY set-up and start steps of each family ---------------------------

struct TraceCase {
  const char* label;
  uint32_t word;
  bool ocpWindows;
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
  model_->setPhyRegister(0xC42, 0x13, 0x00A0);
  Realtek1000NicAdapter* adapter = nullptr;
  _Ptr<Device> holder;
  ASSERT_EQ(openAdapter(adapter, holder), 0) << reports();
  EXPECT_EQ(events("PERM"), GetParam().trace);
  closeAdapter(holder);
}

INSTANTIATE_TEST_SUITE_P(Families, Rtl81xxTraceTest, ::testing::ValuesIn(kTraces),
                         [](const ::testing::TestParamInfo<TraceCase>& info) { return std::string(info.param.label); });

// ---- a later open, the link, descriptors, waits --------------------------------------------------

class Rtl81xxG : public Rtl81xxModelFixture {
 protected:
  rtl::Rtl8168Chip chip() const override { return {"8168g", 0x4C100000, true}; }
};

TEST_F(Rtl81xxG, ALaterOpenPreparesThe8168gBeforeItsReset) {
  Realtek1000NicAdapter* adapter = nullptr;
  _Ptr<Device> holder;
  ASSERT_EQ(openAdapter(adapter, holder), 0) << reports();
  for (const std::string& e : events("M")) EXPECT_NE(e.rfind("M E8DE", 0), 0u) << "not on the first open";
  int32_t reopened = -1;
  whileAdvancing([&] {
    adapter->stop();
    model_->clearLog();
    reopened = adapter->open();
  });
  ASSERT_EQ(reopened, 0) << reports();
  const std::vector<std::string> all = events("WM");
  size_t clearBit14 = all.size(), setBit15 = all.size(), reset = all.size();
  for (size_t i = 0; i < all.size(); ++i) {
    if (all[i] == "M E8DE=0000" && clearBit14 == all.size()) clearBit14 = i;
    if (all[i] == "M E8DE=8000") setBit15 = i;
    if (all[i] == "W1 37=10" && reset == all.size()) reset = i;
  }
  EXPECT_LT(clearBit14, setBit15);
  EXPECT_LT(setBit15, reset) << "the MAC is prepared before the chip's reset";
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
    const int before = me->linkChanges;
    model_->setLink(false);
    EXPECT_TRUE(awaitInTask([&] { return me->linkChanges > before; })) << "the link-change interrupt reached the stack";
    EXPECT_EQ(adapter->getLinkState(), 0u);
    EXPECT_FALSE(adapter->isLinkUp());
    model_->setLink(true);
    EXPECT_TRUE(awaitInTask([&] { return me->linkChanges > before + 1; }));
    EXPECT_TRUE(adapter->isLinkUp());
    ref.reset();
  });
  closeAdapter(holder);
}

TEST_F(Rtl81xxG, MisreportedReceiveDescriptorsAreNotPassedUp) { checkMisreportedReceives(false); }

class Rtl81xxE : public Rtl81xxModelFixture {};

TEST_F(Rtl81xxE, AResetThatNeverEndsFailsTheOpen) {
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
  EXPECT_EQ(openAdapter(adapter, holder), 0) << reports();
  EXPECT_TRUE(reported("Failed to write MDIO"));
  closeAdapter(holder);
}

}  // namespace
}  // namespace QXC
