// Lookups racing growth: readers take held references to handles without a
// lock while a writer keeps growing the table; no reader may see a freed
// array or a wrong object. Run under ThreadSanitizer too.
#include "driver_fixture.h"

#include "kernel/handle.h"
#include "krnl0lib/frame/kernel.h"

#include <atomic>
#include <thread>
#include <vector>

namespace orvane_test {
namespace {

class HandleRace : public DriverFixture {};

TEST_F(HandleRace, ValidationRacingGrowthSeesEveryLiveObject) {
  auto process = win32::Process::create("race.exe", true);
  win32::ProcessThread in(*process);
  ASSERT_EQ(QX_openDriver(), 0);
  QXC::HandleSvc* table = QXC::_handleSvc();
  ASSERT_NE(table, nullptr);
  // Fill the initial table so that every later allocation grows it.
  std::vector<int32_t> handles;
  for (int i = 0; i < 300; ++i) {
    int32_t h = 0;
    ASSERT_EQ(QX_allocHandle(&h, reinterpret_cast<void*>(uintptr_t(h + 1000)), QX_FLAG_QUIET), 0);
    handles.push_back(h);
  }
  std::atomic<bool> done{false};
  std::atomic<int> wrong{0};
  std::vector<std::thread> readers;
  const std::vector<int32_t> fixed(handles.begin(), handles.begin() + 50);
  std::vector<QXC::KrnlObject*> objects;
  for (int32_t h : fixed) objects.push_back(QXC::_referenceHandle(h).get());
  for (int r = 0; r < 2; ++r) {
    readers.emplace_back([&, r] {
      win32::ProcessThread reader(*process);
      while (!done.load()) {
        for (size_t i = 0; i < fixed.size(); ++i) {
          if (QXC::_referenceHandle(fixed[i]).get() != objects[i]) wrong.fetch_add(1);
        }
      }
      (void)r;
    });
  }
  for (int i = 0; i < 200; ++i) {
    int32_t h = 0;
    ASSERT_EQ(QX_allocHandle(&h, reinterpret_cast<void*>(1), QX_FLAG_QUIET), 0);
    EXPECT_EQ(h, 300 + i + 1);
  }
  done = true;
  for (auto& t : readers) t.join();
  EXPECT_EQ(wrong.load(), 0);
  EXPECT_EQ(table->tableSize(), 501);
  ASSERT_EQ(QX_closeDriver(), 0);
}

// A handle object that stops in its own constructor and again in init until
// the test lets it on, so that a lookup can come while it is half built.
class StopsWhileBuilt final : public QXC::KrnlHandle {
 public:
  static constexpr int32_t kType = 70;
  struct Gate {
    std::atomic<int32_t> handle{0};
    std::atomic<int> stage{0};  // 1: in the constructor, 2: in init
    std::atomic<int> released{0};
    void stopAt(int at) {
      stage = at;
      while (released.load() < at) std::this_thread::yield();
    }
  };
  StopsWhileBuilt(int32_t type, const QXC::_string<char>& name, uint32_t flags, Gate* gate)
      : KrnlHandle(type, name, flags), gate_(gate) {
    gate_->handle = handle;
    gate_->stopAt(1);
    built = true;
  }
  int32_t init() override {
    gate_->stopAt(2);
    return 0;
  }
  bool built = false;

 private:
  Gate* gate_;
};

TEST_F(HandleRace, AHandleGuessedWhileItsObjectIsBuiltFindsNothing) {
  auto process = win32::Process::create("race.exe", true);
  win32::ProcessThread in(*process);
  ASSERT_EQ(QX_openDriver(), 0);
  StopsWhileBuilt::Gate gate;
  StopsWhileBuilt* made = nullptr;
  int32_t code = -1;
  std::thread builder([&] {
    win32::ProcessThread same(*process);
    code = QXC::_allocHandle(&made, QXC::_string<char>(), 0u, &gate);
  });
  for (int stage : {1, 2}) {
    while (gate.stage.load() < stage) std::this_thread::yield();
    QXC::_HandleRef found = QXC::_referenceHandle(gate.handle.load());
    EXPECT_EQ(found.get(), nullptr) << "stage " << stage << ": a lookup met the object before it was complete";
    found.reset();
    gate.released = stage;
  }
  builder.join();
  ASSERT_EQ(code, 0);
  ASSERT_NE(made, nullptr);
  {
    QXC::_Held<StopsWhileBuilt> complete = QXC::_referenceHandleAs<StopsWhileBuilt>(gate.handle.load());
    ASSERT_EQ(complete.get(), made) << "published once complete";
    EXPECT_TRUE(complete->built);
  }
  QXC::_close(made, true);
  ASSERT_EQ(QX_closeDriver(), 0);
}

// A closed object gives its slot back when it retires and once more when it
// is deleted; between the two the slot may already be taken by the next
// object, half built. The second give-back leaves that object's slot alone.
class PlainHandle final : public QXC::KrnlHandle {
 public:
  PlainHandle() : KrnlHandle(71, QXC::_string<char>(), 0) {}
};

TEST_F(HandleRace, ARetiredObjectNeverFreesTheSlotOfItsSuccessor) {
  auto process = win32::Process::create("race.exe", true);
  win32::ProcessThread in(*process);
  ASSERT_EQ(QX_openDriver(), 0);
  QXC::HandleSvc* table = QXC::_handleSvc();
  ASSERT_NE(table, nullptr);
  auto* first = new PlainHandle();
  table->publish(first);
  const int32_t slot = first->handle;
  ASSERT_TRUE(first->_retire()) << "no lookup holds it";
  auto* next = new PlainHandle();
  ASSERT_EQ(next->handle, slot) << "the freed slot is taken again";
  delete first;  // its second give-back
  table->publish(next);
  {
    QXC::_HandleRef found = QXC::_referenceHandle(slot);
    EXPECT_EQ(found.get(), next) << "the successor was published in its slot";
  }
  auto* third = new PlainHandle();
  EXPECT_NE(third->handle, slot) << "no second object shares the slot";
  for (PlainHandle* object : {next, third}) {
    object->_retire();
    delete object;
  }
  ASSERT_EQ(QX_closeDriver(), 0);
}

}  // namespace
}  // namespace orvane_test
