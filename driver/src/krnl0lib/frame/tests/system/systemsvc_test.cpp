// The system service of a loaded driver: the driver-object table (drivers
// first, at most 1024 entries, every entry referenced until deactivation)
// and the system handlers, signalled with their event words and removed
// when their process ends.
#include "client_fixture.h"
#include "signal_recorder.h"
#include "krnl0lib/frame/systemsvc.h"
#include "nt/object.h"
#include "qxapitable.h"

#include <array>
#include <string>
#include <vector>

namespace orvane_test {
namespace {

using QXC::KrnlObject;
using QXC::SystemHandler;
using QXC::SystemSvc;

// One signal as a receiver got it.
std::vector<Signalled>& signalled = SignalRecorder::signals();

class SystemSvcTest : public ClientFixture {
 protected:
  void SetUp() override {
    ClientFixture::SetUp();
    open(*a_);
    open(*b_);
    service_ = SystemSvc::instance();
    ASSERT_NE(service_, nullptr);
    recorder_ = std::make_unique<SignalRecorder>();
  }
  void TearDown() override {
    recorder_.reset();
    for (void* body : made_) windows_.objects().dereference(body);
    ClientFixture::TearDown();
  }

  // A named driver object below directory, held by the test until the end.
  void* makeDriver(const std::u16string& directory, const std::u16string& name) {
    auto* driver = new DRIVER_OBJECT{};
    windows_.objects().insert(driver, &nt::driverObjectType, [](void* body) { delete static_cast<DRIVER_OBJECT*>(body); });
    EXPECT_EQ(windows_.objects().name(driver, directory + u"\\" + name), STATUS_SUCCESS);
    made_.push_back(driver);
    return driver;
  }
  std::vector<void*> table() {
    std::vector<void*> out;
    for (int32_t i = 0; i < SystemSvc::kTableSize; ++i) {
      void* object = nullptr;
      if (service_->getDriver(i, &object)) out.push_back(object);
    }
    return out;
  }
  static uint64_t idOf(win32::Process& p) { return uint64_t(uintptr_t(PsGetProcessId(p.kernel()))); }

