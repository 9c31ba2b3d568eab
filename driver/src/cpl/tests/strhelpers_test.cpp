// The C-text helpers and the character class table, with differential checks
// against glibc (C locale) where its functions follow the same rules.
#include "cpl/string.h"

#include "cpl/errorreport.h"
#include "nt/rtl_string.h"
#include "nt/seh.h"

#include <gtest/gtest.h>

#include <cctype>
#include <cerrno>
#include <cinttypes>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <iconv.h>
#include <random>
#include <string>
#include <strings.h>

namespace QXC {
namespace {

// Both sides are compared with zero first, because the mask keeps its own bit value and the ctype
// functions promise just some non-zero value for true. Codes 0 to 127 index the table directly;
// values outside that range go through _charClassOf.
TEST(CharClass, AgreesWithTheCLocale) {
  for (int c = 0; c < 128; ++c) {
    SCOPED_TRACE(c);
    const uint16_t m = _charClass[c];
    EXPECT_EQ((m & _CC_SPACE) != 0, isspace(c) != 0);
    EXPECT_EQ((m & _CC_OCTAL) != 0, c >= '0' && c <= '7');
    EXPECT_EQ((m & _CC_DIGIT) != 0, isdigit(c) != 0);
    EXPECT_EQ((m & _CC_HEX) != 0, isxdigit(c) != 0);
    EXPECT_EQ((m & _CC_UPPER) != 0, isupper(c) != 0);
    EXPECT_EQ((m & _CC_LOWER) != 0, islower(c) != 0);
    EXPECT_EQ((m & _CC_CONTROL) != 0, iscntrl(c) != 0);
    EXPECT_EQ((m & _CC_PUNCT) != 0, ispunct(c) != 0);
    // Narrower than isblank, which also accepts a tab: this bit stands for the space character
    // alone.
    EXPECT_EQ((m & _CC_BLANK) != 0, c == ' ');
    EXPECT_EQ((m & _CC_UNDERSCORE) != 0, c == '_');
  }
  // A value just past the tested range and a negative one both report no class, so the lookup must
  // check its index at both ends.
  EXPECT_EQ(_charClassOf(128), 0);
  EXPECT_EQ(_charClassOf(-1), 0);
}

TEST(CaseFolding, AsciiOnlyAsInTheCLocale) {
  // The range starts at -1, which must come back unchanged rather than be cut to a byte, and runs
  // past 255 to show what happens to larger values.
  for (int c = -1; c < 0x300; ++c) {
    SCOPED_TRACE(c);
    if (c == -1) {
      EXPECT_EQ(_toUpper(c), -1);
      continue;
    }
    // Just the low byte counts: 0x161 is cut to 0x61, 'a', and folds to 0x41, 'A'. The mask also
    // keeps toupper within the arguments it is defined for.
    EXPECT_EQ(_toUpper(c), toupper(c & 0xFF));
    // tolower is defined for byte values and EOF, so the comparison stops at 255. In the C locale
    // the codes from 128 up stay as they are.
    if (c < 256) {
      EXPECT_EQ(_toLowerAscii(c), tolower(c));
    }
  }
}

TEST(StrCaseCompare, Cases) {
  struct Case {
    const char* a;
    const char* b;
    int sign;
  };
  // Null counts as empty: it equals "" and another null, and sorts below "a". A text that ends
  // first sorts lower, as "ab" does before "abc".
  const Case cases[] = {
      {"abc", "ABC", 0}, {nullptr, "", 0}, {nullptr, nullptr, 0}, {"a", nullptr, 1},
      {"abc", "abd", -1}, {"ABD", "abc", 1}, {"ab", "abc", -1},
      {"_", "a", 1},  // folded to upper case: '_' (95) lies above 'A' (65)
  };
  for (const Case& c : cases) {
    int r = _strCaseCompare(c.a, c.b);
    // Reduces the result to -1, 0 or 1, since the table fixes the order and not the size of the
    // difference.
    EXPECT_EQ((r > 0) - (r < 0), c.sign) << (c.a ? c.a : "(null)") << " / " << (c.b ? c.b : "(null)");
  }
  // The returned value is the difference of the first folded pair that differs, here 67 - 68 = -1.
  EXPECT_EQ(_strCaseCompare("abc", "abd"), 'C' - 'D');
}

// Random texts over an alphabet. strcasecmp folds to lower case and the driver
// folds to upper case; the two orders agree except for the six characters
// between 'Z' and 'a', which the alphabet leaves out.
std::string randomText(std::mt19937& rng, const char* alphabet, int maxLength) {
  std::uniform_int_distribution<int> len(0, maxLength);
  // The upper bound is inclusive, hence the - 1. The alphabet must hold at least one character, or
  // the unsigned length would wrap around. A zero cannot be drawn, so c_str() later shows the full
  // text.
  std::uniform_int_distribution<size_t> pick(0, std::strlen(alphabet) - 1);
  std::string s;
  for (int i = len(rng); i > 0; --i) {
    s.push_back(alphabet[pick(rng)]);
  }
  return s;
}

// The bytes 0x80 and 0xE9 check that high bytes are not folded and sort above ASCII, as they do in
// strcasecmp.
const char kCaseAlphabet[] = "aAbBzZ09 .-~{\x7f\x80\xe9";

TEST(StrCaseCompare, DifferentialAgainstStrcasecmp) {
  std::mt19937 rng(1234);
  for (int i = 0; i < 20000; ++i) {
    std::string a = randomText(rng, kCaseAlphabet, 5);
    std::string b = (i % 3 == 0) ? a : randomText(rng, kCaseAlphabet, 5);
    // When i is a multiple of 15, b is a copy of a with just the case of its first letter changed,
    // so the result must be zero. Purely random pairs would seldom reach that case.
    if (i % 5 == 0 && !b.empty()) {
      b[0] = static_cast<char>(isupper(static_cast<unsigned char>(b[0])) ? tolower(b[0]) : toupper(b[0]));
    }
    int ours = _strCaseCompare(a.c_str(), b.c_str());
    int glibc = strcasecmp(a.c_str(), b.c_str());
    ASSERT_EQ((ours > 0) - (ours < 0), (glibc > 0) - (glibc < 0)) << a << " / " << b;
  }
}

TEST(StrCaseCompare3, ComparesAtMostThreeCharacters) {
  struct Case {
    const char* a;
    const char* b;
    bool equal;
  };
  // The comparison ends without a difference as soon as either text ends, so "CO" matches "COM"
  // and both "" and null match a longer text. A zero result therefore does not prove that the two
  // hold the same three characters. "abcd" and "abce" differ in the fourth character, which is not
  // looked at.
  const Case cases[] = {
      {"com1", "COM", true}, {"CO", "COM", true},  {"LPT2", "lpt", true}, {"KBX", "KBD", false},
      {"", "PCI", true},     {nullptr, "X", true}, {"PCI", nullptr, true}, {"PCX", "pci", false},
      {"abcd", "abce", true},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(_strCaseCompare3(c.a, c.b) == 0, c.equal) << (c.a ? c.a : "(null)") << " / " << (c.b ? c.b : "(null)");
  }
}

TEST(StrCaseFind, CasesAndDifferentialAgainstStrcasestr) {
  const char* hay = "Device #12 on PCI";
  // A null or empty needle is found at the start of the text, but a null text gives null even when
  // the needle is null too.
  EXPECT_EQ(_strCaseFind(hay, nullptr), hay);
  EXPECT_EQ(_strCaseFind(hay, ""), hay);
  EXPECT_EQ(_strCaseFind(nullptr, "x"), nullptr);
  EXPECT_EQ(_strCaseFind(nullptr, nullptr), nullptr);
  // The result points into the searched text: "PCI" starts at index 14. The longer "pcie" runs
  // past the end and must not match.
  EXPECT_EQ(_strCaseFind(hay, "pci"), hay + 14);
  EXPECT_EQ(_strCaseFind(hay, "pcie"), nullptr);

  std::mt19937 rng(99);
  for (int i = 0; i < 20000; ++i) {
    // Five characters and needles of at most three make hits, near misses and empty needles
    // frequent.
    std::string h = randomText(rng, "abAB.", 12);
    std::string n = randomText(rng, "abAB.", 3);
    const char* ours = _strCaseFind(h.c_str(), n.c_str());
    const char* glibc = strcasestr(h.c_str(), n.c_str());
    // Comparing the pointers proves that the first occurrence is returned, not merely that one
    // exists.
    ASSERT_EQ(ours, glibc) << h << " / " << n;
  }
}

TEST(ParseHashNumber, Cases) {
  struct Case {
    const char* text;
    int32_t expected;
  };
  // The number follows the first '#', so "#1#2" gives 1, and it ends at the first character that
  // is no digit. A missing '#', no digit after it, or a sign there gives -1. A value too large is
  // held at 0x7fffffff.
  const Case cases[] = {
      {"Device#12", 12}, {"#0", 0},       {"a#-3", -1}, {"no hash", -1}, {"#", -1},
      {"x#7y", 7},       {"#99999999999", 0x7fffffff}, {nullptr, -1}, {"#1#2", 1},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(_parseHashNumber(c.text), c.expected) << (c.text ? c.text : "(null)");
  }
}

TEST(StrToInt, Cases) {
  struct Case {
    const char* text;
    int base;
    bool isUnsigned;
    uint32_t expected;
  };
  // Base 0 takes the base from the prefix: "017" is octal, 1 * 8 + 7 = 15. Bases 1 and 37 lie
  // outside 2 to 36 and give 0. Out-of-range values stop at the limit of the chosen form, while
  // "-1" read as unsigned is negated to 0xFFFFFFFF.
  const Case cases[] = {
      {"0x1A", 0, false, 26},
      {"017", 0, false, 15},
      {"-2147483649", 10, false, 0x80000000u},
      {"-2147483648", 10, false, 0x80000000u},
      {"2147483648", 10, false, 0x7FFFFFFFu},
      {"4294967296", 10, true, 0xFFFFFFFFu},
      {"4294967295", 10, true, 0xFFFFFFFFu},
      {"-1", 10, true, 0xFFFFFFFFu},
      {"no digits", 10, false, 0},
      {"12", 37, false, 0},
      {"12", 1, false, 0},
      {"  \t+42xyz", 10, false, 42},
      {"0X1f", 16, false, 31},
      {"zz", 36, false, 35 * 36 + 35},
      {"1010", 2, false, 10},
      {"0x", 0, false, 0},
      {"99999999999999999999", 10, false, 0x7FFFFFFFu},
      {"-99999999999999999999", 10, false, 0x80000000u},
      {"", 0, false, 0},
  };
  for (const Case& c : cases) {
    // The cast lets one column hold both forms: the signed minimum -2147483648 appears as
    // 0x80000000.
    EXPECT_EQ(static_cast<uint32_t>(_strToInt(c.text, c.base, c.isUnsigned)), c.expected)
        << c.text << " base " << c.base;
  }
  // One step beyond each 64-bit limit: the result stays at the limit instead of wrapping.
  EXPECT_EQ(_strToInt64("-9223372036854775809", 10, false), INT64_MIN);
  EXPECT_EQ(_strToInt64("9223372036854775808", 10, false), INT64_MAX);
  EXPECT_EQ(static_cast<uint64_t>(_strToInt64("18446744073709551616", 10, true)), UINT64_MAX);
  EXPECT_EQ(_strToInt(nullptr, 10, false), 0);
}

// Texts for the number parsers: white space, signs, prefixes, digits of every
// base, letters and junk.
std::string randomNumberText(std::mt19937& rng) {
  static const char* const heads[] = {"", " ", "\t\n ", "+", "-", " -", "0", "0x", "0X", "-0x", "+0"};
  std::uniform_int_distribution<size_t> head(0, sizeof(heads) / sizeof(heads[0]) - 1);
  std::string s = heads[head(rng)];
  // Up to 24 characters are enough to leave 64 bits: 14 digits in base 36 with a non-zero first
  // one make at least 36^13, which is above 2^64. Letters too high for the base end the number
  // early.
  std::string body = randomText(rng, "0123456789abcdefxyzABCFZ", 24);
  // About a quarter of the bodies use octal digits alone, so that the smaller bases also get
  // longer numbers.
  if (rng() % 4 == 0) {
    body = randomText(rng, "01234567", 12);
  }
  // The space must end the number, except where the body before it is empty: then "-" becomes "-
  // 1", a sign with no number behind it.
  if (rng() % 8 == 0) {
    body += " 1";
  }
  return s + body;
}

TEST(StrToInt, DifferentialAgainstGlibc) {
  std::mt19937 rng(4242);
  const int bases[] = {0, 2, 8, 10, 16, 36, 7};
  for (int i = 0; i < 40000; ++i) {
    std::string text = randomNumberText(rng);
    int base = bases[rng() % (sizeof(bases) / sizeof(bases[0]))];
    SCOPED_TRACE(testing::Message() << "'" << text << "' base " << base);

    // 64-bit forms: the same rules as strtoll and strtoull.
    ASSERT_EQ(_strToInt64(text.c_str(), base, false), strtoll(text.c_str(), nullptr, base));
    ASSERT_EQ(static_cast<uint64_t>(_strToInt64(text.c_str(), base, true)),
              strtoull(text.c_str(), nullptr, base));

    // 32-bit signed: strtol's 64-bit result held at the 32-bit limits.
    long wide = strtol(text.c_str(), nullptr, base);
    int32_t expected = wide > INT32_MAX ? INT32_MAX : wide < INT32_MIN ? INT32_MIN : static_cast<int32_t>(wide);
    ASSERT_EQ(_strToInt(text.c_str(), base, false), expected);

    // 32-bit unsigned: glibc's magnitude, all-ones once it leaves 32 bits,
    // negated afterwards as strtoul does.
    const char* p = text.c_str();
    while (isspace(static_cast<unsigned char>(*p))) ++p;
    // The sign is taken off before strtoull runs, because strtoull would negate in 64 bits:
    // "-4294967296" would come back as 0xFFFFFFFF00000000 and its magnitude would be lost.
    bool negative = *p == '-';
    if (*p == '-' || *p == '+') ++p;
    // strtoull sets errno on failure but does not clear it on success, so an ERANGE left by the
    // 64-bit calls above would count as an overflow here.
    errno = 0;
    // glibc would skip white space after the sign again; no number stands there.
    bool noNumber = *p == '-' || *p == '+' || isspace(static_cast<unsigned char>(*p));
    unsigned long long magnitude = noNumber ? 0 : strtoull(p, nullptr, base);
    // Overflow is decided before the sign: "-5" becomes 0xFFFFFFFB, but "-4294967296" stays
    // all-ones and is not negated.
    uint32_t expectedUnsigned = (errno == ERANGE || magnitude > UINT32_MAX)
                                    ? UINT32_MAX
                                    : negative ? 0u - static_cast<uint32_t>(magnitude)
                                               : static_cast<uint32_t>(magnitude);
    ASSERT_EQ(static_cast<uint32_t>(_strToInt(text.c_str(), base, true)), expectedUnsigned);
  }
}

std::string utf8(const char16_t* in, int outSize, int* result) {
  // The buffer is eight bytes longer than the size passed on and filled with 0x7f, so a write past
  // the expected end can be seen.
  std::string out(static_cast<size_t>(outSize > 0 ? outSize : 0) + 8, '\x7f');
  *result = _utf16ToUtf8(out.data(), in, outSize);
  return out;
}

TEST(Utf16ToUtf8, Cases) {
  struct Case {
    std::u16string in;
    int outSize;
    int result;
    std::string bytes;  // what is written, terminator included when there was room
  };
  // The result counts bytes without the terminator. In the swapped case the mark 0xFFFE makes
  // 0x4100 read as 0x0041, 'A'. The lone surrogate writes nothing at all, not even a terminator,
  // whereas the empty text does get one. A character that does not fit is left out whole: after
  // "ab" the euro sign needs three bytes and two are left.
  const Case cases[] = {
      {u"A", 8, 1, std::string("A\0", 2)},
      {std::u16string(u"\xFFFE\x4100", 2), 8, 1, std::string("A\0", 2)},  // swapped order
      {std::u16string(u"\xFEFF" u"B", 2), 8, 1, std::string("B\0", 2)},   // native mark not written
      {std::u16string(u"\xD800" u"A", 2), 8, 0, ""},                      // lone high surrogate
      {u"\U0001F600", 8, 4, std::string("\xF0\x9F\x98\x80\0", 5)},
      {u"\u00e9\u20ac", 8, 5, std::string("\xC3\xA9\xE2\x82\xAC\0", 6)},
      {u"\u007f\u0080\u07ff\u0800\uffff", 16, 1 + 2 + 2 + 3 + 3,
       std::string("\x7f\xc2\x80\xdf\xbf\xe0\xa0\x80\xef\xbf\xbf\0", 12)},
      {u"ab\u20ac", 4, 2, std::string("ab\0", 3)},     // the euro sign does not fit
      {u"abc", 3, 3, "abc"},                            // no room left for the terminator
      {u"abc", 0, 0, ""},
      {u"", 4, 0, std::string("\0", 1)},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << "case with result " << c.result << " size " << c.outSize);
    int result = 0;
    std::string out = utf8(c.in.c_str(), c.outSize, &result);
    EXPECT_EQ(result, c.result);
    EXPECT_EQ(out.substr(0, c.bytes.size()), c.bytes);
    EXPECT_EQ(out[c.bytes.size()], '\x7f') << "nothing written beyond";
  }
  char out[4] = {1, 1, 1, 1};
  // A null on either side gives 0, and the output buffer keeps its old bytes.
  EXPECT_EQ(_utf16ToUtf8(nullptr, u"a", 4), 0);
  EXPECT_EQ(_utf16ToUtf8(out, nullptr, 4), 0);
  EXPECT_EQ(out[0], 1);
}

// glibc's iconv converts valid UTF-16 exactly as the driver does.
TEST(Utf16ToUtf8, DifferentialAgainstIconv) {
  // Naming the byte order keeps iconv from expecting a mark; it matches char16_t in memory on a
  // little-endian machine.
  iconv_t cd = iconv_open("UTF-8", "UTF-16LE");
  ASSERT_NE(cd, reinterpret_cast<iconv_t>(-1));
  std::mt19937 rng(77);
  for (int i = 0; i < 5000; ++i) {
    std::u16string in;
    for (int n = rng() % 12; n > 0; --n) {
      switch (rng() % 5) {
        // Starts at 1, since a zero unit would end the text for the driver, which gets no length,
        // but not for iconv.
        case 0: in.push_back(static_cast<char16_t>(1 + rng() % 0x7f)); break;
        case 1: in.push_back(static_cast<char16_t>(0x80 + rng() % 0x780)); break;
        case 2: in.push_back(static_cast<char16_t>(0x800 + rng() % (0xD800 - 0x800))); break;
        // Ends at 0xFEFE, which keeps out the two byte order marks that the driver treats
        // specially.
        case 3: in.push_back(static_cast<char16_t>(0xE000 + rng() % (0xFEFF - 0xE000))); break;
        default: {
          // Splits a code point above 0xFFFF into a surrogate pair: 0x1F600 less 0x10000 is
          // 0xF600, whose upper bits 0x3D give 0xD83D and whose lower ten bits 0x200 give 0xDE00.
          uint32_t cp = 0x10000 + rng() % 0x100000;
          in.push_back(static_cast<char16_t>(0xD800 + ((cp - 0x10000) >> 10)));
          in.push_back(static_cast<char16_t>(0xDC00 + ((cp - 0x10000) & 0x3FF)));
        }
      }
    }
    // Large enough: at most 11 characters of up to 4 bytes make 44.
    char expected[128];
    char* src = reinterpret_cast<char*>(in.data());
    size_t srcLeft = in.size() * 2;
    char* dst = expected;
    size_t dstLeft = sizeof(expected);
    ASSERT_NE(iconv(cd, &src, &srcLeft, &dst, &dstLeft), static_cast<size_t>(-1));
    // iconv lowers dstLeft by what it writes, so the difference is the length. It adds no
    // terminator; the driver's own is checked separately below.
    size_t expectedLength = sizeof(expected) - dstLeft;

    char out[128];
    int n = _utf16ToUtf8(out, in.c_str(), sizeof(out));
    ASSERT_EQ(static_cast<size_t>(n), expectedLength);
    ASSERT_EQ(std::memcmp(out, expected, expectedLength), 0);
    ASSERT_EQ(out[n], 0);
  }
  iconv_close(cd);
}

TEST(CountedStrings, ConversionsAllocateAndRaiseOnFailure) {
  ANSI_STRING ansi{};
  _toAnsiString(&ansi, u"Velora\u00e9");
  // U+00E9 becomes the single byte 0xE9, not the two bytes of UTF-8. The buffer belongs to the
  // caller, who frees it with the matching Rtl function.
  EXPECT_EQ(std::string(ansi.Buffer, ansi.Length), "Velora\xe9");
  RtlFreeAnsiString(&ansi);

  UNICODE_STRING wide{};
  _toUnicodeString(&wide, "\\Device\\Orvane");
  // Length counts bytes, so it is halved to get the number of UTF-16 units.
  EXPECT_EQ(std::u16string(wide.Buffer, wide.Length / 2), u"\\Device\\Orvane");
  RtlFreeUnicodeString(&wide);

  struct Case {
    std::function<void()> convert;
    uint32_t raised;
  };
  // A counted string holds its length in 16 bits, at most 65535 bytes. 40000 wide units need 80000
  // bytes and 70000 narrow characters are too many already, while 40000 narrow ones fit as input
  // and fail just as a wide result.
  std::u16string longWide(40000, u'w');
  std::string longAnsi(40000, 'a');
  std::string tooLongAnsi(70000, 'a');
  const Case cases[] = {
      // Longer than a counted string describes: refused, not cut.
      {[&] { ANSI_STRING a{}; _toAnsiString(&a, longWide.c_str()); }, 0xD0080106},
      // The Unicode result would exceed 0xFFFF bytes.
      {[&] { UNICODE_STRING u{}; _toUnicodeString(&u, longAnsi.c_str()); }, 0xD00800F0},
      {[&] { UNICODE_STRING u{}; _toUnicodeString(&u, tooLongAnsi.c_str()); }, 0xD0080106},
  };
  // Comparing the count before and after shows that a refused conversion leaves no buffer behind.
  const long before = nt::rtlStringsAllocated();
  for (const Case& c : cases) {
    NTSTATUS status = SehGuard(c.convert);
    EXPECT_EQ(static_cast<uint32_t>(status), c.raised);
    // Index 0 is the latest report, so it must be read before the next case raises.
    ReportedError report = ReportedErrors::recent(0);
    EXPECT_EQ(static_cast<uint32_t>(report.code), c.raised);
    EXPECT_STREQ(report.sourceFile, "cpl\\strclassx");
  }
  EXPECT_EQ(nt::rtlStringsAllocated(), before);
}

}  // namespace
}  // namespace QXC
