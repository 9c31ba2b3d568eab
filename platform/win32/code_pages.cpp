// The code pages of the application's kernel32.dll.
#include "win32/code_pages.h"
#include "win32/device_io.h"

#include <iconv.h>

#include <array>
#include <cstring>
#include <mutex>
#include <vector>

namespace {

constexpr char16_t kReplacement = 0xFFFD;      // an invalid UTF-8 sequence
constexpr char16_t kDbcsDefault = 0x30FB;      // an undefined Shift-JIS character
// Zero is also the code of U+0000, so byte 0 needs its own handling wherever this marker is
// tested.
constexpr char16_t kUnmapped = 0;              // no byte sequence for the unit
constexpr uint8_t kDefaultChar = '?';

// A code page read from iconv: what each byte (or lead and trail byte)
// means, and the bytes of each unit back.
struct CodePage {
  // The number that codePageTable() matches, never an alias such as CP_ACP.
  uint32_t number = 0;
  bool doubleByte = false;
  // A lead byte's entry holds kDbcsDefault and is no mapping of its own; decodePage() goes to
  // pairs for those bytes.
  std::array<char16_t, 256> single{};
  std::array<bool, 256> lead{};
  // Stays empty for a single-byte page, so it may be indexed only after doubleByte and lead have
  // been checked.
  std::vector<char16_t> pairs;             // lead * 256 + trail
  std::vector<uint16_t> reverse;           // unit -> byte (or lead << 8 | trail); 0 unmapped
  // Tells a unit that really maps to byte 0 (U+0000) from one without any mapping, as reverse
  // holds 0 for both.
  std::vector<bool> reverseMapped;
};

// One character of iconv's converter, or 0 when it has none.
char16_t decodeOne(iconv_t converter, const char* bytes, size_t count) {
  // Puts the converter back into its initial state. It is reused for every byte and pair, and a
  // failed or incomplete sequence must not influence the next one.
  iconv(converter, nullptr, nullptr, nullptr, nullptr);
  char16_t unit[2] = {};
  char* in = const_cast<char*>(bytes);
  size_t inLeft = count;
  char* out = reinterpret_cast<char*>(unit);
  size_t outLeft = sizeof unit;
  // Input left over counts as a failure too, so a sequence that iconv takes only in part gets no
  // mapping. The buffer has room for two units; exactly one was written when 2 of its 4 bytes
  // remain.
  if (iconv(converter, &in, &inLeft, &out, &outLeft) == size_t(-1) || inLeft != 0) return kUnmapped;
  // Only characters of the basic plane are in these code pages.
  return outLeft == 2 ? unit[0] : kUnmapped;
}

// The first bytes recorded for a unit win and later duplicates are ignored, so the order of the
// calls decides which encoding wideToPage() produces.
void addReverse(CodePage& page, char16_t unit, uint16_t bytes) {
  if (unit == kUnmapped || page.reverseMapped[unit]) return;
  page.reverse[unit] = bytes;
  page.reverseMapped[unit] = true;
}

// Builds both directions in one go: first the decoding tables from iconv, then the reverse table
// from those. If iconv lacks the page, single bytes stand for their own values and every pair
// stays unmapped.
CodePage readCodePage(uint32_t number, const char* iconvName, bool doubleByte) {
  CodePage page;
  page.number = number;
  page.doubleByte = doubleByte;
  page.reverse.assign(0x10000, 0);
  page.reverseMapped.assign(0x10000, false);
  iconv_t converter = iconv_open("UTF-16LE", iconvName);
  for (int b = 0; b < 256; ++b) {
    const char byte = char(b);
    char16_t unit = converter != iconv_t(-1) ? decodeOne(converter, &byte, 1) : kUnmapped;
    // Bytes iconv leaves undefined mean their own value, as Windows has them.
    if (unit == kUnmapped && b != 0) unit = char16_t(b);
    page.single[size_t(b)] = unit;
  }
  if (doubleByte) {
    page.pairs.assign(0x10000, kUnmapped);
    // Lead bytes are 0x81 to 0x9F and 0xE0 to 0xFC. The gap between them, 0xA0 to 0xDF, stays
    // single-byte.
    for (int b = 0x81; b <= 0xFC; ++b) page.lead[size_t(b)] = b <= 0x9F || b >= 0xE0;
    for (int l = 0; l < 256; ++l) {
      if (!page.lead[size_t(l)]) continue;
      page.single[size_t(l)] = kDbcsDefault;
      for (int t = 0x40; t <= 0xFC; ++t) {
        const char pair[2] = {char(l), char(t)};
        page.pairs[size_t(l * 256 + t)] = converter != iconv_t(-1) ? decodeOne(converter, pair, 2) : kUnmapped;
      }
    }
  }
  if (converter != iconv_t(-1)) iconv_close(converter);
  // Single bytes are entered before pairs, so a unit that has both encodings gets the shorter one.
  // Lead bytes are left out; otherwise kDbcsDefault would map back to a lone lead byte.
  for (int b = 0; b < 256; ++b) {
    if (!page.lead[size_t(b)]) addReverse(page, page.single[size_t(b)], uint16_t(b));
  }
  // addReverse() skips unit 0, so U+0000 is entered by hand. Without this a terminator would be
  // converted to the default character.
  page.reverse[0] = 0;
  page.reverseMapped[0] = true;
  if (doubleByte) {
    // Runs in ascending order, so of several pairs for one unit the lowest is kept.
    for (int i = 0; i < 0x10000; ++i) addReverse(page, page.pairs[size_t(i)], uint16_t(i));
  }
  return page;
}

// Gives the table of a page number, or null for a number without one, which includes CP_UTF8. The
// tables are built together on the first call, under call_once, and are neither changed nor freed
// afterwards, so the pointer stays valid and can be read from several threads.
const CodePage* codePageTable(uint32_t number) {
  static std::once_flag once;
  static CodePage* pages[3];
  std::call_once(once, [] {
    pages[0] = new CodePage(readCodePage(1252, "CP1252", false));
    pages[1] = new CodePage(readCodePage(437, "IBM437", false));
    pages[2] = new CodePage(readCodePage(932, "CP932", true));
  });
  for (CodePage* page : pages) {
    if (page->number == number) return page;
  }
  return nullptr;
}

// The output side of a conversion: units written while they fit; a unit
// that does not fit marks the overflow.
template <typename Unit>
struct Sink {
  Unit* output;
  int32_t capacity;  // 0: only counting
  int32_t count = 0;
  bool overflow = false;