  SystemSvc* service_ = nullptr;
  std::unique_ptr<SignalRecorder> recorder_;
  std::vector<void*> made_;
};

TEST_F(SystemSvcTest, TableHoldsDriversThenFileSystemsReferencedUntilDeactivation) {
  const size_t drivers = windows_.objects().list(u"\\Driver").size();
  void* fileSystem = makeDriver(u"\\FileSystem", u"Ntfs");
  void* driver = makeDriver(u"\\Driver", u"Extra");
  const LONG before = windows_.objects().referenceCount(driver);

  EXPECT_TRUE(service_->getDriver(-1, nullptr));
  std::vector<void*> entries = table();
  ASSERT_EQ(entries.size(), drivers + 2);
  EXPECT_EQ(entries.back(), fileSystem) << "file systems come behind the drivers";
  EXPECT_NE(std::find(entries.begin(), entries.end() - 1, driver), entries.end() - 1);
  EXPECT_EQ(windows_.objects().referenceCount(driver), before + 1);

  for (int32_t index : {-2, SystemSvc::kTableSize, int32_t(entries.size())}) {
    void* object = reinterpret_cast<void*>(1);
    EXPECT_FALSE(service_->getDriver(index, &object)) << index;
    EXPECT_EQ(object, reinterpret_cast<void*>(1)) << index;
  }

  // A rebuild releases what the table held before.
  EXPECT_TRUE(service_->getDriver(-1, nullptr));
  EXPECT_EQ(windows_.objects().referenceCount(driver), before + 1);
  service_->activate(false);
  EXPECT_EQ(windows_.objects().referenceCount(driver), before);
  EXPECT_TRUE(table().empty());
}

TEST_F(SystemSvcTest, TableStopsAtItsSizeWithDriversFirst) {
  const size_t drivers = windows_.objects().list(u"\\Driver").size();
  for (size_t i = drivers; i < 1000; ++i) makeDriver(u"\\Driver", u"D" + nt::toWide(std::to_string(i)));
  std::vector<void*> fileSystems;
  for (int i = 0; i < 40; ++i) fileSystems.push_back(makeDriver(u"\\FileSystem", u"F" + nt::toWide(std::to_string(100 + i))));
  EXPECT_TRUE(service_->getDriver(-1, nullptr));
  std::vector<void*> entries = table();
  ASSERT_EQ(entries.size(), size_t(SystemSvc::kTableSize));
  // 1000 drivers, then the first 24 file systems in directory order.
  EXPECT_EQ(std::vector<void*>(entries.begin() + 1000, entries.end()),
            std::vector<void*>(fileSystems.begin(), fileSystems.begin() + 24));
  service_->activate(false);
}

TEST_F(SystemSvcTest, EventsSignalMatchingHandlersAndProcessEndRemovesTheirs) {
  auto* signal = new KrnlObject(QXC::kTypeEvent, QXC::_string<char>("signal"), 0);
  struct Made {
    win32::Process* process;
    uint32_t mask;
    SystemHandler* handler;
  };
  std::vector<Made> made = {{a_.get(), 0x40, nullptr}, {a_.get(), 0x41, nullptr}, {a_.get(), 0x02, nullptr},
                            {b_.get(), 0x60, nullptr}};
  for (Made& m : made) {
    win32::ProcessThread in(*m.process);
    m.handler = new SystemHandler(m.mask, signal);
    service_->addHandler(m.handler);
  }
  EXPECT_EQ(signal->useCount, 4);

  // An event of bit 0 reaches the one handler that wants it.
  service_->fireEvent(0x01, 77);
  ASSERT_EQ(signalled.size(), 1u);
  EXPECT_EQ(signalled[0].receiver, signal);
  EXPECT_EQ(signalled[0].words, (std::array<uint32_t, 4>{QXC::SystemHandlerContext::kEventType, 0x01,
                                                          uint32_t(idOf(*a_)), 77}));

  // The end of process a: its handlers hear it, then lose the process-end
  // bits; those left without bits are closed and handed to the process.
  signalled.clear();
  service_->fireEvent(0x40, idOf(*a_));
  EXPECT_EQ(signalled.size(), 3u) << "0x40, 0x41 of a and 0x60 of b";
  std::vector<SystemHandler*> left(service_->handlers.begin(), service_->handlers.end());
  EXPECT_EQ(left, (std::vector<SystemHandler*>{made[1].handler, made[2].handler, made[3].handler}));
  EXPECT_EQ(made[1].handler->eventMask, 0x01u);
  EXPECT_EQ(made[2].handler->eventMask, 0x02u);
  EXPECT_EQ(made[3].handler->eventMask, 0x60u) << "another process's handler keeps its bits";
  EXPECT_TRUE(made[0].handler->isClosed(false));

  // Removing by bits for the calling process.
  {
    win32::ProcessThread in(*b_);
    service_->removeHandlers(0x20, 0);
  }
  EXPECT_EQ(made[3].handler->eventMask, 0x40u);
}

TEST_F(SystemSvcTest, HandlerClosedWithItsProcessLeavesTheList) {
  auto* signal = new KrnlObject(QXC::kTypeEvent, QXC::_string<char>("signal"), 0);
  {
    win32::ProcessThread in(*a_);
    service_->addHandler(new SystemHandler(0x01, signal));
    QX_closeDriver();
  }
  EXPECT_EQ(service_->handlers.size(), 0);
  service_->fireEvent(0x01, 0);
  EXPECT_TRUE(signalled.empty());
}

// The end of a process record is itself the event: another process's
// handler hears it with the ended process's id.
TEST_F(SystemSvcTest, AProcessEndReachesTheHandlersOfOthers) {
  auto* signal = new KrnlObject(QXC::kTypeEvent, QXC::_string<char>("signal"), 0);
  {
    win32::ProcessThread in(*b_);
    service_->addHandler(new SystemHandler(0x40, signal));
  }
  const uint64_t ended = idOf(*a_);
  {
    win32::ProcessThread in(*a_);
    QX_closeDriver();
  }
  ASSERT_EQ(signalled.size(), 1u);
  EXPECT_EQ(signalled[0].words, (std::array<uint32_t, 4>{QXC::SystemHandlerContext::kEventType, 0x40,
                                                          uint32_t(idOf(*b_)), uint32_t(ended)}));
  EXPECT_EQ(service_->handlers.size(), 1) << "only the ended process's handlers go";
}


// Classic entry 83 fires the event word of the call for the calling process:
// every handler that wants a bit of it hears it with the caller's id.
TEST_F(SystemSvcTest, ClassicEntryFiresTheCallersEventWordForItsProcess) {
  auto* signal = new KrnlObject(QXC::kTypeEvent, QXC::_string<char>("signal"), 0);
  {
    win32::ProcessThread in(*b_);
    service_->addHandler(new SystemHandler(0x06, signal));
    service_->addHandler(new SystemHandler(0x01, signal));
  }
  {
    win32::ProcessThread in(*a_);
    const uint64_t event[1] = {0x0C};
    EXPECT_EQ(QX_callDriver(QX_API_CODE_CLASSIC(83), event, 1), 0);
  }
  ASSERT_EQ(signalled.size(), 1u) << "only the handler with bit 0x04";
  EXPECT_EQ(signalled[0].words, (std::array<uint32_t, 4>{QXC::SystemHandlerContext::kEventType, 0x0C,
                                                          uint32_t(idOf(*b_)), uint32_t(idOf(*a_))}));
  EXPECT_EQ(service_->handlers.size(), 2) << "an event without the process-end bits removes nothing";
}

}  // namespace
}  // namespace orvane_test
