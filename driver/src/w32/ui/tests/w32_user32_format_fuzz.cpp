// wsprintf's format rewrite on formats of the input's bytes (a kernel DLL's
// image holds them): it never writes past the capacity it is given, always
// terminates, and a short capacity gives a prefix of the whole rewrite.
#include "w32/ui/user32format.h"

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <vector>

namespace {

template <typename T>
void check(const T* format, size_t shortCapacity) {
  const size_t needed = QXC::W32::_engineFormat(format, static_cast<T*>(nullptr), 0);
  std::vector<T> whole(needed + 1);
  if (QXC::W32::_engineFormat(format, whole.data(), whole.size()) != needed) std::abort();
  if (whole[needed] != 0) std::abort();
  // A canary unit after the short capacity.
  std::vector<T> part(shortCapacity + 1, T(0x5A));
  if (QXC::W32::_engineFormat(format, part.data(), shortCapacity) != needed) std::abort();
  if (part[shortCapacity] != T(0x5A)) std::abort();
  if (shortCapacity == 0) return;
  const size_t stored = needed < shortCapacity - 1 ? needed : shortCapacity - 1;
  if (part[stored] != 0) std::abort();
  if (std::memcmp(part.data(), whole.data(), stored * sizeof(T)) != 0) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 1) return 0;
  const size_t shortCapacity = data[0] % 64;
  std::vector<char> narrow(data + 1, data + size);
  narrow.push_back(0);
  check(narrow.data(), shortCapacity);
  const size_t units = (size - 1) / 2;
  std::vector<char16_t> wide(units + 1, 0);
  for (size_t i = 0; i < units; ++i) wide[i] = char16_t(data[1 + 2 * i] | (data[2 + 2 * i] << 8));
  check(wide.data(), shortCapacity);
  return 0;
}
