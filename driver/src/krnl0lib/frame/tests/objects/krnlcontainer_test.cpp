// Kernel containers: copy-on-write changes that readers never see half
// done, and the writer strategy that follows the real-time mode.
#include "kernel/krnlcontainer.h"
#include "krnl0lib/frame/tests/objects/container_items.h"

#include "cpl/errorreport.h"
#include "hw/percpu.h"
#include "kernel/krnlobject.h"
#include "machine/cpu.h"
#include "machine/machine.h"
#include "nt/system.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <memory>
#include <string>
#include <thread>
#include <vector>

namespace QXC {
namespace {

class KrnlContainerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(initPerCpuStorage());
    ReportedErrors::clear();
    container_ = std::make_unique<Container>();
    // As the owner of the container does when it is built.
    Container::_onRealTimeMode(false, true);
  }
  void TearDown() override {
    container_.reset();
    Container::_onRealTimeMode(false, false);
    _clearRealTimeModeListeners();
    _exitPerCpuStorage();
  }
  machine::Machine machine_{machine::MachineConfig::standard(2, 0)};
  nt::Windows windows_;
  machine::ThreadAttachment attachment_{0};
  std::unique_ptr<Container> container_;
  Adapter a_{1}, b_{2}, c_{3};
};

// The changes themselves, under the Windows strategy; the real-time strategy
// needs dispatchers and is tested with them (realtime_sync_tests).
TEST_F(KrnlContainerTest, Changes) {
  Container& c = *container_;
  c.add(&a_);
  c.add(&b_);
  c.add(&a_);
  EXPECT_EQ(ids(c.published()), (std::vector<int>{1, 2, 1})) << "a duplicate is kept";
  const Container::List* before = c.published();
  c.remove(&c_);
  EXPECT_NE(c.published(), before) << "removing an absent element still publishes a copy";
  EXPECT_EQ(ids(c.published()), (std::vector<int>{1, 2, 1}));
  c.remove(&a_);
  EXPECT_EQ(ids(c.published()), (std::vector<int>{2})) << "every occurrence goes";
  c.remove(&b_);
  EXPECT_TRUE(c.published()->empty());
}

TEST_F(KrnlContainerTest, AReaderKeepsItsListWhileOneFurtherChangeIsPublished) {
  Container& c = *container_;
  c.add(&a_);
  c.add(&b_);
  const Container::List* reader = c.published();
  c.add(&c_);
  EXPECT_EQ(ids(reader), (std::vector<int>{1, 2})) << "the reader's list is not the one that changed";
  EXPECT_EQ(ids(c.published()), (std::vector<int>{1, 2, 3}));
}

// A driver load that ends without deactivation drops the listeners; the
// type-wide strategy must go with them, or the next load would take a mutex
// in memory the first load gave back.
TEST_F(KrnlContainerTest, DroppingTheListenersEndsTheStrategy) {
  ASSERT_TRUE(Container::listening);
  ASSERT_NE(Container::winMutex, nullptr);
  _clearRealTimeModeListeners();
  EXPECT_EQ(Container::winMutex, nullptr);
  EXPECT_EQ(Container::addOperation, nullptr);
  EXPECT_FALSE(Container::listening);
  // The next load registers afresh and works.
  Container::_onRealTimeMode(false, true);
  ASSERT_TRUE(Container::listening);
  container_->add(&a_);
  EXPECT_EQ(ids(container_->published()), (std::vector<int>{1}));
  container_->remove(&a_);
}

}  // namespace
}  // namespace QXC
