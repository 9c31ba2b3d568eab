/*
 * Works on Windows paths and names purely as text: it reduces a path to one below a root,
 * completes a relative path, matches wildcards and converts between UTF-16 and UTF-8. The
 * functions share no state and need no order of calls. Case folding covers ASCII letters only. The
 * two path functions differ on "..": pathBelowRoot refuses it, fullPathOf resolves it.
 */
#include "win32/path_text.h"

#include <algorithm>
#include <cstdint>
#include <vector>

namespace {

bool separator(char c) { return c == '\\' || c == '/'; }

char folded(char c) { return c >= 'A' && c <= 'Z' ? char(c + 32) : c; }

bool equalNoCase(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i) {
    if (folded(a[i]) != folded(b[i])) return false;
  }
  return true;
}

// CON, PRN, AUX, NUL, COM1-9, LPT1-9, with or without an extension, name
// devices in every folder.
bool isDeviceName(std::string_view component) {
  // Only the text before the first dot counts, so "nul.tar.gz" is a device name too.
  const std::string_view stem = component.substr(0, component.find('.'));
  for (const char* name : {"CON", "PRN", "AUX", "NUL", "CONIN$", "CONOUT$"}) {
    if (equalNoCase(stem, name)) return true;
  }
  if (stem.size() == 4 && stem[3] >= '1' && stem[3] <= '9' &&
      (equalNoCase(stem.substr(0, 3), "COM") || equalNoCase(stem.substr(0, 3), "LPT")))
    return true;
  return false;
}

}  // namespace

