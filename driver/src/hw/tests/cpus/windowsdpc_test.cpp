// Routines posted to the Windows processors: a post still queued when the
// simulated Windows goes must not keep the next Windows from running the
// routine.
#include "hw/cpus.h"

#include "machine/machine.h"
#include "nt/dpc.h"
#include "nt/system.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <latch>
#include <memory>
#include <thread>

namespace {

std::atomic<int> posted{0};
void countPost() { ++posted; }

std::latch* hold = nullptr;
void holdProcessor(KDPC*, PVOID, PVOID, PVOID) { hold->wait(); }

bool eventually(const std::atomic<int>& value, int wanted) {
  for (int i = 0; i < 20000 && value.load() != wanted; ++i) std::this_thread::sleep_for(std::chrono::microseconds(500));
  return value.load() == wanted;
}

TEST(PostToWindows, APostLeftQueuedWhenWindowsWentRunsOnTheNextWindows) {
  machine::Machine machine{machine::MachineConfig::standard(2, 1)};
  posted = 0;
  {
    auto windows = std::make_unique<nt::Windows>();
    QXC::_postToWindows(&countPost);
    ASSERT_TRUE(eventually(posted, 1));

    // The processor that takes posts from this thread is kept busy, so the
    // next post waits in its queue while Windows goes away.
    std::latch busy(1);
    hold = &busy;
    KDPC blocker;
    KeInitializeDpc(&blocker, &holdProcessor, nullptr);
    KeSetTargetProcessorDpc(&blocker, CCHAR(windows->dpcs().processors() - 1));
    ASSERT_TRUE(KeInsertQueueDpc(&blocker, nullptr, nullptr));
    QXC::_postToWindows(&countPost);
    std::thread ending([&] { windows.reset(); });
    // Windows stops its processors first, then the blocker may end.
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    busy.count_down();
    ending.join();
    hold = nullptr;
  }
  const int before = posted.load();
  nt::Windows next;
  QXC::_postToWindows(&countPost);
  EXPECT_TRUE(eventually(posted, before + 1)) << "the post on the next Windows ran";
}

}  // namespace
