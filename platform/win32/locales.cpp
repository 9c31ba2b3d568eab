// The locales of the application's kernel32.dll.
#include "win32/locales.h"

#include "win32/code_pages.h"
#include "win32/device_io.h"

#include <locale.h>
#include <wctype.h>

#include <cstring>
#include <string>
#include <vector>

namespace {

constexpr LCID kInvariant = 0x7F;
// This and the system default are aliases without a row of their own in kLocales; byId resolves
// them.
constexpr LCID kUserDefault = 0x400;
constexpr LCID kSystemDefault = 0x800;
constexpr LCID kEnglishUnitedStates = 0x409;

// The texts are plain ASCII, because widened turns each byte into one unit. The code pages serve
// two uses: localeInfo prints them as decimal text, and the narrow calls convert through the ANSI
// one.
struct Locale {
  LCID id;
  const char* name;
  const char* language;
  uint32_t ansiCodePage;
  uint32_t oemCodePage;
};

// Both lookups walk this table, so a new row makes a locale known by id and by name at once.
const Locale kLocales[] = {
    {kInvariant, "", "Invariant Language", 1252, 437},
    {0x407, "de-DE", "German", 1252, 850},
    {kEnglishUnitedStates, "en-US", "English", 1252, 437},
    {0x411, "ja-JP", "Japanese", 932, 932},
};

// 0 and the two default ids stand for en-US; an unknown id gives null. The pointer leads into the
// static table and is not to be freed.
const Locale* byId(LCID id) {
  if (id == 0 || id == kUserDefault || id == kSystemDefault) id = kEnglishUnitedStates;
  for (const Locale& locale : kLocales) {
    if (locale.id == id) return &locale;
  }
  return nullptr;
}

// Folds only A to Z. The loop needs no length: a text that ends first differs from the other at
// its terminator, so neither is read past its end.
bool sameNameIgnoringCase(const WCHAR* wide, const char* narrow) {
  for (size_t i = 0;; ++i) {
    WCHAR a = wide[i];
    char b = narrow[i];
    if (a >= 'A' && a <= 'Z') a = WCHAR(a + 32);
    if (b >= 'A' && b <= 'Z') b = char(b + 32);
    if (a != WCHAR(uint8_t(b))) return false;
    if (a == 0) return true;
  }
}

const Locale* byName(const WCHAR* name) {
  // Null means the default locale here, so a caller that must refuse null has to test for it
  // first.
  if (name == nullptr) return byId(kEnglishUnitedStates);
  for (const Locale& locale : kLocales) {
    if (sameNameIgnoringCase(name, locale.name)) return &locale;
  }
  return nullptr;
}

// The host's Unicode character data, independent of the program's locale.
locale_t unicodeData() {
  // Created once, on first use, and kept for the life of the process.
  static locale_t data = newlocale(LC_CTYPE_MASK, "C.UTF-8", static_cast<locale_t>(nullptr));
  return data;
}

// A surrogate is only half a character and stays as it is; so does a unit whose capital would not
// fit 16 bits. One unit therefore always gives one unit, which mapText relies on for its lengths.
WCHAR upper(WCHAR c) {
  if (c >= 0xD800 && c <= 0xDFFF) return c;
  const wint_t u = towupper_l(wint_t(c), unicodeData());
  return u <= 0xFFFF ? WCHAR(u) : c;
}
// Has the same limits as upper; compareTexts uses it to fold case.
WCHAR lower(WCHAR c) {
  if (c >= 0xD800 && c <= 0xDFFF) return c;
  const wint_t l = towlower_l(wint_t(c), unicodeData());
  return l <= 0xFFFF ? WCHAR(l) : c;
}

// count units, or up to the terminator (without it) for a negative count.
int32_t lengthOf(const WCHAR* text, int32_t count) {
  // A count of zero or more is taken as it is, without looking for a terminator.
  if (count >= 0) return count;
  int32_t n = 0;
  while (text[n] != 0) ++n;
  return n;
}

// A text into a wide buffer: its length (with the terminator when asked)
// as the count needed, or 0 with ERROR_INSUFFICIENT_BUFFER when it does not
// fit a non-zero count.
int32_t answerText(const std::u16string& text, WCHAR* out, int32_t count) {
  // The terminator is always counted, so "en-US" needs 6. A count of 0 only asks for this size,
  // and out may then be null.
  const int32_t needed = int32_t(text.size()) + 1;
  if (count == 0) return needed;
  if (out == nullptr || count < needed) {
    SetLastError(ERROR_INSUFFICIENT_BUFFER);
    return 0;
  }
  std::memcpy(out, text.c_str(), size_t(needed) * 2);
  return needed;
}

// Byte by byte, which is right for the ASCII texts of the locale table and for decimal numbers.
std::u16string widened(const char* text) {
  std::u16string wide;
  while (*text != 0) wide += char16_t(uint8_t(*text++));
  return wide;
}

// A null locale is the failed lookup of the caller; it is turned into ERROR_INVALID_PARAMETER
// here, so GetLocaleInfoW and GetLocaleInfoEx pass their result on untested.
int32_t localeInfo(const Locale* locale, DWORD type, WCHAR* data, int32_t count) {
  if (locale == nullptr || count < 0 || (count > 0 && data == nullptr)) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return 0;
  }
  // These two modifiers don't change the answers below and are removed so that the cases match.
  switch (type & ~(LOCALE_NOUSEROVERRIDE | LOCALE_USE_CP_ACP)) {
    case LOCALE_SNAME:
      return answerText(widened(locale->name), data, count);
    case LOCALE_SENGLANGUAGE:
      return answerText(widened(locale->language), data, count);
    case LOCALE_IDEFAULTANSICODEPAGE:
      // The number is answered as text: 1252 becomes "1252" and needs 5 units.
      return answerText(widened(std::to_string(locale->ansiCodePage).c_str()), data, count);
    case LOCALE_IDEFAULTCODEPAGE:
      return answerText(widened(std::to_string(locale->oemCodePage).c_str()), data, count);
    default:
      SetLastError(ERROR_INVALID_FLAGS);
      return 0;
  }
}

