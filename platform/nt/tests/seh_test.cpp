#include "nt/seh.h"

#include <gtest/gtest.h>

namespace {

TEST(SehGuard, ReturnsSuccessWhenBodyCompletes) {
  int ran = 0;
  EXPECT_EQ(SehGuard([&] { ran = 1; }), 0);
  EXPECT_EQ(ran, 1);
}

TEST(SehGuard, HandsRaisedStatusToFilterAndReturnsIt) {
  NTSTATUS seen = 0;
  NTSTATUS result = SehGuard([] { ExRaiseStatus(static_cast<NTSTATUS>(0x10230000)); },
                             [&](NTSTATUS s) {
                               seen = s;
                               return EXCEPTION_EXECUTE_HANDLER;
                             });
  EXPECT_EQ(result, 0x10230000);
  EXPECT_EQ(seen, 0x10230000);
}

TEST(SehGuard, ContinueSearchReachesOuterGuard) {
  bool innerSaw = false;
  NTSTATUS outer = SehGuard([&] {
    SehGuard([] { ExRaiseStatus(static_cast<NTSTATUS>(0xC0000005)); },
             [&](NTSTATUS) {
               innerSaw = true;
               return EXCEPTION_CONTINUE_SEARCH;
             });
    ADD_FAILURE() << "inner guard must not handle the status";
  });
  EXPECT_TRUE(innerSaw);
  EXPECT_EQ(static_cast<uint32_t>(outer), 0xC0000005u);
}

// The raise site travels with the status, for the fault reply's exception
// address: the code just after the raising call, inside the raiser.
__attribute__((noinline)) void raiseFromHere() {
  ExRaiseStatus(static_cast<NTSTATUS>(0xC0000094));
}

TEST(SehGuard, TellsWhereAHandledStatusWasRaised) {
  ULONG_PTR address = 0;
  NTSTATUS result = SehGuard([] { raiseFromHere(); }, [](NTSTATUS) { return EXCEPTION_EXECUTE_HANDLER; }, &address);
  EXPECT_EQ(static_cast<uint32_t>(result), 0xC0000094u);
  const auto start = reinterpret_cast<ULONG_PTR>(&raiseFromHere);
  EXPECT_GT(address, start);
  EXPECT_LT(address, start + 64);
}

}  // namespace
