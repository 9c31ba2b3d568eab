/*
 * Checks how counted strings are set up from terminated text and converted between UTF-16 and code
 * page 1252. The first test covers byte lengths and clamping. The second converts each case to
 * ANSI and back through buffers the routines allocate, then frees them and compares the allocation
 * count with its starting value. The last passes fixed buffers and malformed input, where the two
 * directions differ: a short ANSI buffer gets a truncated text, a short wide one gets nothing.
 */
#include "nt/rtl_string.h"

#include "nt/status.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>

namespace {

TEST(RtlInitString, MeasuresInBytes) {
  UNICODE_STRING u;
  RtlInitUnicodeString(&u, u"abc");
  EXPECT_EQ(u.Length, 6);
  EXPECT_EQ(u.MaximumLength, 8);
  RtlInitUnicodeString(&u, nullptr);
  EXPECT_EQ(u.Length, 0);
  EXPECT_EQ(u.MaximumLength, 0);
  EXPECT_EQ(u.Buffer, nullptr);

  // 40000 characters need 80000 bytes, more than a USHORT holds. Length is expected to clamp to
  // 0xFFFC, an even count that leaves two bytes for the terminator within MaximumLength 0xFFFE.
  std::u16string longText(40000, u'x');
  RtlInitUnicodeString(&u, longText.c_str());
  EXPECT_EQ(u.Length, 0xFFFC);
  EXPECT_EQ(u.MaximumLength, 0xFFFE);

  ANSI_STRING a;
  RtlInitAnsiString(&a, "abcd");
  EXPECT_EQ(a.Length, 4);
  EXPECT_EQ(a.MaximumLength, 5);
  std::string longAnsi(70000, 'y');
  RtlInitAnsiString(&a, longAnsi.c_str());
  EXPECT_EQ(a.Length, 0xFFFE);
}

TEST(RtlConversion, AllocatedRoundTripThroughCodePage1252) {
  struct Case {
    std::u16string wide;
    std::string ansi;      // what the Unicode text becomes
    std::u16string back;   // and what that gives again
  };
  const Case cases[] = {
      {u"plain", "plain", u"plain"},
      {u"caf\u00e9", "caf\xe9", u"caf\u00e9"},
      {u"\u20ac5", "\x80" "5", u"\u20ac5"},           // the euro sign lives at 0x80
      {u"\u0160\u017e\u2122", "\x8a\x9e\x99", u"\u0160\u017e\u2122"},
      {u"\u4e2d", "?", u"?"},                           // not in the code page
      {u"", "", u""},
  };
  // Taken as a baseline because the count spans the whole process; only the difference after the
  // loop matters.
  const long before = nt::rtlStringsAllocated();
  for (const Case& c : cases) {
    UNICODE_STRING u;
    RtlInitUnicodeString(&u, c.wide.c_str());
    ANSI_STRING a{};
    ASSERT_EQ(RtlUnicodeStringToAnsiString(&a, &u, TRUE), STATUS_SUCCESS);
    EXPECT_EQ(std::string(a.Buffer, a.Length), c.ansi);
    EXPECT_EQ(a.MaximumLength, a.Length + 1);
    EXPECT_EQ(a.Buffer[a.Length], 0);

    UNICODE_STRING back{};
    ASSERT_EQ(RtlAnsiStringToUnicodeString(&back, &a, TRUE), STATUS_SUCCESS);
    // Length counts bytes, so halving it gives the number of WCHARs.
    EXPECT_EQ(std::u16string(back.Buffer, back.Length / 2), c.back);
    EXPECT_EQ(back.MaximumLength, back.Length + 2);
    EXPECT_EQ(back.Buffer[back.Length / 2], 0);
    RtlFreeAnsiString(&a);
    RtlFreeUnicodeString(&back);
    EXPECT_EQ(a.Buffer, nullptr);
  }
  EXPECT_EQ(nt::rtlStringsAllocated(), before);
  ANSI_STRING none{};
  RtlFreeAnsiString(&none);  // nothing to free
}

TEST(RtlConversion, CallerBuffersAndLimits) {
  UNICODE_STRING u;
  RtlInitUnicodeString(&u, u"abcdef");
  char small[4] = {'#', '#', '#', '#'};
  // Four bytes hold three characters and the terminator, so Length ends at 3 even though the call
  // reports overflow.
  ANSI_STRING a{0, sizeof(small), small};
  EXPECT_EQ(RtlUnicodeStringToAnsiString(&a, &u, FALSE), STATUS_BUFFER_OVERFLOW);
  EXPECT_EQ(a.Length, 3);
  EXPECT_STREQ(small, "abc") << "what fits, terminated";

  char exact[7];
  ANSI_STRING b{0, sizeof(exact), exact};
  EXPECT_EQ(RtlUnicodeStringToAnsiString(&b, &u, FALSE), STATUS_SUCCESS);
  EXPECT_STREQ(exact, "abcdef");

  // With no capacity there is no room even for the terminator.
  ANSI_STRING zero{0, 0, small};
  EXPECT_EQ(RtlUnicodeStringToAnsiString(&zero, &u, FALSE), STATUS_BUFFER_OVERFLOW);

  ANSI_STRING src;
  RtlInitAnsiString(&src, "abcdef");
  // Six bytes are offered where "abcdef" needs 14 with its terminator.
  WCHAR tiny[3] = {u'#', u'#', u'#'};
  UNICODE_STRING w{0, sizeof(tiny), tiny};
  EXPECT_EQ(RtlAnsiStringToUnicodeString(&w, &src, FALSE), STATUS_BUFFER_OVERFLOW);
  EXPECT_EQ(tiny[0], u'#') << "nothing converted";
  WCHAR room[7];
  UNICODE_STRING r{0, sizeof(room), room};
  EXPECT_EQ(RtlAnsiStringToUnicodeString(&r, &src, FALSE), STATUS_SUCCESS);
  EXPECT_EQ(std::u16string(room), u"abcdef");

  // A result the counted string cannot describe.
  std::string big(40000, 'z');
  // 40000 fits a USHORT as an ANSI length, but the wide result would take 80000 bytes, so the call
  // must fail before it hands out a buffer.
  ANSI_STRING bigAnsi{static_cast<USHORT>(40000), static_cast<USHORT>(40000), big.data()};
  UNICODE_STRING out{};
  EXPECT_EQ(static_cast<uint32_t>(RtlAnsiStringToUnicodeString(&out, &bigAnsi, TRUE)), 0xC00000F0u);
  EXPECT_EQ(out.Buffer, nullptr);

  // Claims four bytes of text behind a null Buffer, which must be rejected rather than read.
  UNICODE_STRING broken{4, 4, nullptr};
  ANSI_STRING sink{};
  EXPECT_EQ(RtlUnicodeStringToAnsiString(&sink, &broken, TRUE), STATUS_INVALID_PARAMETER);
}

}  // namespace
