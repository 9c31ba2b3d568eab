// What a shell command prints, for the peer tests that ask tshark, the
// namespace's tools and other outside programs.
#pragma once

#include <array>
#include <cstdio>
#include <string>

namespace net {

inline std::string runAndRead(const std::string& command) {
  std::string out;
  FILE* p = popen(command.c_str(), "r");
  if (p == nullptr) return out;
  std::array<char, 512> buffer;
  while (fgets(buffer.data(), int(buffer.size()), p) != nullptr) out += buffer.data();
  pclose(p);
  return out;
}

}  // namespace net
