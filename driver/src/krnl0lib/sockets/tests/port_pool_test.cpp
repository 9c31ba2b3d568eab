// The dynamic port pools: fixed requests, free-port search, exhaustion and
// release.
#include "krnl0lib/sockets/socketsvc.h"

#include <gtest/gtest.h>

#include <memory>
#include <set>

namespace QXC {
namespace {

TEST(PortPool, RequestsInAndOutsideTheDynamicRange) {
  auto pool = std::make_unique<PortPool>();
  struct Case {
    int32_t requested;
    int32_t expected;
  };
  const Case cases[] = {
      {49152, 49152}, {49152, 0},     // a dynamic port once only
      {65535, 65535}, {65535, 0},     //
      {5000, 5000},   {5000, 5000},   // outside the range: unchanged, nothing reserved
      {49151, 49151}, {65536, 65536},
  };
  for (const Case& c : cases) EXPECT_EQ(SocketSvc::allocatePort(*pool, c.requested), c.expected) << c.requested;
  SocketSvc::releasePort(*pool, 49152);
  EXPECT_EQ(SocketSvc::allocatePort(*pool, 49152), 49152);
  SocketSvc::releasePort(*pool, 5000);  // not in the range: no bit touched
}

TEST(PortPool, PortZeroTakesEveryFreeDynamicPortOnceThenFails) {
  auto pool = std::make_unique<PortPool>();
  ASSERT_EQ(SocketSvc::allocatePort(*pool, 50000), 50000);
  std::set<int32_t> taken;
  for (int i = 0; i < kDynamicPortCount - 1; ++i) {
    const int32_t p = SocketSvc::allocatePort(*pool, 0);
    ASSERT_GE(p, kFirstDynamicPort);
    ASSERT_LE(p, kLastDynamicPort);
    ASSERT_NE(p, 50000);
    ASSERT_TRUE(taken.insert(p).second) << p;
  }
  EXPECT_EQ(SocketSvc::allocatePort(*pool, 0), 0) << "every dynamic port is taken";
  SocketSvc::releasePort(*pool, 60000);
  EXPECT_EQ(SocketSvc::allocatePort(*pool, 0), 60000) << "a released port is free again";
}

TEST(PortPool, ConsecutiveDynamicPortsAreNotNeighbours) {
  auto pool = std::make_unique<PortPool>();
  int32_t previous = SocketSvc::allocatePort(*pool, 0);
  int neighbours = 0;
  std::set<int32_t> seen = {previous};
  for (int i = 0; i < 40; ++i) {
    const int32_t p = SocketSvc::allocatePort(*pool, 0);
    ASSERT_NE(p, 0);
    if (p == previous + 1) ++neighbours;
    seen.insert(p);
    previous = p;
  }
  // A sequential counter makes every one a neighbour; random starts almost none.
  EXPECT_LE(neighbours, 3);
  // Spread over the range, not bunched at one end.
  EXPECT_GT(*seen.rbegin() - *seen.begin(), kDynamicPortCount / 4);
}

}  // namespace
}  // namespace QXC
