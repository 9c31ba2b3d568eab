// The name texts on hostile names: a name below the root never climbs or
// names a device or stream, a full path is rooted and folded, a search
// pattern answers in bounded time, and UTF-16 names survive the trip to the
// host's UTF-8. The first byte picks the function, the rest is the name.
#include "win32/path_text.h"

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

namespace {

void checkBelowRoot(std::string_view name) {
  std::string relative;
  if (!win32::pathBelowRoot(name, &relative)) return;
  if (relative.empty() || relative.front() == '/' || relative.back() == '/') std::abort();
  size_t at = 0;
  while (at <= relative.size()) {
    size_t end = relative.find('/', at);
    if (end == std::string::npos) end = relative.size();
    const std::string_view component = std::string_view(relative).substr(at, end - at);
    if (component.empty() || component == "." || component == ".." ||
        component.find_first_of(":\\") != std::string_view::npos || component.find('\0') != std::string_view::npos)
      std::abort();
    at = end + 1;
  }
}

void checkFullPath(std::string_view name) {
  const size_t cut = name.find('|');
  const std::string_view current = cut == std::string_view::npos ? "C:\\" : name.substr(cut + 1);
  const std::string full = win32::fullPathOf(name.substr(0, cut), current);
  if (full.rfind("\\\\", 0) == 0) return;  // UNC and device names stand as they are
  if (full.size() < 3 || full[1] != ':' || full[2] != '\\') std::abort();
  if (full.find("\\..\\") != std::string::npos || full.find("\\.\\") != std::string::npos) std::abort();
  if (full.size() > 3 && (full.substr(full.size() - 3) == "\\.." || full.find("\\\\", 2) != std::string::npos))
    std::abort();
}

void checkPattern(std::string_view text) {
  const size_t cut = text.find('|');
  if (cut == std::string_view::npos) return;
  const std::string_view pattern = text.substr(0, cut), name = text.substr(cut + 1);
  const bool matched = win32::matchesPattern(pattern, name);
  if (pattern == "*" && !matched) std::abort();
  if (pattern.find_first_of("*?") == std::string_view::npos && matched && pattern.size() != name.size()) std::abort();
}

void checkUtf16(std::string_view bytes) {
  std::u16string wide;
  for (size_t i = 0; i + 1 < bytes.size(); i += 2) {
    const char16_t unit = char16_t(uint8_t(bytes[i]) | (uint8_t(bytes[i + 1]) << 8));
    if (unit == 0) break;
    wide.push_back(unit);
  }
  std::string narrow;
  if (!win32::utf16ToUtf8(wide.c_str(), &narrow)) return;
  if (win32::utf8ToUtf16(narrow) != wide) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  const std::string_view rest(reinterpret_cast<const char*>(data) + 1, size - 1);
  switch (data[0] % 4) {
    case 0: checkBelowRoot(rest); break;
    case 1: checkFullPath(rest); break;
    case 2: checkPattern(rest); break;
    default: checkUtf16(rest); break;
  }
  return 0;
}
