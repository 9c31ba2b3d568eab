// The address variant and the copied user buffer.
#include "kipaddress.h"

#include "cpl/blockalloc.h"
#include "cpl/errorreport.h"
#include "nt/seh.h"
#include "qxerror.h"

#include <gtest/gtest.h>

#include <cstring>

namespace QXC {
namespace {

TEST(IpAddress, CopyTakesTheBytesOfItsKind) {
  const uint8_t v4[4] = {169, 254, 1, 2};
  // The second half is filled with distinct values, so a copy that stopped after 8 bytes would not
  // compare equal.
  const uint16_t v6[8] = {0xfe80, 0, 0, 0, 0x1234, 0x5678, 0x9abc, 0xdef0};
  IpAddress a = IpAddress::fromV4(v4);
  IpAddress b(a);
  EXPECT_EQ(b.kind, 1);
  EXPECT_EQ(std::memcmp(b.ipv4(), v4, 4), 0);
  IpAddress c = IpAddress::fromV6(v6);
  IpAddress d(c);
  EXPECT_EQ(d.kind, 2);
  EXPECT_EQ(std::memcmp(d.ipv6(), v6, 16), 0) << "all 16 bytes";
  IpAddress none;
  IpAddress e(none);
  EXPECT_EQ(e.kind, 0);
}

// Asking for the kind an address does not hold must raise instead of returning foreign bytes. An
// address without a kind fails for both questions, so it appears twice in the table.
TEST(IpAddress, WrongAlternativeRaisesBadVariantAccess) {
  const uint16_t v6[8] = {1, 2, 3, 4, 5, 6, 7, 8};
  struct Case {
    IpAddress address;
    bool askV4;
  };
  const Case cases[] = {{IpAddress::fromV6(v6), true}, {IpAddress(), true}, {IpAddress(), false},
                        {IpAddress::fromV4(reinterpret_cast<const uint8_t*>("\x0a\x00\x00\x01")), false}};
  for (const Case& c : cases) {
    // Cleared for each case so that the count of 1 below belongs to this access alone.
    ReportedErrors::clear();
    NTSTATUS status = SehGuard([&] {
      if (c.askV4) {
        c.address.ipv4();
      } else {
        c.address.ipv6();
      }
    });
    EXPECT_EQ(status, QXERROR_INVALID_ADDRESS);
    ASSERT_EQ(ReportedErrors::count(), 1);
    ReportedError r = ReportedErrors::recent(0);
    EXPECT_STREQ(r.message, "Exception occurred: bad variant access");
    EXPECT_STREQ(r.sourceFile, "hdr\\kmemory");
    // Both accessors report the same position, as the cases for either question expect the same
    // line.
    EXPECT_EQ(r.line, 1826);
  }
}

// Copying back and freeing are independent: the second case does not own its data and still copies
// it to the caller, the third owns it but has no target and only frees.
TEST(UserBufferCopy, CopiesBackOnlyWithBothBuffersAndFreesOnlyWhatItOwns) {
  struct Case {
    bool withData;
    bool owned;
    bool withTarget;
  };
  for (Case c : {Case{true, true, true}, Case{true, false, true}, Case{true, true, false}, Case{false, false, true}}) {
    long live = BlockAllocTesting::liveBlocks();
    char caller[8] = "caller";
    char* copy = nullptr;
    if (c.withData) {
      copy = static_cast<char*>(_allocBlock(8));
      // Seven bytes are "kernel" with its terminator, the same length the holder is told to copy
      // back, so the caller's buffer stays a valid string.
      std::memcpy(copy, "kernel", 7);
    }
    { _UserBufferCopy holder(copy, c.owned, c.withTarget ? caller : nullptr, 7); }
    EXPECT_STREQ(caller, c.withData && c.withTarget ? "kernel" : "caller");
    if (c.withData && !c.owned) {
      EXPECT_EQ(BlockAllocTesting::liveBlocks(), live + 1) << "not owned: left alone";
      // The test frees this block itself, which brings the count back to its starting value for
      // the check that all cases share.
      _freeBlock(copy);
    }
    EXPECT_EQ(BlockAllocTesting::liveBlocks(), live);
  }
}

}  // namespace
}  // namespace QXC
