// The command line as outside input: arguments split at zero bytes.
#include "testsettings.h"

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::vector<std::string> args{"GevBench"};
  std::string current;
  for (size_t i = 0; i < size; ++i) {
    if (data[i] == 0) {
      args.push_back(current);
      current.clear();
    } else {
      current.push_back(static_cast<char>(data[i]));
    }
  }
  args.push_back(current);
  std::vector<const char*> argv;
  for (const std::string& a : args) argv.push_back(a.c_str());
  gevbench::TestSettings s;
  gevbench::setDefaults(s);
  int32_t gevLib = 0;
  bool interactive = true;
  gevbench::applyOptions(s, gevLib, &interactive, static_cast<int>(argv.size()), argv.data());
  // The sweep's line times stay a bounded list for any settings.
  int steps = 0;
  gevbench::forEachLineTime(s, [&](double) {
    if (++steps > 1000) s.stop = 1;
  });
  return 0;
}
