// Pictures: runs of d, M, y (dates) and h, H, m, s, t (times), 'quoted'
// literals, everything else copied. A null picture is the short date, the
// long date (DATE_LONGDATE), or the time with seconds.
#include "win32/date_format.h"

#include "win32/device_io.h"

#include <string>

namespace {

// Matters only when the caller gives no picture of its own.
constexpr DWORD kDateLongDate = 0x2;
constexpr char kShortDate[] = "M/d/yyyy";
constexpr char kLongDate[] = "dddd, MMMM d, yyyy";
constexpr char kTime[] = "h:mm:ss tt";
const char* const kDays[] = {"Sunday", "Monday", "Tuesday", "Wednesday", "Thursday", "Friday", "Saturday"};
const char* const kMonths[] = {"January", "February", "March",     "April",   "May",      "June",
                               "July",    "August",   "September", "October", "November", "December"};

// Pads with zeros on the left up to width and never cuts: number(5, 2) gives "05", number(2024, 1)
// gives "2024".
std::string number(int value, size_t width) {
  std::string text = std::to_string(value);
  while (text.size() < width) text.insert(text.begin(), '0');
  return text;
}

// Walks the picture one run of equal characters at a time. The date flag decides which letters are
// fields: in a date picture h, m and s are copied as text, in a time picture d, M and y are.
std::string expand(const std::u16string& picture, const uint16_t* st, bool date) {
  std::string out;
  for (size_t i = 0; i < picture.size();) {
    const char16_t c = picture[i];
    if (c == '\'') {
      // Without a closing quote the literal runs to the end of the picture; i then lands one past
      // the size, which still ends the loop.
      size_t j = i + 1;
      while (j < picture.size() && picture[j] != '\'') out.push_back(char(picture[j++]));
      i = j + 1;
      continue;
    }
    // The length of the run selects the form of the field, so it must be known before any letter
    // is handled.
    size_t run = 1;
    while (i + run < picture.size() && picture[i + run] == c) ++run;
    // All seven values are read whichever kind of picture is expanded, so a caller that wants only
    // a time must still pass a full SYSTEMTIME.
    const int year = st[0], month = st[1], weekday = st[2], day = st[3];
    const int hour = st[4], minute = st[5], second = st[6];
    if (date && c == 'd') {
      // Day 5 gives "5" for d and "05" for dd; three letters give "Sun", four or more "Sunday".
      // The modulo keeps a weekday above 6 inside the table.
      out += run >= 4 ? kDays[weekday % 7] : run == 3 ? std::string(kDays[weekday % 7]).substr(0, 3) : number(day, run);
    } else if (date && c == 'M') {
      // Maps month 1 to index 0 and 12 to 11. Adding 11 instead of subtracting 1 keeps the index
      // from going negative for month 0.
      const std::string name = kMonths[(month + 11) % 12];
      out += run >= 4 ? name : run == 3 ? name.substr(0, 3) : number(month, run);
    } else if (date && c == 'y') {
      // For 2005, y gives "5", yy gives "05" and three or more give "2005".
      out += run >= 3 ? number(year, 4) : number(year % 100, run);
    } else if (!date && (c == 'h' || c == 'H')) {
      // On the 12-hour clock 0 and 12 both show as 12, and 13 shows as 1.
      const int shown = c == 'H' ? hour : (hour % 12 == 0 ? 12 : hour % 12);
      out += number(shown, run >= 2 ? 2 : 1);
    } else if (!date && c == 'm') {
      out += number(minute, run >= 2 ? 2 : 1);
    } else if (!date && c == 's') {
      out += number(second, run >= 2 ? 2 : 1);
    } else if (!date && c == 't') {
      out += run >= 2 ? (hour < 12 ? "AM" : "PM") : (hour < 12 ? "A" : "P");
    } else {
      out.append(run, char(c));
    }
    i += run;
  }
  return out;
}

// Brings narrow and wide pictures to one type, so expand exists once. Only a null format takes the
// fallback; an empty one stays empty and formats to just the terminator.
template <typename Char>
std::u16string picture(const Char* format, const char* fallback) {
  std::u16string text;
  if (format == nullptr) {
    for (const char* p = fallback; *p != 0; ++p) text.push_back(char16_t(*p));
  } else {
    for (const Char* p = format; *p != 0; ++p) text.push_back(char16_t(*p));
  }
  return text;
}

// The characters written with the terminator, or the size needed for 0.
template <typename Char>
int32_t deliver(const std::string& text, Char* out, int32_t size) {
  // "1/5/2024" has 8 characters, so 9 are needed.
  const int32_t needed = int32_t(text.size()) + 1;
  if (size == 0) return needed;
  // Tested before the first write, so a buffer that is too small is left untouched.
  if (out == nullptr || size < needed) {
    SetLastError(ERROR_INSUFFICIENT_BUFFER);
    return 0;
  }
  for (size_t i = 0; i < text.size(); ++i) out[i] = Char(text[i]);
  out[text.size()] = 0;
  return needed;
}

}  // namespace

int32_t GetDateFormatA(DWORD, DWORD flags, const uint16_t* date, const char* format, char* out, int32_t size) {
  if (date == nullptr) return 0;
  return deliver(expand(picture(format, (flags & kDateLongDate) ? kLongDate : kShortDate), date, true), out, size);
}

int32_t GetDateFormatW(DWORD, DWORD flags, const uint16_t* date, const WCHAR* format, WCHAR* out, int32_t size) {
  if (date == nullptr) return 0;
  return deliver(expand(picture(format, (flags & kDateLongDate) ? kLongDate : kShortDate), date, true), out, size);
}

int32_t GetDateFormatEx(const WCHAR*, DWORD flags, const uint16_t* date, const WCHAR* format, WCHAR* out,
                        int32_t size, const WCHAR*) {
  // The locale passed as 0 has no effect, since GetDateFormatW does not read it.
  return GetDateFormatW(0, flags, date, format, out, size);
}

int32_t GetTimeFormatEx(const WCHAR*, DWORD, const uint16_t* time, const WCHAR* format, WCHAR* out, int32_t size) {
  if (time == nullptr) return 0;
  // With a null picture, 14:05:09 becomes "2:05:09 PM".
  return deliver(expand(picture(format, kTime), time, false), out, size);
}

namespace win32 {

ModuleExports dateFormatExports() {
  return {
      {"GetDateFormatA", reinterpret_cast<void*>(&GetDateFormatA)},
      {"GetDateFormatW", reinterpret_cast<void*>(&GetDateFormatW)},
      {"GetDateFormatEx", reinterpret_cast<void*>(&GetDateFormatEx)},
      {"GetTimeFormatEx", reinterpret_cast<void*>(&GetTimeFormatEx)},
  };
}

}  // namespace win32