  // Returns false at the first unit that does not fit; the caller then stops. With capacity 0 the
  // output pointer is not touched, so it may be null.
  bool put(Unit unit) {
    if (capacity != 0) {
      if (count >= capacity) {
        overflow = true;
        return false;
      }
      output[count] = unit;
    }
    ++count;
    return true;
  }
};

// One character of UTF-8 at in[*at]: its code point, or kReplacement for
// a sequence that is invalid there. The bytes up to the one that shows the
// sequence invalid are taken with it: a byte that cannot continue it, or
// the first trail byte of an overlong form, a surrogate or a value beyond
// U+10FFFF (a four-byte form beyond it stops before its second trail byte).
uint32_t decodeUtf8(const uint8_t* in, int32_t length, int32_t* at, bool* invalid) {
  const uint8_t lead = in[(*at)++];
  if (lead < 0x80) return lead;
  int trails;
  // 0xC0 and 0xC1 could only start overlong forms and 0xF5 upwards only values beyond U+10FFFF, so
  // they are invalid by themselves.
  if (lead >= 0xC2 && lead <= 0xDF) {
    trails = 1;
  } else if (lead >= 0xE0 && lead <= 0xEF) {
    trails = 2;
  } else if (lead >= 0xF0 && lead <= 0xF4) {
    trails = 3;
  } else {
    *invalid = true;
    return kReplacement;
  }
  // Keeps the payload bits of the lead: 5, 4 or 3 for one, two or three trail bytes. For E2 82 AC
  // the value goes 0x2, 0x82, 0x20AC.
  uint32_t value = lead & (0x7F >> (trails + 1));
  for (int i = 0; i < trails; ++i) {
    // The offending byte is not consumed, so it is decoded next as the start of a character. A
    // sequence cut off by the end of the input ends here too.
    if (*at >= length || (in[*at] & 0xC0) != 0x80) {
      *invalid = true;
      return kReplacement;
    }
    const uint32_t next = (value << 6) | (in[*at] & 0x3F);
    // For F4 90 80 the value after the first trail byte is 0x110, and this step would make it
    // 0x4400, which is 0x110000 >> 6, so it stops with the last two bytes unread.
    if (trails == 3 && i == 1 && next >= (0x110000 >> 6)) {
      *invalid = true;
      return kReplacement;
    }
    ++*at;
    value = next;
    // The first trail byte already decides: E0 80 gives 0, below 0x20, and F0 8F gives 0xF, below
    // 0x10. ED A0 gives 0x360, the start of the surrogate range. Here that trail byte has been
    // consumed.
    const bool overlong = (trails == 2 && i == 0 && value < 0x20) || (trails == 3 && i == 0 && value < 0x10);
    const bool surrogate = trails == 2 && i == 0 && value >= (0xD800 >> 6) && value <= (0xDFFF >> 6);
    if (overlong || surrogate) {
      *invalid = true;
      return kReplacement;
    }
  }
  return value;
}

// Returns the number of units, or 0 with the last error set. An invalid sequence becomes U+FFFD
// unless the flags make it an error.
int32_t utf8ToWide(DWORD flags, const char* input, int32_t length, WCHAR* output, int32_t capacity) {
  Sink<WCHAR> sink{output, capacity};
  bool invalid = false;
  const auto* in = reinterpret_cast<const uint8_t*>(input);
  int32_t at = 0;
  while (at < length) {
    const uint32_t c = decodeUtf8(in, length, &at, &invalid);
    // Beyond the basic plane a character takes two units: U+1F600 less 0x10000 is 0xF600, which
    // gives 0xD83D and 0xDE00.
    if (c >= 0x10000) {
      if (!sink.put(WCHAR(0xD800 + ((c - 0x10000) >> 10)))) break;
      // A low surrogate that no longer fits is dropped when the input ends.
      if (!sink.put(WCHAR(0xDC00 + ((c - 0x10000) & 0x3FF)))) {
        if (at >= length) sink.overflow = false;
        break;
      }
    } else if (!sink.put(WCHAR(c))) {
      break;
    }
  }
  // Overflow is reported ahead of invalid input. Both are known only after the loop, so the output
  // may already hold units when 0 is returned.
  if (sink.overflow) {
    SetLastError(ERROR_INSUFFICIENT_BUFFER);
    return 0;
  }
  if (invalid && (flags & MB_ERR_INVALID_CHARS) != 0) {
    SetLastError(ERROR_NO_UNICODE_TRANSLATION);
    return 0;
  }
  return sink.count;
}

// One character of the code page at in[*at]; undefined ones are the code
// page's default (and invalid).
char16_t decodePage(const CodePage& page, const uint8_t* in, int32_t length, int32_t* at, bool* invalid) {
  const uint8_t b = in[(*at)++];
  if (!page.doubleByte || !page.lead[b]) return page.single[b];
  // A lead byte at the end or before a zero is consumed alone, so the zero is still converted as
  // the terminator.
  if (*at >= length || in[*at] == 0) {
    *invalid = true;
    return kDbcsDefault;
  }
  // The trail byte is consumed even if the pair turns out to be undefined; such a pair yields one
  // default character, not two.
  const char16_t unit = page.pairs[size_t(b) * 256 + in[(*at)++]];
  if (unit == kUnmapped) {
    *invalid = true;
    return kDbcsDefault;
  }
  return unit;
}

int32_t pageToWide(const CodePage& page, DWORD flags, const char* input, int32_t length, WCHAR* output,
                   int32_t capacity) {
  const auto* in = reinterpret_cast<const uint8_t*>(input);
  if ((flags & MB_ERR_INVALID_CHARS) != 0) {
    // Checked before anything is written.
    bool invalid = false;
    for (int32_t at = 0; at < length && !invalid;) decodePage(page, in, length, &at, &invalid);
    if (invalid) {
      SetLastError(ERROR_NO_UNICODE_TRANSLATION);
      return 0;
    }
  }
  Sink<WCHAR> sink{output, capacity};
  bool invalid = false;
  // Without MB_ERR_INVALID_CHARS the invalid mark is ignored here and the default characters
  // simply stay in the output.
  for (int32_t at = 0; at < length;) {
    if (!sink.put(decodePage(page, in, length, &at, &invalid))) break;
  }
  if (sink.overflow) {
    SetLastError(ERROR_INSUFFICIENT_BUFFER);
    return 0;
  }
  return sink.count;
}

int32_t wideToUtf8(DWORD flags, const WCHAR* input, int32_t length, char* output, int32_t capacity) {
  Sink<char> sink{output, capacity};
  bool invalid = false;
  for (int32_t i = 0; i < length && !sink.overflow; ++i) {
    uint32_t c = input[i];
    // A high surrogate is joined only with a low one directly after it, and ++i takes that second
    // unit: 0xD83D 0xDE00 gives 0x1F600. Any other surrogate becomes U+FFFD, three bytes long.
    if (c >= 0xD800 && c <= 0xDBFF && i + 1 < length && input[i + 1] >= 0xDC00 && input[i + 1] <= 0xDFFF) {
      c = 0x10000 + ((c - 0xD800) << 10) + (input[++i] - 0xDC00);
    } else if (c >= 0xD800 && c <= 0xDFFF) {
      invalid = true;
      c = kReplacement;
    }
    uint8_t bytes[4];
    int n;
    if (c < 0x80) {
      bytes[0] = uint8_t(c);
      n = 1;
    } else if (c < 0x800) {
      bytes[0] = uint8_t(0xC0 | (c >> 6));
      bytes[1] = uint8_t(0x80 | (c & 0x3F));
      n = 2;
    } else if (c < 0x10000) {
      bytes[0] = uint8_t(0xE0 | (c >> 12));
      bytes[1] = uint8_t(0x80 | ((c >> 6) & 0x3F));
      bytes[2] = uint8_t(0x80 | (c & 0x3F));
      n = 3;
    } else {
      bytes[0] = uint8_t(0xF0 | (c >> 18));
      bytes[1] = uint8_t(0x80 | ((c >> 12) & 0x3F));
      bytes[2] = uint8_t(0x80 | ((c >> 6) & 0x3F));
      bytes[3] = uint8_t(0x80 | (c & 0x3F));
      n = 4;
    }
    // A character's bytes all, or none.
    if (capacity != 0 && sink.count + n > capacity) {
      sink.overflow = true;
      break;
    }
    for (int k = 0; k < n; ++k) sink.put(char(bytes[k]));
  }
  if (sink.overflow) {
    SetLastError(ERROR_INSUFFICIENT_BUFFER);
    return 0;
  }
  if (invalid && (flags & WC_ERR_INVALID_CHARS) != 0) {
    SetLastError(ERROR_NO_UNICODE_TRANSLATION);
    return 0;
  }
  return sink.count;
}

// Looks up each unit by itself, so a surrogate pair yields two default characters. Only the first
// byte of defaultChar is used, and *usedDefault is written only on success.
int32_t wideToPage(const CodePage& page, const WCHAR* input, int32_t length, char* output, int32_t capacity,
                   const char* defaultChar, BOOL* usedDefault) {
  Sink<char> sink{output, capacity};
  bool used = false;
  for (int32_t i = 0; i < length; ++i) {
    const WCHAR c = input[i];
    uint16_t bytes = page.reverse[c];
    if (!page.reverseMapped[c]) {
      bytes = defaultChar != nullptr ? uint8_t(*defaultChar) : kDefaultChar;
      used = true;
    }
    // The lowest lead byte is 0x81, so every pair is above 0xFF and every single byte, the default
    // included, is not.
    if (bytes > 0xFF) {
      // Both bytes of a pair, or neither.
      if (capacity != 0 && sink.count + 2 > capacity) {
        sink.overflow = true;
        break;
      }
      sink.put(char(bytes >> 8));
      sink.put(char(bytes & 0xFF));
    } else if (!sink.put(char(bytes))) {
      break;
    }
  }
  if (sink.overflow) {
    SetLastError(ERROR_INSUFFICIENT_BUFFER);
    return 0;
  }
  if (usedDefault != nullptr) *usedDefault = used ? TRUE : FALSE;
  return sink.count;
}

}  // namespace