// Texts in the order of the reference for letters and digits: by their
// case-folded units first, then, where only case differs, a lower-case
// letter before its capital.
int32_t compareTexts(DWORD flags, const WCHAR* first, int32_t firstCount, const WCHAR* second, int32_t secondCount) {
  // Returns 0 only for a null text. Otherwise the folded units decide first, then the length, then
  // case: "ab" sorts before "B", and "abc" before "ABC" unless NORM_IGNORECASE is set, which makes
  // them equal.
  if (first == nullptr || second == nullptr) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return 0;
  }
  const int32_t a = lengthOf(first, firstCount);
  const int32_t b = lengthOf(second, secondCount);
  const int32_t common = a < b ? a : b;
  for (int32_t i = 0; i < common; ++i) {
    const WCHAR x = lower(first[i]), y = lower(second[i]);
    if (x != y) return x < y ? CSTR_LESS_THAN : CSTR_GREATER_THAN;
  }
  // Length is settled before case, so "A" comes before "ab" although its letter is a capital.
  if (a != b) return a < b ? CSTR_LESS_THAN : CSTR_GREATER_THAN;
  if ((flags & NORM_IGNORECASE) == 0) {
    for (int32_t i = 0; i < common; ++i) {
      if (first[i] == second[i]) continue;
      // All units are equal when folded by now, so the first one that differs does so by case
      // alone and decides: "aB" comes before "Ab".
      const bool firstLower = lower(first[i]) == first[i];
      return firstLower ? CSTR_LESS_THAN : CSTR_GREATER_THAN;
    }
  }
  return CSTR_EQUAL;
}

