// A GigE Vision device's error handler replaced (as a camera's close and
// open do) while the heartbeat task raises errors through it: each raise
// calls the old handler or the new one whole, never a mix of the two.
#include "krnl0lib/camera/gevdevice.h"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>

namespace QXC {
namespace {

TEST(GevDeviceHandlers, AnErrorRaisedWhileTheHandlerIsReplacedReachesOneWholeHandler) {
  GevDevice device(nullptr);
  std::atomic<int> calls[2] = {{0}, {0}};
  std::atomic<int> mixed{0};
  // Two handlers of one shape: a mix of two copies shows as a tag that does
  // not match its counter.
  auto handler = [&](int tag) {
    std::atomic<int>* counter = &calls[tag];
    return GenTlDeviceErrorHandler([tag, counter, &calls, &mixed](GenTlObject*, GenTlErrorEvent*) {
      if (counter != &calls[tag]) mixed.fetch_add(1);
      counter->fetch_add(1);
      return 0;
    });
  };
  const GenTlDeviceErrorHandler handlers[2] = {handler(0), handler(1)};
  std::atomic<bool> started{false}, stop{false};
  std::thread heartbeat([&] {
    started = true;
    for (int i = 0; i < 20'000'000 && !stop.load(); ++i) device.raiseError(0x80000001u);
  });
  while (!started.load()) std::this_thread::yield();
  for (int i = 0; i < 2'000'000; ++i) {
    device.installErrorHandler(i % 3 == 2 ? GenTlDeviceErrorHandler() : handlers[i % 3]);
    if (i >= 100'000 && calls[0].load() + calls[1].load() >= 1000) break;
  }
  stop = true;
  heartbeat.join();
  EXPECT_EQ(mixed.load(), 0);
  EXPECT_GT(calls[0].load() + calls[1].load(), 0);
  device.installErrorHandler(GenTlDeviceErrorHandler());
}

}  // namespace
}  // namespace QXC
