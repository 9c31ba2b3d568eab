// A task stack from the driver's own memory, left by a task that was killed
// deep in its calls, serves the next task whole: the abandoned frames' red
// zones must not follow the block, or every access of the next task's
// variables there (its interrupts' frames too) is a stack overflow to the
// address sanitizer.
#include "hw/memory.h"
#include "realtime_fixture.h"

#include <cstring>
#include <new>

namespace QXC {
namespace {

constexpr int32_t kStackSize = 0x10000;
constexpr int kDepth = 60;
constexpr size_t kAreaSize = 24 * 1024;

// Task stacks come from the driver's memory here, which hands a freed block
// out again as it is.
class PooledStackFixture : public RealTimeFixture {
 protected:
  void SetUp() override {
    RealTimeFixture::SetUp();
    root_ = new (Memory::_allocSysPool(sizeof(Memory))) Memory();
  }

  void TearDown() override {
    stopTasks();
    whileAdvancing([this] { tasks_.clear(); });
    root_->~Memory();
    Memory::free(nullptr, root_);
    RealTimeFixture::TearDown();
  }

  Memory* root_ = nullptr;
};

// Calls itself depth times, each frame with a buffer fenced by red zones,
// and blocks at the bottom.
[[gnu::noinline]] void blockDeep(int depth, TaskEvent& never, std::atomic<bool>& down) {
  volatile char buffer[200];
  buffer[0] = char(depth);
  if (depth == 0) {
    down = true;
    never.wait(0);
  } else {
    blockDeep(depth - 1, never, down);
  }
  buffer[1] = buffer[0];
}

[[gnu::noinline]] int fillAndSum(char* area, size_t size, int value) {
  std::memset(area, value, size);
  int sum = 0;
  for (size_t i = 0; i < size; ++i) sum += area[i];
  return sum;
}

// One variable over most of what the killed task's frames covered.
[[gnu::noinline]] int useStack(int value) {
  char area[kAreaSize];
  return fillAndSum(area, sizeof area, value);
}

TEST_F(PooledStackFixture, StackOfATaskKilledDeepInItsCallsServesTheNextTaskWhole) {
  TaskEvent never(false);
  std::atomic<bool> down{false};
  auto* killed = new RealTimeTask([&] { blockDeep(kDepth, never, down); }, 100, kStackSize, nullptr,
                                  dispatcher(kCpuA));
  killed->trigger();
  ASSERT_TRUE(eventually([&] { return down.load(); }));
  ASSERT_TRUE(idle(kCpuA));
  const uint64_t oldLimit = killed->stackLimit, oldTop = killed->stackTop;
  whileAdvancing([&] {
    killed->kill(0);
    delete killed;
  });

  Journal journal;
  RealTimeTask* next = task(100, [&] { journal.add(useStack(3)); });
  ASSERT_TRUE(next->stackLimit < oldTop - kAreaSize && next->stackTop > oldLimit + kAreaSize)
      << "the freed stack was not handed out again: the test shows nothing";
  next->trigger();
  ASSERT_TRUE(eventually([&] { return journal.size() == 1; }));
  EXPECT_EQ(journal.entries(), (std::vector<int>{3 * int(kAreaSize)}));
  EXPECT_TRUE(idle(kCpuA));
}

}  // namespace
}  // namespace QXC
