/*
 * Runs bodies under SehGuard and SehGuardProcessor and checks which status comes back. SehGuard
 * takes a callable and an optional filter, whose answer either makes that guard return the status
 * or passes it on to an enclosing guard. SehGuardProcessor takes a plain function pointer and a
 * context, and is also tried with real processor faults, two of them from the assembly routines
 * below.
 */
#include "nt/seh.h"

#include <gtest/gtest.h>

extern "C" int sehDivideByZero();
extern "C" int sehReadAddressZero();
// Code without the host's unwind information, as a loaded image's is.
asm(R"(
  .text
  .globl sehDivideByZero
sehDivideByZero:
  xor %ecx, %ecx
  mov $1, %eax
  xor %edx, %edx
  div %ecx
  ret
  .globl sehReadAddressZero
sehReadAddressZero:
  xor %eax, %eax
  mov (%rax), %eax
  ret
)");

namespace {

TEST(SehGuard, ReturnsSuccessWhenBodyCompletes) {
  int ran = 0;
  EXPECT_EQ(SehGuard([&] { ran = 1; }), 0);
  EXPECT_EQ(ran, 1);
}

TEST(SehGuard, HandsRaisedStatusToFilterAndReturnsIt) {
  NTSTATUS seen = 0;
  // This status is positive, so NT_SUCCESS would accept it; the guard must still report it,
  // because any raised status ends the body.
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
    // The inner result is not used: once its filter declines, control goes straight to the outer
    // guard and the line after this call must not run.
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
  // The address is that of the instruction after the call, hence strictly above the function's
  // start. The bound of 64 bytes relies on raiseFromHere staying tiny and not being inlined.
  EXPECT_GT(address, start);
  EXPECT_LT(address, start + 64);
}

TEST(SehGuardProcessor, ProcessorExceptionsRaisedStatusesAndForeignRaisesComeBackAsTheirStatus) {
  const struct {
    const char* what;
    // A plain function pointer, so the lambdas in the table cannot capture; the context pointer
    // carries ran instead.
    void (*body)(void*);
    uint32_t status;
  } cases[] = {
      {"returns", [](void* ran) { *static_cast<int*>(ran) = 1; }, 0},
      {"division by zero", [](void*) { sehDivideByZero(); }, 0xC0000094},
      {"read of address 0", [](void*) { sehReadAddressZero(); }, 0xC0000005},
      {"raised status", [](void*) { ExRaiseStatus(static_cast<NTSTATUS>(0xC0000017)); }, 0xC0000017},
      {"raise out of foreign code", [](void*) { RaiseStatusOutOfForeignCode(static_cast<NTSTATUS>(0xC0000002)); },
       0xC0000002},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    int ran = 0;
    EXPECT_EQ(static_cast<uint32_t>(SehGuardProcessor(c.body, &ran)), c.status);
    // Only the body that returns normally has status 0, and only it writes to ran.
    EXPECT_EQ(ran, c.status == 0 ? 1 : 0);
  }
  // A foreign raise does not linger: the next fault is reported as itself.
  EXPECT_EQ(static_cast<uint32_t>(SehGuardProcessor([](void*) { __builtin_trap(); }, nullptr)), 0xC000001Du);
}

}  // namespace
