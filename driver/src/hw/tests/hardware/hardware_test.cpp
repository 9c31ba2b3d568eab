// The Hardware root over the simulated machine: the real-time claim and its
// refusals, the whole tree's activation with and without real time, and the
// claim's release when the tree goes.
#include "clocks/clock_fixture.h"
#include "hw/hardware.h"
#include "hw/memory_pools.h"
#include "krnl0lib/frame/hardwaresvc.h"
#include "nt/hal_vector.h"

#include <string>

namespace QXC {
namespace {

constexpr char16_t kRealTimeKey[] = u"\\Registry\\Machine\\SOFTWARE\\Velora\\Modules\\RealTime";

// A real-time component standing where the scheduler goes: the walks must
// skip it while real time is off.
class SchedulerProbe : public _HwComponent<HwComponent> {
 public:
  using _HwComponent<HwComponent>::_HwComponent;
  const char* getName() const override { return "Scheduler"; }
  int32_t getId() const override { return 33; }
  bool isRealTime() const override { return true; }
  int32_t prepare() override {
    ++prepares;
    return failure;
  }
  static inline int prepares = 0;
  static inline int32_t failure = 0;
};

class HardwareTest : public ClockFixture {
 protected:
  void SetUp() override {
    ClockFixture::SetUp();
    setClockValue("DisablePmTimer", 1);
    setClockValue("DisableAdjustTsc", 1);
    // The machine built its firmware tables and the chips they name.
    ASSERT_NE(machine_->hpet(), nullptr);
    ASSERT_NE(machine_->ioApic(), nullptr);
    ASSERT_NE(machine_->iommu(), nullptr);
    ASSERT_NE(_systemStatus, nullptr);
    _systemStatus->flags &= ~kRealTimeClaimed;
    SchedulerProbe::prepares = 0;
    SchedulerProbe::failure = 0;
    Hardware::_createScheduler = [](Hardware* hardware) -> HwComponent* { return new SchedulerProbe(hardware); };
  }
  void TearDown() override {
    if (Hardware::_instance != nullptr) deleteHardware();
    Hardware::_createScheduler = nullptr;
    nt::setLegacyPicMode(false);
    ClockFixture::TearDown();
  }
  static void setRealTimeDword(const char16_t* name, ULONG value) {
    nt::windows().registry().setDword(kRealTimeKey, name, value);
  }
  static void setRealTimeString(const char16_t* name, const char16_t* text) {
    nt::windows().registry().setString(kRealTimeKey, name, text);
  }
  int32_t activate() {
    Ticker ticker(machine_->clock(), Ticker::kDeadlines);
    machine::detachCurrentThread();
    int32_t code = _activateHardware();
    machine::attachCurrentThread(windowsCpus_ - 1);
    return code;
  }
  // Stopping the clock threads waits for them with a time-out on the machine
  // clock: time moves in small steps, so that a thread that has not yet run
  // gets to its end long before the time-out.
  void deleteHardware() {
    Ticker ticker(machine_->clock(), Ticker::kSteps, 1000);
    _deleteHardware();
  }
  static bool claimed() { return (_systemStatus->flags & kRealTimeClaimed) != 0; }
  // Register windows the driver holds mapped (each has its area record).
  static int mappedAreas() {
    int n = 0;
    for (Bucket* h : *_areaList) n += h->kind() == kBucketMapped;
    return n;
  }
};

TEST_F(HardwareTest, RealTimeClaimDecidesFromApicModeRegistryAndOtherInstances) {
  struct Case {
    const char* what;
    void (*setUp)();
    int32_t expected;
    bool claimedAfter;
  } cases[] = {
      {"nothing configured", [] {}, 0, true},
      {"legacy PIC", [] { nt::setLegacyPicMode(true); }, 0x1040B000, false},
      {"DisableRealTime", [] { setRealTimeDword(u"DisableRealTime", 1); }, 0x1040D000, false},
      {"DisableRealTime 0", [] { setRealTimeDword(u"DisableRealTime", 0); }, 0, true},
      {"allowed for another driver", [] { setRealTimeString(u"AllowedForDriverWithName", u"OtherDrv"); },
       0x1040D000, false},
      {"allowed for this driver in other case",
       [] { setRealTimeString(u"AllowedForDriverWithName", u"orvanedrv"); }, 0, true},
      {"allowed name not a string", [] { setRealTimeDword(u"AllowedForDriverWithName", 1); }, 0x1040D000, false},
      {"claimed by another instance", [] { _systemStatus->flags |= kRealTimeClaimed; }, 0x10490000, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    nt::Registry& registry = nt::windows().registry();
    if (auto key = registry.find(nullptr, nt::Registry::canonicalPath(kRealTimeKey))) registry.remove(key);
    nt::setLegacyPicMode(false);
    _systemStatus->flags &= ~kRealTimeClaimed;
    ReportedErrors::clear();
    c.setUp();
    EXPECT_EQ(HardwareSvc::claimRealTime(), c.expected);
    EXPECT_EQ(claimed(), c.claimedAfter);
    if (c.expected != 0) {
      ASSERT_GE(ReportedErrors::count(), 1);
      EXPECT_EQ(ReportedErrors::recent(0).code, c.expected);
    }
  }
}
TEST_F(HardwareTest, TreeActivatesWithoutRealTimeComponentsWhenRealTimeIsNotAllowed) {
  setRealTimeDword(u"DisableRealTime", 1);
  Hardware* hardware = _createHardware(nullptr);
  EXPECT_EQ(_createHardware(nullptr), hardware) << "the tree is created once";
  EXPECT_EQ(Hardware::realTimeError(), 0x1040D000);
  std::vector<std::string> order;
  for (HwComponent::Node* n = hardware->children; n != nullptr; n = n->next) order.push_back(n->component->getName());
  EXPECT_EQ(order, (std::vector<std::string>{"Bios", "Chips", "Chipset", "Cpus", "Iommus", "IoApics", "Clocks", "Scheduler"}));

  ASSERT_EQ(activate(), 0);
  EXPECT_EQ(hardware->active, 1);
  EXPECT_EQ(hardware->state, HwComponent::kActive);
  for (HwComponent* c : std::initializer_list<HwComponent*>{&hardware->bios, &hardware->chips, &hardware->cpus,
                                                            &hardware->clocks})
    EXPECT_EQ(c->state, HwComponent::kActive) << c->getName();
  for (HwComponent* c : std::initializer_list<HwComponent*>{&hardware->iommus, &hardware->ioApics,
                                                            hardware->scheduler.get()})
    EXPECT_EQ(c->state, HwComponent::kCreated) << c->getName();
  EXPECT_EQ(SchedulerProbe::prepares, 0);
  EXPECT_FALSE(_realTimeSchedulerActive());
  EXPECT_TRUE(logged("Clock: ["));
  EXPECT_TRUE(logged("CodeIntegrityOptions == 0x00000001"));
  EXPECT_FALSE(claimed());
}

TEST_F(HardwareTest, TreeWithRealTimeHoldsTheClaimUntilItIsDeleted) {
  Hardware* hardware = _createHardware(nullptr);
  ASSERT_EQ(Hardware::realTimeError(), 0);
  EXPECT_TRUE(claimed());
  // A second driver instance finds the claim taken.
  EXPECT_EQ(HardwareSvc::claimRealTime(), 0x10490000);

  ASSERT_EQ(activate(), 0);
  EXPECT_EQ(hardware->ioApics.state, HwComponent::kActive);
  EXPECT_EQ(hardware->iommus.state, HwComponent::kActive);
  EXPECT_TRUE(_realTimeSchedulerActive());
  // Switching on an active tree does nothing.
  ASSERT_EQ(activate(), 0);
  EXPECT_EQ(SchedulerProbe::prepares, 1);

  ReportedErrors::clear();
  deleteHardware();
  EXPECT_EQ(Hardware::_instance, nullptr);
  EXPECT_FALSE(claimed());
  ASSERT_GE(ReportedErrors::count(), 1);
  EXPECT_EQ(ReportedErrors::recent(0).code, 0x1040FFFF);
  EXPECT_STREQ(ReportedErrors::recent(0).message, "RealTime disabled");
  EXPECT_EQ(HardwareSvc::claimRealTime(), 0) << "the claim is free for another instance";
}

TEST_F(HardwareTest, FailingRealTimeComponentFailsOneActivationAndIsSkippedInTheNext) {
  SchedulerProbe::failure = 0x10990000;
  Hardware* hardware = _createHardware(nullptr);
  ASSERT_EQ(activate(), 0x10990000);
  EXPECT_EQ(hardware->active, 0);
  EXPECT_EQ(Hardware::realTimeError(), 0x1040E021);
  EXPECT_FALSE(claimed());
  ASSERT_GE(ReportedErrors::count(), 1);
  EXPECT_STREQ(ReportedErrors::recent(0).message, "Activation of hardware component failed");
  EXPECT_STREQ(ReportedErrors::recent(0).sourceFile, "hdr\\kernel\\hardware");

  ASSERT_EQ(activate(), 0);
  EXPECT_EQ(hardware->active, 1);
  EXPECT_EQ(SchedulerProbe::prepares, 1);
  EXPECT_EQ(hardware->scheduler->state, HwComponent::kCreated);
  // Real-time components activated before the failure stay as they were.
  EXPECT_EQ(hardware->ioApics.state, HwComponent::kActive);
}

// An activation that fails at the last component leaves the rest of the tree
// up below a root that is only prepared; switching off must still take all of
// it down, or the register windows outlive the tree.
TEST_F(HardwareTest, SwitchingOffAfterAFailedActivationTakesDownWhatCameUp) {
  const int mappedBefore = mappedAreas();
  SchedulerProbe::failure = 0x10990000;
  Hardware* hardware = _createHardware(nullptr);
  ASSERT_EQ(activate(), 0x10990000);
  ASSERT_EQ(hardware->active, 0);
  ASSERT_EQ(hardware->state, HwComponent::kPrepared);
  ASSERT_NE(hardware->chips.hpet, nullptr);
  std::vector<HwComponent*> up{&hardware->bios,  &hardware->chips,  hardware->chips.hpet.get(), &hardware->cpus,
                               &hardware->iommus, &hardware->ioApics, &hardware->clocks};
  for (HwComponent* c : up) ASSERT_EQ(c->state, HwComponent::kActive) << c->getName();
  ASSERT_GT(mappedAreas(), mappedBefore) << "HPET, I/O APIC and IOMMU windows";

  {
    Ticker ticker(machine_->clock(), Ticker::kSteps, 1000);
    EXPECT_EQ(hardware->setActive(false), 0);
  }
  for (HwComponent* c : up) EXPECT_EQ(c->state, HwComponent::kCreated) << c->getName();
  EXPECT_EQ(hardware->state, HwComponent::kCreated);
  EXPECT_EQ(mappedAreas(), mappedBefore);
  // A tree with nothing up is left alone.
  EXPECT_EQ(hardware->setActive(false), 0);
  EXPECT_EQ(mappedAreas(), mappedBefore);
}

}  // namespace
}  // namespace QXC
