// The consumer model: which dispatcher a new consumer lands on, list changes,
// and the share master's create-once, share and release.
#include "test_adapter.h"

namespace QXC {
namespace {

// Runs a parent consumer and a share master inside a task, with a Child whose destructor counts
// into an int of the test, so that the end of a reference shows as a death at a known step.
// _NetRef holds the references and reset drops them in a chosen order, while a master comes from
// create and goes with release. The creator counts its calls as well, which tells a shared child
// from a newly made one.
class Child : public SharedNetConsumer {
 public:
  explicit Child(int* deaths) : deaths(deaths) {}
  ~Child() override { ++*deaths; }
  Type getType() override { return kEtherTypeDispatcher; }
  int* deaths;
};

TEST_F(NetFixture, BaseDispatcherIsTheConsumerItselfAndRemovingAStrangerChangesNothing) {
  inTask([&] {
    int deaths = 0;
    auto* parent = new Child(&deaths);
    _NetRef holder(parent);
    _NetRef out;
    EXPECT_EQ(parent->getDispatcher(NetConsumer::kIpv4, &out), 0);
    EXPECT_EQ(out.get(), parent);
    // One reference is holder's and the other out's, so getDispatcher adds one of its own for the
    // caller to drop.
    EXPECT_EQ(parent->refCount, 2);
    // Both live on the stack and count into deaths only when the lambda ends, after the check that
    // expects parent's death alone.
    Child a(&deaths), b(&deaths);
    parent->addConsumer(&a);
    parent->removeConsumer(&b);
    EXPECT_EQ(parent->consumers.size(), 1);
    parent->removeConsumer(&a);
    EXPECT_EQ(parent->consumers.size(), 0);
    out.reset();
    holder.reset();
    EXPECT_EQ(deaths, 1) << "the last reference without a hook deletes";
  });
}

TEST_F(NetFixture, ShareMasterCreatesOnceSharesAndForgetsAReleasedChild) {
  inTask([&] {
    int deaths = 0;
    int created = 0;
    NetShareMaster* master = NetShareMaster::create();
    NetShareMaster::Creator creator([&](SharedNetConsumer** out) {
      ++created;
      *out = new Child(&deaths);
      return 0;
    });
    _NetRef first, second, none;
    EXPECT_EQ(master->getOrCreate(&none, NetShareMaster::Creator()), int(QXERROR_NOT_CREATED));
    EXPECT_EQ(master->getOrCreate(&first, creator), 0);
    EXPECT_EQ(master->getOrCreate(&second, creator), 0);
    EXPECT_EQ(created, 1);
    EXPECT_EQ(first.get(), second.get());
    // Exclusive refuses a caller that brings a creator while a child exists; a call with an empty
    // creator still gets the child.
    master->exclusive = 1;
    _NetRef third;
    EXPECT_EQ(master->getOrCreate(&third, creator), int(QXERROR_ALREADY_IN_USE));
    EXPECT_EQ(master->getOrCreate(&third, NetShareMaster::Creator()), 0) << "sharing without a creator";
    third.reset();
    second.reset();
    first.reset();
    EXPECT_EQ(deaths, 1) << "the master's own reference goes with the last outside one";
    EXPECT_EQ(master->child(), nullptr);
    _NetRef again;
    EXPECT_EQ(master->getOrCreate(&again, creator), 0);
    EXPECT_EQ(created, 2);
    again.reset();
    master->release();
    EXPECT_EQ(deaths, 2);
  });
}

TEST_F(NetFixture, FailingCreatorLeavesTheMasterEmptyWithItsCode) {
  inTask([&] {
    NetShareMaster* master = NetShareMaster::create();
    _NetRef out;
    EXPECT_EQ(master->getOrCreate(&out, NetShareMaster::Creator([](SharedNetConsumer**) { return int(QXERROR_NO_MEMORY); })),
              int(QXERROR_NO_MEMORY));
    EXPECT_FALSE(out);
    EXPECT_EQ(master->child(), nullptr);
    master->release();
  });
}

}  // namespace
}  // namespace QXC