// The numbers returned here and by GetOEMCP() must have a table in codePageTable(), because
// resolvedCodePage() passes them on unchecked and the conversions dereference the result.
uint32_t GetACP() { return 1252; }
uint32_t GetOEMCP() { return 437; }

namespace win32 {
// Turns the aliases into real page numbers and gives 0 for an unsupported page. Any other result
// is CP_UTF8 or has a table.
uint32_t resolvedCodePage(uint32_t codePage) {
  if (codePage == CP_ACP) return GetACP();
  if (codePage == CP_OEMCP) return GetOEMCP();
  if (codePage == CP_UTF8) return CP_UTF8;
  return codePageTable(codePage) != nullptr ? codePage : 0;
}
}  // namespace win32

// Takes the number as it stands: CP_ACP is FALSE here, although the conversions accept it.
BOOL IsValidCodePage(uint32_t codePage) {
  return codePage == CP_UTF8 || codePageTable(codePage) != nullptr ? TRUE : FALSE;
}

BOOL GetCPInfo(uint32_t codePage, void* info) {
  const uint32_t page = win32::resolvedCodePage(codePage);
  if (info == nullptr || page == 0) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return FALSE;
  }
  // The record holds the maximum character size at 0, the default character at 4 and up to six
  // lead byte ranges from 6. The zeros left over end the list of ranges.
  uint8_t record[20] = {};
  uint32_t maxCharSize = page == CP_UTF8 ? 4 : 1;
  record[4] = kDefaultChar;
  if (const CodePage* table = codePageTable(page); table != nullptr && table->doubleByte) {
    maxCharSize = 2;
    // The ranges of lead bytes, each as its first and last byte.
    int at = 6;
    for (int b = 0; b < 256 && at < 18; ++b) {
      // Goes on only at the first byte of a range. Page 932 gives 81 9F and E0 FC.
      if (!table->lead[size_t(b)] || (b > 0 && table->lead[size_t(b - 1)])) continue;
      int last = b;
      while (last + 1 < 256 && table->lead[size_t(last + 1)]) ++last;
      record[at++] = uint8_t(b);
      record[at++] = uint8_t(last);
    }
  }
  std::memcpy(record, &maxCharSize, 4);
  std::memcpy(info, record, sizeof record);
  return TRUE;
}

