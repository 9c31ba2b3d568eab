#include "krnl0lib/genicam/formula/floattext.h"

#include <clocale>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <locale.h>

namespace QXC::GeniCam {

double _readFloatText(const char* text, size_t length) {
  // strtod in the C locale reads decimal text correctly rounded (0.3 is the
  // double nearest 0.3), and "INF", "NAN" and hexadecimal floats as C gives
  // them; text it does not read whole is 0.
  static const locale_t c = newlocale(LC_ALL_MASK, "C", locale_t(0));
  char buffer[128];
  if (length == 0 || length >= sizeof buffer) return 0.0;
  std::memcpy(buffer, text, length);
  buffer[length] = 0;
  // Leading white space is not a number here.
  if (buffer[0] == ' ' || buffer[0] == '\t' || buffer[0] == '\n' || buffer[0] == '\r') return 0.0;
  char* end = nullptr;
  const double value = strtod_l(buffer, &end, c);
  return end == buffer + length ? value : 0.0;
}

double _readFloatText(const char* text) {
  return _readFloatText(text, std::strlen(text));
}

}  // namespace QXC::GeniCam
