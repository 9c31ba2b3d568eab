/*
 * Collects independent helpers for parsing addresses, reading versions and resources, loading text
 * files, escaping spaces and locating the library itself. They share no state; only ZvLibraryPath
 * builds on another of them, ZvLibraryInstance.
 */
#include "ZvGenTLHelpers.h"

#include "ZvGenTLResources.h"
#include "win32/module_file.h"
#include "win32/sandbox.h"

#include <cstdio>
#include <cstring>
#include <fstream>

uint64_t MacTextToNumber(const ZvString& text) {
  unsigned fields[6];
  char rest = 0;
  // The final %c catches trailing text: a clean address converts 6 items, one with anything after
  // it converts 7 and is refused.
  int count = std::sscanf(text.c_str(), "%x-%x-%x-%x-%x-%x%c", &fields[0], &fields[1], &fields[2], &fields[3],
                          &fields[4], &fields[5], &rest);
  if (count != 6) return 0;
  uint64_t value = 0;
  // Shifts each field in as one byte, so "01-02-03-0A-0B-0C" gives 0x0102030A0B0C. The mask keeps
  // a field such as 1FF from spilling into its neighbour; it counts as FF.
  for (unsigned field : fields) value = (value << 8) | (field & 0xFF);
  return value;
}

ZvString FileVersionText(HMODULE instance) {
  ZvFileVersion version{};
  if (!ZvFindFileVersion(instance, &version)) return ZvString("1.0.0.0");
  // Each 32-bit half packs two numbers: 0x00020003 prints as "2.3".
  return ZvStringFormat("%u.%u.%u.%u", version.mostSignificant >> 16, version.mostSignificant & 0xFFFF,
                        version.leastSignificant >> 16, version.leastSignificant & 0xFFFF);
}

bool LoadXmlResource(HMODULE instance, int id, const char* type, void* buffer, size_t* size) {
  const ZvResource* resource = ZvFindResource(instance, id, type);
  if (resource == nullptr || size == nullptr) return false;
  if (buffer == nullptr) {
    *size = resource->size;
    return true;
  }
  // A short buffer is refused before anything is copied, and *size keeps the caller's value.
  if (*size < resource->size) return false;
  std::memcpy(buffer, resource->bytes, resource->size);
  *size = resource->size;
  return true;
}

std::vector<ZvString> ReadTextLines(const ZvString& path) {
  std::vector<ZvString> lines;
  std::string hostPath = win32::hostPathOf(path.str());
  if (hostPath.empty()) return lines;
  std::ifstream file(hostPath);
  if (!file) return lines;
  std::string line;
  while (std::getline(file, line)) {
    // Text mode drops a carriage return before a line feed, not a lone one at the end.
    bool endedByLineFeed = !file.eof();
    // For example "a\r\nb\r" yields "a" and "b\r".
    if (endedByLineFeed && !line.empty() && line.back() == '\r') line.pop_back();
    lines.emplace_back(std::move(line));
  }
  return lines;
}

ZvString EncodeSpaces(const ZvString& text) {
  static const char kDigits[] = "0123456789ABCDEF";
  std::string encoded;
  for (char c : text.str()) {
    if (c == ' ') {
      encoded += '%';
      // The two digits of the space's code 0x20 are '2' and '0'. Other characters pass unchanged,
      // '%' included, so "a b" becomes "a%20b" and text already encoded stays as it is.
      encoded += kDigits[0x20 >> 4];
      encoded += kDigits[0x20 & 0xF];
    } else {
      encoded += c;
    }
  }
  return ZvString(std::move(encoded));
}

// The function's own address lies inside the library, so it identifies the library rather than the
// process that loaded it.
HMODULE ZvLibraryInstance() { return win32ModuleOfAddress(reinterpret_cast<const void*>(&ZvLibraryInstance)); }

ZvString ZvLibraryPath() {
  char path[260];
  GetModuleFileNameA(ZvLibraryInstance(), path, sizeof path);
  return ZvString(path);
}
