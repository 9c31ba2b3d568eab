// shlwapi.dll: the path helper kernel DLLs use.
#include "w32/netmisc/apismall.h"

namespace QXC::W32 {

namespace {
constexpr int32_t kMaxPath = 260;
constexpr char16_t kBackslash = u'\\';
}  // namespace

// Looks at no more than MAX_PATH units: a longer path counts as 260 units.
char16_t* ApiShlwApi::PathRemoveBackslashW(char16_t* path) {
  if (path == nullptr) return nullptr;
  int32_t count = 0;
  while (count < kMaxPath && path[count] != 0) ++count;
  if (count == 0) return path;
  char16_t* last = path + count - 1;
  if (*last == kBackslash) *last = 0;
  return last;
}

}  // namespace QXC::W32
