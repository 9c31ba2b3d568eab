// The driver's printf dialect: conversions, flags, sizes, widths and precisions,
// truncation, the wide printer, the calendar fields and the format errors.
#include "cpl/vsnprinter.h"

#include "cpl/blockalloc.h"
#include "cpl/errorreport.h"
#include "cpl/filepath.h"
#include "cpl/string.h"

#include <gtest/gtest.h>

#include <climits>
#include <cmath>
#include <cstdarg>
#include <cstring>
#include <string>

namespace QXC {
namespace {

// Formats into a 2048-byte buffer and hands the text back for comparison. The length check holds
// only while the text fits in 2047 characters, because the printer returns the full count even
// when it cuts the text. The longest text the tests here build, 1502 characters for "%.1500f",
// stays below that.
std::string format(const char* fmt, ...) {
  char buffer[2048];
  va_list args;
  va_start(args, fmt);
  const int n = _vsnprintf(buffer, sizeof buffer, fmt, args);
  va_end(args);
  // EXPECT rather than ASSERT, so the text is still returned after a mismatch and the caller's own
  // comparison adds its message. ASSERT would not compile here, as it returns void.
  EXPECT_EQ(n, static_cast<int>(std::strlen(buffer))) << "format " << fmt;
  return buffer;
}

// Returns the raw count without comparing it with the stored text. Tests that cut the text, pass
// size 0 or pass a null buffer need this, since there the two differ or there is no text to
// measure.
int formatInto(char* buffer, size_t size, const char* fmt, ...) {
  va_list args;
  va_start(args, fmt);
  const int n = _vsnprintf(buffer, size, fmt, args);
  va_end(args);
  return n;
}

// Wide counterpart of formatInto. The limit counts char16_t units, terminator included, not bytes.
int wideInto(char16_t* buffer, int32_t limit, const char16_t* fmt, ...) {
  va_list args;
  va_start(args, fmt);
  _VsnPrinterW printer(buffer, limit);
  const int n = printer.print(fmt, args);
  va_end(args);
  return n;
}

std::u16string wideFormat(const char16_t* fmt, ...) {
  char16_t buffer[512];
  va_list args;
  va_start(args, fmt);
  // The limit is the element count of the buffer. sizeof would give 1024, twice what it holds.
  _VsnPrinterW printer(buffer, 512);
  const int n = printer.print(fmt, args);
  va_end(args);
  std::u16string text(buffer);
  EXPECT_EQ(n, static_cast<int>(text.size()));
  return text;
}

// One row for a conversion that reads a single int. 64-bit and pointer arguments need tables of
// their own, because a conversion takes its argument from the va_list by size.
struct IntCase {
  const char* format;
  int value;
  const char* expected;
};

// The short sizes work on the magnitude: 70000 is 65536 + 4464, so %hd prints 4464, and -70000
// prints -4464 with the sign put back. For the same reason %hhd of 200 stays 200 and does not
// become -56. Unsigned conversions cut the bit pattern instead, so %hu of -5 gives 65536 - 5 =
// 65531.
TEST(VsnPrinter, IntegerConversionsOfIntArguments) {
  // Separators fall every 3 decimal, 4 hexadecimal or 8 binary digits, while ':' splits
  // hexadecimal and binary after 8. Zeros from a precision are grouped like digits (%_.5d of 7 is
  // 00_007), but zeros from the fill are not: in %_08d of 1234 the five characters of 1_234 get
  // three plain zeros in front.
  const IntCase cases[] = {
      {"%d", 0, "0"},
      {"%d", -42, "-42"},
      {"%5d", -42, "  -42"},
      {"%05d", -42, "-0042"},
      {"%-5d|", -42, "-42  |"},
      {"%+d", 5, "+5"},
      {"% d", 5, " 5"},
      {"%+d", -5, "-5"},
      {"% +d", 5, "+5"},
      {"%+05d", 5, "+0005"},
      {"%i", 123, "123"},
      {"%d", INT_MIN, "-2147483648"},
      {"%u", -1, "4294967295"},
      {"%u", INT_MIN, "2147483648"},
      {"%o", 8, "10"},
      {"%x", 0xabc, "abc"},
      {"%X", 0xabc, "ABC"},
      {"%x", -1, "ffffffff"},
      {"%b", 5, "101"},
      {"%b", 0, "0"},
      // Alternate forms: prefixes only for non-zero values, always a lower-case x.
      {"%#x", 255, "0xff"},
      {"%#X", 255, "0xFF"},
      {"%#o", 8, "010"},
      {"%#b", 5, "0b101"},
      {"%#x", 0, "0"},
      {"%#o", 0, "0"},
      {"%#08x", 255, "0x0000ff"},
      {"%#8x", 255, "    0xff"},
      {"%#-8x|", 255, "0xff    |"},
      {"%#.4x", 255, "0x00ff"},
      // The sign flags apply to every base.
      {"%+x", 5, "+5"},
      {"% u", 5, " 5"},
      // Precision: minimum digits; a given precision cancels zero fill.
      {"%.0d", 0, ""},
      {"%.d", 0, ""},  // a '.' without digits is precision 0
      {"%.x", 5, "5"},
      {"%.0x", 0, ""},
      {"%5.0d|", 0, "     |"},
      {"%#.0o", 0, ""},
      {"%.3d", 7, "007"},
      {"%.3d", -7, "-007"},
      {"%08.3d", 7, "     007"},
      {"%-08d|", 7, "7       |"},
      {"%.10d", 12345, "0000012345"},
      // Grouping.
      {"%_d", 1234567, "1_234_567"},
      {"%_d", 123, "123"},
      {"%_d", 1234, "1_234"},
      {"%'d", -1234567, "-1'234'567"},
      {"%'x", 0x12345678, "1234'5678"},
      {"%_x", 0x12345, "1_2345"},
      {"%_b", 0x1FF, "1_11111111"},
      {"%_o", 511, "777"},
      {"%_.5d", 7, "00_007"},
      {"%_08d", 1234, "0001_234"},
      {"%:x", 0x12345678, "12345678"},
      {"%:.10x", 0xff, "00:000000ff"},
      {"%:b", 0x1FF, "1:11111111"},
      // Fill characters.
      {"%!*6d", 42, "****42"},
      {"%!*-6d|", 42, "42    |"},
      {"%!*06d", 42, "000042"},
      {"%!05d", 42, "00042"},
      {"%!.6x", 0xab, "....ab"},
      // Sizes: h and hh cut after the sign is taken off.
      {"%hd", 70000, "4464"},
      {"%hd", -1, "-1"},
      {"%hd", -70000, "-4464"},
      {"%hhd", 200, "200"},
      {"%hhd", -56, "-56"},
      {"%hhu", 511, "255"},
      {"%hx", -1, "ffff"},
      {"%hhx", 0x1ff, "ff"},
      {"%hu", -5, "65531"},
      // Handles: 4 or 8 upper-case digits, no sign.
      {"%H", 0x2A, "002A"},
      {"%H", 0xFFFF, "FFFF"},
      {"%H", 0x10000, "00010000"},
      {"%H", 0x12345, "00012345"},
      {"%+H", 5, "0005"},
      {"% H", 5, "0005"},
      {"%08H", 0x2A, "    002A"},
      {"%#H", 0x2A, "0x002A"},
      // Booleans from the low byte.
      {"%B", 0, "false"},
      {"%B", 1, "true"},
      {"%B", 0x100, "false"},
      {"%B", 0x1FF, "true"},
      {"%7B", 1, "   true"},
      {"%-7B|", 2, "true   |"},
      {"%.2B", 1, "tr"},
      {"%!-7B", 0, "--false"},
      // Characters are put directly: no width, no flags.
      {"%c", 'A', "A"},
      {"%5c", 'A', "A"},
      {"%-3c|", 'A', "A|"},
      {"[%c]", 0x141, "[A]"},
  };
  for (const IntCase& c : cases) {
    // The left side is a std::string, so the comparison is by content and not by pointer.
    EXPECT_EQ(format(c.format, c.value), c.expected) << c.format << " of " << c.value;
  }
}

// The last digit chooses st, nd or rd, except that a number ending in 11, 12 or 13 takes th: 111
// gives 111th but 121 gives 121st. The sign plays no part (-1st), and 0 gets no suffix.
TEST(VsnPrinter, OrdinalSuffixOfTheAlternateDecimalForm) {
  const struct {
    int value;
    const char* expected;
  } cases[] = {
      {1, "1st"},     {2, "2nd"},     {3, "3rd"},       {4, "4th"},     {11, "11th"},
      {12, "12th"},   {13, "13th"},   {21, "21st"},     {22, "22nd"},   {23, "23rd"},
      {100, "100th"}, {101, "101st"}, {111, "111th"},   {112, "112th"}, {121, "121st"},
      {122, "122nd"}, {0, "0"},       {1000, "1000th"}, {-1, "-1st"},   {-13, "-13th"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(format("%#d", c.value), c.expected) << c.value;
  }
  // The suffix counts toward the width: "1st" fills three of six places and leaves three for
  // padding. With zero fill the zeros go before the digits, so 3 becomes 0003rd.
  EXPECT_EQ(format("%#6d|", 1), "   1st|");
  EXPECT_EQ(format("%#-6u|", 2), "2nd   |");
  EXPECT_EQ(format("%#06d", 3), "0003rd");
}

// Signed values travel as their uint64_t bit pattern, which the conversion letter then interprets.
// INT64_MIN is the edge case, as its magnitude 2^63 does not fit a signed 64-bit integer.
TEST(VsnPrinter, SixtyFourBitAndPointedToIntegers) {
  const struct {
    const char* format;
    uint64_t value;
    const char* expected;
  } cases[] = {
      {"%ld", static_cast<uint64_t>(INT64_MIN), "-9223372036854775808"},
      {"%lu", UINT64_MAX, "18446744073709551615"},
      {"%zx", 0xDEADBEEFCAFEull, "deadbeefcafe"},
      {"%lX", 0xDEADBEEFCAFEull, "DEADBEEFCAFE"},
      {"%:lx", 0x123456789abcdef0ull, "12345678:9abcdef0"},
      {"%_lx", 0x123456789ull, "1_2345_6789"},
      {"%'ld", 1000000000000ull, "1'000'000'000'000"},
      {"%lo", 01234567012345670ull, "1234567012345670"},
      {"%lb", 0x8000000000000001ull, "1000000000000000000000000000000000000000000000000000000000000001"},
      {"%ld", 0x100000000ull, "4294967296"},
      {"%hld", 0x100000005ull, "5"},  // 'h' then 'l': back to 32 bits
  };
  for (const auto& c : cases) {
    // With 'h' before 'l' only the low 32 bits remain: 0x100000005 is 2^32 + 5 and prints 5.
    EXPECT_EQ(format(c.format, c.value), c.expected) << c.format;
  }

  // Size 128 takes a pointer and prints the 64-bit value it points to.
  const int64_t minusFive = -5;
  const uint64_t ff = 0xff;
  // The same stored bits are read twice. As unsigned, -5 is 2^64 - 5 = 18446744073709551611.
  EXPECT_EQ(format("%lld", &minusFive), "-5");
  EXPECT_EQ(format("%llu", &minusFive), "18446744073709551611");
  // The trailing %d shows that the pointer used up exactly one argument. If it had not, the 7
  // would be misread.
  EXPECT_EQ(format("%llx|%d", &ff, 7), "ff|7");
  // A null pointer prints a marker here and is not dereferenced.
  EXPECT_EQ(format("%lld", static_cast<const int64_t*>(nullptr)), "(null)");
}

// A '*' takes an int from the list ahead of the value, width first and precision second. In
// "%*.*x" with 6, 4 and 0xab, the precision makes 00ab and the width then adds two spaces. A
// negative width means left justification in its absolute size.
TEST(VsnPrinter, WidthAndPrecisionFromArguments) {
  EXPECT_EQ(format("%*d", 5, 42), "   42");
  EXPECT_EQ(format("%*d|", -5, 42), "42   |");
  EXPECT_EQ(format("%.*d", 3, 7), "007");
  EXPECT_EQ(format("%.*d", -1, 7), "7");  // a negative precision is none
  EXPECT_EQ(format("%*.*x", 6, 4, 0xab), "  00ab");
  EXPECT_EQ(format("%.*s", 2, "abc"), "ab");
  EXPECT_EQ(format("%-*s|", 4, "ab"), "ab  |");
}

// A pointer is 16 upper-case digits with a colon in the middle, 17 characters in all, so a width
// of 20 adds three spaces. %p and %P are both expected in upper case.
TEST(VsnPrinter, Pointers) {
  EXPECT_EQ(format("%p", reinterpret_cast<void*>(0x12345678)), "00000000:12345678");
  EXPECT_EQ(format("%P", reinterpret_cast<void*>(0xFFFF800012345678ull)), "FFFF8000:12345678");
  // nullptr passed through the ellipsis arrives as a null void*. Unlike the text conversions, %p
  // prints it as zeros and not as "(null)".
  EXPECT_EQ(format("%p", nullptr), "00000000:00000000");
  EXPECT_EQ(format("%20p|", reinterpret_cast<void*>(0xab)), "   00000000:000000AB|");
  EXPECT_EQ(format("%-20p|", reinterpret_cast<void*>(0xab)), "00000000:000000AB   |");
}

struct FloatCase {
  const char* format;
  double value;
  const char* expected;
};

// The expected texts are the dialect's and differ from the C library's in places. Halves round
// away from zero, so %.0f of 2.5 is 3 where glibc gives 2. %e keeps exponent 0 for values below 1
// (0.001000e+00), and %g prints like %f. Do not regenerate this table with the system printf.
TEST(VsnPrinter, FloatingPoint) {
  const FloatCase cases[] = {
      {"%f", 2.5, "2.500000"},
      {"%.0f", 2.5, "3"},
      {"%.0f", 0.5, "1"},
      {"%.0f", 9.5, "10"},
      {"%.2f", -0.125, "-0.13"},
      {"%.2f", 0.125, "0.13"},
      // Half a unit is added to the exact value, not to a rounded copy of it.
      {"%.1f", 0.25, "0.3"},
      {"%.1f", 2.25, "2.3"},
      {"%.1f", 0.35, "0.3"},    // 0.35 is 0.34999... in binary
      {"%.2f", 9.995, "9.99"},  // 9.99499... in binary
      {"%.1f", 9.96, "10.0"},
      {"%.20f", 0.1, "0.10000000000000000555"},
      {"%f", 1e20, "100000000000000000000.000000"},
      {"%.0f", 123456789012345678.0, "123456789012345680"},
      {"%f", 5e-324, "0.000000"},
      {"%.3f", -0.0004, "-0.000"},
      {"%f", 0.0, "0.000000"},
      {"%e", 12345.678, "1.234567e+04"},
      {"%E", 12345.678, "1.234567E+04"},
      {"%e", 0.5, "0.500000e+00"},
      {"%e", 0.001, "0.001000e+00"},
      {"%e", 5.5, "5.500000e+00"},
      {"%e", 0.0, "0.000000e+00"},
      {"%e", 9.9999999, "1.000000e+01"},
      {"%e", -12.5, "-1.250000e+01"},
      {"%.2e", 1e300, "1.00e+300"},
      {"%.0e", 12345.0, "1e+04"},
      {"%g", 1.5, "1.500000"},
      {"%G", 1.5, "1.500000"},
      {"%08.2f", -1.5, "-0001.50"},
      {"%08.2f", 1.5, "00001.50"},
      {"%10.3f|", 3.14159, "     3.142|"},
      {"%-10.3f|", 3.14159, "3.142     |"},
      {"%-010.3f|", 3.14159, "3.142     |"},
      {"%!*10.1f", 3.14159, "*******3.1"},
      {"%_.2f", 1234567.891, "1_234_567.89"},
      {"%'.0f", 1234567.891, "1'234'568"},
      {"%_.1f", 123.0, "123.0"},
      {"%_.1f", 1234.0, "1_234.0"},
      {"%_e", 12345.678, "1.234567e+04"},
      // '+', ' ' and '#' have no effect on floating-point conversions.
      {"%+f", 1.0, "1.000000"},
      {"% f", 1.0, "1.000000"},
      {"%#.0f", 1.0, "1"},
      {"%f", INFINITY, "inf"},
      {"%f", -INFINITY, "-inf"},
      {"%f", NAN, "nan"},
      {"%G", INFINITY, "INF"},
      {"%06f", INFINITY, "   inf"},
      {"%-6f|", -INFINITY, "-inf  |"},
  };
  for (const FloatCase& c : cases) {
    // A float failure names the format and the value, since several rows share one format and
    // differ only in the value.
    EXPECT_EQ(format(c.format, c.value), c.expected) << c.format << " of " << c.value;
  }
}

TEST(VsnPrinter, FloatingPointExtremes) {
  // The largest double has 309 integer digits, all exact.
  const std::string max = format("%.0f", 1.7976931348623157e308);
  // Together with the checks on the first 20 and last 9 digits, the length shows that digits far
  // beyond the 17 significant ones come from the exact binary value and are not filled with zeros.
  EXPECT_EQ(max.size(), 309u);
  EXPECT_EQ(max.substr(0, 20), "17976931348623157081");
  EXPECT_EQ(max.substr(300), "124858368");
  // The smallest denormal: 2^-1074 has its first significant digit at place 324.
  const std::string tiny = format("%.330f", 4.9406564584124654e-324);
  EXPECT_EQ(tiny.substr(0, 2), "0.");
  // Index 0 is the leading zero and index 1 the point, so decimal place n sits at index n + 1.
  // Place 324 is therefore index 325.
  EXPECT_EQ(tiny.find_first_not_of('0', 2), 325u);
  EXPECT_EQ(tiny.substr(325, 5), "49406");
  // A precision beyond every digit of the value pads with zeros.
  const std::string longFraction = format("%.1500f", 0.5);
  // 1500 decimals plus "0." make 1502 characters.
  EXPECT_EQ(longFraction.size(), 1502u);
  // The search starts at index 3, behind "0.5", so npos means that zeros follow to the end.
  EXPECT_EQ(longFraction.find_first_not_of('0', 3), std::string::npos);
  // Rounding that carries through every digit adds one.
  EXPECT_EQ(format("%.3f", 999.9996), "1000.000");
  // 99999.999 rounds up to 100000, so the carry must also raise the exponent from 4 to 5 and not
  // leave 10.00e+04.
  EXPECT_EQ(format("%.2e", 99999.999), "1.00e+05");
}

TEST(VsnPrinter, Texts) {
  // There is no terminator on purpose. "%.3s" must stop after three characters, since looking for
  // a NUL behind them would read past the array.
  const char unterminated[3] = {'a', 'b', 'c'};
  const struct {
    const char* format;
    const char* text;
    const char* expected;
  } cases[] = {
      {"%s", "abc", "abc"},
      {"%s", "", ""},
      {"%.3s", "abcdef", "abc"},
      {"%.0s", "abc", ""},
      {"%s", nullptr, "(null)"},
      {"%.3s", nullptr, "(nu"},
      {"%8s|", nullptr, "  (null)|"},
      {"%!*6s", "ab", "****ab"},
      {"%6s|", "ab", "    ab|"},
      {"%-6s|", "ab", "ab    |"},
      {"%!*-6s|", "ab", "ab****|"},  // left-justified text pads with the fill character
      {"%6.2s|", "abc", "    ab|"},
      {"%05s", "ab", "   ab"},  // zero fill is for numbers
      {"%1s", "abc", "abc"},
      {"%.3s", unterminated, "abc"},
      {"%hs", "abc", "abc"},
      {"%ls", "abc", "abc"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(format(c.format, c.text), c.expected) << c.format;
  }
}

TEST(VsnPrinter, WideAndDriverStringsInTheNarrowPrinter) {
  EXPECT_EQ(format("%w", u"abc"), "abc");
  // One question mark stands for each 16-bit unit beyond ASCII, not for each character. U+00E9 is
  // one unit and U+1F600 a surrogate pair of two, which gives three.
  EXPECT_EQ(format("%w", u"a\u00e9\U0001F600b"), "a???b");
  EXPECT_EQ(format("%ws", u"abc"), "abcs") << "the narrow printer leaves the s in the text";
  EXPECT_EQ(format("%5.2w|", u"abc"), "   ab|");
  EXPECT_EQ(format("%w", static_cast<const char16_t*>(nullptr)), "(null)");

  // %S and %W take the string's rep() pointer, not its characters. The strings are named objects
  // here, so they outlive the calls that use their reps.
  const _string<char> narrow("driver");
  const _string<char16_t> wide(u"x\u20acy");
  EXPECT_EQ(format("%S|%8S|%-8S|%.3S", narrow.rep(), narrow.rep(), narrow.rep(), narrow.rep()),
            "driver|  driver|driver  |dri");
  EXPECT_EQ(format("%W", wide.rep()), "x?y");
  EXPECT_EQ(format("%S %W", static_cast<void*>(nullptr), static_cast<void*>(nullptr)),
            "(null) (null)");
  // The rep of a default-constructed string prints as empty text, in contrast to the null pointer
  // above. The temporary lives until the end of the full expression, so its rep stays valid during
  // the call.
  EXPECT_EQ(format("%S", _string<char>().rep()), "");
}

// %D takes two arguments, the bytes and a separator text. The width is the number of bytes rather
// than a padding width, and the separator goes between bytes, not after the last one.
TEST(VsnPrinter, HexadecimalDump) {
  const uint8_t bytes[16] = {0x00, 0x11, 0x22, 0x33, 0xAB, 0xCD, 0xEF, 0x7F,
                             0x80, 0x09, 0x10, 0xFE, 0x01, 0x02, 0x03, 0xFF};
  EXPECT_EQ(format("%4D", bytes, ":"), "00:11:22:33");
  // Without a width 16 bytes are dumped, so the array must hold at least that many.
  EXPECT_EQ(format("%D", bytes, ""), "00112233abcdef7f800910fe010203ff");
  EXPECT_EQ(format("%3D", bytes + 4, nullptr), "abcdef");
  // The count for '*' comes first, then the bytes, then the separator. The 9 behind them prints
  // correctly only if all three were taken.
  EXPECT_EQ(format("%*D|%d", 2, bytes, " - ", 9), "00 - 11|9");
  EXPECT_EQ(format("%1D", bytes + 15, ","), "ff");
  EXPECT_EQ(format("%2D", static_cast<const uint8_t*>(nullptr), ":"), "(null)");
}

TEST(VsnPrinter, FilePaths) {
  FilePath path;
  // The drive letter is given in lower case and expected back as C:, while the rest of the path
  // keeps its spelling.
  path.parse("c:\\Windows\\System32\\drivers\\orvane.sys", nullptr);
  FilePath noExtension;
  noExtension.parse("\\\\server\\share\\README", nullptr);
  EXPECT_EQ(format("[%F]", &path), "[C:\\Windows\\System32\\drivers\\orvane.sys]");
  // A path without an extension still prints the dot between name and extension, hence "README."
  // at the end.
  EXPECT_EQ(format("%F|%d", &noExtension, 4), "\\\\server\\share\\README.|4");
  EXPECT_EQ(format("%F", static_cast<FilePath*>(nullptr)), "(null)");
  EXPECT_EQ(wideFormat(u"<%F>", &path), u"<C:\\Windows\\System32\\drivers\\orvane.sys>");

  // Formatting into a caller's buffer allocates nothing, paths included.
  const long before = BlockAllocTesting::liveBlocks();
  // The count of live blocks is taken after both paths are parsed, so their own blocks are part of
  // the baseline. Only the formatting call and its arguments run between failAfter and allowAll;
  // the checks come afterwards so that they do not run under the allocation limit.
  BlockAllocTesting::failAfter(0);
  char buffer[128];
  // The time field and %TQ go together as a 64-bit argument, so the literal is spelled int64_t. A
  // plain int would not match what the conversion reads.
  const int n = formatInto(buffer, sizeof buffer, "%F %S %d %.3f %TQ %p", &path, path.name.rep(), 1,
                           2.5, int64_t{123456789}, nullptr);
  BlockAllocTesting::allowAll();
  EXPECT_EQ(n, static_cast<int>(std::strlen(buffer)));
  EXPECT_EQ(BlockAllocTesting::liveBlocks(), before);
}

TEST(VsnPrinter, ColumnsCountsStopsAndReferences) {
  // %t takes no argument and pads up to an absolute column counted from the start of the text. If
  // the text is already past that column, nothing is added or removed.
  EXPECT_EQ(format("ab%10tX"), "ab        X");
  EXPECT_EQ(format("abcdef%3tX"), "abcdefX");
  EXPECT_EQ(format("abc%!.8t|"), "abc.....|");
  // The second stop counts everything before it: "12" padded to 6, the bar and the x make 8, so
  // two spaces lead to column 10.
  EXPECT_EQ(format("%d%6t|%s%10t|", 12, "x"), "12    |x  |");

  // Both start at -1, a count that %n cannot store, so a skipped store would show up.
  int32_t n1 = -1, n2 = -1;
  EXPECT_EQ(format("abc%ndef%n", &n1, &n2), "abcdef");
  EXPECT_EQ(n1, 3);
  EXPECT_EQ(n2, 6);
  EXPECT_EQ(format("x%n", static_cast<int32_t*>(nullptr)), "x");

  char buffer[8];
  // %L ends the text where it stands. The b behind it is neither stored nor counted, so the result
  // is 1.
  EXPECT_EQ(formatInto(buffer, sizeof buffer, "a%Lb"), 1);
  EXPECT_STREQ(buffer, "a");
  EXPECT_EQ(format("%d%L%d", 1, 2), "1");

  EXPECT_EQ(format("%%|100%%"), "%|100%");
  // Numbered references have no effect: arguments are taken in order.
  EXPECT_EQ(format("%$2d-%$1d", 1, 2), "1-2");
  // A named reference takes no argument and prints its name.
  EXPECT_EQ(format("%$(hEvent)H|%d", 5), "hEvent|5");
  // The four bracket pairs (), <>, [] and {} all enclose a name. Width and justification apply to
  // the name itself, and the final %d receives the first real argument.
  EXPECT_EQ(format("%$<x>5s|%$[y]-3d|%${z}TY|%d", 7), "    x|y  |z|7");
  int32_t untouched = 42;
  // With a name, %n neither prints nor stores. The 3 comes first in the list because the named
  // conversion must leave it for %d.
  EXPECT_EQ(format("%$(n)n%d", 3, &untouched), "3");
  EXPECT_EQ(untouched, 42);
}

TEST(VsnPrinter, StoresAtMostLimitMinusOneAndCountsEverything) {
  // Size 1 has room for the terminator alone, and 7 is the exact fit for six characters. The
  // returned count stays 6 for each size.
  const struct {
    size_t size;
    const char* stored;
  } cases[] = {{1, ""}, {2, "a"}, {4, "abc"}, {6, "abcde"}, {7, "abcdef"}, {50, "abcdef"}};
  for (const auto& c : cases) {
    char buffer[64];
    // The Z pattern makes a write at or beyond the given size visible in the loop below.
    std::memset(buffer, 'Z', sizeof buffer);
    EXPECT_EQ(formatInto(buffer, c.size, "abc%s", "def"), 6);
    EXPECT_STREQ(buffer, c.stored) << c.size;
    for (size_t i = c.size; i < sizeof buffer; ++i) ASSERT_EQ(buffer[i], 'Z') << c.size << " " << i;
  }
  char untouched = 'Z';
  // With size 0 not even a terminator may be written, because the buffer has no byte for it.
  EXPECT_EQ(formatInto(&untouched, 0, "abcdef"), 6);
  EXPECT_EQ(untouched, 'Z');
  EXPECT_EQ(formatInto(nullptr, 0, "abcdef"), 6);
  EXPECT_EQ(formatInto(nullptr, 100, "abc%5d", 1), 8) << "a null buffer only measures";
  // Conversions that do not fit still count.
  char small[4];
  // The count is 10 for the padded 1, 1 for the bar and 5 for 2.000, together 16. Only the first
  // three of the nine padding spaces are stored.
  EXPECT_EQ(formatInto(small, sizeof small, "%10d|%.3f", 1, 2.0), 16);
  EXPECT_STREQ(small, "   ");
}

TEST(VsnPrinter, FixedFieldHelpers) {
  using Helper = int (*)(char*, const char*, ...);
  // The size in each row includes the terminator, so a helper keeps at most size - 1 characters.
  const struct {
    Helper helper;
    int size;
  } cases[] = {{printToBuffer16, 16},  {printToBuffer18, 18},  {printToBuffer32, 32},
               {printToBuffer48, 48},  {printToBuffer64, 64},  {printToBuffer80, 80},
               {printToBuffer256, 256}};
  for (const auto& c : cases) {
    char buffer[300];
    std::memset(buffer, 'Z', sizeof buffer);
    // 290 letters and 5 digits make 295, more than the largest field of 256, so each helper has to
    // cut. The 300-byte buffer still leaves room to check the byte behind the field.
    EXPECT_EQ(c.helper(buffer, "%s%d", std::string(290, 'a').c_str(), 12345), 295);
    EXPECT_EQ(std::strlen(buffer), static_cast<size_t>(c.size - 1)) << c.size;
    EXPECT_EQ(buffer[c.size], 'Z') << c.size;
  }
  char mac[18];
  // Six pairs of digits and five colons are 17 characters, which with the terminator fill the 18
  // bytes exactly.
  EXPECT_EQ(printToBuffer18(mac, "%02x:%02x:%02x:%02x:%02x:%02x", 0x00, 0x1b, 0x21, 0x0a, 0x0b, 0x0c), 17);
  EXPECT_STREQ(mac, "00:1b:21:0a:0b:0c");
}

TEST(VsnPrinter, FormatIntoANewString) {
  const _string<char> s = _string<char>::format("%d-%s-%B", 5, "x", 1);
  EXPECT_STREQ(s.c_str(), "5-x-true");
  EXPECT_EQ(s.length(), 8);
  // The result is 301 characters long, 299 spaces followed by "7|", so the string has to be sized
  // from the formatted length.
  const _string<char> wide = _string<char>::format("%300d|", 7);
  EXPECT_EQ(wide.length(), 301);
  EXPECT_EQ(std::string(wide.c_str()), std::string(299, ' ') + "7|");
  // The spare capacity is limited to four characters, so the string may not be given a generously
  // oversized block.
  EXPECT_LE(wide.capacity() - wide.length(), 4);
  const _string<char> empty = _string<char>::format("");
  EXPECT_EQ(empty.length(), 0);
  EXPECT_STREQ(empty.c_str(), "");
}

struct FormatError {
  const char* format;
  const char* expected;
};

// Each row is called with the single argument 5. Rows with a %d behind the bad conversion print 5
// only if the dropped conversion took no argument; its flags and width vanish with it, as in
// "%-5q|%d".
TEST(VsnPrinter, FormatErrorsAreReportedAndDropped) {
  const FormatError cases[] = {
      // Unknown letters are dropped and take no argument.
      {"%q", ""},
      {"a%qb", "ab"},
      {"%q%d", "5"},
      {"%~d", "d"},
      {"%{%d", "5"},
      {"%-5q|%d", "|5"},
      {"%%%y%d", "%5"},
      // A format that ends inside a conversion ends the text there.
      {"x%", "x"},
      {"x%-", "x"},
      {"x%5", "x"},
      {"x%.", "x"},
      {"x%l", "x"},
      {"x%!", "x"},
      {"x%$(abc", "x"},
      {"x%#0", "x"},
  };
  for (const FormatError& c : cases) {
    // The error record outlives a call, so it is cleared for each row. Otherwise the count of 1
    // would fail from the second row on.
    ReportedErrors::clear();
    EXPECT_EQ(format(c.format, 5), c.expected) << c.format;
    // ASSERT, because the lines below read the most recent entry and need one to exist.
    ASSERT_EQ(ReportedErrors::count(), 1) << c.format;
    const ReportedError e = ReportedErrors::recent(0);
    EXPECT_EQ(e.code, 0x10210000) << c.format;
    EXPECT_STREQ(e.message, "Unterminated format string");
    EXPECT_STREQ(e.sourceFile, "cpl\\vsnprinter");
    // Unknown letters and formats that end too early are expected with the same code, message,
    // source name and line number, so the report does not tell the two apart.
    EXPECT_EQ(e.line, 849);
  }

  // A time conversion without its field letter.
  ReportedErrors::clear();
  EXPECT_EQ(format("a%T", int64_t{0}), "a");
  EXPECT_EQ(ReportedErrors::count(), 1);

  // Well-formed formats report nothing.
  ReportedErrors::clear();
  // The returned text is ignored, but format still checks its length. %% and %t take no argument,
  // so the last two values belong to %B and %H.
  format("%d %s %f %TY %p %% %t %B %H", 1, "s", 1.0, int64_t{0}, nullptr, 1, 2);
  EXPECT_EQ(ReportedErrors::count(), 0);
}

// --- wide printer ---------------------------------------------------------------

TEST(VsnPrinterWide, ConversionsInSixteenBitUnits) {
  // Plain %s means 16-bit text in this printer, and 'h' selects 8-bit text.
  EXPECT_EQ(wideFormat(u"%s|%hs", u"a\u20acb", "ab"), u"a\u20acb|ab");
  // The two bytes of the UTF-8 sequence are handled separately, so each becomes its own question
  // mark.
  EXPECT_EQ(wideFormat(u"%hs", "a\xc3\xa9"), u"a??") << "8-bit text beyond ASCII";
  EXPECT_EQ(wideFormat(u"%ws|%w", u"x\u20ac", u"y"), u"x\u20ac|y") << "s belongs to %ws";
  EXPECT_EQ(wideFormat(u"%5s|%-5.2s|", u"ab", u"xyz"), u"   ab|xy   |");
  EXPECT_EQ(wideFormat(u"%s", static_cast<const char16_t*>(nullptr)), u"(null)");
  EXPECT_EQ(wideFormat(u"%c%c", 0x20AC, 'A'), u"\u20acA");

  const _string<char16_t> wide(u"w\u00fcde");
  const _string<char> narrow("nar");
  EXPECT_EQ(wideFormat(u"%S|%hS|%W", wide.rep(), narrow.rep(), wide.rep()), u"w\u00fcde|nar|w\u00fcde");

  // One 'l' is a 32-bit long here; two give 64 bits.
  EXPECT_EQ(wideFormat(u"%ld", int64_t{0x100000005}), u"5");
  // %lld takes the 64-bit value itself, 2^32 + 5, whereas the narrow printer expects a pointer for
  // the same letters.
  EXPECT_EQ(wideFormat(u"%lld", int64_t{0x100000005}), u"4294967301");
  EXPECT_EQ(wideFormat(u"%5d|%#x|%_d|%p", -42, 255, 1234567, reinterpret_cast<void*>(0x1234)),
            u"  -42|0xff|1_234_567|00000000:00001234");
  EXPECT_EQ(wideFormat(u"%.2f|%e", 2.5, 12345.678), u"2.50|1.234567e+04");
  EXPECT_EQ(wideFormat(u"%B %H", 1, 0x2A), u"true 002A");
  const uint8_t bytes[3] = {1, 2, 0xfe};
  // The separator is a 16-bit text here, matching the format, while the dumped data remain bytes.
  EXPECT_EQ(wideFormat(u"%3D", bytes, u"\u00b7"), u"01\u00b702\u00b7fe");
  EXPECT_EQ(wideFormat(u"ab%6tX"), u"ab    X");
  EXPECT_EQ(wideFormat(u"%!\u00e95d", 7), u"\u00e9\u00e9\u00e9\u00e97") << "fill up to 0xFF";
  EXPECT_EQ(wideFormat(u"%!\u25003d", 7), u"??7") << "the fill character has 8 bits";
  EXPECT_EQ(wideFormat(u"%$(na\u20ac)d|%d", 3), u"na\u20ac|3");
  const int64_t ticks = _fieldsToTime(2024, 2, 29, 12, 0, 0, 0);
  // Each time field takes its own argument, so the same ticks are passed four times.
  EXPECT_EQ(wideFormat(u"%TY-%Tm-%Td %TA", ticks, ticks, ticks, ticks), u"2024-02-29 Thursday");

  ReportedErrors::clear();
  EXPECT_EQ(wideFormat(u"a%\u4e00b|x%"), u"ab|x");
  // One report is for the unknown letter U+4E00 and one for the lone % at the end. Printing goes
  // on after the first, as the "b|x" in the result shows.
  EXPECT_EQ(ReportedErrors::count(), 2);
}

TEST(VsnPrinterWide, TruncatesAndMeasures) {
  char16_t buffer[8];
  std::fill(std::begin(buffer), std::end(buffer), u'Z');
  EXPECT_EQ(wideInto(buffer, 4, u"abc%s", u"def"), 6);
  EXPECT_EQ(std::u16string(buffer), u"abc");
  // The limit of 4 covers three units and the terminator, so index 4 must keep its fill value.
  EXPECT_EQ(buffer[4], u'Z');
  EXPECT_EQ(wideInto(nullptr, 0, u"abcdef"), 6);
  EXPECT_EQ(wideInto(buffer, 0, u"x"), 1);
  // The 'a' is left over from the first call above, so this check depends on the order of the
  // calls.
  EXPECT_EQ(buffer[0], u'a') << "limit 0 stores nothing";
}

// --- calendar fields ----------------------------------------------------------------

TEST(VsnPrinterTime, CalendarFields) {
  // Thursday 2024-02-29 13:05:09.123 and 4567 ticks.
  const int64_t t = _fieldsToTime(2024, 2, 29, 13, 5, 9, 123) + 4567;
  // A tick is 100 ns, so the 4567 ticks added to t stay below one millisecond and show up as the
  // last group of %Ts. %Tj counts from zero: 31 + 29 - 1 = 59. %TU counts weeks from Sunday, (59 +
  // 7 - 4) / 7 = 8, and %TW from Monday, (59 + 7 - 3) / 7 = 9.
  const struct {
    const char* format;
    const char* expected;
  } cases[] = {
      {"%TA", "Thursday"}, {"%Ta", "Thu"}, {"%TB", "February"}, {"%Tb", "Feb"},
      {"%Tc", "Thu Feb 29 13:05:09 2024"}, {"%TC", "20"}, {"%TD", "02/29/24"},
      {"%Tx", "29.02.24"}, {"%Td", "29"}, {"%Te", "29"}, {"%TH", "13"}, {"%TI", "01"},
      {"%TM", "05"}, {"%TS", "09"}, {"%TT", "13:05:09"}, {"%TX", "13:05:09"},
      {"%Tj", "059"}, {"%Tm", "02"}, {"%Tp", "PM"}, {"%Tr", "PM"}, {"%Tu", "04"},
      {"%Tw", "04"}, {"%Ty", "24"}, {"%TY", "2024"}, {"%TZ", "MET"}, {"%TG", "(n/a)"},
      {"%TV", "(n/a)"}, {"%Tg", "(n/a)"}, {"%Ti", "2024-02-29"}, {"%Tt", "13:05:09"},
      {"%Ts", "13:05:09.123.4567"}, {"%Tf", "2024-02-29T13:05:09"},
      {"%Tq", "2024-02-29 13:05:09"}, {"%TQ", "2024-02-29 13:05:09.123.4567"},
      {"%TU", "08"}, {"%TW", "09"}, {"%Tk", ""}, {"%T!", ""},
      {"%12TA|", "    Thursday|"}, {"%-5Ta|", "Thu  |"}, {"%.2TB", "Fe"},
      {"%!012TY", "000000002024"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(format(c.format, t), c.expected) << c.format;
  }
  // The three fields do not share one argument; each reads its own copy of t.
  EXPECT_EQ(format("%TY-%Tm-%Td", t, t, t), "2024-02-29");
}

TEST(VsnPrinterTime, SpecialValuesAndEdges) {
  // The time value 0 is "no time" for the combined date and time fields.
  const struct {
    // Only the combined fields go empty for 0, and the literal T or space between date and time
    // remains. The single fields still print the start of the epoch, Monday 1601-01-01.
    const char* format;
    const char* expected;
  } zero[] = {{"[%Ti]", "[]"},     {"[%Tt]", "[]"},     {"[%Ts]", "[]"},    {"[%Tq]", "[]"},
              {"[%Tf]", "[T]"},    {"[%TQ]", "[ ]"},    {"%TY", "1601"},    {"%TA", "Monday"},
              {"%Tj", "000"},      {"%Tp", "AM"},       {"[%Te]", "[ 1]"},  {"%TD", "01/01/01"},
              {"%TI", "12"},       {"%Tw", "01"},       {"%Tu", "01"}};
  for (const auto& c : zero) {
    EXPECT_EQ(format(c.format, int64_t{0}), c.expected) << c.format;
  }

  // These rows sit on boundaries: noon and midnight both print as hour 12, 2000 is a leap year and
  // 2100 is not, and 9999 is the last tick of a millisecond. 2024-01-06 is a Saturday in
  // Sunday-based week 0, and the Sunday after it starts week 1.
  const struct {
    int64_t ticks;
    const char* format;
    const char* expected;
  } cases[] = {
      {_fieldsToTime(2023, 1, 1, 8, 0, 0, 0), "%Tj", "000"},
      {_fieldsToTime(2024, 12, 31, 0, 0, 0, 0), "%Tj", "365"},
      {_fieldsToTime(2023, 12, 31, 0, 0, 0, 0), "%Tj", "364"},
      {_fieldsToTime(2024, 6, 1, 12, 0, 0, 0), "%Tp", "PM"},
      {_fieldsToTime(2024, 6, 1, 11, 59, 59, 999), "%Tp", "AM"},
      {_fieldsToTime(2024, 6, 1, 12, 0, 0, 0), "%TI", "12"},
      {_fieldsToTime(2024, 6, 1, 0, 30, 0, 0), "%TI", "12"},
      {_fieldsToTime(2024, 6, 5, 0, 0, 0, 0), "[%Te]", "[ 5]"},
      {_fieldsToTime(2024, 6, 15, 0, 0, 0, 0), "[%Te]", "[15]"},
      {_fieldsToTime(2000, 2, 29, 0, 0, 0, 0), "%Ti %TA", "2000-02-29 Tuesday"},
      {_fieldsToTime(2100, 3, 1, 0, 0, 0, 0), "%Ti %Tj", "2100-03-01 059"},
      {_fieldsToTime(1970, 1, 1, 0, 0, 0, 0), "%Tf %Ta", "1970-01-01T00:00:00 Thu"},
      {_fieldsToTime(2024, 1, 7, 0, 0, 0, 0), "%TU %TW %Tw", "01 01 00"},
      {_fieldsToTime(2024, 1, 6, 0, 0, 0, 0), "%TU %TW", "00 01"},
      {1, "%Ts", "00:00:00.000.0001"},
      {_fieldsToTime(1999, 12, 31, 23, 59, 59, 999) + 9999, "%TQ", "1999-12-31 23:59:59.999.9999"},
  };
  for (const auto& c : cases) {
    // The ticks are passed three times to cover the rows with several fields. Arguments that a
    // format does not use are ignored.
    EXPECT_EQ(format(c.format, c.ticks, c.ticks, c.ticks), c.expected) << c.format;
  }
}

}  // namespace
}  // namespace QXC
