// Critical sections of kernel DLLs on real-time tasks of a dedicated CPU:
// the layout inside the DLL's CRITICAL_SECTION for both placements of its
// lock word, recursion by the owner against a second task, and the
// contended path, which serves the highest-priority waiter first and lends
// the owner that priority while it waits.
#include "realtime_fixture.h"

#include "w32/core/w32sync.h"

#include <atomic>
#include <cstring>
#include <vector>

namespace QXC {
namespace {

constexpr int32_t kPollStep = 10000;  // 1 ms in 100-ns units

// A task's sleep until flag is set, in 1 ms steps of virtual time.
void _sleepUntil(const std::atomic<bool>& flag) {
  while (!flag.load()) Task::current()->waitForWakeup(kPollStep);
}

TEST(W32CriticalSectionLayout, BothPlacementsOfTheLockWord) {
  alignas(16) uint8_t storage[64];
  struct Case {
    int32_t at;            // offset of the CRITICAL_SECTION in storage
    int32_t offsetByte;    // where the signed offset lies in the structure
    int8_t offset;
    int32_t spinCountAt;   // where the spin count lies in the structure
    int32_t objectAt;      // the contention object's pointer
  } cases[] = {
      {0, 24, 25, 29, 16},
      {8, 32, -8, 4, 24},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.at);
    std::memset(storage, 0xAB, sizeof storage);
    uint8_t* section = storage + c.at;
    W32::_csInitialize(section, 4000);
    EXPECT_EQ(int8_t(section[c.offsetByte]), c.offset);
    uint32_t spin = 0;
    std::memcpy(&spin, section + c.spinCountAt, 4);
    EXPECT_EQ(spin, 4000u);
    uint64_t object = 1;
    std::memcpy(&object, section + c.objectAt, 8);
    EXPECT_EQ(object, 0u);
    W32CriticalSectionView view(section);
    EXPECT_EQ(reinterpret_cast<uintptr_t>(view.word) % 16, 0u) << "the 16-byte word is aligned";
    EXPECT_EQ(view.word->owner, nullptr);
    EXPECT_EQ(view.word->count, 0u);
    EXPECT_EQ(view.readRecursion(), 0u);
  }
}

class W32CriticalSection : public RealTimeFixture {
 protected:
  alignas(16) uint8_t section_[40] = {};
};

TEST_F(W32CriticalSection, TheOwnersRecursionKeepsAnotherTaskOut) {
  W32::_csInitialize(section_, 0);
  std::atomic<int> step{0};
  std::atomic<bool> next{false};
  std::vector<int> tries;
  std::atomic<bool> done{false};
  W32CriticalSectionView view(section_);
  task(20, [&] {
    for (int i = 0; i < 3; ++i) W32::_csEnter(section_, false);
    W32::_csLeave(section_);
    W32::_csLeave(section_);
    step = 1;
    _sleepUntil(next);
    W32::_csLeave(section_);
    step = 2;
  })->trigger();
  task(10, [&] {
    while (step.load() != 1) Task::current()->waitForWakeup(kPollStep);
    tries.push_back(W32::_csEnter(section_, true) ? 1 : 0);
    next = true;
    while (step.load() != 2) Task::current()->waitForWakeup(kPollStep);
    tries.push_back(W32::_csEnter(section_, true) ? 1 : 0);
    W32::_csLeave(section_);
    done = true;
  })->trigger();
  whileAdvancing([&] { ASSERT_TRUE(eventually([&] { return done.load(); })); });
  EXPECT_EQ(tries, (std::vector<int>{0, 1})) << "held after two of three leaves, free after the third";
  uint64_t object = 0;
  std::memcpy(&object, section_ + 16, 8);
  EXPECT_EQ(object, 0u) << "try-enter never makes the contention object";
  EXPECT_EQ(view.word->count, 0u);
  stopTasks();
}

TEST_F(W32CriticalSection, TheHighestWaiterGoesFirstAndLendsItsPriorityToTheOwner) {
  W32::_csInitialize(section_, 0);
  W32CriticalSectionView view(section_);
  std::atomic<bool> holding{false}, release{false};
  std::atomic<int> lentPriority{0};
  Journal order;
  RealTimeTask* low = task(10, [&] {
    W32::_csEnter(section_, false);
    holding = true;
    _sleepUntil(release);
    lentPriority = Task::current()->effectivePriority;
    W32::_csLeave(section_);
  });
  RealTimeTask* middle = task(20, [&] {
    W32::_csEnter(section_, false);
    order.add(20);
    W32::_csLeave(section_);
  });
  RealTimeTask* high = task(30, [&] {
    W32::_csEnter(section_, false);
    order.add(30);
    W32::_csLeave(section_);
  });
  whileAdvancing([&] {
    low->trigger();
    ASSERT_TRUE(eventually([&] { return holding.load(); }));
    middle->trigger();
    ASSERT_TRUE(eventually([&] { return view.word->count == 2; }));
    high->trigger();
    ASSERT_TRUE(eventually([&] { return view.word->count == 3; }));
    release = true;
    ASSERT_TRUE(eventually([&] { return order.size() == 2; }));
  });
  EXPECT_EQ(lentPriority.load(), 30) << "the owner ran with its best waiter's priority";
  EXPECT_EQ(order.entries(), (std::vector<int>{30, 20}));
  EXPECT_EQ(view.word->count, 0u);
  EXPECT_EQ(view.word->owner, nullptr);
  stopTasks();
  W32::_csDelete(section_);
}

}  // namespace
}  // namespace QXC