namespace win32 {

// Rebuilds the name from its components, joined with '/': "C:\a\.\b" gives "a/b". On false,
// relative may hold the components taken so far, so test the result before using it.
bool pathBelowRoot(std::string_view name, std::string* relative) {
  relative->clear();
  if (name.empty() || name.find('\0') != std::string_view::npos) return false;
  if (name.size() >= 2 && name[1] == ':') {
    // Setting bit 0x20 turns 'C' (0x43) into 'c' (0x63) and leaves 'c' alone.
    if ((name[0] | 0x20) != 'c') return false;  // the only drive
    name.remove_prefix(2);
  } else if (name.size() >= 2 && separator(name[0]) && separator(name[1])) {
    return false;  // \\server\share, \\.\device, \\?\path
  }
  while (!name.empty()) {
    size_t end = 0;
    while (end < name.size() && !separator(name[end])) ++end;
    const std::string_view component = name.substr(0, end);
    name.remove_prefix(end < name.size() ? end + 1 : end);
    if (component.empty() || component == ".") continue;
    // ".." is refused and not resolved, so even "a\..\b" fails. A colon after the drive would name
    // an alternate stream.
    if (component == ".." || component.find(':') != std::string_view::npos || isDeviceName(component)) return false;
    if (!relative->empty()) relative->push_back('/');
    relative->append(component);
  }
  // The root itself, such as "C:\", leaves no component and gives false.
  return !relative->empty();
}

std::string fullPathOf(std::string_view name, std::string_view currentDirectory) {
  std::string text(name);
  std::replace(text.begin(), text.end(), '/', '\\');
  if (text.rfind("\\\\", 0) == 0) return text;  // a UNC or device name as it stands
  std::string drive = "C:";
  if (text.size() >= 2 && text[1] == ':') {
    drive = std::string(1, char(text[0] >= 'a' && text[0] <= 'z' ? text[0] - 32 : text[0])) + ":";
    text.erase(0, 2);
    // A drive without a backslash counts from that drive's root, not from a current directory:
    // "d:x" becomes "D:\x".
    if (text.empty() || text[0] != '\\') text.insert(0, "\\");
  } else if (text.empty() || text[0] != '\\') {
    std::string base(currentDirectory);
    if (base.size() >= 2 && base[1] == ':') {
      drive = base.substr(0, 2);
      base.erase(0, 2);
    }
    if (base.empty() || base.back() != '\\') base += '\\';
    text = base + text;
  }
  const bool trailing = !text.empty() && text.back() == '\\';
  // These views point into text, which must not change until full is built.
  std::vector<std::string_view> parts;
  const std::string_view all(text);
  size_t at = 0;
  while (at < all.size()) {
    size_t end = all.find('\\', at);
    if (end == std::string_view::npos) end = all.size();
    const std::string_view part = all.substr(at, end - at);
    at = end + 1;
    if (part.empty() || part == ".") continue;
    if (part == "..") {
      // At the root there is nothing to drop, so ".." is ignored: "C:\..\a" gives "C:\a".
      if (!parts.empty()) parts.pop_back();
      continue;
    }
    parts.push_back(part);
  }
  std::string full = drive + "\\";
  for (size_t i = 0; i < parts.size(); ++i) {
    if (i != 0) full += '\\';
    full.append(parts[i]);
  }
  if (trailing && !parts.empty()) full += '\\';
  return full;
}

// The whole name must match. '*' takes a run of characters, possibly empty, and '?' exactly one;
// "*.*" also matches names without a dot.
bool matchesPattern(std::string_view pattern, std::string_view name) {
  if (pattern == "*.*") pattern = "*";
  // Greedy with one back-track point: linear in practice, quadratic at worst.
  size_t p = 0, n = 0, star = std::string_view::npos, resume = 0;
  while (n < name.size()) {
    if (p < pattern.size() && pattern[p] == '*') {
      star = p++;
      resume = n;
    } else if (p < pattern.size() && (pattern[p] == '?' || folded(pattern[p]) == folded(name[n]))) {
      ++p;
      ++n;
    } else if (star != std::string_view::npos) {
      // The last star takes one more character and matching resumes behind it. For "a*c" and
      // "abcc", the star first takes nothing, then "b", then "bc", and the final "c" matches.
      p = star + 1;
      n = ++resume;
    } else {
      return false;
    }
  }
  while (p < pattern.size() && pattern[p] == '*') ++p;
  return p == pattern.size();
}

bool utf16ToUtf8(const char16_t* wide, std::string* out) {
  out->clear();
  for (size_t i = 0; wide[i] != 0; ++i) {
    uint32_t c = wide[i];
    if (c >= 0xD800 && c < 0xDC00) {
      // Reading one unit ahead stays within the string: at its end this is the terminator, which
      // fails the test.
      if (wide[i + 1] < 0xDC00 || wide[i + 1] >= 0xE000) return false;
      // For example, D83D DE00 gives 0x10000 + 0xF400 + 0x200 = 0x1F600.
      c = 0x10000 + ((c - 0xD800) << 10) + (uint32_t(wide[++i]) - 0xDC00);
    } else if (c >= 0xDC00 && c < 0xE000) {
      return false;
    }
    if (c < 0x80) {
      out->push_back(char(c));
    } else if (c < 0x800) {
      out->push_back(char(0xC0 | (c >> 6)));
      out->push_back(char(0x80 | (c & 0x3F)));
    } else if (c < 0x10000) {
      out->push_back(char(0xE0 | (c >> 12)));
      out->push_back(char(0x80 | ((c >> 6) & 0x3F)));
      out->push_back(char(0x80 | (c & 0x3F)));
    } else {
      out->push_back(char(0xF0 | (c >> 18)));
      out->push_back(char(0x80 | ((c >> 12) & 0x3F)));
      out->push_back(char(0x80 | ((c >> 6) & 0x3F)));
      out->push_back(char(0x80 | (c & 0x3F)));
    }
  }
  return true;
}

std::u16string utf8ToUtf16(std::string_view text) {
  std::u16string out;
  for (size_t i = 0; i < text.size();) {
    const auto b = uint8_t(text[i]);
    uint32_t c = b;
    size_t more = 0;
    // The lead byte gives the number of bytes to follow, each adding six bits: E2 82 AC goes from
    // 0x2 through 0x82 to 0x20AC.
    if (b >= 0xF0) {
      c = b & 0x07;
      more = 3;
    } else if (b >= 0xE0) {
      c = b & 0x0F;
      more = 2;
    } else if (b >= 0xC0) {
      c = b & 0x1F;
      more = 1;
    }
    ++i;
    for (; more > 0 && i < text.size(); --more, ++i) c = (c << 6) | (uint8_t(text[i]) & 0x3F);
    if (c >= 0x110000) c = 0xFFFD;  // beyond Unicode: the replacement character
    if (c >= 0x10000) {
      // Splits the value into a surrogate pair: 0x1F600 leaves 0xF600, giving D83D and DE00.
      c -= 0x10000;
      out.push_back(char16_t(0xD800 + (c >> 10)));
      out.push_back(char16_t(0xDC00 + (c & 0x3FF)));
    } else {
      out.push_back(char16_t(c));
    }
  }
  return out;
}

}  // namespace win32
