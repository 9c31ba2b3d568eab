// The event-handler thread on a driver event of the application: handler
// runs, stop protocol, and an error function that frees its own thread.
#include "backend_fixture.h"

#include <atomic>
#include <chrono>
#include <thread>

namespace orvane_test {
namespace {

class EventHandlerThread : public BackendFixture {
 protected:
  bool withCameraModel() override { return false; }
  template <typename Condition>
  static bool within(std::chrono::milliseconds limit, Condition condition) {
    const auto until = std::chrono::steady_clock::now() + limit;
    while (!condition()) {
      if (std::chrono::steady_clock::now() > until) return false;
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    return true;
  }
};

TEST_F(EventHandlerThread, RunsItsHandlerPerEventAndStopsAtOnce) {
  win32::ProcessThread in(*app_);
  ASSERT_EQ(QX_openDriver(), 0);
  int32_t event = 0;
  ASSERT_EQ(QX_createEvent(&event, nullptr, 0), 0);
  std::atomic<int> runs{0};
  auto handler = std::make_unique<NXI::VeloraEventHandler>(event, 0, 0, [&] { ++runs; }, nullptr);
  EXPECT_TRUE(handler->active());
  ASSERT_EQ(QX_setEvent(event), 0);
  EXPECT_TRUE(within(std::chrono::seconds(5), [&] { return runs.load() >= 1; }));
  // A stop with no event pending still ends the thread, well within its
  // one-second renewals of the wake-up.
  const auto before = std::chrono::steady_clock::now();
  handler->stop();
  EXPECT_FALSE(handler->active());
  EXPECT_LT(std::chrono::steady_clock::now() - before, std::chrono::seconds(3));
  const int after = runs.load();
  QX_setEvent(event);
  std::this_thread::sleep_for(std::chrono::milliseconds(50));
  EXPECT_EQ(runs.load(), after) << "a stopped thread runs nothing more";
  handler.reset();
  EXPECT_EQ(QX_closeEvent(event), 0);
  EXPECT_EQ(QX_closeDriver(), 0);
}

TEST_F(EventHandlerThread, AThrowingHandlerEndsTheThreadAfterItsErrorFunctionFreedIt) {
  win32::ProcessThread in(*app_);
  ASSERT_EQ(QX_openDriver(), 0);
  int32_t event = 0;
  ASSERT_EQ(QX_createEvent(&event, nullptr, 0), 0);
  std::unique_ptr<NXI::VeloraEventHandler> handler;
  std::atomic<bool> errorRan{false};
  // As a stream's error function closes the stream, which releases this
  // very thread object from inside it.
  handler = std::make_unique<NXI::VeloraEventHandler>(
      event, 0, 0, [] { throw std::runtime_error("handler fails"); },
      [&] {
        handler.reset();
        errorRan = true;
      });
  ASSERT_EQ(QX_setEvent(event), 0);
  EXPECT_TRUE(within(std::chrono::seconds(5), [&] { return errorRan.load(); }));
  EXPECT_EQ(handler, nullptr);
  EXPECT_EQ(QX_closeEvent(event), 0);
  EXPECT_EQ(QX_closeDriver(), 0);
}

}  // namespace
}  // namespace orvane_test