// Without a case flag the text is copied unchanged. source and destination may be the same buffer,
// since each unit is written at the index it was read from.
int32_t mapText(DWORD flags, const WCHAR* source, int32_t sourceCount, WCHAR* destination, int32_t destinationCount) {
  if (source == nullptr || sourceCount == 0 || destinationCount < 0 ||
      (destinationCount > 0 && destination == nullptr)) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return 0;
  }
  const bool toUpper = (flags & LCMAP_UPPERCASE) != 0, toLower = (flags & LCMAP_LOWERCASE) != 0;
  // Asking for both cases is contradictory, and any other flag is refused rather than ignored.
  if ((toUpper && toLower) || (flags & ~(LCMAP_UPPERCASE | LCMAP_LOWERCASE)) != 0) {
    SetLastError(ERROR_INVALID_FLAGS);
    return 0;
  }
  // A negative count includes the terminator in the work and the result: "abc" gives 4 with -1,
  // but 3, with no terminator written, for a count of 3.
  const int32_t length = sourceCount < 0 ? lengthOf(source, -1) + 1 : sourceCount;
  if (destinationCount == 0) return length;
  // As many units as fit are written before a short destination fails.
  for (int32_t i = 0; i < length && i < destinationCount; ++i) {
    const WCHAR c = source[i];
    destination[i] = toUpper ? upper(c) : toLower ? lower(c) : c;
  }
  if (destinationCount < length) {
    SetLastError(ERROR_INSUFFICIENT_BUFFER);
    return 0;
  }
  return length;
}

// The type bits of CT_CTYPE1.
WORD charType(WCHAR c) {
  constexpr WORD kUpper = 0x1, kLower = 0x2, kDigit = 0x4, kSpace = 0x8, kPunct = 0x10, kControl = 0x20,
                 kBlank = 0x40, kHexDigit = 0x80, kAlpha = 0x100, kDefined = 0x200;
  // Half a surrogate pair has no type of its own, not even kDefined.
  if (c >= 0xD800 && c <= 0xDFFF) return 0;
  const wint_t w = wint_t(c);
  locale_t data = unicodeData();
  WORD type = kDefined;
  // The bits add up: 'A' is upper case, a hex digit, alphabetic and defined, 0x381 in all.
  if (iswupper_l(w, data)) type |= kUpper;
  if (iswlower_l(w, data)) type |= kLower;
  if (iswdigit_l(w, data)) type |= kDigit;
  if (iswspace_l(w, data)) type |= kSpace;
  if (iswpunct_l(w, data)) type |= kPunct;
  if (iswcntrl_l(w, data)) type |= kControl;
  if (iswblank_l(w, data)) type |= kBlank;
  if (iswxdigit_l(w, data)) type |= kHexDigit;
  if (iswalpha_l(w, data)) type |= kAlpha;
  return type;
}

// A narrow text of a locale's ANSI code page as units, and back.
std::u16string toUnits(uint32_t codePage, const char* text, int32_t count) {
  // The first call measures, the second fills. A negative count brings the terminator into the
  // result, which callers have to allow for; a failed conversion gives an empty text.
  const int32_t n = MultiByteToWideChar(codePage, 0, text, count, nullptr, 0);
  std::u16string units(size_t(n > 0 ? n : 0), u'\0');
  if (n > 0) MultiByteToWideChar(codePage, 0, text, count, units.data(), n);
  return units;
}

// Japanese, 0x411, gives 932. An unknown locale falls back to the process code page instead of
// failing.
uint32_t ansiCodePage(LCID locale, DWORD flags) {
  const Locale* found = byId(locale);
  return (flags & LOCALE_USE_CP_ACP) != 0 || found == nullptr ? GetACP() : found->ansiCodePage;
}

}  // namespace

LCID GetThreadLocale() { return kEnglishUnitedStates; }
LCID GetUserDefaultLCID() { return kEnglishUnitedStates; }

