// The adapter configuration file under libFuzzer: the input's first line
// lists adapter names (separated by tabs), the rest is the file's text,
// matched line by line as the system module does.
#include "ZvGevAdapterConfig.h"

#include <cstddef>
#include <cstdint>
#include <sstream>
#include <string>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string text(reinterpret_cast<const char*>(data), size);
  std::istringstream input(text);
  std::string names;
  std::getline(input, names);
  std::vector<ZvString> adapters;
  std::istringstream nameStream(names);
  std::string name;
  while (std::getline(nameStream, name, '\t')) adapters.emplace_back(name);
  std::string line;
  while (std::getline(input, line)) {
    std::vector<size_t> matched;
    auto info = ZvMatchAdapters(adapters, ZvString(line), &matched);
    for (size_t index : matched) {
      if (index >= adapters.size()) __builtin_trap();
    }
    if (info && info->interfaceID.str() != line) __builtin_trap();
    if (info && matched.size() != ZvSplitAdapterLine(ZvString(line)).size()) __builtin_trap();
  }
  return 0;
}