int32_t MultiByteToWideChar(uint32_t codePage, DWORD flags, const char* input, int32_t inputLength, WCHAR* output,
                            int32_t outputCapacity) {
  // Capacity 0 asks for the required size and allows a null output. Converting in place is
  // refused.
  if (input == nullptr || inputLength == 0 || outputCapacity < 0 || (outputCapacity != 0 && output == nullptr) ||
      (output != nullptr && reinterpret_cast<const void*>(output) == reinterpret_cast<const void*>(input))) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return 0;
  }
  const uint32_t page = win32::resolvedCodePage(codePage);
  if (page == 0) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return 0;
  }
  if (page != CP_UTF8 &&
      (flags & ~(MB_PRECOMPOSED | MB_COMPOSITE | MB_USEGLYPHCHARS | MB_ERR_INVALID_CHARS)) != 0) {
    SetLastError(ERROR_INVALID_FLAGS);
    return 0;
  }
  // Any negative length means terminated input. The terminator is converted and counted as well;
  // with an explicit length none is added.
  const int32_t length = inputLength < 0 ? int32_t(std::strlen(input)) + 1 : inputLength;
  if (page == CP_UTF8) return utf8ToWide(flags, input, length, output, outputCapacity);
  // The table cannot be null: the page was resolved and is not CP_UTF8.
  return pageToWide(*codePageTable(page), flags, input, length, output, outputCapacity);
}