// Always "en-US", in step with the id that GetUserDefaultLCID returns.
int32_t GetUserDefaultLocaleName(WCHAR* name, int32_t count) {
  return answerText(widened(byId(kEnglishUnitedStates)->name), name, count);
}

BOOL IsValidLocale(LCID locale, DWORD flags) {
  (void)flags;
  // byId would resolve the two default ids to en-US, so they have to be turned down separately.
  return locale != kUserDefault && locale != kSystemDefault && byId(locale) != nullptr ? TRUE : FALSE;
}

BOOL IsValidLocaleName(const WCHAR* name) {
  // The null test comes first because byName takes null for the default locale.
  if (name != nullptr && byName(name) != nullptr) return TRUE;
  SetLastError(ERROR_INVALID_PARAMETER);
  return FALSE;
}

LCID LocaleNameToLCID(const WCHAR* name, DWORD flags) {
  (void)flags;
  // A null name therefore gives 0x409.
  const Locale* locale = byName(name);
  if (locale == nullptr) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return 0;
  }
  return locale->id;
}

int32_t LCIDToLocaleName(LCID locale, WCHAR* name, int32_t count, DWORD flags) {
  (void)flags;
  // An alias is answered with the name it resolves to: 0x400 gives "en-US".
  const Locale* found = byId(locale);
  if (found == nullptr || count < 0 || (count > 0 && name == nullptr)) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return 0;
  }
  return answerText(widened(found->name), name, count);
}

int32_t GetLocaleInfoW(LCID locale, DWORD type, WCHAR* data, int32_t count) {
  return localeInfo(byId(locale), type, data, count);
}

int32_t GetLocaleInfoEx(const WCHAR* name, DWORD type, WCHAR* data, int32_t count) {
  return localeInfo(byName(name), type, data, count);
}

// The order is the same for every locale, so the id is not even checked; CompareStringEx does
// refuse an unknown name.
int32_t CompareStringW(LCID locale, DWORD flags, const WCHAR* first, int32_t firstCount, const WCHAR* second,
                       int32_t secondCount) {
  (void)locale;
  return compareTexts(flags, first, firstCount, second, secondCount);
}

int32_t CompareStringEx(const WCHAR* name, DWORD flags, const WCHAR* first, int32_t firstCount, const WCHAR* second,
                        int32_t secondCount, void*, void*, uintptr_t) {
  if (name != nullptr && byName(name) == nullptr) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return 0;
  }
  return compareTexts(flags, first, firstCount, second, secondCount);
}

// Widens both texts through the ANSI code page of the locale, so that narrow texts sort by the
// same rules as wide ones.
int32_t CompareStringA(LCID locale, DWORD flags, const char* first, int32_t firstCount, const char* second,
                       int32_t secondCount) {
  if (first == nullptr || second == nullptr) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return 0;
  }
  const uint32_t codePage = ansiCodePage(locale, flags);
  // In Win32 a zero count is an error for MultiByteToWideChar, while here it is simply an empty
  // text, so the conversion is bypassed.
  const std::u16string a = firstCount == 0 ? std::u16string() : toUnits(codePage, first, firstCount);
  const std::u16string b = secondCount == 0 ? std::u16string() : toUnits(codePage, second, secondCount);
  // A terminator that a negative count brought in is not compared.
  auto cut = [](const std::u16string& text, int32_t count) {
    // "ab" with -1 converts to 3 units and is cut to 2, so it equals "ab" given with a count of 2.
    return count < 0 && !text.empty() ? int32_t(text.size()) - 1 : int32_t(text.size());
  };
  return compareTexts(flags, a.c_str(), cut(a, firstCount), b.c_str(), cut(b, secondCount));
}

int32_t LCMapStringW(LCID locale, DWORD flags, const WCHAR* source, int32_t sourceCount, WCHAR* destination,
                     int32_t destinationCount) {
  (void)locale;
  return mapText(flags, source, sourceCount, destination, destinationCount);
}