int32_t WideCharToMultiByte(uint32_t codePage, DWORD flags, const WCHAR* input, int32_t inputLength, char* output,
                            int32_t outputCapacity, const char* defaultChar, BOOL* usedDefault) {
  if (input == nullptr || inputLength == 0 || outputCapacity < 0 || (outputCapacity != 0 && output == nullptr) ||
      (output != nullptr && reinterpret_cast<const void*>(output) == reinterpret_cast<const void*>(input))) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return 0;
  }
  const uint32_t page = win32::resolvedCodePage(codePage);
  if (page == 0) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return 0;
  }
  if (page != CP_UTF8 && (flags & ~(WC_COMPOSITECHECK | WC_DISCARDNS | WC_SEPCHARS | WC_DEFAULTCHAR |
                                    WC_NO_BEST_FIT_CHARS | WC_ERR_INVALID_CHARS)) != 0) {
    SetLastError(ERROR_INVALID_FLAGS);
    return 0;
  }
  int32_t length = inputLength;
  if (length < 0) {
    length = 0;
    while (input[length] != 0) ++length;
    ++length;
  }
  if (page == CP_UTF8) {
    // UTF-8 can encode every character, so the default is never used and defaultChar is ignored.
    if (usedDefault != nullptr) *usedDefault = FALSE;
    return wideToUtf8(flags, input, length, output, outputCapacity);
  }
  return wideToPage(*codePageTable(page), input, length, output, outputCapacity, defaultChar, usedDefault);
}

namespace win32 {

ModuleExports codePageExports() {
  return {
      {"GetACP", reinterpret_cast<void*>(&GetACP)},
      {"GetOEMCP", reinterpret_cast<void*>(&GetOEMCP)},
      {"IsValidCodePage", reinterpret_cast<void*>(&IsValidCodePage)},
      {"GetCPInfo", reinterpret_cast<void*>(&GetCPInfo)},
      {"MultiByteToWideChar", reinterpret_cast<void*>(&MultiByteToWideChar)},
      {"WideCharToMultiByte", reinterpret_cast<void*>(&WideCharToMultiByte)},
  };
}

}  // namespace win32