int32_t LCMapStringEx(const WCHAR* name, DWORD flags, const WCHAR* source, int32_t sourceCount, WCHAR* destination,
                      int32_t destinationCount, void*, void*, uintptr_t) {
  // The name is only checked for being known; the mapping itself is the same for every locale.
  if (name != nullptr && byName(name) == nullptr) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return 0;
  }
  return mapText(flags, source, sourceCount, destination, destinationCount);
}

// Through the units of the locale's ANSI code page.
int32_t LCMapStringA(LCID locale, DWORD flags, const char* source, int32_t sourceCount, char* destination,
                     int32_t destinationCount) {
  if (source == nullptr || sourceCount == 0 || destinationCount < 0 ||
      (destinationCount > 0 && destination == nullptr)) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return 0;
  }
  const uint32_t codePage = ansiCodePage(locale, flags);
  const std::u16string units = toUnits(codePage, source, sourceCount);
  // The last error stays as the conversion left it.
  if (units.empty()) return 0;
  std::u16string mapped(units.size(), u'\0');
  // mapText refuses LOCALE_USE_CP_ACP, which has done its work in choosing the code page. mapped
  // is as long as units, so the destination can't be too short here.
  if (mapText(flags & ~LOCALE_USE_CP_ACP, units.c_str(), int32_t(units.size()), mapped.data(),
              int32_t(mapped.size())) == 0)
    return 0;
  // Both destinationCount and the result are in bytes and can exceed the unit count: a kana takes
  // two bytes in code page 932.
  return WideCharToMultiByte(codePage, 0, mapped.c_str(), int32_t(mapped.size()), destination, destinationCount,
                             nullptr, nullptr);
}

// types needs one WORD for each unit, and for a negative count one more for the terminator: "ab"
// with -1 writes 3.
BOOL GetStringTypeW(DWORD type, const WCHAR* source, int32_t count, WORD* types) {
  if (source == nullptr || types == nullptr || type != CT_CTYPE1) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return FALSE;
  }
  const int32_t length = count < 0 ? lengthOf(source, -1) + 1 : count;
  for (int32_t i = 0; i < length; ++i) types[i] = charType(source[i]);
  return TRUE;
}

namespace win32 {

// The casts drop the signatures, so each function must keep the parameters the application passes
// under that name.
ModuleExports localeExports() {
  return {
      {"GetThreadLocale", reinterpret_cast<void*>(&GetThreadLocale)},
      {"GetUserDefaultLCID", reinterpret_cast<void*>(&GetUserDefaultLCID)},
      {"GetUserDefaultLocaleName", reinterpret_cast<void*>(&GetUserDefaultLocaleName)},
      {"IsValidLocale", reinterpret_cast<void*>(&IsValidLocale)},
      {"IsValidLocaleName", reinterpret_cast<void*>(&IsValidLocaleName)},
      {"LocaleNameToLCID", reinterpret_cast<void*>(&LocaleNameToLCID)},
      {"LCIDToLocaleName", reinterpret_cast<void*>(&LCIDToLocaleName)},
      {"GetLocaleInfoW", reinterpret_cast<void*>(&GetLocaleInfoW)},
      {"GetLocaleInfoEx", reinterpret_cast<void*>(&GetLocaleInfoEx)},
      {"CompareStringW", reinterpret_cast<void*>(&CompareStringW)},
      {"CompareStringEx", reinterpret_cast<void*>(&CompareStringEx)},
      {"CompareStringA", reinterpret_cast<void*>(&CompareStringA)},
      {"LCMapStringW", reinterpret_cast<void*>(&LCMapStringW)},
      {"LCMapStringEx", reinterpret_cast<void*>(&LCMapStringEx)},
      {"LCMapStringA", reinterpret_cast<void*>(&LCMapStringA)},
      {"GetStringTypeW", reinterpret_cast<void*>(&GetStringTypeW)},
  };
}

}  // namespace win32
